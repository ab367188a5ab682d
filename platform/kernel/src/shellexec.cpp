/*
 * Carries out the ShellExecute family by turning each request into a started host program. The A
 * and W entry points convert their text to UTF-8 and meet in execute, which checks the verb and
 * the elevation policy, offers the request to an installed hook, and otherwise runs a program or
 * hands a document or address to xdg-open. Its Win32 error is then translated into the older
 * hInstApp codes. The hook and the policy are process-wide and share one lock.
 */
#include "win/shellexec.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "win/errors.h"
#include "win/machine.h"
#include "win/process.h"
#include "win/text.h"
#include "win/test_switch.h"
#include "process_internal.h"

namespace win {

namespace fs = std::filesystem;

namespace {

// Guards g_hook and g_policy. It is not recursive, so execute and elevationPolicy release it
// before they call anything else.
std::mutex g_lock;
ShellExecuteHook g_hook;
// Empty means that the test switch decides, see elevationPolicy().
std::optional<ElevationPolicy> g_policy;

// Recognises a scheme before the first colon: a letter, then letters, digits, "+", "-" or ".". It
// needs at least two characters, so "mailto:x" passes while "C:\x" is left to be a drive path.
bool isAddress(const std::string& file)
{
    auto colon = file.find(':');
    if (colon == std::string::npos || colon < 2)
        return false;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = file[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return false;
    }
    return true;
}

bool isExplorer(const std::string& file)
{
    return equalsNoCase(std::string_view(file), "explorer") || equalsNoCase(std::string_view(file), "explorer.exe");
}

// Squeezes a Win32 error into the few codes hInstApp can carry. A cancelled elevation shows up as
// access denied, and errors without a case as a missing association.
INT_PTR seError(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
        return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANCELLED:
        return SE_ERR_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
        return SE_ERR_OOM;
    case ERROR_NO_ASSOCIATION:
        return SE_ERR_NOASSOC;
    default:
        return SE_ERR_NOASSOC;
    }
}

/// Runs one request; returns 0 or the Win32 error; `process` receives the started process.
DWORD execute(ShellRequest request, HANDLE* process)
{
    if (process)
        *process = nullptr;
    request.verb = toLowerAscii(request.verb);
    if (request.verb.empty())
        request.verb = "open";
    if (request.verb != "open" && request.verb != "runas")
        return ERROR_NO_ASSOCIATION;
    if (request.verb == "runas") {
        // The policy is asked before the hook, so a refused "runas" does not reach the hook.
        if (elevationPolicy() == ElevationPolicy::Refuse)
            return ERROR_CANCELLED;
        request.elevated = true;
    }
    if (request.file.size() >= 2 && request.file.front() == '"' && request.file.back() == '"')
        request.file = request.file.substr(1, request.file.size() - 2);
    if (request.file.empty())
        return ERROR_FILE_NOT_FOUND;
    // Called through a copy made under the lock, so a hook may itself call setShellExecuteHook
    // without a deadlock. Its result is final, and the process handle stays null.
    ShellExecuteHook hook;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        hook = g_hook;
    }
    if (hook)
        return hook(request);

    detail::SpawnRequest spawn;
    spawn.elevated = request.elevated;
    if (!request.directory.empty()) {
        fs::path dir = hostPath(request.directory);
        std::error_code ec;
        if (!fs::is_directory(dir, ec))
            return ERROR_DIRECTORY;
        spawn.directory = dir;
    }
    DWORD error = 0;
    if (auto handler = testSwitch("ZORVAK_SHELL_OPEN")) {
        auto program = detail::findProgram(*handler, error);
        if (!program)
            return error;
        spawn.program = *program;
        // The handler gets the request as five separate arguments, its own path first, and
        // replaces the whole choice below.
        spawn.argv = {spawn.program.string(), request.verb, request.file, request.parameters, request.directory};
    } else if (isExplorer(request.file) && !detail::findProgram(request.file, error)) {
        // The Windows shell's own folder window: the folder (or file) given as parameter.
        auto opener = detail::findProgram("xdg-open", error);
        if (!opener)
            return ERROR_NO_ASSOCIATION;
        std::string target = request.parameters;
        if (target.size() >= 2 && target.front() == '"' && target.back() == '"')
            target = target.substr(1, target.size() - 2);
        std::error_code ec;
        fs::path folder = hostPath(target);
        if (target.empty() || !fs::exists(folder, ec))
            return ERROR_FILE_NOT_FOUND;
        spawn.program = *opener;
        spawn.argv = {"xdg-open", folder.string()};
    } else if (auto program = detail::findProgram(request.file, error)) {
        spawn.program = *program;
        spawn.argv = splitCommandLine(request.parameters, false);
        // The parameters hold only arguments, so the file as requested goes in front as argv[0].
        spawn.argv.insert(spawn.argv.begin(), request.file);
    } else {
        // Documents land here too: without execute permission findProgram refuses them, but since
        // the file exists that error is ignored and xdg-open gets it. The error counts only if the
        // target is neither an address nor an existing file.
        std::error_code ec;
        fs::path target = hostPath(request.file);
        bool address = isAddress(request.file) && !(request.file.size() >= 2 && request.file[1] == ':');
        if (!address && !fs::exists(target, ec))
            return error ? error : ERROR_FILE_NOT_FOUND;
        auto opener = detail::findProgram("xdg-open", error);
        if (!opener)
            return ERROR_NO_ASSOCIATION;
        spawn.program = *opener;
        spawn.argv = {"xdg-open", address ? request.file : target.string()};
    }
    // Comes after the program and its arguments are settled, because elevatedCommand may rewrite
    // both.
    if (spawn.elevated &&
        !detail::elevatedCommand(spawn, privateMachine(), geteuid() == 0, "/usr/bin/pkexec"))
        return ERROR_CANCELLED;
    PROCESS_INFORMATION info{};
    if (!detail::spawn(spawn, info))
        return GetLastError();
    // Callers get at most the process handle. Closing both does not lose the child, which the
    // watcher in process.cpp still reaps.
    CloseHandle(info.hThread);
    if (process)
        *process = info.hProcess;
    else
        CloseHandle(info.hProcess);
    return 0;
}

