/*
 * Presents the Linux processes under /proc through the Win32 process listing and image name calls.
 * A snapshot starts with the idle process and, if it is running, the process asked for; walk adds
 * the others from one listing of /proc when it first passes these, then reads each entry's details
 * as it gets there. The image name calls go from a handle to a process id, to the target of
 * /proc/<pid>/exe, to a Windows path with a drive letter or a device prefix. That prefix comes
 * from the same letter rule QueryDosDevice answers with, so a caller can match the two.
 */
#include "win/toolhelp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "win/errors.h"
#include "win/machine.h"
#include "win/process.h"
#include "win/text.h"
#include "win/test_switch.h"

namespace win {

namespace fs = std::filesystem;

namespace {

struct Entry {
    DWORD pid;
    DWORD parent;
    DWORD threads;
    std::string exeName; // UTF-8
};

// A snapshot lists the process ids when it is taken; the details of an entry (parent, threads,
// image name) are read from /proc when the walk reaches it, so a walk that stops early reads
// only what it passed. A process that ended before the walk reached it is left out.
class SnapshotObject : public KernelObject {
public:
    const char* typeName() const override { return "Snapshot"; }
    std::vector<DWORD> pids;
    // Guards pids, next and restListed, which walk changes; first is set before the handle exists
    // and only read afterwards.
    std::mutex lock;
    // Index into pids of the entry the next walk step reads; it may equal pids.size(), which means
    // the listed ids are used up.
    std::size_t next = 0;
    /// The process asked for, listed right after the idle process; the other processes are
    /// listed when a walk first goes past it (a walk that looks for that one process, as a
    /// caller check climbing its ancestors does, then never lists /proc).
    DWORD first = 0;
    bool restListed = false;
};

struct NameRule {
    const char* host;
    const char* windows;
};

// Host names are matched whole and with case; several host names may lead to the same Windows
// name.
constexpr NameRule kNames[] = {
    {"chromium", "chrome.exe"},        {"chromium-browser", "chrome.exe"},     {"chrome", "chrome.exe"},
    {"google-chrome", "chrome.exe"},   {"google-chrome-stable", "chrome.exe"}, {"firefox", "firefox.exe"},
    {"firefox-esr", "firefox.exe"},    {"firefox-bin", "firefox.exe"},         {"msedge", "msedge.exe"},
    {"microsoft-edge", "msedge.exe"},  {"microsoft-edge-stable", "msedge.exe"},
};

/// Program path of a process, empty when it cannot be read.
fs::path programOf(pid_t pid)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    // readlink fails when the process has ended or may not be inspected, and also for kernel
    // threads, which have no program file.
    if (n <= 0)
        return {};
    // readlink writes no terminator, so the length has to come from its result.
    std::string s(target, static_cast<std::size_t>(n));
    // The kernel appends this to the link target once the program file has been unlinked, for
    // example by an update while the program runs. Without the cut the file name would match no
    // name rule.
    const std::string deleted = " (deleted)";
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        s.resize(s.size() - deleted.size());
    return s;
}

// Takes the name, parent and thread count from /proc/<pid>/stat. False means that the process has
// ended or the line is not of the expected form; the outputs are then not to be used.
bool readStat(pid_t pid, std::string& comm, DWORD& parent, DWORD& threads)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[1024];
    ssize_t n;
    do
        n = ::read(fd, buffer, sizeof buffer - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return false;
    const std::string line(buffer, static_cast<std::size_t>(n));
    auto open = line.find('(');
    // The name stands in parentheses and may itself hold spaces and parentheses, so it ends at the
    // last ')'. From "42 (a) b) S 7 ..." comm becomes "a) b" and the fields start at "S".
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field && fields.size() < 18)
        fields.push_back(field);
    if (fields.size() < 18)
        return false;
    // Counting starts after the name: fields[0] is the state, fields[1] the parent and fields[17]
    // the number of threads, which is why fewer than 18 fields are refused.
    parent = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
    threads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
    return true;
}

