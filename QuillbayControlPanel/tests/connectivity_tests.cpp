// The connectivity tests against servers and proxies on loopback: the proxy list comes from a
// configuration script, as on a workstation with automatic proxy configuration. The dialog runs
// on the offscreen platform and leaves a picture of each result.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "actions.h"
#include "connectivity_tests.h"
#include "control_panel_app.h"
#include "language_table.h"
#include "offscreen_application.h"
#include "stand_ins.h"
#include "testbed/services/http_file_server.h"
#include "testbed/services/test_proxy.h"
#include "win/dialoghost.h"
#include "win/registry.h"
#include "win/test_switch.h"
#include "win/testing/private_machine.h"

using namespace quillbay;
using testbed::services::ProxyBehaviour;
using testbed::services::TestProxy;
namespace fs = std::filesystem;

namespace {

// SetUp calls this before a test builds a dialog, because Qt needs a QApplication before the first
// widget is created.
QApplication& application() { return quillbay::testing::offscreenApplication(); }

/// A port on loopback that nobody listens on.
unsigned short closedPort()
{
    // Binding with port 0 makes the kernel choose a free port. The socket never calls listen and
    // is closed before the return, so a connection to the returned number finds no listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads this as the buffer size and writes back the length used. It also replaces
    // the zero port in `address` with the one the kernel chose.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // sin_port is in network byte order; callers put the number into a "host:port" text and need
    // host order.
    return ntohs(address.sin_port);
}

// Shared setup for the tests below. The helpers describe a workstation through registry values,
// and the code under test finds its hosts, proxies and log directory there, so a test writes them
// before it opens the dialog or checks a host.
class Connectivity : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        testbed::services::installSystemLibrary(ZORVAK_WINHTTP, "winhttp.dll");
        testbed::services::installSystemLibrary(ZORVAK_JSPROXY, "jsproxy.dll");
        application();
    }
    /// The user's browser takes its proxies from a script returning `result`.
    void useProxyScript(const std::string& result)
    {
        // `result` lands inside a single-quoted JavaScript string, so it must not contain a single
        // quote. The function ignores its arguments: whatever host is asked for gets the same
        // answer.
        m_web.put("/proxy.pac", "function FindProxyForURL(url, host) { return '" + result + "'; }");
        // The settings are one binary value without field names, so the order of the calls below
        // is the format. Moving or dropping one shifts everything after it.
        std::vector<std::uint8_t> blob;
        auto dword = [&](std::uint32_t v) {
            // Low byte first, by shifts of 0, 8, 16 and 24 bits: 0x46 is stored as 46 00 00 00.
            for (int i = 0; i < 4; ++i)
                blob.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        // A text is its length as four bytes, then its characters without a terminator: "abc"
        // becomes 03 00 00 00 61 62 63.
        auto text = [&](const std::string& t) {
            dword(static_cast<std::uint32_t>(t.size()));
            blob.insert(blob.end(), t.begin(), t.end());
        };
        dword(0x46);
        dword(7);
        dword(0x01 | 0x04);
        text("");
        text("");
        text(m_web.url("/proxy.pac"));
        // Appends 32 zero bytes after the script's address.
        blob.resize(blob.size() + 32, 0);
        win::HKEY key = nullptr;
        // A failed ASSERT leaves this helper before the null key is used, but it does not end the
        // calling test. The macro also requires the helper to return void.
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_CURRENT_USER,
                                       "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                                       nullptr, 0, win::KEY_WRITE, nullptr, &key, nullptr),
                  0);
        // Writing the same value name replaces the previous settings, which lets a test call this
        // helper again for each case of a loop.
        win::RegSetValueExA(key, "DefaultConnectionSettings", 0, win::REG_BINARY, blob.data(),
                            static_cast<win::DWORD>(blob.size()));
        win::RegCloseKey(key);
    }
    static void setString(win::HKEY root, const std::string& path, const char* name, const std::string& value)
    {
        setRegString(root, path, name, value);
    }
    // Reads what a run stored for `environment`. A missing key or value gives nullopt, which keeps
    // "nothing stored" apart from a stored 0, the mark of a failed run.
    static std::optional<win::DWORD> result(const std::string& environment)
    {
        win::HKEY key = nullptr;
        if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, "Software\\Zorvak\\KRN\\ControlPanel\\ConnectivityTestResults", 0,
                               win::KEY_READ, &key) != 0)
            return std::nullopt;
        // `size` goes in as the room available and comes back as the bytes read, so it has to
        // start at the size of `value`.
        win::DWORD value = 0, size = sizeof value;
        win::LONG status = win::RegQueryValueExA(key, environment.c_str(), nullptr, nullptr,
                                                 reinterpret_cast<win::BYTE*>(&value), &size);
        win::RegCloseKey(key);
        return status == 0 ? std::optional<win::DWORD>(value) : std::nullopt;
    }
    // Describes an environment by its numbered hosts. An empty entry writes nothing but still uses
    // up its number: {"a", "", "c"} gives Host1 and Host3. Values from an earlier call are not
    // removed, so a shorter list for the same environment leaves the old higher numbers in place.
    static void hosts(const std::string& environment, const std::vector<std::string>& values)
    {
        const std::string key = "Software\\Zorvak\\KRN\\ControlPanel\\" + environment + "\\Hosts";
        // Written first and without condition, so the key of the environment exists even if no
        // host follows.
        setString(win::HKEY_LOCAL_MACHINE, key, "Placeholder", "");
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!values[i].empty())
                setString(win::HKEY_LOCAL_MACHINE, key, ("Host" + std::to_string(i + 1)).c_str(), values[i]);
    }
    static void screenshot(QWidget& w, const std::string& name)
    {
        fs::create_directories(SCREENSHOT_DIR);
        w.show();
        // Lets the pending show, layout and paint events run before the picture is taken. The
        // widget stays shown afterwards.
        QApplication::processEvents();
        w.grab().save(QString::fromStdString(std::string(SCREENSHOT_DIR) + "/quillbay_connectivity_" + name + ".png"));
    }
    // Serves the proxy script. As a member it lives through the whole test body, so the address
    // stored in the registry keeps answering while hosts are checked.
    testbed::services::HttpFileServer m_web;
};

