#include "win/private_files.h"

#include "win/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace win {

namespace fs = std::filesystem;

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

namespace {

using Fd = UniqueFd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// The folder open at `fd` is the effective user's own; rights of group and others to write
/// are taken away (all of them when `ownerOnly`: the folder is 0700).
int claim(int fd, bool ownerOnly)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (st.st_uid != ::geteuid())
        return EPERM;
    const mode_t want = ownerOnly ? 0700 : (st.st_mode & 07777 & ~mode_t(022));
    if ((st.st_mode & 07777) != want && ::fchmod(fd, want) != 0)
        return errno;
    return 0;
}

/// Sets the mode of `name` in the folder open at `dirFd` without following a link.
int setModeAt(int dirFd, const char* name, mode_t mode)
{
    if (::fchmodat(dirFd, name, mode, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    if (errno != ENOTSUP && errno != EOPNOTSUPP)
        return errno;
    // Without /proc the C library cannot leave links alone. Only what was just made in a folder
    // no one else can write is changed here, so nothing can have been put in its place.
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    return ::fchmodat(dirFd, name, mode, 0) == 0 ? 0 : errno;
}

/// Makes `name` in the folder open at `dirFd`, 0700 whatever the umask (a umask that takes the
/// owner's own rights away included). 0, EEXIST when something is there, or an errno value.
int makeFolderAt(int dirFd, const char* name)
{
    if (::mkdirat(dirFd, name, 0700) != 0)
        return errno;
    return setModeAt(dirFd, name, 0700);
}

int walk(const fs::path& top, const fs::path& folder, bool everyLevelOwnerOnly)
{
    const fs::path rel = folder.lexically_normal().lexically_relative(top.lexically_normal());
    if (rel.empty() || *rel.begin() == "..")
        return EINVAL;
    std::vector<std::string> levels;
    for (const auto& part : rel)
        if (part != "." && !part.empty())
            levels.push_back(part.string());
    Fd fd(::open(top.c_str(), kFolderFlags));
    if (fd.get() < 0)
        return errno;
    if (levels.empty())
        return claim(fd.get(), true);
    for (size_t i = 0; i < levels.size(); ++i) {
        const char* name = levels[i].c_str();
        if (int rc = makeFolderAt(fd.get(), name); rc != 0 && rc != EEXIST)
            return rc;
        int next = ::openat(fd.get(), name, kFolderFlags);
        if (next < 0) {
            // A link in place of the folder: ELOOP, or ENOTDIR when it points at no folder.
            struct stat st {};
            if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return ELOOP;
            return errno;
        }
        fd.reset(next);
        if (int rc = claim(fd.get(), everyLevelOwnerOnly || i + 1 == levels.size()))
            return rc;
    }
    return 0;
}

/// Whether another user could rename or replace entries of the folder `st` describes.
bool othersCanSwap(const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return true;
    return (st.st_mode & 022) && !(st.st_mode & S_ISVTX);
}

/// Every folder from "/" down to `absolute` (each one as stat(2) finds it).
int checkChain(const fs::path& absolute)
{
    fs::path at = absolute.root_path();
    std::vector<fs::path> chain{at};
    for (const auto& part : absolute.relative_path()) {
        if (part.empty() || part == ".")
            continue;
        at /= part;
        chain.push_back(at);
    }
    for (const auto& folder : chain) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0)
            return errno;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        if (othersCanSwap(st))
            return EPERM;
    }
    return 0;
}

} // namespace

int makePrivateFolder(const fs::path& top, const fs::path& folder)
{
    return walk(top, folder, false);
}

bool isSafeFolderChain(const fs::path& folder, int& error)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec).lexically_normal();
    if (ec) {
        error = ec.value();
        return false;
    }
    // The folders as named (where each link on the way lies) and as reached.
    error = checkChain(absolute);
    if (error)
        return false;
    char* real = ::realpath(absolute.c_str(), nullptr);
    if (!real) {
        error = errno;
        return false;
    }
    const fs::path resolved(real);
    std::free(real);
    error = checkChain(resolved);
    return error == 0;
}

int makeUserFolder(const fs::path& folder)
{
    fs::path normal = folder.lexically_normal();
    while (normal.has_relative_path() && normal.filename().empty())
        normal = normal.parent_path();
    const fs::path parent = normal.has_parent_path() ? normal.parent_path() : fs::path(".");
    const std::string name = normal.filename().string();
    if (name.empty() || name == "." || name == "..")
        return EEXIST;
    Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    return makeFolderAt(fd.get(), name.c_str());
}

