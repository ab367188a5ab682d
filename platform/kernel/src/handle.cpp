/*
 * Maps handle values to reference-counted kernel objects and builds closing, duplicating, reading,
 * writing, the standard handles and waiting on top of that table. Callers turn a handle into a
 * shared pointer with referenceHandle and then work without the table lock, so a blocking read or
 * wait does not hold up other threads, and a concurrent CloseHandle cannot destroy the object
 * under them. Waits check the handles in waitHandles and then loop in detail::waitFor, which tries
 * to take the objects and sleeps on their wake words in between.
 */
#include "win/handle.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "win/errors.h"
#include "win/io.h"
#include "win/sync.h"
#include "waitable.h"

namespace win {

namespace {

// The first handle value is 0x40 * 4 = 0x100, so a null handle never names a slot.
constexpr std::uintptr_t kFirstSlot = 0x40;
constexpr std::size_t kMaxHandles = 1u << 20;

// An entry whose object is null is a free slot; lookups treat it like an unknown handle.
struct Entry {
    std::shared_ptr<KernelObject> object;
    DWORD access = 0;
    DWORD flags = 0;
};

struct Table {
    std::mutex lock;
    std::vector<Entry> slots;
    std::deque<std::size_t> free;
};

Table& table()
{
    static Table* t = new Table; // never destroyed: handles may be closed during exit
    return *t;
}

// Undoes handleOf: 0x108 / 4 - 0x40 is slot 2. The pseudo handles -1 and -2 are not multiples of 4
// and fail here. The upper bound is not checked, so callers must compare the slot with
// slots.size() under the table lock.
bool slotOf(HANDLE handle, std::size_t& slot)
{
    auto v = reinterpret_cast<std::uintptr_t>(handle);
    if (v % 4 != 0 || v / 4 < kFirstSlot)
        return false;
    slot = v / 4 - kFirstSlot;
    return true;
}

HANDLE handleOf(std::size_t slot)
{
    return reinterpret_cast<HANDLE>((slot + kFirstSlot) * 4);
}

} // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision)
{
    if (!descriptor || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(descriptor ? ERROR_INVALID_PARAMETER : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    std::memset(sd, 0, sizeof *sd);
    sd->Revision = static_cast<BYTE>(revision);
    return TRUE;
}

// The descriptor must have gone through InitializeSecurityDescriptor first, since the revision it
// stores is checked here. Without daclPresent the dacl argument is ignored and null is stored.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL)
{
    if (!descriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER); // unknown revision
        return FALSE;
    }
    constexpr WORD SE_DACL_PRESENT = 0x0004;
    sd->Control = daclPresent ? static_cast<WORD>(sd->Control | SE_DACL_PRESENT)
                              : static_cast<WORD>(sd->Control & ~SE_DACL_PRESENT);
    sd->Dacl = daclPresent ? dacl : nullptr;
    return TRUE;
}

// ---- kernel objects ----------------------------------------------------------------------------

BOOL KernelObject::read(void* buffer, DWORD size, DWORD* done)
{
    if (done)
        *done = 0;
    int fd = hostFd();
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        // Zero bytes is a success with *done at 0, which is how the end of the data shows.
        if (n >= 0) {
            if (done)
                *done = static_cast<DWORD>(n);
            return TRUE;
        }
        if (errno == EINTR)
            continue;
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_READ_FAULT);
        return FALSE;
    }
}

