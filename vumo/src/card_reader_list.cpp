/*
 * Lists the PC/SC readers and records for each one the kind of card, whether the reader is the
 * maker's own and, for the maker's cards, an id, a PIN flag and a version. The constructor does
 * all the work within one PC/SC context, and the records live until the destructor. probeReader
 * identifies the card over a first connection and closes it; getCardNotPinProtData then opens its
 * own and reads the data inside a transaction. m_resets is shared by the transaction and transmit
 * steps, so that one read recovers from a card reset at most once, and m_settleDelay lengthens the
 * pause after disconnects as cards are found.
 */
#include "card_reader_list.h"

#include <cstring>
#include <sstream>

#include "log.h"
#include "utilities.h"
#include "vumo_exception.h"
#include "win/errors.h"
#include "win/sync.h"
#include "zorvak/card_transaction.h"

using namespace win;

namespace {

using utilities::hex;

// The cast keeps the bit pattern of negative codes: -666 is formatted from 0xFFFFFD66.
std::string hexCode(LONG code)
{
    return hex(static_cast<std::uint32_t>(code));
}

// Both protocols are offered when connecting. The one agreed on comes back in the protocol
// variable and later selects the header in transmitApdu.
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// Cast to the signed type of the return codes it is compared with.
constexpr LONG kResetCard = static_cast<LONG>(SCARD_W_RESET_CARD);

} // namespace

CardReaderInfo::CardReaderInfo(std::string readerName, bool zorvakReader, std::int32_t cardType, std::string cardId,
                               bool pinChanged, std::int32_t scVersion)
    : m_readerName(std::move(readerName)), m_zorvakReader(zorvakReader), m_cardType(cardType),
      m_cardId(std::move(cardId)), m_pinChanged(pinChanged), m_scVersion(scVersion)
{
}

// Either completes with a full list or throws with nothing left allocated.
CardReaderList::CardReaderList()
{
    std::string failure;
    bool failed = false;
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) {
        VUMO_LOG(error) << "SCardEstablishContext failed [" << hexCode(rc) << "]";
        // A smart card service that is not running counts as "no readers": the list stays empty
        // and nothing is thrown.
        if (static_cast<DWORD>(rc) != SCARD_E_NO_SERVICE) {
            failed = true;
            failure = "SCardEstablishContext failed.";
        }
    } else {
        DWORD length = 0;
        // Without a buffer the call only reports the length needed for all names.
        rc = SCardListReadersA(context, nullptr, nullptr, &length);
        if (rc != SCARD_S_SUCCESS && static_cast<DWORD>(rc) != SCARD_E_NO_READERS_AVAILABLE &&
            static_cast<DWORD>(rc) != SCARD_E_NO_SERVICE) {
            VUMO_LOG(error) << "SCardListReaders 1 failed [" << hexCode(rc) << "]";
            failed = true;
            failure = "SCardListReaders 1 failed.";
        } else if (rc == SCARD_S_SUCCESS && length > 0) {
            std::string names(length, '\0');
            // The readers may have changed since the length was asked for, so "no readers" and "no
            // service" are accepted here too.
            rc = SCardListReadersA(context, nullptr, names.data(), &length);
            if (rc == SCARD_S_SUCCESS) {
                // The names lie one after another, each ended by a null, with an empty string at
                // the end. For "AB\0C\0\0" the pointer moves on by 3 to "C", then by 2 to the
                // empty string, and the loop stops.
                for (const char* name = names.c_str(); *name; name += std::strlen(name) + 1)
                    m_readers.push_back(probeReader(context, name));
            } else if (static_cast<DWORD>(rc) != SCARD_E_NO_READERS_AVAILABLE &&
                       static_cast<DWORD>(rc) != SCARD_E_NO_SERVICE) {
                VUMO_LOG(error) << "SCardListReaders 2 failed [" << hexCode(rc) << "]";
                failed = true;
                failure = "SCardListReaders 2 failed.";
            }
        }
        rc = SCardReleaseContext(context);
        if (rc != SCARD_S_SUCCESS) {
            VUMO_LOG(error) << "SCardReleaseContext failed [" << hexCode(rc) << "]";
            failed = true;
        }
    }
    if (failed) {
        // A constructor that throws gets no destructor call, so the records made so far have to be
        // deleted here.
        for (CardReaderInfo* info : m_readers)
            delete info;
        m_readers.clear();
        throw VumoException(failure, -666);
    }
}

