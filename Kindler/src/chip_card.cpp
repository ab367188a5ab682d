/*
 * Speaks to the card: selects, reads and writes its files, verifies and changes the PIN, and uses
 * the card's key pair. Card commands pass through TransmitAPDUEx(), which turns the status word
 * into a result code; PIN pad commands go through SCardControl() and pinPadResult() instead. A
 * ChipCard keeps the connection, the old PIN and the record read by RetrieveNotPinProtectedData().
 * That record has to be read before a PIN is verified, because VerifyPin() and confirmCardStatus()
 * compare against it. The Call_ functions offer the same work on a bare connection, without
 * lasting ChipCard state.
 */
#include "chip_card.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "get_cert_configurator.h"
#include "log.h"
#include "win/errors.h"

using namespace win;

namespace zorvak {

namespace {

// Larger than the longest answer requested in this code, 256 data bytes and the two-byte status
// word.
constexpr DWORD kResponseSize = 1024;
constexpr DWORD kControlVerify = SCARD_CTL_CODE(3406);
constexpr DWORD kControlModify = SCARD_CTL_CODE(3407);
constexpr DWORD kControlEscape = SCARD_CTL_CODE(3500);
constexpr std::size_t kMinPin = 6;
// Eight is also the size of the PIN block, so a PIN of permitted length fits without being cut.
constexpr std::size_t kMaxPin = 8;

constexpr BYTE kPathZorvakDf[] = {0x0F, 0xFF};
constexpr BYTE kPathSystemEf[] = {0x0F, 0xFF, 0x00, 0x15};
constexpr BYTE kPathFpbEf[] = {0x0F, 0xFF, 0x13, 0x00, 0x00, 0x12};
constexpr BYTE kPathRpbEf[] = {0x0F, 0xFF, 0x13, 0x00, 0x00, 0x13};
constexpr BYTE kPathUserKeyDf[] = {0x0F, 0xFF, 0x11, 0x00};
constexpr BYTE kPathPKeysEf[] = {0x0F, 0xFF, 0x11, 0x00, 0x10, 0x11};
constexpr BYTE kMseSet[] = {0x84, 0x01, 0x05, 0x95, 0x01, 0x40, 0x80, 0x01, 0x08};

// The format attribute lets the compiler check the arguments of a call against its format string.
void logCard(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logCard(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_vwrite(2, LOG_CODE_CARD, format, args);
    va_end(args);
}

/// A response buffer that is wiped when it goes.
struct Response {
    BYTE bytes[kResponseSize] = {};
    // Goes into TransmitAPDUEx() as the capacity and comes back from a success as the received
    // count, so a Response serves one command only.
    DWORD length = kResponseSize;
    ~Response() { OPENSSL_cleanse(bytes, sizeof bytes); }
    // Takes the first two bytes, so it is the status word only when the card sent no data before
    // it, as with a refused command.
    WORD statusWord() const { return static_cast<WORD>(bytes[0] << 8 | bytes[1]); }
};

// P1 0x08 selects by path from the master file, so it does not matter which file was selected
// before.
DWORD selectPath(const CardConnection& c, const char* action, const BYTE* path, DWORD length)
{
    Response r;
    return TransmitAPDUEx(c, action, INS_SELECT, 0x08, 0x00, true, length, path, false, 0, r.bytes, &r.length);
}

DWORD readBinary(const CardConnection& c, const char* action, DWORD offset, DWORD length, BYTE* out)
{
    Response r;
    // The offset is split over P1 and P2: 255 is sent as 00 FF and 256 as 01 00. The file has to
    // be the selected one already.
    DWORD rc = TransmitAPDUEx(c, action, INS_READ_BINARY, static_cast<BYTE>(offset >> 8), static_cast<BYTE>(offset),
                              false, 0, nullptr, true, length, r.bytes, &r.length);
    if (rc == 0) {
        // The count includes the two status bytes. A short answer is filled up with zeros, so
        // after a success `out` has all `length` bytes; after a failure it has not been written.
        DWORD got = r.length >= 2 ? r.length - 2 : 0;
        std::memcpy(out, r.bytes, std::min(got, length));
        if (got < length) {
            std::memset(out + got, 0, length - got);
        }
    }
    return rc;
}

// Writes from offset 0 of the file selected before; bytes behind `length` stay as they are.
DWORD updateBinary(const CardConnection& c, const char* action, DWORD length, const BYTE* data)
{
    Response r;
    return TransmitAPDUEx(c, action, INS_UPDATE_BINARY, 0x00, 0x00, true, length, data, false, 0, r.bytes, &r.length);
}

/// The first 8 bytes of the PIN, FF-padded.
void buildPinBlock(const char* pin, std::size_t length, BYTE block[8])
{
    // "123456" becomes 31 32 33 34 35 36 FF FF.
    std::memset(block, 0xFF, 8);
    std::memcpy(block, pin, std::min<std::size_t>(length, 8));
}

// Sends one PIN try to the card. The directory is selected first because the reference 0x82 is
// local to the current directory. `retriesLeft` is written only when the card names one to four
// remaining tries, so the caller has to give it a starting value.
int pinVerif(const CardConnection& c, const BYTE block[8], int* retriesLeft)
{
    if (!IsSupportedCardType(c.cardType)) {
        logCard("Unexpected card type detected in the PIN verification function");
        return PIN_E_FATAL;
    }
    if (selectPath(c, "selection of Zorvak DF", kPathZorvakDf, sizeof kPathZorvakDf) != 0) {
        return PIN_E_FATAL;
    }
    Response r;
    DWORD rc = TransmitAPDUEx(c, "Verify PIN", INS_VERIFY, 0x00, 0x82, true, 8, block, false, 0, r.bytes, &r.length);
    if (rc == 0) {
        return PIN_OK;
    }
    // NTE_BAD_DATA is how TransmitAPDUEx() reports an answer other than 9000; with any other code
    // there is no status word to read.
    if (rc != static_cast<DWORD>(NTE_BAD_DATA)) {
        return PIN_E_FATAL;
    }
    WORD sw = r.statusWord();
    // The last digit is the number of tries left: 63C2 means a wrong PIN and two more tries.
    if (sw >= 0x63C1 && sw <= 0x63C4) {
        if (retriesLeft) {
            *retriesLeft = sw - 0x63C0;
        }
        return PIN_E_BAD_VALUE;
    }
    if (sw == 0x63C0 || sw == 0x6983) {
        return PIN_E_CARD_BLOCKED;
    }
    // 6300 carries no counter. It counts as a wrong PIN except on the V53 card, where it is fatal.
    if (sw == 0x6300) {
        return c.cardType == CARD_TYPE_CARDOS_V53 ? PIN_E_FATAL : PIN_E_BAD_VALUE;
    }
    return PIN_E_FATAL;
}

/// The PIN pad's answer as a PinError, with the code the log names.
int pinPadResult(LONG rc, const BYTE* out, DWORD outLength, int* retriesLeft, int& logged)
{
    // The result of the call is judged first and the status word in `out` only after a success. A
    // timeout of the call counts as cancelled, whereas status 6400 counts as timed out. `logged`
    // serves the log line alone; callers act on the return value.
    if (rc != SCARD_S_SUCCESS) {
        if (rc == static_cast<LONG>(SCARD_E_CANCELLED) || rc == static_cast<LONG>(SCARD_E_TIMEOUT)) {
            logged = 1;
            return PIN_E_CANCELLED;
        }
        if (rc == static_cast<LONG>(SCARD_E_NO_SMARTCARD) || rc == static_cast<LONG>(SCARD_W_REMOVED_CARD)) {
            logged = 224;
            return PIN_E_NO_CARD;
        }
        logged = rc == static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER) ? 32 : 5;
        return PIN_E_FATAL;
    }
    if (outLength < 2) {
        logged = 5;
        return PIN_E_FATAL;
    }
    WORD sw = static_cast<WORD>(out[0] << 8 | out[1]);
    if (sw == 0x9000) {
        logged = 0;
        return PIN_OK;
    }
    if (sw >= 0x63C1 && sw <= 0x63C4) {
        if (retriesLeft) {
            *retriesLeft = sw - 0x63C0;
        }
        logged = 160;
        return PIN_E_BAD_VALUE;
    }
    switch (sw) {
    case 0x6300:
    case 0x6402:
        logged = 160;
        return PIN_E_BAD_VALUE;
    case 0x6B80:
        logged = 161;
        return PIN_E_BAD_VALUE;
    case 0x63C0:
    case 0x6983:
        logged = 164;
        return PIN_E_CARD_BLOCKED;
    case 0x6400:
        logged = 163;
        return PIN_E_TIMEOUT;
    case 0x6401:
        logged = 1;
        return PIN_E_CANCELLED;
    case 0x6403:
        logged = 162;
        return PIN_E_BAD_LENGTH;
    default:
        logged = 5;
        return PIN_E_FATAL;
    }
}

// A failure is only logged, so the PIN entry goes on without the signal.
void beep(SCARDHANDLE card)
{
    const BYTE in[] = {0x08, 0x00, 0x00, 0x00, 0x00};
    BYTE out[kResponseSize];
    DWORD returned = 0;
    LONG rc = SCardControl(card, kControlEscape, in, sizeof in, out, sizeof out, &returned);
    if (rc != SCARD_S_SUCCESS) {
        log_write(7, LOG_CODE_CARD, log_with_location("Error during Send Beep to PPR %0xd"), static_cast<unsigned>(rc),
                  "ChipCard::PINpadV2_Beep", __FILE__, __LINE__);
    }
}

QString hexOf(const BYTE* bytes, std::size_t n)
{
    QString s;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        // The precision pads with a zero, so 0x0A is written as "0a"; the third character of `two`
        // takes the terminator.
        std::snprintf(two, sizeof two, "%2.2x", bytes[i]);
        s += two;
    }
    return s;
}

// A card field ends at its first zero byte or at its full width: 12 bytes without a zero give 12
// characters.
QString textUpToZero(const BYTE* bytes, std::size_t n)
{
    std::size_t len = 0;
    while (len < n && bytes[len] != 0) {
        ++len;
    }
    return QString::fromLatin1(reinterpret_cast<const char*>(bytes), static_cast<int>(len));
}

// Copies out the modulus of the user key: 256 bytes when the size byte in the record is 1,
// otherwise 128. `modulus` and `length` are written only on success.
DWORD getPublicKey(const CardConnection& c, BYTE* modulus, DWORD* length)
{
    BYTE fpb[112];
    if (selectPath(c, "selection of FPB EF", kPathFpbEf, sizeof kPathFpbEf) != 0 ||
        readBinary(c, "reading of FPB EF", 0, 0x70, fpb) != 0) {
        return static_cast<DWORD>(-1);
    }
    DWORD m = fpb[kFpbUserKeySize] == 1 ? 256 : 128;
    char action[64];
    std::snprintf(action, sizeof action, "selection of %s EF", (fpb[kFpbKeyFlags] & 0x04) ? "PKeys2" : "PKeys1");
    DWORD rc = selectPath(c, action, kPathPKeysEf, sizeof kPathPKeysEf);
    if (rc != 0) {
        return rc;
    }
    BYTE file[kResponseSize] = {};
    // The file is read seven bytes beyond the modulus size, in pieces of at most 255 that fit a
    // short command: 256 + 7 = 263 bytes take two reads of 255 and 8, and 128 + 7 = 135 take one.
    DWORD total = m + 7;
    for (DWORD offset = 0; offset < total;) {
        DWORD piece = std::min<DWORD>(255, total - offset);
        if (readBinary(c, "reading of User PK (several APDU)", offset, piece, file + offset) != 0) {
            return static_cast<DWORD>(-1);
        }
        offset += piece;
    }
    // A zero in the first byte means that there is no usable key, and nothing is copied.
    if (file[0] == 0) {
        logCard("Invalid user public key");
        return static_cast<DWORD>(-1);
    }
    std::memcpy(modulus, file + 2, m);
    *length = m;
    return 0;
}

// The order of the commands matters: the key's directory is selected, the security environment is
// restored, and only then is the component set, since a later restore would replace it. `input`
// has to be the complete block of n bytes; no signature padding is added here.
DWORD privateKeyExponentiation(const CardConnection& c, const BYTE* input, BYTE* output, DWORD n)
{
    DWORD rc = selectPath(c, "selection of UserKey1 DF", kPathUserKeyDf, sizeof kPathUserKeyDf);
    if (rc != 0) {
        return rc;
    }
    {
        Response r;
        rc = TransmitAPDUEx(c, "CSE loading", INS_MANAGE_SECURITY_ENVIRONMENT, 0xF3, 0x01, false, 0, nullptr, false,
                            0, r.bytes, &r.length);
        if (rc != 0) {
            return rc;
        }
    }
    {
        Response r;
        rc = TransmitAPDUEx(c, "Setting of the CON component", INS_MANAGE_SECURITY_ENVIRONMENT, 0x41, 0xB8, true,
                            sizeof kMseSet, kMseSet, false, 0, r.bytes, &r.length);
        if (rc != 0) {
            return rc;
        }
    }
    // A padding indicator byte of 00 goes in front of the block. With n = 256 that makes 257 data
    // bytes and TransmitAPDUEx() picks the extended form; with n = 128 the short form is enough.
    std::vector<BYTE> data(n + 1);
    data[0] = 0x00;
    std::memcpy(data.data() + 1, input, n);
    Response r;
    rc = TransmitAPDUEx(c, "Private key exponentiation", INS_PERFORM_SECURITY_OPERATION, 0x80, 0x86, true, n + 1,
                        data.data(), true, n, r.bytes, &r.length);
    OPENSSL_cleanse(data.data(), data.size());
    if (rc != 0) {
        return rc;
    }
    // The number is aligned to the right: if the card sends 255 of 256 bytes, output[0] becomes 0
    // and the value stays the same. Aligned to the left it would be a different number.
    DWORD got = r.length - 2;
    if (got < n) {
        std::memset(output, 0, n - got);
        std::memcpy(output + (n - got), r.bytes, got);
    } else {
        std::memcpy(output, r.bytes, n);
    }
    return 0;
}

} // namespace

