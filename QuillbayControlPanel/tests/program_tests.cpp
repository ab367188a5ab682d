// The control panel program started from outside, as installers and users start it: the
// registration switches of its AppID, one instance per logon session, and test mode.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "control_panel_app.h"
#include "qel/registry_helpers.h"
#include "settings.h"
#include "win/handle.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/test_switch.h"
#include "win/testing/private_machine.h"

// Runs the built program as a child process and judges it only by what can be seen from outside:
// its exit code, the session's mutex, the registry and the files it leaves. A test prepares
// registry and environment first, then calls `start`, and then either `finish` for a child that
// should end or `instanceRuns` followed by `stop` for one that stays. A child left running would
// hold the mutex and turn the next start into a second instance.
extern char** environ;

using namespace win;
using namespace quillbay;
namespace fs = std::filesystem;

namespace {

class Program : public win::testing::MachineTest {
protected:
    /// Starts the program with these parameters; its process id.
    pid_t start(const std::vector<std::string>& parameters)
    {
        // `argv` will point into these strings, so the vector is filled completely before the
        // first pointer is taken and lives until the spawn has returned.
        std::vector<std::string> texts{QUILLBAY_PROGRAM};
        texts.insert(texts.end(), parameters.begin(), parameters.end());
        std::vector<char*> argv;
        for (std::string& t : texts)
            argv.push_back(t.data());
        argv.push_back(nullptr);
        // Set before the spawn, because the child gets its environment from `environ` as it is at
        // that moment.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, QUILLBAY_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    }
    /// Waits for the end of the process: its exit code, or -1 when it still runs after `seconds`.
    static int finish(pid_t pid, int seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // With WNOHANG the call returns 0 while the child runs. A child ended by a signal
            // gives 128 plus its number, so SIGTERM (15) reads as 143 and can't be taken for a
            // normal 0. The child is reaped here, so its id must not be passed to `stop`
            // afterwards.
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    static void stop(pid_t pid)
    {
        // The blocking wait after the signal makes sure the process is gone before the next one is
        // started.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    static bool appIdRegistered()
    {
        // The text is handed over to the caller, who compares it before freeing it. Registered
        // means both directions are present: the program's name leads to the id, and the id's key
        // carries the name.
        char* value = nullptr;
        const int found = ZOR_Utl_RegReadString(HKEY_CLASSES_ROOT, "AppID\\VKTControlPanel.EXE", "AppID", &value, nullptr);
        const bool registered = found && value && std::string(value) == kAppId;
        std::free(value);
        return registered && ReadText(HKEY_CLASSES_ROOT, std::string("AppID\\") + kAppId, nullptr, "") == "VKTControlPanel";
    }
    /// Waits until an instance holds the session's mutex.
    static bool instanceRuns(int seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            // Opening succeeds only for a mutex that already exists. The handle is closed at once
            // so that this test doesn't keep the mutex alive itself.
            if (HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, kInstanceMutexName)) {
                CloseHandle(mutex);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(Program, RegistrationSwitchesWorkOnlyAsTheLastItem)
{
    struct Case {
        std::vector<std::string> parameters;
        bool endsAtOnce;
        bool registeredAfter;
    };
    // The cases build on each other, as each leaves the registry to the next: registered, still
    // registered, removed, still removed, registered again. Reordering them changes what
    // `registeredAfter` must be.
    const Case cases[] = {
        {{"krn", "/RegServer"}, true, true},
        {{"/RegServer", "krn"}, false, true}, // the window of product REGSERVER; nothing changes
        {{"krn", "-UNREGSERVER"}, true, false},
        {{"/RegServer", "krn"}, false, false},
        {{"-regserver"}, true, true},
    };
    for (const Case& c : cases) {
        const pid_t pid = start(c.parameters);
        // A child that should end gets up to 30 seconds; one that should stay is watched for 2,
        // and -1 is then the wanted answer.
        const int code = finish(pid, c.endsAtOnce ? 30 : 2);
        if (c.endsAtOnce) {
            EXPECT_EQ(code, 0) << c.parameters[0];
        } else {
            EXPECT_EQ(code, -1) << c.parameters[0];
            EXPECT_TRUE(instanceRuns(10));
            stop(pid);
        }
        EXPECT_EQ(appIdRegistered(), c.registeredAfter) << c.parameters[0];
    }
}

TEST_F(Program, ASecondInstanceEndsAtOnceEvenWithRegServer)
{
    const pid_t first = start({"krn", "fr"});
    // The first instance must hold the mutex before the second starts, or the two would race for
    // it.
    ASSERT_TRUE(instanceRuns(30));
    const pid_t second = start({"krn", "/RegServer"});
    EXPECT_EQ(finish(second, 30), 0);
    EXPECT_FALSE(appIdRegistered());
    EXPECT_EQ(finish(first, 0), -1); // the first one runs on
    stop(first);
}

TEST_F(Program, TestModeShowsOnlyTheConnectivityDialogAndEndsWithIt)
{
    // The person at the dialog is a test switch of test builds: it photographs and closes it.
    if (!win::testSwitchesBuilt())
        GTEST_SKIP() << "the person at the dialog is a test switch of test builds";
    ASSERT_TRUE(ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, kSuiteKey, "LogDir", "C:\\Logs\\"));
    ASSERT_TRUE(ZOR_Utl_RegWriteDword(HKEY_LOCAL_MACHINE, kSuiteKey, "LogLevel", 2));
    fs::create_directories(hostPath("C:\\Logs"));
    const fs::path picture = hostPath("C:\\Logs\\dialog.png");
    setenv("QUILLBAY_TEST_CONNECTIVITY_DIALOG", picture.c_str(), 1);
    const int code = finish(start({"TEST_WQZ", "NL"}), 30);
    // Removed again so that programs started by later tests don't inherit the switch.
    unsetenv("QUILLBAY_TEST_CONNECTIVITY_DIALOG");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::exists(picture)) << "the dialog was shown";
    std::string log;
    for (const auto& entry : fs::directory_iterator(hostPath("C:\\Logs"))) {
        // `rfind` from position 0 matches only names that begin with this text; the texts of all
        // such files are joined.
        if (entry.path().filename().string().rfind("ControlPanel", 0) == 0) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            log += text.str();
        }
    }
    EXPECT_EQ(log.find("Action not available"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(hostPath("C:\\Logs\\ConnectivityTests.log")));
    // test mode leaves the user's settings alone
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, kControlPanelUserKey, "Language", "none"), "none");
}

} // namespace