CardReaderList::~CardReaderList()
{
    for (CardReaderInfo* info : m_readers)
        delete info;
}

// Pauses in milliseconds after a disconnect. The delay belongs to the whole list: each card of
// type 3 adds 100, and readers probed after it wait that much longer as well.
void CardReaderList::settle() const
{
    if (m_settleDelay > 0)
        Sleep(static_cast<DWORD>(m_settleDelay));
}

// Returns a new record that the list owns, or null if the allocation fails. Two flags steer the
// steps: holding means a connection is still to be closed, and jumped means a call to the card
// failed and the remaining steps are skipped. The final value of status decides between a full
// record and an empty one.
CardReaderInfo* CardReaderList::probeReader(SCARDCONTEXT context, const std::string& readerName)
{
    VUMO_LOG(trace) << "Win10 detected ";
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG status = SCardConnectA(context, readerName.c_str(), SCARD_SHARE_SHARED, kProtocols, &card, &protocol);
    if (static_cast<DWORD>(status) == SCARD_E_SHARING_VIOLATION || static_cast<DWORD>(status) == SCARD_E_PROTO_MISMATCH)
        VUMO_LOG(trace) << "SCardConnect  (SHARING VIOLATION||SCARD_E_PROTO_MISMATCH) [" << hexCode(status)
                        << "] card accessed/locked by other " << readerName;
    // PC/SC on this system reports an empty reader as "no smart card" where Windows reports a
    // removed card: both mean no card.
    if (static_cast<DWORD>(status) == SCARD_E_NO_SMARTCARD)
        status = static_cast<LONG>(SCARD_W_REMOVED_CARD);
    // A removed or silent card is still a valid answer from a working reader. An empty reader
    // arrives here as "removed card", gets no connection, keeps an all-zero ATR and is recorded as
    // kNoCard.
    auto acceptable = [](LONG code) {
        return code == SCARD_S_SUCCESS || static_cast<DWORD>(code) == SCARD_W_REMOVED_CARD ||
               static_cast<DWORD>(code) == SCARD_W_UNRESPONSIVE_CARD;
    };
    bool zorvakReader = false;
    std::int32_t cardType = kUnknownCard;
    unsigned char cardData[kCardDataSize] = {};
    std::int32_t version = -1;
    bool holding = false;

    if (!acceptable(status)) {
        VUMO_LOG(error) << "SCardConnect failed [" << hexCode(status) << "]";
    } else {
        holding = status == SCARD_S_SUCCESS && card != 0;
        if (!holding)
            card = 0;
        // An ATR has at most 33 bytes. Zero filling matters, because the emptiness test below
        // reads the whole array whatever length was returned.
        unsigned char atr[33] = {};
        DWORD atrLength = sizeof atr;
        bool jumped = false;
        if (holding) {
            DWORD nameLength = 0;
            DWORD state = 0;
            DWORD activeProtocol = 0;
            // The first call passes no name buffer and so learns the length of the reader name,
            // but it already asks for the ATR.
            status = SCardStatusA(card, nullptr, &nameLength, &state, &activeProtocol, atr, &atrLength);
            if (status != SCARD_S_SUCCESS) {
                VUMO_LOG(error) << "SCardStatus failed [" << hexCode(status) << "]";
                jumped = true;
            } else if (nameLength != 0) {
                std::string names(nameLength, '\0');
                // The length is both input and output: the call before left the real ATR length in
                // it, which would now be taken as the size of the buffer.
                atrLength = sizeof atr;
                status = SCardStatusA(card, names.data(), &nameLength, &state, &activeProtocol, atr, &atrLength);
                if (status != SCARD_S_SUCCESS) {
                    VUMO_LOG(error) << "SCardStatus failed [" << hexCode(status) << "]";
                    jumped = true;
                } else {
                    VUMO_LOG(trace) << "SCardStatus succeeded for reader [" << readerName << "]";
                }
            }
        } else {
            atrLength = 0;
        }
        if (!jumped) {
            bool empty = true;
            for (unsigned char b : atr)
                empty = empty && b == 0;
            if (empty) {
                VUMO_LOG(warning) << "NULL ATR for smartcard in Reader [" << readerName << "]";
                cardType = kNoCard;
            } else if (utilities::isEidAtr(atr, atrLength)) {
                cardType = kEidCard;
            } else {
                // Reached only when the ATR is not that of an eID card. Results other than 1, 2
                // and 3 count as an unknown card.
                const int type = utilities::getZorvakCardType(atr, atrLength);
                if (type == 1 || type == 2 || type == 3) {
                    cardType = type;
                    // Added before the disconnect below, so the pause for this very reader is
                    // already the longer one.
                    if (type == 3)
                        m_settleDelay += 100;
                } else {
                    cardType = kUnknownCard;
                }
            }
            // The escape command goes only to readers with this text in their name. It needs a
            // connection, so without a card the name alone decides; with one, the answer must be
            // six bytes long and begin with the four expected bytes. A different answer leaves the
            // flag false and is not an error.
            if (readerName.find("ZUZ8201") != std::string::npos) {
                if (!holding) {
                    zorvakReader = true;
                } else {
                    const unsigned char escape[5] = {0x03, 0x00, 0x00, 0x00, 0x00};
                    unsigned char answer[256] = {};
                    DWORD answerLength = 0;
                    status = SCardControl(card, IOCTL_CCID_ESCAPE, escape, sizeof escape, answer, sizeof answer,
                                          &answerLength);
                    if (status != SCARD_S_SUCCESS) {
                        VUMO_LOG(error) << "SCardControl failed [" << hexCode(status) << "]";
                        // status keeps the error, so the card data is not read and the empty
                        // record is returned at the end.
                        jumped = true;
                    } else if (answerLength == 6 && answer[0] == 0x81 && answer[1] == 0x04 && answer[2] == 'Z' &&
                               answer[3] == 'O') {
                        zorvakReader = true;
                    }
                }
            }
        }
        if (!jumped) {
            // This connection is closed first because getCardNotPinProtData makes its own.
            // Clearing holding keeps the block further down from disconnecting a second time.
            if (holding) {
                utilities::TickTime tick{};
                utilities::getTickTime(tick);
                VUMO_LOG(trace) << "Start SCardDisconnect" << " [" << tick.quotient << ":" << tick.remainder << "]";
                const LONG rc = SCardDisconnect(card, SCARD_LEAVE_CARD);
                if (rc != SCARD_S_SUCCESS)
                    VUMO_LOG(error) << "SCardDisconnect failed [" << hexCode(rc) << "]";
                utilities::getTickTime(tick);
                VUMO_LOG(trace) << "End SCardDisconnect" << " [" << tick.quotient << ":" << tick.remainder << "]";
                holding = false;
                settle();
            }
            if (cardType == kCardOs || cardType == kCardOs68k || cardType == kCardOsV53) {
                // The result replaces status: if the read ends with -666, the card loses the type
                // found from its ATR and is reported as kUnknownCard.
                status = getCardNotPinProtData(context, readerName, cardData, version);
                if (status != SCARD_S_SUCCESS)
                    VUMO_LOG(error) << "getCardId failed [" << hexCode(status) << "]";
            }
        }
        // Still holding here means that a step above failed and skipped the normal disconnect.
        if (holding) {
            const LONG rc = SCardDisconnect(card, SCARD_LEAVE_CARD);
            if (rc != SCARD_S_SUCCESS)
                VUMO_LOG(error) << "SCardDisconnect failed [" << hexCode(rc) << "]";
            settle();
        }
    }

    if (acceptable(status)) {
        // The array is one byte longer than the copied data and zeroed, so the id always has an
        // end; it stops at the first zero byte. If no data was read, the id is empty. The PIN flag
        // is the lowest bit of byte 65, so 0x03 gives true and 0x02 false.
        char id[kCardDataSize - 22 + 1] = {};
        std::memcpy(id, cardData + 22, kCardDataSize - 22);
        return new (std::nothrow) CardReaderInfo(readerName, zorvakReader, cardType, id, (cardData[65] & 1) != 0, version);
    }
    VUMO_LOG(trace) << "Return empty card info " << readerName;
    return new (std::nothrow) CardReaderInfo(readerName, zorvakReader, kUnknownCard, "", false, -1);
}