// Only the V53 card gives true. `type` is filled in every case: the 68K card is named but refused,
// and any other ATR is labelled M4.
bool matchATRtoZorvakLocal(const std::uint8_t* atr, std::size_t length, CardType* type)
{
    if (length == sizeof ATR_CARDOS_V53 && std::memcmp(atr, ATR_CARDOS_V53, length) == 0) {
        *type = CARD_TYPE_CARDOS_V53;
        return true;
    }
    if (length == sizeof ATR_CARDOS_68K && std::memcmp(atr, ATR_CARDOS_68K, length) == 0) {
        *type = CARD_TYPE_CARDOS_68K;
    } else {
        *type = CARD_TYPE_CARDOS_M4;
    }
    return false;
}

// Sends one command and returns 0 only for status 9000; *responseLength then counts the data and
// the two status bytes. A refusal by the card gives NTE_BAD_DATA, a failed transmission its own
// code, and bad parameters or an unknown protocol NTE_FAIL. In these cases *responseLength is left
// unchanged.
DWORD TransmitAPDUEx(const CardConnection& connection, const char* action, std::uint8_t ins, std::uint8_t p1,
                     std::uint8_t p2, bool hasData, DWORD lc, const std::uint8_t* data, bool hasLe, DWORD le,
                     std::uint8_t* response, DWORD* responseLength)
{
    BYTE command[512];
    // An extended command adds at most nine bytes to its data: four of header, three for Lc and
    // two for Le. That leaves 503 of the 512 for data.
    if (!response || !responseLength || (hasData && lc > sizeof command - 9) || le > 0x10000) {
        logCard("TransmitAPDUEx, bad parameters for action %s", action ? action : "");
        return static_cast<DWORD>(NTE_FAIL);
    }
    DWORD length;
    // 255 data bytes and 256 expected bytes still fit the short form; one more of either needs the
    // extended one.
    if ((hasData && lc > 255) || (hasLe && le > 256)) {
        length = BuildExtendedApdu(0x00, ins, p1, p2, hasData, lc, data, hasLe, le, command);
    } else {
        length = BuildShortApdu(0x00, ins, p1, p2, hasData, lc, data, hasLe, le, command);
    }
    // The protocol header has to match the protocol agreed on when the card was connected.
    LPCSCARD_IO_REQUEST pci = nullptr;
    if (connection.activeProtocol == SCARD_PROTOCOL_T0) {
        pci = SCARD_PCI_T0;
    } else if (connection.activeProtocol == SCARD_PROTOCOL_T1) {
        pci = SCARD_PCI_T1;
    } else {
        OPENSSL_cleanse(command, sizeof command);
        logCard("The protocol obtained at connection time is corrupted hZorSCard.dwProtocol=0x%0x",
                static_cast<unsigned>(connection.activeProtocol));
        return static_cast<DWORD>(NTE_FAIL);
    }
    DWORD received = *responseLength;
    LONG rc = SCardTransmit(connection.cardHandle, pci, command, length, nullptr, response, &received);
    // The command may contain a PIN, so it is wiped before the result is examined.
    OPENSSL_cleanse(command, sizeof command);
    if (rc != SCARD_S_SUCCESS) {
        logCard("TransmitAPDUEx, SCardTransmit returned 0x%0x", static_cast<unsigned>(rc));
        return static_cast<DWORD>(rc);
    }
    // The status word is the last two bytes received, behind any data.
    if (received >= 2 && response[received - 2] == 0x90 && response[received - 1] == 0x00) {
        *responseLength = received;
        return 0;
    }
    BYTE sw1 = received >= 2 ? response[received - 2] : 0;
    BYTE sw2 = received >= 2 ? response[received - 1] : 0;
    if (received < 2) {
        // Nothing the card said: no stale status word is left for the caller to read.
        response[0] = 0;
        response[1] = 0;
    }
    // Longer action names are cut so that the line has at most 160 characters. Only the status
    // bytes are logged, not the command.
    char line[161];
    std::snprintf(line, sizeof line, " E Bad card response to action %s; SW bytes are 0x%02X %02X",
                  action ? action : "", sw1, sw2);
    logCard("%s", line);
    return static_cast<DWORD>(NTE_BAD_DATA);
}

