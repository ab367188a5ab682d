// The IFD handler interface of pcsc-lite: pcscd loads this module for every reader of its
// reader configuration and hands it the reader's control folder as DEVICENAME.
extern "C" {
#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>
}

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "reader.h"

using testbed::reader::Reader;

namespace {

// Guards the map alone. Calls into a Reader run after it is released, so a slow operation on one
// reader doesn't block lookups for the others.
std::mutex g_mutex;
std::map<DWORD, std::shared_ptr<Reader>> g_readers;

// Hands out shared ownership rather than a reference: a call still using the reader keeps it alive
// even if IFDHCloseChannel erases the entry meanwhile. An unknown lun gives nullptr, which each
// caller has to check.
std::shared_ptr<Reader> readerFor(DWORD lun)
{
    std::lock_guard lock(g_mutex);
    auto it = g_readers.find(lun);
    return it == g_readers.end() ? nullptr : it->second;
}

RESPONSECODE statusCode(Reader::Status s)
{
    switch (s) {
    case Reader::Status::Ok: return IFD_SUCCESS;
    case Reader::Status::NoCard: return IFD_ICC_NOT_PRESENT;
    case Reader::Status::Mute: return IFD_RESPONSE_TIMEOUT;
    case Reader::Status::NotSupported: return IFD_ERROR_NOT_SUPPORTED;
    case Reader::Status::BufferTooSmall: return IFD_ERROR_INSUFFICIENT_BUFFER;
    case Reader::Status::Error: return IFD_COMMUNICATION_ERROR;
    }
    // Reached only for a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new status isn't mapped.
    return IFD_COMMUNICATION_ERROR;
}

// pcscd gets this function's address through TAG_IFD_POLLING_THREAD_WITH_TIMEOUT and calls it to
// sleep until the card may have changed. The timeout is in milliseconds. Success says only that
// the wait ended, by change, stop or time-out; the actual state comes from IFDHICCPresence.
RESPONSECODE pollCardEvent(DWORD lun, int timeout)
{
    try {
        if (auto r = readerFor(lun))
            r->waitForChange(timeout);
        return IFD_SUCCESS;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

// Wakes a thread waiting in pollCardEvent for the same lun. An unknown lun counts as success, as
// there is nothing to wake.
RESPONSECODE stopPolling(DWORD lun)
{
    if (auto r = readerFor(lun))
        r->stop();
    return IFD_SUCCESS;
}

} // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    try {
        if (!DeviceName)
            return IFD_COMMUNICATION_ERROR;
        auto reader = std::make_shared<Reader>(DeviceName);
        // False covers a missing folder, an unplugged reader and an unreadable reader.json. The
        // reader enters the map only after opening, so other calls never find a half-opened one.
        if (!reader->open())
            return IFD_NO_SUCH_DEVICE;
        std::lock_guard lock(g_mutex);
        g_readers[Lun] = std::move(reader);
        return IFD_SUCCESS;
    } catch (const std::exception& e) {
        std::cerr << "testbed reader: " << e.what() << "\n";
        return IFD_COMMUNICATION_ERROR;
    }
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel)
{
    return IFD_COMMUNICATION_ERROR; // readers are named by their control folder
}

RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    // The entry leaves the map under the lock, but stopping and closing happen after it is
    // released. From then on new calls find no reader, and a second close of the same lun simply
    // succeeds.
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_readers.find(Lun);
        if (it == g_readers.end())
            return IFD_SUCCESS;
        reader = it->second;
        g_readers.erase(it);
    }
    try {
        // Has to come before close(), which gives up the stop descriptor; after that stop() would
        // have nothing to write to and a waiting poll would sleep on.
        reader->stop();
        reader->close();
    } catch (...) {
    }
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    auto reader = readerFor(Lun);
    // Length works both ways: on entry the room in Value, on success the number of bytes written.
    if (!reader || !Length || !Value)
        return IFD_COMMUNICATION_ERROR;
    try {
        switch (Tag) {
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING: {
            // Works on a copy, so the size check and the memcpy see the same bytes even if the
            // card is powered down in between. Without a powered card the ATR is empty and the
            // answer is success with length 0.
            const auto atr = reader->atr();
            if (*Length < atr.size())
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            std::memcpy(Value, atr.data(), atr.size());
            *Length = DWORD(atr.size());
            return IFD_SUCCESS;
        }
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            if (*Length < 1)
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            Value[0] = 32;
            *Length = 1;
            return IFD_SUCCESS;
        case TAG_IFD_THREAD_SAFE:
            if (*Length < 1)
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            // 1 lets pcscd call in for different readers at the same time, which the locking
            // around g_readers has to support.
            Value[0] = 1;
            *Length = 1;
            return IFD_SUCCESS;
        case TAG_IFD_SLOTS_NUMBER:
            if (*Length < 1)
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            Value[0] = 1;
            *Length = 1;
            return IFD_SUCCESS;
        case TAG_IFD_SLOT_THREAD_SAFE:
            if (*Length < 1)
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            // 0 makes pcscd serialise its calls to the slots of one reader.
            Value[0] = 0;
            *Length = 1;
            return IFD_SUCCESS;
        case TAG_IFD_POLLING_THREAD_KILLABLE:
            if (*Length < 1)
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            // 0 tells pcscd not to cancel the polling thread; it is to be woken through
            // stopPolling instead.
            Value[0] = 0;
            *Length = 1;
            return IFD_SUCCESS;
        case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: {
            if (*Length < sizeof(void*))
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            // The answer is the function's address itself. It is copied bytewise because Value is
            // a plain byte buffer with no promised alignment.
            RESPONSECODE (*fn)(DWORD, int) = &pollCardEvent;
            std::memcpy(Value, &fn, sizeof fn);
            *Length = sizeof fn;
            return IFD_SUCCESS;
        }
        case TAG_IFD_STOP_POLLING_THREAD: {
            if (*Length < sizeof(void*))
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            RESPONSECODE (*fn)(DWORD) = &stopPolling;
            std::memcpy(Value, &fn, sizeof fn);
            *Length = sizeof fn;
            return IFD_SUCCESS;
        }
        default:
            return IFD_ERROR_TAG;
        }
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value)
{
    return IFD_NOT_SUPPORTED;
}

