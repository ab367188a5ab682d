/*
 * Prepares PIN data for a smart card and translates status bytes, error codes and reader answers
 * into values the program can use. A PIN held in memory goes through MakePinBlock and has to be
 * erased afterwards with WipePin and PinBlock::wipe. For entry on a reader's pad, ParseFeatureList
 * finds the control codes for verifying and modifying, and the outcome goes through
 * MapPinPadAnswer when status bytes came back or MapPinPadFailure when the call itself failed. The
 * functions share no state.
 */
#include "pin_pad.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <openssl/crypto.h>

namespace quillbay {

std::string PinResultText(std::int32_t result)
{
    static const char* const texts[] = {"PIN_E_CANCELLED",    "PIN_E_NO_CARD", "PIN_E_TIMEOUT",
                                        "PIN_E_BAD_LENGTH",   "PIN_E_BAD_VALUE", "PIN_E_CARD_BLOCKED",
                                        "PIN_E_CHANGE_FATAL", "PIN_E_FATAL",   "PIN_E_CODING",
                                        "PIN_E_CHANGE_INVALID"};
    // The table is indexed by result - 1, so its order must follow the numbers of the PIN_E_
    // codes: 6 gives "PIN_E_CARD_BLOCKED". Numbers outside 1..10, including 0, come back as
    // digits.
    if (result >= 1 && result <= 10)
        return texts[result - 1];
    return std::to_string(result);
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void PinBlock::wipe() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

// An empty result means success. The length is checked before the block is touched, so a rejected
// PIN leaves its old content in place.
std::optional<int> MakePinBlock(const std::string& pin, PinBlock& block)
{
    if (pin.size() < 6 || pin.size() > 8)
        return PIN_E_BAD_LENGTH;
    // Places behind the PIN keep the filler 0xFF: "12ab56" is stored as the characters 12AB56
    // followed by 0xFF.
    block.m_bytes.fill(0xFF);
    for (std::size_t i = 0; i < pin.size(); ++i)
        block.m_bytes[i] = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(pin[i])));
    return std::nullopt;
}

void WipePin(std::string& pin)
{
    // The characters must be overwritten before clear, which only resets the length and may leave
    // them in the buffer.
    if (!pin.empty())
        OPENSSL_cleanse(pin.data(), pin.size());
    pin.clear();
}