// Turns a PinError into the code that the PIN methods return. A value without a case of its own,
// such as PIN_E_NO_CARD, ends as OE_FAILURE with its number in the log.
int _mapToOperationalError(const char* prefix, int pinError)
{
    switch (pinError) {
    case PIN_OK:
        return OE_SUCCESS;
    case PIN_E_CARD_BLOCKED:
        logCard("%s PIN_E_CARD_BLOCKED.", prefix);
        return OE_CARD_BLOCKED;
    case PIN_E_TIMEOUT:
        log_write(5, LOG_CODE_CARD, log_with_location("%s failed PIN_E_TIMEOUT."), prefix, "_mapToOperationalError",
                  __FILE__, __LINE__);
        return OE_TIMED_OUT;
    case PIN_E_CANCELLED:
        logCard("%s failed PIN_E_CANCELLED.", prefix);
        return OE_CANCELLED;
    case PIN_E_BAD_LENGTH:
        logCard("%s failed PIN_E_BAD_LENGTH.", prefix);
        return OE_BAD_PIN_LENGTH;
    case PIN_E_BAD_VALUE:
        logCard("%s failed PIN_E_BAD_VALUE.", prefix);
        return OE_WRONG_PIN;
    case PIN_E_FATAL:
        logCard("%s failed PIN_E_FATAL.", prefix);
        return OE_FAILURE;
    default:
        logCard("%s failed rc=0x%08x.", prefix, static_cast<unsigned>(pinError));
        return OE_FAILURE;
    }
}

