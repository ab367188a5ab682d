// The card layer against a scripted smart-card service: the APDUs it sends, how it reads the
// card's answers (PIN status words, PIN-pad results, short answers), the ATR it accepts and
// the reader search.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "card_reader.h"
#include "chip_card.h"
#include "fake_card.h"
#include "registry_fixture.h"
#include "testbed/pki/pki.h"
#include "win/errors.h"

using namespace win;
using namespace zorvak;
using cardtest::Bytes;
using cardtest::FakeCard;

namespace {

// Upper case and two digits a byte, so 0xA4 gives "A4" and 0x0F gives "0F". The expected command
// strings are compared as text and must be written in the same form.
std::string hex(const Bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (BYTE x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// Appends the status word 90 00 that ends a successful card answer. ok() alone stands for a
// command that returns no data, ok(data) for a read.
Bytes ok(Bytes data = {})
{
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

// Builds the 112 bytes (0x70) that the command 00B0000070 reads from the public zone. The CA key
// hash fills bytes 2 to 21 and the card id starts at 22, so a hash longer than 20 bytes would be
// partly overwritten by the id. The rows below use keySize 1 for a 2048-bit key and 0 for a
// 1024-bit one.
Bytes fpbWith(BYTE keySize, BYTE keyFlags, const Bytes& caHash = Bytes(20, 0xAB), const std::string& cardId = "100000000001")
{
    Bytes fpb(112, 0);
    std::copy(caHash.begin(), caHash.end(), fpb.begin() + 2);
    std::copy(cardId.begin(), cardId.end(), fpb.begin() + 22);
    fpb[35] = keySize;
    fpb[46] = keyFlags;
    return fpb;
}

// The status starts at byte 0 and the card id at byte 50. VerifyPin holds this id against the one
// at byte 22 of fpbWith's block, so a test of a successful login must give both the same id.
Bytes rpbWith(const std::string& status, const std::string& cardId)
{
    Bytes rpb(112, 0);
    std::copy(status.begin(), status.end(), rpb.begin());
    std::copy(cardId.begin(), cardId.end(), rpb.begin() + 50);
    return rpb;
}

// Joins one scripted card service with one ChipCard. A test queues answers in the order the card
// would give them, calls connect(), runs an operation and compares what the fake recorded. The
// table loops clear or replace the scripts and records they use, so that one row cannot feed the
// next.
class KindlerCard : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // The reader list is a multi-string: each name ends with a NUL and one more NUL ends the
        // list. They are added as single characters because a string built from a literal stops at
        // its first NUL.
        fake.readers = std::string("Fake Reader 00 00") + '\0' + '\0';
    }
    void connect(CardType type = CARD_TYPE_CARDOS_V53) { chip.connection() = fake.connect(type); }
    std::vector<std::string> sent() const
    {
        std::vector<std::string> s;
        for (const auto& c : fake.sent) {
            s.push_back(hex(c));
        }
        return s;
    }
    /// The service CA of environment "acc" in a private CA folder; returns its key hash.
    Bytes installServiceCa()
    {
        auto h = kindlertest::installServiceCa(caFolder.path().toStdString()).caKeyHash();
        return Bytes(h.begin(), h.end());
    }

    FakeCard fake;
    ChipCard chip;
    QTemporaryDir caFolder;
};

// Compares the whole list of commands, so a missing, additional or reordered command fails a row
// just as a wrong byte does.
TEST_F(KindlerCard, SendsTheCommandsOfEachOperation)
{
    // In the private-key rows a 00 byte goes in front of the block. 256 + 1 = 257 bytes need the
    // extended length form, 000101, with 0100 (256) as the expected answer length. 128 + 1 = 129
    // bytes fit the short form, 81, with 80 (128) expected.
    Bytes block128(128, 0x11);
    Bytes block256(256, 0x22);
    BYTE out[256];
    struct Row {
        const char* what;
        std::vector<Bytes> answers;
        std::function<void(ChipCard&)> run;
        std::vector<std::string> expected;
    } rows[] = {
        {"public zone read", {ok(), ok(fpbWith(1, 0))},
         [](ChipCard& c) { EXPECT_EQ(c.RetrieveNotPinProtectedData(), 0u); },
         {"00A40800060FFF130000" "12", "00B0000070"}},
        {"public zone write", {ok(), ok()},
         [](ChipCard& c) {
             NotPinProtectedData block{};
             // Byte 65 is the last one the expected write carries: 0x42 is 66 bytes, 65 of them
             // zero (130 digits), then 01. A block sent shorter or shifted would lose or move that
             // 01.
             block[65] = 1;
             EXPECT_EQ(c.WriteNotPinProtectedData(c.connection(), block), 0u);
         },
         {"00A40800060FFF1300" "0012", "00D6000042" + std::string(130, '0') + "01"}},
        {"activation mark", {ok(), ok()}, [](ChipCard& c) { EXPECT_TRUE(c.MarkCardActivatedPPR()); },
         {"00A40800060FFF1300" "0013", "00D6000003393939"}},
        {"2048-bit public key in PKeys2", {ok(), ok(fpbWith(1, 0x04)), ok(), ok(Bytes(255, 0x01)), ok(Bytes(8, 0x01))},
         [](ChipCard& c) {
             // The key file is read in two parts: 255 bytes (FF) from offset 0, then 8 from offset
             // 0x00FF. Of these 263 bytes 256 are returned as the modulus, so 7 belong to the
             // encoding around it.
             BYTE modulus[256];
             DWORD length = 0;
             EXPECT_EQ(Call_GetPublicKey(c.connection(), modulus, &length), 0u);
             EXPECT_EQ(length, 256u);
         },
         {"00A40800060FFF130000" "12", "00B0000070", "00A40800060FFF11001011", "00B00000FF", "00B000FF08"}},
        {"1024-bit public key", {ok(), ok(fpbWith(0, 0)), ok(), ok(Bytes(135, 0x01))},
         [](ChipCard& c) {
             // Here one read is enough: 0x87 is 135 bytes, again 7 more than the 128 of the
             // modulus.
             BYTE modulus[256];
             DWORD length = 0;
             EXPECT_EQ(Call_GetPublicKey(c.connection(), modulus, &length), 0u);
             EXPECT_EQ(length, 128u);
         },
         {"00A40800060FFF130000" "12", "00B0000070", "00A40800060FFF11001011", "00B0000087"}},
        {"2048-bit private-key operation", {ok(), ok(), ok(), ok(Bytes(256, 0x33))},
         [&](ChipCard& c) { EXPECT_EQ(Call_PrivateKeyExponentiation(c.connection(), block256.data(), out, 256), 0u); },
         {"00A40800040FFF1100", "0022F301", "002241B8098401059501408001" "08",
          "002A8086000101" "00" + hex(block256) + "0100"}},
        {"1024-bit private-key operation", {ok(), ok(), ok(), ok(Bytes(128, 0x33))},
         [&](ChipCard& c) { EXPECT_EQ(Call_PrivateKeyExponentiation(c.connection(), block128.data(), out, 128), 0u); },
         {"00A40800040FFF1100", "0022F301", "002241B8098401059501408001" "08", "002A808681" "00" + hex(block128) + "80"}},
        {"PIN change on a plain reader upper-cases and pads", {ok(), ok(), ok()},
         [](ChipCard& c) {
             // The old PIN is verified first, as 41 42 43 31 32 33 and two FF. The new one has
             // nine characters and eight go out, 58 59 5A 37 38 39 41 42, so it gets no padding.
             // The change command carries the new PIN alone.
             c.setPin("abc123");
             EXPECT_TRUE(c.ModifyPin_NonPPR("xyz789abc", nullptr));
         },
         {"00A40800020FFF", "0020008208414243313233FFFF", "002401820858595A3738394142"}},
        {"PIN verification for the signing engine", {ok(), ok()},
         [](ChipCard& c) {
             // Six bytes are handed over and eight are sent: the function itself adds the two FF.
             const BYTE pin[] = {'1', '2', '3', '4', '5', '6'};
             EXPECT_EQ(Call_PIN_Verif(c.connection(), pin, sizeof pin), PIN_OK);
         },
         {"00A40800020FFF", "0020008208313233343536FFFF"}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        fake.sent.clear();
        fake.answers.clear();
        for (auto& a : r.answers) {
            fake.answer(a);
        }
        connect();
        r.run(chip);
        EXPECT_EQ(sent(), r.expected);
        fake.release();
    }
}

TEST_F(KindlerCard, AShortPrivateKeyAnswerIsPaddedInFront)
{
    connect();
    // One byte short of the 256 asked for, as when the result begins with a zero byte that the
    // card leaves out. The number stays the same only if the zero is put back in front.
    Bytes answer(255, 0x44);
    for (Bytes a : {ok(), ok(), ok(), ok(answer)}) {
        fake.answer(a);
    }
    Bytes block(256, 0x01);
    // Filled with 0xEE so that the 00 expected at out[0] must have been written by the call.
    Bytes out(256, 0xEE);
    ASSERT_EQ(Call_PrivateKeyExponentiation(chip.connection(), block.data(), out.data(), 256), 0u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), answer);
}

// One answer is queued for each row, and the count of sent commands shows whether a follow-up was
// tried. A service error comes back as its own code, a bad status word as NTE_BAD_DATA. Protocol 4
// is neither T=0 (1) nor T=1 (2) and is refused before anything is sent, hence the count 0.
TEST_F(KindlerCard, AnswersOtherThan9000AreRefusedWithoutFollowUp)
{
    struct {
        const char* what;
        cardtest::Answer answer;
        DWORD protocol;
        DWORD result;
        std::size_t commandsSent;
    } rows[] = {
        {"61 xx gets no GET RESPONSE", {{0x61, 0x10}, 0}, SCARD_PROTOCOL_T1, static_cast<DWORD>(NTE_BAD_DATA), 1},
        {"6C xx is not asked again", {{0x6C, 0x20}, 0}, SCARD_PROTOCOL_T1, static_cast<DWORD>(NTE_BAD_DATA), 1},
        {"one byte", {{0x90}, 0}, SCARD_PROTOCOL_T1, static_cast<DWORD>(NTE_BAD_DATA), 1},
        {"service error", {{}, static_cast<win::scard::NativeResult>(SCARD_W_REMOVED_CARD)}, SCARD_PROTOCOL_T1,
         static_cast<DWORD>(SCARD_W_REMOVED_CARD), 1},
        {"corrupted protocol", {{0x90, 0x00}, 0}, 4, static_cast<DWORD>(NTE_FAIL), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fake.sent.clear();
        fake.answers.clear();
        fake.answers.push_back(r.answer);
        connect();
        // Set after connect(), which assigns the whole connection and would overwrite it.
        chip.connection().activeProtocol = r.protocol;
        BYTE response[1024];
        DWORD length = sizeof response;
        EXPECT_EQ(TransmitAPDUEx(chip.connection(), "reading of FPB EF", 0xB0, 0, 0, false, 0, nullptr, true, 0x70,
                                 response, &length),
                  r.result);
        EXPECT_EQ(fake.sent.size(), r.commandsSent);
        EXPECT_EQ(length, sizeof response); // not updated on failure
        fake.release();
    }
}

// In 63 Cx the digit x is the number of tries left: 63C2 is a wrong PIN with 2 left, while 63C0
// means a blocked card, like 6983. 6300 has no counter and depends on the card type: types 12 and
// 31 take it as a wrong PIN, type 15 as a fatal error.
TEST_F(KindlerCard, PinStatusWordsOnAPlainReader)
{
    struct {
        WORD sw;
        CardType type;
        int pinError;
        int retries;
        int operational;
    } rows[] = {
        {0x9000, 15, PIN_OK, -1, OE_SUCCESS},         {0x63C4, 15, PIN_E_BAD_VALUE, 4, OE_WRONG_PIN},
        {0x63C2, 15, PIN_E_BAD_VALUE, 2, OE_WRONG_PIN}, {0x63C1, 12, PIN_E_BAD_VALUE, 1, OE_WRONG_PIN},
        {0x63C0, 15, PIN_E_CARD_BLOCKED, -1, OE_CARD_BLOCKED}, {0x6983, 14, PIN_E_CARD_BLOCKED, -1, OE_CARD_BLOCKED},
        {0x6300, 15, PIN_E_FATAL, -1, OE_FAILURE},       {0x6300, 12, PIN_E_BAD_VALUE, -1, OE_WRONG_PIN},
        {0x6300, 31, PIN_E_BAD_VALUE, -1, OE_WRONG_PIN},  {0x6A80, 15, PIN_E_FATAL, -1, OE_FAILURE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.sw << " type " << std::dec << r.type);
        fake.answers.clear();
        // Answers the selection that precedes the verification; the status word under test must
        // come second.
        fake.answer(ok());
        fake.answerStatus(r.sw);
        CardConnection c = fake.connect(r.type);
        const BYTE block[] = {'1', '2', '3', '4', '5', '6', 0xFF, 0xFF};
        EXPECT_EQ(Call_PIN_Verif(c, block, 8), r.pinError);
        EXPECT_EQ(_mapToOperationalError("test ", r.pinError), r.operational);
        fake.release();
    }
    // The wizard's own checks come before the card: an unknown type and an absent card.
    CardConnection other = fake.connect(13);
    // Drops the commands recorded by the loop, so that an empty list proves the unknown type was
    // refused before anything was sent.
    fake.sent.clear();
    const BYTE block[] = {'1', '2', '3', '4', '5', '6', 0xFF, 0xFF};
    EXPECT_EQ(Call_PIN_Verif(other, block, 8), PIN_E_FATAL);
    EXPECT_TRUE(fake.sent.empty());
}

// The checks sit on both sides of the PIN command. A foreign CA key hash or a PIN of fewer than
// six characters gives 1 before the card sees a PIN, so no try is used up. The card id can be
// compared only after the PIN was accepted, which is why that row expects 1 although the
// verification was sent.
TEST_F(KindlerCard, VerifyPinChecksTheCaKeyHashThePinLengthAndTheCardId)
{
    Bytes hash = installServiceCa();
    struct {
        const char* what;
        Bytes caHash;
        QString pin;
        std::string rpbCardId;
        WORD verifyStatus;
        int result;
        int retries;
        bool verifySent;
    } rows[] = {
        {"accepted", hash, "abc123", "100000000001", 0x9000, OE_SUCCESS, -1, true},
        {"wrong PIN", hash, "abc123", "100000000001", 0x63C2, OE_WRONG_PIN, 2, true},
        {"card of another environment", Bytes(20, 0x5A), "abc123", "100000000001", 0x9000, 1, -1, false},
        {"PIN too short", hash, "abc12", "100000000001", 0x9000, 1, -1, false},
        {"empty PIN", hash, "", "100000000001", 0x9000, 1, -1, false},
        {"card ids differ", hash, "abc123", "100000000002", 0x9000, 1, -1, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fake.sent.clear();
        fake.answers.clear();
        // Answers in order: select and read the public zone, select before the verification, the
        // verification itself, then select and read the block with the status and the second card
        // id. Rows refused early leave the rest unused.
        for (Bytes a : {ok(), ok(fpbWith(1, 0, r.caHash)), ok()}) {
            fake.answer(a);
        }
        fake.answerStatus(r.verifyStatus);
        fake.answer(ok());
        fake.answer(ok(rpbWith("000", r.rpbCardId)));
        connect();
        ASSERT_EQ(chip.RetrieveNotPinProtectedData(), 0u);
        // Starts at -1, a value the card cannot report, so a row expecting -1 shows that no count
        // was stored.
        int retries = -1;
        EXPECT_EQ(chip.VerifyPin(r.pin, &retries), r.result);
        EXPECT_EQ(retries, r.retries);
        bool verifySent = false;
        for (const auto& c : sent()) {
            verifySent = verifySent || c.rfind("0020008208", 0) == 0;
        }
        EXPECT_EQ(verifySent, r.verifySent);
        if (r.result == OE_SUCCESS) {
            // Commands 0 and 1 read the public zone and 2 is the selection, so the verification is
            // at index 3.
            EXPECT_EQ(sent()[3], "0020008208414243313233FFFF"); // upper-cased, FF-padded
            EXPECT_EQ(chip.cardStatus(), "000");
        }
        fake.release();
    }
}

// A status word from the reader and an error of the service take different paths. Any status word
// sets the retry count, to 0 when it holds none; a service error leaves it at -1. The time-outs
// differ too: 6400 from the keypad gives OE_TIMED_OUT, SCARD_E_TIMEOUT gives OE_CANCELLED.
TEST_F(KindlerCard, PinPadResultsBecomeOperationalErrors)
{
    using win::scard::NativeResult;
    struct {
        const char* what;
        cardtest::Answer control;
        int result;
        int retries;
    } rows[] = {
        {"verified", {{0x90, 0x00}, 0}, OE_SUCCESS, 0},
        {"wrong PIN, 2 left", {{0x63, 0xC2}, 0}, OE_WRONG_PIN, 2},
        {"wrong PIN", {{0x63, 0x00}, 0}, OE_WRONG_PIN, 0},
        {"confirmation differs", {{0x64, 0x02}, 0}, OE_WRONG_PIN, 0},
        {"wrong reference", {{0x6B, 0x80}, 0}, OE_WRONG_PIN, 0},
        {"blocked", {{0x69, 0x83}, 0}, OE_CARD_BLOCKED, 0},
        {"blocked counter", {{0x63, 0xC0}, 0}, OE_CARD_BLOCKED, 0},
        {"keypad time-out", {{0x64, 0x00}, 0}, OE_TIMED_OUT, 0},
        {"cancelled on the pad", {{0x64, 0x01}, 0}, OE_CANCELLED, 0},
        {"entry of a wrong length", {{0x64, 0x03}, 0}, OE_BAD_PIN_LENGTH, 0},
        {"other status", {{0x6F, 0x00}, 0}, OE_FAILURE, 0},
        {"cancelled by the service", {{}, static_cast<NativeResult>(SCARD_E_CANCELLED)}, OE_CANCELLED, -1},
        {"service time-out", {{}, static_cast<NativeResult>(SCARD_E_TIMEOUT)}, OE_CANCELLED, -1},
        {"card removed", {{}, static_cast<NativeResult>(SCARD_W_REMOVED_CARD)}, OE_FAILURE, -1},
        {"other service error", {{}, static_cast<NativeResult>(SCARD_E_NOT_TRANSACTED)}, OE_FAILURE, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fake.answers.clear();
        fake.controlAnswers.clear();
        fake.controls.clear();
        // No answer for a PIN command is queued here: the PIN goes through the reader's control
        // call, and only selections and reads are transmitted as APDUs.
        for (Bytes a : {ok(), ok(fpbWith(1, 0)), ok(), ok(), ok(rpbWith("000", "100000000001"))}) {
            fake.answer(a);
        }
        fake.controlAnswers.push_back({{0x90, 0x00}, 0}); // beep
        fake.controlAnswers.push_back(r.control);
        connect();
        ASSERT_EQ(chip.RetrieveNotPinProtectedData(), 0u);
        int retries = -1;
        EXPECT_EQ(chip.VerifyPin_PPR(&retries), r.result);
        EXPECT_EQ(retries, r.retries);
        ASSERT_EQ(fake.controls.size(), 2u);
        EXPECT_EQ(fake.controls[0].first, SCARD_CTL_CODE(3500));
        EXPECT_EQ(hex(fake.controls[0].second), "0800000000");
        EXPECT_EQ(fake.controls[1].first, SCARD_CTL_CODE(3406));
        // Compared with the function's own result; its exact bytes are checked in the next test.
        EXPECT_EQ(fake.controls[1].second, pinVerifyStructure());
        fake.release();
    }
}

TEST_F(KindlerCard, PinPadChangeSendsTheModifyStructure)
{
    struct {
        cardtest::Answer control;
        int result;
    } rows[] = {{{{0x90, 0x00}, 0}, OE_SUCCESS}, {{{0x64, 0x01}, 0}, OE_CANCELLED}, {{{0x64, 0x02}, 0}, OE_WRONG_PIN}};
    for (const auto& r : rows) {
        fake.controlAnswers = {{{0x90, 0x00}, 0}, r.control};
        fake.controls.clear();
        connect();
        EXPECT_EQ(chip.ModifyPin_PPR(), r.result);
        ASSERT_EQ(fake.controls.size(), 2u);
        EXPECT_EQ(fake.controls[1].first, SCARD_CTL_CODE(3407));
        // The tail is 0D000000, 13 in little-endian order, followed by the 13 bytes of the change
        // command: 0024018208 and eight FF in the place of the PIN. The verify structure below
        // ends the same way with 0020008208.
        EXPECT_EQ(hex(fake.controls[1].second), "2800820800000008060106020904010202000000"
                                                 "0D0000000024018208FFFFFFFFFFFFFFFF");
        fake.release();
    }
    // Without a connection the change returns 1.
    chip.reset();
    EXPECT_EQ(chip.ModifyPin_PPR(), 1);
    EXPECT_EQ(hex(pinVerifyStructure()), "280082080008060601090400000000"
                                         "0D000000002000"
                                         "8208FFFFFFFFFFFFFFFF");
}

// The kept PIN must be gone on each way out of ModifyPin_NonPPR, not only after success. The
// scripts show how far each row gets: a wrong old PIN stops before the change command, so two
// answers are enough, and an empty new PIN needs none.
TEST_F(KindlerCard, TheKeptPinIsWipedAfterTheChangeAndByReset)
{
    struct {
        const char* what;
        std::vector<Bytes> answers;
        std::string newPin;
        bool changed;
    } rows[] = {
        {"changed", {ok(), ok(), ok()}, "654321", true},
        {"refused by the card", {ok(), ok(), {0x6A, 0x80}}, "654321", false},
        {"old PIN wrong", {ok(), {0x63, 0xC3}}, "654321", false},
        {"no new PIN", {}, "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fake.answers.clear();
        for (const auto& a : r.answers) {
            fake.answer(a);
        }
        connect();
        chip.setPin("123456");
        ASSERT_TRUE(chip.hasPin());
        EXPECT_EQ(chip.ModifyPin_NonPPR(r.newPin, nullptr), r.changed);
        EXPECT_FALSE(chip.hasPin());
        fake.release();
    }
    // No change runs here, so reset() alone has to drop the PIN and clear the card handle.
    chip.setPin("123456");
    chip.reset();
    EXPECT_FALSE(chip.hasPin());
    EXPECT_EQ(chip.connection().cardHandle, 0u);
}

// Acceptance and card type are separate results. The V4.4 ATR is recognised as type 14 and still
// refused; an ATR that matches nothing is reported as type 12, the same as CardOS M4.
TEST(KindlerAtr, OnlyTheFull19ByteAtrIsTheMakersCard)
{
    Bytes v53(std::begin(ATR_CARDOS_V53), std::end(ATR_CARDOS_V53));
    Bytes changed = v53;
    // Flips one bit in the last of the 19 bytes, which a comparison of a shorter prefix would
    // miss.
    changed[18] ^= 0x01;
    Bytes longer = v53;
    longer.push_back(0x00);
    struct {
        const char* what;
        Bytes atr;
        bool accepted;
        CardType type;
    } rows[] = {
        {"CardOS V5.3", v53, true, 15},
        {"CardOS M4", Bytes(std::begin(ATR_CARDOS_M4), std::end(ATR_CARDOS_M4)), false, 12},
        {"CardOS V4.4", Bytes(std::begin(ATR_CARDOS_68K), std::end(ATR_CARDOS_68K)), false, 14},
        {"last byte differs", changed, false, 12},
        {"first 10 bytes only", Bytes(v53.begin(), v53.begin() + 10), false, 12},
        {"one byte more", longer, false, 12},
    };
    for (const auto& r : rows) {
        // 0 is not among the expected types, so each row proves that the type is set on refusal as
        // well.
        CardType type = 0;
        EXPECT_EQ(matchATRtoZorvakLocal(r.atr.data(), r.atr.size(), &type), r.accepted) << r.what;
        EXPECT_EQ(type, r.type) << r.what;
    }
}

// The first card is refused by its ATR alone: no command is sent and no handle is left in the
// connection. The same context and connection then serve for the accepted card.
TEST_F(KindlerCard, ConnectRefusesOtherCardsAndReadsTheSystemFile)
{
    fake.atr = Bytes(std::begin(ATR_CARDOS_68K), std::end(ATR_CARDOS_68K));
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    CardConnection c{};
    CardSystemInfo info{};
    EXPECT_FALSE(chip.ConnectZorvakToken(context, "Fake Reader 00 00", SCARD_SHARE_SHARED, &c, &info));
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_EQ(c.cardHandle, 0u);

    fake.atr = Bytes(std::begin(ATR_CARDOS_V53), std::end(ATR_CARDOS_V53));
    // 18 bytes is the 0x12 asked for by the read command below. Bytes 4 and 5 form one big-endian
    // number, so 12 34 becomes 0x1234.
    Bytes sys(18, 0);
    sys[1] = 0x21;
    sys[3] = 0x07;
    sys[4] = 0x12;
    sys[5] = 0x34;
    fake.answer(ok());
    fake.answer(ok(sys));
    ASSERT_TRUE(chip.ConnectZorvakToken(context, "Fake Reader 00 00", SCARD_SHARE_SHARED, &c, &info));
    EXPECT_EQ(c.cardType, 15);
    EXPECT_EQ(c.activeProtocol, SCARD_PROTOCOL_T1);
    EXPECT_EQ(info.value1, 0x21);
    EXPECT_EQ(info.value3, 0x07);
    EXPECT_EQ(info.value45, 0x1234);
    EXPECT_EQ(sent(), (std::vector<std::string>{"00A40800040FFF0015", "00B0000012"}));
    SCardReleaseContext(context);
}

// The search must pass over empty readers and foreign cards instead of stopping at the first one.
// Finding the card does not depend on the PIN pad: a refused feature request still gives found,
// only without a pad.
TEST_F(KindlerCard, TheSearchFindsTheMakersCardAndThePinPad)
{
    Bytes v53(std::begin(ATR_CARDOS_V53), std::end(ATR_CARDOS_V53));
    // Each entry is a tag, the length 04 and a four-byte control code. 0D4E is 3406 and 0D4F is
    // 3407, the codes the PIN-pad tests expect for verifying and changing. A reader that offers
    // only the first is not counted as a PIN pad.
    Bytes verifyOnly = {0x06, 0x04, 0x42, 0x00, 0x0D, 0x4E};
    Bytes both = {0x06, 0x04, 0x42, 0x00, 0x0D, 0x4E, 0x07, 0x04, 0x42, 0x00, 0x0D, 0x4F};
    struct {
        const char* what;
        std::map<std::string, Bytes> cards;
        cardtest::Answer features;
        bool found;
        const char* reader;
        bool pinPad;
    } rows[] = {
        {"card in the second reader", {{"A 00 00", {}}, {"B 01 00", v53}}, {both, 0}, true, "B 01 00", true},
        {"another card first", {{"A 00 00", Bytes(std::begin(ATR_CARDOS_M4), std::end(ATR_CARDOS_M4))}, {"B 01 00", v53}},
         {verifyOnly, 0}, true, "B 01 00", false},
        {"an ATR that only begins like the maker's", {{"A 00 00", Bytes(v53.begin(), v53.begin() + 8)}, {"B 01 00", {}}},
         {both, 0}, false, "", false},
        {"feature request refused", {{"A 00 00", v53}, {"B 01 00", {}}},
         {{}, static_cast<win::scard::NativeResult>(SCARD_E_UNSUPPORTED_FEATURE)}, true, "A 00 00", false},
        {"no card", {{"A 00 00", {}}, {"B 01 00", {}}}, {both, 0}, false, "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fake.readers = std::string("A 00 00") + '\0' + "B 01 00" + '\0' + '\0';
        // An empty ATR stands for a reader without a card.
        fake.readerAtrs = r.cards;
        fake.controlAnswers = {r.features};
        CardReader reader;
        EXPECT_TRUE(reader.hasReaders());
        EXPECT_EQ(reader.readers(), (QStringList{"A 00 00", "B 01 00"}));
        EXPECT_EQ(reader.findZorvakCard(), r.found);
        EXPECT_EQ(reader.readerName().toStdString(), r.reader);
        EXPECT_EQ(reader.isPinPad(), r.pinPad);
        EXPECT_EQ(reader.context(), 0u); // the search leaves no context open
    }
    // Just the terminating NULs: a list without names must count as no reader, not as one with an
    // empty name.
    fake.readers = std::string(1, '\0') + '\0';
    CardReader empty;
    EXPECT_FALSE(empty.hasReaders());
}

} // namespace
