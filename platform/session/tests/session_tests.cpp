// User, computer and session facts and the system version.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "win/errors.h"
#include "win/module.h"
#include "win/session.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

// Sets environment variables and checks what the Win32-style calls then report about the user,
// computer, session, screen and system version. The variables are changed in the middle of tests,
// so the calls must read them afresh and not keep earlier values. Facts about another process come
// from that process's own environment, which is why Child starts a shell with a chosen one. The
// size rules of the name calls are tested at their exact limits, since the two calls count
// differently.
extern char** environ;

using namespace win;

namespace {

// Clears the settings before each test, so neither the caller's shell nor an earlier test can
// affect the defaults. Tests may therefore leave their settings in place.
class SessionTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        for (const char* v : {"ZORVAK_USER_NAME", "ZORVAK_COMPUTER_NAME", "ZORVAK_SESSION_ID", "ZORVAK_CONSOLE_SESSION_ID",
                              "ZORVAK_REMOTE_SESSION", "ZORVAK_OS_VERSION", "ZORVAK_OS_SERVICE_PACK", "ZORVAK_SCREEN_SIZE"})
            unsetenv(v);
    }
};

// Sizes count characters with the terminator: the name has 6 letters, so 7 is enough and 6 is not,
// although its UTF-8 form takes 8 bytes. The needed size is reported on success and on failure
// alike.
TEST_F(SessionTest, UserNameSizeRules)
{
    setenv("ZORVAK_USER_NAME", "J\xC3\xA9r\xC3\xB4me", 1); // Jérôme in UTF-8
    struct Case {
        DWORD size;
        BOOL ok;
        DWORD sizeAfter;
    };
    for (const Case c : {Case{32, TRUE, 7}, Case{7, TRUE, 7}, Case{6, FALSE, 7}, Case{0, FALSE, 7}}) {
        char narrow[32] = "x";
        DWORD size = c.size;
        SetLastError(0);
        EXPECT_EQ(GetUserNameA(narrow, &size), c.ok) << c.size;
        EXPECT_EQ(size, c.sizeAfter);
        if (c.ok) {
            // The narrow form has one byte for each accented letter, not the two bytes of the
            // UTF-8 setting.
            EXPECT_STREQ(narrow, "J\xE9r\xF4me");
        } else {
            EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
            EXPECT_STREQ(narrow, "x");
        }
        WCHAR wide[32] = u"x";
        // The narrow call has overwritten size with 7, so it is set again for the wide call.
        size = c.size;
        EXPECT_EQ(GetUserNameW(wide, &size), c.ok);
        EXPECT_EQ(size, c.sizeAfter);
        if (c.ok) {
            EXPECT_EQ(WString(wide), u"J\u00E9r\u00F4me");
        }
    }
    DWORD size = 0;
    // A null buffer with size 0 is the usual way to ask for the needed size.
    EXPECT_FALSE(GetUserNameA(nullptr, &size));
    EXPECT_EQ(size, 7u);

    unsetenv("ZORVAK_USER_NAME");
    char host[64] = {};
    size = sizeof(host);
    EXPECT_TRUE(GetUserNameA(host, &size));
    EXPECT_GT(std::strlen(host), 0u) << "the host's login name";
}

