/*
 * Turns calls into lines of a per-day text file, under settings read from the registry.
 * TraceSetModule has to come before TraceInit, because the character mode it stores picks the
 * registry interface used for reading. The line writers put a prefix and a message together and
 * end in TraceWrite, which stamps the line, opens the day's file, appends and closes it again. One
 * mutex keeps the threads of a process apart, while append mode serves several processes. The
 * registry, text and byte helpers at the end hold no state of their own.
 */
#include "zorvak/trace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

#include "win/errors.h"
#include "win/machine.h"
#include "win/private_files.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/thread.h"
#include "win/time.h"
#include "zorvak/trace_format.h"

using namespace win;

namespace {

constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";
constexpr std::size_t kLogDirSize = 129; // 128 characters and a terminator

// Written by TraceSetModule/TraceInit during start-up, read without a lock afterwards.
std::atomic<BYTE> g_level{0};
char g_logDir[kLogDirSize] = {};
std::atomic<const char*> g_moduleWord{TRACE_MODULE_PROVIDER};
std::atomic<TraceCharacterMode> g_mode{TraceCharacterMode::Ansi};

// The mutex is built on first use, so a trace call made while other static objects are still being
// constructed finds it ready.
std::mutex& traceLock()
{
    static std::mutex lock;
    return lock;
}

void readLogLevel()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSuiteKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    // Only the first byte counts: a DWORD of 0x0102 is stored as 02 01 00 00 and gives level 2. A
    // value longer than four bytes fails the query, and the level stays at the 0 set by TraceInit.
    BYTE buffer[4] = {};
    DWORD size = sizeof buffer;
    LONG rc = g_mode == TraceCharacterMode::Wide
                  ? RegQueryValueExW(key, u"LogLevel", nullptr, nullptr, buffer, &size)
                  : RegQueryValueExA(key, "LogLevel", nullptr, nullptr, buffer, &size);
    if (rc == ERROR_SUCCESS)
        g_level = buffer[0];
    RegCloseKey(key);
}

// File names are appended to the folder: it gets its separator when it has none and there is
// room: a backslash on a Windows path, "/" on a host path (either one already there is kept).
void endLogDirWithSeparator()
{
    // A folder of 127 characters gets its separator at index 127 and the terminator at 128, the
    // last byte. At 128 characters the folder is left as it is.
    const std::size_t len = std::strlen(g_logDir);
    if (!endsInSeparator(std::string_view(g_logDir, len)) && len + 1 < kLogDirSize) {
        g_logDir[len] = separatorFor(std::string_view(g_logDir, len));
        g_logDir[len + 1] = '\0';
    }
}

void readLogDirAnsi()
{
    HKEY key = nullptr;
    // When the key cannot be opened the folder keeps its value without a separator being added;
    // fileName copes with an empty one.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSuiteKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    char buffer[kLogDirSize];
    std::memcpy(buffer, g_logDir, sizeof buffer);
    DWORD size = sizeof buffer;
    // A value of more than 129 bytes fails the query, so the folder from an earlier TraceInit
    // stays in force. The local buffer is copied over only after a successful read.
    if (RegQueryValueExA(key, "LogDir", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS) {
        // A value stored without its terminator still ends inside the buffer.
        buffer[size < kLogDirSize ? size : kLogDirSize - 1] = '\0';
        std::memcpy(g_logDir, buffer, sizeof buffer);
    }
    RegCloseKey(key);
    endLogDirWithSeparator();
}

void readLogDirWide()
{
    // Unlike the ANSI reader, this one starts from an empty text: if the key or value cannot be
    // read, the earlier folder is replaced by a lone separator.
    WCHAR wide[kLogDirSize] = {};
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        DWORD size = sizeof wide;
        // The size comes back in bytes and the index counts characters: "C:\Logs" with its
        // terminator is 16 bytes, so the zero goes to index 8.
        if (RegQueryValueExW(key, u"LogDir", nullptr, nullptr, reinterpret_cast<BYTE*>(wide), &size) == ERROR_SUCCESS)
            wide[size / sizeof(WCHAR) < kLogDirSize ? size / sizeof(WCHAR) : kLogDirSize - 1] = 0;
        else
            wide[0] = 0;
        RegCloseKey(key);
    }
    std::string ansi = wideToAnsi(WStringView(wide));
    // The converted text is cut to 128 bytes if it is longer than g_logDir can hold.
    ZOR_Utl_StrCopyTrunc(ansi.c_str(), g_logDir, kLogDirSize);
    endLogDirWithSeparator();
}