// Serves both structure variants; convert turns a possibly null string into UTF-8. A cbSize below
// the full structure is rejected, because every field used here must be present.
template <class Info, class Text>
BOOL shellExecuteEx(Info* info, Text convert)
{
    if (!info || info->cbSize < sizeof(Info)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ShellRequest request;
    request.verb = convert(info->lpVerb);
    request.file = convert(info->lpFile);
    request.parameters = convert(info->lpParameters);
    request.directory = convert(info->lpDirectory);
    request.show = info->nShow;
    HANDLE process = nullptr;
    info->hProcess = nullptr;
    DWORD error = execute(request, (info->fMask & SEE_MASK_NOCLOSEPROCESS) ? &process : nullptr);
    if (error) {
        info->hInstApp = reinterpret_cast<HINSTANCE>(seError(error));
        SetLastError(error);
        return FALSE;
    }
    // Callers of the ShellExecute family take a value above 32 as success.
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));
    info->hProcess = process;
    return TRUE;
}

// Null becomes empty, which execute treats as not given: an empty verb turns into "open" there.
std::string fromAnsi(LPCSTR text)
{
    return text ? ansiToUtf8(text) : std::string();
}

std::string fromWide(LPCWSTR text)
{
    return text ? wideToUtf8(WStringView(text)) : std::string();
}

} // namespace

bool detail::elevatedCommand(SpawnRequest& request, bool privateMachine, bool root, const fs::path& pkexec)
{
    if (privateMachine || root)
        return true;
    std::error_code ec;
    if (!fs::is_regular_file(pkexec, ec))
        return false;
    // With program /opt/tool and argv "tool", "-x", the result is the pkexec path, "/opt/tool",
    // "-x". The old argv[0] is dropped since the full path takes its place, and it must be built
    // before request.program is overwritten.
    std::vector<std::string> argv{pkexec.string(), request.program.string()};
    argv.insert(argv.end(), request.argv.begin() + (request.argv.empty() ? 0 : 1), request.argv.end());
    request.program = pkexec;
    request.argv = std::move(argv);
    return true;
}

BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info)
{
    return shellExecuteEx(info, fromAnsi);
}

BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info)
{
    return shellExecuteEx(info, fromWide);
}

// The zeroed structure leaves fMask at 0, so no process handle is handed out that the caller would
// have to close. The outcome is read from hInstApp, which is filled on failure as well.
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int showCmd)
{
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.hwnd = hwnd;
    info.lpVerb = verb;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.lpDirectory = directory;
    info.nShow = showCmd;
    ShellExecuteExA(&info);
    return info.hInstApp;
}

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int showCmd)
{
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.hwnd = hwnd;
    info.lpVerb = verb;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.lpDirectory = directory;
    info.nShow = showCmd;
    ShellExecuteExW(&info);
    return info.hInstApp;
}

// An empty hook brings back the normal handling; calls already past the copy in execute still use
// the old one.
void setShellExecuteHook(ShellExecuteHook hook)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_hook = std::move(hook);
}

// Passing nullopt hands the decision back to the test switch.
void setElevationPolicy(std::optional<ElevationPolicy> policy)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_policy = policy;
}

ElevationPolicy elevationPolicy()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_policy)
            return *g_policy;
    }
    // Only "refuse", in upper or lower case, refuses; another value or no switch allows elevation.
    auto v = testSwitch("ZORVAK_ELEVATION");
    return v && equalsNoCase(std::string_view(*v), "refuse") ? ElevationPolicy::Refuse : ElevationPolicy::Allow;
}

} // namespace win