/// The details of one process; false when it has ended.
bool readEntry(DWORD pid, Entry& e)
{
    e = Entry{pid, 0, 0, {}};
    // The idle process has no directory under /proc, so its entry is made up here and never fails.
    if (pid == 0) {
        e = Entry{0, 0, 1, "[System Process]"};
        return true;
    }
    std::string comm;
    if (!readStat(static_cast<pid_t>(pid), comm, e.parent, e.threads))
        return false;
    fs::path program = programOf(static_cast<pid_t>(pid));
    // The program's file name is preferred because the kernel cuts comm to 15 characters and a
    // process can change it; comm serves when the link cannot be read.
    e.exeName = windowsImageName(program.empty() ? comm : program.filename().string());
    return true;
}

/// The running processes but `except`, appended to `out`.
void listProcesses(DWORD except, std::vector<DWORD>& out)
{
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* d = ::readdir(dir)) {
            char* end = nullptr;
            long pid = std::strtol(d->d_name, &end, 10);
            // Only names that are a number to their last character are processes; "self" or
            // "meminfo" leave *end non-zero. An `except` of 0 leaves out nothing, as ids below 1
            // are dropped anyway.
            if (!end || *end || pid <= 0 || static_cast<DWORD>(pid) == except)
                continue;
            out.push_back(static_cast<DWORD>(pid));
        }
        ::closedir(dir);
    }
}

/// The process is running: its own entry under /proc names it as a process (a thread's id
/// also opens an entry there, but names the process it belongs to).
bool processExists(DWORD pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/status", static_cast<unsigned>(pid));
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Tgid:", 0) == 0)
            return std::strtoul(line.c_str() + 5, nullptr, 10) == pid;
    return false;
}

// Writes only the image name, the one field whose character type differs between the two entry
// forms; walk sets the others.
template <class E>
void fill(E* entry, const Entry& e);

template <>
void fill(PROCESSENTRY32* entry, const Entry& e)
{
    // Cutting at MAX_PATH - 1 keeps room for the terminator, which the copy includes.
    std::string ansi = utf8ToAnsi(e.exeName).substr(0, MAX_PATH - 1);
    std::memcpy(entry->szExeFile, ansi.c_str(), ansi.size() + 1);
}

