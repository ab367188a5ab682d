// The control panel's own card layer: PC/SC straight to the readers and the maker's cards,
// without the provider. Reader list, card presence with the card type from the ATR, the card id
// of the public zone, the APDU exchange, the PIN-pad readers (feature list, the maker's firmware,
// serial and checksum through escapes), the reader searches of the migration and the PIN
// verification and change on plain and PIN-pad readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pin_pad.h"
#include "win/types.h"
#include "win/winscard.h"

namespace quillbay {

inline constexpr win::LONG kNteFail = static_cast<win::LONG>(0x80090020);    // NTE_FAIL
inline constexpr win::LONG kNteBadData = static_cast<win::LONG>(0x80090005); // NTE_BAD_DATA
inline constexpr win::LONG kNteSysErr = static_cast<win::LONG>(0x80090021);  // NTE_SYS_ERR

/// The card names asked of SCardLocateCardsA, as one multi-string (each NUL-terminated, one
/// more NUL at the end).
extern const char kLocatedCardNames[];
extern const std::size_t kLocatedCardNamesSize;

/// One row of the card types by ATR: 20 bytes of ATR (zero-filled behind the length), its length
/// and the control panel's card type.
struct CardAtrRow {
    unsigned char atr[20];
    unsigned char length;
    std::int32_t cardType;
};
extern const CardAtrRow CardAtrTable[];
extern const std::size_t kCardAtrTableSize;
/// The card type of an ATR: the first row of equal length and equal bytes, else 0.
std::int32_t CardTypeOfAtr(const unsigned char* atr, std::size_t length);

/// The text of a PC/SC code: the table's text, else the system's message text, else "0x%08X".
std::string getSCardErrorText(win::LONG code);

/// A short APDU (CLA 00) into `out` (at least 261 bytes); returns its length.
std::size_t BuildShortApdu(unsigned char ins, unsigned char p1, unsigned char p2, bool withData, unsigned char lc,
                           const unsigned char* data, bool withLe, unsigned char le, unsigned char* out);

class SmartCardAccess {
public:
    static constexpr win::SCARDHANDLE kNoCard = static_cast<win::SCARDHANDLE>(-1);
    static constexpr win::SCARDCONTEXT kNoContext = static_cast<win::SCARDCONTEXT>(-1);

    SmartCardAccess() = default;
    ~SmartCardAccess();
    SmartCardAccess(const SmartCardAccess&) = delete;
    SmartCardAccess& operator=(const SmartCardAccess&) = delete;

    // ---- readers and cards ----------------------------------------------------------------------

    /// Appends the connected readers (PC/SC order); true also when none is connected.
    bool getCardReaderList(std::vector<std::string>& readers, std::string& errorDetail);
    /// True when PC/SC answered; `cardPresent` = 1 for a card in the reader, whose type is kept
    /// in cardType().
    bool _isCardInReader(const std::string& reader, unsigned char& cardPresent, std::string& errorDetail);
    /// Appends the 12-character card id of the public zone; true when it was read.
    bool getPublicCID(const std::string& reader, std::string& cardId, std::string& errorDetail);
    /// The card type of the last _isCardInReader that found a card (0 = not a known card).
    std::int32_t cardType() const { return m_cardType; }

    // ---- the exchange ---------------------------------------------------------------------------

    /// One short APDU; 0, a PC/SC code, kNteFail (bad protocol), kNteBadData (status other than
    /// 90 00; the status bytes end the response) or the failure of _getResponse. `responseLength`
    /// is the capacity on entry and the bytes received (status bytes included) on return. The
    /// data (which may be a PIN) is wiped from the send buffer after the call.
    win::LONG transmitApdu(win::SCARDHANDLE card, win::LONG protocol, const char* label, unsigned char ins,
                           unsigned char p1, unsigned char p2, bool withData, unsigned char lc,
                           const unsigned char* data, bool withLe, unsigned char le, unsigned char* response,
                           win::DWORD& responseLength);
    /// GET RESPONSE with Le; exactly Le + 2 bytes or kNteSysErr.
    win::LONG _getResponse(win::SCARDHANDLE card, const char* label, const win::SCARD_IO_REQUEST* pci,
                           unsigned char le, unsigned char* response, win::DWORD& responseLength);

    // ---- PIN-pad readers ------------------------------------------------------------------------

