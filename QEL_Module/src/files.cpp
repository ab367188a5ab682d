// Session log, temporary folder, unique names and the patient file opener.
#include "files.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "qel/registry_helpers.h"
#include "session.h"
#include "settings.h"
#include "win/private_files.h"
#include "win/env.h"
#include "win/files.h"
#include "win/machine.h"

namespace qel {
namespace fs = std::filesystem;

namespace {
std::string g_logDirectory;

// Creates the file only when no file of that name exists.
bool createExclusively(const std::string& path)
{
    // Owner-only whatever the umask.
    int fd = win::openPrivateFile(hostPathOf(path), O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}
} // namespace

std::string hostPathOf(const std::string& path) { return win::hostPath(path).string(); }

bool fileExists(const std::string& path)
{
    std::error_code ec;
    return fs::is_regular_file(hostPathOf(path), ec);
}

bool folderExists(const std::string& path)
{
    std::error_code ec;
    return fs::is_directory(hostPathOf(path), ec);
}

std::uint64_t fileSize(const std::string& path)
{
    struct stat st {};
    if (::stat(hostPathOf(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool deleteFile(const std::string& path)
{
    std::error_code ec;
    fs::path host = hostPathOf(path);
    if (!fs::is_regular_file(fs::symlink_status(host, ec)))
        return false; // never a folder, nor what a link points at
    return fs::remove(host, ec);
}

bool copyFile(const std::string& from, const std::string& to)
{
    std::error_code ec;
    const std::string target = hostPathOf(to);
    if (!fs::copy_file(hostPathOf(from), target, fs::copy_options::overwrite_existing, ec))
        return false;
    // The copy is the user's alone, whatever the original's mode.
    fs::permissions(target, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    return !ec;
}

std::vector<std::string> settingList(const std::string& text)
{
    std::vector<std::string> out;
    std::string current;
    for (char c : text + ";") {
        if (c == ';' || c == ',' || c == ' ' || c == '\t') {
            if (!current.empty())
                out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return out;
}

std::vector<std::string> machineSettingList(const std::string& key, const char* name)
{
    char* text = nullptr;
    ZOR_Utl_RegReadString(QEL_HKEY_LOCAL_MACHINE, key.c_str(), name, &text, nullptr);
    std::string all = text ? text : "";
    std::free(text);
    return settingList(all);
}

const std::string& logDirectory() { return g_logDirectory; }

void setUpLogDirectory()
{
    char* dir = nullptr;
    if (!ZOR_Utl_RegReadString(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "LogDir", &dir, nullptr))
        ZOR_Utl_RegReadString(QEL_HKEY_LOCAL_MACHINE, kMachineRootKey, "LogDir", &dir, kDefaultLogDir);
    std::string text = dir ? std::string(dir).substr(0, 259) : kDefaultLogDir;
    std::free(dir);
    char expanded[260] = {};
    win::DWORD n = win::ExpandEnvironmentStringsA(text.c_str(), expanded, sizeof expanded);
    if (n > 0 && n <= sizeof expanded)
        text = expanded;
    g_logDirectory = win::withSeparator(text);
    // Every missing level of it: a fresh installation registers a folder of which nothing is
    // there yet (on an installed machine it is in each user's own, private C: drive).
    for (size_t at = 1; at < g_logDirectory.size(); ++at) {
        const char c = g_logDirectory[at];
        if ((c == '\\' || c == '/') && g_logDirectory[at - 1] != ':' && g_logDirectory[at - 1] != '\\' &&
            g_logDirectory[at - 1] != '/')
            win::CreateDirectoryA(g_logDirectory.substr(0, at).c_str(), nullptr);
    }
}

std::string chooseLogFile()
{
    const std::string dir = g_logDirectory;
    for (int n = 1; n < 1000000; ++n) {
        std::string name = dir + "QEL_" + std::to_string(n) + ".log";
        if (fileExists(name))
            continue;
        if (createExclusively(name))
            return name;
        if (!folderExists(dir))
            break;
    }
    return {};
}

FILE* openOwnerOnlyLog(const std::string& hostPath)
{
    // Owner-only whatever the umask, never through a link, and without waiting on a FIFO planted
    // under the name.
    return win::openPrivateStream(hostPath, "a");
}

void logLine(const QelSession* session, const std::string& message, const char* text)
{
    if (!session || !session->logFile)
        return;
    FILE* f = openOwnerOnlyLog(hostPathOf(*session->logFile));
    if (!f)
        return;
    std::string line;
    if (!message.empty() || text) {
        std::time_t now = std::time(nullptr);
        std::tm utc {};
        gmtime_r(&now, &utc);
        char stamp[64] = {};
        asctime_r(&utc, stamp);
        stamp[24] = '\0'; // asctime's own line feed
        line = std::string(stamp) + " : " + message;
        if (text)
            line += std::string("<") + text + ">";
    }
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

void logError(const QelSession* session, const char* functionName)
{
    std::int32_t code = module().moduleError != 0 ? module().moduleError : (session ? session->lastError : 0);
    char line[512];
    std::snprintf(line, sizeof line, "%s: Error code %d: %s", functionName, code, errorMessage(code));
    logLine(session, line);
}

void logRoundtrip(const QelSession* session, const std::string& message)
{
    logLine(session, "qel_call roundtrip: " + message);
}

void logTransport(const QelSession* session, const std::string& message)
{
    logLine(session, "CURL process: " + message);
}

std::optional<std::string> findTempFolder()
{
    char buffer[win::MAX_PATH + 1] = {};
    win::DWORD n = win::GetTempPathA(sizeof buffer, buffer);
    // The module's own folders are handed out as host paths: a program on this system opens
    // the files it is given as they stand.
    auto hostFolder = [](const std::string& folder) { return win::withSeparator(hostPathOf(folder)); };
    if (n > 0 && n < sizeof buffer)
        return hostFolder(buffer);
    const char* shellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    for (const char* value : {"Local Settings", "AppData", "personal"}) {
        char* base = nullptr;
        if (ZOR_Utl_RegReadString(QEL_HKEY_CURRENT_USER, shellFolders, value, &base,
                                  std::strcmp(value, "personal") == 0 ? "C:" : nullptr) ||
            base) {
            std::string folder = std::string(base) + "\\Temp\\";
            std::free(base);
            win::CreateDirectoryA(folder.c_str(), nullptr);
            if (folderExists(folder))
                return hostFolder(folder);
        }
    }
    return std::nullopt;
}

std::string makeUniqueName(const std::string& folder, const std::string& extension)
{
    // The name is drawn at random as before; creating it exclusively makes it ours even when
    // another session or process draws the same number at the same moment.
    static std::minstd_rand generator(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(::getpid()));
    const std::string dir = win::withSeparator(folder);
    for (int attempt = 0; attempt < 100000; ++attempt) {
        std::string name = dir + "QEL_" + std::to_string(generator() % 32768) + "." + extension;
        if (createExclusively(name))
            return name;
        if (!folderExists(dir))
            return {};
    }
    return {};
}

FILE* ZOR_Utl_FileOpen(const QelSession* session, const char* path, const char* mode)
{
    if (!path) {
        logTransport(session, "ZOR_Utl_FileOpen not allowed with empty FileName.");
        return nullptr;
    }
    if (!mode) {
        logTransport(session, "ZOR_Utl_FileOpen not allowed with empty Mask.");
        return nullptr;
    }
    const std::string host = hostPathOf(path);
    // What is written is the user's own: made owner-only whatever the umask, never through a link.
    const bool writes = mode[0] == 'w' || mode[0] == 'a';
    auto open = [&] { return writes ? win::openPrivateStream(host, mode) : std::fopen(host.c_str(), mode); };
    FILE* f = open();
    for (int wait : {1, 2}) {
        if (f || (errno != EACCES && errno != EBUSY && errno != ETXTBSY))
            break;
        std::this_thread::sleep_for(std::chrono::seconds(wait));
        f = open();
    }
    if (!f) {
        char line[1024];
        std::snprintf(line, sizeof line, "Could not get a  handle to %s file for %s , LastError =%ld.", path, mode,
                      static_cast<long>(errno));
        logTransport(session, line);
    }
    return f;
}

} // namespace qel
