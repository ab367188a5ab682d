/*
 * Answers Windows environment calls from the host process's environ block, falls back to answers
 * worked out for the machine, and creates temporary files. The A and W functions convert their
 * arguments to UTF-8, share one set of helpers, and convert the result back before measuring it,
 * so sizes count characters of the caller's own form. Reads go from environmentValue to
 * processValue and then machineValue; writes go through setVariable. Both sides touch environ
 * under one mutex, which does not hold back code that calls getenv or setenv directly.
 */
#include "win/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "session_internal.h"
#include "win/errors.h"
#include "win/folders.h"
#include "win/machine.h"
#include "win/text.h"

extern char** environ;

namespace win {

namespace fs = std::filesystem;

namespace {


// Held while environ is walked, read or changed, because setenv can move the block and its
// strings. It is not recursive: matchingNames takes no lock and relies on its caller to hold it.
std::mutex g_envLock;

/// The names of the process's variables that equal `name` without regard to case, the exact
/// spelling first.
std::vector<std::string> matchingNames(const std::string& name)
{
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // An entry without "=", or with nothing before it, has no name to compare.
        if (!eq || eq == *e)
            continue;
        std::string candidate(*e, static_cast<std::size_t>(eq - *e));
        // With "Path" and "PATH" both present, asking for "PATH" gives {"PATH", "Path"}. Callers
        // take front(), so the exact spelling wins; without one, the first in environ order does.
        if (candidate == name)
            out.insert(out.begin(), candidate);
        else if (equalsNoCase(candidate, name))
            out.push_back(candidate);
    }
    return out;
}

/// What the machine answers for a Windows variable the environment lacks.
std::optional<std::string> machineValue(const std::string& name)
{
    struct Entry {
        const char* name;
        std::string (*value)();
    };
    // Each row holds a function, not a value, so only the row that matches is worked out. That
    // matters because asking for a known folder also creates it.
    static const Entry entries[] = {
        {"APPDATA", [] { return knownFolder(CSIDL_APPDATA); }},
        {"LOCALAPPDATA", [] { return knownFolder(CSIDL_LOCAL_APPDATA); }},
        {"USERPROFILE", [] { return knownFolder(CSIDL_PROFILE); }},
        {"TEMP", [] { return userTempFolder(); }},
        {"TMP", [] { return userTempFolder(); }},
        {"PROGRAMDATA", [] { return knownFolder(CSIDL_COMMON_APPDATA); }},
        {"ALLUSERSPROFILE", [] { return knownFolder(CSIDL_COMMON_APPDATA); }},
        {"ProgramFiles", [] { return knownFolder(CSIDL_PROGRAM_FILES); }},
        {"ProgramFiles(x86)", [] { return knownFolder(CSIDL_PROGRAM_FILESX86); }},
        {"CommonProgramFiles", [] { return knownFolder(CSIDL_PROGRAM_FILES_COMMON); }},
        {"SystemRoot", [] { return knownFolder(CSIDL_WINDOWS); }},
        {"windir", [] { return knownFolder(CSIDL_WINDOWS); }},
        {"SystemDrive", [] { return std::string("C:"); }},
        {"HOMEDRIVE", [] { return std::string("C:"); }},
        {"HOMEPATH", [] { return "\\Users\\" + detail::userName(); }},
        {"USERNAME", [] { return detail::userName(); }},
        {"COMPUTERNAME", [] { return detail::computerName(); }},
        {"PUBLIC", [] { return std::string("C:\\Users\\Public"); }},
    };
    for (const auto& e : entries)
        if (equalsNoCase(std::string_view(e.name), std::string_view(name)))
            return e.value();
    return std::nullopt;
}

// Looks only at the process's own environment. An empty value comes back as an empty string, which
// is not the same as nothing.
std::optional<std::string> processValue(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_envLock);
    auto names = matchingNames(name);
    if (names.empty())
        return std::nullopt;
    // The text is copied into the result while the lock is still held, since a later setenv could
    // invalidate getenv's pointer.
    const char* v = std::getenv(names.front().c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

bool validName(const std::string& name)
{
    return !name.empty() && name.find('=') == std::string::npos;
}

// No value means remove; an empty string is a value and leaves the variable set.
BOOL setVariable(const std::string& name, const std::optional<std::string>& value)
{
    if (!validName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_envLock);
    auto names = matchingNames(name);
    if (!value) {
        // A variable that only the machine answers for cannot be removed. Once a real one is
        // removed, the machine's answer shows through again.
        if (names.empty()) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return FALSE;
        }
        // Every spelling has to go, or one left behind would still answer for the name.
        for (const auto& n : names)
            unsetenv(n.c_str());
        return TRUE;
    }
    // One variable whatever the case: keep the spelling it already has.
    const std::string& target = names.empty() ? name : names.front();
    // Setting "path" while "Path" and "PATH" exist, in that order, writes to "Path" and drops
    // "PATH".
    for (std::size_t i = 1; i < names.size(); ++i)
        unsetenv(names[i].c_str());
    if (setenv(target.c_str(), value->c_str(), 1) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

// For a text of 5 characters, size 6 writes it and returns 5, while size 5 or a null buffer writes
// nothing and returns 6. A result below `size` therefore means success.
template <typename Char>
DWORD sizedOut(const std::basic_string<Char>& text, Char* buffer, DWORD size)
{
    if (!buffer || text.size() + 1 > size)
        return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// Takes the unconverted value as well, because a missing variable and an empty one both convert to
// empty text. The last error is what tells the two zero results apart, so it is cleared for an
// empty value.
template <typename Char>
DWORD variableOut(const std::optional<std::string>& value, const std::basic_string<Char>& converted, Char* buffer,
                  DWORD size)
{
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    if (converted.empty()) {
        if (buffer && size > 0)
            buffer[0] = 0;
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    return sizedOut(converted, buffer, size);
}

/// The temporary folder in Windows form with a trailing backslash.
std::string tempPath()
{
    std::string folder;
    // Asks processValue, not environmentValue: the machine has an answer for TMP, so the fallback
    // would hide a TEMP that the process really set.
    if (auto tmp = processValue("TMP"); tmp && !tmp->empty())
        folder = *tmp;
    else if (auto temp = processValue("TEMP"); temp && !temp->empty())
        folder = *temp;
    if (folder.empty())
        folder = userTempFolder();
    else if (folder[0] == '/')
        folder = windowsPath(folder);
    if (folder.back() != '\\' && folder.back() != '/')
        folder += '\\';
    return folder;
}

// Moves the starting number on between calls in one process, even if two of them read the same
// clock value. Being atomic, it needs no lock.
std::atomic<unsigned> g_tempCounter{0};

/// GetTempFileName over UTF-8; 0 with the last error on failure.
UINT makeTempFile(const std::string& path, const std::string& prefix, UINT unique, std::string& out)
{
    std::string folder = path;
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/')
        folder += '\\';
    std::string pre;
    // The first three characters of the prefix (whole UTF-8 sequences).
    for (std::size_t i = 0, chars = 0; i < prefix.size() && chars < 3; ++chars) {
        // The lead byte gives the length of the sequence. Three characters of 3 bytes each make a
        // 9-byte prefix, and substr stops at the end of the text if the last sequence is cut
        // short.
        std::size_t len = 1;
        unsigned char c = static_cast<unsigned char>(prefix[i]);
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        pre += prefix.substr(i, len);
        i += len;
    }
    // Only the low 16 bits go into the name, without padding: 0x12345 with prefix "abc" gives
    // "abc2345.tmp".
    auto form = [&](UINT number) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%X", number & 0xFFFF);
        return folder + pre + hex + ".tmp";
    };
    // Measures the longest number there is, four digits, before any file is made, so whichever
    // number is chosen later also fits in MAX_PATH with its terminator.
    if (utf8ToWide(form(0xFFFF)).size() >= MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    // The caller's number is returned whole, though the name holds only its low 16 bits. Neither
    // the folder nor the file is looked at.
    if (unique != 0) {
        out = form(unique);
        return unique;
    }
    std::error_code ec;
    fs::path hostFolder = hostPath(path.empty() ? std::string(".") : path);
    // An empty path is refused and not taken as the current folder.
    if (path.empty() || !fs::is_directory(hostFolder, ec)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (static_cast<unsigned>(getpid()) << 8) ^ (g_tempCounter.fetch_add(7919) * 2654435761u);
    // Numbers run from 1 to 65535. Zero is left out because it is the failure result.
    UINT start = seed % 0xFFFF + 1;
    for (UINT i = 0; i < 0xFFFF; ++i) {
        // Steps through the range once and wraps round: from a start of 65535, i = 1 gives 1.
        UINT number = (start + i - 1) % 0xFFFF + 1;
        std::string name = form(number);
        // O_EXCL makes the test for an existing file and the creation one step, so two processes
        // cannot get the same file.
        int fd = ::open(hostPath(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600); // whatever the umask
            ::close(fd);
            out = name;
            return number;
        }
        // Only a taken name is worth another number; any other error would meet the next name as
        // well.
        if (errno == EEXIST)
            continue;
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                     : errno == ENOENT || errno == ENOTDIR ? ERROR_DIRECTORY
                                                           : ERROR_GEN_FAILURE);
        return 0;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

// The caller's buffer is taken to hold MAX_PATH characters, so the length is checked again in the
// caller's own character form.
template <typename Char>
UINT tempNameOut(UINT number, const std::basic_string<Char>& name, Char* out)
{
    if (name.size() >= MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
    return number;
}

// Expects a non-null text; the callers test for null first.
std::string fromWide(LPCWSTR text)
{
    return wideToUtf8(WStringView(text, wideLength(text)));
}

} // namespace

// A variable set to empty still counts as set and keeps the machine's answer out.
std::optional<std::string> environmentValue(const std::string& name)
{
    if (auto v = processValue(name))
        return v;
    return machineValue(name);
}

// Works in one pass from left to right. Inserted values are not scanned again, so a "%" inside a
// value is copied as it is.
std::string expandEnvironment(const std::string& text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t close = text.find('%', i + 1);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        std::string name = text.substr(i + 1, close - i - 1);
        // "%%" has an empty name, which is never looked up, so both signs stay.
        std::optional<std::string> value = name.empty() ? std::nullopt : environmentValue(name);
        if (value)
            out += *value;
        else
            out.append(text, i, close - i + 1);
        // The closing "%" is used up even when the name is unknown. In "%no%TEMP%" with no
        // variable "no", the text "TEMP" is therefore plain and the last "%" has no partner, so
        // the whole string stays unchanged.
        i = close + 1;
    }
    return out;
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto value = environmentValue(ansiToUtf8(name));
    return variableOut(value, value ? utf8ToAnsi(*value) : std::string(), buffer, size);
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto value = environmentValue(fromWide(name));
    return variableOut(value, value ? utf8ToWide(*value) : WString(), buffer, size);
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null value becomes nothing and removes the variable, while "" sets it to empty.
    return setVariable(ansiToUtf8(name), value ? std::optional<std::string>(ansiToUtf8(value)) : std::nullopt);
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return setVariable(fromWide(name), value ? std::optional<std::string>(fromWide(value)) : std::nullopt);
}

// Returns the size with the terminator whether or not it wrote, so the caller must compare the
// result with `size` to know.
DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size)
{
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string result = utf8ToAnsi(expandEnvironment(ansiToUtf8(source)));
    DWORD needed = static_cast<DWORD>(result.size() + 1);
    if (destination && size >= needed) {
        std::memcpy(destination, result.c_str(), needed);
    }
    return needed;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size)
{
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WString result = utf8ToWide(expandEnvironment(fromWide(source)));
    DWORD needed = static_cast<DWORD>(result.size() + 1);
    if (destination && size >= needed) {
        std::copy(result.begin(), result.end(), destination);
        destination[result.size()] = 0;
    }
    return needed;
}

// The result is built in a string of its own, because source and destination are the same buffer.
// A result of 20 characters gives 20 in the low word and 1 in the high word.
DWORD DoEnvironmentSubstA(LPSTR text, UINT size)
{
    if (!text)
        return MAKELONG(0, FALSE);
    std::string result = utf8ToAnsi(expandEnvironment(ansiToUtf8(text)));
    if (result.size() + 1 > size)
        return MAKELONG(static_cast<WORD>(size), FALSE);
    std::memcpy(text, result.c_str(), result.size() + 1);
    return MAKELONG(static_cast<WORD>(result.size()), TRUE);
}

DWORD DoEnvironmentSubstW(LPWSTR text, UINT size)
{
    if (!text)
        return MAKELONG(0, FALSE);
    WString result = utf8ToWide(expandEnvironment(fromWide(text)));
    if (result.size() + 1 > size)
        return MAKELONG(static_cast<WORD>(size), FALSE);
    std::copy(result.begin(), result.end(), text);
    text[result.size()] = 0;
    return MAKELONG(static_cast<WORD>(result.size()), TRUE);
}

// For "C:\T\", size 6 writes the text and returns 5, while size 5 returns 6 and writes nothing.
DWORD GetTempPathA(DWORD size, LPSTR buffer)
{
    return sizedOut(utf8ToAnsi(tempPath()), buffer, size);
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer)
{
    return sizedOut(utf8ToWide(tempPath()), buffer, size);
}

UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName)
{
    if (!path || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string name;
    UINT number = makeTempFile(ansiToUtf8(path), prefix ? ansiToUtf8(prefix) : std::string(), unique, name);
    // On 0 makeTempFile has already set the last error, and `name` was not filled.
    return number ? tempNameOut(number, utf8ToAnsi(name), tempFileName) : 0;
}

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName)
{
    if (!path || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string name;
    UINT number = makeTempFile(fromWide(path), prefix ? fromWide(prefix) : std::string(), unique, name);
    return number ? tempNameOut(number, utf8ToWide(name), tempFileName) : 0;
}

} // namespace win
