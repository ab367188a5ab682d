/*
 * Starts host programs for the Windows process calls and follows them to their end. CreateProcess
 * turns its arguments into a request, findProgram picks the executable, and spawn runs it and
 * wraps the new process in a shared state. That state is referenced by the process and thread
 * handles and by a watcher thread, which waits on the pidfd, collects the exit code and wakes the
 * waiters. OpenProcess reuses the state of a child that is still known, or makes a new one for a
 * foreign process, whose exit code cannot be collected.
 */
#include "win/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "win/errors.h"
#include "win/machine.h"
#include "win/private_files.h"
#include "win/text.h"
#include "process_internal.h"
#include "waitable.h"

// The host environment, copied by spawn when a request brings none of its own.
extern char** environ;

namespace win {

namespace fs = std::filesystem;

namespace detail {

namespace {

#ifndef SYS_pidfd_open
// Numbers for system headers that lack these names; both calls are made through ::syscall.
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
constexpr int kPidfdIdType = 3; // P_PIDFD

// Chooses the exit code for a child killed by a signal. collect() asks for it only when
// TerminateProcess has left no code, so a SIGKILL from elsewhere falls to the default and gives 1.
DWORD exitCodeFromSignal(int sig)
{
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        return 0xC0000005;
    case SIGABRT:
        return 3;
    default:
        return 1;
    }
}

} // namespace

/// What we know of one process; shared by its handles and the watcher.
class ProcessState {
public:
    ProcessState(pid_t pid, int pidfd, bool child) : pid(pid), pidfd(pidfd), child(child) {}
    // The descriptor lives as long as the last handle or watcher entry that shares this state, so
    // its number cannot be reused while the watcher still has it as a key.
    ~ProcessState()
    {
        if (pidfd >= 0)
            ::close(pidfd);
    }
    const pid_t pid;
    const int pidfd;
    // Only the parent can reap a process and learn its status, so collect() skips waitid when this
    // is false.
    const bool child;
    // The word waiters sleep on; collect() passes it to signalWord when the process is over.
    std::atomic<std::uint32_t> seq{0};
    std::atomic<bool> exited{false};
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    // Stays false for a process that is not our child, which lets GetExitCodeProcess tell an
    // unknown code from a real one.
    std::atomic<bool> codeKnown{false};
    std::atomic<bool> terminated{false};
    std::atomic<DWORD> terminateCode{0};

    /// Called once the process has ended.
    void collect()
    {
        if (child) {
            // WEXITED without WNOWAIT also reaps the child, so this must run once per process. The
            // watcher sees to that by dropping its entry before it calls collect().
            siginfo_t si{};
            int r;
            do {
                r = ::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd), &si, WEXITED);
            } while (r != 0 && errno == EINTR);
            if (r == 0) {
                DWORD code;
                // The host keeps only 8 bits of an exit status, so they are sign-extended to bring
                // back small negative codes: 255 becomes 0xFFFFFFFF and 200 becomes 0xFFFFFFC8,
                // while 0 to 127 stay as they are. A child that exits by itself keeps its own code
                // even if TerminateProcess was called meanwhile.
                if (si.si_code == CLD_EXITED)
                    code = static_cast<DWORD>(static_cast<std::int32_t>(static_cast<std::int8_t>(si.si_status)));
                else
                    code = terminated.load() ? terminateCode.load() : exitCodeFromSignal(si.si_status);
                exitCode.store(code);
                codeKnown.store(true);
            }
        }
        // Stored after the code and before the wake-up: whoever sees exited finds exitCode and
        // codeKnown settled, and a woken waiter finds ready() true.
        exited.store(true);
        signalWord(&seq);
    }
};

namespace {

/// One thread per process that learns of the end of every process we hold (pidfds in epoll) and
/// reaps our children, also those whose handles are already closed.
class Watcher {
public:
    // The object is never destroyed because its detached thread goes on using it while the process
    // exits.
    static Watcher& instance()
    {
        static Watcher* w = new Watcher; // lives for good
        return *w;
    }