// Checks a single host without the dialog. Each case sets up its own proxies and script, then
// compares the verdict of CheckHost and the number of connections each proxy received; the counts
// show the order of the attempts and where they stop.
TEST_F(Connectivity, HostsDirectAndThroughTheProxiesOfTheScript)
{
    TestProxy target({ProxyBehaviour::Kind::Open200}); // any listener will do as a server
    const std::string reachable = "127.0.0.1:" + std::to_string(target.port());
    const std::string unreachable = "127.0.0.1:" + std::to_string(closedPort());
    struct Case {
        const char* what;
        std::vector<ProxyBehaviour::Kind> proxies; // none: DIRECT
        std::string host;
        int passed;
        // Needs one entry for each entry of `proxies`, since the check below uses the same index
        // for both.
        std::vector<int> connections; // per proxy
    };
    using K = ProxyBehaviour::Kind;
    // A 200 or a 403 from a proxy counts as passed, while a 500 or an offer of Basic alone does
    // not. With {Error500, Open200} the first proxy is tried and fails, the second passes, and the
    // counts are {1, 1}; in the reverse order the first answer settles it and they are {1, 0}.
    const Case cases[] = {
        {"direct, listening", {}, reachable, 1, {}},
        {"direct, by name", {}, "localhost:" + std::to_string(target.port()), 1, {}},
        {"direct, nobody listening", {}, unreachable, 0, {}},
        {"no port", {}, "127.0.0.1", 0, {}},
        {"wizard's name in lower case is a name without port", {}, "kindler", 0, {}},
        {"proxy opens the tunnel", {K::Open200}, "bank.example:443", 1, {1}},
        {"proxy forbids: it answered, so the way out is there", {K::Forbidden403}, "bank.example:443", 1, {1}},
        {"proxy fails", {K::Error500}, "bank.example:443", 0, {1}},
        {"proxy asks for Basic only", {K::BasicOnly}, "bank.example:443", 0, {1}},
        {"second proxy after the first failed", {K::Error500, K::Open200}, "bank.example:443", 1, {1, 1}},
        {"second proxy untouched after the first passed", {K::Open200, K::Error500}, "bank.example:443", 1, {1, 0}},
    };
    for (const Case& c : cases) {
        // Created inside the loop, so the proxies of one case are gone before the next and the
        // connection counts start again.
        std::vector<std::unique_ptr<TestProxy>> proxies;
        std::string script;
        for (K kind : c.proxies) {
            proxies.push_back(std::make_unique<TestProxy>(ProxyBehaviour{kind}));
            script += (script.empty() ? "" : "; ") + std::string("PROXY 127.0.0.1:") + std::to_string(proxies.back()->port());
        }
        useProxyScript(script.empty() ? "DIRECT" : script);
        CHost host;
        EXPECT_EQ(host.CheckHost(c.host), c.passed) << c.what;
        for (std::size_t i = 0; i < proxies.size(); ++i)
            EXPECT_EQ(proxies[i]->connections(), c.connections[i]) << c.what << ", proxy " << i + 1;
    }
}

