// The PIN rules of the card layer: blocks, the PIN pad's structures and the answers' meanings.
#include <gtest/gtest.h>

#include "pin_pad.h"

using namespace quillbay;

namespace {

// Feeds fixed bytes and texts to the PIN functions and compares the results; the tests share no
// state. They follow a PIN's path: text to block, the structures with which a PIN pad verifies or
// changes it, then the meaning of the status bytes or error code that comes back. The last test
// covers what a reader tells about itself: its features, firmware, serial and checksum.
TEST(PinRules, BlocksOfSixToEightCharactersUpperCasedAndPadded)
{
    // Six and eight characters are the accepted limits, with five, nine and none just outside.
    // "123456" fills six bytes and leaves two of 0xFF; eight letters leave no padding.
    struct Case {
        std::string pin;
        bool accepted;
        std::array<unsigned char, 8> block;
    } cases[] = {
        {"123456", true, {'1', '2', '3', '4', '5', '6', 0xFF, 0xFF}},
        {"abcdefgh", true, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}},
        {"12345", false, {}},
        {"123456789", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        PinBlock block;
        std::optional<int> failure = MakePinBlock(c.pin, block);
        EXPECT_EQ(!failure.has_value(), c.accepted) << c.pin;
        // A refused PIN has no block to compare, so its empty `block` entry in the table is not
        // looked at.
        if (failure) {
            EXPECT_EQ(*failure, PIN_E_BAD_LENGTH) << c.pin;
            continue;
        }
        EXPECT_EQ(block.bytes(), c.block) << c.pin;
        block.wipe();
        EXPECT_EQ(block.bytes(), (std::array<unsigned char, 8>{})) << "wiped";
    }
    std::string pin = "654321";
    WipePin(pin);
    EXPECT_TRUE(pin.empty());
}

TEST(PinRules, PinPadStructures)
{
    std::vector<unsigned char> verify = PinVerifyStructure();
    ASSERT_EQ(verify.size(), 32u);
    // The command starts at byte 19 and takes 13 bytes, five of header and eight of PIN block: 19
    // + 13 = 32, the size checked above.
    EXPECT_EQ(verify[15], 13) << "ulDataLength";
    EXPECT_EQ((std::vector<unsigned char>(verify.begin() + 19, verify.begin() + 24)),
              (std::vector<unsigned char>{0x00, 0x20, 0x00, 0x82, 0x08}));
    // The same command length sits behind a longer head here: 24 + 13 = 37.
    std::vector<unsigned char> modify = PinModifyStructure();
    ASSERT_EQ(modify.size(), 37u);
    // Bytes 7 and 8 form one little-endian word, 0x0608: the longest PIN in the low byte, the
    // shortest in the high one. They match the six to eight characters of the PIN block.
    EXPECT_EQ(modify[7], 0x08);
    EXPECT_EQ(modify[8], 0x06) << "at least 6 digits";
    EXPECT_EQ(modify[9], 0x01) << "the new PIN typed twice";
    EXPECT_EQ(modify[20], 13);
    EXPECT_EQ((std::vector<unsigned char>(modify.begin() + 24, modify.begin() + 29)),
              (std::vector<unsigned char>{0x00, 0x24, 0x01, 0x82, 0x08}));
}

TEST(PinRules, AnswersOfCardAndPinPad)
{
    // The low digit of 63 Cx is the number of tries left: C2 gives 2, C0 means blocked, and C5 is
    // refused as fatal with 0 tries. The 64 xx and 6B 80 answers have a meaning of their own only
    // when they come from the PIN pad.
    struct Case {
        std::vector<unsigned char> answer;
        PinResult card; // VERIFY on a plain reader
        PinResult pad;  // the PIN pad's answer
        int tries;
    } cases[] = {
        {{0x90, 0x00}, PIN_OK, PIN_OK, 0},
        {{0x63, 0x00}, PIN_E_BAD_VALUE, PIN_E_BAD_VALUE, 0},
        {{0x63, 0xC2}, PIN_E_BAD_VALUE, PIN_E_BAD_VALUE, 2},
        {{0x63, 0xC0}, PIN_E_CARD_BLOCKED, PIN_E_CARD_BLOCKED, 0},
        {{0x63, 0xC5}, PIN_E_FATAL, PIN_E_FATAL, 0},
        {{0x69, 0x83}, PIN_E_CARD_BLOCKED, PIN_E_CARD_BLOCKED, 0},
        {{0x64, 0x00}, PIN_E_FATAL, PIN_E_TIMEOUT, 0},
        {{0x64, 0x01}, PIN_E_FATAL, PIN_E_CANCELLED, 0},
        {{0x64, 0x02}, PIN_E_FATAL, PIN_E_BAD_VALUE, 0},
        {{0x64, 0x03}, PIN_E_FATAL, PIN_E_BAD_LENGTH, 0},
        {{0x6B, 0x80}, PIN_E_FATAL, PIN_E_CHANGE_INVALID, 0},
        {{0x01, 0x90, 0x00}, PIN_OK, PIN_OK, 0}, // the last two bytes count
    };
    for (const Case& c : cases) {
        int cardTries = -1;
        const std::size_t n = c.answer.size();
        EXPECT_EQ(MapVerifyStatus(c.answer[n - 2], c.answer[n - 1], cardTries), c.card);
        // Starting at -1 shows that the function sets the count itself, also where the expected
        // value is 0.
        int padTries = -1;
        EXPECT_EQ(MapPinPadAnswer(c.answer, padTries), c.pad);
        EXPECT_EQ(padTries, c.tries);
    }
    int tries = -1;
    EXPECT_EQ(MapPinPadAnswer({0x90}, tries), PIN_E_FATAL) << "shorter than two bytes";

    struct Failure {
        std::uint32_t code;
        PinResult result;
    } failures[] = {{0x80100002, PIN_E_CANCELLED}, {0x8010000A, PIN_E_CANCELLED}, {0x80100008, PIN_E_BAD_LENGTH},
                    {121, PIN_E_NO_CARD},          {0x80100069, PIN_E_NO_CARD},   {0x80100017, PIN_E_FATAL}};
    for (const Failure& f : failures)
        EXPECT_EQ(MapPinPadFailure(f.code), f.result) << std::hex << f.code;

    // Results without a name come back as their decimal number, as 11 and -1 show.
    EXPECT_EQ(PinResultText(5), "PIN_E_BAD_VALUE");
    EXPECT_EQ(PinResultText(10), "PIN_E_CHANGE_INVALID");
    EXPECT_EQ(PinResultText(11), "11");
    EXPECT_EQ(PinResultText(-1), "-1");
}

TEST(ReaderAnswers, FeatureListFirmwareSerialAndChecksum)
{
    // Four entries of six bytes: a tag, the length 4 and a big-endian value. Tag 06 fills
    // `verify`, tag 07 fills `modify`, and 06 comes twice, first with 0x00312030.
    const unsigned char features[] = {0x06, 0x04, 0x00, 0x31, 0x20, 0x30, 0x0A, 0x04, 0x00, 0x31, 0x20, 0x34,
                                      0x07, 0x04, 0x00, 0x31, 0x20, 0x31, 0x06, 0x04, 0x00, 0x31, 0x20, 0x32};
    std::optional<PinPadCodes> codes = ParseFeatureList(features, sizeof features);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->verify, 0x00312032u) << "a later entry of the same tag replaces the earlier";
    EXPECT_EQ(codes->modify, 0x00312031u);
    EXPECT_TRUE(codes->isPinPad());
    // Two whole entries and one byte over, which refuses the whole list instead of keeping the
    // first two.
    EXPECT_FALSE(ParseFeatureList(features, 13)) << "13 bytes: inconsistent";
    codes = ParseFeatureList(features, 6);
    ASSERT_TRUE(codes);
    EXPECT_FALSE(codes->isPinPad()) << "verify without modify is no PIN pad";