std::vector<unsigned char> PinVerifyStructure()
{
    return {0x06, 0x00, 0x82, 0x08, 0x00, 0x08, 0x04, 0x06, 0x01, 0x09, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0D,
            0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x82, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

std::vector<unsigned char> PinModifyStructure()
{
    return {0x06, 0x00, 0x82, 0x08, 0x00, 0x00, 0x00, 0x08, 0x06, 0x01, 0x06, 0x02, 0x09,
            0x04, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x24,
            0x01, 0x82, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

// triesLeft is written only for 63 C1 to 63 C4, where the low half of the second byte is the
// count: 63 C3 gives 3. In the other cases the caller's value stays, so it should be set
// beforehand.
PinResult MapVerifyStatus(unsigned char sw1, unsigned char sw2, int& triesLeft)
{
    if (sw1 == 0x90 && sw2 == 0x00)
        return PIN_OK;
    if (sw1 == 0x63 && sw2 == 0x00)
        return PIN_E_BAD_VALUE;
    if (sw1 == 0x63 && sw2 >= 0xC1 && sw2 <= 0xC4) {
        triesLeft = sw2 & 0x0F;
        return PIN_E_BAD_VALUE;
    }
    if ((sw1 == 0x63 && sw2 == 0xC0) || (sw1 == 0x69 && sw2 == 0x83))
        return PIN_E_CARD_BLOCKED;
    return PIN_E_FATAL;
}

PinResult MapPinPadAnswer(const std::vector<unsigned char>& answer, int& triesLeft)
{
    triesLeft = 0;
    if (answer.size() < 2)
        return PIN_E_FATAL;
    // The status is in the last two bytes; whatever precedes it is ignored.
    const unsigned char sw1 = answer[answer.size() - 2];
    const unsigned char sw2 = answer[answer.size() - 1];
    switch (sw1) {
    case 0x90:
        return sw2 == 0x00 ? PIN_OK : PIN_E_FATAL;
    case 0x63:
        if (sw2 == 0x00)
            return PIN_E_BAD_VALUE;
        if (sw2 == 0xC0)
            return PIN_E_CARD_BLOCKED;
        if (sw2 >= 0xC1 && sw2 <= 0xC4) {
            triesLeft = sw2 & 0x0F;
            return PIN_E_BAD_VALUE;
        }
        return PIN_E_FATAL;
    case 0x69:
        return sw2 == 0x83 ? PIN_E_CARD_BLOCKED : PIN_E_FATAL;
    // Statuses beginning with 64 come from the pin pad itself, not from the card: they tell how
    // the entry ended.
    case 0x64:
        switch (sw2) {
        case 0x00: return PIN_E_TIMEOUT;
        case 0x01: return PIN_E_CANCELLED;
        case 0x02: return PIN_E_BAD_VALUE;
        case 0x03: return PIN_E_BAD_LENGTH;
        default: return PIN_E_FATAL;
        }
    case 0x6B:
        return sw2 == 0x80 ? PIN_E_CHANGE_INVALID : PIN_E_FATAL;
    default:
        return PIN_E_FATAL;
    }
}

PinResult MapPinPadFailure(std::uint32_t code)
{
    switch (code) {
    case 0x80100002: // SCARD_E_CANCELLED
    case 0x8010000A: // SCARD_E_TIMEOUT
        return PIN_E_CANCELLED;
    case 0x80100008: // SCARD_E_INSUFFICIENT_BUFFER
        return PIN_E_BAD_LENGTH;
    case 121:        // ERROR_SEM_TIMEOUT
    case 0x8010000C: // SCARD_E_NO_SMARTCARD
    case 0x80100069: // SCARD_W_REMOVED_CARD
    case 1783:       // RPC_X_BAD_STUB_DATA
    case 1112:       // ERROR_NO_MEDIA_IN_DRIVE
        return PIN_E_NO_CARD;
    default:
        return PIN_E_FATAL;
    }
}

std::optional<PinPadCodes> ParseFeatureList(const unsigned char* answer, std::size_t length)
{
    // An entry has six bytes: a tag, a length and a control code with its highest byte first. The
    // bytes 06 04 42 33 00 06 set verify to 0x42330006. An empty list passes this check and
    // returns the codes at their initial values.
    if (length % 6 != 0)
        return std::nullopt;
    PinPadCodes codes;
    for (std::size_t at = 0; at + 6 <= length; at += 6) {
        const std::uint32_t code = std::uint32_t(answer[at + 2]) << 24 | std::uint32_t(answer[at + 3]) << 16 |
                                   std::uint32_t(answer[at + 4]) << 8 | answer[at + 5];
        if (answer[at] == 0x06)
            codes.verify = code;
        else if (answer[at] == 0x07)
            codes.modify = code;
    }
    return codes;
}

bool IsMakerFirmware(const unsigned char* answer, std::size_t length)
{
    static const unsigned char identity[] = {0x81, 0x04, 0x5A, 0x4F, 0x30, 0x31};
    // The length is compared first, so std::equal does not read past a shorter answer.
    return length == sizeof identity && std::equal(identity, identity + sizeof identity, answer);
}

std::optional<std::string> ParseReaderSerial(const unsigned char* answer, std::size_t length)
{
    // This also keeps length - 5 below from wrapping around. The text after the five leading bytes
    // ends at a zero byte or at the end of the answer.
    if (length <= 5)
        return std::nullopt;
    const char* text = reinterpret_cast<const char*>(answer + 5);
    std::size_t size = 0;
    while (size < length - 5 && text[size] != '\0')
        ++size;
    return std::string(text, size);
}

std::optional<std::string> ParseFirmwareChecksum(const unsigned char* answer, std::size_t length)
{
    if (length <= 2)
        return std::nullopt;
    std::string text;
    char pair[4];
    for (std::size_t i = 2; i < length; ++i) {
        // Two hex digits, a space and the terminator fill the four places exactly. The bytes 0A FF
        // give "0A FF " with a space at the end.
        std::snprintf(pair, sizeof pair, "%02X ", answer[i]);
        text += pair;
    }
    return text;
}

} // namespace quillbay