// Drives one dialog through three environments and compares the list, the stored result, the help
// link and the log, then opens a second dialog to see that the traces of the first are cleared.
TEST_F(Connectivity, DialogRunsEveryHostWritesResultAndLog)
{
    installStandInWizard(machineRootPath());
    TestProxy server({ProxyBehaviour::Kind::Open200});
    useProxyScript("DIRECT");
    const fs::path logDir = machineRootPath() / "logs";
    fs::create_directories(logDir);
    // path::string() ends without a separator here, so one is added to the stored directory.
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogDir", logDir.string() + "/");
    // Upper case on purpose of the check below: the environment key is "prod", and the dialog must
    // still preselect it.
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak", "System", "PROD");
    // Only acc gets a help host. That is why the failed run of prod shows no link further down
    // while the failed run of acc does.
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\ControlPanel", "HelpHost_acc", "help.acc.example");
    const std::string up = "127.0.0.1:" + std::to_string(server.port());
    const std::string down = "127.0.0.1:" + std::to_string(closedPort());
    hosts("prod", {up, "Kindler", "", "127.0.0.2:1"}); // Host3 missing: Host4 is not read
    hosts("OK", {up, "Kindler"});                      // the stand-in wizard answers by environment
    hosts("acc", {up, down});

    LanguageTable languages;
    languages.Load(QUILLBAY_LANGUAGE_LIBRARY);
    languages.SelectByCode("FR");
    {
        CConnectivityTests dialog(languages, "KRN", true);
        // Called directly instead of through exec(), so no modal loop starts and the test goes on
        // with the initialised dialog.
        dialog.OnInitDialog();
        auto* environments = dialog.findChild<QComboBox*>("environments");
        auto* list = dialog.findChild<QListWidget*>("hosts");
        auto* link = dialog.findChild<QLabel*>("helpLink");
        ASSERT_EQ(environments->count(), 3);
        EXPECT_EQ(environments->currentText(), "prod") << "the current environment, case aside";
        EXPECT_FALSE(result("prod").has_value()) << "nothing stored before a run";

        // What one run should leave behind. A line is the host, a tab and the verdict in the
        // selected language. `stored` is 1 when all lines passed; one failure, as with Kindler in
        // prod, makes it 0.
        struct Run {
            const char* environment;
            std::vector<std::string> lines;
            win::DWORD stored;
            bool link;
        } runs[] = {
            {"prod", {up + "\tRéussi", "Kindler\tÉchoué"}, 0, false}, // the wizard answers NOK outside "OK"
            {"OK", {up + "\tRéussi", "Kindler\tRéussi"}, 1, false},
            {"acc", {up + "\tRéussi", down + "\tÉchoué"}, 0, true},
        };
        // The same dialog serves all runs, so comparing the complete list also proves that lines
        // of the previous environment are gone.
        for (const Run& r : runs) {
            environments->setCurrentIndex(environments->findText(r.environment));
            dialog.OnRunTest();
            std::vector<std::string> lines;
            for (int i = 0; i < list->count(); ++i)
                lines.push_back(list->item(i)->text().toStdString());
            EXPECT_EQ(lines, r.lines) << r.environment;
            // Compares an optional with a number: a result that was never stored fails here just
            // like a wrong one.
            EXPECT_EQ(result(r.environment), r.stored) << r.environment;
            // isVisibleTo asks whether the link would show if the dialog did, so the answer also
            // holds in the first round, before screenshot() has shown the dialog.
            EXPECT_EQ(link->isVisibleTo(&dialog), r.link) << r.environment;
            screenshot(dialog, std::string("run_") + r.environment);
        }
        // The label still holds the link of the last run, acc. The ampersand is expected as &amp;
        // because the address stands inside the label's markup.
        EXPECT_NE(link->text().toStdString().find("https://help.acc.example/shunter.html?loc=fr-BE&amp;sid=connectiontest"),
                  std::string::npos)
            << link->text().toStdString();
    }
    std::ifstream in(logDir / "ConnectivityTests.log");
    std::stringstream log;
    log << in.rdbuf();
    // Each text is searched for on its own, so their order in the log is not checked. The last one
    // stops before the port, which differs from run to run.
    for (const char* expected : {"  Starting Connectivity test in <prod>\n", "\nChecking <Kindler> ....\n",
                                 "Connection from kindler to server failed !\n", "Starting Connectivity test in <acc>",
                                 "Connection to <127.0.0.1:" })
        EXPECT_NE(log.str().find(expected), std::string::npos) << expected << "\n" << log.str();

    // a new opening of the dialog clears the stored results and starts the log again
    CConnectivityTests again(languages, "KRN", true);
    again.OnInitDialog();
    EXPECT_FALSE(result("acc").has_value());
    // With three environments, opening starts no run, so the restarted log stays empty.
    EXPECT_EQ(fs::file_size(logDir / "ConnectivityTests.log"), 0u);
}