// Flags and the PTS bytes are ignored; the emulated reader only needs to know the protocol. Here
// Protocol is a SCARD_PROTOCOL_ bit mask value, unlike the plain number in IFDHTransmitToICC.
RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2, UCHAR PTS3)
{
    auto reader = readerFor(Lun);
    if (!reader)
        return IFD_COMMUNICATION_ERROR;
    if (Protocol == SCARD_PROTOCOL_T0)
        reader->setProtocol(testbed::card::Protocol::T0);
    else if (Protocol == SCARD_PROTOCOL_T1)
        reader->setProtocol(testbed::card::Protocol::T1);
    else
        return IFD_PROTOCOL_NOT_SUPPORTED;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    auto reader = readerFor(Lun);
    if (!reader)
        return IFD_COMMUNICATION_ERROR;
    try {
        // Handled before the presence check, so powering down succeeds with no card in the reader.
        if (Action == IFD_POWER_DOWN) {
            reader->powerDown();
            if (AtrLength)
                *AtrLength = 0;
            return IFD_SUCCESS;
        }
        if (Action != IFD_POWER_UP && Action != IFD_RESET)
            return IFD_NOT_SUPPORTED;
        // Does more than ask: cardPresent() also loads the profile named in the card file, and
        // powerUp() needs that card loaded.
        if (!reader->cardPresent())
            return IFD_ICC_NOT_PRESENT;
        auto atr = reader->powerUp();
        // A card that gives no ATR counts as a failed power-up, with the length set to 0 so that
        // no stale ATR is taken for its answer.
        if (!atr || atr->empty()) {
            if (AtrLength)
                *AtrLength = 0;
            return IFD_ERROR_POWER_ACTION;
        }
        // AtrLength is only written, never read as a capacity, so MAX_ATR_SIZE is the bound the
        // caller's buffer has to meet.
        if (!Atr || !AtrLength || atr->size() > MAX_ATR_SIZE)
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(Atr, atr->data(), atr->size());
        *AtrLength = DWORD(atr->size());
        return IFD_SUCCESS;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    auto reader = readerFor(Lun);
    if (!reader || !TxBuffer || !RxBuffer || !RxLength)
        return IFD_COMMUNICATION_ERROR;
    try {
        testbed::card::Bytes response;
        // SendPci.Protocol is the protocol number, 0 for T=0 and 1 for T=1; any other value is
        // treated as T=1.
        const auto protocol = SendPci.Protocol == 0 ? testbed::card::Protocol::T0 : testbed::card::Protocol::T1;
        const auto status = reader->transmit(std::span<const std::uint8_t>(TxBuffer, TxLength), protocol, response);
        if (status != Reader::Status::Ok) {
            *RxLength = 0;
            return statusCode(status);
        }
        // On entry RxLength is the room in RxBuffer. An answer that doesn't fit is dropped whole,
        // not cut, though the card has already carried out the command.
        if (response.size() > *RxLength) {
            *RxLength = 0;
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(RxBuffer, response.data(), response.size());
        *RxLength = DWORD(response.size());
        if (RecvPci)
            RecvPci->Protocol = SendPci.Protocol;
        return IFD_SUCCESS;
    } catch (...) {
        *RxLength = 0;
        return IFD_COMMUNICATION_ERROR;
    }
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned)
{
    auto reader = readerFor(Lun);
    // Cleared first, so each error return below reports zero bytes.
    if (pdwBytesReturned)
        *pdwBytesReturned = 0;
    if (!reader)
        return IFD_COMMUNICATION_ERROR;
    try {
        testbed::card::Bytes out;
        // A null TxBuffer becomes an empty span whatever TxLength says, so the reader never sees a
        // length without data.
        const auto status = reader->control(
            dwControlCode, std::span<const std::uint8_t>(TxBuffer, TxBuffer ? TxLength : 0), out);
        if (status != Reader::Status::Ok)
            return statusCode(status);
        if (out.size() > RxLength)
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        // Skipped for empty answers, such as a beep, where the caller may pass a null RxBuffer;
        // memcpy doesn't allow null even for zero bytes.
        if (!out.empty())
            std::memcpy(RxBuffer, out.data(), out.size());
        if (pdwBytesReturned)
            *pdwBytesReturned = DWORD(out.size());
        return IFD_SUCCESS;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    auto reader = readerFor(Lun);
    if (!reader)
        return IFD_COMMUNICATION_ERROR;
    try {
        // Asked before the card, or a reader that is gone would be reported as merely empty and
        // stay listed.
        if (reader->unplugged())
            return IFD_NO_SUCH_DEVICE; // pcscd drops the reader at its next check
        return reader->cardPresent() ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

} // extern "C"
