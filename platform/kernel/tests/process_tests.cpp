/*
 * Checks the Win32 process calls as they behave on a POSIX host: splitting and quoting command
 * lines, starting children, pipes, exit codes, snapshots, image names, and shell requests with
 * elevation. Many tests start a helper child, whose arguments choose what it does, and learn the
 * outcome from its exit code, its piped output or a named event. The test program can act as that
 * helper itself when run with --helper, which is how the tests that start it by path get a known
 * exit code. Environment variables, the shell hook and the elevation policy are shared by the
 * whole process, so tests that change them must leave them reset for the next one.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper.h"
#include "win/errors.h"
#include "win/kernel.h"
#include "win/machine.h"
#include "win/text.h"
#include "win/testing/private_machine.h"
#include "../src/process_internal.h"

using namespace win;
using kerneltest::Child;
using kerneltest::startHelper;
using kerneltest::uniqueName;

namespace fs = std::filesystem;

namespace {

class ProcessTest : public win::testing::MachineTest {
protected:
    void TearDown() override
    {
        // An empty hook and an empty policy remove the overrides set by a test; without an
        // override the elevation decision falls back to the environment.
        setShellExecuteHook({});
        setElevationPolicy(std::nullopt);
        unsetenv("ZORVAK_SHELL_OPEN");
        unsetenv("ZORVAK_IMAGE_NAMES");
    }
};

struct SplitCase {
    const char* line;
    std::vector<std::string> args;
};

TEST(CommandLine, SplitsTheWindowsWay)
{
    // Backslashes count only in front of a quote: a pair gives one backslash, and an odd one left
    // over makes the quote literal. So a\\"b c" yields one backslash, then an opening quote that
    // keeps the space: a\b c. A doubled quote inside quotes gives one quote and stays inside. The
    // first item follows other rules: its closing quote ends it, so "pro"g splits into pro and g,
    // and a leading space means an empty program name.
    const SplitCase cases[] = {
        {R"(prog a b)", {"prog", "a", "b"}},
        {R"("C:\Program Files\x.exe" -T:Y)", {R"(C:\Program Files\x.exe)", "-T:Y"}},
        {R"(C:\dir\prog.exe "a b" c)", {R"(C:\dir\prog.exe)", "a b", "c"}},
        {R"( -T:Y -L:EN)", {"", "-T:Y", "-L:EN"}},
        {"prog \t a\t\tb  ", {"prog", "a", "b"}},
        {R"(prog "" x "")", {"prog", "", "x", ""}},
        {R"(prog a\\b c\d)", {"prog", R"(a\\b)", R"(c\d)"}},
        {R"(prog a\"b)", {"prog", R"(a"b)"}},
        {R"(prog a\\"b c" d)", {"prog", R"(a\b c)", "d"}},
        {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
        {R"(prog "a\\" b)", {"prog", R"(a\)", "b"}},
        {R"(prog "a""b" c)", {"prog", R"(a"b)", "c"}},
        {R"(prog ab"c d"e f)", {"prog", "abc de", "f"}},
        {R"("pro"g x)", {"pro", "g", "x"}},
        {R"(prog\ "x)", {R"(prog\)", "x"}},
        {R"(prog "unterminated arg)", {"prog", "unterminated arg"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
    EXPECT_EQ(splitCommandLine(R"("a b" c)", false), (std::vector<std::string>{"a b", "c"}));
    // An empty line gives no items at all here, unlike CommandLineToArgvW, which answers with the
    // path of the running program.
    EXPECT_TRUE(splitCommandLine("").empty());
}

TEST(CommandLine, QuotingRoundTrips)
{
    // The values cover what quoting has to protect: an empty argument needs quotes to exist at
    // all, blanks and tabs need them to stay in one piece, and backslashes next to a quote must be
    // doubled.
    for (std::string arg : {"plain", "", "with space", R"(back\slash)", R"(trailing\)", R"(trail space\ )",
                            R"(quote"inside)", R"(\"both\\")", "tab\there"}) {
        // The argument goes in second place because the first item is read by the program-name
        // rules, where a closing quote ends the item.
        auto back = splitCommandLine("prog " + quoteArgument(arg));
        ASSERT_EQ(back.size(), 2u) << arg;
        EXPECT_EQ(back[1], arg);
    }
}

TEST(CommandLine, CommandLineToArgvW)
{
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(u"app.exe \"\u00e9t\u00e9 x\" y", &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 3);
    EXPECT_EQ(WString(argv[1]), u"\u00e9t\u00e9 x");
    // The array has one more slot than argc, holding null, so callers may walk it without the
    // count.
    EXPECT_EQ(argv[3], nullptr);
    // The array and its strings are one block, so a single LocalFree releases everything; the
    // strings must not be used or freed on their own.
    LocalFree(argv);
    argv = CommandLineToArgvW(u"", &argc);
    ASSERT_EQ(argc, 1);
    EXPECT_EQ(wideToUtf8(argv[0]), windowsPath(win::testing::selfExecutable()));
    LocalFree(argv);
}

TEST_F(ProcessTest, ArgumentsReachTheChildUnchanged)
{
    Child child;
    startHelper(child, {"echo", "a b", "", R"(C:\dir\)", R"(say "hi")"}, true);
    // The helper prints each argument in brackets on a line of its own, so the empty argument
    // shows up as [] and cannot vanish unnoticed.
    EXPECT_EQ(child.readAll(), "[a b]\n[]\n[C:\\dir\\]\n[say \"hi\"]\n");
    EXPECT_EQ(child.finish(), 0u);
}

TEST_F(ProcessTest, StandardOutputIsReadThroughAPipeUntilTheChildEnds)
{
    {
        Child silent;
        startHelper(silent, {"silent"}, true);
        // A pipe ends only when no write end is left open, so this returns only if our side keeps
        // no copy of the child's write end.
        EXPECT_EQ(silent.readAll(), "");
        EXPECT_EQ(silent.finish(), 0u);
        // Every writer gone: the pipe reports its end.
        char c;
        // Starts at 1 so that the zero checked below must have been stored by the failed read.
        DWORD got = 1;
        EXPECT_FALSE(ReadFile(silent.output, &c, 1, &got, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
        EXPECT_EQ(got, 0u);
        DWORD available = 0;
        EXPECT_FALSE(PeekNamedPipe(silent.output, nullptr, 0, nullptr, &available, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    }
    {
        Child big; // more than a pipe holds
        startHelper(big, {"write-big", "300000"}, true);
        // The output is read before the exit is awaited. In the other order the child would block
        // on the full pipe and never end.
        EXPECT_EQ(big.readAll(), std::string(300000, 'x'));
        EXPECT_EQ(big.finish(), 0u);
    }
}

TEST_F(ProcessTest, PipesPeekReadAndWrite)
{
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    // Null security attributes mean that the handles are not passed on to children.
    EXPECT_FALSE(handleInheritable(r));
    DWORD n = 0;
    // The data contains zero bytes, so its length is given as 6 and not taken from a string
    // length.
    ASSERT_TRUE(WriteFile(w, "\x02\0\0\0OK", 6, &n, nullptr));
    EXPECT_EQ(n, 6u);
    char peeked[4] = {};
    DWORD copied = 0, total = 0;
    // Peeking copies at most the four bytes asked for but reports all six as available, and takes
    // nothing away from later reads.
    ASSERT_TRUE(PeekNamedPipe(r, peeked, 4, &copied, &total, nullptr));
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(total, 6u);
    char all[16] = {};
    ASSERT_TRUE(ReadFile(r, all, sizeof all, &n, nullptr));
    // After a peek, a read may return just the four peeked bytes or all six, so only the first
    // four are compared.
    ASSERT_TRUE(n == 4 || n == 6);
    // The explicit length keeps the zero bytes; without it the expected string would stop after
    // the first byte.
    EXPECT_EQ(std::string(all, 4), std::string("\x02\0\0\0", 4));
    // With the only read end closed, the next write has nobody to receive it. On a POSIX host that
    // raises SIGPIPE, which ends the process by default, so the write has to turn it into an
    // error.
    CloseHandle(r);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr)) << "no reader: an error, not a signal";
    // The writing side reports ERROR_NO_DATA for a missing partner, whereas the reading side
    // reports ERROR_BROKEN_PIPE.
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(w);
}

struct ExitCase {
    const char* code;
    DWORD expected;
};

TEST_F(ProcessTest, ExitCodesReadBackAsWindowsCodes)
{
    // A host exit status normally carries only eight bits, so -18 would come back as 238. The
    // caller must still see 0xFFFFFFEE, while small positive codes such as 100 stay as they are.
    const ExitCase cases[] = {{"0", 0}, {"3", 3}, {"-1", 0xFFFFFFFF}, {"-18", static_cast<DWORD>(-18)}, {"100", 100}};
    for (const auto& c : cases) {
        Child child;
        startHelper(child, {"exit", c.code});
        EXPECT_EQ(child.finish(), c.expected) << c.code;
    }
}

TEST_F(ProcessTest, WaitWithTimeOutAndTerminate)
{
    // Nobody sets this event, so the child keeps waiting until it is terminated.
    std::string quit = uniqueName("never_set");
    Child child;
    startHelper(child, {"wait-event", quit, quit + "_ready"});
    EXPECT_EQ(WaitForSingleObject(child.process, 10), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(child.process, &code));
    // Asking a running process for its code succeeds and gives STILL_ACTIVE; the return value
    // alone does not say that the process has ended.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_TRUE(TerminateProcess(child.process, 0xDEAD));
    // 0xDEAD does not fit into an eight-bit host status, so the code handed to TerminateProcess
    // has to be kept in some other way to be read back whole.
    EXPECT_EQ(child.finish(), 0xDEADu);
    EXPECT_FALSE(TerminateProcess(child.process, 1)) << "already ended";
}

TEST_F(ProcessTest, ProgramsAreFoundByWindowsPathWithoutTheirExtension)
{
    fs::path folder = machineRootPath() / "drive_c" / "Zorvak" / "KindlerUnified";
    fs::create_directories(folder);
    // The link has no extension while the command line asks for Kindler.exe, so the start succeeds
    // only if the lookup also tries the name without .exe.
    fs::create_symlink(win::testing::selfExecutable(), folder / "Kindler");
    // With no application name given, the program is the first item of this line. It is a
    // std::string because CreateProcessA takes a writable buffer.
    std::string line = R"("C:\Zorvak\KindlerUnified\Kindler.exe" --helper exit 5)";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, "C:\\Zorvak", &startup, &info));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    // The thread handle is signalled as well once the process has ended, so a wait of zero is
    // enough.
    EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 5u);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);

    // A relative program path is taken from our folder, not from the child's.
    fs::path previous = fs::current_path();
    // The relative path below starts with drive_c, which exists under the machine root but not
    // under the child's folder C:\Zorvak. The start can therefore work only if the path is
    // resolved against our folder.
    fs::current_path(machineRootPath());
    std::string relative = R"(drive_c\Zorvak\KindlerUnified\Kindler.exe --helper exit 8)";
    BOOL started =
        CreateProcessA(nullptr, relative.data(), nullptr, nullptr, FALSE, 0, nullptr, "C:\\Zorvak", &startup, &info);
    // Restored before the assertion, because a failing ASSERT leaves the test at once and later
    // tests would run in the wrong folder.
    fs::current_path(previous);
    ASSERT_TRUE(started);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 8u);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);

    // The error tells what was missing: a file in an existing folder, the folder itself, or a bare
    // name that no search finds. A start folder that does not exist gives ERROR_DIRECTORY even
    // though the program is there.
    struct Failure {
        const char* application;
        const char* directory;
        DWORD error;
    } failures[] = {
        {R"(C:\Zorvak\KindlerUnified\Missing.exe)", nullptr, ERROR_FILE_NOT_FOUND},
        {R"(C:\Zorvak\NoFolder\Kindler.exe)", nullptr, ERROR_PATH_NOT_FOUND},
        {"no-such-program-anywhere.exe", nullptr, ERROR_FILE_NOT_FOUND},
        {R"(C:\Zorvak\KindlerUnified\Kindler.exe)", R"(C:\nowhere)", ERROR_DIRECTORY},
    };
    for (const auto& f : failures) {
        std::string args = " --helper exit 0";
        // Clears the error left by the round before, so a call that fails without setting one is
        // noticed.
        SetLastError(0);
        EXPECT_FALSE(
            CreateProcessA(f.application, args.data(), nullptr, nullptr, FALSE, 0, nullptr, f.directory, &startup, &info));
        EXPECT_EQ(GetLastError(), f.error) << f.application;
    }
}

TEST_F(ProcessTest, WaitingForAProcessThatIsNotOurChild)
{
    std::string quit = uniqueName("quit");
    // Manual reset and created before the helper runs, so the event exists when the waiter looks
    // for it and stays set once it is set.
    HANDLE quitEvent = CreateEventA(nullptr, TRUE, FALSE, quit.c_str());
    HANDLE readyEvent = CreateEventA(nullptr, FALSE, FALSE, (quit + "_ready").c_str());
    Child parent;
    startHelper(parent, {"spawn-waiter", quit}, true);
    // The helper starts a waiter, prints its process id and ends, which leaves a process that is
    // not our direct child. That waiter outlives its parent, so it must not hold the pipe's write
    // end, or this read would go on until the waiter ended.
    std::string out = parent.readAll();
    ASSERT_EQ(parent.finish(), 0u);
    DWORD pid = static_cast<DWORD>(std::stoul(out));
    // From here on the waiter is known to be running, so the id read from the pipe belongs to a
    // live process.
    ASSERT_EQ(WaitForSingleObject(readyEvent, 60000), WAIT_OBJECT_0);

    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ASSERT_NE(limited, nullptr);
    EXPECT_EQ(WaitForSingleObject(limited, 0), WAIT_FAILED) << "waiting needs SYNCHRONIZE";
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(GetProcessId(process), pid);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The event that is never set comes first, so a result of WAIT_OBJECT_0 + 1 can only come from
    // the process.
    HANDLE list[] = {never, process};
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(quitEvent);
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 60000), WAIT_OBJECT_0 + 1);
    DWORD code = 0;
    // A POSIX host hands an exit status only to the parent. Here the wait can see the end of the
    // process, but its code cannot be had.
    EXPECT_FALSE(GetExitCodeProcess(process, &code)) << "not our child: the code is unknown";
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    for (HANDLE h : {limited, process, never, quitEvent, readyEvent})
        CloseHandle(h);
    // No process has an id this high, and the error for that is ERROR_INVALID_PARAMETER, not a
    // file or path error.
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, SnapshotListsTheAskedProcessFirstAndLeavesOutEndedOnes)
{
    Child first, second;
    std::string quit = uniqueName("quit");
    // Manual reset, so that one SetEvent releases both helpers.
    HANDLE quitEvent = CreateEventA(nullptr, TRUE, FALSE, quit.c_str());
    startHelper(first, {"wait-event", quit, quit + "_ready1"});
    startHelper(second, {"wait-event", quit, quit + "_ready2"});

    // Right after the idle process comes the process asked for.
    for (DWORD asked : {first.pid, second.pid}) {
        // Windows ignores the process id for a process snapshot; here it decides the order,
        // putting the asked process right after the idle one. Both children are tried, so the
        // order cannot come from their ids or start times.
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, asked);
        ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
        PROCESSENTRY32 entry{};
        entry.dwSize = sizeof entry;
        ASSERT_TRUE(Process32First(snapshot, &entry));
        EXPECT_EQ(entry.th32ProcessID, 0u);
        ASSERT_TRUE(Process32Next(snapshot, &entry));
        EXPECT_EQ(entry.th32ProcessID, asked);
        EXPECT_EQ(entry.th32ParentProcessID, GetCurrentProcessId());
        CloseHandle(snapshot);
    }

    // A process that has ended by the time the walk reaches it is not shown.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, first.pid);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    // The children are ended after the snapshot was taken and before it is walked, so a list fixed
    // entirely at creation would still show them.
    SetEvent(quitEvent);
    EXPECT_EQ(first.finish(), 0u);
    EXPECT_EQ(second.finish(), 0u);
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool sawEnded = false, sawSelf = false;
    for (BOOL ok = Process32First(snapshot, &entry); ok; ok = Process32Next(snapshot, &entry)) {
        sawEnded = sawEnded || entry.th32ProcessID == first.pid || entry.th32ProcessID == second.pid;
        // Finding ourselves shows that the walk produced entries, so the missing children do not
        // simply come from an empty list.
        sawSelf = sawSelf || entry.th32ProcessID == GetCurrentProcessId();
    }
    EXPECT_FALSE(sawEnded);
    EXPECT_TRUE(sawSelf);
    CloseHandle(snapshot);
    CloseHandle(quitEvent);
}

TEST_F(ProcessTest, SnapshotShowsProcessesWithWindowsImageNames)
{
    Child child;
    std::string quit = uniqueName("quit");
    HANDLE quitEvent = CreateEventA(nullptr, TRUE, FALSE, quit.c_str());
    startHelper(child, {"wait-event", quit, quit + "_ready"});

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32 entry{};
    // One byte too small: the size field is checked before anything is filled in, and the failed
    // call leaves the snapshot usable for the walk below.
    entry.dwSize = sizeof entry - 1;
    EXPECT_FALSE(Process32First(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    entry.dwSize = sizeof entry;
    // The host file name carries no .exe, but the snapshot shows it with one.
    std::string selfName = win::testing::selfExecutable().filename().string() + ".exe";
    bool sawIdle = false, sawSelf = false, sawChild = false;
    for (BOOL ok = Process32First(snapshot, &entry); ok; ok = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == 0)
            sawIdle = std::string(entry.szExeFile) == "[System Process]";
        if (entry.th32ProcessID == GetCurrentProcessId()) {
            sawSelf = true;
            EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(getppid()));
            EXPECT_EQ(std::string(entry.szExeFile), selfName);
        }
        if (entry.th32ProcessID == child.pid) {
            sawChild = true;
            EXPECT_EQ(entry.th32ParentProcessID, GetCurrentProcessId());
        }
    }
    // Process32Next returns false for the end of the list and for failures alike; only this error
    // tells that the walk was complete.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(sawIdle);
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawChild);
    DWORD ids[4096];
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &bytes));
    // EnumProcesses reports bytes, not entries, so the count is divided by the size of a DWORD
    // before it serves as the end of the range.
    EXPECT_NE(std::find(ids, ids + bytes / sizeof(DWORD), child.pid), ids + bytes / sizeof(DWORD));
    // A buffer with room for two ids is no error: the call fills it and reports 8 bytes. The idle
    // process with id 0 comes first here too.
    ASSERT_TRUE(EnumProcesses(ids, 2 * sizeof(DWORD), &bytes));
    EXPECT_EQ(bytes, 2 * sizeof(DWORD));
    EXPECT_EQ(ids[0], 0u);
    PROCESSENTRY32W wide{};
    wide.dwSize = sizeof wide;
    // Asking for the first entry again restarts the walk, and one snapshot serves both the narrow
    // and the wide calls.
    EXPECT_TRUE(Process32FirstW(snapshot, &wide));
    EXPECT_EQ(WString(wide.szExeFile), u"[System Process]");
    CloseHandle(snapshot);
    SetEvent(quitEvent);
    EXPECT_EQ(child.finish(), 0u);
    CloseHandle(quitEvent);
}

TEST_F(ProcessTest, ImageNameTable)
{
    // Host names of known browsers turn into their Windows names; any other name gets .exe unless
    // it already ends in it. The lookup is case-sensitive, so Chromium misses the chromium entry
    // and becomes Chromium.exe.
    const std::pair<const char*, const char*> cases[] = {
        {"chromium", "chrome.exe"},   {"google-chrome", "chrome.exe"}, {"firefox-esr", "firefox.exe"},
        {"msedge", "msedge.exe"},     {"zorcertupdate", "zorcertupdate.exe"}, {"Kindler.exe", "Kindler.exe"},
        {"Chromium", "Chromium.exe"},
    };
    for (const auto& [host, windows] : cases)
        EXPECT_EQ(windowsImageName(host), windows) << host;
    // Extra entries are host=windows pairs separated by semicolons. They take effect although
    // names were looked up before, so the variable must not be read just once at the first lookup.
    setenv("ZORVAK_IMAGE_NAMES", "fakebrowser=chrome.exe;other=x.exe", 1);
    EXPECT_EQ(windowsImageName("fakebrowser"), "chrome.exe");
    EXPECT_EQ(windowsImageName("other"), "x.exe");
}

TEST_F(ProcessTest, ImagePathInDeviceFormMapsBackToADrive)
{
    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    char device[512];
    DWORD n = GetProcessImageFileNameA(self, device, sizeof device);
    ASSERT_GT(n, 0u);
    std::string path(device, n);
    // Cut after the second component, find the drive whose device that is.
    auto cut = path.find('\\', path.find('\\', 1) + 1);
    ASSERT_NE(cut, std::string::npos);
    // For a path such as \Device\HarddiskVolume1\dir\x the separators are at 0, 7 and 23, so cut
    // is 23 and the volume is \Device\HarddiskVolume1.
    std::string volume = path.substr(0, cut);
    std::string mapped;
    // The loop ends at the first letter whose device matches, because mapped is then no longer
    // empty. Letters without a device make QueryDosDeviceA return 0 and are passed over.
    for (char letter = 'A'; letter <= 'Z' && mapped.empty(); ++letter) {
        char drive[3] = {letter, ':', 0};
        char target[256];
        if (QueryDosDeviceA(drive, target, sizeof target) && equalsNoCase(std::string(target), volume))
            mapped = std::string(drive) + path.substr(cut);
    }
    char full[512];
    // Goes in as the capacity and comes back as the length of the path.
    DWORD size = sizeof full;
    ASSERT_TRUE(QueryFullProcessImageNameA(self, 0, full, &size));
    EXPECT_EQ(mapped, std::string(full, size));
    EXPECT_EQ(hostPath(mapped), win::testing::selfExecutable());
    char small[4];
    // A buffer that is too small gives 0 and an error, not a shortened path.
    EXPECT_EQ(GetProcessImageFileNameA(self, small, sizeof small), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(QueryDosDeviceA("Q:", full, sizeof full), 0u);
    CloseHandle(self);
}

TEST_F(ProcessTest, ShellHookSeesRequestsAndRunasFollowsThePolicy)
{
    std::vector<ShellRequest> seen;
    // The hook keeps a reference to seen, which ends with the test body, so TearDown() has to drop
    // the hook before another test makes a shell request. Returning 0 reports success.
    setShellExecuteHook([&](const ShellRequest& r) {
        seen.push_back(r);
        return DWORD{0};
    });
    // The verb arrives in lower case and the file without its surrounding quotes, whatever way the
    // caller wrote them.
    auto result = ShellExecuteA(nullptr, "Open", "\"https://example.invalid/login\"", nullptr, nullptr, SW_SHOWNORMAL);
    // By the Win32 convention a result above 32 means success, and smaller values are error codes.
    EXPECT_GT(reinterpret_cast<INT_PTR>(result), 32);
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = "runas";
    info.lpFile = "services.msc";
    info.nShow = SW_SHOWNORMAL;
    EXPECT_TRUE(ShellExecuteExA(&info));
    // The handle was asked for through the mask, but the hook answered the request and no process
    // was started, so there is none to return.
    EXPECT_EQ(info.hProcess, nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].verb, "open");
    EXPECT_EQ(seen[0].file, "https://example.invalid/login");
    EXPECT_FALSE(seen[0].elevated);
    EXPECT_EQ(seen[1].file, "services.msc");
    EXPECT_TRUE(seen[1].elevated);

    // The policy is asked before the hook, so the refused request is not added to seen.
    setElevationPolicy(ElevationPolicy::Refuse);
    EXPECT_FALSE(ShellExecuteExA(&info));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    EXPECT_EQ(seen.size(), 2u) << "a refused elevation starts nothing";
    // An unknown verb fails for lack of an association even when elevation is allowed.
    info.lpVerb = "print";
    setElevationPolicy(ElevationPolicy::Allow);
    EXPECT_FALSE(ShellExecuteExA(&info));
    EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
}

TEST_F(ProcessTest, ShellHandlerProgramRecordsRequests)
{
    fs::path record = machineRootPath() / "record.txt";
    fs::path script = machineRootPath() / "handler.sh";
    {
        std::ofstream out(script);
        // The script writes each argument in angle brackets, so an empty one stays visible, then
        // adds the elevation variable it was given. Its exit code of 4 lets the test recognise the
        // handler's own process.
        out << "#!/bin/sh\n{ for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done; echo \"elevated=$ZORVAK_ELEVATED\"; } > '"
            << record.string() << "'\nexit 4\n";
    }
    // The script is started as a program and needs the execute permission, which a newly written
    // file does not have.
    fs::permissions(script, fs::perms::owner_all);
    setenv("ZORVAK_SHELL_OPEN", script.c_str(), 1);
    setenv("ZORVAK_ELEVATION", "allow", 1);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = u"runas";
    info.lpFile = u"regedit.exe";
    info.lpParameters = u"C:\\Temp\\repair.reg";
    info.nShow = SW_SHOWNORMAL;
    ASSERT_TRUE(ShellExecuteExW(&info));
    ASSERT_NE(info.hProcess, nullptr);
    // The wait also makes sure that the script has finished writing before the record is read.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 4u);
    CloseHandle(info.hProcess);
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The handler receives verb, file and parameters as separate arguments, then a fourth that is
    // empty here; elevation travels in the environment.
    EXPECT_EQ(text, "<runas>\n<regedit.exe>\n<C:\\Temp\\repair.reg>\n<>\nelevated=1\n");
    // TearDown() does not remove this variable, so the test does it.
    unsetenv("ZORVAK_ELEVATION");
}

TEST_F(ProcessTest, ShellStartsProgramsItself)
{
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = "open";
    // Kept in a variable because lpFile only points into it and must stay valid through the call.
    std::string program = win::testing::selfExecutable().string();
    info.lpFile = program.c_str();
    info.lpParameters = "--helper exit 6";
    ASSERT_TRUE(ShellExecuteExA(&info));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 6u);
    CloseHandle(info.hProcess);
    info.lpFile = "C:\\nothing\\here.exe";
    EXPECT_FALSE(ShellExecuteExA(&info));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The failure is reported twice: in the last error and as an old-style code of 32 or less in
    // hInstApp.
    EXPECT_EQ(reinterpret_cast<INT_PTR>(info.hInstApp), SE_ERR_PNF);
}

} // namespace

// "runas" outside a private machine: a user process asks the desktop's pkexec for root, passing
// the program and each argument as its own; root, and a private machine, start it as it is; with
// no pkexec the elevation cannot be had.
TEST(ElevatedCommand, PkexecCarriesTheProgramAndItsArguments)
{
    // The process id in the name keeps test runs at the same time from sharing the file. Nothing
    // is executed here, so an ordinary file is enough to count as present.
    const fs::path pkexec = fs::temp_directory_path() / ("pkexec-stand-in-" + std::to_string(getpid()));
    { std::ofstream(pkexec) << "#!/bin/sh\n"; }
    const fs::path missing = pkexec.string() + ".missing";
    const std::vector<std::string> argv{"Rootdrop", "/FILE:a b.cer", "/BATCH"};
    // Privilege and machine kind are passed in as plain values, so each branch can be tested
    // whoever runs the tests. The root case gets the missing path to show that pkexec is not
    // needed there.
    struct Case {
        const char* what;
        bool privateMachine;
        bool root;
        fs::path pkexec;
        bool started;
        std::vector<std::string> argv;
    } cases[] = {
        {"private machine", true, false, pkexec, true, argv},
        {"root", false, true, missing, true, argv},
        {"user asks pkexec", false, false, pkexec, true, {pkexec.string(), "/opt/z/Rootdrop", "/FILE:a b.cer", "/BATCH"}},
        {"user without pkexec", false, false, missing, false, argv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        detail::SpawnRequest request;
        request.program = "/opt/z/Rootdrop";
        request.argv = argv;
        request.elevated = true;
        EXPECT_EQ(detail::elevatedCommand(request, c.privateMachine, c.root, c.pkexec), c.started);
        // When pkexec is used, its path goes first and the full program path replaces the short
        // argv[0]. The argument with a blank stays a single element. In the other cases, the
        // failed one included, the request keeps its arguments.
        EXPECT_EQ(request.argv, c.argv);
        // An expected argv equal to the original marks the cases that are not rewritten, and those
        // must keep their program as well.
        EXPECT_EQ(request.program, c.argv == argv ? fs::path("/opt/z/Rootdrop") : pkexec);
    }
    fs::remove(pkexec);
}
