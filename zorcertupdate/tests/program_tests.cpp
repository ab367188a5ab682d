// The agent as users run it: separate processes on one machine, one per user, ended by the
// session's signal or killed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "agent_test_support.h"
#include "win/machine.h"
#include "win/sync.h"
#include "win/testing/private_machine.h"
#include "zorcertupdate/agent.h"

// POSIX leaves this declaration to the program; start() copies the list for each child.
extern char** environ;

using namespace agent_test;
using Clock = std::chrono::steady_clock;

namespace {

// Owns one child process: whatever way a test ends, the destructor leaves neither a running nor an
// unreaped child.
struct Agent {
    // Stays -1 until a start. The destructor's test for a positive pid matters, because waitpid
    // and kill take -1 as any child and as every process they may signal.
    pid_t pid = -1;
    int status = -1;

    /// Waits for the process to end; false when it still runs after `limit`.
    bool waitEnd(std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            // Success also reaps the child, so a second waitEnd would find nothing, use up its
            // limit and return false.
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~Agent()
    {
        // For a child that waitEnd has reaped, waitpid returns -1 and not 0, so no signal goes to
        // a pid that may have been reused.
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
};

class AgentProgram : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        logDir = machineRootPath() / "logs";
        traceInto(logDir);
    }

    // Runs the program as the given user, with the rest of this process's environment passed on.
    // The program name is taken by value because argv needs writable characters.
    void start(Agent& agent, const std::string& user, std::string program = ZORCERTUPDATE_PROGRAM)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // The inherited user name is left out, so the child finds just the one added below.
            if (std::string(*e).rfind("ZORVAK_USER_NAME=", 0) != 0)
                env.emplace_back(*e);
        }
        env.push_back("ZORVAK_USER_NAME=" + user);
        env.push_back("QT_QPA_PLATFORM=offscreen");
        // Pointers are taken only once env is complete: a later push_back could move the strings
        // and leave them dangling.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {program.data(), nullptr};
        // Success means only that the process was created; the tests wait for its mutex to know
        // that the agent is up.
        ASSERT_EQ(::posix_spawn(&agent.pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    }

    static bool nameHeld(const std::u16string& user)
    {
        // Opens without creating, so null means that the name could not be opened and counts as
        // not held. The handle is closed at once because an open one would itself keep the name
        // alive.
        win::HANDLE h = win::OpenMutexW(win::MUTEX_ALL_ACCESS, win::FALSE, zorvak::agentMutexName(user).c_str());
        if (h == nullptr)
            return false;
        win::CloseHandle(h);
        return true;
    }

    static bool waitHeld(const std::u16string& user, bool held, std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        while (nameHeld(user) != held && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A last look decides, so a change during the final pause still counts.
        return nameHeld(user) == held;
    }

    std::string traceText() { return agent_test::traceText(logDir); }

    std::filesystem::path logDir;
};

TEST_F(AgentProgram, OneAgentPerUserAndEachEndsCleanly)
{
    Agent alice, bob, aliceAgain;
    start(alice, "alice");
    start(bob, "bob");
    ASSERT_TRUE(waitHeld(u"alice", true, std::chrono::seconds(10)));
    ASSERT_TRUE(waitHeld(u"bob", true, std::chrono::seconds(10)));

    // A second start for alice ends by itself with code 0 after its pause, leaving the first.
    const auto started = Clock::now();
    start(aliceAgain, "alice");
    ASSERT_TRUE(aliceAgain.waitEnd(std::chrono::seconds(10)));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(2400));
    ASSERT_TRUE(WIFEXITED(aliceAgain.status));
    EXPECT_EQ(WEXITSTATUS(aliceAgain.status), 0);
    // 0xB7 is 183, ERROR_ALREADY_EXISTS: the second agent met the first one's mutex.
    EXPECT_NE(traceText().find("Mutex error =; ret code is 0x000000B7"), std::string::npos) << traceText();
    EXPECT_TRUE(nameHeld(u"alice"));
    EXPECT_EQ(::waitpid(alice.pid, &alice.status, WNOHANG), 0) << "the first agent still runs";

    // The session ends alice's agent: within 3 s, exit code 0, the name released.
    std::this_thread::sleep_for(std::chrono::seconds(4)); // its workers are running by now
    const auto asked = Clock::now();
    ASSERT_EQ(::kill(alice.pid, SIGTERM), 0);
    // Waits longer than the 3 s allowed, so an agent that is slightly late fails the time check
    // below instead of ending the test.
    ASSERT_TRUE(alice.waitEnd(std::chrono::seconds(5)));
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
    ASSERT_TRUE(WIFEXITED(alice.status));
    EXPECT_EQ(WEXITSTATUS(alice.status), 0);
    EXPECT_FALSE(nameHeld(u"alice"));
    EXPECT_TRUE(nameHeld(u"bob"));

    // Bob's agent killed outright leaves nothing behind that stops his next start.
    ASSERT_EQ(::kill(bob.pid, SIGKILL), 0);
    ASSERT_TRUE(bob.waitEnd(std::chrono::seconds(5)));
    // Unlike after the orderly end above, the name gets up to 2 s to disappear.
    EXPECT_TRUE(waitHeld(u"bob", false, std::chrono::seconds(2)));
    Agent bobAgain;
    start(bobAgain, "bob");
    ASSERT_TRUE(waitHeld(u"bob", true, std::chrono::seconds(10)));
    // Holding the name is not enough: the agent must still be running a second later.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(::waitpid(bobAgain.pid, &bobAgain.status, WNOHANG), 0) << "the new agent runs";
    ASSERT_EQ(::kill(bobAgain.pid, SIGTERM), 0);
    ASSERT_TRUE(bobAgain.waitEnd(std::chrono::seconds(5)));
    EXPECT_TRUE(WIFEXITED(bobAgain.status) && WEXITSTATUS(bobAgain.status) == 0);
}

TEST_F(AgentProgram, TheSessionsAutostartRunsWhatTheRunValueNames)
{
    const std::string runKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    struct Case {
        const char* what;
        std::string machineValue; // empty: none
        bool runs;
    };
    const std::string agent = win::windowsPath(ZORCERTUPDATE_PROGRAM);
    // The second case passes only if the launcher takes the quoted part as the program, apart from
    // its argument, and finds the agent under the .exe name.
    const Case cases[] = {
        {"no Run value", "", false},
        {"a quoted program with arguments, named as on Windows", "\"" + agent + ".exe\" /background", true},
        {"a program that is not there", "C:\\Program Files\\Zorvak\\zorcertupdate.exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the value of the previous case. The result is ignored, as the key may not exist
        // yet.
        win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, runKey.c_str());
        if (!c.machineValue.empty())
            setText(win::HKEY_LOCAL_MACHINE, runKey, "zorcertupdate", c.machineValue);
        Agent session;
        start(session, "carol", ZORCERTUPDATE_AUTOSTART);
        if (!c.runs) {
            ASSERT_TRUE(session.waitEnd(std::chrono::seconds(5)));
            EXPECT_TRUE(WIFEXITED(session.status) && WEXITSTATUS(session.status) != 0);
            EXPECT_FALSE(nameHeld(u"carol"));
            continue;
        }
        ASSERT_TRUE(waitHeld(u"carol", true, std::chrono::seconds(10)));
        // The signal goes to the process started as the autostart, and the name must be free once
        // that process has ended with code 0.
        ASSERT_EQ(::kill(session.pid, SIGTERM), 0);
        ASSERT_TRUE(session.waitEnd(std::chrono::seconds(5)));
        EXPECT_TRUE(WIFEXITED(session.status) && WEXITSTATUS(session.status) == 0);
        EXPECT_FALSE(nameHeld(u"carol"));
    }
}

} // namespace