template <>
void fill(PROCESSENTRY32W* entry, const Entry& e)
{
    WString wide = utf8ToWide(e.exeName).substr(0, MAX_PATH - 1);
    std::memcpy(entry->szExeFile, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
}

// The common body of the four Process32 calls. It moves s->next forward until an entry can be
// read, and fails with ERROR_NO_MORE_FILES at the end of the list.
template <class E>
BOOL walk(HANDLE snapshot, E* entry, bool first)
{
    auto s = referenceHandleAs<SnapshotObject>(snapshot);
    if (!s)
        return FALSE;
    // The caller must set dwSize before the call; a smaller value means a structure that the
    // writes below would overrun.
    if (!entry || entry->dwSize < sizeof(E)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(s->lock);
    // Starting over rewinds only the position. Ids already listed stay, so a second walk covers
    // the same processes without reading /proc again, less those that have ended.
    if (first)
        s->next = 0;
    Entry e;
    for (;;) {
        if (s->next >= s->pids.size() && !s->restListed) {
            // Set before the end check below, so /proc is listed at most once for a snapshot and
            // the loop ends even when the listing adds nothing.
            s->restListed = true;
            // More than one id means that `first` was found running and is already in the list, so
            // it is left out here to avoid a duplicate. Otherwise nothing is left out, and a
            // process that has since got that id is still listed.
            listProcesses(s->pids.size() > 1 ? s->first : 0, s->pids);
        }
        if (s->next >= s->pids.size()) {
            SetLastError(ERROR_NO_MORE_FILES);
            return FALSE;
        }
        // next advances even when the read fails, so an ended process is passed over once and not
        // tried again.
        if (readEntry(s->pids[s->next++], e))
            break; // else it has ended since the snapshot
    }
    entry->cntUsage = 0;
    entry->th32ProcessID = e.pid;
    entry->th32DefaultHeapID = 0;
    entry->th32ModuleID = 0;
    entry->cntThreads = e.threads;
    entry->th32ParentProcessID = e.parent;
    entry->pcPriClassBase = 8;
    entry->dwFlags = 0;
    fill(entry, e);
    return TRUE;
}

/// The host program of a process handle, or empty with the last error set.
fs::path programOfHandle(HANDLE process)
{
    DWORD pid = GetProcessId(process);
    // Process id 0 stands for a failed lookup here, so it never reaches programOf.
    if (!pid) {
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    fs::path p = programOf(static_cast<pid_t>(pid));
    if (p.empty())
        SetLastError(ERROR_ACCESS_DENIED);
    return p;
}

std::string deviceOfDrive(char letter)
{
    // Clearing bit 0x20 turns a lower-case letter into upper case, so 'c' and 'C' both give 'C' -
    // 'A' + 1 = 3 and the result "\Device\HarddiskVolume3".
    return "\\Device\\HarddiskVolume" + std::to_string((letter & ~0x20) - 'A' + 1);
}

/// The device form of a Windows path "X:\rest".
std::string devicePath(const std::string& windows)
{
    // A path without a drive letter has no device form and is passed on unchanged.
    if (windows.size() < 2 || windows[1] != ':')
        return windows;
    return deviceOfDrive(windows[0]) + windows.substr(2);
}

// `size` counts characters and must include the terminator, while the result does not: a text of 5
// characters needs a size of 6 and returns 5. On 0 the buffer is left untouched.
template <class Char>
DWORD copyOut(const std::basic_string<Char>& text, Char* buffer, DWORD size)
{
    if (!buffer || size <= text.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
    return static_cast<DWORD>(text.size());
}

/// "" when the drive does not exist.
std::string dosDevice(std::string_view name)
{
    // Exactly a letter and a colon are accepted; "C:\" with its backslash is not.
    if (name.size() != 2 || name[1] != ':')
        return {};
    char letter = static_cast<char>(name[0] & ~0x20);
    if (letter < 'A' || letter > 'Z')
        return {};
    std::error_code ec;
    // C and Z count as present without a look at the disk. Another letter needs its directory
    // under the machine root, "D:" for example "drive_d"; the error_code form makes a failed check
    // count as no drive instead of throwing.
    if (letter != 'C' && letter != 'Z' &&
        !fs::is_directory(machineRoot() / (std::string("drive_") + static_cast<char>(letter | 0x20)), ec))
        return {};
    return deviceOfDrive(letter);
}

} // namespace

// Maps a host program name to the Windows image name: the test switch is asked first, then the
// fixed table, and last ".exe" is added unless the name already ends so.
std::string windowsImageName(std::string_view host)
{
    if (auto extra = testSwitch("ZORVAK_IMAGE_NAMES")) {
        std::string_view rest = *extra;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            // The switch holds "host=windows" pairs split by ';', and the first match wins. With
            // "foo=a.exe;bar=b.exe" the host "bar" gives "b.exe"; a pair without '=' is skipped.
            std::string_view pair = rest.substr(0, semi);
            auto eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == host)
                return std::string(pair.substr(eq + 1));
            if (semi == std::string_view::npos)
                break;
            rest.remove_prefix(semi + 1);
        }
    }
    for (const auto& rule : kNames)
        if (host == rule.host)
            return rule.windows;
    if (host.size() > 4 && equalsNoCase(host.substr(host.size() - 4), ".exe"))
        return std::string(host);
    return std::string(host) + ".exe";
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId)
{
    // Only process lists are offered; other flags given along with this one are ignored.
    if (!(flags & TH32CS_SNAPPROCESS)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    auto s = std::make_shared<SnapshotObject>();
    s->pids = {0};
    s->first = processId;
    // The check keeps out ids of ended processes and of threads, so a second entry in pids always
    // means that processId was found running.
    if (processId != 0 && processExists(processId))
        s->pids.push_back(processId);
    HANDLE h = insertHandle(s, GENERIC_READ, false);
    // Callers of this function test for INVALID_HANDLE_VALUE, not null, so a failed insert is
    // translated.
    return h ? h : INVALID_HANDLE_VALUE;
}

BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned)
{
    if (!processIds || !bytesReturned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<DWORD> ids{0};
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* d = ::readdir(dir)) {
            char* end = nullptr;
            long pid = std::strtol(d->d_name, &end, 10);
            if (end && !*end && pid > 0)
                ids.push_back(static_cast<DWORD>(pid));
        }
        ::closedir(dir);
    }
    // Only whole ids that fit are copied, and a short buffer is no error: 10 bytes take 2 ids and
    // report 8. A caller that gets its buffer back full has to try a larger one.
    std::size_t n = std::min<std::size_t>(ids.size(), bytes / sizeof(DWORD));
    std::memcpy(processIds, ids.data(), n * sizeof(DWORD));
    *bytesReturned = static_cast<DWORD>(n * sizeof(DWORD));
    return TRUE;
}

BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry)
{
    return walk(snapshot, entry, true);
}

// On a snapshot not yet walked this starts at the idle process too, since the position begins at
// 0.
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry)
{
    return walk(snapshot, entry, false);
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry)
{
    return walk(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry)
{
    return walk(snapshot, entry, false);
}

// Gives the device form of the path, where QueryFullProcessImageNameA gives the drive letter form.
DWORD GetProcessImageFileNameA(HANDLE process, LPSTR imageFileName, DWORD size)
{
    fs::path p = programOfHandle(process);
    if (p.empty())
        return 0;
    return copyOut(utf8ToAnsi(devicePath(windowsPath(p))), imageFileName, size);
}

DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR imageFileName, DWORD size)
{
    fs::path p = programOfHandle(process);
    if (p.empty())
        return 0;
    return copyOut(utf8ToWide(devicePath(windowsPath(p))), imageFileName, size);
}

BOOL QueryFullProcessImageNameA(HANDLE process, DWORD, LPSTR exeName, PDWORD size)
{
    fs::path p = programOfHandle(process);
    if (p.empty() || !size)
        return FALSE;
    // *size is the capacity on entry and the length without terminator on return; a failed copy
    // leaves it as it was.
    DWORD n = copyOut(utf8ToAnsi(windowsPath(p)), exeName, *size);
    if (!n)
        return FALSE;
    *size = n;
    return TRUE;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD, LPWSTR exeName, PDWORD size)
{
    fs::path p = programOfHandle(process);
    if (p.empty() || !size)
        return FALSE;
    DWORD n = copyOut(utf8ToWide(windowsPath(p)), exeName, *size);
    if (!n)
        return FALSE;
    *size = n;
    return TRUE;
}

DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max)
{
    std::string device = deviceName ? dosDevice(deviceName) : std::string();
    if (device.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // The result is a list of strings closed by an extra terminator, hence two characters more
    // than the name: "\Device\HarddiskVolume3" has 23, so 25 are needed and returned.
    if (!targetPath || max < device.size() + 2) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(targetPath, device.c_str(), device.size() + 1);
    targetPath[device.size() + 1] = '\0';
    return static_cast<DWORD>(device.size() + 2);
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max)
{
    std::string device = deviceName ? dosDevice(wideToUtf8(WStringView(deviceName))) : std::string();
    if (device.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    WString wide = utf8ToWide(device);
    // Sizes count WCHARs here, not bytes, so the check uses the converted text.
    if (!targetPath || max < wide.size() + 2) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(targetPath, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    targetPath[wide.size() + 1] = 0;
    return static_cast<DWORD>(wide.size() + 2);
}

} // namespace win
