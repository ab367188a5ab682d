/*
 * Answers Windows questions about the user, the computer, the session, the screen and the OS
 * version on a POSIX host. Test switches, read through envText, take precedence; host data or
 * fixed defaults stand in when they are unset. The A and W forms convert the same UTF-8 value and
 * share templates that apply the size rules or fill the version structures. A static initialiser
 * also registers several of these functions under their Windows library names for lookup at run
 * time.
 */
#include "win/session.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "session_internal.h"
#include "win/errors.h"
#include "win/file_read.h"
#include "win/module.h"
#include "win/test_switch.h"
#include "win/text.h"

namespace win {

namespace {


// The session's facts that tests set up (user, computer, session, OS) are test switches.
std::optional<std::string> envText(const char* name) { return testSwitch(name); }

std::optional<DWORD> envNumber(const char* name)
{
    auto text = envText(name);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    unsigned long v = std::strtoul(text->c_str(), &end, 10);
    // The whole text must be digits that strtoul can consume: "12" gives 12, "12x" gives nothing
    // and leaves the caller to its fallback. The range test rejects what a 64-bit unsigned long
    // can hold but a DWORD cannot.
    if (!end || *end || v > 0xFFFFFFFFul)
        return std::nullopt;
    return static_cast<DWORD>(v);
}

/// The session id found in an environment block ("NAME=value\0..."), default 1.
DWORD sessionOfEnvironment(const std::string& block)
{
    if (!testSwitchesBuilt())
        return 1;
    // The "=" belongs to the key, so a longer variable name with the same beginning does not
    // match.
    const std::string key = "ZORVAK_SESSION_ID=";
    std::size_t at = 0;
    while (at < block.size()) {
        std::size_t end = block.find('\0', at);
        // The last entry may lack its closing null; it then runs to the end of the block.
        if (end == std::string::npos)
            end = block.size();
        // Tested only where an entry starts. In "A=1\0ZORVAK_SESSION_ID=3\0" the second entry runs
        // from 4 to 23, and the 18 characters of the key leave "3". The first match decides: a
        // malformed value gives 1 without searching further.
        if (block.compare(at, key.size(), key) == 0) {
            std::string value = block.substr(at + key.size(), end - at - key.size());
            char* stop = nullptr;
            unsigned long v = std::strtoul(value.c_str(), &stop, 10);
            if (!value.empty() && stop && !*stop && v <= 0xFFFFFFFFul)
                return static_cast<DWORD>(v);
            return 1;
        }
        at = end + 1;
    }
    return 1;
}

// The defaults are the complete answer when the version switch is unset or malformed.
struct Version {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 19045;
};

Version osVersion()
{
    Version v;
    auto text = envText("ZORVAK_OS_VERSION");
    if (!text)
        return v;
    // Parts that the text leaves out stay zero instead of taking the default: "6.1" gives 6.1 with
    // build 0.
    unsigned long parts[3] = {0, 0, 0};
    const char* p = text->c_str();
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        parts[i] = std::strtoul(p, &end, 10);
        // One bad part discards the whole setting, so "6.x" gives the default version and never a
        // mix of 6 and default parts.
        if (end == p || parts[i] > 0xFFFFul)
            return Version{};
        p = end;
        // Reading stops after three parts, so "10.0.19045.1" is taken as 10.0.19045.
        if (*p == '.')
            ++p;
        else if (*p == 0)
            break;
        else
            return Version{};
    }
    v.major = static_cast<DWORD>(parts[0]);
    v.minor = static_cast<DWORD>(parts[1]);
    v.build = static_cast<DWORD>(parts[2]);
    return v;
}

std::string servicePack()
{
    return envText("ZORVAK_OS_SERVICE_PACK").value_or(std::string());
}

// On success and on a short buffer alike, *size becomes the length with the null: "jdoe" gives 5.
// computerNameOut counts differently, so the two cannot be merged as they stand.
template <typename Char>
BOOL userNameOut(const std::basic_string<Char>& name, Char* buffer, LPDWORD size)
{
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *size = needed;
    return TRUE;
}

// On success *size leaves out the null, and a short buffer is reported as ERROR_BUFFER_OVERFLOW.
// For "PC1" a size of 4 succeeds and becomes 3, while a size of 3 fails and becomes 4.
template <typename Char>
BOOL computerNameOut(const std::basic_string<Char>& name, Char* buffer, LPDWORD size)
{
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

// Leaves dwOSVersionInfoSize as the caller set it, because the callers read it again afterwards to
// choose the extended form.
template <typename Info, typename Char>
void fillVersion(Info* info, const std::basic_string<Char>& csd)
{
    Version v = osVersion();
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // szCSDVersion has 128 elements, so longer text is cut to 127 to keep room for the null.
    std::size_t n = std::min<std::size_t>(csd.size(), 127);
    std::copy(csd.begin(), csd.begin() + static_cast<std::ptrdiff_t>(n), info->szCSDVersion);
    info->szCSDVersion[n] = 0;
}

// Call it only when the size field announced the extended structure: these members lie beyond the
// end of the basic one.
template <typename Ex>
void fillVersionEx(Ex* info)
{
    // "Service Pack n" gives the service-pack numbers.
    std::string sp = servicePack();
    info->wServicePackMajor = 0;
    info->wServicePackMinor = 0;
    const std::string word = "Service Pack ";
    // "Service Pack 3" gives major 3, since strtoul starts right after the 13 characters of the
    // prefix. Text of another form leaves 0.
    if (sp.compare(0, word.size(), word) == 0)
        info->wServicePackMajor = static_cast<WORD>(std::strtoul(sp.c_str() + word.size(), nullptr, 10));
    info->wSuiteMask = 0x0100; // VER_SUITE_SINGLEUSERTS
    info->wProductType = VER_NT_WORKSTATION;
    info->wReserved = 0;
}

} // namespace

namespace detail {

std::string userName()
{
    if (auto name = envText("ZORVAK_USER_NAME"))
        return *name;
    // Looks up the effective uid, and an account without an entry or with an empty name falls
    // through to "User" plus the uid.
    if (struct passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name)
        return pw->pw_name;
    // Never the environment's USER: the name keys per-user objects, so it comes from the uid.
    return "User" + std::to_string(geteuid());
}

std::string computerName()
{
    std::string name;
    if (auto configured = envText("ZORVAK_COMPUTER_NAME")) {
        name = *configured;
    } else {
        // The zeroed buffer is offered one byte short, so the name stays terminated even if
        // gethostname cuts it.
        char host[256] = {};
        if (gethostname(host, sizeof(host) - 1) == 0)
            name = host;
    }
    // The domain goes before the test for an empty name, so a name such as ".lan" also ends in the
    // fallback. "my-laptop.lan" becomes "MY-LAPTOP".
    std::size_t dot = name.find('.');
    if (dot != std::string::npos)
        name.resize(dot);
    if (name.empty())
        name = "ZORVAK-PC";
    name = toUpperAscii(name);
    if (name.size() > MAX_COMPUTERNAME_LENGTH)
        name.resize(MAX_COMPUTERNAME_LENGTH);
    return name;
}

} // namespace detail

BOOL GetUserNameA(LPSTR buffer, LPDWORD size)
{
    return userNameOut(utf8ToAnsi(detail::userName()), buffer, size);
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size)
{
    return userNameOut(utf8ToWide(detail::userName()), buffer, size);
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size)
{
    // Tests stand for a system that cannot give its name.
    if (testSwitchFlag("ZORVAK_COMPUTER_NAME_UNREADABLE", false)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return computerNameOut(utf8ToAnsi(detail::computerName()), buffer, size);
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size)
{
    return computerNameOut(utf8ToWide(detail::computerName()), buffer, size);
}

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId)
{
    if (!sessionId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The current process reads its live setting, so a change made after it started is seen here,
    // unlike for other processes.
    if (processId == static_cast<DWORD>(getpid())) {
        *sessionId = envNumber("ZORVAK_SESSION_ID").value_or(1);
        return TRUE;
    }
    const std::string proc = "/proc/" + std::to_string(processId);
    // The entry under /proc shows whether the process exists; an id without one is an invalid
    // parameter, not session 1.
    if (processId == 0 || access(proc.c_str(), F_OK) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Another process: the setting it was started with (its environment as it began).
    std::string block;
    readWholeFile(proc + "/environ", block); // unreadable (another user's process): no setting
    *sessionId = sessionOfEnvironment(block);
    return TRUE;
}

DWORD WTSGetActiveConsoleSessionId()
{
    // Without a console setting of its own, the console is taken to be in this process's session,
    // and that defaults to 1.
    if (auto console = envNumber("ZORVAK_CONSOLE_SESSION_ID"))
        return *console;
    return envNumber("ZORVAK_SESSION_ID").value_or(1);
}

int GetSystemMetrics(int index)
{
    switch (index) {
    case SM_REMOTESESSION: {
        auto v = envText("ZORVAK_REMOTE_SESSION");
        // The first character decides: "0", "no" and "False" give 0, "1" and "yes" give 1, and an
        // unset switch gives 0.
        return v && (*v)[0] != '0' && (*v)[0] != 'n' && (*v)[0] != 'N' && (*v)[0] != 'f' && (*v)[0] != 'F' ? 1 : 0;
    }
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
        auto v = envText("ZORVAK_SCREEN_SIZE");
        if (!v)
            return 0;
        int w = 0, h = 0;
        // Both numbers must parse and be non-negative: "1920x1080" gives 1920 for SM_CXSCREEN and
        // 1080 for SM_CYSCREEN, while "1920" gives 0 for both.
        if (std::sscanf(v->c_str(), "%dx%d", &w, &h) != 2 || w < 0 || h < 0)
            return 0;
        return index == SM_CXSCREEN ? w : h;
    }
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    default:
        return 0;
    }
}

BOOL GetVersionExA(OSVERSIONINFOA* info)
{
    // The caller must set dwOSVersionInfoSize beforehand; it tells which of the two structures the
    // pointer really leads to, and so how much may be written.
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    fillVersion(info, utf8ToAnsi(servicePack()));
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA))
        fillVersionEx(reinterpret_cast<OSVERSIONINFOEXA*>(info));
    return TRUE;
}

