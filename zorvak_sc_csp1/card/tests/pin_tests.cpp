// PIN blocks, host VERIFY and PIN replacement, PC/SC v2 PIN pads, reader escapes and the vendor
// PIN-pad libraries, against a scripted card.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "fake_card.h"
#include "test_support.h"
#include "win/errors.h"
#include "win/module.h"
#include "win/testing/private_machine.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/pin.h"
#include "zorvak/card/provider_record.h"
#include "zorvak/trace.h"

using namespace win;
using cardtest::Answer;
using cardtest::Bytes;
using cardtest::FakeCard;

namespace {

// Drives the PIN functions along three routes: commands sent to the card, control calls to a PC/SC
// v2 reader, and a vendor library loaded from disk. A test connects through a FakeCard, queues the
// answers in the order they will be asked for, calls one function and compares its result with the
// bytes the fake recorded. The fixture resets the provider record and the global ErrorPageShown,
// which the functions change as a side effect. Vendor tests also load the library themselves, to
// script the very copy that the tested code calls.
Bytes block(const char* pin)
{
    Bytes b(8);
    BuildPinBlock(pin, b.data());
    return b;
}

TEST(PinBlock, UpperCasedAndPadded)
{
    // Six characters leave two bytes of 0xFF padding, and the letters are raised: 'a' (0x61) goes
    // in as 0x41.
    EXPECT_EQ(block("abc123"), (Bytes{0x41, 0x42, 0x43, 0x31, 0x32, 0x33, 0xFF, 0xFF}));
    // Ten digits do not fit the eight bytes, so the 9 and the 0 are dropped without an error.
    EXPECT_EQ(block("1234567890"), (Bytes{'1', '2', '3', '4', '5', '6', '7', '8'}));
    EXPECT_EQ(block(""), Bytes(8, 0xFF));
    // The byte 0xE9 lies outside ASCII and passes unchanged, so the upper-casing must not depend
    // on a locale or trip over a negative char.
    EXPECT_EQ(block("z\xE9-a"), (Bytes{'Z', 0xE9, '-', 'A', 0xFF, 0xFF, 0xFF, 0xFF}));
}

class PinTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // A zeroed record makes extendedError 0 mean that the call under test set no error.
        std::memset(&record, 0, sizeof record);
        record.suppressHelpPages = 1; // codes only, no browser
        // A start value that is neither 0 nor 1, the two values the calls are expected to write,
        // so a test can tell "left alone" from "written".
        ErrorPageShown = 7;
    }
    ProviderRecord record;
};

// One status word for the VERIFY and everything it must cause: the returned result, the error in
// the record and the page marker.
struct VerifyCase {
    const char* name;
    CardType type;
    WORD sw;
    PinPadResult result;
    LONG extendedError;
    LONG pageShown; // 7: left as it was
};

// googletest finds this overload by argument type and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const VerifyCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostVerify : public PinTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(HostVerify, StatusWordsToResults)
{
    const VerifyCase& c = GetParam();
    FakeCard fake;
    CardConnection connection = fake.connect(c.type);
    // Answers are used up in order, so the one for the SELECT has to be queued before the status
    // word under test.
    fake.answerStatus(0x9000); // SELECT of the maker's DF
    fake.answerStatus(c.sw);
    EXPECT_EQ(VerifyPinOnCard(connection, &record, "abc123"), c.result);
    EXPECT_EQ(record.extendedError, c.extendedError);
    EXPECT_EQ(ErrorPageShown, c.pageShown);
    // An assertion that ends the test, because the next lines index both commands.
    ASSERT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.sent[0], (Bytes{0x00, 0xA4, 0x08, 0x00, 0x02, 0x0F, 0xFF}));
    // The host builds the PIN block itself: length 8, then "abc123" in capitals and two bytes of
    // padding.
    EXPECT_EQ(fake.sent[1], (Bytes{0x00, 0x20, 0x00, 0x82, 0x08, 'A', 'B', 'C', '1', '2', '3', 0xFF, 0xFF}));
    fake.release();
}