int makeUserFolders(const fs::path& folder)
{
    std::error_code ec;
    const fs::path wanted = fs::absolute(folder, ec).lexically_normal();
    if (ec)
        return ec.value();
    const fs::path root = machineRoot().lexically_normal();
    const fs::path rel = wanted.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") {
        if (rel == ".")
            return 0; // the machine root itself is made and checked by machineRoot()
        return walk(root, wanted, true);
    }
    // Elsewhere: the levels that are missing are made, from the nearest one that is there.
    std::vector<fs::path> missing;
    fs::path at = wanted;
    struct stat st {};
    while (at.has_relative_path() && ::lstat(at.c_str(), &st) != 0 && errno == ENOENT) {
        missing.push_back(at);
        at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (int rc = makeUserFolder(*it); rc != 0 && rc != EEXIST)
            return rc;
    if (::stat(wanted.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool isTrustedMachineFile(const fs::path& file, int& error)
{
    error = 0;
    std::error_code ec;
    const fs::path wanted = fs::absolute(file, ec).lexically_normal();
    if (ec) {
        error = ec.value();
        return false;
    }
    const fs::path root = machineRoot().lexically_normal();
    const fs::path rel = wanted.lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || rel == ".")
        return true;
    std::vector<std::string> levels;
    for (const auto& part : rel)
        if (part != "." && !part.empty())
            levels.push_back(part.string());
    Fd fd(::open(root.c_str(), kFolderFlags));
    if (fd.get() < 0) {
        error = errno;
        return false;
    }
    auto ownFolder = [&](int at) {
        struct stat st {};
        if (::fstat(at, &st) != 0)
            return errno;
        return st.st_uid == ::geteuid() && !(st.st_mode & 022) ? 0 : EPERM;
    };
    if ((error = ownFolder(fd.get())) != 0)
        return false;
    for (size_t i = 0; i + 1 < levels.size(); ++i) {
        int next = ::openat(fd.get(), levels[i].c_str(), kFolderFlags);
        if (next < 0) {
            error = errno == ENOTDIR ? ELOOP : errno;
            return false;
        }
        fd.reset(next);
        if ((error = ownFolder(fd.get())) != 0)
            return false;
    }
    // The file itself may be a link the user put there (to a library of the build, of the
    // system): what it names must be no one else's to change.
    struct stat st {};
    if (::fstatat(fd.get(), levels.back().c_str(), &st, 0) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
        return false;
    }
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 022)) {
        error = EPERM;
        return false;
    }
    return true;
}

bool isPrivateFolder(const fs::path& folder, int& error)
{
    Fd fd(::open(folder.c_str(), kFolderFlags));
    if (fd.get() < 0) {
        error = errno == ENOTDIR ? ELOOP : errno;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            error = ELOOP;
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = errno;
        return false;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 022)) {
        error = EPERM;
        return false;
    }
    error = 0;
    return true;
}

int openPrivateFile(const fs::path& file, int flags)
{
    // Without waiting: opening a FIFO for writing would block until someone reads it. Truncated
    // only once the file is known to be the user's own regular file.
    const bool truncate = (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY;
    const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(file.c_str(), openFlags, 0600);
    if (fd < 0) {
        if (errno == ENXIO)
            errno = EINVAL; // a FIFO without a reader
        return -1;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (st.st_uid != ::geteuid())
        error = EPERM;
    else if (const mode_t want = (st.st_mode & 0700) | 0600;
             (st.st_mode & 07777) != want && ::fchmod(fd, want) != 0)
        error = errno;
    else if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    else if (truncate && ::ftruncate(fd, 0) != 0)
        error = errno;
    if (error) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::FILE* openPrivateStream(const fs::path& file, const char* mode)
{
    if (!mode || !*mode) {
        errno = EINVAL;
        return nullptr;
    }
    int flags = 0;
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    if (std::strchr(mode, 'x') && (flags & O_CREAT))
        flags |= O_EXCL;
    std::string streamMode;
    for (const char* c = mode; *c; ++c)
        if (*c != 'x')
            streamMode += *c;
    int fd = openPrivateFile(file, flags);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = ::fdopen(fd, streamMode.c_str());
    if (!stream) {
        int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

} // namespace win