BOOL GetVersionExW(OSVERSIONINFOW* info)
{
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    fillVersion(info, utf8ToWide(servicePack()));
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW))
        fillVersionEx(reinterpret_cast<OSVERSIONINFOEXW*>(info));
    return TRUE;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info)
{
    // Repeats the test of GetVersionExW to answer with a status code and leave the last error
    // untouched. Once it passes, that call cannot fail, which is why its result is ignored.
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                  info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)))
        return STATUS_INVALID_PARAMETER;
    GetVersionExW(info);
    return STATUS_SUCCESS;
}

namespace {

// Code that looks these functions up at run time finds them in the built-in system libraries.
template <typename F>
FARPROC exported(F* function)
{
    // The real signature is lost here, so whoever looks the function up must cast it back before
    // calling it.
    return reinterpret_cast<FARPROC>(function);
}

// The value itself carries nothing; initialising it runs the registrations during static
// initialisation. A function that should be found by name needs an entry here.
const bool g_builtins = [] {
    registerBuiltinLibrary("kernel32.dll", {{"WTSGetActiveConsoleSessionId", exported(&WTSGetActiveConsoleSessionId)},
                                            {"ProcessIdToSessionId", exported(&ProcessIdToSessionId)},
                                            {"GetComputerNameA", exported(&GetComputerNameA)},
                                            {"GetComputerNameW", exported(&GetComputerNameW)},
                                            {"GetVersionExA", exported(&GetVersionExA)},
                                            {"GetVersionExW", exported(&GetVersionExW)},
                                            {"GetVersion", exported(&GetVersion)}});
    registerBuiltinLibrary("ntdll.dll", {{"RtlGetVersion", exported(&RtlGetVersion)}});
    registerBuiltinLibrary("advapi32.dll", {{"GetUserNameA", exported(&GetUserNameA)},
                                            {"GetUserNameW", exported(&GetUserNameW)}});
    return true;
}();

} // namespace

DWORD GetVersion()
{
    Version v = osVersion();
    // Major goes in bits 0 to 7, minor in 8 to 15 and the build from bit 16. Version 10.0.19045
    // gives 0x4A65000A. The 15-bit mask keeps the top bit clear, which on Windows marks the NT
    // family.
    return (v.major & 0xFF) | ((v.minor & 0xFF) << 8) | ((v.build & 0x7FFF) << 16);
}

} // namespace win