    void watch(const std::shared_ptr<ProcessState>& state)
    {
        // The lock covers both steps. If the process has already ended, epoll reports it at once,
        // and run() must then find the entry in the map.
        std::lock_guard<std::mutex> guard(m_lock);
        m_watched[state->pidfd] = state;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = state->pidfd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, state->pidfd, &ev);
    }

private:
    Watcher()
    {
        // The epoll descriptor has to exist before the thread starts, since run() waits on it
        // straight away.
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        epoll_event events[16];
        for (;;) {
            // A negative result, as after a signal, skips the loop below and the wait begins anew.
            int n = ::epoll_wait(m_epoll, events, 16, -1);
            for (int i = 0; i < n; ++i) {
                std::shared_ptr<ProcessState> state;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    auto it = m_watched.find(events[i].data.fd);
                    if (it == m_watched.end())
                        continue;
                    // Takes over the map's reference, so the state outlives the erase and its
                    // descriptor is still open for the epoll removal and for collect(). If no
                    // handle is left, the state is destroyed at the end of this pass.
                    state = std::move(it->second);
                    m_watched.erase(it);
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
                }
                // Runs without the lock, so watch() can add processes while a child is being
                // reaped.
                state->collect();
            }
        }
    }

    int m_epoll = -1;
    std::mutex m_lock;
    // Keyed by pidfd. The strong reference keeps a state alive after its handles are closed, so
    // that the child is still reaped.
    std::map<int, std::shared_ptr<ProcessState>> m_watched;
};

std::mutex g_childrenLock;
// Our children by process id, to be used only under g_childrenLock. The references are weak, so an
// entry does not prolong a state; spawn sweeps out the expired ones. OpenProcess looks here first,
// because only the state made by spawn can deliver an exit code.
std::map<pid_t, std::weak_ptr<ProcessState>>& children()
{
    static auto* m = new std::map<pid_t, std::weak_ptr<ProcessState>>;
    return *m;
}

} // namespace

// The kernel object behind both process and thread handles. A thread handle shares the state of
// its process, so it becomes signalled when the whole process ends, and both kinds report the same
// identity. Acquiring changes nothing: once the process has exited, every later wait succeeds too.
class ProcessObject : public KernelObject, public Waitable {
public:
    ProcessObject(std::shared_ptr<ProcessState> state, bool thread) : m_state(std::move(state)), m_thread(thread) {}
    const char* typeName() const override { return m_thread ? "Thread" : "Process"; }
    Waitable* waitable() override { return this; }
    std::atomic<std::uint32_t>* wakeWord() override { return &m_state->seq; }
    Acquire tryAcquire() override { return ready() ? Acquire::Acquired : Acquire::NotReady; }
    bool ready() override { return m_state->exited.load(); }
    const void* identity() override { return m_state.get(); }
    ProcessState& state() { return *m_state; }
    bool isThread() const { return m_thread; }

private:
    std::shared_ptr<ProcessState> m_state;
    bool m_thread;
};

