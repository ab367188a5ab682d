// The test program's main: runs the tests, or one helper role when started with --helper.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper.h"
#include "win/testing/private_machine.h"

using namespace win;

namespace kerneltest {

// Ends a child that still runs, so a test that stops early leaves no helper behind; some roles
// sleep until killed. The wait lets the process be gone before its handle is closed.
Child::~Child()
{
    if (process) {
        DWORD code = 0;
        if (GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 60000);
        }
        CloseHandle(process);
    }
    if (output)
        CloseHandle(output);
}

// Keeps the handle open for the destructor, so it can also be called after the child was
// terminated and then returns the code given to TerminateProcess.
DWORD Child::finish()
{
    EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

std::string Child::readAll()
{
    // The loop of a host that waits for its child: wait up to a second, drain what is there,
    // stop once the child has ended and nothing is left.
    std::string out;
    // Bounds the loop to about two minutes when the child neither ends nor writes.
    for (int rounds = 0; rounds < 120; ++rounds) {
        // The state is taken before the drain: if the child had ended by then, all its output is
        // already in the pipe and the drain below picks it up before the loop stops.
        DWORD waited = WaitForSingleObject(process, 1000);
        DWORD available = 0;
        // Peeking first keeps ReadFile from blocking on an empty pipe while the child still runs.
        while (PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(output, buffer, sizeof buffer, &got, nullptr) || got == 0)
                break;
            out.append(buffer, got);
        }
        if (waited == WAIT_OBJECT_0)
            break;
    }
    return out;
}

// Fills `child` rather than returning it because the ASSERT macros need a void function; after a
// failure child.process stays null.
void startHelper(Child& child, const std::vector<std::string>& args, bool captureOutput)
{
    std::string commandLine = quoteArgument(win::testing::selfExecutable().string()) + " --helper";
    for (const auto& a : args)
        commandLine += " " + quoteArgument(a);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    HANDLE writeEnd = nullptr;
    if (captureOutput) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        ASSERT_TRUE(CreatePipe(&child.output, &writeEnd, &sa, 0));
        // The security attributes make both pipe ends inheritable; the read end is taken back so
        // that only the write end reaches the child.
        ASSERT_TRUE(SetHandleInformation(child.output, HANDLE_FLAG_INHERIT, 0));
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
    }
    PROCESS_INFORMATION info{};
    BOOL ok = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    // Saved at once, since closing the write end may change the last error.
    DWORD error = GetLastError();
    // The parent's copy must go, or the pipe would keep a writer after the child ends. Doing it
    // before the assertion also covers a failed start.
    if (writeEnd)
        CloseHandle(writeEnd);
    ASSERT_TRUE(ok) << "CreateProcess failed with " << error;
    CloseHandle(info.hThread);
    child.process = info.hProcess;
    child.pid = info.dwProcessId;
}

// Repeated calls with the same stem give the same name within one process: "ipc" in process 812 is
// always "ipc_812".
std::string uniqueName(const std::string& stem)
{
    return stem + "_" + std::to_string(getpid());
}

} // namespace kerneltest

namespace {

// An auto-reset event, not signalled at first. Creating opens an existing event of that name, so
// it does not matter which process comes first.
HANDLE openOrCreateEvent(const char* name)
{
    return CreateEventA(nullptr, FALSE, FALSE, name);
}

// argv[0] is the role and its arguments start at 1, as main strips the program name and
// "--helper". The result becomes the exit code the test checks.
int helper(int argc, char** argv)
{
    std::string role = argv[0];
    auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    if (role == "exit")
        return std::atoi(argv[1]);
    if (role == "silent")
        return 0;
    if (role == "echo") {
        for (int i = 1; i < argc; ++i)
            std::printf("[%s]\n", argv[i]);
        return 0;
    }
    if (role == "write-big") {
        std::string block(1000, 'x');
        // Writes whole blocks of 1000 bytes only, so 70500 gives 70000.
        for (int i = 0, n = std::atoi(argv[1]) / 1000; i < n; ++i)
            std::fwrite(block.data(), 1, block.size(), stdout);
        return 0;
    }
    if (role == "hold-mutex") { // name, ready event: take the mutex and keep it until killed
        HANDLE m = CreateMutexA(nullptr, FALSE, arg(1).c_str());
        if (!m || WaitForSingleObject(m, 60000) != WAIT_OBJECT_0)
            return 2;
        // Signalled only once the mutex is owned, so a test that waits for the event can rely on
        // that.
        SetEvent(openOrCreateEvent(arg(2).c_str()));
        Sleep(INFINITE);
    }
    if (role == "set-event") {
        HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, arg(1).c_str());
        return e && SetEvent(e) ? 0 : 2;
    }
    if (role == "wait-event") { // name, ready event
        HANDLE e = openOrCreateEvent(arg(1).c_str());
        // The awaited event exists before readiness is told, so a role that only opens it, such as
        // set-event, will find it.
        SetEvent(openOrCreateEvent(arg(2).c_str()));
        return WaitForSingleObject(e, 60000) == WAIT_OBJECT_0 ? 0 : 1;
    }
    if (role == "mapping-write") { // name, text, ready event: write and keep the mapping until killed
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, arg(1).c_str());
        // An existing mapping counts as failure because this role must be the one that created it.
        if (!m || GetLastError() == ERROR_ALREADY_EXISTS)
            return 2;
        auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
        std::strcpy(view, arg(2).c_str());
        // Comes after the copy, so whoever waits for the event finds the text complete.
        SetEvent(openOrCreateEvent(arg(3).c_str()));
        Sleep(INFINITE);
    }
    if (role == "mapping-read") { // name: prints the text, 2 when there is no such mapping
        HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, arg(1).c_str());
        if (!m)
            return GetLastError() == ERROR_FILE_NOT_FOUND ? 2 : 3;
        auto* view = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
        std::printf("%s", view);
        return 0;
    }
    if (role == "fallback-mutex") { // name: the provider's way; 10 + (global) + 2*(existed)
        HANDLE m = CreateMutexA(nullptr, FALSE, ("Global\\" + arg(1)).c_str());
        bool global = m != nullptr;
        if (!m) {
            if (GetLastError() != ERROR_ACCESS_DENIED)
                return 3;
            m = CreateMutexA(nullptr, FALSE, arg(1).c_str());
        }
        if (!m)
            return 4;
        // A successful create also sets the last error, so it must be read before another call.
        // The exit codes are 11 for a new global mutex, 13 for an existing one, and 10 and 12 for
        // the local fallback.
        bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
        return 10 + (global ? 1 : 0) + (existed ? 2 : 0);
    }
    if (role == "spawn-waiter") { // quit event name: starts a grandchild waiting for it, prints its pid
        std::string commandLine = quoteArgument(win::testing::selfExecutable().string()) + " --helper wait-event " +
                                  quoteArgument(arg(1)) + " " + quoteArgument(arg(1) + "_ready");
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // The grandchild inherits no handles and outlives this helper; it ends when the quit event
        // is set or its own wait of 60 s runs out.
        if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return 2;
        std::printf("%u\n", static_cast<unsigned>(info.dwProcessId));
        return 0;
    }
    std::fprintf(stderr, "unknown helper role %s\n", role.c_str());
    return 99;
}

} // namespace

int main(int argc, char** argv)
{
    // Checked before GoogleTest starts, so a helper process never runs tests itself.
    if (argc >= 3 && std::strcmp(argv[1], "--helper") == 0)
        return helper(argc - 2, argv + 2);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
