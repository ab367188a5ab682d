#include "installed_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace installed {

namespace {

// dpkg's name of the architecture this program is built for: lists of packages that may be
// installed for several architectures carry it ("libfoo:amd64.list").
#if defined(__x86_64__)
#define DPKG_NATIVE_ARCH "amd64"
#elif defined(__aarch64__)
#define DPKG_NATIVE_ARCH "arm64"
#elif defined(__i386__)
#define DPKG_NATIVE_ARCH "i386"
#elif defined(__arm__)
#define DPKG_NATIVE_ARCH "armhf"
#else
#define DPKG_NATIVE_ARCH "unknown"
#endif

// Packages of the supported browsers whose programs lie in folders named otherwise.
constexpr const char* kBrowserPackages[] = {
    "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable",
    "microsoft-edge-stable", "microsoft-edge-beta", "microsoft-edge-dev",
    "firefox", "firefox-esr", "chromium",
};

bool rootOnlyEntry(const struct stat& info)
{
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/// The path with every link resolved, or "" when it cannot be resolved.
std::string resolved(const fs::path& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return {};
    return buffer;
}

/// The spellings of an installed path: itself and, on a merged-/usr system, the spelling
/// without /usr when its top folder is the link to the one under /usr ("/usr/bin/dash" is
/// listed as "/bin/dash").
std::vector<std::string> spellings(const std::string& path)
{
    std::vector<std::string> out{path};
    if (path.rfind("/usr/", 0) == 0) {
        const std::string rest = path.substr(4); // "/bin/dash"
        const std::string top = rest.substr(0, rest.find('/', 1)); // "/bin"
        char target[PATH_MAX];
        const ssize_t n = ::readlink(top.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (std::string(target) == "usr" + top || std::string(target) == "/usr" + top)
                out.push_back(rest);
        }
    }
    return out;
}

/// Whether the root-only list file names one of the spellings on a line of its own.
bool listNames(const fs::path& listFile, const std::vector<std::string>& names)
{
    const int fd = ::open(listFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !rootOnlyEntry(info) || !isRootOnly(listFile)) {
        ::close(fd);
        return false;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    for (const auto& name : names) {
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
            const bool lineStart = at == 0 || text[at - 1] == '\n';
            const std::size_t end = at + name.size();
            if (lineStart && (end == text.size() || text[end] == '\n'))
                return true;
        }
    }
    return false;
}

} // namespace

bool isRootOnly(const fs::path& file)
{
    const std::string path = resolved(file);
    if (path.empty())
        return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !rootOnlyEntry(info))
        return false;
    // Every folder from the file's own up to "/".
    for (fs::path folder = fs::path(path).parent_path();; folder = folder.parent_path()) {
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !rootOnlyEntry(info))
            return false;
        if (folder == folder.root_path())
            return true;
    }
}

std::string listingPackage(const fs::path& program, const fs::path& listFolder)
{
    const std::string path = resolved(program);
    if (path.empty() || path[0] != '/')
        return {};
    const std::vector<std::string> names = spellings(path);

    // The lists of the packages named like the program or one of its folders
    // ("/usr/lib/chromium/chromium" is listed by "chromium", "/usr/lib/firefox-esr/firefox-esr" by
    // "firefox-esr"), then those of the browsers' packages that install elsewhere. The database
    // is not searched as a whole: that costs tens of milliseconds on every message.
    std::set<std::string> tried;
    std::vector<std::string> candidates;
    for (fs::path part = path; part.has_filename(); part = part.parent_path())
        candidates.push_back(part.filename().string());
    for (const char* package : kBrowserPackages)
        candidates.emplace_back(package);
    for (const auto& candidate : candidates) {
        if (candidate.empty() || candidate[0] == '.' || !tried.insert(candidate).second)
            continue;
        for (const char* suffix : {".list", ":" DPKG_NATIVE_ARCH ".list"}) {
            if (listNames(listFolder / (candidate + suffix), names))
                return candidate;
        }
    }
    return {};
}

std::string installingPackage(const fs::path& program)
{
    if (!isRootOnly(program))
        return {};
    return listingPackage(program);
}

} // namespace installed