fs::path selfPath()
{
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

namespace {

// The name must be longer than the suffix: for a bare ".exe", cutting it off would leave no file
// name to try.
bool endsWithExe(const std::string& name)
{
    return name.size() > 4 && equalsNoCase(std::string_view(name).substr(name.size() - 4), ".exe");
}

/// 0: runnable; else the error of this candidate.
DWORD probe(const fs::path& candidate)
{
    struct stat st {};
    // Only a missing file counts as not found. Other failures, a folder of that name among them,
    // give ERROR_ACCESS_DENIED, which findProgram remembers while it goes on searching.
    if (::stat(candidate.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    if (!S_ISREG(st.st_mode))
        return ERROR_ACCESS_DENIED;
    // A program of the user's machine runs only from folders no other user can change.
    if (int error = 0; !isTrustedMachineFile(candidate, error))
        return ERROR_ACCESS_DENIED;
    return ::access(candidate.c_str(), X_OK) == 0 ? 0 : ERROR_ACCESS_DENIED;
}

} // namespace

// Callers must test the returned path and not the error, which is set to ERROR_FILE_NOT_FOUND up
// front and is not cleared on success.
std::optional<fs::path> findProgram(std::string name, DWORD& error)
{
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    error = ERROR_FILE_NOT_FOUND;
    if (name.empty())
        return std::nullopt;
    auto tryIn = [&](const fs::path& base) -> std::optional<fs::path> {
        // The name as given comes first, then its counterpart: "tool.exe" also tries "tool", and
        // "tool" also tries "tool.exe". A name with another dot, such as "tool.bin", is tried only
        // as it stands.
        std::vector<fs::path> candidates{base};
        std::string file = base.filename().string();
        if (endsWithExe(file))
            candidates.push_back(base.parent_path() / file.substr(0, file.size() - 4));
        else if (file.find('.') == std::string::npos)
            candidates.push_back(base.parent_path() / (file + ".exe"));
        for (const auto& c : candidates) {
            DWORD e = probe(c);
            if (e == 0) {
                std::error_code ec;
                fs::path absolute = fs::absolute(c, ec); // the child may start in another folder
                return ec ? c : absolute;
            }
            // A refusal says more than "not found", so it is kept even if later candidates do not
            // exist.
            if (e != ERROR_FILE_NOT_FOUND)
                error = e;
        }
        return std::nullopt;
    };
    // A separator or a drive prefix such as "C:" fixes the place, and the search folders below are
    // then left out.
    bool hasPath = name.find('\\') != std::string::npos || name.find('/') != std::string::npos ||
                   (name.size() >= 2 && name[1] == ':');
    if (hasPath) {
        fs::path p = hostPath(name);
        if (auto found = tryIn(p))
            return found;
        std::error_code ec;
        // Tells a missing folder from a missing file, but only if no candidate was refused for
        // another reason.
        if (error == ERROR_FILE_NOT_FOUND && p.has_parent_path() && !fs::is_directory(p.parent_path(), ec))
            error = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    // The search order: the folder of the running program, the machine's System32 and Windows
    // folders, then PATH. The first match wins.
    std::vector<fs::path> folders{selfPath().parent_path(), machineRoot() / "drive_c" / "Windows" / "System32",
                                  machineRoot() / "drive_c" / "Windows"};
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string_view part = rest.substr(0, colon);
            // Empty and relative PATH entries are skipped, since they would depend on the current
            // folder: "/usr/bin::bin:/opt" adds only /usr/bin and /opt.
            if (!part.empty() && part.front() == '/')
                folders.emplace_back(std::string(part));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto& folder : folders)
        if (auto found = tryIn(folder / name))
            return found;
    return std::nullopt;
}

bool spawn(const SpawnRequest& request, PROCESS_INFORMATION& info)
{
    // Move the standard descriptors out of the way first, so that dup2 onto 0..2 cannot
    // overwrite a source that is itself 0..2.
    int fds[3];
    for (int i = 0; i < 3; ++i) {
        fds[i] = request.std[i];
        if (fds[i] >= 0)
            fds[i] = ::fcntl(request.std[i], F_DUPFD_CLOEXEC, 10);
    }
    auto closeCopies = [&] {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A value of -2 matches neither branch, so the child keeps our descriptor at that number.
    for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0)
            posix_spawn_file_actions_adddup2(&actions, fds[i], i);
        else if (fds[i] == -1)
            posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (request.directory)
        posix_spawn_file_actions_addchdir_np(&actions, request.directory->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A blocked mask and ignored signals would survive the exec, so the child gets an empty mask
    // and default handling for these signals. The two sets take effect only through the flags set
    // below.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Holds pointers into request.argv, which must stay unchanged until posix_spawn returns.
    std::vector<char*> argv;
    for (const auto& a : request.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    if (request.environment) {
        envStrings = *request.environment;
    } else {
        for (char** e = environ; e && *e; ++e)
            envStrings.emplace_back(*e);
    }
    if (request.elevated) {
        // Any earlier setting is removed first, so the child sees exactly one. Without elevation
        // the variable is passed on as the environment has it.
        std::erase_if(envStrings, [](const std::string& e) { return e.rfind("ZORVAK_ELEVATED=", 0) == 0; });
        envStrings.emplace_back("ZORVAK_ELEVATED=1");
    }
    // The pointers are taken only after envStrings is complete, because adding or erasing strings
    // could move them.
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number itself, so r is examined below and not errno.
    int r = posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    closeCopies();
    if (r != 0) {
        // ENOENT can come from the folder change as well as from the program, so a request with a
        // folder reports ERROR_DIRECTORY.
        SetLastError(r == ENOENT ? (request.directory ? ERROR_DIRECTORY : ERROR_FILE_NOT_FOUND)
                     : r == EACCES || r == EPERM ? ERROR_ACCESS_DENIED
                     : r == ENOEXEC              ? ERROR_BAD_EXE_FORMAT
                     : r == ENOMEM || r == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY
                                                  : ERROR_GEN_FAILURE);
        return false;
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0)
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto state = std::make_shared<ProcessState>(pid, pidfd, true);
    // Watching starts before any handle exists, so the child is reaped even if the caller closes
    // both handles at once.
    if (pidfd >= 0)
        Watcher::instance().watch(state);
    {
        std::lock_guard<std::mutex> guard(g_childrenLock);
        auto& all = children();
        // Expired entries go here, so the map does not grow with every program ever started. The
        // assignment after it replaces an old entry if the host has reused the process id.
        for (auto it = all.begin(); it != all.end();)
            it = it->second.expired() ? all.erase(it) : std::next(it);
        all[pid] = state;
    }
    info.hProcess = insertHandle(std::make_shared<ProcessObject>(state, false), PROCESS_ALL_ACCESS, false);
    info.hThread = insertHandle(std::make_shared<ProcessObject>(state, true), THREAD_ALL_ACCESS, false);
    info.dwProcessId = static_cast<DWORD>(pid);
    // On Linux the main thread's id equals the process id.
    info.dwThreadId = static_cast<DWORD>(pid);
    return true;
}

} // namespace detail

using detail::ProcessObject;

namespace {

// Splits a block of zero-terminated strings that ends with an empty one: "A=1", "B=2", "" gives
// two entries. The block must have that final empty string, or the loop runs past its end, and the
// flag must match its character width.
std::vector<std::string> environmentBlock(LPVOID block, bool unicode)
{
    std::vector<std::string> out;
    if (unicode) {
        auto* p = static_cast<const WCHAR*>(block);
        while (*p) {
            std::size_t n = wideLength(p);
            out.push_back(wideToUtf8(WStringView(p, n)));
            p += n + 1;
        }
    } else {
        auto* p = static_cast<const char*>(block);
        while (*p) {
            std::size_t n = std::strlen(p);
            out.push_back(ansiToUtf8(std::string_view(p, n)));
            p += n + 1;
        }
    }
    // Drops what is no plain NAME=value pair, including the Windows per-drive entries such as
    // "=C:=C:\dir".
    std::erase_if(out, [](const std::string& e) { return e.empty() || e.front() == '=' || e.find('=') == std::string::npos; });
    return out;
}

/// The child's descriptor for one standard handle.
int stdDescriptor(HANDLE h, bool inheritHandles)
{
    if (!h || h == INVALID_HANDLE_VALUE || !inheritHandles || !handleInheritable(h))
        return -1;
    auto object = referenceHandle(h);
    int fd = object ? object->hostFd() : -1;
    return fd >= 0 ? fd : -1;
}

// The common body of CreateProcessA and CreateProcessW, whose strings arrive here as UTF-8.
// Everything is checked before spawn, so a refused call starts nothing.
template <class StartupInfo>
BOOL createProcess(const std::optional<std::string>& application, const std::optional<std::string>& commandLine,
                   BOOL inheritHandles, DWORD flags, LPVOID environment, const std::optional<std::string>& directory,
                   StartupInfo* startup, LPPROCESS_INFORMATION info)
{
    if (!info || !startup || (!application && !commandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    detail::SpawnRequest request;
    if (commandLine && !commandLine->empty())
        request.argv = splitCommandLine(*commandLine, true);
    // The application names the program, while the command line still supplies argv. With
    // "C:\a.exe" and "b x", a.exe runs with the arguments "b" and "x", "b" being its argv[0].
    // Without an application, argv[0] is what gets searched for.
    std::string programName = application ? *application : (request.argv.empty() ? std::string() : request.argv[0]);
    if (request.argv.empty())
        request.argv.push_back(programName);
    if (request.argv[0].empty())
        request.argv[0] = programName;
    DWORD error = 0;
    auto program = detail::findProgram(programName, error);
    if (!program) {
        SetLastError(error);
        return FALSE;
    }
    request.program = *program;
    if (environment)
        request.environment = environmentBlock(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0);
    if (directory && !directory->empty()) {
        fs::path dir = hostPath(*directory);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        request.directory = dir;
    }
    // Explicit handles take precedence over DETACHED_PROCESS. With neither flag the request keeps
    // its default of -2, and the child shares our standard descriptors.
    if (startup->dwFlags & STARTF_USESTDHANDLES) {
        request.std[0] = stdDescriptor(startup->hStdInput, inheritHandles != FALSE);
        request.std[1] = stdDescriptor(startup->hStdOutput, inheritHandles != FALSE);
        request.std[2] = stdDescriptor(startup->hStdError, inheritHandles != FALSE);
    } else if (flags & DETACHED_PROCESS) {
        request.std[0] = request.std[1] = request.std[2] = -1;
    }
    request.elevated = false;
    // Filled separately so that the caller's structure stays untouched when the start fails.
    PROCESS_INFORMATION result{};
    if (!detail::spawn(request, result))
        return FALSE;
    *info = result;
    return TRUE;
}

// Null stays distinct from an empty string, since createProcess lets the command line name the
// program only if the application is absent.
std::optional<std::string> ansiArg(LPCSTR text)
{
    return text ? std::optional<std::string>(ansiToUtf8(text)) : std::nullopt;
}

std::optional<std::string> wideArg(LPCWSTR text)
{
    return text ? std::optional<std::string>(wideToUtf8(WStringView(text))) : std::nullopt;
}

} // namespace

// The security attributes have no effect, and the command line is only read, though its type would
// allow changes.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                    LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation)
{
    return createProcess(ansiArg(applicationName), ansiArg(commandLine), inheritHandles, creationFlags, environment,
                         ansiArg(currentDirectory), startupInfo, processInformation);
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation)
{
    return createProcess(wideArg(applicationName), wideArg(commandLine), inheritHandles, creationFlags, environment,
                         wideArg(currentDirectory), startupInfo, processInformation);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode)
{
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The pseudo handle is answered first, as it stands for the caller, which is running by
    // definition.
    if (process == GetCurrentProcess()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    DWORD access = 0;
    auto object = referenceHandleAs<ProcessObject>(process, &access);
    if (!object || object->isThread()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto& s = object->state();
    // exited must be read before codeKnown and exitCode, the reverse of the order in which
    // collect() stores them.
    if (!s.exited.load()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    if (!s.codeKnown.load()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    *exitCode = s.exitCode.load();
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode)
{
    // Ends at once without exit handlers, unlike ExitProcess. The host passes on only the low 8
    // bits, so 0x101 arrives as 1.
    if (process == GetCurrentProcess())
        ::_exit(static_cast<int>(exitCode & 0xFF));
    DWORD access = 0;
    auto object = referenceHandleAs<ProcessObject>(process, &access);
    if (!object || object->isThread()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(access & PROCESS_TERMINATE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto& s = object->state();
    if (s.exited.load()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The first caller's code stands and later calls do not replace it. It is recorded before that
    // caller sends the signal, so that collect() can find it.
    if (!s.terminated.exchange(true))
        s.terminateCode.store(exitCode);
    // The pidfd names this very process, so a reused process id cannot be hit. ESRCH means it has
    // just ended, which counts as success.
    if (::syscall(SYS_pidfd_send_signal, s.pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId)
{
    // Broad requests are widened to concrete process rights, because the checks in
    // GetExitCodeProcess and TerminateProcess look only at those bits.
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= PROCESS_ALL_ACCESS;
    if (access & PROCESS_QUERY_INFORMATION)
        access |= PROCESS_QUERY_LIMITED_INFORMATION;
    std::shared_ptr<detail::ProcessState> state;
    {
        std::lock_guard<std::mutex> guard(detail::g_childrenLock);
        auto it = detail::children().find(static_cast<pid_t>(processId));
        // Locking the weak reference yields null for a child whose state is gone; the id is then
        // opened like that of a foreign process.
        if (it != detail::children().end())
            state = it->second.lock();
    }
    if (!state) {
        if (processId == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
        if (pidfd < 0) {
            SetLastError(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
            return nullptr;
        }
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        // Marked as no child of ours: its end can be waited for, but its exit code stays unknown.
        state = std::make_shared<detail::ProcessState>(static_cast<pid_t>(processId), pidfd, false);
        detail::Watcher::instance().watch(state);
    }
    return insertHandle(std::make_shared<ProcessObject>(state, false), access, inheritHandle != FALSE);
}

DWORD GetProcessId(HANDLE process)
{
    if (process == GetCurrentProcess())
        return GetCurrentProcessId();
    auto object = referenceHandleAs<ProcessObject>(process);
    return object ? static_cast<DWORD>(object->state().pid) : 0;
}

void ExitProcess(UINT exitCode)
{
    // Runs the exit handlers and static destructors, then reports the low 8 bits of the code.
    std::exit(static_cast<int>(exitCode & 0xFF));
}

} // namespace win
