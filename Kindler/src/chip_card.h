// The wizard's card layer: connects the maker's card (CardOS V5.3, recognised by its full ATR),
// reads and writes the public-zone files, verifies and changes the PIN on a plain reader and on
// a PIN pad, marks the card activated and runs the card's RSA private-key operation.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "win/winscard.h"
#include "zorvak/card/card_layout.h"

namespace zorvak {

/// Result of the low-level PIN operations.
enum PinError : int {
    PIN_OK = 0,
    PIN_E_NO_CARD = 1,
    PIN_E_BAD_VALUE = 2,
    PIN_E_CARD_BLOCKED = 3,
    PIN_E_FATAL = 6,
    PIN_E_CHANGE_FAILED = 9,
    PIN_E_CANCELLED = 10,
    PIN_E_TIMEOUT = 11,
    PIN_E_BAD_LENGTH = 12,
    PIN_E_WRONG_CARD_TYPE = 13,
};

/// What the wizard's states receive for PIN operations.
enum OperationalError : int {
    OE_SUCCESS = 0,
    OE_FAILURE = 1,
    OE_CARD_BLOCKED = 2,
    OE_TIMED_OUT = 3,
    OE_CANCELLED = 4,
    OE_BAD_PIN_LENGTH = 5,
    OE_WRONG_PIN = 6,
};

inline constexpr std::size_t kNotPinProtectedDataSize = 66;
using NotPinProtectedData = std::array<std::uint8_t, kNotPinProtectedDataSize>;

struct CardSystemInfo {
    std::uint8_t value3 = 0;   // System EF byte 3
    std::uint16_t value45 = 0; // System EF bytes 4 and 5, byte 4 high
    std::uint8_t value1 = 0;   // System EF byte 1
};

/// No retries value reported by the card.
inline constexpr int kRetriesUnknown = -1;

// Positions in the FPB EF.
inline constexpr std::size_t kFpbCaHash = 2;
inline constexpr std::size_t kFpbCardId = 22;
inline constexpr std::size_t kFpbUserKeySize = 35;
inline constexpr std::size_t kFpbKeyFlags = 46;
inline constexpr std::size_t kFpbPinChanged = 65;

/// The 19-byte ATR of the one card type the wizard connects (15).
bool matchATRtoZorvakLocal(const std::uint8_t* atr, std::size_t length, CardType* type);

class ChipCard {
public:
    ChipCard();
    ~ChipCard();
    ChipCard(const ChipCard&) = delete;
    ChipCard& operator=(const ChipCard&) = delete;

    void reset();

    bool Connect(win::SCARDCONTEXT context, const QString& readerName, win::DWORD shareMode,
                 win::DWORD preferredProtocols, win::SCARDHANDLE* card, win::DWORD* activeProtocol);
    bool ConnectZorvakToken(win::SCARDCONTEXT context, const char* readerName, win::DWORD shareMode,
                            CardConnection* connection, CardSystemInfo* systemInfo);

    win::DWORD RetrieveNotPinProtectedData();
    NotPinProtectedData notPinProtectedData() const { return m_npp; }
    win::DWORD WriteNotPinProtectedData(CardConnection connection, const NotPinProtectedData& block);
    win::DWORD RefreshZorvakCardStatus(QString& cardId);
    QString cardStatus() const { return m_cardStatus; }

    /// Keeps the PIN that identification accepted, for the change that follows.
    void setPin(const QString& pin);
    /// Wipes the kept PIN.
    void clearPin();
    bool hasPin() const { return m_pinLength > 0; }

    int VerifyPin(const QString& pin, int* retriesLeft);
    int VerifyPin_PPR(int* retriesLeft);
    /// Changes the kept PIN to `newPin` on a plain reader. The kept PIN is wiped afterwards.
    bool ModifyPin_NonPPR(const std::string& newPin, int* retriesLeft);
    int ModifyPin_PPR();
    bool Reconnect();
    bool MarkCardActivatedPPR();

    CardConnection& connection() { return m_connection; }
    CardSystemInfo& systemInfo() { return m_systemInfo; }

    static bool isPinLengthValid(const QString& pin);

private:
    int PIN_Verif_PPR(int* retriesLeft);
    int PIN_Change_PPR(win::SCARDHANDLE card);
    /// The card status and the card id of the RPB EF, which must be the card's own.
    int confirmCardStatus(const char* prefix);

    NotPinProtectedData m_npp{};
    CardConnection m_connection{};
    CardSystemInfo m_systemInfo{};
    QString m_cardStatus;
    std::array<char, 64> m_pin{};
    std::size_t m_pinLength = 0;
};

// For the signing engine: each takes the connection by value.
int Call_ConnectZorvakToken(win::SCARDCONTEXT context, const char* readerName, win::DWORD shareMode,
                            CardConnection* connection, CardSystemInfo* systemInfo);
win::DWORD Call_GetPublicKey(CardConnection connection, std::uint8_t* modulus, win::DWORD* length);
int Call_PIN_Verif(CardConnection connection, const std::uint8_t* pinBlock, win::DWORD pinLength);
win::DWORD Call_PrivateKeyExponentiation(CardConnection connection, const std::uint8_t* input, std::uint8_t* output,
                                         win::DWORD length);

/// The operational error of a PIN error, with its log line ("%s" is the caller's prefix).
int _mapToOperationalError(const char* prefix, int pinError);

/// One command to the card (CLA 00). Short form when Lc <= 255 and Le <= 256, extended
/// otherwise. 0 when the card answered 90 00 (`responseLength` then holds data and status
/// word), NTE_BAD_DATA for any other status word (the status bytes stay in the buffer for a
/// response without data), NTE_FAIL for a connection of another protocol, or the PC/SC error.
win::DWORD TransmitAPDUEx(const CardConnection& connection, const char* action, std::uint8_t ins, std::uint8_t p1,
                          std::uint8_t p2, bool hasData, win::DWORD lc, const std::uint8_t* data, bool hasLe,
                          win::DWORD le, std::uint8_t* response, win::DWORD* responseLength);

/// The PC/SC part 10 structures the PIN pad receives.
std::vector<std::uint8_t> pinVerifyStructure();
std::vector<std::uint8_t> pinModifyStructure();

} // namespace zorvak