// The two edge cases of opening the dialog: without environments the choice and the button are
// hidden and the list is empty; with a single one the run happens inside OnInitDialog.
TEST_F(Connectivity, OneEnvironmentRunsAtOnceNoneRunsNothing)
{
    TestProxy server({ProxyBehaviour::Kind::Open200});
    useProxyScript("DIRECT");
    LanguageTable languages;
    languages.Load(QUILLBAY_LANGUAGE_LIBRARY);
    languages.SelectByCode("EN");
    {
        CConnectivityTests empty(languages, "KRN", false);
        empty.OnInitDialog();
        EXPECT_FALSE(empty.findChild<QComboBox*>("environments")->isVisibleTo(&empty));
        EXPECT_FALSE(empty.findChild<QPushButton*>("runTest")->isVisibleTo(&empty));
        EXPECT_EQ(empty.findChild<QListWidget*>("hosts")->count(), 0);
    }
    // Written after the first dialog is gone, so that one saw no environment and the next sees
    // exactly one.
    hosts("beta", {"127.0.0.1:" + std::to_string(server.port())});
    CConnectivityTests dialog(languages, "KRN", false);
    dialog.OnInitDialog();
    EXPECT_EQ(result("beta"), 1u) << "ran while opening";
    EXPECT_EQ(dialog.findChild<QListWidget*>("hosts")->count(), 1);
    EXPECT_EQ(dialog.findChild<QLabel*>("status")->text().toStdString(),
              "The workstation reaches every server of this environment.");
    screenshot(dialog, "single_environment");
}

// A host entry can name the agent instead of an address. The verdict then comes from the agent,
// and the request count of 1 shows that it was really asked, and once.
TEST_F(Connectivity, AgentHostTakesTheRunningAgentsVerdict)
{
    hosts("prod", {"ZorCertUpdate"});
    LanguageTable languages;
    languages.Load(QUILLBAY_LANGUAGE_LIBRARY);
    languages.SelectByCode("EN");
    StandInAgent agent(StandInAgent::Answer::Ok);
    // The run starts inside OnInitDialog, so the agent gets 200 ms to be ready to answer before
    // the dialog is built.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CConnectivityTests dialog(languages, "KRN", false);
    dialog.OnInitDialog();
    EXPECT_EQ(result("prod"), 1u);
    EXPECT_EQ(agent.requests(), 1);
    screenshot(dialog, "agent");
}