TEST_F(SessionTest, ComputerNameIsUpperCaseNetbiosName)
{
    struct Case {
        const char* configured;
        const char* expected;
    };
    // The name is cut at the first dot, put in upper case and limited to 15 characters:
    // "averyvery..." ends after AVERY, VERY, VERY and LO, which is 5 + 4 + 4 + 2.
    const Case cases[] = {
        {"ws-042.corp.example", "WS-042"},
        {"averyveryverylongcomputername", "AVERYVERYVERYLO"},
        {"Desk7", "DESK7"},
    };
    for (const auto& c : cases) {
        setenv("ZORVAK_COMPUTER_NAME", c.configured, 1);
        char name[32] = {};
        DWORD size = sizeof(name);
        ASSERT_TRUE(GetComputerNameA(name, &size));
        EXPECT_STREQ(name, c.expected);
        EXPECT_EQ(size, std::strlen(c.expected)) << "the length without terminator";
        WCHAR wide[32] = {};
        size = 32;
        ASSERT_TRUE(GetComputerNameW(wide, &size));
        EXPECT_EQ(wideToUtf8(wide), c.expected);
    }
    setenv("ZORVAK_COMPUTER_NAME", "desk7", 1);
    char small[5] = "xxxx";
    // Five characters hold DESK7 but not its terminator. On failure the size includes the
    // terminator (6), while on success it does not (5).
    DWORD size = 5;
    SetLastError(0);
    EXPECT_FALSE(GetComputerNameA(small, &size));
    EXPECT_EQ(GetLastError(), 111u); // ERROR_BUFFER_OVERFLOW
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(small, "xxxx");
    char exact[6] = {};
    size = 6;
    EXPECT_TRUE(GetComputerNameA(exact, &size));
    EXPECT_STREQ(exact, "DESK7");

    unsetenv("ZORVAK_COMPUTER_NAME");
    char host[32] = {};
    size = sizeof(host);
    ASSERT_TRUE(GetComputerNameA(host, &size));
    // The host's name is not known here, so only its length and its upper case can be checked.
    EXPECT_LE(size, MAX_COMPUTERNAME_LENGTH);
    EXPECT_EQ(toUpperAscii(host), std::string(host));
}

/// A child process started with its own environment; killed on destruction. The constructor
/// returns once the child runs its own program: while exec is under way, /proc shows no
/// environment yet. The child (a shell) then waits on its standard input and execs nothing more.
class Child {
public:
    explicit Child(std::vector<std::string> env)
    {
        // Holds pointers into the strings of env, which is taken by value and so outlives the
        // spawn call. The list must end with a null pointer.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int toChild[2], fromChild[2];
        // Close-on-exec keeps the original pipe ends out of this child and of children started
        // later. If a pipe cannot be made, m_pid stays -1, which callers see through pid().
        if (pipe2(toChild, O_CLOEXEC) != 0)
            return;
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made on descriptors 0 and 1 do not carry the close-on-exec flag, so they are
        // what the shell keeps.
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        char sh[] = "sh";
        char dashC[] = "-c";
        // The line "ready" can arrive only once the shell itself is running, and by then its
        // environment is in place. The read is built into the shell, so the process stays the same
        // while it waits.
        char script[] = "echo ready; read line";
        char* argv[] = {sh, dashC, script, nullptr};
        if (posix_spawnp(&m_pid, "sh", &actions, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its copy of the output's write end. Otherwise a child that
        // died before writing would leave the loop below waiting for an end of file that never
        // comes.
        close(toChild[0]);
        close(fromChild[1]);
        // Kept open for the object's lifetime: closing it would end the shell's input, and the
        // shell would exit.
        m_input = toChild[1];
        char c = 0;
        while (m_pid > 0 && read(fromChild[0], &c, 1) == 1 && c != '\n') {
        }
        close(fromChild[0]);
    }
    ~Child()
    {
        // The check matters because kill with -1 would signal every process this user may signal.
        // The wait afterwards collects the child, so that no zombie remains.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_input >= 0)
            close(m_input);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

TEST_F(SessionTest, SessionIdsOfThisAndOtherProcesses)
{
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(getpid()), &session));
    EXPECT_EQ(session, 1u);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);

    setenv("ZORVAK_SESSION_ID", "3", 1);
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(getpid()), &session));
    EXPECT_EQ(session, 3u);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u) << "the console follows the session unless set";
    setenv("ZORVAK_CONSOLE_SESSION_ID", "1", 1);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u) << "a switched-away user";

    // This process has session 3 at this point, so 7 can only come from the child's own
    // environment. The second child has no setting and gets the default 1, not the 3 of its
    // parent.
    Child other({"ZORVAK_SESSION_ID=7", "PATH=/usr/bin:/bin"});
    ASSERT_GT(other.pid(), 0);
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(other.pid()), &session));
    EXPECT_EQ(session, 7u);
    Child plain({"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(plain.pid()), &session));
    EXPECT_EQ(session, 1u);

    SetLastError(0);
    // Far above the highest process id Linux hands out, so no such process can exist.
    EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0u, &session));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Looked up by name in the system library, as programs that may run on old systems do.
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    auto console = procAddress<DWORD (*)()>(kernel32, "WTSGetActiveConsoleSessionId");
    ASSERT_NE(console, nullptr);
    // The console setting is still 1 while the session is 3, so the function found by name must
    // honour the same override as the direct call.
    EXPECT_EQ(console(), 1u);
    auto rtl = procAddress<NTSTATUS (*)(RTL_OSVERSIONINFOW*)>(LoadLibraryA("ntdll.dll"), "RtlGetVersion");
    EXPECT_NE(rtl, nullptr);
}