std::vector<std::uint8_t> pinVerifyStructure()
{
    return {0x28, 0x00, 0x82, 0x08, 0x00, 0x08, 0x06, 0x06, 0x01, 0x09, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0D,
            0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x82, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

std::vector<std::uint8_t> pinModifyStructure()
{
    return {0x28, 0x00, 0x82, 0x08, 0x00, 0x00, 0x00, 0x08, 0x06, 0x01, 0x06, 0x02, 0x09,
            0x04, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x24,
            0x01, 0x82, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

// ---- ChipCard ---------------------------------------------------------------------------------

ChipCard::ChipCard()
{
    reset();
}

ChipCard::~ChipCard()
{
    // Wipes the PIN but does not close the card handle; Call_ConnectZorvakToken() relies on that.
    clearPin();
}

void ChipCard::reset()
{
    m_npp.fill(0);
    // The handle is forgotten here, not closed.
    m_connection = CardConnection{};
    m_systemInfo = CardSystemInfo{};
    m_cardStatus.clear();
    clearPin();
}

void ChipCard::setPin(const QString& pin)
{
    // Clearing first keeps the tail of a longer earlier PIN from staying in the buffer. Characters
    // beyond the buffer's size are dropped.
    clearPin();
    QByteArray bytes = pin.toLatin1();
    m_pinLength = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), m_pin.size());
    std::memcpy(m_pin.data(), bytes.constData(), m_pinLength);
    OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

void ChipCard::clearPin()
{
    OPENSSL_cleanse(m_pin.data(), m_pin.size());
    m_pinLength = 0;
}

bool ChipCard::Connect(SCARDCONTEXT context, const QString& readerName, DWORD shareMode, DWORD preferredProtocols,
                       SCARDHANDLE* card, DWORD* activeProtocol)
{
    const char* prefix = " ChipCard::Connect() ";
    if (!context) {
        logCard("%sbad input param: NULL resContext", prefix);
        return false;
    }
    if (readerName.isEmpty()) {
        logCard("%sbad input param: empty or null readerName resouce context", prefix);
        return false;
    }
    if (!card) {
        logCard("%sbad input param: null pointer phCard", prefix);
        return false;
    }
    if (!activeProtocol) {
        logCard("%sbad input param: null pointer pdwActiveProtocol", prefix);
        return false;
    }
    if (shareMode < SCARD_SHARE_EXCLUSIVE || shareMode > SCARD_SHARE_DIRECT) {
        logCard("%sbad input param: unknown dwShareMode=(%u)", prefix, static_cast<unsigned>(shareMode));
        return false;
    }
    QByteArray reader = readerName.toUtf8();
    LONG rc = SCardConnectA(context, reader.constData(), shareMode, preferredProtocols, card, activeProtocol);
    // A refused exclusive or direct connection is tried once more in shared mode with both
    // protocols; a refused shared one is not repeated.
    if (rc != SCARD_S_SUCCESS && shareMode != SCARD_SHARE_SHARED) {
        logCard("%sSCardConnect(), retrying SCARD_SHARE_SHARED and T0|T1 protocols", prefix);
        rc = SCardConnectA(context, reader.constData(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card,
                           activeProtocol);
    }
    if (rc != SCARD_S_SUCCESS) {
        logCard("%sSCardConnect(), returned rv=0x%0x", prefix, static_cast<unsigned>(rc));
        return false;
    }
    return true;
}

// Connects, accepts only a card whose ATR matches, and reads the system file when `systemInfo` is
// given. *connection is emptied at the start and filled after the last step that can fail, so a
// false result leaves no half-made connection in it.
bool ChipCard::ConnectZorvakToken(SCARDCONTEXT context, const char* readerName, DWORD shareMode,
                                  CardConnection* connection, CardSystemInfo* systemInfo)
{
    const char* prefix = "ChipCard::ConnectZorvakToken";
    if (!readerName) {
        logCard("%s bad input parameter pszReader is NULL", prefix);
        return false;
    }
    if (!connection) {
        logCard("%s bad input parameter phSCard is NULL", prefix);
        return false;
    }
    *connection = CardConnection{};
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (!Connect(context, QString::fromUtf8(readerName), shareMode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                 &protocol)) {
        return false;
    }
    // From here on a handle is open, and the failures below have to close it.
    auto fail = [&]() {
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        *connection = CardConnection{};
        return false;
    };

    char names[128];
    DWORD namesLength = sizeof names;
    DWORD state = 0;
    DWORD statusProtocol = 0;
    BYTE atr[33];
    DWORD atrLength = sizeof atr;
    LONG rc = SCardStatusA(card, names, &namesLength, &state, &statusProtocol, atr, &atrLength);
    if (rc != SCARD_S_SUCCESS) {
        // A failed status query gets one more chance after the card has lost power and been
        // started again. The result of the reconnect is only logged; the second query decides.
        LONG rr = SCardReconnect(card, shareMode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_UNPOWER_CARD, &protocol);
        if (rr != SCARD_S_SUCCESS) {
            logCard("%s SCardReconnect(%s) 0x%x", prefix, readerName, static_cast<unsigned>(rr));
        }
        // Both lengths are capacities going in and sizes coming out, so they are set again after
        // the first call.
        namesLength = sizeof names;
        atrLength = sizeof atr;
        rc = SCardStatusA(card, names, &namesLength, &state, &statusProtocol, atr, &atrLength);
        if (rc != SCARD_S_SUCCESS) {
            logCard("%s SCardStatus(%s) 0x%x, Reader State : 0x%x  %d, ATR size %d", prefix, readerName,
                    static_cast<unsigned>(rc), static_cast<unsigned>(state), static_cast<int>(state),
                    static_cast<int>(atrLength));
            return fail();
        }
    }
    CardType type = 0;
    if (!matchATRtoZorvakLocal(atr, atrLength, &type)) {
        logCard("%s matchATRtoZorvakLocal returned wrong card type %d", prefix, static_cast<int>(type));
        return fail();
    }
    CardConnection c{};
    c.cardHandle = card;
    // Fixed, because matchATRtoZorvakLocal() lets no other type through.
    c.cardType = CARD_TYPE_CARDOS_V53;
    c.activeProtocol = protocol;
    c.maxReadLength = CARD_MAX_READ_LENGTH;
    if (systemInfo) {
        *systemInfo = CardSystemInfo{};
        BYTE sys[18];
        // Works on the local `c`, since *connection is still empty at this point.
        DWORD sr = selectPath(c, "selection of System EF", kPathSystemEf, sizeof kPathSystemEf);
        if (sr == 0) {
            sr = readBinary(c, "reading of System EF", 0, 0x12, sys);
        }
        if (sr != 0) {
            logCard("%s GetSCSysInfo error code dwRet=%d", prefix, static_cast<int>(sr));
            return fail();
        }
        systemInfo->value3 = sys[3];
        systemInfo->value45 = static_cast<std::uint16_t>(sys[4] << 8 | sys[5]);
        systemInfo->value1 = sys[1];
    }
    *connection = c;
    return true;
}

// Fills m_npp, which keeps its old content when a card command fails. An unsupported card type
// also returns 0, with the first two bytes cleared, so 0 alone does not prove that the record was
// read.
DWORD ChipCard::RetrieveNotPinProtectedData()
{
    if (!IsSupportedCardType(m_connection.cardType)) {
        m_npp[0] = 0;
        m_npp[1] = 0;
        return 0;
    }
    DWORD rc = selectPath(m_connection, "selection of FPB EF", kPathFpbEf, sizeof kPathFpbEf);
    if (rc != 0) {
        return rc;
    }
    BYTE fpb[112];
    rc = readBinary(m_connection, "reading of FPB EF", 0, 0x70, fpb);
    if (rc == 0) {
        std::memcpy(m_npp.data(), fpb, m_npp.size());
    }
    return rc;
}

// Writes the whole block from the first byte of the record, so a change to one field has to start
// from a copy of what was read. m_npp is not touched.
DWORD ChipCard::WriteNotPinProtectedData(CardConnection connection, const NotPinProtectedData& block)
{
    DWORD rc = selectPath(connection, "selection of FPB EF", kPathFpbEf, sizeof kPathFpbEf);
    if (rc != 0) {
        return rc;
    }
    return updateBinary(connection, "binary updating of FPB EF", static_cast<DWORD>(block.size()), block.data());
}

DWORD ChipCard::RefreshZorvakCardStatus(QString& cardId)
{
    DWORD rc = selectPath(m_connection, "selection of RPB EF", kPathRpbEf, sizeof kPathRpbEf);
    if (rc != 0) {
        return rc;
    }
    BYTE rpb[112];
    rc = readBinary(m_connection, "reading of RPB EF", 0, 0x70, rpb);
    if (rc != 0) {
        return rc;
    }
    // Bytes 0 to 2 are the status and bytes 50 to 61 the card id. They are taken over only when
    // both commands succeeded; otherwise `cardId` and m_cardStatus keep their values.
    m_cardStatus = QString::fromLatin1(reinterpret_cast<const char*>(rpb), 3);
    cardId = textUpToZero(rpb + 50, 12);
    return 0;
}

// Counts characters and nothing else: "12345" and "123456789" fail, and lengths from 6 to 8 pass.
bool ChipCard::isPinLengthValid(const QString& pin)
{
    if (pin.isEmpty()) {
        logCard("The pin/password is empty!");
        return false;
    }
    if (pin.size() < static_cast<int>(kMinPin) || pin.size() > static_cast<int>(kMaxPin)) {
        logCard("The pin/password has wrong length.");
        return false;
    }
    return true;
}

// Returns 0 when the PIN was accepted and the card id matches, 1 when a check before or after the
// PIN command fails, and otherwise the mapped OE_ code. The checks stand before pinVerif() so that
// failing one of them does not use up a try on the card.
int ChipCard::VerifyPin(const QString& pin, int* retriesLeft)
{
    if (!m_connection.cardHandle) {
        logCard("VerifyPin() - No valid card handle. Card ejected?");
        return 1;
    }
    GetCertConfigurator& configurator = GetCertConfigurator::instance();
    ZorvakCertificate ca;
    if (!configurator.getCACertificate4K(ca)) {
        logCard("VerifyPin() - getCaCertificate failed");
        return 1;
    }
    // The record holds a 20-byte hash of the CA key, which has to fit the configured CA
    // certificate. A card of another environment is thus turned away before it gets the PIN.
    std::vector<unsigned char> hash(m_npp.begin() + kFpbCaHash, m_npp.begin() + kFpbCaHash + 20);
    if (!ca.checkPKHash(hash)) {
        QString environment;
        configurator.getSystem(environment);
        logCard("VerifyPin() - Environment %s. Invalid CA PK from the Card =%s.", environment.toUtf8().constData(),
                hexOf(hash.data(), hash.size()).toLatin1().constData());
        return 1;
    }
    // The PIN is cut to eight characters and put in upper case: "abc123x" is sent as ABC123X.
    // ModifyPin_NonPPR() folds the case as well; if only one of them changed, a PIN with letters
    // set there would no longer verify here.
    QByteArray upper = pin.left(static_cast<int>(kMaxPin)).toUpper().toLatin1();
    if (upper.isEmpty()) {
        logCard("The pin/password is empty!");
        return 1;
    }
    if (upper.size() < static_cast<int>(kMinPin)) {
        OPENSSL_cleanse(upper.data(), static_cast<std::size_t>(upper.size()));
        logCard("The pin/password has wrong length.");
        return 1;
    }
    BYTE block[8];
    buildPinBlock(upper.constData(), static_cast<std::size_t>(upper.size()), block);
    OPENSSL_cleanse(upper.data(), static_cast<std::size_t>(upper.size()));
    int rc = pinVerif(m_connection, block, retriesLeft);
    OPENSSL_cleanse(block, sizeof block);
    if (rc != PIN_OK) {
        return _mapToOperationalError("VerifyPin() ", rc);
    }
    return confirmCardStatus("VerifyPin() - ");
}

// Runs after an accepted PIN and compares the card id in the RPB file with the one in m_npp. If
// they differ, the record in memory does not belong to this card and the success becomes 1.
int ChipCard::confirmCardStatus(const char* prefix)
{
    QString cardId;
    DWORD sr = RefreshZorvakCardStatus(cardId);
    if (sr != 0) {
        logCard("%sRefreshZorvakCardStatus failed rc=0x%08x.", prefix, static_cast<unsigned>(sr));
        return 1;
    }
    QString own = textUpToZero(m_npp.data() + kFpbCardId, 12);
    if (cardId != own) {
        logCard("%sRefreshZorvakCardStatus cardId (%s) mismatch with card nonpinpadprotected cardId (%s)", prefix,
                cardId.toLatin1().constData(), own.toLatin1().constData());
        return 1;
    }
    log_write(2, LOG_CODE_INFO, "Success dwRc=0x%08x.", 0u);
    return 0;
}

// The PIN is typed at the reader, so no buffer here holds it. The result is a PinError, which
// VerifyPin_PPR() maps.
int ChipCard::PIN_Verif_PPR(int* retriesLeft)
{
    beep(m_connection.cardHandle);
    LONG rc = SCardBeginTransaction(m_connection.cardHandle);
    if (rc != SCARD_S_SUCCESS) {
        logCard(" ChipCard::PIN_Verif_PPR SCardBeginTransaction returned dwRet=0x%0x", static_cast<unsigned>(rc));
        return PIN_E_FATAL;
    }
    if (!IsSupportedCardType(m_connection.cardType)) {
        logCard("Unexpected card type detected in the PIN verification function");
        return PIN_E_FATAL;
    }
    // The same directory as in pinVerif() has to be current before the reader presents the PIN.
    if (selectPath(m_connection, "selection of Zorvak DF", kPathZorvakDf, sizeof kPathZorvakDf) != 0) {
        return PIN_E_FATAL;
    }
    log_write(6, LOG_CODE_CARD, ">%s %s(%d)", "zorvak::ChipCard::p_ppr_verify_pin", __FILE__, __LINE__);
    std::vector<BYTE> in = pinVerifyStructure();
    BYTE out[kResponseSize];
    DWORD returned = 0;
    rc = SCardControl(m_connection.cardHandle, kControlVerify, in.data(), static_cast<DWORD>(in.size()), out,
                      sizeof out, &returned);
    log_write(7, LOG_CODE_CARD, "SCardControl status %0xd", static_cast<unsigned>(rc));
    // Zero stands unless pinPadResult() finds a counter in the status word. When the call itself
    // fails, the caller's value is left alone.
    if (rc == SCARD_S_SUCCESS && retriesLeft) {
        *retriesLeft = 0;
    }
    int logged = 0;
    int result = pinPadResult(rc, out, returned, retriesLeft, logged);
    log_write(7, LOG_CODE_CARD, "PPR verify pin status: %d", logged);
    return result;
}

// Both the old and the new PIN are typed at the reader. The null pointer means that the number of
// remaining tries is not passed on after a wrong old PIN.
int ChipCard::PIN_Change_PPR(SCARDHANDLE card)
{
    log_write(6, LOG_CODE_CARD, ">%s %s(%d)", "zorvak::ChipCard::PIN_Change_PPR", __FILE__, __LINE__);
    beep(card);
    std::vector<BYTE> in = pinModifyStructure();
    BYTE out[kResponseSize];
    DWORD returned = 0;
    LONG rc = SCardControl(card, kControlModify, in.data(), static_cast<DWORD>(in.size()), out, sizeof out, &returned);
    log_write(7, LOG_CODE_CARD, " ChipCard::PIN_Change_PPR SCardControl status for modify PIN 0x%0x",
              static_cast<unsigned>(rc));
    int logged = 0;
    return pinPadResult(rc, out, returned, nullptr, logged);
}

// Results as for VerifyPin(): 0 for success, 1 without a handle or when the card id does not
// match, otherwise the mapped code.
int ChipCard::VerifyPin_PPR(int* retriesLeft)
{
    if (!m_connection.cardHandle) {
        logCard("VerifyPin_PPR() - No valid card handle. Card ejected?");
        return 1;
    }
    int rc = PIN_Verif_PPR(retriesLeft);
    if (rc != PIN_OK) {
        return _mapToOperationalError("VerifyPin_PPR() - ", rc);
    }
    return confirmCardStatus("VerifyPin_PPR() - ");
}

// Needs the old PIN from setPin(). It is verified first, and the change command then carries only
// the new one. The guard object wipes the stored PIN on every return, so another attempt has to
// call setPin() again.
bool ChipCard::ModifyPin_NonPPR(const std::string& newPin, int* retriesLeft)
{
    struct WipeOnExit {
        ChipCard* card;
        ~WipeOnExit() { card->clearPin(); }
    } wipe{this};

    if (m_pinLength == 0) {
        logCard("ModifyPin_NonPPR Old PIN length is zero.");
        return false;
    }
    if (m_pinLength > kMaxPin) {
        logCard("ModifyPin_NonPPR Old PIN length greater than MAXIMUM_PIN_SIZE.");
        return false;
    }
    if (m_pinLength < kMinPin) {
        logCard("ModifyPin_NonPPR Old PIN length less than MINIMUM_PIN_SIZE.");
        return false;
    }
    BYTE oldBlock[8];
    std::array<char, 8> upper{};
    // The checks above limit m_pinLength to 8, the size of `upper`.
    for (std::size_t i = 0; i < m_pinLength; ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(m_pin[i])));
    }
    buildPinBlock(upper.data(), m_pinLength, oldBlock);
    OPENSSL_cleanse(upper.data(), upper.size());
    if (newPin.empty()) {
        OPENSSL_cleanse(oldBlock, sizeof oldBlock);
        logCard("ModifyPin_NonPPR failed no new Pin/Password length is zero.");
        return false;
    }
    BYTE newBlock[8];
    std::memset(newBlock, 0xFF, sizeof newBlock);
    // Upper case and at most eight characters, to agree with what VerifyPin() sends: "abc123"
    // gives 41 42 43 31 32 33 FF FF.
    for (std::size_t i = 0; i < std::min<std::size_t>(newPin.size(), 8); ++i) {
        newBlock[i] = static_cast<BYTE>(std::toupper(static_cast<unsigned char>(newPin[i])));
    }
    if (!Reconnect()) {
        // Logged by Reconnect; the verification below tells whether the card is still there.
    }
    // This is a real try on the card: a wrong old PIN lowers its counter, and `retriesLeft`
    // receives what remains.
    int rc = pinVerif(m_connection, oldBlock, retriesLeft);
    OPENSSL_cleanse(oldBlock, sizeof oldBlock);
    if (rc != PIN_OK) {
        OPENSSL_cleanse(newBlock, sizeof newBlock);
        logCard("ModifyPin_NonPPR, PIN_Verif() failed rc=%d.", rc);
        return false;
    }
    if (!IsSupportedCardType(m_connection.cardType)) {
        OPENSSL_cleanse(newBlock, sizeof newBlock);
        logCard("Pin_Change: Unexpected card type detected in the PIN replacement function");
        logCard("ModifyPin_NonPPR, PIN_Change failed rc=%d.", PIN_E_WRONG_CARD_TYPE);
        return false;
    }
    Response r;
    // P1 0x01 says that the data holds the new PIN alone, so the command depends on the
    // verification just before it.
    DWORD cr = TransmitAPDUEx(m_connection, "Change PIN", INS_CHANGE_REFERENCE_DATA, 0x01, 0x82, true, 8, newBlock,
                              false, 0, r.bytes, &r.length);
    OPENSSL_cleanse(newBlock, sizeof newBlock);
    if (cr != 0) {
        logCard("ModifyPin_NonPPR, PIN_Change failed rc=%d.", PIN_E_CHANGE_FAILED);
        return false;
    }
    return true;
}

// Returns 0 for success, 1 without a card handle, and otherwise the mapped code; the old PIN
// stored by setPin() plays no part.
int ChipCard::ModifyPin_PPR()
{
    if (!m_connection.cardHandle) {
        logCard("ModifyPin_PPR: No valid card handle. Card ejected?");
        return 1;
    }
    int rc = PIN_Change_PPR(m_connection.cardHandle);
    if (rc != PIN_OK) {
        return _mapToOperationalError("ModifyPin_PPR ", rc);
    }
    return 0;
}

bool ChipCard::Reconnect()
{
    DWORD protocol = 0;
    // SCARD_LEAVE_CARD renews the connection without resetting the card.
    LONG rc = SCardReconnect(m_connection.cardHandle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_LEAVE_CARD, &protocol);
    if (rc != SCARD_S_SUCCESS) {
        logCard("ChipCard::Reconnect() returned=0x%0x", static_cast<unsigned>(rc));
        return false;
    }
    return true;
}

// Overwrites the first three bytes of the RPB file, the ones that RefreshZorvakCardStatus() reads
// as the status. The rest of the file stays, and m_cardStatus is not updated here.
bool ChipCard::MarkCardActivatedPPR()
{
    static const BYTE kActivated[] = {'9', '9', '9'};
    DWORD rc = selectPath(m_connection, "selection of RPB EF", kPathRpbEf, sizeof kPathRpbEf);
    if (rc == 0) {
        rc = updateBinary(m_connection, "updating in RPB EF", sizeof kActivated, kActivated);
    }
    if (rc != 0) {
        logCard("MarkCardActivatedPPR failed");
        return false;
    }
    return true;
}

// ---- for the signing engine --------------------------------------------------------------------

int Call_ConnectZorvakToken(SCARDCONTEXT context, const char* readerName, DWORD shareMode, CardConnection* connection,
                            CardSystemInfo* systemInfo)
{
    // The local object only lends its method. Its destructor leaves the handle open, so the
    // connection handed out stays usable.
    ChipCard card;
    return card.ConnectZorvakToken(context, readerName, shareMode, connection, systemInfo) ? 1 : 0;
}

// `modulus` needs room for 256 bytes, because the card's record decides the size and *length tells
// it only afterwards.
DWORD Call_GetPublicKey(CardConnection connection, std::uint8_t* modulus, DWORD* length)
{
    if (!modulus || !length) {
        return static_cast<DWORD>(-1);
    }
    return getPublicKey(connection, modulus, length);
}

// Returns a PinError, not an OE_ code. The bytes go to the card as given, without the upper-casing
// of VerifyPin(), so the caller has to supply them in their final form.
int Call_PIN_Verif(CardConnection connection, const std::uint8_t* pin, DWORD pinLength)
{
    BYTE block[8];
    buildPinBlock(reinterpret_cast<const char*>(pin), pin ? pinLength : 0, block);
    int rc = pinVerif(connection, block, nullptr);
    OPENSSL_cleanse(block, sizeof block);
    return rc;
}

// `length` is the key size in bytes, and `output` needs that much room. Sizes other than 128 and
// 256 are refused before the card is addressed.
DWORD Call_PrivateKeyExponentiation(CardConnection connection, const std::uint8_t* input, std::uint8_t* output,
                                    DWORD length)
{
    if (!input || !output || (length != 128 && length != 256)) {
        return static_cast<DWORD>(NTE_BAD_LEN);
    }
    return privateKeyExponentiation(connection, input, output, length);
}

} // namespace zorvak