// Fills cardData and cardVersion over a connection of its own. The version stays -1 unless the
// card yields one. Failures to end the transaction or to disconnect are only logged, so the result
// remains that of the read itself.
LONG CardReaderList::getCardNotPinProtData(SCARDCONTEXT context, const std::string& readerName,
                                           unsigned char* cardData, std::int32_t& cardVersion)
{
    cardVersion = -1;
    // Each read starts with a fresh allowance of one reconnect.
    m_resets = 0;
    VUMO_LOG(trace) << "getCardNotPinProtData [" << readerName << "]";
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rc = SCARD_S_SUCCESS;
    int attempt = 0;
    // Any connect error is retried, up to 25 times with 20 ms after each, which makes about half a
    // second of waiting before the last error is returned.
    for (; attempt < 25; ++attempt) {
        rc = SCardConnectA(context, readerName.c_str(), SCARD_SHARE_SHARED, kProtocols, &card, &protocol);
        if (rc == SCARD_S_SUCCESS)
            break;
        VUMO_LOG(warning) << "SCardConnect failed [" << readerName << ":" << hexCode(rc) << "] retry = " << attempt;
        Sleep(20);
    }
    if (rc != SCARD_S_SUCCESS) {
        VUMO_LOG(error) << "SCardConnect failed [" << hexCode(rc) << "]";
        return rc;
    }
    // The transaction keeps other programs from using the card between a SELECT and the read that
    // depends on it. The protocol may change here if the card had to be reconnected.
    rc = beginTransaction(card, protocol);
    if (rc != SCARD_S_SUCCESS) {
        VUMO_LOG(error) << "SCardBeginTransaction command failed [" << hexCode(rc) << "]";
    } else {
        // A card reset by another program loses the files selected so far: after the one
        // reconnect the whole sequence starts again from the first SELECT.
        bool cardWasReset = false;
        rc = readCardData(card, protocol, cardData, cardVersion, cardWasReset);
        // A reset is reported as success plus the flag. The second pass cannot reconnect again
        // because m_resets is no longer 0, so its flag needs no check; another reset simply comes
        // back as an error.
        if (cardWasReset && rc == SCARD_S_SUCCESS) {
            bool again = false;
            rc = readCardData(card, protocol, cardData, cardVersion, again);
        }
        const LONG end = SCardEndTransaction(card, SCARD_LEAVE_CARD);
        if (end != SCARD_S_SUCCESS)
            VUMO_LOG(warning) << "SCardEndTransaction failed [" << hexCode(end) << "]";
    }
    const LONG disconnect = SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (disconnect != SCARD_S_SUCCESS)
        VUMO_LOG(warning) << "SCardDisconnect failed [" << hexCode(disconnect) << "]";
    settle();
    return rc;
}

