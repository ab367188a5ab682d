// The collector's windows driven as a user drives them, on a private X server when the machine
// has one: start and language, the export and its conversion with the older suite's tools
// (stand-ins), the language menu, the login link, printing to a PDF printer and screenshots.
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include "PrintScreen.h"
#include "texts.h"
#include "win/env.h"
#include "win/folders.h"
#include "win/text.h"
#include "win/machine.h"
#include "win/shellexec.h"
#include "win/testing/window_tests_main.h"
#include "window_support.h"

namespace fs = std::filesystem;
using namespace ledgerkin;
using namespace ledgerkin::testing;

namespace {

// The folder name holds a blank, so the paths handed to the tools do too.
constexpr const char* kExports = "C:\\Users\\Me\\My Exports";

std::string text(QLabel* l) { return l->text().toStdString(); }
std::string text(QAbstractButton* b) { return b->text().toStdString(); }

// ---- start: the language and the warnings -------------------------------------------------------

struct StartCase {
    const char* name;
    const char* panelLanguage; ///< the control panel's value (nullptr: none)
    bool suite;
    bool exportTool;
    // Lines for the [Fake] section of the export tool's script; they decide what the language
    // query answers.
    const char* paydexScript;
    const char* caption;
    const char* buttonLanguage;
    const char* filter;
    // The suffix of the picture names, such as "fr" in "Image1_fr". German cases use "en".
    const char* pictures; ///< the visible language pictures
    const char* box;      ///< the warning at start, or nullptr
    bool extractEnabled;
    // False when the suite or the export tool is missing: the start then warns and does not run
    // the query.
    bool languageQueried;
};

// Makes a failing case appear under its name instead of as the raw bytes of the structure.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class LedgerkinStart : public LedgerkinWindowTest, public ::testing::WithParamInterface<StartCase> {};

// Prepares the machine from the case, opens the window once and then compares texts, pictures,
// warnings and buttons. The preparation has to come before open(), because language and warnings
// are settled while the window starts.
TEST_P(LedgerkinStart, ShowsTheLanguageAndWarnings)
{
    const StartCase& c = GetParam();
    // Without a panel value the language starts as English, as the case NoExportTool shows.
    if (c.panelLanguage != nullptr)
        setText(false, "Software\\Zorvak\\KRN\\ControlPanel", "Language", c.panelLanguage);
    if (!c.suite)
        fs::remove(win::hostPath("C:\\WQZ5\\BIN\\Zorvak.exe"));
    if (!c.exportTool)
        fs::remove(win::hostPath(std::string(kInstallFolder) + "\\Paydex.exe"));
    script(kInstallFolder, "Paydex", c.paydexScript);

    TFormLedgerkin* form = open();
    EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
    EXPECT_EQ(text(form->Label1), c.caption);
    EXPECT_EQ(text(form->ButtonLanguage), c.buttonLanguage);
    EXPECT_EQ(form->OpenDialog1->nameFilters().join("").toStdString(), c.filter);
    EXPECT_TRUE(form->findChild<QLabel*>(QString("Image1_") + c.pictures)->isVisible());
    EXPECT_TRUE(form->findChild<QLabel*>(QString("Image3_") + c.pictures)->isVisible());
    // Compares the whole list, so an unexpected second box fails the test as well as a missing
    // one.
    EXPECT_EQ(m_boxes, c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
    EXPECT_EQ(form->ButtonExtract->isEnabled(), c.extractEnabled);
    EXPECT_TRUE(form->RadioButton1->isChecked());
    EXPECT_TRUE(form->Memo1->isVisible());
    EXPECT_FALSE(form->Memo2->isVisible());
    EXPECT_FALSE(form->Label5->isVisible() || form->Image8->isVisible() || form->Image9->isVisible());

    const auto queries = calls(kInstallFolder, "Paydex");
    // Stops the test when the count is wrong, as the first record is read below.
    ASSERT_EQ(queries.size(), c.languageQueried ? 1u : 0u);
    if (c.languageQueried) {
        win::WCHAR temp[256];
        // The path comes back with its trailing backslash, so the file name is appended without a
        // separator.
        win::GetTempPathW(256, temp);
        const std::string folder = win::wideToUtf8(temp);
        // The query uses the same three arguments as an export, a name, a folder and a status
        // file, with "?" in place of the export's name.
        EXPECT_EQ(queries[0], "?|" + folder + "|result.ini");
        EXPECT_FALSE(exists(folder + "result.ini")); // read and deleted
    }
    // option 2 needs no export
    QTest::mouseClick(form->RadioButton2, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(form->ButtonExtract->isEnabled());
    EXPECT_TRUE(form->Memo2->isVisible());
    EXPECT_FALSE(form->Memo1->isVisible());
}

// The suite's answer wins over the panel: "NL" with the answer German ends in German. The panel's
// code stays when the answer is empty or the query runs into its limit, so SilentLanguageQuery
// remains Dutch although its script also says French. Without the suite the scripted answer plays
// no part, and FrenchPanelNoSuite stays French.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerkinStart,
    ::testing::Values(
        StartCase{"FrenchPanelNoSuite", "fr", false, true, "Language=German\n", "Copier contreparties dans Zorvak",
                  "Langue", "Fichiers XML (*.xml)", "fr", "WQZ5 n'est pas installé sur ce poste !", false, false},
        StartCase{"NoExportTool", nullptr, true, false, "", "Zorvak Ledgerkin Tool", "Language", "XML Files (*.xml)",
                  "en", "The tool for the extraction is missing !", false, false},
        StartCase{"SuiteAnswersGerman", "NL", true, true, "Language=German\n", "Gegenparteien Kopierer", "Langue",
                  "XML Files (*.xml)", "en", nullptr, true, true},
        StartCase{"SuiteAnswersDutch", nullptr, true, true, "Language=Dutch\n", "Tegenpartijen kopieertool in Zorvak",
                  "Taal", "XML-bestanden (*.xml)", "nl", nullptr, true, true},
        StartCase{"EmptyAnswerKeepsThePanelLanguage", "FRench", true, true, "Language=\n",
                  "Copier contreparties dans Zorvak", "Langue", "Fichiers XML (*.xml)", "fr", nullptr, true, true},
        StartCase{"SilentLanguageQuery", "nl", true, true, "Language=French\nHang=1\n",
                  "Tegenpartijen kopieertool in Zorvak", "Taal", "XML-bestanden (*.xml)", "nl", nullptr, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the export and its conversion ----------------------------------------------------------------

enum class Converter { Beside, ThroughRibform, None };

// One run of the Extract button, from the scripted behaviour of both tools to the marks, the calls
// and the files it must leave behind. The kept and gone lists name only the files whose fate the
// case settles.
struct ExtractionCase {
    const char* name;
    const char* chosenName; ///< typed in the file dialog, in kExports
    // Lines for the export tool's script. They also apply to the language query at the start, so
    // "Hang=1" lets both runs reach their limit.
    const char* paydexScript;
    const char* rekcliScript;
    Converter converter;
    bool success;
    const char* box;
    const char* exportName;               ///< the export file Paydex is asked for
    // False when the export failed or no converter was found, so that no call of Rekcli may be on
    // record.
    bool converted;                       ///< Rekcli was started
    std::vector<const char*> keptFiles;   ///< in kExports afterwards
    std::vector<const char*> goneFiles;   ///< not in kExports afterwards
};

void PrintTo(const ExtractionCase& c, std::ostream* os) { *os << c.name; }

class LedgerkinExtraction : public LedgerkinWindowTest, public ::testing::WithParamInterface<ExtractionCase> {};

// Runs one extraction in a folder that still holds the files of an earlier run, and checks the
// window, the arguments both tools received and the files left over.
TEST_P(LedgerkinExtraction, RunsTheToolsAndShowsTheResult)
{
    const ExtractionCase& c = GetParam();
    const std::string folder = std::string(kExports) + "\\";
    std::string converterFolder = kInstallFolder;
    // The converter is looked for beside the collector or in the folder named by "bindir" in
    // ribform.ini. To test the second way the copy beside the collector has to go, and the one in
    // the other folder carries the name with ".exe".
    if (c.converter == Converter::None) {
        fs::remove(win::hostPath(std::string(kInstallFolder) + "\\Rekcli"));
    } else if (c.converter == Converter::ThroughRibform) {
        fs::remove(win::hostPath(std::string(kInstallFolder) + "\\Rekcli"));
        converterFolder = "C:\\Program Files\\Vellex\\bin";
        installTool("Rekcli", converterFolder, "Rekcli.exe");
        write("C:\\ProgramData\\Zorvak Services\\Vellex Converter\\ribform.ini",
              "[General]\r\nbindir=" + converterFolder + "\r\n");
    }
    script(kInstallFolder, "Paydex", c.paydexScript);
    // Without a converter this script lies unused in the install folder.
    script(converterFolder, "Rekcli", c.rekcliScript);
    // what a previous run left in the folder
    write(folder + "counterparties.xml", "previous result");
    // Both old status files say "ok". A run that believed them would count an export without a
    // status as a success, which the case ExportEndsWithoutStatus rules out.
    write(folder + "result.ini", "[Result]\r\nStatus=ok\r\n");
    write(folder + "conversion.log", "[BBANCONVERSION]\r\nStatus=ok\r\n");

    TFormLedgerkin* form = open();
    ASSERT_TRUE(form->ButtonExtract->isEnabled());
    extract(folder + c.chosenName);

    EXPECT_EQ(form->Label5->isVisible(), c.success);
    EXPECT_EQ(form->Image8->isVisible(), c.success);
    EXPECT_EQ(form->Image9->isVisible(), !c.success);
    // Both marks share one place in the window, so exactly one of them may be visible after a run.
    EXPECT_EQ(form->Image9->pos(), form->Image8->pos());
    EXPECT_EQ(m_boxes, c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
    EXPECT_FALSE(form->busy());
    EXPECT_TRUE(form->ButtonClose->isEnabled());

    const auto exports = calls(kInstallFolder, "Paydex");
    // The count is asserted because the second record is read next. It also shows that the export
    // was started once and not tried again.
    ASSERT_EQ(exports.size(), 2u); // the language query, then the export
    // The export tool gets the bare file name and the folder as separate arguments, while the
    // converter below gets full paths.
    EXPECT_EQ(exports[1], std::string(c.exportName) + "|" + folder + "|result.ini");
    const auto conversions = calls(converterFolder, "Rekcli");
    ASSERT_EQ(conversions.size(), c.converted ? 1u : 0u);
    std::string chosen = folder + c.chosenName;
    // Works out the result's path as the window should: the search for a dot begins at the last
    // backslash, so a dot in a folder name would not count. "counterparties" becomes
    // "counterparties.xml", and "WQZ5Expr.XML" stays as typed.
    if (chosen.find('.', chosen.rfind('\\')) == std::string::npos)
        chosen += ".xml";
    if (c.converted) {
        // The converter reads the export file, writes the chosen file and reports in
        // conversion.log, in this order of arguments.
        EXPECT_EQ(conversions[0], folder + c.exportName + "|" + chosen + "|" + folder + "conversion.log");
    }

    for (const char* f : c.keptFiles)
        EXPECT_TRUE(exists(folder + f)) << f;
    for (const char* f : c.goneFiles)
        EXPECT_FALSE(exists(folder + f)) << f;
    if (c.success) {
        const std::string result = read(chosen);
        // The old file held just "previous result", so finding the element shows that the file was
        // written anew by this run.
        EXPECT_NE(result.find("<Counterparties>"), std::string::npos) << result;
        EXPECT_NE(result.find("iban=\"BE97001234567890\""), std::string::npos) << result;
        screenshot(form, std::string("extraction_") + c.name);
    }
}

// A failed export leaves the earlier counterparties.xml in place, whereas a missing, failing or
// hanging converter comes after the export has succeeded, and by then the old result is gone. A
// conversion that reports NOK keeps its log. A tool that exceeds its limit brings up a box, while
// a bad or absent status shows only the failure mark.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerkinExtraction,
    ::testing::Values(
        ExtractionCase{"EndToEnd", "counterparties", "", "", Converter::Beside, true, nullptr, "WQZ5Expr.xml", true,
                       {"counterparties.xml"}, {"WQZ5Expr.xml", "result.ini", "conversion.log"}},
        ExtractionCase{"ResultNamedLikeTheExport", "WQZ5Expr.XML", "", "", Converter::Beside, true, nullptr,
                       "QZ5Expr.xml", true, {"WQZ5Expr.XML"}, {"QZ5Expr.xml", "result.ini", "conversion.log"}},
        ExtractionCase{"ConverterNamedByItsSettings", "counterparties.xml", "DelayMs=300\n", "DelayMs=300\n",
                       Converter::ThroughRibform, true, nullptr, "WQZ5Expr.xml", true, {"counterparties.xml"},
                       {"WQZ5Expr.xml", "conversion.log"}},
        ExtractionCase{"ExportFails", "counterparties", "Status=nok\n", "", Converter::Beside, false, nullptr,
                       "WQZ5Expr.xml", false, {"counterparties.xml", "WQZ5Expr.xml"}, {"result.ini", "conversion.log"}},
        ExtractionCase{"ExportEndsWithoutStatus", "counterparties", "WriteStatus=0\nExitCode=0\n", "",
                       Converter::Beside, false, nullptr, "WQZ5Expr.xml", false, {"counterparties.xml"},
                       {"result.ini", "conversion.log"}},
        ExtractionCase{"ExportNeverAnswers", "counterparties", "Hang=1\n", "", Converter::Beside, false,
                       "The tool for the extraction did not answer in time !", "WQZ5Expr.xml", false,
                       {"counterparties.xml"}, {"result.ini", "conversion.log"}},
        ExtractionCase{"ConverterMissing", "counterparties", "", "", Converter::None, false,
                       "The tool for the extraction is missing !", "WQZ5Expr.xml", false, {},
                       {"counterparties.xml", "WQZ5Expr.xml", "conversion.log"}},
        ExtractionCase{"ConversionFails", "counterparties", "", "Status=NOK\n", Converter::Beside, false, nullptr,
                       "WQZ5Expr.xml", true, {"conversion.log"}, {"counterparties.xml", "WQZ5Expr.xml"}},
        ExtractionCase{"ConversionNeverAnswers", "counterparties", "", "Hang=1\n", Converter::Beside, false,
                       "The tool for the extraction did not answer in time !", "WQZ5Expr.xml", true, {},
                       {"counterparties.xml", "WQZ5Expr.xml"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LedgerkinWindowTest, TheWindowStaysLiveButClosedToInputWhileAToolRuns)
{
    script(kInstallFolder, "Paydex", "Hang=1\n");
    // The export may run 3000 ms, which gives the probe many chances to look at the busy window.
    // The hanging script also holds up the language query, whose 1500 ms pass inside open().
    TFormLedgerkin* form = open({1500, 3000, 1500});
    bool sawBusy = false;
    bool closeRefused = false;
    QTimer probe;
    probe.setInterval(100);
    // This fires only because the wait for the tool keeps the event loop running, so the probe
    // itself shows that the window is live. It does nothing outside a run.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (!form->busy())
            return;
        sawBusy = true;
        // Input is closed when either the button or the panel around it is disabled, as a disabled
        // parent blocks its children too.
        EXPECT_FALSE(form->ButtonExtract->isEnabled() && form->PanelBottom->isEnabled());
        // Tries to close the window in the middle of a run; it has to stay visible, since the
        // tool's wait is still going on in it.
        form->close();
        closeRefused = form->isVisible();
    });
    probe.start();
    extract(std::string(kExports) + "\\counterparties");
    probe.stop();
    EXPECT_TRUE(sawBusy);
    EXPECT_TRUE(closeRefused);
    EXPECT_TRUE(form->isVisible());
    // Once the limit has ended the export, the button must be usable again for another try.
    EXPECT_TRUE(form->ButtonExtract->isEnabled());
}

TEST_F(LedgerkinWindowTest, CancellingTheFileDialogRunsNothing)
{
    TFormLedgerkin* form = open();
    // Rejects the dialog as its Cancel button would, so no file name reaches the window.
    onNextModal([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    QTest::mouseClick(form->ButtonExtract, Qt::LeftButton);
    settle(50);
    EXPECT_EQ(calls(kInstallFolder, "Paydex").size(), 1u); // the language query only
    // A cancelled choice counts neither as a success nor as a failure, so both marks stay hidden.
    EXPECT_FALSE(form->Image8->isVisible() || form->Image9->isVisible());
}

// ---- language menu, login link, printing ----------------------------------------------------------

TEST_F(LedgerkinWindowTest, TheLanguageMenuSwitchesEveryText)
{
    TFormLedgerkin* form = open();
    ASSERT_EQ(form->FLanguage, "EN");
    struct Step {
        const char* entry;
        const char* code;
        const char* pictures;
    };
    // Starts with Dutch because the window is already in English: a first step to "EN" would pass
    // its check without the menu having done anything. English comes last, as a real switch back.
    // Deutsch expects the English pictures.
    for (const Step& s : {Step{"Nederlands", "NL", "nl"}, Step{"Deutsch", "DE", "en"}, Step{"Français", "FR", "fr"},
                          Step{"English", "EN", "en"}}) {
        SCOPED_TRACE(s.entry);
        onNextModal([&](QWidget* w) {
            auto* menu = qobject_cast<QMenu*>(w);
            ASSERT_NE(menu, nullptr);
            // the menu opens at the top-right corner of the button
            EXPECT_EQ(menu->pos(), form->ButtonLanguage->mapToGlobal(QPoint(form->ButtonLanguage->width(), 0)));
            // Clicks in the middle of the entry's rectangle, so the choice goes through the menu
            // as a user's click does and not straight to the action.
            for (QAction* a : menu->actions()) {
                if (a->text() == QString::fromUtf8(s.entry))
                    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
            }
        });
        QTest::mouseClick(form->ButtonLanguage, Qt::LeftButton);
        // The menu is answered from the event loop: each step waits until its own entry was chosen,
        // so that no answer is still pending when the next step opens the menu again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->FLanguage == s.code; }, 10000)) << form->FLanguage;
        const FormTexts& t = formTexts(s.code);
        EXPECT_EQ(form->FLanguage, s.code);
        EXPECT_EQ(text(form->Label2), t.label2);
        EXPECT_EQ(text(form->RadioButton1), t.radioButton1);
        EXPECT_EQ(text(form->ButtonExtract), t.buttonExtract);
        EXPECT_EQ(form->Memo4->toPlainText().toStdString(), t.memo4);
        // The warning is kept in the form and not shown here, so it is compared directly. A switch
        // that changed the visible texts alone would leave later boxes in the old language.
        EXPECT_EQ(form->FMsgToolMissing, t.msgToolMissing);
        EXPECT_TRUE(form->findChild<QLabel*>(QString("Image2_") + s.pictures)->isVisible());
        // the bold mark of Memo3 moves with the language
        QTextCursor cursor(form->Memo3->document());
        // A cursor reports the format of the character before it, so one position past the offset
        // looks at the first marked character.
        cursor.setPosition(t.memo3Bold.offset + 1);
        EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold);
        cursor.setPosition(t.memo3Bold.offset); // the format of the character before the mark
        EXPECT_NE(cursor.charFormat().fontWeight(), QFont::Bold);
    }
}

// One state of the environment value and the favorites folder, with the link that must follow from
// it.
struct LinkCase {
    const char* name;
    const char* environment; ///< nullptr: no value
    const char* shortcut;    ///< the file that exists in Favorites, or nullptr
    bool visible;
    // An address beginning with "https" is written into the shortcut and expected to be opened.
    // Other text means that the shortcut file itself is expected.
    const char* opened; ///< what the shell is asked to open
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LedgerkinLoginLink : public LedgerkinWindowTest, public ::testing::WithParamInterface<LinkCase> {};

// Sets the environment and the shortcut before open(), because the link's visibility is already
// checked right after the start. A visible link is clicked and must lead to one request to the
// shell.
TEST_P(LedgerkinLoginLink, OpensTheShortcutOfTheEnvironment)
{
    const LinkCase& c = GetParam();
    if (c.environment != nullptr)
        setText(true, "Software\\Zorvak", "system", c.environment);
    const std::string favorites = win::knownFolder(win::CSIDL_FAVORITES);
    if (c.shortcut != nullptr) {
        // A search backwards from position 0 can match only at the start, so this asks whether the
        // text begins with "https". In the case NotAWebPage the shortcut gets a javascript address
        // instead, which the window must not pass on as a page.
        write(favorites + "\\Zorvak Services\\" + c.shortcut,
              std::string("[InternetShortcut]\r\nURL=") +
                  (std::string(c.opened).rfind("https", 0) == 0 ? c.opened : "javascript:alert(1)") + "\r\n");
    }
    std::vector<win::ShellRequest> requests;
    // Requests are recorded here instead of starting a browser. The hook refers to the local list,
    // so it is removed at the end of the test.
    win::setShellExecuteHook([&](const win::ShellRequest& r) {
        requests.push_back(r);
        return 0u;
    });
    TFormLedgerkin* form = open();
    EXPECT_EQ(form->Label7->isVisible(), c.visible);
    if (c.visible) {
        QTest::mouseClick(form->Label7, Qt::LeftButton);
        // One click must give one request; the assertion also protects the access to the first
        // element.
        ASSERT_EQ(requests.size(), 1u);
        std::string expected = c.opened;
        if (expected.rfind("https", 0) != 0)
            expected = favorites + "\\Zorvak Services\\" + c.shortcut; // the shortcut itself, unquoted by the shell
        EXPECT_EQ(requests[0].file, expected);
        EXPECT_EQ(requests[0].verb, "open");
    }
    win::setShellExecuteHook(nullptr);
}

// AcceptanceWithoutItsShortcut has the production shortcut in place but expects no link: an
// environment does not fall back to the login of another one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerkinLoginLink,
    ::testing::Values(
        LinkCase{"Production", nullptr, "Zorvak 6 Login.url", true, "https://login.zorvak.example/prod"},
        LinkCase{"ProductionInCapitals", "PROD", "Zorvak 6 Login.url", true, "https://login.zorvak.example/prod"},
        LinkCase{"Acceptance", "acc", "Zorvak 6 Login (acc).url", true, "https://login.zorvak.example/acc"},
        LinkCase{"AcceptanceWithoutItsShortcut", "acc", "Zorvak 6 Login.url", false, ""},
        LinkCase{"NotAWebPage", nullptr, "Zorvak 6 Login.url", true, "the shortcut itself"}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns the text of a PDF as pdftotext prints it. Error output is joined to it, so a failed call
// shows up in the message of the check that follows. When the command cannot be started the text
// is empty.
std::string pdfText(const std::string& pdf)
{
    const std::string command = "pdftotext -layout '" + pdf + "' - 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 512> buffer{};
    while (pipe != nullptr && fgets(buffer.data(), buffer.size(), pipe) != nullptr)
        out += buffer.data();
    if (pipe != nullptr)
        pclose(pipe);
    // the fonts set "fi" and "fl" as ligatures
    for (const auto& [ligature, letters] : {std::pair{"\uFB01", "fi"}, {"\uFB02", "fl"}}) {
        // Each search goes on from the last replacement. It comes to an end because the inserted
        // letters hold no ligature themselves.
        for (std::size_t at = out.find(ligature); at != std::string::npos; at = out.find(ligature, at))
            out.replace(at, std::string(ligature).size(), letters);
    }
    return out;
}

// Prints the window through its printer dialog, first cancelled and then confirmed, and looks for
// the form's texts in the PDF. The texts must be real characters on the page, as a picture of the
// window would give pdftotext nothing to find.
TEST_F(LedgerkinWindowTest, PrintingTheWindowGivesAPageWithItsText)
{
    if (!fs::exists("/usr/bin/pdftotext"))
        GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    TFormLedgerkin* form = open();
    struct Round {
        const char* language;
        bool ok;
    };
    for (const Round& r : {Round{"EN", false}, Round{"EN", true}, Round{"FR", true}}) {
        SCOPED_TRACE(std::string(r.language) + (r.ok ? " printed" : " cancelled"));
        // Removes the file of the round before, as its presence below decides whether this round
        // has printed.
        fs::remove(m_pdf);
        form->FLanguage = r.language;
        // The English rounds switch to French and back, so they print a form whose texts have just
        // been replaced.
        form->Mnu_FR->trigger();
        if (std::string(r.language) == "EN")
            form->Mnu_EN->trigger();
        // Armed before the Print button is clicked, since that click opens the dialog and nothing
        // else would answer it.
        onNextModal([&](QWidget* w) {
            auto* dialog = dynamic_cast<TFormPrinterSelection*>(w);
            ASSERT_NE(dialog, nullptr);
            const PrinterTexts& t = printerTexts(r.language);
            EXPECT_EQ(dialog->windowTitle().toStdString(), t.caption);
            EXPECT_EQ(dialog->ButtonOk->text().toStdString(), t.buttonOk);
            EXPECT_EQ(dialog->CBxPrinters->currentText().toStdString(), kPdfPrinter);
            (r.ok ? dialog->ButtonOk : dialog->ButtonCancel)->click();
        });
        QTest::mouseClick(form->ButtonPrint, Qt::LeftButton);
        settle(50);
        // A cancelled dialog must leave no file at all. The assertion stops the test before a
        // missing file would be read.
        ASSERT_EQ(fs::exists(m_pdf), r.ok);
        if (!r.ok)
            continue;
        const std::string page = pdfText(m_pdf);
        const FormTexts& t = formTexts(r.language);
        // The three texts belong to different controls, a radio button, a push button and a label,
        // so a page with only part of the form would fail.
        EXPECT_NE(page.find(t.radioButton1), std::string::npos) << page;
        EXPECT_NE(page.find(t.buttonClose), std::string::npos) << page;
        EXPECT_NE(page.find(t.label3), std::string::npos) << page;
    }
}

// Chooses the printer for which the catalogue returns null. The window has to give up the print
// without a file, yet the choice is kept.
TEST_F(LedgerkinWindowTest, APrinterThatCannotBeUsedPrintsNothing)
{
    TFormLedgerkin* form = open();
    onNextModal([](QWidget* w) {
        auto* dialog = dynamic_cast<TFormPrinterSelection*>(w);
        ASSERT_NE(dialog, nullptr);
        // The dialog opens with the PDF printer selected, so the other name has to be chosen
        // before OK is clicked.
        dialog->CBxPrinters->setCurrentText("Office Laser");
        dialog->ButtonOk->click();
    });
    QTest::mouseClick(form->ButtonPrint, Qt::LeftButton);
    settle(50);
    EXPECT_FALSE(fs::exists(m_pdf));
    EXPECT_EQ(m_printers->currentPrinter().toStdString(), "Office Laser"); // chosen for the next print
}

// Takes a picture of the window and of its printer dialog in each of the four languages. The sizes
// checked on the way show that longer texts do not stretch either form.
TEST_F(LedgerkinWindowTest, ScreenshotsOfBothFormsInEachLanguage)
{
    TFormLedgerkin* form = open();
    for (QAction* entry : {form->Mnu_EN, form->Mnu_FR, form->Mnu_NL, form->Mnu_DE}) {
        entry->trigger();
        // The code is read back from the form after the switch, so the pictures carry the language
        // that is really in use.
        const std::string code = form->FLanguage;
        screenshot(form, "main_" + code);
        onNextModal([&](QWidget* w) {
            screenshot(w, "printers_" + code);
            EXPECT_EQ(w->size(), QSize(428, 125));
            // Cancel closes the dialog without printing, and the loop can go on with the next
            // language.
            dynamic_cast<TFormPrinterSelection*>(w)->ButtonCancel->click();
        });
        QTest::mouseClick(form->ButtonPrint, Qt::LeftButton);
        settle(20);
        // The dialog's picture is taken inside the answer, so its file also shows that the dialog
        // came up. A file from an earlier run would satisfy this check too.
        EXPECT_TRUE(fs::exists(fs::path(SCREENSHOT_DIR) / ("ledgerkin_printers_" + code + ".png")));
    }
    // Checked after the last switch, when all four languages have passed through the same form.
    EXPECT_EQ(form->size(), QSize(685, 563));
}

} // namespace

int main(int argc, char** argv)
{
    // each test's temporary folder is the one of its private machine
    unsetenv("TMP");
    // Both variables must be gone before the tests start, because GetTempPathW looks at TMP and
    // TEMP first and would otherwise lead the language query out of the private machine.
    unsetenv("TEMP");
    return win::testing::runWindowTests(argc, argv);
}