TEST_F(Connectivity, ResultWindowOfEachKindOfHost)
{
    // One environment per case, so the run starts while the dialog opens; each result window is
    // kept as a picture.
    installStandInWizard(machineRootPath());
    TestProxy server({ProxyBehaviour::Kind::Open200});
    TestProxy proxy({ProxyBehaviour::Kind::Open200});
    const std::string up = "127.0.0.1:" + std::to_string(server.port());
    const std::string down = "127.0.0.1:" + std::to_string(closedPort());
    LanguageTable languages;
    languages.Load(QUILLBAY_LANGUAGE_LIBRARY);
    languages.SelectByCode("EN");
    struct Case {
        const char* picture;
        const char* environment;
        std::string proxies; // the script's answer
        std::vector<std::string> hosts;
        bool agent;
        bool passed;
    } cases[] = {
        {"direct", "prod", "DIRECT", {up, "localhost:" + std::to_string(server.port())}, false, true},
        {"proxies", "prod", "PROXY 127.0.0.1:" + std::to_string(proxy.port()), {"bank.example:443", "help.example:80"}, false, true},
        {"wizard", "OK", "DIRECT", {"Kindler"}, false, true}, // the stand-in wizard answers OK here
        {"agent", "prod", "DIRECT", {"ZorCertUpdate"}, true, true},
        {"failed_enlarged", "prod", "DIRECT", {up, down, "Kindler"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        // Removes the hosts of the previous case. Otherwise prod would still exist beside OK in
        // the wizard case, and with two environments the dialog would not run on opening; leftover
        // host numbers would also add lines to the list.
        win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\ControlPanel");
        // Has to follow the deletion, which covers this key too.
        setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\ControlPanel", "HelpHost_prod", "help.example");
        hosts(c.environment, c.hosts);
        useProxyScript(c.proxies);
        // Declared before the dialog and therefore destroyed after it, so the agent is there for
        // the dialog's whole life.
        std::unique_ptr<StandInAgent> agent;
        if (c.agent) {
            agent = std::make_unique<StandInAgent>(StandInAgent::Answer::Ok);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        CConnectivityTests dialog(languages, "KRN", false);
        // Taken before OnInitDialog because the run, and with it any enlargement, happens in
        // there.
        const QSize before = dialog.size();
        dialog.OnInitDialog();
        ASSERT_TRUE(dialog.hasRun());
        EXPECT_EQ(dialog.lastRunPassed(), c.passed);
        auto* list = dialog.findChild<QListWidget*>("hosts");
        // Ends the test on a different count, since the loop below indexes c.hosts by the rows of
        // the list.
        ASSERT_EQ(list->count(), static_cast<int>(c.hosts.size()));
        for (int i = 0; i < list->count(); ++i)
            EXPECT_NE(list->item(i)->text().toStdString().find(c.hosts[i] + "\t"), std::string::npos);
        EXPECT_EQ(dialog.findChild<QLabel*>("helpLink")->isVisibleTo(&dialog), !c.passed);
        EXPECT_EQ(dialog.size().height() > before.height(), !c.passed) << "a failed run enlarges the dialog";
        screenshot(dialog, std::string("result_") + c.picture);
    }
    // Only the "proxies" case names this proxy, and its two hosts need at least one connection
    // each.
    EXPECT_GE(proxy.connections(), 2);
}

} // namespace

namespace {

// Runs the application object in this process. InitInstance does not return until the modal dialog
// closes, so the inspection and the click on OK happen in a hook that is called when a window is
// shown.
TEST_F(Connectivity, TestModeShowsTheModalDialogWithItsTestLog)
{
    // The start sequence of the program in test mode, in this process: the dialog is the only
    // window, modal, runs the only environment as it opens and writes the test log.
    TestProxy server({ProxyBehaviour::Kind::Open200});
    useProxyScript("DIRECT");
    const fs::path logDir = machineRootPath() / "logs";
    fs::create_directories(logDir);
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogDir", logDir.string() + "/");
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak", "System", "acc");
    const std::string up = "127.0.0.1:" + std::to_string(server.port());
    hosts("acc", {up});
    // Connects the dialog to the program's action table, through which test mode reaches it; reset
    // after the run so later tests do not inherit it.
    externalActions().connectivityTests = ShowConnectivityTests;
    bool modal = false;
    std::vector<std::string> lines;
    // The hook holds references to `modal` and `lines`, so it must be removed before this test
    // returns.
    win::ui::setShownHook([&](QWidget* widget) {
        auto* dialog = qobject_cast<CConnectivityTests*>(widget);
        if (!dialog)
            return;
        modal = dialog->isModal() && QApplication::activeModalWidget() == dialog;
        auto* list = dialog->findChild<QListWidget*>("hosts");
        for (int i = 0; i < list->count(); ++i)
            lines.push_back(list->item(i)->text().toStdString());
        fs::create_directories(SCREENSHOT_DIR);
        dialog->grab().save(QString(SCREENSHOT_DIR) + "/quillbay_connectivity_test_mode.png");
        // A zero timer puts the click off until the event loop runs again, after the hook has
        // returned. Without a click nothing would close the dialog and InitInstance would keep
        // waiting.
        QTimer::singleShot(0, dialog, [dialog] { dialog->findChild<QPushButton*>("ok")->click(); });
    });
    {
        CVKTControlPanelApp app;
        EXPECT_FALSE(app.InitInstance({QUILLBAY_PROGRAM, "TEST_KRN", "EN"})) << "the program ends after the dialog";
        EXPECT_EQ(app.mainFrame(), nullptr);
    }
    // Later windows must not call a hook whose captured variables are gone.
    win::ui::setShownHook(nullptr);
    externalActions().connectivityTests = nullptr;
    EXPECT_TRUE(modal);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix: the line has to begin with the host and a tab,
    // whatever the verdict text.
    EXPECT_EQ(lines[0].rfind(up + "\t", 0), 0u) << lines[0];
    EXPECT_EQ(result("acc"), 1u);
    std::ifstream in(logDir / "ConnectivityTests.log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("Starting Connectivity test in <acc>"), std::string::npos) << log.str();
}

// Starts the real program as a child process and judges it by its exit status, its output, the
// picture, the stored result and the log.
TEST_F(Connectivity, TestModeOfTheProgramShowsTheConnectivityDialog)
{
    // The program's test mode shows the modal connectivity dialog alone, with the test log on;
    // the person at it (the test switch) sees the run of the current environment and clicks OK.
    if (!win::testSwitchesBuilt())
        GTEST_SKIP() << "the person at the dialog is a test switch of test builds";
    TestProxy server({ProxyBehaviour::Kind::Open200});
    useProxyScript("DIRECT");
    const fs::path logDir = machineRootPath() / "logs";
    fs::create_directories(logDir);
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogDir", logDir.string() + "/");
    setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak", "System", "acc");
    const std::string up = "127.0.0.1:" + std::to_string(server.port());
    hosts("acc", {up});
    const fs::path picture = machineRootPath() / "test_mode_dialog.png";
    struct Case {
        const char* label;
        // The order of the cases matters: prod is added in the second round and never removed, so
        // "the only environment" has to come first.
        std::vector<std::string> otherHosts; // of the environment prod
        bool ran;                            // the dialog ran the tests as it opened
    } const cases[] = {{"the only environment", {}, true}, {"one of two", {up}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.otherHosts.empty())
            hosts("prod", c.otherHosts);
        // Without this the picture of the first case would satisfy the existence check of the
        // second.
        fs::remove(picture);
        // The variables before the command apply to the child alone. The quotes keep paths with
        // spaces whole, and error output is dropped so that `output` holds standard output only.
        const std::string command = std::string("QT_QPA_PLATFORM=offscreen QUILLBAY_TEST_CONNECTIVITY_DIALOG='") +
                                    picture.string() + "' '" + QUILLBAY_PROGRAM + "' TEST_KRN EN 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char line[512];
        // Reads until the child closes its output. A line longer than 511 characters arrives in
        // pieces, which are joined again here.
        while (std::fgets(line, sizeof line, pipe))
            output += line;
        // pclose waits for the child and returns its wait status; 0 means a normal exit with code
        // 0.
        EXPECT_EQ(::pclose(pipe), 0) << output;
        EXPECT_TRUE(fs::exists(picture)) << "the dialog was shown";
        EXPECT_NE(output.find("dialog: "), std::string::npos) << output;
        std::ifstream in(logDir / "ConnectivityTests.log");
        std::stringstream log;
        log << in.rdbuf();
        if (c.ran) {
            EXPECT_NE(output.find("dialog: " + up + "  "), std::string::npos) << output;
            EXPECT_EQ(result("acc"), 1u);
            EXPECT_NE(log.str().find("Starting Connectivity test in <acc>"), std::string::npos) << log.str();
        } else {
            // Several environments: the current one is preselected and waits for the person.
            EXPECT_EQ(output.find("dialog: " + up), std::string::npos) << output;
            // The first case stored 1 for acc, so an absent value shows that this opening cleared
            // it and started no run.
            EXPECT_FALSE(result("acc").has_value());
            EXPECT_TRUE(fs::exists(logDir / "ConnectivityTests.log")) << "the test log is on";
        }
    }
    fs::create_directories(SCREENSHOT_DIR);
    // Keeps the picture of the last case. Overwriting must be allowed, or copy_file would throw
    // when a picture from an earlier run is there.
    fs::copy_file(picture, fs::path(SCREENSHOT_DIR) / "quillbay_connectivity_test_mode_program.png",
                  fs::copy_options::overwrite_existing);
}

} // namespace
