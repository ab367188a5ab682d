/*
 * Drives smart cards through the PC/SC calls of Windows: it lists readers, looks for a card in
 * them, reads an identifier from the card, and verifies or changes the PIN, typed either in the
 * program or on the reader's keypad. Commands built here go through transmitApdu, which turns the
 * card's status bytes into a return code, while requests meant for the reader itself use
 * SCardControl. Most operations open a context of their own and release it on return. A successful
 * verifyPin instead keeps card, protocol and context in the object, and modifyPin works on that
 * kept connection, so it has to follow a successful verifyPin. closeConnection ends the kept
 * connection and resets the card.
 */
#include "smart_card_access.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <openssl/crypto.h>

#include "win/errors.h"
#include "win/text.h"
#include "zorvak/trace.h"

namespace quillbay {

using win::DWORD;
using win::LONG;
using win::SCARDCONTEXT;
using win::SCARDHANDLE;

// A multi-string: the names follow one another, each closed by a NUL, and an empty name ends the
// list. A new name needs its own \0, and string functions such as strlen see just the first one.
const char kLocatedCardNames[] = "Zorvak SAMOS\0Zorvak SSC CardOS\0Zorvak SSC CardOS 68K\0Zorvak CardOS V5.3\0";
const std::size_t kLocatedCardNamesSize = sizeof kLocatedCardNames; // the literal's own NUL ends the list

// clang-format off
const CardAtrRow CardAtrTable[] = {
    {{0x3B, 0xBF, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73, 0xC9}, 9, 2},
    {{0x3B, 0xBF, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73, 0xFD}, 9, 2},
    {{0x3B, 0xB0, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73, 0xF2}, 9, 2},
    {{0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C}, 12, 3},
    {{0x3B, 0xD2, 0x18, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x0D, 0x51}, 12, 4},
    {{0x3B, 0xDA, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x03, 'Z', 'O', 'R', 'V', 'A', 'K', '0', '1', 0x04}, 19, 5},
    {{0x3B, 0x7D, 0x11, 0x00, 0x00, 0x00, 0x31, 0x80, 0x71, 0x8E, 0x64, 0x86, 0xD9, 0x01, 0x00, 0x82, 0x90, 0x00}, 18, 3},
    {{0x3B, 0x7F, 0x18, 0x00, 0x00, 0x00, 0x31, 0xC0, 0x73, 0x9E, 0x01, 0x0B, 0x64, 0x52, 0xD9, 0x03, 0x00, 0x82, 0x90, 0x00}, 20, 3},
    {{0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x04, 0x12}, 13, 3},
};
// clang-format on
const std::size_t kCardAtrTableSize = sizeof CardAtrTable / sizeof CardAtrTable[0];

// Returns the card type of the row whose ATR equals the given one in length and in content, or 0
// when no row does. Different ATRs may share a type: the rows of 13, 18 and 20 bytes give 3.
std::int32_t CardTypeOfAtr(const unsigned char* atr, std::size_t length)
{
    // The length is compared first, so memcmp reads no more than the bytes both sides really have.
    // A 10-byte ATR matches no row length, so its bytes are not compared at all and the result is
    // 0.
    for (const CardAtrRow& row : CardAtrTable)
        if (row.length == length && std::memcmp(row.atr, atr, length) == 0)
            return row.cardType;
    return 0;
}

namespace {

// Pairs a PC/SC return code with its text. The text is a bare pointer, so a row needs a string
// that outlives the program's use of the table, as a literal does.
struct ErrorTextRow {
    // Unsigned, because these codes have the top bit set and would be negative as a LONG;
    // getSCardErrorText converts its argument before comparing.
    std::uint32_t code;
    const char* text;
};

// Searched from top to bottom, so the rows need no order and the jump from 0x80100031 to
// 0x80100065 does no harm. A code without a row falls through to the system's own message.
const ErrorTextRow kErrorTexts[] = {
    {0x80100001, "An internal consistency check failed."},
    {0x80100002, "The action was cancelled by an SCardCancel request."},
    {0x80100003, "The supplied handle was invalid."},
    {0x80100004, "One or more of the supplied parameters could not be properly interpreted."},
    {0x80100005, "Registry startup information is missing or invalid."},
    {0x80100006, "Not enough memory available to complete this command."},
    {0x80100007, "An internal consistency timer has expired."},
    {0x80100008, "The data buffer to receive returned data is too small for the returned data."},
    {0x80100009, "The specified reader name is not recognized."},
    {0x8010000A, "The user-specified timeout value has expired."},
    {0x8010000B, "The smart card cannot be accessed because of other connections outstanding."},
    {0x8010000C, "The operation requires a Smart Card, but no Smart Card is currently in the device."},
    {0x8010000D, "The specified smart card name is not recognized."},
    {0x8010000E, "The system could not dispose of the media in the requested manner."},
    {0x8010000F, "The requested protocols are incompatible with the protocol currently in use with the smart card."},
    {0x80100010, "The reader or smart card is not ready to accept commands."},
    {0x80100011, "One or more of the supplied parameters values could not be properly interpreted."},
    {0x80100012, "The action was cancelled by the system, presumably to log off or shut down."},
    {0x80100013, "An internal communications error has been detected."},
    {0x80100014, "An internal error has been detected, but the source is unknown."},
    {0x80100015, "An ATR obtained from the registry is not a valid ATR string."},
    {0x80100016, "An attempt was made to end a non-existent transaction."},
    {0x80100017, "The specified reader is not currently available for use."},
    {0x80100018, "The operation has been aborted to allow the server application to exit."},
    {0x80100019, "The PCI Receive buffer was too small."},
    {0x8010001A, "The reader driver does not meet minimal requirements for support."},
    {0x8010001B, "The reader driver did not produce a unique reader name."},
    {0x8010001C, "The smart card does not meet minimal requirements for support."},
    {0x8010001D, "The Smart card resource manager is not running."},
    {0x8010001E, "The Smart card resource manager has shut down."},
    {0x8010001F, "An unexpected card error has occurred."},
    {0x80100020, "No Primary Provider can be found for the smart card."},
    {0x80100021, "The requested order of object creation is not supported."},
    {0x80100022, "This smart card does not support the requested feature."},
    {0x80100023, "The identified directory does not exist in the smart card."},
    {0x80100024, "The identified file does not exist in the smart card."},
    {0x80100025, "The supplied path does not represent a smart card directory."},
    {0x80100026, "The supplied path does not represent a smart card file."},
    {0x80100027, "Access is denied to this file."},
    {0x80100028, "The smartcard does not have enough memory to store the information."},
    {0x80100029, "There was an error trying to set the smart card file object pointer."},
    {0x8010002A, "The supplied PIN is incorrect."},
    {0x8010002B, "An unrecognized error code was returned from a layered component."},
    {0x8010002C, "The requested certificate does not exist."},
    {0x8010002D, "The requested certificate could not be obtained."},
    {0x8010002E, "Cannot find a smart card reader."},
    {0x8010002F, "A communications error with the smart card has been detected.Retry the operation."},
    {0x80100030, "The requested key container does not exist on the smart card."},
    {0x80100031, "The Smart card resource manager is too busy to complete this operation."},
    {0x80100065, "The reader cannot communicate with the card, due to ATR string configuration conflicts."},
    {0x80100066, "The smart card is not responding to a reset."},
    {0x80100067, "Power has been removed from the smart card, so that further communication is not possible."},
    {0x80100068, "The smart card has been reset, so any shared state information is invalid."},
    {0x80100069, "The smart card has been removed, so further communication is not possible."},
    {0x8010006A, "Access was denied because of a security violation."},
    {0x8010006B, "The card cannot be accessed because the wrong PIN was presented."},
    {0x8010006C, "The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
    {0x8010006D, "The end of the smart card file has been reached."},
    {0x8010006E, "The action was canceled by the user."},
    {0x8010006F, "No PIN was presented to the Smart card."},
};

// Size of the buffers for commands and answers. The longest short APDU takes 4 header bytes, 1
// length byte, 255 data bytes and 1 Le byte, 261 in all, so it fits easily.
constexpr DWORD kBufferSize = 2048;
// One two-byte file identifier, selected before a PIN is verified, both for a PIN passed in and
// for one typed on the keypad.
const unsigned char kMakerDfPath[] = {0x0F, 0xFF};
// Three two-byte identifiers one after the other, beginning with the same directory as
// kMakerDfPath. SELECT with P1 0x08 takes them as a path from the card's root.
const unsigned char kPublicZonePath[] = {0x0F, 0xFF, 0x13, 0x00, 0x00, 0x12};
// Counted from the start of the data that getPublicCID reads. With the length below, the
// identifier covers bytes 22 to 33 of the answer.
constexpr std::size_t kCardIdOffset = 22;
constexpr std::size_t kCardIdLength = 12;

/// "<prefix> errorcode:<text>"
std::string withError(const std::string& prefix, LONG code) { return prefix + " errorcode:" + getSCardErrorText(code); }

/// A context of user scope that releases itself.
class Context {
public:
    Context() = default;
    // Releases only a context that is open and still owned. After a failed establish, or after
    // release() has handed it on, nothing happens here.
    ~Context()
    {
        if (m_open)
            win::SCardReleaseContext(m_context);
    }
    // Two copies would release the same context twice, so copying is ruled out.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    /// A context of user scope; on failure the error detail is `head` and the error text.
    bool establish(const char* head, std::string& errorDetail)
    {
        // Meant to be called once for an object: a second call would overwrite the first context
        // without releasing it.
        const LONG rc = win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &m_context);
        m_open = rc == static_cast<LONG>(win::SCARD_S_SUCCESS);
        if (!m_open)
            errorDetail = head + getSCardErrorText(rc);
        return m_open;
    }
    // Lends the context without giving up ownership. The value is of use only after establish has
    // returned true and for as long as the owner lives.
    SCARDCONTEXT get() const { return m_context; }
    /// Hands the context on: it is no longer released here.
    SCARDCONTEXT release()
    {
        // Clearing the flag is what passes ownership on: the destructor then leaves the context
        // alone and the receiver has to release it.
        m_open = false;
        return m_context;
    }

private:
    SCARDCONTEXT m_context = 0;
    bool m_open = false;
};

// The success constant is cast to the signed LONG, so both sides of the comparison have the same
// type.
bool ok(LONG rc) { return rc == static_cast<LONG>(win::SCARD_S_SUCCESS); }

/// The context and shared connection of a PIN verification; false with the error detail.
bool connectForPin(Context& context, const std::string& reader, SCARDHANDLE& card, DWORD& protocol,
                   std::string& errorDetail)
{
    // The context belongs to the caller because the card handle depends on it: released at the end
    // of this function, it would take the new connection with it.
    if (!context.establish("verifyPin::SCardEstablishContext errorcode:", errorDetail))
        return false;
    // Offering both protocols lets the resource manager settle on T=0 or T=1. The choice comes
    // back in `protocol`, and transmitApdu needs it later to pick the matching request header.
    LONG rc = win::SCardConnectA(context.get(), reader.c_str(), win::SCARD_SHARE_SHARED, win::SCARD_PROTOCOL_Tx, &card,
                                 &protocol);
    if (!ok(rc)) {
        // The context stays open on this path; the caller's Context object releases it when it
        // goes out of scope.
        errorDetail = withError("verifyPin::SCardConnectA for (" + reader + ")", rc);
        return false;
    }
    return true;
}

} // namespace

// Tries three sources in turn: the table above, the system's message for the code, and at last the
// code itself in hex. The result is therefore never empty for a code nobody can explain.
std::string getSCardErrorText(LONG code)
{
    // Without this conversion a code such as 0x80100069 would be a negative LONG and would not be
    // printed or compared as the table writes it.
    const auto value = static_cast<std::uint32_t>(code);
    for (const ErrorTextRow& row : kErrorTexts)
        if (row.code == value)
            return row.text;
    // Zero-filled, and used only when the table has no row for the code.
    char buffer[512] = {};
    const DWORD size = win::FormatMessageA(win::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, value, 0, buffer,
                                           sizeof buffer, nullptr);
    // FormatMessage returns the number of characters stored without the closing NUL, and 0 when it
    // has no text, which leads on to the hex form.
    if (size > 0) {
        std::string text(buffer, std::min<std::size_t>(size, sizeof buffer - 1));
        // System messages end in a line break, which would split the one-line traces and error
        // details this text is put into.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }
    // Ten characters and the NUL fit in 16. An unknown 0x8010ABCD comes out as the text
    // 0x8010ABCD.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", value);
    return hex;
}

// Writes a command with class byte 0x00 and returns its length. Selecting kMakerDfPath gives 00 A4
// 08 00 02 0F FF 00, 8 bytes; reading without data gives 00 B0 00 00 70, 5 bytes. `out` needs room
// for 6 bytes plus lc, and its size is not checked here.
std::size_t BuildShortApdu(unsigned char ins, unsigned char p1, unsigned char p2, bool withData, unsigned char lc,
                           const unsigned char* data, bool withLe, unsigned char le, unsigned char* out)
{
    std::size_t length = 0;
    out[length++] = 0x00;
    out[length++] = ins;
    out[length++] = p1;
    out[length++] = p2;
    if (withData) {
        // The length byte is written even when lc is 0; a command without any data field is asked
        // for with withData false.
        out[length++] = lc;
        // With lc 0 the data pointer is not touched, so it may be null then. Otherwise it has to
        // point to at least lc bytes.
        if (lc != 0)
            std::memcpy(out + length, data, lc);
        length += lc;
    }
    if (withLe)
        out[length++] = le;
    return length;
}

// A connection kept after a successful verifyPin ends with the object at the latest, and the card
// is reset.
SmartCardAccess::~SmartCardAccess() { closeConnection(); }

// Takes over ownership of both handles. Whatever was held before is overwritten without being
// released, which is why both verifyPin functions call closeConnection first.
void SmartCardAccess::keepConnection(SCARDHANDLE card, LONG protocol, SCARDCONTEXT context)
{
    m_card = card;
    m_protocol = protocol;
    m_context = context;
}

// May be called at any time, also twice or with nothing open, because each handle is tested first
// and marked as gone afterwards.
void SmartCardAccess::closeConnection()
{
    // The reset makes the card forget that the PIN was verified, so the next program to connect
    // does not inherit that state. The card goes before its context, on which the handle depends.
    if (m_card != kNoCard)
        win::SCardDisconnect(m_card, win::SCARD_RESET_CARD);
    if (m_context != kNoContext)
        win::SCardReleaseContext(m_context);
    m_card = kNoCard;
    m_context = kNoContext;
    // -1 matches neither protocol, so a later transmitApdu with this value stops before it sends
    // anything.
    m_protocol = -1;
}

// ---- readers and cards --------------------------------------------------------------------------

bool SmartCardAccess::getCardReaderList(std::vector<std::string>& readers, std::string& errorDetail)
{
    // Asks first for the size of the list and then for the list. Names are appended to `readers`,
    // which is not cleared, and names added before a failed conversion stay in it.
    Context context;
    if (!context.establish("SCardEstablishContext errorcode:", errorDetail))
        return false;
    DWORD size = 0;
    LONG rc = win::SCardListReadersW(context.get(), nullptr, nullptr, &size);
    // Having no reader is a normal state, not an error: the call succeeds and the list is left as
    // it was.
    if (rc == static_cast<LONG>(win::SCARD_E_NO_READERS_AVAILABLE))
        return true;
    if (!ok(rc)) {
        errorDetail = withError("SCardListReaders", rc);
        return false;
    }
    // The size is counted in characters. The extra zero element makes sure the walk below meets an
    // end even if the list comes back without one.
    std::vector<win::WCHAR> names(size + 1, 0);
    rc = win::SCardListReadersW(context.get(), nullptr, names.data(), &size);
    // Checked again because the last reader may be unplugged between the two calls.
    if (rc == static_cast<LONG>(win::SCARD_E_NO_READERS_AVAILABLE))
        return true;
    if (!ok(rc)) {
        errorDetail = withError("SCardListReaders", rc);
        return false;
    }
    // Walks a multi-string up to the empty name. For "A", "BC" and the final NUL the steps are 2
    // and 3 characters, each name's length plus its NUL, and the pointer then rests on the closing
    // zero.
    for (const win::WCHAR* name = names.data(); *name != 0;) {
        std::size_t length = 0;
        while (name[length] != 0)
            ++length;
        // one ANSI character per UTF-16 unit at most
        std::string narrow(length, '\0');
        // The length is passed explicitly, so the NUL is neither converted nor counted in the
        // result.
        const int written = win::WideCharToMultiByte(win::CP_ACP, 0, name, static_cast<int>(length), narrow.data(),
                                                     static_cast<int>(narrow.size()), nullptr, nullptr);
        if (written <= 0) {
            errorDetail = "SCardListReaders::WideCharToMultiByte errorcode:0";
            return false;
        }
        narrow.resize(static_cast<std::size_t>(written));
        readers.push_back(std::move(narrow));
        name += length + 1;
    }
    return true;
}

// Raises cardPresent to 1 when a card is there but does not clear it, so the caller has to start
// from 0. It uses a context of its own, separate from any the caller holds.
bool SmartCardAccess::_isCardInReader(const std::string& reader, unsigned char& cardPresent, std::string& errorDetail)
{
    Context context;
    if (!context.establish("_isCardInReader::SCardEstablishContext errorcode:", errorDetail))
        return false;
    win::SCARD_READERSTATEA state{};
    state.szReader = reader.c_str();
    // Claiming to know nothing of the reader's state makes the call report the current state at
    // once.
    state.dwCurrentState = win::SCARD_STATE_UNAWARE;
    const LONG rc = win::SCardLocateCardsA(context.get(), kLocatedCardNames, &state, 1);
    if (!ok(rc)) {
        errorDetail = withError("_isCardInReader::SCardLocateCardsA for (" + reader + ")", rc);
        return false;
    }
    // Only the presence bit counts, not whether the card matched one of the listed names. An
    // unlisted card is therefore present as well.
    if (state.dwEventState & win::SCARD_STATE_PRESENT) {
        cardPresent = 1;
        // The reported ATR length is capped at the size of the array. The type becomes 0 for an
        // ATR missing from the table, and with no card in the reader the type of an earlier call
        // stays.
        m_cardType = CardTypeOfAtr(state.rgbAtr, std::min<std::size_t>(state.cbAtr, sizeof state.rgbAtr));
    }
    return true;
}

// Selects the file at kPublicZonePath, reads from its start and takes 12 characters out of the
// answer, without verifying a PIN. The identifier is appended to cardId, so the caller passes an
// empty string to get it alone.
bool SmartCardAccess::getPublicCID(const std::string& reader, std::string& cardId, std::string& errorDetail)
{
    Context context;
    if (!context.establish("_isCardInReader::SCardEstablishContext errorcode:", errorDetail))
        return false;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rc = win::SCardConnectA(context.get(), reader.c_str(), win::SCARD_SHARE_SHARED, win::SCARD_PROTOCOL_Tx, &card,
                                 &protocol);
    if (!ok(rc)) {
        errorDetail = withError("verifyPin::SCardConnectA", rc);
        return false;
    }
    // Set only once the identifier has been copied, so the single exit below serves success and
    // failure alike and always disconnects.
    bool read = false;
    unsigned char response[kBufferSize];
    DWORD length = sizeof response;
    rc = transmitApdu(card, static_cast<LONG>(protocol), "selection of FPB EF", 0xA4, 0x08, 0x00, true,
                      sizeof kPublicZonePath, kPublicZonePath, true, 0x00, response, length);
    if (ok(rc)) {
        // transmitApdu has replaced the length with that of the first answer and reads it as the
        // buffer's capacity, so it has to be set back before the next command.
        length = sizeof response;
        // Le 0x70 asks for 112 bytes, so a full answer is 114 long with its status. The identifier
        // needs 22 + 12 + 2 = 36.
        rc = transmitApdu(card, static_cast<LONG>(protocol), "reading of FPB EF", 0xB0, 0x00, 0x00, false, 0,
                          nullptr, true, 0x70, response, length);
        // the answer's length counts the two status bytes behind the data
        if (ok(rc) && length >= kCardIdOffset + kCardIdLength + 2) {
            cardId.append(reinterpret_cast<const char*>(response + kCardIdOffset), kCardIdLength);
            read = true;
        } else if (ok(rc)) {
            // Reached when the exchange went well but brought too little, for instance the 2 bytes
            // transmitApdu leaves when the card rejects the requested length of a read.
            errorDetail = "getPublicCID: " + std::to_string(length) + " bytes read from the FPB EF of (" + reader +
                          ")";
        }
    }
    if (!ok(rc))
        errorDetail = "getPublicCID for (" + reader + ") errorcode:" + getSCardErrorText(rc);
    // Has to come before the Context object goes out of scope and releases the context this handle
    // belongs to.
    win::SCardDisconnect(card, win::SCARD_RESET_CARD);
    return read;
}

// ---- the exchange -------------------------------------------------------------------------------

LONG SmartCardAccess::transmitApdu(SCARDHANDLE card, LONG protocol, const char* label, unsigned char ins,
                                   unsigned char p1, unsigned char p2, bool withData, unsigned char lc,
                                   const unsigned char* data, bool withLe, unsigned char le, unsigned char* response,
                                   DWORD& responseLength)
{
    // The request header must match the protocol agreed on at connection time. Anything else, such
    // as the -1 left by closeConnection, is refused before the card sees a command.
    const win::SCARD_IO_REQUEST* pci = nullptr;
    if (protocol == static_cast<LONG>(win::SCARD_PROTOCOL_T0)) {
        pci = win::SCARD_PCI_T0;
    } else if (protocol == static_cast<LONG>(win::SCARD_PROTOCOL_T1)) {
        pci = win::SCARD_PCI_T1;
    } else {
        TraceError((std::string("Processing ") + label +
                    "failed, the protocol obtained at connection time is corrupted")
                       .c_str());
        return kNteFail;
    }
    // responseLength goes in as the capacity and comes out as the length received, so the capacity
    // is saved for the check on a follow-up answer.
    const DWORD capacity = responseLength;
    unsigned char apdu[kBufferSize];
    const std::size_t apduLength = BuildShortApdu(ins, p1, p2, withData, lc, data, withLe, le, apdu);
    const LONG rc = win::SCardTransmit(card, pci, apdu, static_cast<DWORD>(apduLength), nullptr, response,
                                       &responseLength);
    // The command may contain a PIN. It is wiped before the result is looked at, so the error
    // paths are covered too, and with a function the compiler does not optimise away.
    OPENSSL_cleanse(apdu, sizeof apdu);
    if (!ok(rc)) {
        char head[300];
        std::snprintf(head, sizeof head, "SCardTransmit (%s)", label);
        TraceError(withError(head, rc).c_str());
        return rc;
    }
    if (responseLength == 2) {
        // Under T=0 a card cannot return data at once for a command that also sends data. It
        // answers 61 xx, xx being the number of bytes waiting, and they are fetched separately.
        // With 61 1A the room needed is 26 + 2 = 28 bytes.
        if (response[0] == 0x61 && protocol == static_cast<LONG>(win::SCARD_PROTOCOL_T0)) {
            // the answer arrives whole or not at all: Le bytes and the status
            if (static_cast<DWORD>(response[1]) + 2 > capacity)
                return static_cast<LONG>(win::SCARD_E_INSUFFICIENT_BUFFER);
            DWORD answered = 0;
            const LONG got = _getResponse(card, label, pci, response[1], response, answered);
            if (!ok(got))
                return got;
            // From here on the buffer holds the fetched answer with its own status, which the
            // check below judges in place of 61 xx.
            responseLength = answered;
        } else if (response[0] == 0x6C && ins == 0xB0) {
            return 0;
        }
    }
    // The status is the last two bytes of the answer, behind any data, and 90 00 is the one value
    // taken as success here.
    if (responseLength >= 2 && response[responseLength - 2] == 0x90 && response[responseLength - 1] == 0x00)
        return 0;
    const unsigned sw1 = responseLength >= 2 ? response[responseLength - 2] : 0;
    const unsigned sw2 = responseLength >= 2 ? response[responseLength - 1] : 0;
    std::ostringstream trace;
    trace << "ISO Card Action " << label << " Response: [0x" << std::hex << sw1 << ",0x" << sw2 << "]";
    TraceError(trace.str().c_str());
    // This code tells callers that the card did answer, but with another status. The status is
    // still at the end of the response, where _VerifyPin picks it up.
    return kNteBadData;
}

// Fetches the bytes announced by 61 xx. The answer goes into a local buffer first and reaches
// `response` only when its length is exactly right; the caller has already checked that le + 2
// bytes fit.
LONG SmartCardAccess::_getResponse(SCARDHANDLE card, const char* label, const win::SCARD_IO_REQUEST* pci,
                                   unsigned char le, unsigned char* response, DWORD& responseLength)
{
    const unsigned char command[] = {0x00, 0xC0, 0x00, 0x00, le};
    unsigned char answer[256 + 2];
    DWORD received = 256;
    const LONG rc = win::SCardTransmit(card, pci, command, sizeof command, nullptr, answer, &received);
    if (!ok(rc)) {
        char text[400];
        std::snprintf(text, sizeof text, "_getResponse::ScardTransmit (Get Response (%s))", label);
        TraceError(withError(text, rc).c_str());
        return rc;
    }
    // The announced data and two status bytes are expected, no more and no less: for le 26 that is
    // 28. A shorter or longer answer is an error, not a partial result.
    if (received != static_cast<DWORD>(le) + 2) {
        char text[200];
        std::snprintf(text, sizeof text, "_getResponse::ScardTransmit %d bytes received from Get Response while %d asked",
                      static_cast<int>(received), static_cast<int>(le));
        TraceError(text);
        return kNteSysErr;
    }
    std::memcpy(response, answer, received);
    responseLength = received;
    return 0;
}

// ---- PIN-pad readers ----------------------------------------------------------------------------

int SmartCardAccess::pinPadInfo(SCARDCONTEXT context, const std::string& reader, std::uint32_t& verifyCode,
                                std::uint32_t& modifyCode, unsigned char& notPinPad, unsigned char& pinPad,
                                std::string& firmwareId, std::string* firmwareChecksum, std::string* serialNumber)
{
    // Asking for the checksum also selects the shared connection and the serial number query, so
    // firmwareChecksum and serialNumber must be given together or both be null.
    const bool shared = firmwareChecksum != nullptr;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rc = 0;
    if (shared) {
        rc = win::SCardConnectA(context, reader.c_str(), win::SCARD_SHARE_SHARED, win::SCARD_PROTOCOL_Tx, &card,
                                &protocol);
    } else {
        // A direct connection reaches the reader even with no card inserted, and therefore names
        // no card protocol.
        rc = win::SCardConnectA(context, reader.c_str(), win::SCARD_SHARE_DIRECT, 0, &card, &protocol);
        // Direct access may be refused while someone else is connected, possibly verifyPin itself,
        // which holds a shared connection when it calls this. Sharing the reader is then enough
        // for the queries below.
        if (rc == static_cast<LONG>(win::SCARD_E_SHARING_VIOLATION)) {
            TraceInfo(("GetPINPadInfo::SCardConnect sharing violation during GetPINPadInfo (" + reader + ")").c_str());
            rc = win::SCardConnectA(context, reader.c_str(), win::SCARD_SHARE_SHARED, win::SCARD_PROTOCOL_Tx,
                                    &card, &protocol);
        }
    }
    if (!ok(rc)) {
        TraceError(withError("GetPINPadInfo::SCardConnect  (" + reader + ")", rc).c_str());
        // The output arguments are untouched on this path, so callers set them to 0 beforehand.
        return -1;
    }

    std::vector<unsigned char> answer(kBufferSize, 0);
    DWORD length = 0;
    PinPadCodes codes;
    // The reader reports which control codes start PIN entry and PIN change. A failed request or
    // an unreadable list leaves `codes` as constructed and is not treated as an error.
    if (ok(win::SCardControl(card, kFeatureRequestCode, nullptr, 0, answer.data(), kBufferSize, &length))) {
        if (auto parsed = ParseFeatureList(answer.data(), length))
            codes = *parsed;
        else
            TraceInfo(("GetPINPadInfo::Inconsistent result! Bad TLV values! for reader " + reader).c_str());
    }

    // Result for a keypad reader: 2 with the maker's firmware, 1 with another firmware on a
    // matching model, and -1 when the firmware is not known. A reader without keypad gives 0
    // whatever was found here.
    int result = -1;
    std::string foundFirmware;
    // Searches within the name, because Windows adds text such as a running number to it. Readers
    // of other models are not sent these reader-specific commands.
    if (reader.find(kMakerReaderModel) != std::string::npos) {
        const std::string head = "GetPINPadInfo:SCardControl GetFirmware for (" + reader + ")";
        length = 0;
        rc = win::SCardControl(card, kEscapeCode, kFirmwareCommand, sizeof kFirmwareCommand, answer.data(),
                               kBufferSize, &length);
        if (!ok(rc)) {
            TraceInfo(withError(head, rc).c_str());
        } else if (length == 6) {
            result = 1;
            if (IsMakerFirmware(answer.data(), length)) {
                foundFirmware = "ZO01";
                result = 2;
                if (shared) {
                    // The buffer is reused, so it is cleared before each query to keep remains of
                    // the previous answer out of the parsers.
                    std::fill(answer.begin(), answer.end(), 0);
                    length = 0;
                    rc = win::SCardControl(card, kEscapeCode, kSerialCommand, sizeof kSerialCommand, answer.data(),
                                           kBufferSize, &length);
                    auto serial = ok(rc) ? ParseReaderSerial(answer.data(), length) : std::nullopt;
                    if (serial) {
                        *serialNumber = *serial;
                    } else {
                        *serialNumber = "unable to get reader serial";
                        TraceError(withError("GetPINPadInfo:SCardControl GetReaderSerialNumber failed for (" +
                                                 reader + ")",
                                             rc)
                                       .c_str());
                    }
                    std::fill(answer.begin(), answer.end(), 0);
                    length = 0;
                    rc = win::SCardControl(card, kEscapeCode, kChecksumCommand, sizeof kChecksumCommand,
                                           answer.data(), kBufferSize, &length);
                    auto checksum = ok(rc) ? ParseFirmwareChecksum(answer.data(), length) : std::nullopt;
                    if (checksum) {
                        // The checksum is appended while the serial number is assigned, so a
                        // string that is not empty keeps its old content in front of the checksum.
                        firmwareChecksum->append(*checksum);
                    } else {
                        firmwareChecksum->append("unable to check firmware checksum");
                        TraceError(withError("GetPINPadInfo:SCardControl GetFirmware CheckSum failed for (" +
                                                 reader + ")",
                                             rc)
                                       .c_str());
                    }
                }
                TraceInfo((head + ": zorvak firmware found.").c_str());
            } else {
                TraceInfo((head + ": not an zorvak firmware.").c_str());
            }
        }
    }
    // The card is left as it is, without a reset: verifyPin may be holding its own connection to
    // it at this moment.
    win::SCardDisconnect(card, win::SCARD_LEAVE_CARD);

    // Whether the reader has a keypad is decided by the codes it reported, not by its name or
    // firmware. The firmware id is handed out only in this case.
    if (codes.isPinPad()) {
        verifyCode = codes.verify;
        modifyCode = codes.modify;
        firmwareId.append(foundFirmware);
        pinPad = 1;
        return result;
    }
    // Like pinPad, this flag is only ever raised here, so both have to be 0 on entry.
    notPinPad = 1;
    return 0;
}

// The full query, over a shared connection, which needs a card in the reader.
int SmartCardAccess::GetPINPadInfo(SCARDCONTEXT context, const std::string& reader, std::uint32_t& verifyCode,
                                   std::uint32_t& modifyCode, unsigned char& notPinPad, unsigned char& pinPad,
                                   std::string& firmwareId, std::string& firmwareChecksum, std::string& serialNumber)
{
    return pinPadInfo(context, reader, verifyCode, modifyCode, notPinPad, pinPad, firmwareId, &firmwareChecksum,
                      &serialNumber);
}

// The short query: two null pointers skip serial number and checksum and let the direct connection
// be tried first.
int SmartCardAccess::GetPINPadInfo(SCARDCONTEXT context, const std::string& reader, std::uint32_t& verifyCode,
                                   std::uint32_t& modifyCode, unsigned char& notPinPad, unsigned char& pinPad,
                                   std::string& firmwareId)
{
    return pinPadInfo(context, reader, verifyCode, modifyCode, notPinPad, pinPad, firmwareId, nullptr, nullptr);
}

// Reduces the query to its result: 0 for no keypad, 1 or 2 by firmware, -1 when unknown or when
// the connection failed.
int SmartCardAccess::readerKind(SCARDCONTEXT context, const std::string& reader)
{
    std::uint32_t verifyCode = 0, modifyCode = 0;
    unsigned char notPinPad = 0, pinPad = 0;
    std::string firmwareId;
    return GetPINPadInfo(context, reader, verifyCode, modifyCode, notPinPad, pinPad, firmwareId);
}

bool SmartCardAccess::cardPresence(const std::string& reader, unsigned char& cardPresent, unsigned char& notPinPad,
                                   unsigned char& makerFirmware, std::string* firmwareId,
                                   std::string* firmwareChecksum, std::string* serialNumber,
                                   std::string& errorDetail)
{
    // This context serves the keypad query; _isCardInReader opens another for itself. If it cannot
    // be opened, the three flags keep their old values.
    Context context;
    if (!context.establish("isACardPresent::SCardEstablishContext errorcode:", errorDetail))
        return false;
    cardPresent = notPinPad = makerFirmware = 0;
    unsigned char present = 0;
    if (!_isCardInReader(reader, present, errorDetail))
        return false;
    // The reader is examined only when it holds a card. With an empty reader the call succeeds,
    // all three flags stay 0 and the strings are not touched.
    if (present) {
        cardPresent = 1;
        std::uint32_t verifyCode = 0, modifyCode = 0;
        unsigned char notPad = 0, pad = 0;
        std::string unused;
        const int kind = pinPadInfo(context.get(), reader, verifyCode, modifyCode, notPad, pad,
                                    firmwareId ? *firmwareId : unused, firmwareChecksum, serialNumber);
        // Kinds 1 and -1 set neither flag, so both at 0 with a card present means a keypad reader
        // with other firmware or one that could not be identified.
        if (kind == 0)
            notPinPad = 1;
        else if (kind == 2)
            makerFirmware = 1;
    }
    return true;
}

bool SmartCardAccess::isACardPresent(const std::string& reader, unsigned char& cardPresent, unsigned char& notPinPad,
                                     unsigned char& makerFirmware, std::string& firmwareId,
                                     std::string& firmwareChecksum, std::string& serialNumber,
                                     std::string& errorDetail)
{
    return cardPresence(reader, cardPresent, notPinPad, makerFirmware, &firmwareId, &firmwareChecksum, &serialNumber,
                        errorDetail);
}

// The null pointers leave out serial number and checksum, which saves two exchanges with the
// reader.
bool SmartCardAccess::isACardPresent(const std::string& reader, unsigned char& cardPresent, unsigned char& notPinPad,
                                     unsigned char& makerFirmware, std::string& errorDetail)
{
    return cardPresence(reader, cardPresent, notPinPad, makerFirmware, nullptr, nullptr, nullptr, errorDetail);
}

// Takes the first reader in list order that holds a card and ignores those after it. With no card
// anywhere it returns true, cardPresent 0 and chosenReader unchanged.
bool SmartCardAccess::isACardPresent(const std::vector<std::string>& readers, std::string& chosenReader,
                                     unsigned char& cardPresent, unsigned char& notPinPad,
                                     unsigned char& makerFirmware, std::string& errorDetail)
{
    Context context;
    if (!context.establish("isACardPresent::SCardEstablishContext errorcode:", errorDetail))
        return false;
    cardPresent = notPinPad = makerFirmware = 0;
    for (const std::string& reader : readers) {
        unsigned char present = 0;
        // An error on one reader ends the whole search, even if a later one holds a card.
        if (!_isCardInReader(reader, present, errorDetail))
            return false;
        if (!present)
            continue;
        cardPresent = 1;
        const int kind = readerKind(context.get(), reader);
        chosenReader = reader;
        if (kind == 0)
            notPinPad = 1;
        else if (kind == 2)
            makerFirmware = 1;
        break;
    }
    return true;
}

// Finds the first reader known to have no keypad, card or not. `found` is not cleared here, so the
// caller sets it to 0 first; a reader that cannot be queried gives -1 and is passed over.
bool SmartCardAccess::isATRPresent(const std::vector<std::string>& readers, unsigned char& found, std::string& reader,
                                   std::string& errorDetail)
{
    Context context;
    if (!context.establish("isATRPresent::SCardEstablishContext errorcode:", errorDetail))
        return false;
    for (const std::string& name : readers) {
        if (readerKind(context.get(), name) == 0) {
            found = 1;
            reader = name;
            TraceInfo(("isATRPresent: first TR reader found (" + name + ")").c_str());
            break;
        }
    }
    return true;
}

bool SmartCardAccess::findPinPadReader(const std::vector<std::string>& readers, unsigned char& found,
                                       std::string& reader, std::string& errorDetail)
{
    found = 0;
    Context context;
    if (!context.establish("SCardEstablishContext errocode:", errorDetail))
        return false;
    for (const std::string& name : readers) {
        // Having a keypad is not enough: only kind 2, the maker's firmware, is accepted. Kinds 1
        // and -1 are skipped just like a reader without keypad.
        if (readerKind(context.get(), name) == 2) {
            reader = name;
            found = 1;
            break;
        }
    }
    return true;
}

// ---- PIN verification and change ----------------------------------------------------------------

int SmartCardAccess::_VerifyPin(SCARDHANDLE card, LONG protocol, int& triesLeft, const std::string& pin)
{
    // -1 stands for a counter that is not known, as after a bad format or a failed exchange.
    triesLeft = -1;
    PinBlock block;
    // The PIN is checked and packed before anything is sent, so a malformed one is turned away
    // without costing a try on the card.
    if (auto bad = MakePinBlock(pin, block))
        return *bad;
    unsigned char response[kBufferSize];
    DWORD length = sizeof response;
    // The directory has to be selected first, since the PIN reference in the next command is
    // looked up from the current directory.
    if (!ok(transmitApdu(card, protocol, "selection of Zorvak DF", 0xA4, 0x08, 0x00, true, sizeof kMakerDfPath,
                         kMakerDfPath, true, 0x00, response, length)))
        return PIN_E_FATAL;
    length = sizeof response;
    // Sends the 8-byte block and asks for no data back, so the answer is the status alone.
    const LONG rc = transmitApdu(card, protocol, "Verify PIN", 0x20, 0x00, 0x82, true, 8, block.bytes().data(), false,
                                 0, response, length);
    block.wipe();
    if (ok(rc))
        return PIN_OK;
    // Only kNteBadData says that the card itself refused. With other codes the buffer may hold no
    // status, and reading a retry count from it would be meaningless.
    if (rc != kNteBadData || length < 2)
        return PIN_E_FATAL;
    const PinResult result = MapVerifyStatus(response[length - 2], response[length - 1], triesLeft);
    // The trace is written only when the status carried a counter; -1 would give a senseless text.
    if (result == PIN_E_BAD_VALUE && triesLeft >= 0) {
        char text[120];
        std::snprintf(text, sizeof text,
                      "The PIN retry counter is %d, i.e. at most %d consecutive bad PINs are yet allowed", triesLeft,
                      triesLeft - 1);
        TraceError(text);
    }
    return result;
}

// Sends the new PIN alone, as P1 0x01 says, so the card has to remember the verification of the
// old one. Directory and verified state come from _VerifyPin on the same connection, and a reset
// in between would lose both.
int SmartCardAccess::_ModifyPin(SCARDHANDLE card, LONG protocol, const std::string& newPin)
{
    PinBlock block;
    if (auto bad = MakePinBlock(newPin, block))
        return *bad;
    unsigned char response[kBufferSize];
    DWORD length = sizeof response;
    const LONG rc = transmitApdu(card, protocol, "Change PIN", 0x24, 0x01, 0x82, true, 8, block.bytes().data(), false,
                                 0, response, length);
    block.wipe();
    // Unlike in _VerifyPin, the card's status is not broken down: any failed exchange becomes the
    // same code.
    return ok(rc) ? PIN_OK : PIN_E_CHANGE_FATAL;
}

int SmartCardAccess::verifyPin(const std::string& reader, std::string& pin, int& triesLeft, std::string& errorDetail)
{
    // Ends a connection kept from an earlier call, whose handles would otherwise be overwritten,
    // and drops the PIN state that came with it.
    closeConnection();
    Context context;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (!connectForPin(context, reader, card, protocol, errorDetail)) {
        // The caller's string is wiped on this path too, so the PIN is gone after the call
        // whatever the outcome. A second attempt needs it entered again.
        WipePin(pin);
        return -1;
    }
    const int result = _VerifyPin(card, static_cast<LONG>(protocol), triesLeft, pin);
    WipePin(pin);
    if (result == PIN_OK) {
        // Card and context pass to the object together. Without release() the local Context would
        // end the context on return and modifyPin would find a dead handle.
        keepConnection(card, static_cast<LONG>(protocol), context.release());
        return PIN_OK;
    }
    errorDetail = "_VerifyPin for (" + reader + ") errorcode:" + PinResultText(result);
    // A failed attempt leaves no connection behind: the card is disconnected here and the context
    // goes with the local object.
    win::SCardDisconnect(card, win::SCARD_RESET_CARD);
    return result;
}

// Works on the connection kept by verifyPin; `reader` serves only for the error text. With nothing
// kept, the protocol of -1 makes the exchange fail and the result is PIN_E_CHANGE_FATAL.
int SmartCardAccess::modifyPin(const std::string& reader, std::string& newPin, std::string& errorDetail)
{
    const int result = _ModifyPin(m_card, m_protocol, newPin);
    WipePin(newPin);
    // Closed on success and on failure alike, so each change needs a new verifyPin before it, even
    // after a new PIN that was merely malformed.
    closeConnection();
    if (result != PIN_OK)
        errorDetail = "_ModifyPin for (" + reader + ") errorcode:" + PinResultText(result);
    return result;
}

// The variant for readers with a keypad: the PIN is typed there and does not pass through the
// arguments. With changeAfterVerify the change follows at once on the same connection.
int SmartCardAccess::verifyPin(const std::string& reader, int& triesLeft, std::string& errorDetail,
                               bool changeAfterVerify)
{
    closeConnection();
    Context context;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (!connectForPin(context, reader, card, protocol, errorDetail))
        return -1;
    std::uint32_t verifyCode = 0, modifyCode = 0;
    unsigned char notPad = 0, pad = 0;
    std::string firmwareId;
    // Supplies the control codes used below. Only kind 0 turns back; -1 goes on, because it also
    // covers keypad readers of other models.
    if (GetPINPadInfo(context.get(), reader, verifyCode, modifyCode, notPad, pad, firmwareId) == 0) {
        TraceInfo(("verifyPin: first TR reader found (" + reader + ")").c_str());
        win::SCardDisconnect(card, win::SCARD_RESET_CARD);
        return -1;
    }
    // A time-out on the keypad ends the entry: the user who walked away is not asked again and
    // again.
    sendBeep(card);
    int result = PINpadV2_Verif(card, static_cast<LONG>(protocol), verifyCode, triesLeft);
    if (result != PIN_OK) {
        errorDetail = "_VerifyPin for (" + reader + ") errorcode:" + PinResultText(result);
        win::SCardDisconnect(card, win::SCARD_RESET_CARD);
        return result;
    }
    // Kept before the change begins, so that from here on closeConnection is the one place that
    // cleans up, and the local Context no longer owns anything.
    keepConnection(card, static_cast<LONG>(protocol), context.release());
    if (!changeAfterVerify)
        return PIN_OK;
    result = PINpadV2_Change(card, modifyCode, triesLeft);
    if (result == PIN_OK)
        return PIN_OK;
    errorDetail = "_ModifyPin for (" + reader + ") errorcode:" + PinResultText(result);
    // Resets the card after a failed change, which also ends the verified state. After a
    // successful change the connection stays open until the next closeConnection.
    closeConnection();
    return result;
}

// Signals the user to turn to the keypad. A failure is traced and reported, but verifyPin ignores
// it, since PIN entry works without the sound.
bool SmartCardAccess::sendBeep(SCARDHANDLE card)
{
    unsigned char answer[kBufferSize];
    DWORD length = 0;
    const LONG rc = win::SCardControl(card, kEscapeCode, kBeepCommand, sizeof kBeepCommand, answer, sizeof answer,
                                      &length);
    if (!ok(rc)) {
        TraceFailedCall("Error during Send Beep", static_cast<DWORD>(rc));
        return false;
    }
    return true;
}

int SmartCardAccess::PINpadV2_Verif(SCARDHANDLE card, LONG protocol, std::uint32_t verifyCode, int& triesLeft)
{
    unsigned char response[kBufferSize];
    DWORD length = sizeof response;
    // The same selection as in _VerifyPin: the reader sends just the verification, so the
    // directory has to be current before it starts.
    if (!ok(transmitApdu(card, protocol, "selection of Zorvak DF", 0xA4, 0x08, 0x00, true, sizeof kMakerDfPath,
                         kMakerDfPath, true, 0x00, response, length)))
        return PIN_E_FATAL;
    const std::vector<unsigned char> command = PinVerifyStructure();
    std::vector<unsigned char> answer(kBufferSize, 0);
    length = 0;
    // The reader collects the PIN and presents it to the card itself. The call returns when entry
    // is over, with the card's or the reader's answer in `answer`.
    const LONG rc = win::SCardControl(card, verifyCode, command.data(), static_cast<DWORD>(command.size()),
                                      answer.data(), kBufferSize, &length);
    if (!ok(rc)) {
        // A failed control call means there is no card status to read, so the error code itself is
        // mapped. Only fatal results are traced; the others go to the caller as they are.
        const PinResult result = MapPinPadFailure(static_cast<std::uint32_t>(rc));
        if (result == PIN_E_FATAL)
            TraceFailedCall("PINpadV2_Verif", static_cast<DWORD>(rc));
        return result;
    }
    // Cuts the buffer to the bytes received, so the trailing zeros are not taken for a status.
    answer.resize(length);
    return MapPinPadAnswer(answer, triesLeft);
}

// Needs the verified connection that verifyPin has just set up, and selects no directory of its
// own.
int SmartCardAccess::PINpadV2_Change(SCARDHANDLE card, std::uint32_t modifyCode, int& triesLeft)
{
    const std::vector<unsigned char> command = PinModifyStructure();
    std::vector<unsigned char> answer(kBufferSize, 0);
    DWORD length = 0;
    const LONG rc = win::SCardControl(card, modifyCode, command.data(), static_cast<DWORD>(command.size()),
                                      answer.data(), kBufferSize, &length);
    if (!ok(rc)) {
        const auto code = static_cast<std::uint32_t>(rc);
        // Code 121 is fatal here whatever MapPinPadFailure would make of it, and is therefore
        // traced as well.
        const PinResult result = code == 121 ? PIN_E_FATAL : MapPinPadFailure(code);
        if (result == PIN_E_FATAL)
            TraceFailedCall("PINpadV2_Change", static_cast<DWORD>(rc));
        return result;
    }
    answer.resize(length);
    // the change leaves the counter alone unless the reader reports one
    int counter = triesLeft;
    const PinResult result = MapPinPadAnswer(answer, counter);
    // The caller's counter changes only for a wrong PIN with tries left; in the other cases it
    // keeps the value from the verification.
    if (result == PIN_E_BAD_VALUE && counter > 0) {
        triesLeft = counter;
        char text[60];
        std::snprintf(text, sizeof text, "The PIN retry remaining is %d", counter);
        TraceError(text);
    }
    return result;
}

} // namespace quillbay