    // The seventh byte is there so that the same bytes can be offered with a wrong length.
    const unsigned char maker[] = {0x81, 0x04, 0x5A, 0x4F, 0x30, 0x31, 0x00};
    EXPECT_TRUE(IsMakerFirmware(maker, 6));
    EXPECT_FALSE(IsMakerFirmware(maker, 7)) << "exactly 6 bytes";
    const unsigned char other[] = {0x81, 0x04, 0x5A, 0x4F, 0x30, 0x32};
    EXPECT_FALSE(IsMakerFirmware(other, 6));

    // The serial begins at the sixth byte and runs to a zero or to the end, so five bytes hold
    // none.
    struct SerialCase {
        std::vector<unsigned char> answer;
        std::optional<std::string> serial;
    } serials[] = {
        {{0, 0, 0, 0, 0, '1', '2', '3', '4', 0}, "1234"},
        {{0, 0, 0, 0, 0, '9', '8', '7'}, "987"}, // no terminator: the answer's end bounds it
        {{0, 0, 0, 0, 0}, std::nullopt},
    };
    for (const SerialCase& c : serials)
        EXPECT_EQ(ParseReaderSerial(c.answer.data(), c.answer.size()), c.serial);

    // The first two bytes are skipped and each later one becomes two hex digits and a space, hence
    // the space at the end.
    const unsigned char checksum[] = {0x00, 0x00, 0x1A, 0x2B};
    EXPECT_EQ(ParseFirmwareChecksum(checksum, sizeof checksum), "1A 2B ");
    EXPECT_EQ(ParseFirmwareChecksum(checksum, 2), std::nullopt);
}

} // namespace
