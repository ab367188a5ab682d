/*
 * Builds anonymous pipes on host pipe descriptors. CreatePipe wraps each end in an object that
 * owns its descriptor and is reached through a handle. A peek really reads from the descriptor and
 * parks the bytes in the object, and a later read hands those out before it turns to the
 * descriptor again. Whatever reads the pipe must therefore go through the same object, or it would
 * miss the parked bytes.
 */
#include "win/pipe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "win/errors.h"
#include "win/io.h"

namespace win {

namespace {

class PipeEnd : public KernelObject {
public:
    explicit PipeEnd(int fd) : m_fd(fd) {}
    ~PipeEnd() override { ::close(m_fd); }
    const char* typeName() const override { return "Pipe"; }
    int hostFd() const override { return m_fd; }

    BOOL read(void* buffer, DWORD size, DWORD* done) override
    {
        if (done)
            *done = 0;
        {
            // Parked bytes are older than those still in the pipe, so they go first, and the read
            // returns with them alone: with 4 parked and a size of 10 it gives 4 and does not wait
            // for more. The lock ends with this block, so a reader blocked below does not hold up
            // a peek.
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_peeked.empty()) {
                DWORD n = static_cast<DWORD>(std::min<std::size_t>(size, m_peeked.size()));
                std::memcpy(buffer, m_peeked.data(), n);
                m_peeked.erase(0, n);
                if (done)
                    *done = n;
                return TRUE;
            }
        }
        // A ::read of zero bytes would return 0, which the loop below takes for the end of the
        // pipe.
        if (size == 0)
            return TRUE;
        for (;;) {
            ssize_t n = ::read(m_fd, buffer, size);
            if (n > 0) {
                if (done)
                    *done = static_cast<DWORD>(n);
                return TRUE;
            }
            if (n == 0) {
                SetLastError(ERROR_BROKEN_PIPE); // every writer is gone
                return FALSE;
            }
            if (errno == EINTR)
                continue;
            SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT);
            return FALSE;
        }
    }

    BOOL peek(void* buffer, DWORD size, DWORD* copied, DWORD* total)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int waiting = 0;
        if (::ioctl(m_fd, FIONREAD, &waiting) != 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Fetches only what the parked bytes lack. With a size of 10, 4 parked and 20 waiting,
        // want is 6; afterwards 10 are parked, 14 wait, and the total comes to 24.
        if (buffer && waiting > 0 && m_peeked.size() < size) {
            std::size_t want = std::min<std::size_t>(size - m_peeked.size(), static_cast<std::size_t>(waiting));
            std::string chunk(want, '\0');
            ssize_t n = ::read(m_fd, chunk.data(), want); // the bytes are there: no blocking
            if (n > 0) {
                chunk.resize(static_cast<std::size_t>(n));
                m_peeked += chunk;
                waiting -= static_cast<int>(n);
            }
        }
        std::size_t all = m_peeked.size() + static_cast<std::size_t>(waiting);
        // A hang-up counts only when nothing is left, so data written before the last writer
        // closed is still reported.
        if (all == 0) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) {
                SetLastError(ERROR_BROKEN_PIPE);
                return FALSE;
            }
        }
        DWORD n = 0;
        if (buffer) {
            n = static_cast<DWORD>(std::min<std::size_t>(size, m_peeked.size()));
            std::memcpy(buffer, m_peeked.data(), n);
        }
        if (copied)
            *copied = n;
        if (total)
            *total = static_cast<DWORD>(all);
        return TRUE;
    }

private:
    int m_fd;
    std::mutex m_lock;
    std::string m_peeked; // bytes taken out of the pipe by a peek, handed out first
};

} // namespace

BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size)
{
    if (!readPipe || !writePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (size > 4096)
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
    bool inherit = attributes && attributes->bInheritHandle;
    // From here the two objects own the descriptors, so a failed insertHandle needs no ::close of
    // its own. The caller's handles are written only when both ends have one.
    auto readEnd = std::make_shared<PipeEnd>(fds[0]);
    auto writeEnd = std::make_shared<PipeEnd>(fds[1]);
    HANDLE r = insertHandle(readEnd, GENERIC_READ | SYNCHRONIZE, inherit);
    HANDLE w = r ? insertHandle(writeEnd, GENERIC_WRITE | SYNCHRONIZE, inherit) : nullptr;
    if (!w) {
        if (r)
            CloseHandle(r);
        return FALSE;
    }
    *readPipe = r;
    *writePipe = w;
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD totalAvailable,
                   LPDWORD leftThisMessage)
{
    auto end = referenceHandleAs<PipeEnd>(pipe);
    if (!end)
        return FALSE;
    if (leftThisMessage)
        *leftThisMessage = 0;
    return end->peek(buffer, size, read, totalAvailable);
}

} // namespace win
