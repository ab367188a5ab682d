// The collector's rules that need no window: names, languages, page placement, texts and tool runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "printing.h"
#include "settings.h"
#include "texts.h"
#include "tools.h"
#include "win/machine.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

namespace fs = std::filesystem;
using namespace ledgerkin;

namespace {

// Runs the three name rules one after the other, as they depend on each other: the typed name gets
// its extension, and the export name and the folder are derived from that completed name.
TEST(LedgerkinNames, ChosenFilesAndExportNames)
{
    struct Case {
        std::u16string typed;
        std::u16string chosen;
        std::u16string exportName;
        std::u16string folder;
    };
    // In "C:\My.Folder\plain" the dot belongs to the folder, so the name still counts as having no
    // extension and gets ".xml". "list.txt" has one and stays as typed.
    const Case cases[] = {
        {u"C:\\Out\\counterparties", u"C:\\Out\\counterparties.xml", u"WQZ5Expr.xml", u"C:\\Out\\"},
        {u"C:\\Out\\list.txt", u"C:\\Out\\list.txt", u"WQZ5Expr.xml", u"C:\\Out\\"},
        {u"C:\\My.Folder\\plain", u"C:\\My.Folder\\plain.xml", u"WQZ5Expr.xml", u"C:\\My.Folder\\"},
        // the export must never overwrite the result
        {u"C:\\Out\\WQZ5Expr.XML", u"C:\\Out\\WQZ5Expr.XML", u"QZ5Expr.xml", u"C:\\Out\\"},
        {u"C:\\Out\\wqz5expr.xml", u"C:\\Out\\wqz5expr.xml", u"QZ5Expr.xml", u"C:\\Out\\"},
        {u"C:\\Out\\WQZ5Expr", u"C:\\Out\\WQZ5Expr.xml", u"QZ5Expr.xml", u"C:\\Out\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win::wideToUtf8(c.typed));
        const std::u16string chosen = withXmlExtension(c.typed);
        EXPECT_EQ(chosen, c.chosen);
        // The completed name is passed, not the typed one: "WQZ5Expr" clashes with the export file
        // only once ".xml" has been added, and must then give "QZ5Expr.xml".
        EXPECT_EQ(exportFileName(chosen), c.exportName);
        EXPECT_EQ(folderOf(chosen), c.folder);
    }
}

TEST(LedgerkinNames, TheExportToolsAnswerPicksTheLanguage)
{
    struct Case {
        std::u16string answer;
        std::string current;
        std::string expected;
    };
    // Only the first letter counts, in either case: "d" is enough for NL. "english" and "Spanish"
    // both end at EN because their letters are none of D, F and G. An empty answer returns the
    // current code as it stands, so "fr" is not turned into capitals.
    const Case cases[] = {
        {u"Dutch", "EN", "NL"},   {u"French", "EN", "FR"}, {u"German", "FR", "DE"},
        {u"english", "FR", "EN"}, {u"Spanish", "NL", "EN"}, {u"", "fr", "fr"}, // empty keeps the panel's code
        {u"d", "EN", "NL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win::wideToUtf8(c.answer));
        EXPECT_EQ(languageFromAnswer(c.answer, c.current), c.expected);
    }
}

TEST(LedgerkinNames, TheLoginShortcutNamesItsEnvironment)
{
    struct Case {
        std::u16string environment;
        std::u16string expected;
    };
    // No environment and "PROD" share the plain shortcut name. Another environment is added in
    // parentheses with its own spelling, so "acc" and "Beta" keep their case.
    const Case cases[] = {
        {u"", u"C:\\Fav\\Zorvak Services\\Zorvak 6 Login.url"},
        {u"PROD", u"C:\\Fav\\Zorvak Services\\Zorvak 6 Login.url"},
        {u"acc", u"C:\\Fav\\Zorvak Services\\Zorvak 6 Login (acc).url"},
        {u"Beta", u"C:\\Fav\\Zorvak Services\\Zorvak 6 Login (Beta).url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win::wideToUtf8(c.environment));
        // The favorites folder may come with or without its trailing backslash; both must give the
        // same path with a single separator.
        EXPECT_EQ(loginShortcutPath(u"C:\\Fav\\", c.environment), c.expected);
        EXPECT_EQ(loginShortcutPath(u"C:\\Fav", c.environment), c.expected);
    }
}

TEST(LedgerkinPrinting, TheFormIsCentredOnThePage)
{
    // A4 landscape at 600 dpi: 7016 x 4961 dots, 7.5 dots a form pixel
    const PagePlacement p = placeOnPage(7016, 4961, 685, 563, 150);
    // The page is measured in form pixels: 7016 / 7.5 = 935.5 and 4961 / 7.5 = 661.5, both cut to
    // whole pixels. The form's 685 x 563 is then centred: (935 - 685) / 2 = 125 and (661 - 563) /
    // 2 = 49.
    EXPECT_DOUBLE_EQ(p.factor, 7.5);
    EXPECT_EQ(p.pageWidth, 935);
    EXPECT_EQ(p.pageHeight, 661);
    EXPECT_EQ(p.left, 125);
    EXPECT_EQ(p.top, 49);
    EXPECT_EQ(p.viewportWidth, 5138); // 5137.5 rounded
    EXPECT_EQ(p.viewportHeight, 4223); // 4222.5 rounded
    // a page smaller than the form: the offset goes negative, rounded towards zero
    const PagePlacement small = placeOnPage(3000, 2000, 685, 563, 150);
    // 3000 / 7.5 gives a page 400 pixels wide, and (400 - 685) / 2 is -142.5. Integer division
    // drops the half, so the offset is -142 and not -143.
    EXPECT_EQ(small.left, (400 - 685) / 2);
    EXPECT_EQ(small.left, -142);
}

TEST(LedgerkinTexts, TheMarksCoverTheirWords)
{
    struct Case {
        const char* language;
        const char* memo1;
        const char* memo2Underlined;
        const char* memo3;
        const char* memo4;
    };
    const Case cases[] = {
        {"EN", "Extract", "automatically", "Counterparties", "Upload of Counterparties"},
        {"fr", "Extraire", "automatiquement", "Contreparties", "Uploader les contreparties"},
        {"NL", "Exporteren", "automatisch", "Tegenpartijen", "Tegenpartijen uploaden"},
        {"de", "Extrahieren", "automatisch", "Counterparties", "Upload of Counterparties"},
    };
    // Marks count in UTF-16 units, so the UTF-8 text is widened before it is cut. Counting bytes
    // would move the mark after the first accented letter.
    auto part = [](const char* text, Mark m) {
        return win::wideToUtf8(win::utf8ToWide(text).substr(static_cast<std::size_t>(m.offset),
                                                            static_cast<std::size_t>(m.length)));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const FormTexts& t = formTexts(c.language);
        EXPECT_EQ(part(t.memo1, t.memo1Bold), c.memo1);
        EXPECT_EQ(part(t.memo2, t.memo2BoldUnderlined), c.memo2Underlined);
        EXPECT_EQ(part(t.memo3, t.memo3Bold), c.memo3);
        EXPECT_EQ(part(t.memo4, t.memo4Bold), c.memo4);
        // the first sentence of Memo2, up to its full stop
        const std::string first = part(t.memo2, t.memo2Bold);
        EXPECT_NE(first.find('.'), std::string::npos);
        // The first and the last full stop being the same one shows that the mark covers one
        // sentence and does not run into the next.
        EXPECT_EQ(first.find('.'), first.find_last_of('.'));
    }
    // codes other than FR, NL and DE are English; DE keeps "Langue" and the English warnings
    EXPECT_STREQ(formTexts("xx").caption, "Zorvak Ledgerkin Tool");
    EXPECT_STREQ(formTexts("DE").buttonLanguage, "Langue");
    EXPECT_STREQ(formTexts("DE").msgSuiteMissing, formTexts("EN").msgSuiteMissing);
    // German has no pictures of its own and shares the English set, while its printer dialog is
    // translated.
    EXPECT_EQ(pictureSet("de"), "en");
    EXPECT_STREQ(printerTexts("DE").buttonOk, "Drucken");
    EXPECT_STREQ(printerTexts("it").buttonOk, "Print");
}

/// The stand-in export tool in a folder of a private machine.
class ToolRunTest : public win::testing::MachineTest {
protected:
    // The folder name holds blanks, so the runs also cover a program path with blanks. The tool is
    // copied without ".exe", which is the fallback that findProgram has to find.
    void SetUp() override
    {
        fs::create_directories(win::hostPath(kFolder));
        fs::copy_file(fs::path(LEGACY_TOOLS_DIR) / "Paydex", win::hostPath(std::string(kFolder) + "\\Paydex"));
    }

    // Replaces the whole script at each call. The stream is a temporary that closes at the end of
    // the statement, so the file is complete before a tool is started.
    static void script(const std::string& text)
    {
        std::ofstream(win::hostPath(std::string(kFolder) + "\\Paydex.script.ini")) << "[Fake]\n" << text;
    }

    // Gives an empty text when the tool has left no record, as a file that cannot be opened reads
    // as empty.
    static std::string calls()
    {
        std::ifstream in(win::hostPath(std::string(kFolder) + "\\Paydex.calls"));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static constexpr const char* kFolder = "C:\\Program Files\\Zorvak\\Ledger kin";
    const std::u16string m_program = u"C:\\Program Files\\Zorvak\\Ledger kin\\Paydex";
};

TEST_F(ToolRunTest, ArgumentsReachTheToolUnchanged)
{
    // blanks, quotes and trailing backslashes survive; nothing is split or interpreted
    const std::vector<std::u16string> arguments = {u"WQZ5Expr.xml", u"C:\\My \"best\" exports\\", u"a & b; $(x)",
                                                   u"trailing\\\\"};
    EXPECT_EQ(runTool(m_program, arguments, 10000, {}), ToolOutcome::Ended);
    EXPECT_EQ(calls(), "WQZ5Expr.xml|C:\\My \"best\" exports\\|a & b; $(x)|trailing\\\\\n");
    // "Paydex.exe" is asked for, but only "Paydex" exists, so the path without the extension comes
    // back. "Rekcli" was not copied into the folder in either form and gives an empty path.
    EXPECT_EQ(findProgram(u"C:\\Program Files\\Zorvak\\Ledger kin\\", u"Paydex.exe"), m_program);
    EXPECT_EQ(findProgram(u"C:\\Program Files\\Zorvak\\Ledger kin", u"Rekcli.exe"), u"");
}

TEST_F(ToolRunTest, AToolThatNeverEndsIsEndedAfterItsLimit)
{
    script("Hang=1\n");
    int idles = 0;
    const auto start = std::chrono::steady_clock::now();
    // With `idle` called about every 100 ms, a limit of 800 ms gives around eight calls. The test
    // asks for three, which leaves room for a slow machine.
    EXPECT_EQ(runTool(m_program, {u"x"}, 800, [&] { ++idles; }), ToolOutcome::TimedOut);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(800));
    // The upper bound shows that the wait was cut off by the limit and did not go on with the
    // hanging tool.
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_GE(idles, 3); // the caller's window kept running meanwhile
}

TEST_F(ToolRunTest, AMissingToolIsReportedAsMissing)
{
    // The folder exists and only the program is absent, so the outcome has to come from the failed
    // start.
    EXPECT_EQ(runTool(u"C:\\Program Files\\Zorvak\\Ledger kin\\Absent.exe", {}, 1000, {}), ToolOutcome::Missing);
}

} // namespace
