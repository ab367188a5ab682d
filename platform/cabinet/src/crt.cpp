// Runtime-library file callbacks over host files, and the name rule of cabinet entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "win/cabinet.h"
#include "win/machine.h"

namespace win {

// Puts the cabinet callbacks on POSIX calls, with the file descriptor itself as the INT_PTR
// handle. A handle from CabCrtOpen serves the read, write and seek functions until CabCrtClose,
// and its position is kept by the descriptor between calls. Failures come back as -1 in the return
// type, so a UINT count has to be compared with static_cast<UINT>(-1) before use.
// CabNameStaysInside judges only the text of a name and touches no file.
INT_PTR CabCrtOpen(char* pszFile, int oflag, int pmode)
{
    if (!pszFile || !*pszFile)
        return -1;
    int flags = O_CLOEXEC;
    switch (oflag & 0x3) {
    case CRT_O_WRONLY: flags |= O_WRONLY; break;
    case CRT_O_RDWR: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
    }
    if (oflag & CRT_O_APPEND)
        flags |= O_APPEND;
    if (oflag & CRT_O_CREAT)
        flags |= O_CREAT;
    if (oflag & CRT_O_TRUNC)
        flags |= O_TRUNC;
    if (oflag & CRT_O_EXCL)
        flags |= O_EXCL;
    // the runtime library's modes: a file without S_IWRITE is created read-only; a file made here
    // is the user's alone, whatever the umask
    const mode_t mode = (pmode & CRT_S_IWRITE) ? 0600 : 0400;
    const std::string path = hostPath(pszFile).string();
    // An existing file is tried first without O_CREAT, so it keeps its own mode. Only ENOENT leads
    // on to the creating open, whose O_EXCL ensures that the fchmod below touches a file made by
    // this call.
    int fd = (flags & O_CREAT) && !(flags & O_EXCL) ? ::open(path.c_str(), flags & ~O_CREAT) : -1;
    if (fd < 0 && (flags & O_CREAT) && ((flags & O_EXCL) || errno == ENOENT)) {
        fd = ::open(path.c_str(), flags | O_EXCL, mode);
        if (fd >= 0 && ::fchmod(fd, mode) != 0) {
            ::close(fd);
            ::unlink(path.c_str());
            fd = -1;
        }
    } else if (fd < 0 && !(flags & O_CREAT)) {
        fd = ::open(path.c_str(), flags);
    }
    return fd < 0 ? -1 : static_cast<INT_PTR>(fd);
}

// Loops over partial reads, so a count below cb means the end of the file was reached.
UINT CabCrtRead(INT_PTR hf, void* pv, UINT cb)
{
    UINT done = 0;
    while (done < cb) {
        const ssize_t n = ::read(static_cast<int>(hf), static_cast<char*>(pv) + done, cb - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return static_cast<UINT>(-1);
        if (n == 0)
            break;
        done += static_cast<UINT>(n);
    }
    return done;
}

UINT CabCrtWrite(INT_PTR hf, void* pv, UINT cb)
{
    UINT done = 0;
    while (done < cb) {
        const ssize_t n = ::write(static_cast<int>(hf), static_cast<const char*>(pv) + done, cb - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure too, or the loop could spin forever.
        if (n <= 0)
            return static_cast<UINT>(-1);
        done += static_cast<UINT>(n);
    }
    return done;
}

int CabCrtClose(INT_PTR hf) { return ::close(static_cast<int>(hf)) == 0 ? 0 : -1; }

LONG CabCrtSeek(INT_PTR hf, LONG dist, int seektype)
{
    const int whence = seektype == CAB_SEEK_CUR ? SEEK_CUR : seektype == CAB_SEEK_END ? SEEK_END : SEEK_SET;
    const off_t at = ::lseek(static_cast<int>(hf), dist, whence);
    if (at < 0 || at > 0x7FFFFFFF)
        return -1;
    return static_cast<LONG>(at);
}

// malloc(0) may answer null; asking for one byte keeps null meaning out of memory.
void* CabHeapAlloc(ULONG cb) { return std::malloc(cb ? cb : 1); }

void CabHeapFree(void* pv) { std::free(pv); }

bool CabNameStaysInside(const char* name)
{
    if (!name || !*name)
        return false;
    const std::string_view n(name);
    if (n.front() == '\\' || n.front() == '/')
        return false;
    if (n.size() >= 2 && n[1] == ':')
        return false;
    std::size_t start = 0;
    // Parts are compared whole: "a\..\b" is refused at its second part, while "a..b" passes. With
    // <= a trailing separator yields one last empty part, which is harmless.
    while (start <= n.size()) {
        std::size_t end = n.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = n.size();
        const std::string_view part = n.substr(start, end - start);
        if (part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace win