TEST_F(SessionTest, RemoteSessionAndScreenMetrics)
{
    struct Case {
        const char* value; // nullptr: unset
        int remote;
    };
    // A set value other than "0" counts as remote here, even the word "yes".
    for (const Case c : {Case{nullptr, 0}, Case{"1", 1}, Case{"0", 0}, Case{"yes", 1}}) {
        if (c.value)
            setenv("ZORVAK_REMOTE_SESSION", c.value, 1);
        else
            unsetenv("ZORVAK_REMOTE_SESSION");
        EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), c.remote) << (c.value ? c.value : "unset");
    }
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 0) << "unknown screen";
    setenv("ZORVAK_SCREEN_SIZE", "1920x1080", 1);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
    EXPECT_EQ(GetSystemMetrics(9999), 0);
}

TEST_F(SessionTest, SystemVersionIsSettable)
{
    OSVERSIONINFOEXA ex{};
    // The size field tells the call which structure it was given. That is how the longer structure
    // can pass through a pointer to the shorter one and still have its extra fields filled.
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, 10u);
    EXPECT_EQ(ex.dwMinorVersion, 0u);
    EXPECT_EQ(ex.dwBuildNumber, 19045u);
    EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_STREQ(ex.szCSDVersion, "");
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);

    setenv("ZORVAK_OS_VERSION", "6.1.7601", 1);
    setenv("ZORVAK_OS_SERVICE_PACK", "Service Pack 1", 1);
    OSVERSIONINFOW wide{};
    wide.dwOSVersionInfoSize = sizeof(wide);
    ASSERT_TRUE(GetVersionExW(&wide));
    EXPECT_EQ(wide.dwMajorVersion, 6u);
    EXPECT_EQ(wide.dwMinorVersion, 1u);
    EXPECT_EQ(wide.dwBuildNumber, 7601u);
    EXPECT_EQ(WString(wide.szCSDVersion), u"Service Pack 1");
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex)));
    // The number is taken from the text "Service Pack 1". The structure is used a second time,
    // with its size field still set.
    EXPECT_EQ(ex.wServicePackMajor, 1);

    RTL_OSVERSIONINFOW rtl{};
    rtl.dwOSVersionInfoSize = sizeof(rtl);
    EXPECT_EQ(RtlGetVersion(&rtl), STATUS_SUCCESS);
    EXPECT_EQ(rtl.dwBuildNumber, 7601u);
    // The low word holds the minor version in its high byte and the major version in its low byte,
    // so 6.1 gives 0x0106.
    EXPECT_EQ(GetVersion() & 0xFFFF, 0x0106u);

    OSVERSIONINFOA wrong{};
    // Both calls are expected to refuse a structure that states this size.
    wrong.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExA(&wrong));
    EXPECT_NE(RtlGetVersion(reinterpret_cast<RTL_OSVERSIONINFOW*>(&wrong)), STATUS_SUCCESS);

    setenv("ZORVAK_OS_VERSION", "ten", 1);
    OSVERSIONINFOA plain{};
    plain.dwOSVersionInfoSize = sizeof(plain);
    ASSERT_TRUE(GetVersionExA(&plain));
    EXPECT_EQ(plain.dwMajorVersion, 10u) << "a damaged setting gives the default";
}

} // namespace
