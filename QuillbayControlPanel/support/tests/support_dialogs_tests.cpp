// The support windows driven as a user drives them, with scripted services; their pictures go
// to <build>/screenshots.
#include <gtest/gtest.h>

#include "machine_text.h"

#include <QApplication>
#include <QPushButton>
#include <QRadioButton>

#include <filesystem>
#include <vector>

#include "support_dialogs.h"
#include "win/dialoghost.h"
#ifdef WITH_CONTROL_PANEL
#include "actions.h"
#include "control_panel_actions.h"
#include "language_table.h"
#include "version_information.h"
#include "win/registry.h"
#include <QLabel>
#include <QTreeWidget>
#include <cstring>
#endif
#include "win/process.h"
#include "win/testing/private_machine.h"
#include "win/winuser.h"

using namespace quillbay;
namespace fs = std::filesystem;

namespace {

// Buttons in the support windows are clicked, and what the windows then ask of their services is
// compared with what they should ask. ScriptedServices stands between the two: it records
// commands, boxes, copies and log levels, and answers with results the test sets, also between two
// clicks. Whole records are compared, so a wrong flag or icon counts as much as a wrong text. With
// the control panel built in, further tests start from its own action and from values in a private
// machine's registry.
struct Command {
    std::string file, parameters;
    bool elevate, wait;
    bool operator==(const Command&) const = default;
};
// Memberwise equality lets a test compare a whole list of boxes at once, so text, caption, icon
// and order all count.
struct Box {
    std::string text, caption;
    win::UINT icon;
    bool operator==(const Box&) const = default;
};

// Nothing is started, shown or copied for real. The parent windows passed in are ignored, and the
// answers are public fields that a test may change while a window is open. The starting values
// describe a machine where everything works.
class ScriptedServices : public SupportServices {
public:
    void RunShellCommand(QWidget*, const std::string& file, const std::string& parameters, bool elevate,
                         bool wait) override
    {
        commands.push_back({file, parameters, elevate, wait});
    }
    void ShowBox(QWidget*, const std::string& text, const std::string& caption, win::UINT icon) override
    {
        boxes.push_back({text, caption, icon});
    }
    // The lookup is exact about letter case, so the window has to ask for "temp" as the map spells
    // it. A name that is not there gives false in found and an empty text; found must not be null,
    // as it is written in both cases.
    std::string Environment(const char* name, bool* found) override
    {
        const auto it = environment.find(name);
        *found = it != environment.end();
        return *found ? it->second : std::string();
    }
    // The blank in the user's name is there so that paths have to be quoted properly.
    std::string DesktopFolder() override { return "C:\\Users\\Ann Smith\\Desktop"; }
    bool WindowsVistaOrLater() override { return vista; }
    // The copy is recorded before the result is given, so a failing copy can be checked as well.
    int CopyFileContents(const std::string& source, const std::string& target) override
    {
        copies.push_back({source, target});
        return copyResult;
    }
    // A negative logLevel plays a level that cannot be read, and the caller's variable is then
    // left as it was.
    bool ReadLogLevel(win::DWORD* level) override
    {
        if (logLevel < 0)
            return false;
        *level = static_cast<win::DWORD>(logLevel);
        return true;
    }
    // The request is recorded even when it is to fail. The stored logLevel does not follow it, so
    // a later read would still give the old value.
    int ChangeLogLevel(win::DWORD level) override
    {
        levels.push_back(level);
        return changeResult;
    }
    int RepairSmartCardService() override
    {
        ++repairs;
        return repairResult;
    }
    CleanupResult CertificateCleanup() override { return cleanup; }
    std::string LanguageCode() override { return language; }
    std::string DriverSite() override { return "https://support.example.test/"; }
    void PutLogFilesOnDesktop(QWidget*) override { ++logCollections; }