    /// With a card in the reader (shared connection on `context`): -1 (no connection, or a PIN
    /// pad whose firmware is not determined), 0 (no PIN pad), 1 (the maker's model, other
    /// firmware), 2 (the maker's firmware, with serial and checksum).
    int GetPINPadInfo(win::SCARDCONTEXT context, const std::string& reader, std::uint32_t& verifyCode,
                      std::uint32_t& modifyCode, unsigned char& notPinPad, unsigned char& pinPad,
                      std::string& firmwareId, std::string& firmwareChecksum, std::string& serialNumber);
    /// Without a card (direct connection): as above, without serial and checksum.
    int GetPINPadInfo(win::SCARDCONTEXT context, const std::string& reader, std::uint32_t& verifyCode,
                      std::uint32_t& modifyCode, unsigned char& notPinPad, unsigned char& pinPad,
                      std::string& firmwareId);

    /// Full form: card presence, PIN-pad kind and the maker's firmware data of one reader.
    bool isACardPresent(const std::string& reader, unsigned char& cardPresent, unsigned char& notPinPad,
                        unsigned char& makerFirmware, std::string& firmwareId, std::string& firmwareChecksum,
                        std::string& serialNumber, std::string& errorDetail);
    /// Short form: without checksum and serial (direct connection to the reader).
    bool isACardPresent(const std::string& reader, unsigned char& cardPresent, unsigned char& notPinPad,
                        unsigned char& makerFirmware, std::string& errorDetail);
    /// List form: the first reader of the list with a card.
    bool isACardPresent(const std::vector<std::string>& readers, std::string& chosenReader,
                        unsigned char& cardPresent, unsigned char& notPinPad, unsigned char& makerFirmware,
                        std::string& errorDetail);
    /// The first reader of the list without PIN-pad features.
    bool isATRPresent(const std::vector<std::string>& readers, unsigned char& found, std::string& reader,
                      std::string& errorDetail);
    /// The first reader of the list with the maker's PIN-pad firmware.
    bool findPinPadReader(const std::vector<std::string>& readers, unsigned char& found, std::string& reader,
                          std::string& errorDetail);

    // ---- PIN verification and change ------------------------------------------------------------

    /// Plain reader: a PinResult, or -1 when the card is out of reach. On 0 the connection stays
    /// open for modifyPin. The PIN text is wiped.
    int verifyPin(const std::string& reader, std::string& pin, int& triesLeft, std::string& errorDetail);
    /// PIN-pad reader (PIN typed on the keypad); with `changeAfterVerify` the new PIN follows on
    /// the keypad. A PinResult, or -1 (no connection, not a PIN pad).
    int verifyPin(const std::string& reader, int& triesLeft, std::string& errorDetail, bool changeAfterVerify);
    /// The new PIN on the connection of the preceding verifyPin; always closes it. The PIN text
    /// is wiped.
    int modifyPin(const std::string& reader, std::string& newPin, std::string& errorDetail);

    int _VerifyPin(win::SCARDHANDLE card, win::LONG protocol, int& triesLeft, const std::string& pin);
    int _ModifyPin(win::SCARDHANDLE card, win::LONG protocol, const std::string& newPin);
    bool sendBeep(win::SCARDHANDLE card);
    int PINpadV2_Verif(win::SCARDHANDLE card, win::LONG protocol, std::uint32_t verifyCode, int& triesLeft);
    int PINpadV2_Change(win::SCARDHANDLE card, std::uint32_t modifyCode, int& triesLeft);

    /// True while a verified connection is kept.
    bool holdsConnection() const { return m_card != kNoCard; }

private:
    int pinPadInfo(win::SCARDCONTEXT context, const std::string& reader, std::uint32_t& verifyCode,
                   std::uint32_t& modifyCode, unsigned char& notPinPad, unsigned char& pinPad, std::string& firmwareId,
                   std::string* firmwareChecksum, std::string* serialNumber);
    /// isACardPresent of one reader; with checksum and serial the shared form of GetPINPadInfo.
    bool cardPresence(const std::string& reader, unsigned char& cardPresent, unsigned char& notPinPad,
                      unsigned char& makerFirmware, std::string* firmwareId, std::string* firmwareChecksum,
                      std::string* serialNumber, std::string& errorDetail);
    /// The direct form of GetPINPadInfo, its outputs dropped.
    int readerKind(win::SCARDCONTEXT context, const std::string& reader);
    void keepConnection(win::SCARDHANDLE card, win::LONG protocol, win::SCARDCONTEXT context);
    void closeConnection();

    win::SCARDHANDLE m_card = kNoCard;
    win::SCARDCONTEXT m_context = kNoContext;
    win::LONG m_protocol = -1;
    std::int32_t m_cardType = 0;
};

} // namespace quillbay
