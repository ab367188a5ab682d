// Card types by ATR, APDU building and the command exchange against a scripted card.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "fake_card.h"
#include "win/errors.h"
#include "win/testing/private_machine.h"
#include "zorvak/card/card_layout.h"

using namespace win;
using cardtest::Bytes;
using cardtest::FakeCard;

namespace {

// Copies n bytes into a vector, so that raw arrays compare by content and a mismatch prints both
// sides. The length is taken on trust: data must have at least n readable bytes.
Bytes bytesOf(const BYTE* data, std::size_t n)
{
    return Bytes(data, data + n);
}

// Sends each ATR through the chain a connection depends on: ATR to card name, card name to card
// type, and separately ATR to the 512-bit flag. The near misses (one changed byte, one extra byte)
// pin down that a name needs the exact bytes and the exact length.
TEST(CardTypes, FromAtrTable)
{
    Bytes v53 = bytesOf(ATR_CARDOS_V53, sizeof ATR_CARDOS_V53);
    Bytes otherHistory = v53;
    otherHistory[10] = 'X'; // "XORVAK01"
    Bytes longerM4 = bytesOf(ATR_CARDOS_M4, sizeof ATR_CARDOS_M4);
    longerM4.push_back(0x00);
    // The two old cards share their first eight bytes and differ after them. Neither has a name,
    // yet both count as 512-bit, and so does the three-byte row below, so 3B BF 11 alone is enough
    // for that flag.
    Bytes old512a = {0x3B, 0xBF, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73, 0xC9, 0x01, 0x02};
    Bytes old512b = {0x3B, 0xBF, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73, 0xFD};
    // The second byte, 08, announces no interface bytes and eight historical characters, here
    // ZORVAKT0. With no protocol named, such a card speaks T=0, and no check byte follows.
    Bytes t0 = {0x3B, 0x08, 'Z', 'O', 'R', 'V', 'A', 'K', 'T', '0'};
    struct Row {
        const char* what;
        Bytes atr;
        // Null means that no name may be found for the ATR.
        const char* name;
        CardType type;
        bool is512;
    } rows[] = {
        {"CardOS M4", bytesOf(ATR_CARDOS_M4, sizeof ATR_CARDOS_M4), CARD_NAME_CARDOS, 12, false},
        {"CardOS 68K", bytesOf(ATR_CARDOS_68K, sizeof ATR_CARDOS_68K), CARD_NAME_CARDOS_68K, 14, false},
        {"CardOS V5.3", v53, CARD_NAME_CARDOS_V53, 15, false},
        {"SAMOS", bytesOf(ATR_SAMOS, sizeof ATR_SAMOS), CARD_NAME_SAMOS, 12, true},
        {"V5.3 with other history", otherHistory, nullptr, 12, false},
        {"M4 with a trailing byte", longerM4, nullptr, 12, false},
        {"old 512-bit card", old512a, nullptr, 12, true},
        {"other old 512-bit card", old512b, nullptr, 12, true},
        {"T=0 test card", t0, nullptr, 12, false},
        {"first bytes of an old card only", Bytes{0x3B, 0xBF, 0x11}, nullptr, 12, true},
    };
    for (const auto& r : rows) {
        const char* name = CardNameFromAtr(r.atr.data(), static_cast<DWORD>(r.atr.size()));
        if (r.name) {
            ASSERT_NE(name, nullptr) << r.what;
            EXPECT_STREQ(name, r.name) << r.what;
        } else {
            EXPECT_EQ(name, nullptr) << r.what;
        }
        // name is null for the unmatched rows, so this also fixes that a null name gives type 12.
        // Type 12 therefore does not identify a CardOS M4: SAMOS and unknown cards get it too.
        EXPECT_EQ(CardTypeFromCardName(name), r.type) << r.what;
        EXPECT_EQ(IsZorvak512BitAtr(r.atr.data(), static_cast<DWORD>(r.atr.size())), r.is512) << r.what;
    }
    // The V5.3 ATR's last byte is the exclusive-or of all bytes after the first.
    BYTE check = 0;
    // Writing i + 1 < size() leaves out the last byte without computing size() - 1, which would
    // wrap round for an empty vector.
    for (std::size_t i = 1; i + 1 < v53.size(); ++i) {
        check ^= v53[i];
    }
    EXPECT_EQ(check, v53.back());
    // The supported types are separate values and not a range: 13 lies between 12 and 14 and is
    // refused below, and 31 is accepted while 30 is not.
    for (CardType t : {12, 14, 15, 31}) {
        EXPECT_TRUE(IsSupportedCardType(t));
    }
    for (CardType t : {0, 13, 16, 30, -1}) {
        EXPECT_FALSE(IsSupportedCardType(t));
    }
}

TEST(Apdu, BuildersAndPaths)
{
    BYTE path[6];
    // Each file identifier takes two bytes, high byte first, so three of them give 6 bytes and
    // 0x0012 ends as 00 12.
    EXPECT_EQ(BuildCardPath(0x0FFF, 0x1300, 0x0012, path), 6u);
    EXPECT_EQ(bytesOf(path, 6), (Bytes{0x0F, 0xFF, 0x13, 0x00, 0x00, 0x12}));
    // CARD_FID_NONE adds no bytes, and the return value is the length in bytes. With all three
    // absent the length is 0, which is a valid result here and not an error.
    EXPECT_EQ(BuildCardPath(0x0FFF, CARD_FID_NONE, CARD_FID_NONE, path), 2u);
    EXPECT_EQ(BuildCardPath(CARD_FID_NONE, CARD_FID_NONE, CARD_FID_NONE, path), 0u);

    // Large enough for the longest command below, which takes 266 bytes.
    BYTE out[300];
    BYTE data[257];
    data[0] = 0x00;
    std::memset(data + 1, 0x01, 256);
    // Private-key operation of a 256-byte block: extended form.
    DWORD n = BuildExtendedApdu(0x00, 0x2A, 0x80, 0x86, true, 257, data, true, 256, out);
    // 266 bytes: 4 of header, 3 for the extended length (00, then 257 as 01 01), 257 of data and 2
    // for Le. The 257 data bytes are one leading 00 plus the 256-byte block.
    ASSERT_EQ(n, 4u + 3 + 257 + 2);
    EXPECT_EQ(bytesOf(out, 8), (Bytes{0x00, 0x2A, 0x80, 0x86, 0x00, 0x01, 0x01, 0x00}));
    // The last data byte 01, then Le 256 as 01 00.
    EXPECT_EQ(bytesOf(out + n - 3, 3), (Bytes{0x01, 0x01, 0x00}));
    // Le 256 with 255 data bytes stays short with a trailing 00.
    n = BuildShortApdu(0x00, 0x2A, 0x80, 0x86, true, 255, data, true, 256, out);
    ASSERT_EQ(n, 4u + 1 + 255 + 1);
    EXPECT_EQ(out[4], 0xFF);
    // A short Le has one byte, so 256 does not fit and is written as 00.
    EXPECT_EQ(out[n - 1], 0x00);
    // Le only, extended: 00 Le(2).
    n = BuildExtendedApdu(0x00, 0xB0, 0x01, 0x00, false, 0, nullptr, true, 300, out);
    // Without data the 00 that marks the extended form stands directly before Le, and 300 is
    // 0x012C.
    EXPECT_EQ(bytesOf(out, n), (Bytes{0x00, 0xB0, 0x01, 0x00, 0x00, 0x01, 0x2C}));
    // No data, no Le.
    n = BuildShortApdu(0x00, 0x22, 0xF3, 0x01, false, 0, nullptr, false, 0, out);
    EXPECT_EQ(bytesOf(out, n), (Bytes{0x00, 0x22, 0xF3, 0x01}));

    // Preset to a value that no check below expects, so that the 0 after a one-byte answer is seen
    // to be written by CheckStatusWord. One byte is too short to hold a status word.
    WORD sw = 0xFFFF;
    BYTE one[1] = {0x90};
    EXPECT_FALSE(CheckStatusWord(one, 1, &sw));
    EXPECT_EQ(sw, 0);
    // The status word is the last two bytes, whatever data comes before it: 01 is data here and 90
    // 00 the status.
    BYTE ok[3] = {0x01, 0x90, 0x00};
    EXPECT_TRUE(CheckStatusWord(ok, 3, &sw));
    EXPECT_EQ(sw, 0x9000);
    BYTE refused[2] = {0x6A, 0x82};
    EXPECT_FALSE(CheckStatusWord(refused, 2, &sw));
    EXPECT_EQ(sw, 0x6A82);
}

// Builds a card answer of n equal data bytes followed by the status word, high byte first. The
// result is n + 2 bytes long, which is why a read of 16 bytes expects a length of 18.
Bytes withSw(std::size_t n, BYTE fill, WORD sw = 0x9000)
{
    Bytes b(n, fill);
    b.push_back(static_cast<BYTE>(sw >> 8));
    b.push_back(static_cast<BYTE>(sw & 0xFF));
    return b;
}

struct TransmitCase {
    const char* name;
    // 1 is T=0 and 2 is T=1, as in the PC/SC constants; 4 is neither.
    std::uint64_t protocol;
    BYTE ins;
    DWORD le;
    // Capacity reported to CardTransmit. It must also hold the two status bytes, so 256 data bytes
    // need 258.
    DWORD bufferSize;
    // Each answer is the bytes of the card and the result code of the transmission, 0 when it went
    // through.
    std::vector<cardtest::Answer> answers;
    DWORD expected;
    DWORD expectedLength;                // response length on success
    std::vector<Bytes> expectedCommands; // commands sent, in order
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of TransmitCase.
// Without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const TransmitCase& c, std::ostream* os)
{
    *os << c.name;
}

class Transmit : public win::testing::MachineTest, public ::testing::WithParamInterface<TransmitCase> {};

TEST_P(Transmit, Table)
{
    const TransmitCase& c = GetParam();
    FakeCard fake;
    fake.protocol = c.protocol;
    CardConnection connection = fake.connect();
    for (const auto& a : c.answers) {
        fake.answers.push_back(a);
    }
    // The 16 bytes of 0xEE past the reported capacity are a guard zone that the loop below checks
    // for writes.
    std::vector<BYTE> buffer(c.bufferSize + 16, 0xEE);
    // Goes in as the capacity and comes back as the length of the answer.
    DWORD size = c.bufferSize;
    // Sends no data and sets P1 P2 to 00 10, so the first command of a row is 00 INS 00 10
    // followed by Le.
    DWORD rc = CardTransmit(connection, "test step", c.ins, 0x00, 0x10, false, 0, nullptr, true, c.le, buffer.data(),
                            &size);
    EXPECT_EQ(rc, c.expected) << c.name;
    if (c.expected == 0) {
        EXPECT_EQ(size, c.expectedLength) << c.name;
        WORD sw = 0;
        EXPECT_TRUE(CheckStatusWord(buffer.data(), size, &sw)) << c.name;
    }
    for (std::size_t i = c.bufferSize; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], 0xEE) << c.name << ": written past the caller's buffer";
    }
    // Compares number and order as well as bytes, so a retry or GET RESPONSE that should not
    // happen fails the case.
    EXPECT_EQ(fake.sent, c.expectedCommands) << c.name;
    fake.release();
}

