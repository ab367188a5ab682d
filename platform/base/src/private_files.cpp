#include "win/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace win {

namespace fs = std::filesystem;

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// The folder open at `fd` is the effective user's own; rights of group and others to write
/// are taken away (all of them when `last`: the folder itself is 0700).
int claim(int fd, bool last)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (st.st_uid != ::geteuid())
        return EPERM;
    const mode_t want = last ? 0700 : (st.st_mode & 07777 & ~mode_t(022));
    if ((st.st_mode & 07777) != want && ::fchmod(fd, want) != 0)
        return errno;
    return 0;
}

} // namespace

int makePrivateFolder(const fs::path& top, const fs::path& folder)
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
        if (::mkdirat(fd.get(), name, 0700) != 0 && errno != EEXIST)
            return errno;
        int next = ::openat(fd.get(), name, kFolderFlags);
        if (next < 0) {
            // A link in place of the folder: ELOOP, or ENOTDIR when it points at no folder.
            struct stat st {};
            if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return ELOOP;
            return errno;
        }
        fd.reset(next);
        if (int rc = claim(fd.get(), i + 1 == levels.size()))
            return rc;
    }
    return 0;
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
    int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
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
    if (error) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace win