    std::map<std::string, std::string> environment{{"temp", "C:\\Users\\Ann Smith\\AppData\\Local\\Temp"}};
    bool vista = true;
    int copyResult = 0;
    long logLevel = 2;
    int changeResult = 0;
    int repairResult = 0;
    int repairs = 0;
    int logCollections = 0;
    std::string language = "EN";
    CleanupResult cleanup{true, "Cleanup OK", "Info"};
    std::vector<Command> commands;
    std::vector<Box> boxes;
    std::vector<std::pair<std::string, std::string>> copies;
    std::vector<win::DWORD> levels;
};

// An empty text for any id makes the windows fall back on their built-in English wording, so these
// tests need no language library.
TextSource noTexts()
{
    return [](int) { return std::string(); };
}

// Events are processed between showing and grabbing so that the window is laid out and painted by
// then. The folder is created when needed, and a picture that cannot be saved fails the test. The
// window is hidden again and stays usable.
void screenshot(QWidget* window, const std::string& name)
{
    window->show();
    QApplication::processEvents();
    const fs::path folder = SCREENSHOT_DIR;
    fs::create_directories(folder);
    EXPECT_TRUE(window->grab().save(QString::fromStdString((folder / ("support_" + name + ".png")).string())));
    window->hide();
}

TEST(SupportDialogs, PcSupportStartsEachTool)
{
    struct Case {
        int button;
        bool vista;
        Command command;
    };
    // Button 1116 appears twice because its command depends on the Windows version. The three .msc
    // consoles are started elevated, the control panel pages are not, and no command is waited
    // for.
    const Case cases[] = {
        {1116, true, {"control", "system", false, false}},
        {1116, false, {"rundll32.exe", "shell32.dll,Control_RunDLL sysdm.cpl", false, false}},
        {1117, true, {"services.msc", "", true, false}},
        {1118, true, {"devmgmt.msc", "", true, false}},
        {1112, true, {"certmgr.msc", "", true, false}},
        {1114, true, {"rundll32.exe", "shell32.dll,Control_RunDLL appwiz.cpl", false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // Fresh services and a fresh window for each case, so that the list of commands holds just
        // the one from this click.
        ScriptedServices services;
        services.vista = c.vista;
        CPcSupport dialog(noTexts(), services);
        dialog.button(c.button)->click();
        EXPECT_EQ(services.commands, std::vector<Command>{c.command});
        EXPECT_TRUE(services.boxes.empty());
    }
}

TEST(SupportDialogs, ReportsLandOnTheDesktopOrSayTheyDidNot)
{
    // The copied list is either empty or holds the source followed by the target; it is read only
    // when a command is expected.
    struct Case {
        int button;
        int copyResult;
        bool tempSet;
        std::vector<Command> commands;
        std::vector<std::string> copied; // source, target
        Box box;
    };
    const std::string temp = "C:\\Users\\Ann Smith\\AppData\\Local\\Temp";
    const std::string desktop = "C:\\Users\\Ann Smith\\Desktop";
    // The tool writes its report to the temp folder, and the window waits for it because the file
    // must be finished before it is copied. For 1113 this means msinfo32 writes Temp\msinfo32.NFO,
    // which is copied to Desktop\msinfo32.NFO- with a dash at the end, and the box names that
    // file. For wmic the quotes enclose the whole /output: argument, not just the path.
    const Case cases[] = {
        {1113, 0, true, {{"msinfo32", "/report \"" + temp + "\\msinfo32.NFO\"", false, true}},
         {temp + "\\msinfo32.NFO", desktop + "\\msinfo32.NFO-"},
         {"msinfo32.NFO- created on the Desktop", "System Information", win::MB_ICONINFORMATION}},
        {1113, -1, true, {{"msinfo32", "/report \"" + temp + "\\msinfo32.NFO\"", false, true}},
         {temp + "\\msinfo32.NFO", desktop + "\\msinfo32.NFO-"},
         {"msinfo32.NFO- could not be created on the Desktop", "Error", win::MB_ICONERROR}},
        {1115, 0, true,
         {{"wmic", "\"/output:" + temp + "\\winupdates.TXT\" qfe list brief /format:texttablewsys", false, true}},
         {temp + "\\winupdates.TXT", desktop + "\\winupdates.TXT-"},
         {"winupdates.TXT- created on the Desktop", "System Information", win::MB_ICONINFORMATION}},
        {1113, 0, false, {}, {}, {"TEMP variable error: ", "Error", win::MB_ICONERROR}},
        {1115, 0, false, {}, {}, {"TEMP variable error: ", "Error", win::MB_ICONERROR}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.button) + " " + c.box.text);
        ScriptedServices services;
        services.copyResult = c.copyResult;
        // Without the temp variable there is no place for the report, so no tool is started and
        // the error box is all that happens.
        if (!c.tempSet)
            services.environment.clear();
        CPcSupport dialog(noTexts(), services);
        dialog.button(c.button)->click();
        EXPECT_EQ(services.commands, c.commands);
        if (!c.commands.empty()) {
            // the report's path reaches the tool as one argument, blanks and all
            const auto args = win::splitCommandLine(c.commands[0].parameters, false);
            // The temp path holds the blank of "Ann Smith", so without quotes it would be split in
            // two and no single argument would contain it whole.
            EXPECT_NE(std::find_if(args.begin(), args.end(),
                                   [&](const std::string& a) { return a.find(temp) != std::string::npos
                                                                   && a.find("Temp\\") != std::string::npos; }),
                      args.end());
            // An ASSERT, because the next lines index the list and must not run on an empty one.
            ASSERT_EQ(services.copies.size(), 1u);
            EXPECT_EQ(services.copies[0].first, c.copied[0]);
            EXPECT_EQ(services.copies[0].second, c.copied[1]);
        }
        ASSERT_EQ(services.boxes.size(), 1u);
        // Only the beginning is compared, as the message about the temp variable may go on after
        // its colon.
        EXPECT_EQ(services.boxes[0].text.rfind(c.box.text, 0), 0u) << services.boxes[0].text;
        EXPECT_EQ(services.boxes[0].caption, c.box.caption);
        EXPECT_EQ(services.boxes[0].icon, c.box.icon);
    }
}

TEST(SupportDialogs, ReaderSupportRepairsOpensTheDriverPageAndCleansUp)
{
    ScriptedServices services;
    services.language = "NL";
    CReaderSupport dialog(noTexts(), services);

    dialog.button(1126)->click();
    EXPECT_EQ(services.repairs, 1);
    EXPECT_TRUE(services.boxes.empty()) << "a repair that worked says nothing";
    // The window asks the same services object again at the next click, so the new result takes
    // effect without opening another window.
    services.repairResult = -1;
    dialog.button(1126)->click();
    EXPECT_EQ(services.boxes, (std::vector<Box>{{"The smart card service could not be repaired", "Error", win::MB_ICONERROR}}));

    dialog.button(1127)->click();
    // The page is opened by running its address as a command, without parameters, elevation or
    // waiting. The NL code turns into nl-BE, and the closing slash of the site is not doubled.
    EXPECT_EQ(services.commands,
              (std::vector<Command>{
                  {"https://support.example.test/shunter.php?loc=nl-BE&sid=DriverInstallation", "", false, false}}));

    // Drops the box of the failed repair, so that the list below holds only the two clean-ups.
    services.boxes.clear();
    dialog.button(1128)->click();
    // Text and caption are shown as the clean-up returned them, while the icon is information for
    // the success and error for the failure.
    services.cleanup = {false, "Error when deleting IPBlocklist", "Error"};
    dialog.button(1128)->click();
    EXPECT_EQ(services.boxes, (std::vector<Box>{{"Cleanup OK", "Info", win::MB_ICONINFORMATION},
                                                {"Error when deleting IPBlocklist", "Error", win::MB_ICONERROR}}));
}

TEST(SupportDialogs, LogLevelSwitchAndItsFailures)
{
    struct Case {
        long stored;
        bool startsWithTrace, startsWithout;
    };
    // An unreadable level leaves both choices open, 0 and 1 count as without trace, and 2 and
    // above count as with trace.
    const Case starts[] = {{-1, false, false}, {0, false, true}, {1, false, true}, {2, true, false}, {5, true, false}};
    for (const Case& c : starts) {
        SCOPED_TRACE(c.stored);
        ScriptedServices services;
        services.logLevel = c.stored;
        ClogSupport dialog(noTexts(), services);
        EXPECT_EQ(dialog.withTrace->isChecked(), c.startsWithTrace);
        EXPECT_EQ(dialog.withoutTrace->isChecked(), c.startsWithout);
    }

    ScriptedServices services;
    services.logLevel = 0;
    ClogSupport dialog(noTexts(), services);
    // The window starts without trace because of level 0. This switch succeeds, so level 2 is
    // asked for and no box appears.
    dialog.withTrace->click();
    EXPECT_TRUE(dialog.withTrace->isChecked());
    services.changeResult = -1;
    // Level 0 is asked for and refused: the box says so, and the mark goes back to the trace
    // choice.
    dialog.withoutTrace->click();
    EXPECT_TRUE(dialog.withTrace->isChecked()) << "a failed switch returns to the other choice";
    // The trace choice is already marked, yet the click asks for level 2 once more. It is refused
    // too, so the mark moves to the other choice.
    dialog.withTrace->click();
    // Three clicks give exactly three requests: moving the mark back after a failure must not ask
    // for another level.
    EXPECT_EQ(services.levels, (std::vector<win::DWORD>{2, 0, 2}));
    EXPECT_EQ(services.boxes, (std::vector<Box>{{"Error when resetting", "Error", win::MB_ICONERROR},
                                                {"Error when setting LogLevel to trace", "Error", win::MB_ICONERROR}}));
    EXPECT_TRUE(dialog.withoutTrace->isChecked());
    dialog.button(1134)->click();
    EXPECT_EQ(services.logCollections, 1);
}

TEST(SupportDialogs, HubOpensEachWindowWithTheLanguageTexts)
{
    ScriptedServices services;
    std::map<int, std::string> texts{{1742, "Ondersteuning"}, {1743, "PC-INFO"}, {1763, "Lezerondersteuning"}};
    // Only three ids have a text here, and the rest come back empty. Button 1109 therefore keeps
    // its built-in READER, while 1110 shows the text from the map.
    Support hub([&](int id) { return texts.count(id) ? texts[id] : std::string(); }, services);
    EXPECT_EQ(hub.windowTitle().toStdString(), "Ondersteuning");
    EXPECT_EQ(hub.button(1110)->text().toStdString(), "PC-INFO");
    EXPECT_EQ(hub.button(1109)->text().toStdString(), "READER");
    std::vector<std::string> opened;
    // The hook takes the place of showing the child window, so the test does not stop in it. The
    // child belongs to the hook, which deletes it after reading its title.
    hub.showChild = [&](SupportDialogBase* child) {
        opened.push_back(child->windowTitle().toStdString());
        delete child;
    };
    for (int id : {1110, 1109, 1108})
        hub.button(id)->click();
    // The titles follow the order of the clicks. The reader window has a text in the map, and the
    // other two show their built-in titles.
    EXPECT_EQ(opened, (std::vector<std::string>{"PC support", "Lezerondersteuning", "Log support"}));
}

// One picture per window with the built-in wording, stored as support_hub.png, support_pc.png,
// support_reader.png and support_log.png.
TEST(SupportDialogs, Screenshots)
{
    ScriptedServices services;
    Support hub(noTexts(), services);
    screenshot(&hub, "hub");
    CPcSupport pc(noTexts(), services);
    screenshot(&pc, "pc");
    CReaderSupport reader(noTexts(), services);
    screenshot(&reader, "reader");
    ClogSupport log(noTexts(), services);
    screenshot(&log, "log");
}

#ifdef WITH_CONTROL_PANEL
// The grid's support action opens the hub in the control panel's current language.
TEST(ControlPanelActions, SupportWindowSpeaksTheChosenLanguage)
{
    win::testing::PrivateMachine machine;
    // Has to come before RunWqzSetAction below, which reaches the hub through the registered
    // actions.
    RegisterSupportActions();
    LanguageTable languages;
    languages.Load(kLanguageLibrary);
    // Without loaded languages the comparisons below would say nothing about translation, so the
    // test stops here.
    ASSERT_GT(languages.Count(), 0);
    struct Case {
        const char* code;
        std::string title, pcInfo, log;
    };
    const Case cases[] = {
        {"EN", "Support", "PC INFO", "LOG"},
        {"NL", "Ondersteuning", "PC-INFO", "LOG"},
        {"FR", "Assistance", "INFO PC", "LOG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        languages.SelectByCode(c.code);
        std::vector<std::string> seen;
        // The hook is called with a window that has been shown. It picks out the hub by its type,
        // reads the texts, takes the picture and rejects the hub, so that the action can return.
        win::ui::setShownHook([&](QWidget* w) {
            if (auto* hub = dynamic_cast<Support*>(w)) {
                seen = {hub->windowTitle().toStdString(), hub->button(1110)->text().toStdString(),
                        hub->button(1108)->text().toStdString()};
                screenshot(hub, std::string("hub_") + c.code);
                hub->reject();
            }
        });
        RunWqzSetAction(4, languages, nullptr, "WQZ");
        // The hook refers to variables of this pass of the loop, so it must be taken out before
        // they go.
        win::ui::setShownHook(nullptr);
        // If the hub never appeared, the list is still empty and the comparison fails.
        EXPECT_EQ(seen, (std::vector<std::string>{c.title, c.pcInfo, c.log}));
    }
}

TEST(ControlPanelActions, VersionInformationShowsEditionsAndReaders)
{
    win::testing::PrivateMachine machine;
    // The view decides whether a value lands in the 64-bit or the 32-bit part of the registry,
    // which the dialog shows in brackets behind the version.
    auto setText = [](win::REGSAM view, const char* name, const char* value) {
        quillbay::testing::setMachineText("Software\\Zorvak\\KRN", name, value, view);
    };
    setText(win::KEY_WOW64_64KEY, "Setup version", "7.0.1");
    setText(win::KEY_WOW64_64KEY, "Build number", "123");
    setText(win::KEY_WOW64_32KEY, "VOSK Setup version", "2.1");
    setText(win::KEY_WOW64_64KEY, "ProductVersion", "6.2");

    struct Case {
        const char* name;
        ReaderSource readers;
        bool listShown;
        int rows;
    };
    // No list at all and an empty list must look the same to the user: the list is hidden and the
    // notice about no reader takes its place.
    const Case cases[] = {
        {"no list", [] { return std::optional<std::vector<ReaderRow>>(); }, false, 0},
        {"no reader", [] { return std::optional<std::vector<ReaderRow>>(std::vector<ReaderRow>{}); }, false, 0},
        {"two readers",
         [] {
             // The second reader leaves its last three fields empty and still has to get a row.
             return std::optional<std::vector<ReaderRow>>(std::vector<ReaderRow>{
                 {"Zorvak PIN pad 0", "400000000039", "ZUZ8201 1.04", "A1B2", "SN0001"},
                 {"Plain reader 1", "None", "", "", ""}});
         },
         true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVersionInformation dialog(noTexts(), "KRN", c.readers);
        EXPECT_EQ(dialog.windowTitle().toStdString(), "Version information 6.2");
        // An ASSERT, because line() can return null, as for 1013 below, and the next check uses
        // the pointer.
        ASSERT_NE(dialog.line(1008), nullptr);
        EXPECT_EQ(dialog.line(1008)->text().toStdString(), "Version: 7.0.1 (64-bit) - Zorvak 123");
        ASSERT_NE(dialog.line(1012), nullptr);
        EXPECT_EQ(dialog.line(1012)->text().toStdString(), "Version: 2.1 (32-bit) - VOSK");
        EXPECT_EQ(dialog.line(1013), nullptr);
        // The dialog has not been shown at this point, so isVisible would be false for all its
        // parts; isHidden tells what was hidden on purpose.
        EXPECT_EQ(dialog.list->isHidden(), !c.listShown);
        EXPECT_EQ(dialog.noReader->isHidden(), c.listShown);
        EXPECT_EQ(dialog.list->topLevelItemCount(), c.rows);
        // Only the case with readers is worth a picture, and the single file name would otherwise
        // be written over by the next case.
        if (c.rows)
            screenshot(&dialog, "version_information");
    }
}
#endif

} // namespace