// Runs two pairs of select and read, in that order because each read returns the file selected
// just before. The first pair yields the card data, the second the version, and an extra command
// follows when the second file leaves the version open.
LONG CardReaderList::readCardData(SCARDHANDLE card, DWORD& protocol, unsigned char* cardData,
                                  std::int32_t& cardVersion, bool& cardWasReset)
{
    struct Step {
        const unsigned char* apdu;
        DWORD length;
        bool read;
    };
    static const unsigned char selectFpb[] = {0x00, 0xA4, 0x08, 0x0C, 0x06, 0x0F, 0xFF, 0x13, 0x00, 0x00, 0x12};
    static const unsigned char readFpb[] = {0x00, 0xB0, 0x00, 0x00, 0x70};
    static const unsigned char selectSystem[] = {0x00, 0xA4, 0x08, 0x0C, 0x04, 0x0F, 0xFF, 0x00, 0x15};
    static const unsigned char readSystem[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    static const unsigned char getData[] = {0x80, 0xCA, 0x00, 0x81, 0x00};
    const Step steps[] = {{selectFpb, sizeof selectFpb, false},
                          {readFpb, sizeof readFpb, true},
                          {selectSystem, sizeof selectSystem, false},
                          {readSystem, sizeof readSystem, true}};
    unsigned char answer[256];
    DWORD answerLength = 0;
    auto run = [&](const Step& step, bool getDataStep) -> LONG {
        std::memset(answer, 0, sizeof answer);
        // The length must be set back to the full buffer for every command, since the previous one
        // left the size of its answer there. Clearing the buffer means a short answer is followed
        // by zeros, not by old data.
        answerLength = sizeof answer;
        const LONG rc = cardTransmit(card, protocol, step.apdu, step.length, answer, answerLength);
        if (rc != SCARD_S_SUCCESS) {
            VUMO_LOG(error) << (step.read ? "SCardTransmit read command failed [" : "SCardTransmit command failed [")
                            << hexCode(rc) << "]";
            return rc;
        }
        // Every answer ends with two status bytes; with fewer, the indexes below would fall before
        // the buffer.
        if (answerLength < 2) {
            VUMO_LOG(error) << (step.read ? "SCardTransmit read return no result" : "SCardTransmit return no result");
            return -666;
        }
        const unsigned char sw1 = answer[answerLength - 2];
        const unsigned char sw2 = answer[answerLength - 1];
        // 90 00 is success. 69 82 is accepted for the version question alone, where a refusal is
        // itself an answer.
        const bool good = (sw1 == 0x90 && sw2 == 0x00) || (getDataStep && sw1 == 0x69 && sw2 == 0x82);
        if (!good) {
            VUMO_LOG(error) << (step.read ? "Smartcard read command failed [" : "Smartcard command failed [")
                            << hex(sw1) << ":" << hex(sw2) << "]";
            return -666;
        }
        return SCARD_S_SUCCESS;
    };
    for (const Step& step : steps) {
        const std::uint32_t resetsBefore = m_resets;
        LONG rc = run(step, false);
        // A reset during the first command does no harm, as nothing was selected before it and the
        // command was sent again. In a later step the count going from 0 to 1 forces a restart,
        // and it is tested before rc so that a failed resend leads there too.
        if (m_resets != resetsBefore && &step != &steps[0]) {
            // The reset took the card back to its master file: what the resent command read
            // is not the file selected before. Start again from the first command.
            cardWasReset = true;
            return SCARD_S_SUCCESS;
        }
        if (rc != SCARD_S_SUCCESS)
            return rc;
        if (&step == &steps[1])
            std::memcpy(cardData, answer, kCardDataSize);
        if (&step == &steps[3]) {
            // Without this leading byte the file tells nothing about the version: the read still
            // succeeds and the version stays -1.
            if (answer[0] != 0x20)
                return SCARD_S_SUCCESS;
            // Values 0 to 2 are the version itself, 0xFF means that the card has to be asked, and
            // anything else is an error.
            const unsigned char byte16 = answer[16];
            if (byte16 <= 2) {
                cardVersion = byte16;
                return SCARD_S_SUCCESS;
            }
            if (byte16 != 0xFF) {
                VUMO_LOG(error) << "SCardTransmit read return no result";
                return -666;
            }
            const Step ask{getData, sizeof getData, false};
            rc = run(ask, true);
            if (rc != SCARD_S_SUCCESS)
                return rc;
            // run() let through only the endings 90 00 and 69 82, so the first status byte is
            // enough: 0x69 gives version 1, 0x90 gives version 0.
            cardVersion = answer[answerLength - 2] == 0x69 ? 1 : 0;
        }
    }
    return SCARD_S_SUCCESS;
}

LONG CardReaderList::reconnectAfterReset(SCARDHANDLE card, DWORD& protocol)
{
    VUMO_LOG(warning) << "cardTransmit failed with SCARD_W_RESET_CARD [" << hex(SCARD_W_RESET_CARD) << "]";
    const LONG rc = zorvak::ReconnectAfterReset(card, SCARD_SHARE_SHARED, &protocol);
    if (rc != SCARD_S_SUCCESS) {
        VUMO_LOG(error) << "SCardReconnect failed [" << hexCode(rc) << "]";
        return rc;
    }
    // Counted only after a successful reconnect; readCardData compares this count before and after
    // a command to notice a reset.
    ++m_resets;
    return SCARD_S_SUCCESS;
}

LONG CardReaderList::beginTransaction(SCARDHANDLE card, DWORD& protocol)
{
    const zorvak::TransactionOutcome outcome = zorvak::BeginTransactionWithRecovery(card, SCARD_SHARE_SHARED);
    if (outcome.step != zorvak::TransactionStep::Begin) {
        VUMO_LOG(warning) << "cardTransmit failed with SCARD_W_RESET_CARD [" << hex(SCARD_W_RESET_CARD) << "]";
    }
    // A reconnect made while beginning the transaction uses up the allowance too, and the card may
    // have agreed on another protocol, which the following commands must use.
    if (outcome.reconnected) {
        ++m_resets;
        protocol = outcome.protocol;
    }
    if (outcome.result == SCARD_S_SUCCESS) {
        return outcome.result;
    }
    // The step tells which of the calls produced the error; it affects the log text and not the
    // returned code.
    switch (outcome.step) {
    case zorvak::TransactionStep::Begin:
        VUMO_LOG(error) << "cardTransmit original failed [" << hexCode(outcome.result) << "]";
        break;
    case zorvak::TransactionStep::Reconnect:
        VUMO_LOG(error) << "SCardReconnect failed [" << hexCode(outcome.result) << "]";
        break;
    case zorvak::TransactionStep::BeginAfterReconnect:
        VUMO_LOG(error) << "SCardTransmit after reconnect failed [" << hexCode(outcome.result) << "]";
        break;
    }
    return outcome.result;
}

LONG CardReaderList::cardTransmit(SCARDHANDLE card, DWORD& protocol, const unsigned char* command, DWORD commandLength,
                                  unsigned char* answer, DWORD& answerLength)
{
    // The first attempt may overwrite the length, so the size of the buffer is kept for the
    // resend.
    const DWORD room = answerLength;
    LONG rc = transmitApdu(card, protocol, command, commandLength, answer, answerLength);
    if (rc == kResetCard) {
        // With the allowance spent, the reset code goes back to the caller and no further
        // reconnect is tried.
        if (m_resets > 0) {
            VUMO_LOG(warning) << "cardTransmit failed with SCARD_W_RESET_CARD [" << hex(SCARD_W_RESET_CARD) << "]";
            return rc; // one reconnect per read
        }
        rc = reconnectAfterReset(card, protocol);
        if (rc != SCARD_S_SUCCESS)
            return rc;
        answerLength = room;
        rc = transmitApdu(card, protocol, command, commandLength, answer, answerLength);
        if (rc != SCARD_S_SUCCESS)
            VUMO_LOG(error) << "SCardTransmit after reconnect failed [" << hexCode(rc) << "]";
    } else if (rc != SCARD_S_SUCCESS) {
        VUMO_LOG(error) << "cardTransmit original failed [" << hexCode(rc) << "]";
    }
    return rc;
}

// The request header must match the protocol of the connection. For any other protocol value
// nothing is sent and -666 is returned. answerLength brings in the room in the buffer and takes
// back the bytes received, status bytes included.
LONG CardReaderList::transmitApdu(SCARDHANDLE card, DWORD protocol, const unsigned char* command, DWORD commandLength,
                                  unsigned char* answer, DWORD& answerLength)
{
    LPCSCARD_IO_REQUEST pci = nullptr;
    if (protocol == SCARD_PROTOCOL_T0)
        pci = SCARD_PCI_T0;
    else if (protocol == SCARD_PROTOCOL_T1)
        pci = SCARD_PCI_T1;
    else {
        VUMO_LOG(error) << "The protocol obtained at connection time is corrupted [" << protocol << "]";
        return -666;
    }
    const LONG rc = SCardTransmit(card, pci, command, commandLength, nullptr, answer, &answerLength);
    if (rc != SCARD_S_SUCCESS)
        VUMO_LOG(error) << "SCardTransmit failed [" << hexCode(rc) << "]";
    return rc;
}
