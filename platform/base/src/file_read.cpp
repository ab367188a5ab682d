// Reading host files with POSIX calls and Windows error codes.
#include "win/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "win/errors.h"

namespace win {

namespace fs = std::filesystem;

namespace {

// Offers two ways to get at a file's bytes, both opened through openForReading. readWholeFile
// drains the file into a vector or string via readAll and closes it at once. ReadOnlyFile keeps
// its descriptor between calls: readRange cuts a span into chunks, readAt fills each one
// completely, and readSome does the single system call. A successful open must come before readAt
// or readRange, which otherwise return ERROR_INVALID_HANDLE.
constexpr std::size_t kChunk = 1024 * 1024;

/// Opens for reading; a folder is refused as CreateFile refuses it without backup semantics.
DWORD openForReading(const fs::path& file, int& fd, struct stat& st)
{
    fd = -1;
    if (file.empty())
        return ERROR_PATH_NOT_FOUND;
    int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (f < 0)
        return fileErrorOf(errno, file);
    if (::fstat(f, &st) != 0) {
        // The error is translated before the close, which may overwrite errno.
        DWORD e = fileErrorOf(errno, file);
        ::close(f);
        return e;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(f);
        return ERROR_ACCESS_DENIED;
    }
    fd = f;
    return ERROR_SUCCESS;
}

/// Up to `count` bytes at `offset` (fewer only at the end of the file); -1 with errno on failure.
ssize_t readSome(int fd, std::uint64_t offset, void* buffer, std::size_t count)
{
    for (;;) {
        ssize_t n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

template <class Container>
DWORD readAll(const fs::path& file, Container& out)
{
    out.clear();
    int fd = -1;
    struct stat st {};
    if (DWORD e = openForReading(file, fd, st))
        return e;
    DWORD result = ERROR_SUCCESS;
    try {
        // The size is only a hint for reserving memory. The loop reads until read() returns 0, so
        // a file that grows, or one that reports size 0 yet has content, is still read to its end.
        if (S_ISREG(st.st_mode) && st.st_size > 0)
            out.reserve(static_cast<std::size_t>(st.st_size));
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result = errno == EISDIR ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
                break;
            }
            if (n == 0)
                break;
            out.insert(out.end(), buffer.data(), buffer.data() + n);
        }
    } catch (const std::bad_alloc&) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::length_error&) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    ::close(fd);
    // A failed read leaves no partial content behind: the caller gets an empty container with its
    // memory given up where the library allows.
    if (result) {
        out.clear();
        out.shrink_to_fit();
    }
    return result;
}

} // namespace

DWORD fileErrorOf(int error, const fs::path& path)
{
    switch (error) {
    // Windows tells a missing file from a missing folder, but ENOENT covers both, so the parent is
    // looked up. For /a/b.txt the result is ERROR_FILE_NOT_FOUND when /a is a folder and
    // ERROR_PATH_NOT_FOUND when it is not.
    case ENOENT: {
        std::error_code ec;
        return fs::is_directory(path.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC: return 112; // ERROR_DISK_FULL
    case EXDEV: return 17;   // ERROR_NOT_SAME_DEVICE
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
    }
}

DWORD readWholeFile(const fs::path& file, std::vector<BYTE>& out)
{
    return readAll(file, out);
}

DWORD readWholeFile(const fs::path& file, std::string& out)
{
    return readAll(file, out);
}

ReadOnlyFile::~ReadOnlyFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

DWORD ReadOnlyFile::open(const fs::path& file)
{
    // The old descriptor goes first, so a failed reopen leaves the object closed rather than still
    // on the previous file.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    struct stat st {};
    if (DWORD e = openForReading(file, m_fd, st))
        return e;
    m_size = static_cast<std::uint64_t>(st.st_size);
    return ERROR_SUCCESS;
}

DWORD ReadOnlyFile::readAt(std::uint64_t offset, void* buffer, std::size_t count) const
{
    if (m_fd < 0)
        return ERROR_INVALID_HANDLE;
    auto* at = static_cast<char*>(buffer);
    // A short read advances all three values and asks for the rest. If the file ends first, the
    // result is ERROR_HANDLE_EOF, though the bytes before the end are already in the buffer. A
    // count of 0 succeeds without reading.
    while (count > 0) {
        ssize_t n = readSome(m_fd, offset, at, count);
        if (n < 0)
            return errno == EISDIR ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
        if (n == 0)
            return ERROR_HANDLE_EOF;
        at += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

DWORD ReadOnlyFile::readRange(std::uint64_t offset, std::uint64_t length,
                              const std::function<bool(const BYTE*, std::size_t)>& sink) const
{
    if (m_fd < 0)
        return ERROR_INVALID_HANDLE;
    std::vector<BYTE> buffer;
    try {
        buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    while (length > 0) {
        // A length of 2.5 MiB reaches the sink as 1 MiB, 1 MiB and 0.5 MiB; a length of 0 never
        // calls it. When a chunk fails, the sink has already had the earlier ones.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        if (DWORD e = readAt(offset, buffer.data(), want))
            return e;
        if (!sink(buffer.data(), want))
            return ERROR_OPERATION_ABORTED;
        offset += want;
        length -= want;
    }
    return ERROR_SUCCESS;
}

} // namespace win