std::string programPath()
{
    char path[MAX_PATH] = {};
    // On failure the program is empty, and its column in the line becomes 32 blanks.
    if (GetModuleFileNameA(nullptr, path, MAX_PATH) == 0)
        return {};
    return path;
}

void writeAll(int fd, const std::string& data)
{
    const char* p = data.data();
    std::size_t left = data.size();
    // A short write is continued from where it stopped, and an interrupted one is repeated. Any
    // other error, or a write of zero bytes, gives up the rest of the line instead of looping for
    // ever.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

namespace zorvak::trace {

std::string programColumn(const std::string& path)
{
    // The shortened form is 6 + 3 + 23 = 32 characters, exactly the column's width. A path of 33
    // characters therefore loses four from its middle and gains the three dots.
    if (path.size() <= 32)
        return path;
    return path.substr(0, 6) + "..." + path.substr(path.size() - 23);
}

std::string fileName(const char* logDir, const char* moduleWord, const SYSTEMTIME& local)
{
    // Six digits and a terminator. The remainders keep each part to two digits, so 16 December
    // 2026 gives "261216".
    char date[8];
    std::snprintf(date, sizeof date, "%02u%02u%02u", static_cast<unsigned>(local.wYear % 100),
                  static_cast<unsigned>(local.wMonth % 100), static_cast<unsigned>(local.wDay % 100));
    // Without a folder (no LogDir, or no TraceInit yet) the file goes to the root folder of the
    // current drive, never to the current folder.
    return std::string(logDir && *logDir ? logDir : "\\") + moduleWord + date + ".log";
}

std::string formatLine(const SYSTEMTIME& local, const std::string& program, long pid, long tid, const char* text)
{
    // With two ids of 20 characters the head takes 19 + 3 + 32 + 2 + 20 + 1 + 20 + 4 = 101
    // characters, which leaves room to spare.
    char head[128];
    // "%32.32s" pads short programs on the left, so the ids begin at the same column in every
    // line.
    std::snprintf(head, sizeof head, "%.2u/%.2u/%.4u %.2u:%.2u:%.2u - %32.32s (%ld-%ld) : ",
                  static_cast<unsigned>(local.wDay), static_cast<unsigned>(local.wMonth),
                  static_cast<unsigned>(local.wYear), static_cast<unsigned>(local.wHour),
                  static_cast<unsigned>(local.wMinute), static_cast<unsigned>(local.wSecond),
                  programColumn(program).c_str(), pid, tid);
    // The file is written the way a text-mode stream writes it: every line break as CR LF.
    std::string line(head);
    for (const char* p = text; *p; ++p) {
        if (*p == '\n')
            line += "\r\n";
        else
            line += *p;
    }
    line += "\r\n";
    return line;
}

} // namespace zorvak::trace

void TraceSetModule(const char* moduleWord, TraceCharacterMode mode)
{
    // A null word keeps the one already set, while the mode is replaced in either case.
    if (moduleWord)
        g_moduleWord = moduleWord;
    g_mode = mode;
}

void TraceInit()
{
    // The reset makes a removed LogLevel value mean errors only; otherwise a second TraceInit
    // would keep the earlier level.
    g_level = 0;
    readLogLevel();
    if (g_mode == TraceCharacterMode::Wide)
        readLogDirWide();
    else
        readLogDirAnsi();
}

BYTE TraceGetLevel()
{
    return g_level;
}

const char* TraceGetLogDir()
{
    return g_logDir;
}

void TraceWrite(const char* text)
{
    // Failures are traced before they are returned: writing the line keeps the thread's error.
    const DWORD outcome = GetLastError();
    // Declared ahead of the path, the lock and the file work, so its destructor runs after theirs.
    // Each return then hands back the error code the caller had on entry, whatever the calls in
    // between did to it.
    struct KeepLastError {
        DWORD code;
        ~KeepLastError() { SetLastError(code); }
    } keep{outcome};
    if (!text)
        text = "";
    SYSTEMTIME local{};
    GetLocalTime(&local);
    const std::string path = zorvak::trace::fileName(g_logDir, g_moduleWord, local);

    // Held from opening to closing, so a line that writeAll needs several writes for is not split
    // by another thread of this process.
    std::lock_guard<std::mutex> lock(traceLock());
    // The trace is the user's alone, whatever the umask, and never written through a link.
    int fd = openPrivateFile(hostPath(path), O_WRONLY | O_APPEND | O_CREAT);
    // The line is dropped without a sign to the caller, which is what happens when a link or a
    // FIFO stands in the file's place.
    if (fd < 0)
        return;
    // One write per line: appends of several processes never interleave within a line.
    writeAll(fd, zorvak::trace::formatLine(local, programPath(), static_cast<long>(GetCurrentProcessId()),
                                           static_cast<long>(GetCurrentThreadId()), text));
    ::close(fd);
}

void TraceShortened(const char* prefix, const char* message, int precision, int minimumLevel)
{
    // A minimum of 0 skips the level check, which is how error and critical lines get through at
    // every level.
    if (minimumLevel > 0 && g_level < minimumLevel)
        return;
    if (!message)
        message = "";
    std::string line(prefix);
    std::size_t len = std::strlen(message);
    // With a precision of 416, a message of 416 characters is kept whole, while one of 417 becomes
    // its first 413 and "...", again 416. The precision must be at least 3, or the unsigned
    // subtraction below wraps round.
    if (len <= static_cast<std::size_t>(precision)) {
        line.append(message, len);
    } else {
        line.append(message, static_cast<std::size_t>(precision) - 3);
        line += "...";
    }
    TraceWrite(line.c_str());
}

void TraceCritical(const char* message)
{
    TraceShortened(" C ", message, 480, 0);
}

void TraceError(const char* message)
{
    TraceShortened(" E ", message, 416, 0);
}

void TraceInfo(const char* message)
{
    TraceShortened(" T ", message, 10000, 1);
}

void TraceDetail(const char* message)
{
    TraceShortened(" T ", message, 10000, 2);
}

void TraceFailedCall(const char* name, DWORD retCode)
{
    // The name is cut to 64 characters, so the line needs at most 18 + 64 + 16 + 8 = 106
    // characters.
    char line[161];
    std::snprintf(line, sizeof line, " E Failed call to %.64s; ret code is 0x%08lX", name ? name : "",
                  static_cast<unsigned long>(retCode));
    TraceWrite(line);
}

void TraceFailedCallIgnored(const char* name, DWORD retCode)
{
    char line[161];
    std::snprintf(line, sizeof line, " ? Failed call to %.64s; ret code is 0x%08lX; ignored", name ? name : "",
                  static_cast<unsigned long>(retCode));
    TraceWrite(line);
}

DWORD TraceOutOfMemory()
{
    // Goes straight to TraceWrite, past the level check and the string building in TraceShortened.
    // The returned code lets a caller trace and fail in one statement.
    TraceWrite(" E Out of memory");
    return NTE_NO_MEMORY;
}

void TraceHexDump(const char* label, const void* bytes, int count)
{
    if (g_level < 2 || g_mode == TraceCharacterMode::Wide)
        return;
    if (!label)
        label = "";
    // A negative count or null bytes show nothing, but "len=" still prints the count as passed in.
    int shown = count < 0 || !bytes ? 0 : (count > 5000 ? 5000 : count);
    std::string text;
    try {
        // Three characters for each byte, two for each row break, and 42 for the prefix, the
        // length text and the closing dots. The appends below stay within this, so running out of
        // memory shows up here, before any text is built.
        text.reserve(std::strlen(label) + static_cast<std::size_t>(shown) * 3 + (shown / 32 + 1) * 2 + 42);
    } catch (const std::bad_alloc&) {
        TraceOutOfMemory();
        return;
    }
    char head[64];
    std::snprintf(head, sizeof head, ": len=%d, data=", count);
    text += " T ";
    text += label;
    text += head;
    const auto* p = static_cast<const BYTE*>(bytes);
    for (int i = 0; i < shown; ++i) {
        // A new row starts at bytes 0, 32, 64 and so on; 5000 bytes make 157 rows, the last
        // holding 8.
        if (i % 32 == 0)
            text += "\n\t";
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", p[i]);
        text += hex;
    }
    if (shown < count)
        text += "\n\t...";
    TraceWrite(text.c_str());
}

namespace {

// The copy writers pass a heap copy of the message on; without memory, the out-of-memory line.
template <typename Writer>
void withCopy(const char* message, Writer&& writer)
{
    // A null message becomes an empty copy. The copy is freed as soon as the writer returns, so
    // the writer must not keep the pointer.
    std::size_t len = message ? std::strlen(message) : 0;
    char* copy = new (std::nothrow) char[len + 1];
    if (!copy) {
        TraceOutOfMemory();
        return;
    }
    if (len)
        std::memcpy(copy, message, len);
    copy[len] = '\0';
    writer(copy);
    delete[] copy;
}

} // namespace

void TraceFailedCallCopy(const char* name, DWORD retCode)
{
    withCopy(name, [&](const char* copy) { TraceFailedCall(copy, retCode); });
}

void TraceErrorCopy(const char* message)
{
    withCopy(message, [](const char* copy) { TraceError(copy); });
}

void TraceInfoCopy(const char* message)
{
    // Checked before copying: below level 1 nothing is allocated, and no out-of-memory line can
    // appear for a message that would not be written.
    if (g_level < 1)
        return;
    withCopy(message, [](const char* copy) { TraceInfo(copy); });
}

void TraceErrorW(const WCHAR* message)
{
    std::string ansi;
    try {
        // Characters without a place in the ANSI code page come out as replacements, so U+4E2D is
        // written as "?". The cut to 416 is made on the converted text.
        ansi = wideToAnsi(message ? WStringView(message) : WStringView());
    } catch (const std::bad_alloc&) {
        TraceOutOfMemory();
        return;
    }
    TraceShortened(" E ", ansi.c_str(), 416, 0);
}

int GetRegEntryDword(const char* keyPath, const char* valueName, DWORD* out)
{
    char key[1025];
    char name[1025];
    ZOR_Utl_StrCopyN(keyPath, key, sizeof key);
    ZOR_Utl_StrCopyN(valueName, name, sizeof name);
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &hkey) != ERROR_SUCCESS)
        return 0;
    BYTE buffer[4];
    DWORD size = sizeof buffer;
    LONG rc = RegQueryValueExA(hkey, name, nullptr, nullptr, buffer, &size);
    RegCloseKey(hkey);
    // A shorter value passes the query, so its size is checked as well. The type is not, and any
    // four-byte value is accepted.
    if (rc != ERROR_SUCCESS || size != 4 || !out)
        return 0;
    std::memcpy(out, buffer, 4);
    return 1;
}