// A plain 0x6300 depends on the card type: 12, 14 and 31 take it as a wrong PIN, 15 as another
// error. In 0x63Cx the last digit is the retry counter: 0x63C2 is a wrong PIN with two tries left,
// 0x63C0 is blocked, and 0x63C5 is beyond the known counters and becomes another error. A wrong
// PIN sets the page marker to 0, a blocked one to 1, and other outcomes leave it at 7.
INSTANTIATE_TEST_SUITE_P(
    Table, HostVerify,
    ::testing::Values(VerifyCase{"right", 15, 0x9000, PINPAD_DONE, 0, 7},
                      VerifyCase{"wrong_plain_m4", 12, 0x6300, PINPAD_WRONG_PIN, ZOR_ERR_RED_PIN, 0},
                      VerifyCase{"wrong_plain_68k", 14, 0x6300, PINPAD_WRONG_PIN, ZOR_ERR_RED_PIN, 0},
                      VerifyCase{"wrong_plain_31", 31, 0x6300, PINPAD_WRONG_PIN, ZOR_ERR_RED_PIN, 0},
                      VerifyCase{"wrong_plain_v53_is_other", 15, 0x6300, PINPAD_OTHER_ERROR, 0, 7},
                      VerifyCase{"two_tries_left", 15, 0x63C2, PINPAD_WRONG_PIN, ZOR_ERR_RED_PIN_X, 0},
                      VerifyCase{"four_tries_left", 12, 0x63C4, PINPAD_WRONG_PIN, ZOR_ERR_RED_PIN_X, 0},
                      VerifyCase{"counter_out_of_table", 15, 0x63C5, PINPAD_OTHER_ERROR, 0, 7},
                      VerifyCase{"blocked_counter", 15, 0x63C0, PINPAD_BLOCKED, ZOR_ERR_BLOCKED_PIN, 1},
                      VerifyCase{"blocked", 12, 0x6983, PINPAD_BLOCKED, ZOR_ERR_BLOCKED_PIN, 1},
                      VerifyCase{"other_refusal", 15, 0x6A80, PINPAD_OTHER_ERROR, 0, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinTest, RefusedWithoutAnyCommand)
{
    FakeCard fake;
    // Card type 13 is refused by both functions, with different results: verification gives the
    // general error, replacement says it is not supported.
    CardConnection unsupported = fake.connect(13);
    EXPECT_EQ(VerifyPinOnCard(unsupported, &record, "123456"), PINPAD_OTHER_ERROR);
    EXPECT_EQ(ReplacePinOnCard(unsupported, "123456"), PINPAD_NOT_SUPPORTED);
    // The copy keeps the same card handle and changes just the type, so the refusals that follow
    // come from the PIN argument and not from the card.
    CardConnection connection = unsupported;
    connection.cardType = CARD_TYPE_CARDOS_V53;
    EXPECT_EQ(VerifyPinOnCard(connection, &record, ""), PINPAD_OTHER_ERROR);
    EXPECT_EQ(VerifyPinOnCard(connection, &record, nullptr), PINPAD_OTHER_ERROR);
    EXPECT_EQ(ReplacePinOnCard(connection, ""), PINPAD_CHANGE_REFUSED);
    // Proves that type and PIN are checked before the SELECT. An empty PIN sent on would become a
    // block of padding and could cost a try.
    EXPECT_TRUE(fake.sent.empty());
    // A failed SELECT stops before the VERIFY.
    fake.answer({0x6A, 0x82});
    EXPECT_EQ(VerifyPinOnCard(connection, &record, "123456"), PINPAD_OTHER_ERROR);
    // The count of one is the SELECT itself; a VERIFY after it would have made two.
    EXPECT_EQ(fake.sent.size(), 1u);
    fake.release();
}

TEST_F(PinTest, ReplacementSendsTheNewPinBlock)
{
    FakeCard fake;
    CardConnection connection = fake.connect(CARD_TYPE_CARDOS_M4);
    // One answer is enough, because replacement sends its command without a SELECT before it.
    fake.answerStatus(0x9000);
    EXPECT_EQ(ReplacePinOnCard(connection, "newpin9"), PINPAD_DONE);
    ASSERT_EQ(fake.sent.size(), 1u);
    // Seven characters leave a single padding byte. The block holds the new PIN alone; the old one
    // is not part of the command.
    EXPECT_EQ(fake.sent[0], (Bytes{0x00, 0x24, 0x01, 0x82, 0x08, 'N', 'E', 'W', 'P', 'I', 'N', '9', 0xFF}));
    fake.answerStatus(0x6982);
    EXPECT_EQ(ReplacePinOnCard(connection, "newpin9"), PINPAD_CHANGE_REFUSED);
    fake.release();
}

// One reader answer is used for both verification and change, since a few rows expect different
// results from the two.
struct PadCase {
    const char* name;
    Answer control;
    PinPadResult verify;
    PinPadResult change;
    // The tries reported after verification; 99 means the row does not check them.
    DWORD tries;
};

void PrintTo(const PadCase& c, std::ostream* os)
{
    *os << c.name;
}

class PinPadV2 : public PinTest, public ::testing::WithParamInterface<PadCase> {};

// Splits a status word high byte first, as a card sends it: 0x63C3 becomes 0x63, 0xC3, with a call
// result of 0.
Answer sw(WORD value)
{
    return Answer{{static_cast<BYTE>(value >> 8), static_cast<BYTE>(value & 0xFF)}, 0};
}
// Makes the control call itself fail, with no answer bytes. The code is widened from unsigned, so
// 0x80100002 stays positive in 64 bits.
Answer failure(DWORD code)
{
    return Answer{{}, static_cast<std::int64_t>(code)};
}

constexpr DWORD kVerifyCode = SCARD_CTL_CODE(3406);
constexpr DWORD kModifyCode = SCARD_CTL_CODE(3407);

TEST_P(PinPadV2, ResultsOfVerifyAndModify)
{
    const PadCase& c = GetParam();
    FakeCard fake;
    CardConnection connection = fake.connect();
    // Verification selects on the card before it turns to the reader, so one card answer is queued
    // beside the control answer.
    fake.answerStatus(0x9000);
    fake.controlAnswers.push_back(c.control);
    DWORD tries = 99;
    EXPECT_EQ(PINpadV2_Verif(connection, kVerifyCode, &record, &tries), c.verify);
    if (c.tries != 99) {
        EXPECT_EQ(tries, c.tries);
    }
    ASSERT_EQ(fake.controls.size(), 1u);
    // The fake keeps control codes in 64 bits; the mask compares the low 32, which hold the whole
    // code.
    EXPECT_EQ(fake.controls[0].first & 0xFFFFFFFFu, kVerifyCode);
    // The bytes 0D 00 00 00 are a little-endian length of 13, the size of the command that
    // follows: five header bytes and eight of 0xFF where the reader puts the digits. That command
    // is the host's VERIFY with an empty PIN block.
    const Bytes verifyStructure = {0x06, 0x00, 0x82, 0x08, 0x00, 0x08, 0x06, 0x06, 0x01, 0x09, 0x04,
                                   0x00, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00,
                                   0x82, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(fake.controls[0].second, verifyStructure);

    // Only a control answer is queued for the change, because it goes to the reader without a
    // SELECT.
    fake.controlAnswers.push_back(c.control);
    EXPECT_EQ(PINpadV2_Change(connection, kModifyCode, &record, &tries), c.change);
    ASSERT_EQ(fake.controls.size(), 2u);
    // Built like the verify structure, but longer before the length field. The length is again 13,
    // now for the replacement command with an empty block.
    const Bytes modifyStructure = {0x06, 0x00, 0x82, 0x08, 0x00, 0x00, 0x00, 0x08, 0x06, 0x01, 0x06, 0x02, 0x09,
                                   0x04, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x24,
                                   0x01, 0x82, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(fake.controls[1].second, modifyStructure);
    fake.release();
}

// A counter is reported only for a wrong PIN that carries one: 0x63C3 gives 3 tries, while success
// gives 0. Codes of the call itself are sorted apart from status words, and a one-byte answer is
// too short to hold a status word, so it is another error. Code 121 is the row where the two
// functions differ: verification takes it as a missing card, the change as another error.
INSTANTIATE_TEST_SUITE_P(
    Table, PinPadV2,
    ::testing::Values(PadCase{"done", sw(0x9000), PINPAD_DONE, PINPAD_DONE, 0},
                      PadCase{"wrong_plain", sw(0x6300), PINPAD_WRONG_PIN, PINPAD_WRONG_PIN, 99},
                      PadCase{"three_tries_left", sw(0x63C3), PINPAD_WRONG_PIN, PINPAD_WRONG_PIN, 3},
                      PadCase{"counter_out_of_table", sw(0x63C7), PINPAD_OTHER_ERROR, PINPAD_OTHER_ERROR, 99},
                      PadCase{"blocked_counter", sw(0x63C0), PINPAD_BLOCKED, PINPAD_BLOCKED, 99},
                      PadCase{"blocked", sw(0x6983), PINPAD_BLOCKED, PINPAD_BLOCKED, 99},
                      PadCase{"other_69", sw(0x6982), PINPAD_OTHER_ERROR, PINPAD_OTHER_ERROR, 99},
                      PadCase{"no_key_timeout", sw(0x6400), PINPAD_NO_KEY_TIMEOUT, PINPAD_NO_KEY_TIMEOUT, 99},
                      PadCase{"cancelled", sw(0x6401), PINPAD_CANCELLED, PINPAD_CANCELLED, 99},
                      PadCase{"confirmation_differs", sw(0x6402), PINPAD_WRONG_PIN, PINPAD_WRONG_PIN, 99},
                      PadCase{"wrong_length", sw(0x6403), PINPAD_WRONG_LENGTH, PINPAD_WRONG_LENGTH, 99},
                      PadCase{"other_64", sw(0x6404), PINPAD_OTHER_ERROR, PINPAD_OTHER_ERROR, 99},
                      PadCase{"format_refused", sw(0x6B80), PINPAD_PIN_MISMATCH, PINPAD_PIN_MISMATCH, 99},
                      PadCase{"other_status", sw(0x6A80), PINPAD_OTHER_ERROR, PINPAD_OTHER_ERROR, 99},
                      PadCase{"short_answer", Answer{{0x90}, 0}, PINPAD_OTHER_ERROR, PINPAD_OTHER_ERROR, 99},
                      PadCase{"reader_cancel", failure(SCARD_E_CANCELLED), PINPAD_CANCELLED, PINPAD_CANCELLED, 99},
                      PadCase{"reader_timeout", failure(SCARD_E_TIMEOUT), PINPAD_CANCELLED, PINPAD_CANCELLED, 99},
                      PadCase{"reader_length", failure(SCARD_E_INSUFFICIENT_BUFFER), PINPAD_WRONG_LENGTH,
                              PINPAD_WRONG_LENGTH, 99},
                      PadCase{"card_removed", failure(SCARD_W_REMOVED_CARD), PINPAD_CARD_GONE, PINPAD_CARD_GONE, 99},
                      PadCase{"semaphore_timeout", failure(121), PINPAD_CARD_GONE, PINPAD_OTHER_ERROR, 99},
                      PadCase{"no_media", failure(1112), PINPAD_CARD_GONE, PINPAD_CARD_GONE, 99},
                      PadCase{"other_failure", failure(SCARD_E_COMM_DATA_LOST), PINPAD_OTHER_ERROR, PINPAD_OTHER_ERROR,
                              99}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinTest, PadBlockedShowsThePageAndMarksIt)
{
    FakeCard fake;
    CardConnection connection = fake.connect();
    fake.answerStatus(0x9000);
    fake.controlAnswers.push_back(sw(0x6983));
    // Starts from 0 instead of the fixture's 7, to show that a blocked PIN marks the page even
    // when none was shown before.
    ErrorPageShown = 0;
    // The counter is optional; null is accepted.
    EXPECT_EQ(PINpadV2_Verif(connection, kVerifyCode, &record, nullptr), PINPAD_BLOCKED);
    EXPECT_EQ(record.extendedError, ZOR_ERR_BLOCKED_PIN);
    EXPECT_EQ(ErrorPageShown, 1);
    // A SELECT that finds the card gone is card removal, not an error.
    fake.fail(static_cast<std::int64_t>(SCARD_E_NO_SMARTCARD));
    EXPECT_EQ(PINpadV2_Verif(connection, kVerifyCode, &record, nullptr), PINPAD_CARD_GONE);
    fake.release();
}

TEST_F(PinTest, BeepsAndDisplayClear)
{
    FakeCard fake;
    CardConnection connection = fake.connect();
    // No control answers are queued, and the fake then reports success, which is all these calls
    // look at.
    EXPECT_TRUE(PinPadSendBeep(connection.cardHandle));
    EXPECT_TRUE(PinPadClearDisplay(connection.cardHandle));
    ASSERT_EQ(fake.controls.size(), 2u);
    EXPECT_EQ(fake.controls[0].first & 0xFFFFFFFFu, IOCTL_CCID_ESCAPE);
    EXPECT_EQ(fake.controls[0].second, (Bytes{0x08, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(fake.controls[1].second, (Bytes{0x02, 0x00, 0x00, 0x00, 0x00}));
    // Drops the two calls above, so the count below covers the three beeps alone.
    fake.controls.clear();
    fake.controlAnswers.push_back(sw(0x9000));
    // The second beep fails, so a third call would show up as a count of three.
    fake.controlAnswers.push_back(failure(SCARD_E_NOT_TRANSACTED));
    EXPECT_FALSE(PinPadBeepThrice(connection.cardHandle));
    EXPECT_EQ(fake.controls.size(), 2u); // stops at the first failure
    fake.release();
}

// ---- vendor libraries --------------------------------------------------------------------------------

class VendorPinPad : public PinTest {
protected:
    void SetUp() override
    {
        // The override replaces the base version, so the record and page marker are reset only
        // through this call.
        PinTest::SetUp();
        folder = win::hostPath("C:\\Program Files\\Zorvak Card");
        std::filesystem::create_directories(folder);
    }
    // Places the fake under the name the code will ask for. One library file can so stand for
    // several vendor libraries.
    void install(const char* name)
    {
        std::filesystem::copy_file(FAKE_VENDOR_PINPAD, folder / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::path folder;
};

TEST_F(VendorPinPad, LoadedOnlyFromTheInstallationFolder)
{
    FakeCard fake;
    CardConnection connection = fake.connect();
    // The library lies in a folder of the search order, but no CSPpath names a folder.
    install("ZorSpe.dll");
    // With the folder in the search order, a plain load by name would succeed; the refusal below
    // shows that the code does not rely on that order.
    ASSERT_TRUE(SetDllDirectoryA("C:\\Program Files\\Zorvak Card"));
    // One card answer is queued per call. They are all 0x9000, so one that a refused call leaves
    // unused cannot disturb a later call.
    fake.answerStatus(0x9000);
    EXPECT_EQ(PinPadSpeVerifyPin(connection, "ZorSpe.dll"), PINPAD_OTHER_ERROR);
    // Null restores the default search order, so the later success is owed to CSPpath alone.
    SetDllDirectoryA(nullptr);
    // CSPpath names another folder without the library.
    cardtest::setSetting("CSPpath", "C:\\Elsewhere");
    fake.answerStatus(0x9000);
    EXPECT_EQ(PinPadSpeVerifyPin(connection, "ZorSpe.dll"), PINPAD_OTHER_ERROR);
    // Found once CSPpath names its folder.
    cardtest::setSetting("CSPpath", "C:\\Program Files\\Zorvak Card");
    fake.answerStatus(0x9000);
    EXPECT_EQ(PinPadSpeVerifyPin(connection, "ZorSpe.dll"), PINPAD_DONE);
    fake.release();
}

TEST_F(VendorPinPad, SecurePinEntryBlocksAndResults)
{
    cardtest::setSetting("CSPpath", "C:\\Program Files\\Zorvak Card");
    install("ZorSpe.dll");
    // Loading the same path gives the module that the tested code will use, so both share its
    // globals. This handle also keeps the module, and with it the script, alive between calls.
    HMODULE library = LoadLibraryA("C:\\Program Files\\Zorvak Card\\ZorSpe.dll");
    ASSERT_NE(library, nullptr);
    auto script = procAddress<void (*)(LONG, const BYTE*, DWORD)>(library, "FakePinPadScript");
    auto lastBlock = procAddress<DWORD (*)(BYTE*, DWORD)>(library, "FakePinPadLastBlock");
    ASSERT_TRUE(script && lastBlock);

    FakeCard fake;
    CardConnection connection = fake.connect();
    // The mapping is not that of the PC/SC v2 readers: 0x6400 counts as cancelled here, where
    // those report a key timeout. For 0x6402 only the change reports a mismatch, while
    // verification gives another error.
    struct Row {
        LONG result;
        Bytes answer;
        PinPadResult verify;
        PinPadResult change;
    } rows[] = {
        {0, {0x90, 0x00}, PINPAD_DONE, PINPAD_DONE},
        {0, {0x63, 0xC1}, PINPAD_WRONG_PIN, PINPAD_WRONG_PIN},
        {0, {0x63, 0x00}, PINPAD_WRONG_PIN, PINPAD_WRONG_PIN},
        {0, {0x63, 0xC0}, PINPAD_BLOCKED, PINPAD_BLOCKED},
        {0, {0x63, 0x11}, PINPAD_OTHER_ERROR, PINPAD_OTHER_ERROR},
        {0, {0x69, 0x83}, PINPAD_BLOCKED, PINPAD_BLOCKED},
        {0, {0x69, 0x85}, PINPAD_OTHER_ERROR, PINPAD_OTHER_ERROR},
        {0, {0x64, 0x00}, PINPAD_CANCELLED, PINPAD_CANCELLED},
        {0, {0x64, 0x01}, PINPAD_CANCELLED, PINPAD_CANCELLED},
        {0, {0x64, 0x02}, PINPAD_OTHER_ERROR, PINPAD_PIN_MISMATCH},
        {0, {0x64, 0x03}, PINPAD_WRONG_LENGTH, PINPAD_WRONG_LENGTH},
        {static_cast<LONG>(SCARD_W_REMOVED_CARD), {}, PINPAD_CARD_GONE, PINPAD_CARD_GONE},
        {static_cast<LONG>(SCARD_E_NO_SMARTCARD), {}, PINPAD_CARD_GONE, PINPAD_CARD_GONE},
        {static_cast<LONG>(SCARD_E_COMM_DATA_LOST), {}, PINPAD_OTHER_ERROR, PINPAD_OTHER_ERROR},
    };
    for (const auto& r : rows) {
        // Rows with a failing result have an empty answer. That is fine, since the fake returns
        // the result before it copies any answer.
        script(r.result, r.answer.data(), static_cast<DWORD>(r.answer.size()));
        fake.answerStatus(0x9000);
        EXPECT_EQ(PinPadSpeVerifyPin(connection, "ZorSpe.dll"), r.verify) << std::hex << r.result;
        fake.answerStatus(0x9000);
        EXPECT_EQ(PinPadSpeChangePin(connection, "ZorSpe.dll"), r.change) << std::hex << r.result;
    }
    BYTE last[64];
    // Reads the block of the loop's last call, a change that failed. It is there because the fake
    // stores the command before it looks at the scripted result.
    DWORD n = lastBlock(last, sizeof last);
    // The second byte, 0x18, counts the 24 bytes after it: eight of header and sixteen of 0xFF,
    // room for two PIN blocks. Three more bytes follow outside that count.
    const Bytes changeBlock = {0x52, 0x18, 0x01, 0x06, 0x0E, 0x00, 0x24, 0x00, 0x82, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01, 0x90};
    EXPECT_EQ(Bytes(last, last + n), changeBlock);
    fake.answerStatus(0x9000);
    // The temporary lives until the end of the statement, and the script copies it, so no dangling
    // pointer remains.
    script(0, Bytes{0x90, 0x00}.data(), 2);
    EXPECT_EQ(PinPadSpeVerifyPin(connection, "ZorSpe.dll"), PINPAD_DONE);
    n = lastBlock(last, sizeof last);
    // With one PIN block the count is 0x0F: seven header bytes and eight of 0xFF.
    const Bytes verifyBlock = {0x52, 0x0F, 0x01, 0x06, 0x00, 0x20, 0x00, 0x82, 0x08, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01, 0x3C};
    EXPECT_EQ(Bytes(last, last + n), verifyBlock);
    // Comes after the last use of script and lastBlock, which point into the library.
    FreeLibrary(library);
    fake.release();
}

TEST_F(VendorPinPad, ReaderSessionLibraryNeedsAllItsEntryPoints)
{
    cardtest::setSetting("CSPpath", "C:\\Program Files\\Zorvak Card");
    install("ZorSpr.dll");
    install("ZorSprRes.dll");
    HMODULE library = LoadLibraryA("C:\\Program Files\\Zorvak Card\\ZorSpr.dll");
    ASSERT_NE(library, nullptr);
    auto script = procAddress<void (*)(LONG, const BYTE*, DWORD)>(library, "FakePinPadScript");
    auto calls = procAddress<int (*)()>(library, "FakePinPadCalls");
    auto lastParam = procAddress<const char* (*)()>(library, "FakePinPadLastParam");

    FakeCard fake;
    CardConnection connection = fake.connect();
    // Without "SprReaderVerifyEx" the library is not used for verification at all.
    fake.answerStatus(0x9000);
    EXPECT_EQ(PinPadSprVerifyPin(connection, fake.context, "ZorSpr.dll"), PINPAD_OTHER_ERROR);
    // The fake counts PIN operations, not SprConnect or SprSetParam, so zero means that no PIN
    // entry was started.
    EXPECT_EQ(calls(), 0);

    // Unknown status words such as 0x6333 or 0x6A80 mean a refused change here, not another error;
    // that result is left for failures of the call itself.
    struct Row {
        LONG result;
        Bytes answer;
        PinPadResult change;
    } rows[] = {
        {0, {0x90, 0x00}, PINPAD_DONE},
        {0, {0x63, 0xC2}, PINPAD_WRONG_PIN},
        {0, {0x69, 0x83}, PINPAD_BLOCKED},
        {0, {0x63, 0x33}, PINPAD_CHANGE_REFUSED},
        {0, {0x6A, 0x80}, PINPAD_CHANGE_REFUSED},
        {static_cast<LONG>(SCARD_E_CANCELLED), {}, PINPAD_CANCELLED},
        {static_cast<LONG>(SCARD_E_TIMEOUT), {}, PINPAD_CANCELLED},
        {static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER), {}, PINPAD_WRONG_LENGTH},
        {static_cast<LONG>(SCARD_E_INVALID_VALUE), {}, PINPAD_PIN_MISMATCH},
        {static_cast<LONG>(SCARD_W_REMOVED_CARD), {}, PINPAD_CARD_GONE},
        {static_cast<LONG>(SCARD_E_COMM_DATA_LOST), {}, PINPAD_OTHER_ERROR},
    };
    for (const auto& r : rows) {
        // The script is always given two bytes, so failing rows need a filler: an empty vector has
        // no two bytes to read.
        Bytes answer = r.answer.empty() ? Bytes{0x00, 0x00} : r.answer;
        script(r.result, answer.data(), 2);
        fake.answerStatus(0x9000);
        EXPECT_EQ(PinPadSprChangePin(connection, fake.context, "ZorSpr.dll"), r.change) << std::hex << r.result;
    }
    // The resource library is named to the reader by its full path in the installation folder.
    std::string param = lastParam();
    EXPECT_NE(param.find("Zorvak Card"), std::string::npos) << param;
    EXPECT_NE(param.find("ZorSprRes.dll"), std::string::npos) << param;
    FreeLibrary(library);
    fake.release();
}

} // namespace

namespace {

// Joins all files of the log folder, so the test need not know the trace file's name. A missing
// folder gives an empty text.
std::string traceText()
{
    std::string all;
    auto folder = win::hostPath("C:\\Logs");
    if (!std::filesystem::exists(folder)) {
        return all;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        all += cardtest::readHostFile(entry.path());
    }
    return all;
}

TEST_F(PinTest, FailuresGoToTheTraceWithoutThePin)
{
    // Folder and level are both in place before TraceInit is called, so tracing starts with them.
    cardtest::setSetting("LogDir", "C:\\Logs\\");
    std::filesystem::create_directories(win::hostPath("C:\\Logs"));
    DWORD level = 2;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              0);
    RegSetValueExA(key, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
    RegCloseKey(key);
    TraceSetModule(TRACE_MODULE_PROVIDER);
    TraceInit();

    FakeCard fake;
    CardConnection connection = fake.connect();
    fake.answerStatus(0x9000);
    fake.answerStatus(0x63C2);
    ::testing::internal::CaptureStdout();
    // The PIN has mixed case on purpose: the text typed and the block sent, "SECR3T", differ, and
    // the trace must hold neither.
    EXPECT_EQ(VerifyPinOnCard(connection, &record, "sEcr3t"), PINPAD_WRONG_PIN);
    cardtest::setSetting("CSPpath", "C:\\Program Files\\Zorvak Card");
    std::filesystem::create_directories(win::hostPath("C:\\Program Files\\Zorvak Card"));
    std::filesystem::copy_file(FAKE_VENDOR_PINPAD, win::hostPath("C:\\Program Files\\Zorvak Card\\ZorSpe.dll"));
    HMODULE library = LoadLibraryA("C:\\Program Files\\Zorvak Card\\ZorSpe.dll");
    ASSERT_NE(library, nullptr);
    auto script = procAddress<void (*)(LONG, const BYTE*, DWORD)>(library, "FakePinPadScript");
    // A null pointer with length 0 is an empty range, and the failing result means the empty
    // answer is not read.
    script(static_cast<LONG>(SCARD_E_COMM_DATA_LOST), nullptr, 0);
    fake.answerStatus(0x9000);
    EXPECT_EQ(PinPadSpeChangePin(connection, "ZorSpe.dll"), PINPAD_OTHER_ERROR);
    // Covers both failures above: nothing about them may be printed to standard output instead of
    // the trace.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    FreeLibrary(library);

    std::string trace = traceText();
    // The message gives one less than the counter: 0x63C2 means a counter of 2 and one more bad
    // PIN allowed.
    EXPECT_NE(trace.find("The PIN retry counter is 2, i.e. at most 1 consecutive bad PINs are yet allowed"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Bad card response on Verify PIN; SW bytes are 0x63 C2"), std::string::npos);
    EXPECT_NE(trace.find("Failed call to SCardSPEChangePin; ret code is 0x8010002F"), std::string::npos);
    // Three forms are searched: the PIN block's text, the PIN as typed, and the block's first four
    // bytes as a hex dump ("SECR").
    EXPECT_EQ(trace.find("SECR3T"), std::string::npos);
    EXPECT_EQ(trace.find("sEcr3t"), std::string::npos);
    EXPECT_EQ(trace.find("53 45 43 52"), std::string::npos);
    fake.release();
}

} // namespace
