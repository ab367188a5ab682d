// The PIN rules of the card layer: PIN blocks, the PIN-pad's verify and modify structures
// (PC/SC part 10) and the mapping of card and reader answers to PIN results.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win/winscard.h"

namespace quillbay {

enum PinResult : std::int32_t {
    PIN_OK = 0,
    PIN_E_CANCELLED = 1,
    PIN_E_NO_CARD = 2,
    PIN_E_TIMEOUT = 3,
    PIN_E_BAD_LENGTH = 4,
    PIN_E_BAD_VALUE = 5,
    PIN_E_CARD_BLOCKED = 6,
    PIN_E_CHANGE_FATAL = 7,
    PIN_E_FATAL = 8,
    PIN_E_CODING = 9,
    PIN_E_CHANGE_INVALID = 10,
};

/// "PIN_E_..." for 1..10, else the decimal number.
std::string PinResultText(std::int32_t result);

/// An 8-byte PIN block that wipes itself.
class PinBlock {
public:
    PinBlock() = default;
    ~PinBlock() { wipe(); }
    PinBlock(const PinBlock&) = delete;
    PinBlock& operator=(const PinBlock&) = delete;
    void wipe();
    const std::array<unsigned char, 8>& bytes() const { return m_bytes; }

private:
    friend std::optional<int> MakePinBlock(const std::string& pin, PinBlock& block);
    std::array<unsigned char, 8> m_bytes{};
};

/// The PIN of 6 to 8 characters, upper-cased and padded with FF; nullopt on success, else
/// PIN_E_BAD_LENGTH.
std::optional<int> MakePinBlock(const std::string& pin, PinBlock& block);

/// Wipes a PIN text in place (and leaves it empty).
void WipePin(std::string& pin);

std::vector<unsigned char> PinVerifyStructure();
std::vector<unsigned char> PinModifyStructure();

/// The result of a card's answer to VERIFY (status bytes); `triesLeft` set for 63 C1..63 C4.
PinResult MapVerifyStatus(unsigned char sw1, unsigned char sw2, int& triesLeft);
/// The result of a PIN-pad's answer to the verify or modify command (its last two bytes).
PinResult MapPinPadAnswer(const std::vector<unsigned char>& answer, int& triesLeft);
/// The result of a failed SCardControl of the PIN pad.
PinResult MapPinPadFailure(std::uint32_t code);

// ---- reader answers ---------------------------------------------------------------------------------

// The control codes as the Linux smart-card service numbers them (SCARD_CTL_CODE(3400) and (3500)).
inline constexpr std::uint32_t kFeatureRequestCode = win::CM_IOCTL_GET_FEATURE_REQUEST;
inline constexpr std::uint32_t kEscapeCode = win::IOCTL_CCID_ESCAPE;
inline constexpr unsigned char kFirmwareCommand[] = {0x03, 0x00, 0x00, 0x00, 0x00};
inline constexpr unsigned char kSerialCommand[] = {0x09, 0x00, 0x00, 0x00, 0x00};
inline constexpr unsigned char kChecksumCommand[] = {0x05, 0x00, 0x00, 0x00, 0x00};
inline constexpr unsigned char kBeepCommand[] = {0x08, 0x00, 0x00, 0x00, 0x00};
/// The maker's reader model, named in the reader name (letter case counts).
inline constexpr char kMakerReaderModel[] = "ZUZ8201";

struct PinPadCodes {
    std::uint32_t verify = 0; // FEATURE_VERIFY_PIN_DIRECT (06)
    std::uint32_t modify = 0; // FEATURE_MODIFY_PIN_DIRECT (07)
    bool isPinPad() const { return verify != 0 && modify != 0; }
};
/// The PIN-pad control codes of a feature list (6-byte TLVs); nullopt when its length is not a
/// multiple of 6.
std::optional<PinPadCodes> ParseFeatureList(const unsigned char* answer, std::size_t length);
/// True when the identity answer is exactly the maker's firmware (81 04 "ZO01").
bool IsMakerFirmware(const unsigned char* answer, std::size_t length);
/// The serial: the zero-terminated text from offset 5, bounded by the answer's length;
/// nullopt for an answer of 5 bytes or fewer.
std::optional<std::string> ParseReaderSerial(const unsigned char* answer, std::size_t length);
/// The checksum: each byte from offset 2 as two upper-case hexadecimal digits and a blank;
/// nullopt for an answer of 2 bytes or fewer.
std::optional<std::string> ParseFirmwareChecksum(const unsigned char* answer, std::size_t length);

} // namespace quillbay
