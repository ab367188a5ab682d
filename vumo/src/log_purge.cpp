// The purge of the log folder. Folders are walked through descriptors opened without following
// links, so a link inside the log folder (to a folder or a file elsewhere) is never entered,
// deleted or changed; only the host's own daily log files are deleted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "win/private_files.h"
#include "win/machine.h"
#include "win/text.h"
#include "win/time.h"

namespace {

constexpr std::uint64_t kTicksPerDay = 86400ull * 10'000'000ull;
constexpr std::uint64_t kTicksPer24Hours = 864'000'000'000ull;
constexpr const char* kProgramWord = "vumo";
constexpr const char* kMemoName = "folder_cleaned.txt";

std::uint64_t nowFileTime()
{
    win::FILETIME now{};
    win::GetSystemTimeAsFileTime(&now);
    return win::fileTimeToU64(now);
}

std::uint64_t toFileTime(std::int64_t seconds, std::uint32_t nanoseconds)
{
    return win::unixToFileTime(seconds) + nanoseconds / 100;
}

// The creation time of an entry of a folder (the entry itself, never what a link names): the
// birth time where the file system keeps one, else the last modification.
bool creationTimeAt(int dirFd, const char* name, std::uint64_t& fileTime)
{
    struct statx info {};
    if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME | STATX_MTIME, &info) != 0)
        return false;
    if (info.stx_mask & STATX_BTIME)
        fileTime = toFileTime(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
    else
        fileTime = toFileTime(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    return true;
}

bool olderThanDaysAt(int dirFd, const char* name, const std::string& shownPath, int days)
{
    if (shownPath.empty()) {
        VUMO_LOG(error) << "fullName is empty!";
        return false;
    }
    std::uint64_t created = 0;
    if (!creationTimeAt(dirFd, name, created)) {
        if (errno != ENOENT && errno != EACCES)
            VUMO_LOG(error) << "Cannot get creation time of " << shownPath;
        return false;
    }
    const std::uint64_t now = nowFileTime();
    if (created >= now) {
        VUMO_LOG(error) << "The file's creation time is later than the current time! " << shownPath;
        return false;
    }
    return now - created > static_cast<std::uint64_t>(days) * kTicksPerDay;
}

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Purges the folder open at `dirFd` (owned by this call); `shown` is its Windows path for the log.
bool purgeOpenFolder(int dirFd, const std::string& shown, int days)
{
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (isDotOrDotDot(name))
            continue;
        const std::string path = shown + "\\" + name;
        struct stat info {};
        if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            int subFd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (subFd < 0 || !purgeOpenFolder(subFd, path, days))
                VUMO_LOG(trace) << "Could not purge this folder '" << path << "'. Will continue with the rest.";
            if (olderThanDaysAt(dirFd, name, path, days) && unlinkat(dirFd, name, AT_REMOVEDIR) != 0 &&
                errno != ENOTEMPTY && errno != EEXIST) {
                VUMO_LOG(trace) << "Could not remove this folder '" << path << "'. Will continue with the rest.";
            }
        } else if (S_ISREG(info.st_mode) && isOwnLogFileName(name)) {
            if ((info.st_mode & S_IWUSR) == 0)
                clearReadOnlyAt(dirFd, name, info.st_mode);
            if (olderThanDaysAt(dirFd, name, path, days) && unlinkat(dirFd, name, 0) != 0)
                VUMO_LOG(trace) << "Could not purge this file '" << path << "'. Will continue with the rest.";
        }
        // Links, other programs' files and special files are left alone.
    }
    closedir(dir);
    return ok;
}

} // namespace

bool clearReadOnlyAt(int dirFd, const char* name, unsigned mode)
{
    // Without following a link: an entry swapped for a link since it was looked at is refused,
    // and the file the link names keeps its mode.
    return fchmodat(dirFd, name, (mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isOwnLogFileName(const std::string& name)
{
    const std::string prefix = std::string(kProgramWord) + "_";
    if (name.size() != prefix.size() + 8 + 4 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
    }
    return name.compare(prefix.size() + 8, 4, ".log") == 0;
}

bool isOlderThanDays(const win::WString& path, int days)
{
    if (path.empty()) {
        VUMO_LOG(error) << "fullName is empty!";
        return false;
    }
    const std::string shown = win::wideToUtf8(path);
    const std::string host = win::hostPath(shown).string();
    return olderThanDaysAt(AT_FDCWD, host.c_str(), shown, days);
}

bool purgeFolder(const win::WString& folder, int days)
{
    if (folder.empty()) {
        VUMO_LOG(error) << "Cannot purge folder if the folder name is empty!";
        return false;
    }
    if (days <= 0) {
        VUMO_LOG(error) << "Cannot purge folder of files zero (or negative) days old!";
        return false;
    }
    std::string shown = win::wideToUtf8(folder);
    if (!shown.empty() && shown.back() == '\\')
        shown.pop_back();
    // The log folder itself is named by the settings and is never removed; everything below it
    // is reached without following links.
    const std::string host = win::hostPath(shown).string();
    int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    return purgeOpenFolder(fd, shown, days);
}

bool writePurgeMemo()
{
    // The memo is a plain file of the log folder: a link or anything else in its place is not
    // written through.
    const std::string memo = win::hostPath(win::ansiToUtf8(getLogDir() + kMemoName)).string();
    const int fd = win::openPrivateFile(memo, O_WRONLY | O_APPEND | O_CREAT); // 0600 whatever the umask
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            close(fd);
        VUMO_LOG(error) << "Failed to open the memo file for writing.";
        return false;
    }
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    win::SYSTEMTIME local{};
    win::GetLocalTime(&local);
    char text[64];
    if (local.wYear != 0 && local.wDayOfWeek < 7) {
        std::snprintf(text, sizeof text, "%s %04u-%02u-%02u %02u:%02u:%02u\n", weekdays[local.wDayOfWeek],
                      static_cast<unsigned>(local.wYear), static_cast<unsigned>(local.wMonth),
                      static_cast<unsigned>(local.wDay), static_cast<unsigned>(local.wHour),
                      static_cast<unsigned>(local.wMinute), static_cast<unsigned>(local.wSecond));
    } else {
        std::snprintf(text, sizeof text, "Memo file updated.\n");
    }
    const std::size_t length = std::strlen(text);
    const bool written = write(fd, text, length) == static_cast<ssize_t>(length);
    close(fd);
    if (!written) {
        VUMO_LOG(error) << "Failed to open the memo file for writing.";
        return false;
    }
    VUMO_LOG(trace) << "Memo file updated.";
    return true;
}

bool wasLogFolderCleanedRecently()
{
    const std::string dir = getLogDir();
    if (dir.empty())
        return true;
    // Only the memo file itself counts: a link in its place does not.
    struct stat info {};
    if (fstatat(AT_FDCWD, win::hostPath(win::ansiToUtf8(dir + kMemoName)).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
        return false;
    const std::uint64_t written = toFileTime(info.st_mtim.tv_sec, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
    const std::uint64_t now = nowFileTime();
    return written < now && now - written < kTicksPer24Hours;
}

bool purgeLogFolder(int days)
{
    const std::string folder = "\\\\?\\" + getLogDir();
    if (purgeFolder(win::ansiToWide(folder), days)) {
        VUMO_LOG(trace) << "Purged the log folder of files/folders created " << days << " days before now.";
        return writePurgeMemo();
    }
    VUMO_LOG(error) << "Failed to purge the log folder.";
    return false;
}
