/*
 * Writes log lines to a daily file through one process-wide LogState. log_init chooses folder,
 * name and level and opens the file; log_write passes its arguments to log_vwrite, which filters
 * by level, changes the file when the day changes, builds the line in a fixed buffer and flushes
 * it. log_vwrite works on the file under lock(), but log_init does not take that mutex, so it has
 * to run before other threads start to log.
 */
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "win/private_files.h"
#include "win/thread.h"
#include "win/time.h"

namespace {

constexpr std::size_t kMaxText = 255;
constexpr std::size_t kLineLimit = 501;

struct LogState {
    int level = 1;
    FILE* file = nullptr;
    std::string folder = "./";
    std::string name = "log";
    std::string module;
    unsigned long processId = 0;
    int day = -1;
};

// A function-local static is built on first use, so logging from another file's static initialiser
// still finds a constructed state.
LogState& state()
{
    static LogState s;
    return s;
}

std::mutex& lock()
{
    static std::mutex m;
    return m;
}

// The result serves as a day marker that log_vwrite compares for equality. For 1 March 2024 it is
// 59 + 1, plus 1 for the leap day, so 61.
int dayOfYear(const win::SYSTEMTIME& t)
{
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int y = t.wYear;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int d = before[(t.wMonth - 1) % 12] + t.wDay;
    if (leap && t.wMonth > 2) {
        ++d;
    }
    return d;
}

win::SYSTEMTIME now()
{
    win::SYSTEMTIME t{};
    win::GetLocalTime(&t);
    if (t.wMilliseconds >= 1000) {
        t.wMilliseconds = 0;
        ++t.wSecond;
    }
    return t;
}

FILE* openFile(const LogState& s, const win::SYSTEMTIME& t)
{
    char path[600];
    std::snprintf(path, sizeof path, "%s/%04d%02d%02d_%s.log", s.folder.c_str(), t.wYear, t.wMonth, t.wDay,
                  s.name.c_str());
    // The user's alone whatever the umask, and never written through a link.
    const int fd = win::openPrivateFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "a");
    // fdopen takes over the descriptor only when it succeeds; otherwise it has to be closed here
    // or it would leak.
    if (!f)
        ::close(fd);
    return f;
}

const char* levelText(int level)
{
    switch (level) {
    case 5:
        return "D1";
    case 6:
        return "D2";
    case 7:
        return "D3";
    default:
        return "";
    }
}

} // namespace

// An unusable folder or name does not fail the call. The default is used instead, and the reason
// is collected in note, because it can be written only once the file is open.
int log_init(const char* folder, const char* name, int level, const char* module)
{
    LogState& s = state();
    s.processId = win::GetCurrentProcessId();
    s.module = module ? std::string(module).substr(0, kMaxText) : std::string();
    s.folder = "./";
    s.name = "log";
    std::string note;
    char buffer[700];

    if (!folder) {
        std::snprintf(buffer, sizeof buffer, "log_dir is undefined. Using default path %s", "./");
        note += buffer;
    } else {
        struct stat st {};
        if (::stat(folder, &st) != 0) {
            std::snprintf(buffer, sizeof buffer, "stat failed on %.300s. Using default path %s", folder, "./");
            note += buffer;
        } else if (!S_ISDIR(st.st_mode)) {
            std::snprintf(buffer, sizeof buffer, "%.300s is not a valid directory. Using default path %s", folder,
                          "./");
            note += buffer;
        } else if (std::strlen(folder) < 256) {
            s.folder = folder;
        } else {
            note += "\nPath of dir too long, using current directory";
        }
    }
    if (!name) {
        note += "\nExtension name is NULL, using default extension .log";
    } else if (std::strlen(name) < 256) {
        s.name = name;
    } else {
        note += "\nPath of dir too long, using current dir";
    }

    s.level = level;
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
    win::SYSTEMTIME t = now();
    s.day = dayOfYear(t);
    // Each part may be under 256 characters and still be too long together: 150 + 100 + 8 is 258,
    // over 255, so both go back to their defaults.
    if (s.folder.size() + s.name.size() + 8 > kMaxText) {
        s.folder = "./";
        s.name = "log";
        note += "\nPath too long, using default extension \".log\" in current dir";
    }
    s.file = openFile(s, t);
    if (s.file && !note.empty()) {
        std::fprintf(s.file, "%02d:%02d:%02d.%03d %s(%d),%s: %s\n", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                     __FILE__, __LINE__, "loginitprocinfo", note.c_str());
        std::fflush(s.file);
    }
    return s.file ? 0 : 1;
}

void log_vwrite(int level, int code, const char* format, va_list args)
{
    LogState& s = state();
    if (level > s.level) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock());
    win::SYSTEMTIME t = now();
    // If the new day's file cannot be opened, s.file becomes null and this branch is not entered
    // again, so writes stay silent until the next log_init.
    if (s.file && dayOfYear(t) != s.day) {
        std::fclose(s.file);
        s.day = dayOfYear(t);
        s.file = openFile(s, t);
    }
    if (!s.file) {
        return;
    }
    char line[512];
    int prefix = std::snprintf(line, kLineLimit + 1, "%02d:%02d:%02d [%ld] [%d] %d %s %s ", t.wHour, t.wMinute,
                               t.wSecond, static_cast<long>(s.processId), static_cast<int>(win::GetCurrentThreadId()),
                               code, s.module.c_str(), levelText(level));
    // snprintf returns the length it wanted, not what it stored, so both results are cut to the
    // limit. A 40-character prefix with a 600-character message counts as 501, and the line feed
    // goes to index 501, inside the 512 bytes.
    std::size_t used = prefix < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(prefix), kLineLimit);
    if (used < kLineLimit && format) {
        int n = std::vsnprintf(line + used, kLineLimit + 1 - used, format, args);
        if (n > 0) {
            used = std::min<std::size_t>(used + static_cast<std::size_t>(n), kLineLimit);
        }
    }
    line[used++] = '\n';
    std::fwrite(line, 1, used, s.file);
    std::fflush(s.file);
}

void log_write(int level, int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_vwrite(level, code, format, args);
    va_end(args);
}

const char* log_with_location(const char* format)
{
    static char buffer[1024];
    static const char kSuffix[] = "              --- %s %s(%d)";
    if (!format || !*format || std::strlen(format) > 995) {
        buffer[0] = '\0';
        return buffer;
    }
    // The suffix is passed as an argument, so its own %s and %d are copied unchanged for the later
    // log call to fill in. The next call overwrites the buffer.
    std::snprintf(buffer, sizeof buffer, "%s%s", format, kSuffix);
    return buffer;
}