BOOL KernelObject::write(const void* buffer, DWORD size, DWORD* done)
{
    if (done)
        *done = 0;
    int fd = hostFd();
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A reader that went away must give ERROR_NO_DATA, not SIGPIPE: block it on this thread
    // and take a pending one away before unblocking.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const auto* p = static_cast<const char*>(buffer);
    DWORD total = 0;
    DWORD error = ERROR_SUCCESS;
    // A short write is continued until everything is out. If a later part fails, *done still tells
    // how many bytes went before it.
    while (total < size) {
        ssize_t n = ::write(fd, p + total, size - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno == EPIPE ? ERROR_NO_DATA : errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_WRITE_FAULT;
            break;
        }
        total += static_cast<DWORD>(n);
    }
    if (error == ERROR_NO_DATA) {
        sigset_t pending;
        sigpending(&pending);
        // If the caller had SIGPIPE blocked already, a pending one is left to the caller. The zero
        // timeout keeps sigtimedwait from blocking.
        if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
            timespec zero{0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (done)
        *done = total;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// ---- the table ---------------------------------------------------------------------------------

HANDLE insertHandle(std::shared_ptr<KernelObject> object, DWORD access, bool inheritable)
{
    if (!object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    std::size_t slot;
    // Reuse freed slots only once enough have piled up, so that a stale handle rarely names a
    // new object at once.
    if (t.free.size() > 64) {
        // Slots are taken from the front and freed at the back, so the one that has been free
        // longest is used first.
        slot = t.free.front();
        t.free.pop_front();
    } else {
        if (t.slots.size() >= kMaxHandles) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        slot = t.slots.size();
        t.slots.emplace_back();
    }
    t.slots[slot] = Entry{std::move(object), access, inheritable ? HANDLE_FLAG_INHERIT : 0};
    return handleOf(slot);
}

// The returned pointer keeps the object alive for as long as the caller holds it, even if the
// handle is closed meanwhile. On failure the result is null and the last error is
// ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> referenceHandle(HANDLE handle, DWORD* grantedAccess)
{
    std::size_t slot;
    if (slotOf(handle, slot)) {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        if (slot < t.slots.size() && t.slots[slot].object) {
            if (grantedAccess)
                *grantedAccess = t.slots[slot].access;
            return t.slots[slot].object;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

bool handleInheritable(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT);
}

BOOL CloseHandle(HANDLE handle)
{
    // Pseudo handles have no slot, so there is nothing to close.
    if (handle == GetCurrentProcess() || handle == GetCurrentThread())
        return TRUE;
    std::shared_ptr<KernelObject> dying; // destroyed outside the table lock
    std::size_t slot;
    if (slotOf(handle, slot)) {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        if (slot < t.slots.size() && t.slots[slot].object) {
            if (t.slots[slot].flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) {
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            dying = std::move(t.slots[slot].object);
            t.slots[slot] = Entry{};
            // The slot is emptied before it is queued, so a second close of the same handle finds
            // no object and fails instead of queueing the slot twice.
            t.free.push_back(slot);
        }
    }
    if (!dying) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // When this was the last reference, the destructor runs here. The table mutex is not
    // recursive, so a destructor that closes another handle would deadlock if the lock were still
    // held.
    dying.reset();
    return TRUE;
}

// Works within this process only. The copy gets its own slot, access and flags but shares the
// object, which lives until both handles are closed. Pseudo handles have no table entry and fail
// as a source. A null target with DUPLICATE_CLOSE_SOURCE just closes the source.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inheritable, DWORD options)
{
    if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD granted = 0;
    auto object = referenceHandle(source, &granted);
    if (!object)
        return FALSE;
    if (target) {
        HANDLE copy = insertHandle(object, (options & DUPLICATE_SAME_ACCESS) ? granted : access, inheritable != FALSE);
        if (!copy)
            return FALSE;
        *target = copy;
    }
    if (options & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(source);
    return TRUE;
}

BOOL GetHandleInformation(HANDLE handle, DWORD* flags)
{
    std::size_t slot;
    if (flags && slotOf(handle, slot)) {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        if (slot < t.slots.size() && t.slots[slot].object) {
            *flags = t.slots[slot].flags;
            return TRUE;
        }
    }
    SetLastError(flags ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags)
{
    std::size_t slot;
    if (slotOf(handle, slot)) {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        if (slot < t.slots.size() && t.slots[slot].object) {
            // Only bits named in mask change. With inherit (1) and protect (2) both set, mask 1
            // and flags 0 leave 2.
            mask &= HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE;
            t.slots[slot].flags = (t.slots[slot].flags & ~mask) | (flags & mask);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

HANDLE GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

HANDLE GetCurrentThread()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

// ---- descriptors and standard handles ------------------------------------------------------------

FdObject::FdObject(int fd, bool owned, const char* type) : m_fd(fd), m_owned(owned), m_type(type) {}

FdObject::~FdObject()
{
    // A descriptor that is not owned stays open for whoever does own it.
    if (m_owned && m_fd >= 0)
        ::close(m_fd);
}

// The count is cleared before any check, so a failed call leaves 0 there. Overlapped requests are
// refused, and a null buffer is accepted only with size 0.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped)
{
    if (read)
        *read = 0;
    if (overlapped || (!buffer && size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto object = referenceHandle(file);
    if (!object)
        return FALSE;
    return object->read(buffer, size, read);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written)
        *written = 0;
    if (overlapped || (!buffer && size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto object = referenceHandle(file);
    if (!object)
        return FALSE;
    return object->write(buffer, size, written);
}

BOOL FlushFileBuffers(HANDLE file)
{
    auto object = referenceHandle(file);
    if (!object)
        return FALSE;
    int fd = object->hostFd();
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // fsync gives EINVAL for descriptors that cannot be synced, such as pipes and terminals, and
    // EROFS on read-only file systems; both count as success.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

namespace {

// Guards g_std. GetStdHandle takes the table lock while holding this one, so code that holds the
// table lock must not take this lock.
std::mutex g_stdLock;
HANDLE g_std[3] = {nullptr, nullptr, nullptr};

// The index is also the descriptor number, 0 to 2, which GetStdHandle relies on.
int stdIndex(DWORD which)
{
    if (which == STD_INPUT_HANDLE)
        return 0;
    if (which == STD_OUTPUT_HANDLE)
        return 1;
    if (which == STD_ERROR_HANDLE)
        return 2;
    return -1;
}

} // namespace

HANDLE GetStdHandle(DWORD which)
{
    int i = stdIndex(which);
    if (i < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(g_stdLock);
    // The cached handle may have been closed since, so it is looked up again before it is
    // returned.
    if (g_std[i] && referenceHandle(g_std[i]))
        return g_std[i];
    if (::fcntl(i, F_GETFD) < 0) {
        g_std[i] = nullptr;
        return nullptr; // no such standard handle
    }
    // The object owns the descriptor, so closing this handle closes descriptor i as well, and the
    // next call then finds none and returns null.
    g_std[i] = insertHandle(std::make_shared<FdObject>(i, true, "Console"), GENERIC_READ | GENERIC_WRITE, true);
    return g_std[i];
}

BOOL SetStdHandle(DWORD which, HANDLE handle)
{
    int i = stdIndex(which);
    if (i < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_stdLock);
    // Stored without a check. A null or unknown handle makes GetStdHandle fall back to the
    // process's own descriptor.
    g_std[i] = handle;
    return TRUE;
}

// ---- waiting -------------------------------------------------------------------------------------

namespace detail {

Acquire Waitable::waitSingle(const Deadline& deadline)
{
    for (;;) {
        auto* word = wakeWord();
        // The word must be read before the attempt. If a signaller changes it between the failed
        // attempt and the sleep, it no longer equals seen and futexWait returns at once; read
        // afterwards, that wake-up would be lost.
        std::uint32_t seen = word ? word->load() : 0;
        Acquire r = tryAcquire();
        if (r != Acquire::NotReady)
            return r;
        auto now = Clock::now();
        // Checked after the attempt, so a timeout of 0 still tries once.
        if (deadline && now >= *deadline)
            return Acquire::NotReady;
        Deadline until = deadline;
        // An object without a wake word, or one whose changes may not reach the word, is looked at
        // again every 50 ms. This also ensures that until has a value for sleep_until below.
        if (!word || needsPolling()) {
            auto slice = now + std::chrono::milliseconds(50);
            if (!until || slice < *until)
                until = slice;
        }
        if (word)
            futexWait(word, seen, until);
        else
            std::this_thread::sleep_until(*until);
    }
}

DWORD waitFor(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds)
{
    Deadline deadline = deadlineAfter(milliseconds);
    std::atomic<std::uint32_t>* termination = terminationWord();
    // The short path needs a single object and no termination word; otherwise the termination word
    // has to be watched along with the objects.
    if (count == 1 && !termination) {
        Acquire r = objects[0]->waitSingle(deadline);
        return r == Acquire::Acquired ? WAIT_OBJECT_0 : r == Acquire::Abandoned ? WAIT_ABANDONED_0 : WAIT_TIMEOUT;
    }
    std::vector<std::atomic<std::uint32_t>*> words;
    std::vector<std::uint32_t> seen;
    std::vector<Acquire> got(count);
    for (;;) {
        words.clear();
        seen.clear();
        bool poll = false;
        if (termination) {
            // The word is loaded before terminationPoint looks for a request, so a request
            // arriving just after that check changes the word and ends the sleep.
            words.push_back(termination);
            seen.push_back(termination->load());
            terminationPoint();
        }
        // All words are read before the first attempt to take anything, for the same reason as in
        // waitSingle.
        for (DWORD i = 0; i < count; ++i) {
            if (auto* w = objects[i]->wakeWord()) {
                words.push_back(w);
                seen.push_back(w->load());
            } else {
                poll = true;
            }
        }
        if (!waitAll) {
            for (DWORD i = 0; i < count; ++i) {
                Acquire r = objects[i]->tryAcquire();
                if (r == Acquire::Acquired)
                    return WAIT_OBJECT_0 + i;
                if (r == Acquire::Abandoned)
                    return WAIT_ABANDONED_0 + i;
            }
        } else {
            // Asking ready() first avoids taking and giving back objects while one of them is
            // plainly unavailable. The answer can be outdated by the time of tryAcquire, so the
            // attempts below may still fail.
            bool allReady = true;
            for (DWORD i = 0; i < count && allReady; ++i)
                allReady = objects[i]->ready();
            if (allReady) {
                DWORD taken = 0;
                int abandoned = -1;
                for (; taken < count; ++taken) {
                    got[taken] = objects[taken]->tryAcquire();
                    if (got[taken] == Acquire::NotReady)
                        break;
                    // The first abandoned object in list order decides the result: index 1 gives
                    // WAIT_ABANDONED_0 + 1.
                    if (got[taken] == Acquire::Abandoned && abandoned < 0)
                        abandoned = static_cast<int>(taken);
                }
                if (taken == count)
                    return abandoned >= 0 ? WAIT_ABANDONED_0 + static_cast<DWORD>(abandoned) : WAIT_OBJECT_0;
                // Another waiter got in between, so what was taken is given back, last first. If
                // the third of three objects refused, taken is 2 and objects 1 and 0 are undone.
                // Keeping them while sleeping could deadlock two waiters that need the same
                // objects.
                while (taken-- > 0)
                    objects[taken]->undoAcquire(got[taken]);
            }
        }
        for (DWORD i = 0; i < count; ++i)
            poll = poll || objects[i]->needsPolling();
        auto now = Clock::now();
        if (deadline && now >= *deadline)
            return WAIT_TIMEOUT;
        Deadline until = deadline;
        if (poll) {
            auto slice = now + std::chrono::milliseconds(50);
            if (!until || slice < *until)
                until = slice;
        }
        // No words means no object has one, so poll is set and until holds a time.
        if (words.empty())
            std::this_thread::sleep_until(*until);
        else
            futexWaitMany(words.data(), seen.data(), static_cast<int>(words.size()), until);
    }
}

} // namespace detail

namespace {

DWORD waitHandles(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Holds the references for the whole wait, because objects contains only raw pointers into
    // them.
    std::vector<std::shared_ptr<KernelObject>> held;
    std::vector<detail::Waitable*> objects;
    for (DWORD i = 0; i < count; ++i) {
        DWORD access = 0;
        auto object = referenceHandle(handles[i], &access);
        detail::Waitable* w = object ? object->waitable() : nullptr;
        if (!w) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // One of these four rights is enough to wait.
        if (!(access & (SYNCHRONIZE | GENERIC_ALL | GENERIC_READ | GENERIC_EXECUTE))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return WAIT_FAILED;
        }
        // Compares identities rather than handle values, so two handles of one object are caught
        // as well. A wait for all of them could otherwise need the same object twice.
        if (waitAll)
            for (auto* other : objects)
                if (other->identity() == w->identity()) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
        held.push_back(std::move(object));
        objects.push_back(w);
    }
    return detail::waitFor(objects.data(), count, waitAll, milliseconds);
}

} // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return waitHandles(1, &handle, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    return waitHandles(count, handles, waitAll != FALSE, milliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL)
{
    return WaitForSingleObject(handle, milliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL)
{
    return WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

} // namespace win