const BYTE kRead = INS_READ_BINARY;

// A 6C 08 to READ BINARY is answered by one repeat with Le 08, giving 8 + 2 = 10 bytes; a second
// 6C, or a 6C to another instruction, is a refusal. An offer of 00 means 256 bytes, which a
// 40-byte buffer cannot take, so nothing more is sent. Under T=0, 61 10 is fetched with 00 C0 00
// 00 10 and must bring exactly 16 bytes plus status; under T=1 the same 61 10 is a refusal.
// Protocol 4 fails before any command goes out.
INSTANTIATE_TEST_SUITE_P(
    Cases, Transmit,
    ::testing::Values(
        TransmitCase{"plain_read", 2, kRead, 16, 258, {{withSw(16, 0xAB), 0}}, 0, 18, {{0x00, kRead, 0x00, 0x10, 0x10}}},
        TransmitCase{"wrong_length_retried_with_offered_count",
                     2,
                     kRead,
                     16,
                     258,
                     {{{0x6C, 0x08}, 0}, {withSw(8, 0x11), 0}},
                     0,
                     10,
                     {{0x00, kRead, 0x00, 0x10, 0x10}, {0x00, kRead, 0x00, 0x10, 0x08}}},
        TransmitCase{"wrong_length_twice_is_a_refusal",
                     2,
                     kRead,
                     16,
                     258,
                     {{{0x6C, 0x08}, 0}, {{0x6C, 0x04}, 0}},
                     NTE_BAD_DATA,
                     0,
                     {{0x00, kRead, 0x00, 0x10, 0x10}, {0x00, kRead, 0x00, 0x10, 0x08}}},
        TransmitCase{"wrong_length_offer_larger_than_buffer",
                     2,
                     kRead,
                     16,
                     40,
                     {{{0x6C, 0x00}, 0}},
                     NTE_BAD_DATA,
                     0,
                     {{0x00, kRead, 0x00, 0x10, 0x10}}},
        TransmitCase{"wrong_length_to_another_command_is_a_refusal",
                     2,
                     0xCA,
                     16,
                     258,
                     {{{0x6C, 0x08}, 0}},
                     NTE_BAD_DATA,
                     0,
                     {{0x00, 0xCA, 0x00, 0x10, 0x10}}},
        TransmitCase{"t0_get_response_61_10",
                     1,
                     kRead,
                     16,
                     258,
                     {{{0x61, 0x10}, 0}, {withSw(16, 0x22), 0}},
                     0,
                     18,
                     {{0x00, kRead, 0x00, 0x10, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x10}}},
        TransmitCase{"t0_get_response_61_00_is_256_bytes",
                     1,
                     kRead,
                     16,
                     258,
                     {{{0x61, 0x00}, 0}, {withSw(256, 0x33), 0}},
                     0,
                     258,
                     {{0x00, kRead, 0x00, 0x10, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x00}}},
        TransmitCase{"t0_get_response_larger_than_the_caller_buffer",
                     1,
                     kRead,
                     16,
                     100,
                     {{{0x61, 0x00}, 0}, {withSw(256, 0x33), 0}},
                     SCARD_E_INSUFFICIENT_BUFFER,
                     0,
                     {{0x00, kRead, 0x00, 0x10, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x00}}},
        TransmitCase{"t0_get_response_of_another_length",
                     1,
                     kRead,
                     16,
                     258,
                     {{{0x61, 0x10}, 0}, {withSw(4, 0x22), 0}},
                     NTE_SYS_ERR,
                     0,
                     {{0x00, kRead, 0x00, 0x10, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x10}}},
        TransmitCase{"t0_get_response_transmit_failure",
                     1,
                     kRead,
                     16,
                     258,
                     {{{0x61, 0x10}, 0}, {{}, static_cast<std::int64_t>(SCARD_W_REMOVED_CARD)}},
                     SCARD_W_REMOVED_CARD,
                     0,
                     {{0x00, kRead, 0x00, 0x10, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x10}}},
        TransmitCase{"t1_61_10_is_a_refusal",
                     2,
                     kRead,
                     16,
                     258,
                     {{{0x61, 0x10}, 0}},
                     NTE_BAD_DATA,
                     0,
                     {{0x00, kRead, 0x00, 0x10, 0x10}}},
        TransmitCase{"one_byte_answer", 2, kRead, 16, 258, {{{0x90}, 0}}, NTE_BAD_DATA, 0, {{0x00, kRead, 0x00, 0x10, 0x10}}},
        TransmitCase{"refusal", 2, kRead, 16, 258, {{{0x6A, 0x82}, 0}}, NTE_BAD_DATA, 0, {{0x00, kRead, 0x00, 0x10, 0x10}}},
        TransmitCase{"card_removed",
                     2,
                     kRead,
                     16,
                     258,
                     {{{}, static_cast<std::int64_t>(SCARD_W_REMOVED_CARD)}},
                     SCARD_W_REMOVED_CARD,
                     0,
                     {{0x00, kRead, 0x00, 0x10, 0x10}}},
        TransmitCase{"corrupted_protocol", 4, kRead, 16, 258, {}, NTE_FAIL, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// NTE_BAD_DATA alone does not say why the card refused. The status word stays in the buffer with
// size 2, so that a caller can read the tries left from it: 63 C2 means two.
TEST(Transmit, RefusalLeavesTheStatusWordInTheBuffer)
{
    // A plain TEST does not use the Transmit fixture class, so the private machine is made here.
    win::testing::PrivateMachine machine;
    FakeCard fake;
    CardConnection connection = fake.connect();
    fake.answer({0x63, 0xC2});
    BYTE buffer[258];
    DWORD size = sizeof buffer;
    EXPECT_EQ(CardTransmit(connection, "Verify PIN", INS_VERIFY, 0x00, 0x82, true, 0, nullptr, false, 0, buffer, &size),
              NTE_BAD_DATA);
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(buffer[0], 0x63);
    EXPECT_EQ(buffer[1], 0xC2);
    fake.release();
}

TEST(Transmit, ReadBinaryInPiecesAndShortFiles)
{
    win::testing::PrivateMachine machine;
    FakeCard fake;
    CardConnection connection = fake.connect();
    // A 2048-bit user key: 263 bytes in pieces of 252 and 11 at offsets 0 and 252.
    fake.answer(withSw(252, 0x01));
    fake.answer(withSw(11, 0x02));
    Bytes out(263);
    // The reads are cut at 252 bytes, and the offset travels in P1 P2: 252 is 00 FC in the second
    // command, which asks for the remaining 263 - 252 = 11 bytes (0B).
    EXPECT_EQ(CardReadBinary(connection, "reading of User PK (several APDU)", 0, 263, out.data()), 0u);
    ASSERT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.sent[0], (Bytes{0x00, 0xB0, 0x00, 0x00, 0xFC}));
    EXPECT_EQ(fake.sent[1], (Bytes{0x00, 0xB0, 0x00, 0xFC, 0x0B}));
    // The last byte of the first piece and the first byte of the second. They would differ if the
    // status word of the first answer were left between the pieces.
    EXPECT_EQ(out[251], 0x01);
    EXPECT_EQ(out[252], 0x02);
    // A file shorter than asked is a failure, never a success with bytes missing.
    fake.sent.clear();
    fake.answer({0x6C, 0x05});
    fake.answer(withSw(5, 0x03));
    Bytes shortOut(18, 0);
    // The repeat with Le 05 succeeds as an exchange, but it brings 5 bytes where 18 were asked
    // for, and CardReadBinary has to turn that into an error.
    EXPECT_EQ(CardReadBinary(connection, "reading of System EF", 0, 18, shortOut.data()), NTE_BAD_DATA);
    fake.release();
}

} // namespace
