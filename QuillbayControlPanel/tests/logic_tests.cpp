// The control panel's rules without its windows: command line, language table, action sets and
// grid, option values, card record texts, certificate utilities, the export of the holder's
// certificates and the registry helpers it relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "action_grid.h"
#include "card_info.h"
#include "cert_utils.h"
#include "command_line.h"
#include "language_table.h"
#include "options_dialogs.h"
#include "qel/registry_helpers.h"
#include "settings.h"
#include "testbed/pki/pki.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "win/testing/private_machine.h"

using namespace win;
using namespace quillbay;
namespace fs = std::filesystem;

namespace {

// ---- command line -----------------------------------------------------------------------------------

struct CommandLineCase {
    // The parameters without the program name. The test puts a name before them when it builds the
    // raw command line.
    std::vector<std::string> parameters;
    std::string product;
    std::string language;
    bool test;
    bool browserTest;
    RegistrationRequest registration;
};

TEST(CommandLine, ProductLanguageTestModeAndRegistrationSwitches)
{
    // The product is the first parameter, without its leading dash or slash and in upper case; the
    // language is the second and keeps its spelling. The prefixes come off in one order only:
    // test_ietest_krn loses both and gives KRN, while IETEST_TEST_KRN loses just the first, so
    // TEST_KRN stays as the product and the test flag stays off.
    const CommandLineCase cases[] = {
        {{}, "KRN", "EN", false, false, RegistrationRequest::None},
        {{"krn", "fr"}, "KRN", "fr", false, false, RegistrationRequest::None},
        {{"TEST_WQZ", "NL"}, "WQZ", "NL", true, false, RegistrationRequest::None},
        {{"test_ietest_krn"}, "KRN", "EN", true, true, RegistrationRequest::None},
        {{"IETEST_TEST_KRN"}, "TEST_KRN", "EN", false, true, RegistrationRequest::None},
        {{"/Embedding"}, "EMBEDDING", "EN", false, false, RegistrationRequest::None},
        {{"-krn", "/de", "third", "fourth"}, "KRN", "de", false, false, RegistrationRequest::None},
        {{"krn", "/RegServer"}, "KRN", "RegServer", false, false, RegistrationRequest::Register},
        {{"krn", "-unregserver"}, "KRN", "unregserver", false, false, RegistrationRequest::Unregister},
        {{"/RegServer", "krn"}, "REGSERVER", "krn", false, false, RegistrationRequest::None},
    };
    for (const CommandLineCase& c : cases) {
        std::vector<std::string> arguments{"QuillbayControlPanel"};
        arguments.insert(arguments.end(), c.parameters.begin(), c.parameters.end());
        // Two functions see each case: this one takes the separate parameters, while the
        // registration switch is searched for in the raw text. The cases show that /RegServer
        // counts after the product, and that in first place it is taken as the product itself.
        const CCommandLineInfoCP info = ParseCommandLine(c.parameters);
        const std::string raw = RawCommandLine(arguments);
        EXPECT_EQ(info.productCode, c.product) << raw;
        EXPECT_EQ(info.language, c.language) << raw;
        EXPECT_EQ(info.testFlag, c.test) << raw;
        EXPECT_EQ(info.browserTestFlag, c.browserTest) << raw;
        EXPECT_EQ(info.parameterCount, static_cast<int>(c.parameters.size())) << raw;
        EXPECT_EQ(FindRegistrationRequest(raw), c.registration) << raw;
    }
}

// ---- language table -----------------------------------------------------------------------------------

class Languages : public win::testing::MachineTest {};

TEST_F(Languages, CodesMenuNamesTextsAndTheFallbackToEnglish)
{
    LanguageTable table;
    EXPECT_EQ(table.Text(5), WString()); // nothing loaded: empty texts
    table.Load(kLanguageLibrary);
    ASSERT_EQ(table.Count(), 4);
    EXPECT_EQ(table.CurrentCode(), "");
    // A code is found in either case and gives the command of its menu entry. French stands at
    // index 1 and has command 1001; 0 means that no language has the code.
    EXPECT_EQ(table.Find("fr"), 1001);
    EXPECT_EQ(table.Find("xx"), 0);
    EXPECT_EQ(wideToUtf8(table.MenuText(1)), "Français");

    struct SelectCase {
        int command;
        std::string code;
        bool changed;
    };
    // The cases run on one table and build on each other. 1002 chooses Dutch, and the same command
    // again reports no change. 1019 lies beyond the four languages and falls back to English,
    // which is a change from Dutch; 999 falls back too, but English is already current. The last
    // case leaves German for the text checked after the loop.
    const SelectCase cases[] = {{1002, "NL", true}, {1002, "NL", false}, {1019, "EN", true}, {999, "EN", false},
                                {1003, "DE", true}};
    for (const SelectCase& c : cases) {
        EXPECT_EQ(table.Select(c.command, nullptr), c.changed) << c.command;
        EXPECT_EQ(table.CurrentCode(), c.code) << c.command;
    }
    EXPECT_EQ(wideToUtf8(table.Text(52)), "Schließen");
    EXPECT_EQ(table.Text(99999), WString()); // a text the language lacks
    table.SelectByCode("fr");
    EXPECT_EQ(wideToUtf8(table.Text(1300)), "Changer le PIN");

    LanguageTable missing;
    // A library that cannot be loaded leaves a table that still answers: no languages, a refused
    // selection and empty texts.
    missing.Load("QuillbayCPLanguageMissing.dll");
    EXPECT_EQ(missing.Count(), 0);
    EXPECT_FALSE(missing.SelectByCode("EN"));
    EXPECT_EQ(missing.Text(5), WString());
}

// ---- action sets and the grid ---------------------------------------------------------------------------

TEST(ActionGrid, SetsOfEachProductKindWithTheirPicturesAndIds)
{
    // The mask of 0 does not matter for KRN, which gets its full set of 14. In the same way WQZ
    // gets its seven actions although the mask has sixteen bits set.
    const ActionSet krn = BuildActionSet("KRN", 0);
    EXPECT_EQ(krn.kind, ActionSetKind::FullKrn);
    ASSERT_EQ(krn.actions.size(), 14u);
    EXPECT_EQ(krn.actions[4].bitmap, 143);
    EXPECT_EQ(krn.actions[13].caption, 1500);

    const ActionSet wqz = BuildActionSet("WQZ", 0xFFFF);
    EXPECT_EQ(wqz.kind, ActionSetKind::Wqz);
    ASSERT_EQ(wqz.actions.size(), 7u);
    EXPECT_EQ(wqz.actions[4].caption, 1742);

    // Each set bit of the mask picks the action at that place: 0x2001 is bit 0 and bit 13, so two
    // actions remain. Code that handles an action must go by its id, because the index in the list
    // no longer matches it.
    const ActionSet masked = BuildActionSet("GRESK", 0x2001);
    EXPECT_EQ(masked.kind, ActionSetKind::FullByMask);
    ASSERT_EQ(masked.actions.size(), 2u);
    EXPECT_EQ(masked.actions[0].id, 0);
    EXPECT_EQ(masked.actions[1].id, 13); // ids keep their place in the set
    // The actions come in the order of their bits, not in the order written here: entry 0 is bit 4
    // and entry 1 is bit 12. The picture also depends on the kind of set, as place 4 has picture
    // 143 in the KRN set and 255 here.
    const ActionSet pictures = BuildActionSet("OTHER", 1u << 12 | 1u << 4);
    EXPECT_EQ(pictures.actions[0].bitmap, 255);
    EXPECT_EQ(pictures.actions[1].bitmap, 160);

    EXPECT_EQ(BuildActionSet("OTHER", 0).kind, ActionSetKind::None);
    EXPECT_TRUE(BuildActionSet("OTHER", 0).actions.empty());
}

TEST(ActionGrid, ColumnsCellsAndTheHitTestOnThePicturesOwnSize)
{
    struct ColumnCase {
        int width;
        int columns;
    };
    // A column needs its full 150 units of width: 299 still gives one and 300 gives two. A width
    // of 0 gives one column as well, so a division by the column count stays possible.
    for (const ColumnCase& c : {ColumnCase{0, 1}, {149, 1}, {299, 1}, {300, 2}, {600, 4}})
        EXPECT_EQ(GridColumns(c.width), c.columns) << c.width;
    int x = 0, y = 0;
    // Index 5 in two columns is row 2, column 1. With the first cell at 25, 15, that makes x = 25
    // + 150 = 175 and y = 15 + 2 * 140 = 295.
    CellOrigin(5, 2, &x, &y);
    EXPECT_EQ(x, 175);
    EXPECT_EQ(y, 295);

    // The last four numbers of an entry are the left edge, top edge, width and height of its
    // picture. The two pictures differ in size, so a hit test with one fixed size would fail on
    // one of them.
    std::vector<ActionEntry> actions{{0, 139, 100, 25, 15, 48, 48}, {1, 143, 600, 175, 15, 100, 100}};
    struct HitCase {
        int px, py, index;
    };
    // The right and bottom edges are exclusive. The first picture spans 25 to 72 across, so 72
    // hits and 73 misses; the second ends at 274, so 275 misses. The point 110, 100 lies between
    // the pictures and hits neither. The result is the index in the list.
    const HitCase hits[] = {{25, 15, 0}, {72, 62, 0}, {73, 62, -1}, {110, 100, -1}, {175, 114, 1}, {275, 15, -1}};
    for (const HitCase& h : hits)
        EXPECT_EQ(HitTest(actions, h.px, h.py), h.index) << h.px << "," << h.py;
}

class ProductSettings : public win::testing::MachineTest {};

TEST_F(ProductSettings, VersionsByProductAndActionMaskFromTheProductsKey)
{
    // With nothing in the registry each product has its own fallback: question marks for KRN, a
    // fixed 6 for WQZ and an empty text for a product without a title.
    EXPECT_EQ(ProductVersionOf("KRN", 0), "????");
    EXPECT_EQ(ProductVersionOf("WQZ", 0), "6");
    EXPECT_EQ(ProductVersionOf("GRESK", 3), "");
    ASSERT_TRUE(ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, kSuiteKey, "ProductVersion", "6.2.1"));
    ASSERT_TRUE(ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\GRESK", "ProductTitle", "Pellor"));
    EXPECT_EQ(ProductVersionOf("KRN", 3), "6.2.1"); // KRN always its version
    EXPECT_EQ(ProductVersionOf("GRESK", 3), "Pellor");

    // Without an ActionMask value the product has no action set. Once the mask is written, the
    // next call finds it, so no earlier result is kept.
    EXPECT_EQ(ActionSetOf("GRESK").kind, ActionSetKind::None);
    ASSERT_TRUE(ZOR_Utl_RegWriteDword(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\GRESK", "ActionMask", 0x2001));
    EXPECT_EQ(ActionSetOf("GRESK").actions.size(), 2u);
    // Only the first %s is replaced; a second one stays in the text as it is.
    EXPECT_EQ(ReplacePercentS(u"Version %s of %s", u"6"), WString(u"Version 6 of %s"));
    EXPECT_EQ(ReplacePercentS(u"Plain", u"6"), WString(u"Plain"));
}

// ---- option values ----------------------------------------------------------------------------------------

TEST(OptionValues, FrequencyAndTimeOutAreBroughtIntoTheirRanges)
{
    struct Case {
        DWORD in, out;
    };
    // The range is 1 to 10. The values are unsigned, so -3 arrives as 4294967293 and ends at the
    // upper limit, not at the lower one.
    for (const Case& c : {Case{0, 1}, {1, 1}, {7, 7}, {10, 10}, {25, 10}, {static_cast<DWORD>(-3), 10}})
        EXPECT_EQ(NormalizedFrequency(c.in), c.out) << c.in;
    // The range is 60 to 600, and a value between two steps goes down, as 157 becomes 150. As
    // above, a negative number counts as a huge one, so -60 gives 600.
    for (const Case& c : {Case{0, 60}, {5, 60}, {59, 60}, {157, 150}, {600, 600}, {720, 600}, {1000, 600},
                          {static_cast<DWORD>(-60), 600}})
        EXPECT_EQ(NormalizedTimeOut(c.in), c.out) << c.in;
    struct TextCase {
        const char* text;
        long value;
    };
    // Reads an optional blank and sign and then digits up to the first other character, so 12abc
    // gives 12. A text without leading digits gives 0, which cannot be told apart from a typed 0.
    for (const TextCase& c : {TextCase{"25", 25}, {"-3", -3}, {"abc", 0}, {"12abc", 12}, {" 4", 4}, {"", 0}})
        EXPECT_EQ(LeadingNumber(QString::fromUtf8(c.text)), c.value) << c.text;
}

// ---- card record texts ----------------------------------------------------------------------------------------

TEST(CardTexts, HexAndBase64OfKeysUpToTheOutputLimit)
{
    // The bytes count from 00 to FF and then start again, so the expected hex text can be read off
    // the index.
    std::vector<BYTE> key(512);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<BYTE>(i);
    const std::string hex = CardInfoHex(key.data(), 256);
    // A separator follows each full group of 16 bytes, the last one too: 256 bytes give 512 digits
    // and 16 underscores. With 17 bytes the last group is not full, so the text ends in the digits
    // 10 without an underscore.
    EXPECT_EQ(hex.size(), 512u + 16u);
    EXPECT_EQ(hex.substr(0, 33), "000102030405060708090A0B0C0D0E0F_");
    EXPECT_EQ(hex.back(), '_');
    EXPECT_EQ(CardInfoHex(key.data(), 17), "000102030405060708090A0B0C0D0E0F_10");

    char out[kBase64OutputSize];
    // The result is the length of the text without its terminator. Three bytes become four
    // characters and a started group counts in full: 256 bytes are 86 groups, so 344 characters,
    // and 512 bytes are 171 groups, so 684.
    EXPECT_EQ(EncodeBase64Text(key.data(), 256, out, sizeof out), 344);
    EXPECT_EQ(EncodeBase64Text(key.data(), 512, out, sizeof out), 684);
    struct Case {
        const char* in;
        const char* out;
    };
    // The inputs leave zero, one and two bytes in the last group, which gives each form of
    // padding. The last one also needs the slash of the Base64 alphabet.
    for (const Case& c : {Case{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}}) {
        EXPECT_EQ(EncodeBase64Text(reinterpret_cast<const BYTE*>(c.in), std::strlen(c.in), out, sizeof out),
                  static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(out, c.out);
    }
    std::strcpy(out, "kept");
    // The text Zm9v takes four characters and the terminator a fifth, so a buffer of 4 is refused.
    // The buffer must stay untouched then, which the word put there before the call shows.
    EXPECT_EQ(EncodeBase64Text(reinterpret_cast<const BYTE*>("foo"), 3, out, 4), -1); // no room for the terminator
    EXPECT_STREQ(out, "kept");
}

TEST(CardTexts, FormatsTakeTheirArgumentsInOrderAndNothingMore)
{
    // The arguments are already texts, so %d, %s and %lu all just take the next one. When the
    // arguments run out, the placeholder stays in the text, and a doubled percent sign becomes one
    // without using up an argument.
    EXPECT_EQ(FormatText(u"Status: %d %d %d", {u"1", u"-2", u"3"}), WString(u"Status: 1 -2 3"));
    EXPECT_EQ(FormatText(u"%s and %s", {u"one"}), WString(u"one and %s"));
    EXPECT_EQ(FormatText(u"100%% %lu", {u"7"}), WString(u"100% 7"));
}

/// A card record as the provider hands it over.
std::vector<BYTE> cardRecord()
{
    // The vector starts as zeros. The texts below are copied without a terminator and rely on the
    // zero bytes that follow them: the 12 digits at offset 22 end at 33, and the next field starts
    // at 35.
    std::vector<BYTE> record(kCardDataRecordSize);
    std::memcpy(record.data() + 22, "400000000039", 12);
    std::memcpy(record.data() + 35, "5000000000001", 13);
    // Eight bytes for six letters, as each of the two accented letters takes two bytes in UTF-8.
    std::memcpy(record.data() + 49, "J\xc3\xa9r\xc3\xb4me", 8);
    std::memcpy(record.data() + 74, "Zorvak CA", 9);
    // Both lengths count bytes; the controls show them as bits, so 128 appears as 1024 and 256 as
    // 2048.
    const DWORD userLength = 128, caLength = 256;
    std::memcpy(record.data() + 356, &userLength, 4);
    std::memcpy(record.data() + 1132, &caLength, 4);
    // The first byte of the user's key. It marks the start of the key, so that the hex text shows
    // whether the right offset was read.
    record[100] = 0xC5;
    record[1656] = 3;
    record[1657] = 1;
    // The three status bytes are signed, and the two values with the top bit set prove it: 0xFF
    // must show as -1, not as 255. The 200 below does the opposite for the batch, which is
    // unsigned and would show as -56 if read as signed.
    record[1658] = 0xFF; // -1
    record[1659] = 2;
    record[1660] = 0x80; // -128
    record[1662] = 200;
    const WORD serial = 4660;
    std::memcpy(record.data() + 1664, &serial, 2);
    std::memcpy(record.data() + 1671, "CardOS V5.3", 11);
    return record;
}

// Turns a record into a map from control id to shown text. The format texts are made up here, each
// with its own word, so a value put into the wrong text is noticed and the test needs no language
// library.
std::map<int, std::string> fieldsOf(const std::vector<BYTE>& record)
{
    std::map<int, std::string> fields;
    auto text = [](int n) -> WString {
        switch (n) {
        case 1403: return u"Card %s";
        case 1404: return u"UID %s";
        case 1405: return u"Name %s";
        case 1406: return u"Batch %u";
        case 1407: return u"Serial %u";
        case 1408: return u"Status %d %d %d";
        case 1409: return u"%u bits";
        case 1411: return u"Generator %u.%u";
        case 1412: return u"Key";
        case 1413: return u"CA %s";
        case 1414: return u"Chip %s";
        // A text id that the test does not know gives a question mark, which then stands out in a
        // failed comparison.
        default: return u"?";
        }
    };
    for (const auto& [id, value] : CardInfoFields(record.data(), text))
        fields[id] = wideToUtf8(value);
    return fields;
}

TEST(CardTexts, RecordFieldsShownInTheirControls)
{
    const auto fields = fieldsOf(cardRecord());
    EXPECT_EQ(fields.at(1060), "Chip CardOS V5.3");
    EXPECT_EQ(fields.at(1019), "Card 400000000039");
    EXPECT_EQ(fields.at(1020), "UID 5000000000001");
    EXPECT_EQ(fields.at(1021), "Name Jérôme");
    EXPECT_EQ(fields.at(1023), "Batch 200");
    EXPECT_EQ(fields.at(1024), "Status -1 2 -128");
    EXPECT_EQ(fields.at(1025), "Serial 4660");
    EXPECT_EQ(fields.at(1026), "1024 bits");
    EXPECT_EQ(fields.at(1028), "Generator 3.1");
    EXPECT_EQ(fields.at(1035).substr(0, 2), "C5");
    // 128 key bytes give 256 hex digits and one separator for each of the 8 full groups.
    EXPECT_EQ(fields.at(1035).size(), 256u + 8u);
    EXPECT_EQ(fields.at(1033), "CA Zorvak CA");
    EXPECT_EQ(fields.at(1034), "2048 bits");
    // The Base64 text of 256 bytes, which matches the length of the CA key and not that of the
    // user's key.
    EXPECT_EQ(fields.at(1039).size(), 344u);
}

TEST(CardTexts, LengthsBeyondTheRecordAreCutAndUnreadableNamesStopOrSkip)
{
    struct Case {
        const char* what;
        DWORD userLength;
        DWORD caLength;
        const char* userName;
        const char* caName;
        std::size_t userHex;
        std::size_t caHex;
        bool stopsAfterUserId;
        bool caNameShown;
    };
    // The first case has lengths far beyond the room for the keys. They are cut to 256 bytes for
    // the user's key, giving 512 digits and 16 separators, and to 512 bytes for the CA key, giving
    // 1024 and 32. The other two use the true lengths and break one name each.
    const Case cases[] = {
        {"lengths from a faulty card", 0xFFFFFFFF, 4096, "Holder", "CA", 512 + 16, 1024 + 32, false, true},
        {"user name not UTF-8", 128, 256, "\xff\xfe", "CA", 0, 0, true, false},
        {"CA name not UTF-8", 128, 256, "Holder", "\xc3", 256 + 8, 512 + 16, false, false},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> record = cardRecord();
        std::memcpy(record.data() + 356, &c.userLength, 4);
        std::memcpy(record.data() + 1132, &c.caLength, 4);
        // The whole field of 25 bytes is cleared first. Otherwise the end of the longer name from
        // cardRecord() would stay behind the new one: CA written over Zorvak CA would read CArvak
        // CA.
        std::memset(record.data() + 49, 0, 25);
        std::memcpy(record.data() + 49, c.userName, std::strlen(c.userName));
        std::memset(record.data() + 74, 0, 25);
        std::memcpy(record.data() + 74, c.caName, std::strlen(c.caName));
        const auto fields = fieldsOf(record);
        // An unreadable user name ends the list right after the user id, so neither the name nor
        // the keys appear. An unreadable CA name only drops its own control, and both keys are
        // still shown.
        EXPECT_EQ(fields.count(1021) == 0, c.stopsAfterUserId) << c.what;
        EXPECT_TRUE(fields.count(1020)) << c.what;
        if (c.stopsAfterUserId) {
            EXPECT_EQ(fields.count(1035), 0u) << c.what;
            // The remaining checks use at(), which throws for a control that was never filled.
            continue;
        }
        EXPECT_EQ(fields.at(1035).size(), c.userHex) << c.what;
        EXPECT_EQ(fields.at(1037).size(), c.caHex) << c.what;
        EXPECT_EQ(fields.count(1033) == 1, c.caNameShown) << c.what;
    }
}

// ---- certificate utilities ---------------------------------------------------------------------------------------

TEST(CertificateUtilities, DatePicturesProviderLibrariesAndDerHeaders)
{
    struct DateCase {
        const char* picture;
        const char* format;
    };
    // The length of a run of letters chooses the format: ddd is the short and dddd the long day
    // name, MM the number and MMM the short name of the month. One d gives the same as two, and
    // three y the same as four. Other characters are kept.
    for (const DateCase& c : {DateCase{"dd/MM/yyyy", "%d/%m/%Y"}, {"d MMM yy", "%d %b %y"},
                              {"dddd, MMMM d, yyyy", "%A, %B %d, %Y"}, {"ddd yyy", "%a %Y"}, {"", ""}})
        EXPECT_EQ(DateFormatToStrftime(c.picture), c.format) << c.picture;

    EXPECT_EQ(ProviderDllForName("Zorvak SC Cryptographic Provider 2"), "zorvak_sc_csp2.dll");
    // The name is compared with its case, so a small z is enough to miss the second provider.
    // Names that do not match get the first library.
    EXPECT_EQ(ProviderDllForName("zorvak SC Cryptographic Provider 2"), "zorvak_sc_csp1.dll");
    EXPECT_EQ(ProviderDllForName("Zorvak SC Cryptographic Provider 1"), "zorvak_sc_csp1.dll");

    struct DerCase {
        std::vector<BYTE> bytes;
        long length;
        std::size_t header;
    };
    // A length byte below 0x80 is the length itself; otherwise its low bits count the length bytes
    // that follow. In the third case 0x82 announces two bytes, 00 01, so the content is 1 byte
    // long and the header takes 4. The leading zero byte is accepted.
    const DerCase ders[] = {
        {{0x30, 0x03, 1, 2, 3}, 3, 2},
        {{0x04, 0x81, 0x02, 9, 9}, 2, 3},
        {{0x04, 0x82, 0x00, 0x01, 7}, 1, 4},
        {{0x04, 0x04, 1, 2}, -1, 0},        // content passes the end
        {{0x04, 0x80}, -1, 0},              // no length bytes
        {{0x04, 0x84, 0, 0, 0, 1, 5}, -1, 0}, // more than three length bytes
        {{0x04}, -1, 0},
    };
    for (const DerCase& d : ders) {
        const BYTE* cursor = d.bytes.data();
        BYTE tag = 0;
        EXPECT_EQ(DerReadHeader(&cursor, d.bytes.data() + d.bytes.size(), &tag), d.length);
        // On success the cursor stands on the first content byte. On failure it must not have
        // moved, so the expected header size is 0.
        EXPECT_EQ(static_cast<std::size_t>(cursor - d.bytes.data()), d.header);
    }
}

// The caller owns the context and has to free it; it is null when the certificate could not be
// read.
PCCERT_CONTEXT contextOf(const testbed::pki::Certificate& certificate)
{
    const auto der = certificate.der();
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
}

TEST(CertificateUtilities, ZorInfoItemsByIndex)
{
    namespace pki = testbed::pki;
    const pki::Key key = pki::Key::generateRsa(1024);
    pki::CertSpec spec;
    spec.commonName = "Holder";
    spec.zorInfo = pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), std::string("5000000000001")};
    PCCERT_CONTEXT withInfo = contextOf(pki::issue(spec, key));
    // The second certificate differs from the first only in lacking this item, so its empty result
    // cannot come from anything else.
    spec.zorInfo.reset();
    PCCERT_CONTEXT without = contextOf(pki::issue(spec, key));
    ASSERT_NE(withInfo, nullptr);
    ASSERT_NE(without, nullptr);

    struct Case {
        PCCERT_CONTEXT cert;
        int index;
        int size;
        const char* text;
    };
    // The size includes the terminator: V:K:D:1:rest has 12 characters and gives 13. An index
    // outside 0 to 2 gives size 0 and no text, and so does a certificate without the item. 0x8002
    // must not be reduced to its low bits, which would make it a valid 2.
    const Case cases[] = {{withInfo, 0, 13, "V:K:D:1:rest"}, {withInfo, 1, 9, "CA000001"},
                          {withInfo, 2, 14, "5000000000001"}, {withInfo, 3, 0, nullptr},
                          {withInfo, -1, 0, nullptr},        {withInfo, 0x8002, 0, nullptr},
                          {without, 0, 0, nullptr}};
    for (const Case& c : cases) {
        char* text = nullptr;
        EXPECT_EQ(GetZorInfoItem(c.cert->pCertInfo, c.index, &text), c.size) << c.index;
        if (c.text) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        // The text is allocated for the caller, who releases it with free(). In the cases without
        // a text the pointer is null, which free() accepts.
        std::free(text);
    }
    CertFreeCertificateContext(withInfo);
    CertFreeCertificateContext(without);
}

// ---- the export into the older suite's key folders ----------------------------------------------------------------

class Export : public win::testing::MachineTest {
protected:
    void addToMy(const testbed::pki::Certificate& certificate)
    {
        HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
        ASSERT_NE(store, nullptr);
        const auto der = certificate.der();
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertCloseStore(store, 0);
    }
    // Issues a certificate signed by the CA from SetUp(). Without a user id it carries no ZorInfo
    // at all, which is not the same as one with an empty id.
    testbed::pki::Certificate issue(std::optional<std::string> userId, std::int64_t serial)
    {
        namespace pki = testbed::pki;
        pki::CertSpec spec;
        spec.commonName = "Holder " + userId.value_or("none");
        if (userId)
            spec.zorInfo = pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), *userId};
        spec.serial = serial;
        return pki::issue(spec, m_userKey, &m_ca, &m_caKey);
    }
    std::string log() const
    {
        // Reads the whole log, and gives an empty text when no log was written.
        std::ifstream in(hostPath("C:\\Logs\\WqzCertificateUpdate.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void SetUp() override
    {
        namespace pki = testbed::pki;
        m_caKey = pki::Key::generateRsa(2048);
        pki::CertSpec ca;
        ca.commonName = "Zorvak Certification Authority 3";
        ca.ca = true;
        ca.cardIdInSubject = false;
        // The CA signs itself, as no issuer is passed. It must exist before issue() is called,
        // which uses both the CA certificate and its key.
        m_ca = pki::issue(ca, m_caKey);
        m_userKey = pki::Key::generateRsa(1024);
        ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, kSuiteKey, "LogDir", "C:\\Logs\\");
    }
    testbed::pki::Key m_caKey;
    testbed::pki::Certificate m_ca;
    testbed::pki::Key m_userKey;
};

TEST_F(Export, CertificatesOfTheMakersCaGoIntoTheUsersKeyFolderOnce)
{
    // Last holds the number of the installation record, here 2, and the Root below that numbered
    // key leads to the key folders.
    ASSERT_TRUE(ZOR_Utl_RegWriteDword(HKEY_LOCAL_MACHINE, kReinstallKey, "Last", 2));
    ASSERT_TRUE(ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Reinstall\\2", "Root", "C:\\WQZ5\\"));
    const std::string keys = "C:\\WQZ5\\Data\\Keys\\ZorX509p\\";
    // Only this user has a folder. The export fills existing folders and does not create missing
    // ones, which the third certificate shows.
    fs::create_directories(hostPath(keys + "5000000000001"));
    addToMy(issue(std::string("5000000000001"), 0x01A23F));
    addToMy(issue(std::nullopt, 0x0B0C));                        // no ZorInfo: skipped silently
    addToMy(issue(std::string("7000000000002"), 0x11));          // no folder for this user
    addToMy(issue(std::string("..\\..\\..\\..\\Windows"), 0x12)); // not a user id: names no folder
    // Four steps up from the key folder lead to C:\, so this is the folder that the last id would
    // reach. It has to exist, or its being empty would prove nothing about the check of the id.
    fs::create_directories(hostPath("C:\\Windows"));

    ExportOwnCertificates();
    // The file name is the serial number in small hex letters with whole bytes, so the leading
    // zero of 01 is kept.
    const fs::path file = hostPath(keys + "5000000000001\\01a23f.cer");
    ASSERT_TRUE(fs::exists(file));
    // The certificate is issued again just to know its length; the contents are not compared.
    EXPECT_EQ(fs::file_size(file), issue(std::string("5000000000001"), 0x01A23F).der().size());
    EXPECT_TRUE(fs::is_empty(hostPath("C:\\Windows")));
    std::string first = log();
    EXPECT_NE(first.find("Refresh of directory <C:\\WQZ5\\Data\\Keys\\ZorX509p\\> on "), std::string::npos) << first;
    EXPECT_NE(first.find("UID <5000000000001>: certificate <01a23f.cer> installed\n"), std::string::npos) << first;
    EXPECT_NE(first.find("UID <7000000000002>: not found!\n"), std::string::npos) << first;
    // The certificate without ZorInfo must leave no line, not even one with an empty user id.
    EXPECT_EQ(first.find("UID <>"), std::string::npos) << first;

    ExportOwnCertificates();
    // The log is appended to, so the search starts behind the text of the first run. That way only
    // the second run can provide the line.
    EXPECT_NE(log().substr(first.size()).find("UID <5000000000001>: certificate <01a23f.cer> already present\n"),
              std::string::npos);
}

TEST_F(Export, NothingWithoutTheOlderSuitesInstallationRecord)
{
    addToMy(issue(std::string("5000000000001"), 5));
    ExportOwnCertificates();
    EXPECT_FALSE(fs::exists(hostPath("C:\\Logs\\WqzCertificateUpdate.log")));
    // The number alone is not enough: record 1 has no Root, so the export ends before it opens its
    // log.
    ASSERT_TRUE(ZOR_Utl_RegWriteDword(HKEY_LOCAL_MACHINE, kReinstallKey, "Last", 1)); // a record without root
    ExportOwnCertificates();
    EXPECT_FALSE(fs::exists(hostPath("C:\\Logs\\WqzCertificateUpdate.log")));
}

TEST_F(Export, BetaEnvironmentUsesItsOwnKeyFolder)
{
    // Number 0 is a valid record and must not be taken for a missing one. The root is written
    // without a closing backslash here and with one in the first test, and both must lead to the
    // right folder.
    ZOR_Utl_RegWriteDword(HKEY_LOCAL_MACHINE, kReinstallKey, "Last", 0);
    ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Reinstall\\0", "Root", "C:\\WQZ5");
    ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, kSuiteKey, "System", "Beta");
    fs::create_directories(hostPath("C:\\WQZ5\\Data\\Keys\\ZorX509b\\5000000000001"));
    addToMy(issue(std::string("5000000000001"), 0x42));
    ExportOwnCertificates();
    EXPECT_TRUE(fs::exists(hostPath("C:\\WQZ5\\Data\\Keys\\ZorX509b\\5000000000001\\42.cer")));
}

} // namespace