void FormatErrorUrl(const char* name, char* out)
{
    if (!out)
        return;
    char templ[261] = "%s";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSuiteKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        // Read into a separate buffer, so that a missing, empty or overlong ErrUrl leaves the
        // default template, which yields the bare name.
        char value[261] = {};
        DWORD size = sizeof value;
        if (RegQueryValueExA(key, "ErrUrl", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) ==
                ERROR_SUCCESS &&
            size > 0) {
            value[size < sizeof value ? size : sizeof value - 1] = '\0';
            if (value[0])
                std::memcpy(templ, value, sizeof templ);
        }
        RegCloseKey(key);
    }
    // The name goes in as text: the template is never used as a format string.
    std::string url(templ);
    // Only the first "%s" is replaced; a later one, or a "%d", stays in the address as it stands.
    // A template without "%s" is returned unchanged.
    std::size_t at = url.find("%s");
    if (at != std::string::npos)
        url.replace(at, 2, name ? name : "");
    ZOR_Utl_StrCopyN(url.c_str(), out, 521);
}

void ZOR_Utl_StrCopyN(const char* source, char* destination, DWORD size)
{
    if (!destination || size == 0)
        return;
    if (!source) {
        destination[0] = '\0';
        return;
    }
    std::size_t n = 0;
    // One byte is kept back for the terminator: size 4 copies "abc" of "abcdef", and size 1 gives
    // an empty text.
    while (n + 1 < size && source[n]) {
        destination[n] = source[n];
        ++n;
    }
    destination[n] = '\0';
}

void ZOR_Utl_StrCopyTrunc(const char* source, char* destination, DWORD size)
{
    ZOR_Utl_StrCopyN(source, destination, size);
}

void ReverseBytes(const BYTE* source, BYTE* destination, DWORD count)
{
    if (!source || !destination)
        return;
    // In place, bytes are swapped in pairs from both ends: a count of 4 swaps 0 with 3 and 1 with
    // 2, and the middle byte of an odd count stays. Otherwise the two ranges must not overlap,
    // since the loop below would read bytes it has already overwritten.
    if (source == destination) {
        for (DWORD i = 0; i < count / 2; ++i)
            std::swap(destination[i], destination[count - 1 - i]);
        return;
    }
    for (DWORD i = 0; i < count; ++i)
        destination[i] = source[count - 1 - i];
}
