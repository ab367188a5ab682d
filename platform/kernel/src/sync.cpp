/*
 * Implements the Win32 mutex, event, critical section and sleep calls on top of pthreads and futex
 * words. The create and open functions turn a name into a Backing, wrap it in a MutexObject or
 * EventObject and hand out a handle; ReleaseMutex, SetEvent and ResetEvent look the object up
 * again through that handle. Object state sits in the Backing's SharedHeader, guarded by the mutex
 * itself for mutexes and by stateLock for events, and a release or set then signals seq to wake
 * waiters. Critical sections bypass handles and keep a recursive pthread mutex in their own
 * storage.
 */
#include "win/sync.h"

#include <cerrno>
#include <ctime>
#include <sched.h>
#include <unistd.h>

#include "win/errors.h"
#include "win/text.h"
#include "sync_objects.h"
#include "waitable.h"

namespace win {

namespace detail {

// ---- mutexes -------------------------------------------------------------------------------------

Acquire MutexObject::acquired(bool ownerDied)
{
    // Runs with the pthread mutex just locked by this thread, which is what makes the plain writes
    // to the header fields sound.
    SharedHeader* s = h();
    // A robust mutex taken from a dead owner must be marked consistent before it is unlocked, or
    // later locks fail for good. The dead owner's recursion count means nothing to the new owner,
    // so it restarts from 0.
    if (ownerDied) {
        pthread_mutex_consistent(&s->mutex);
        s->recursion = 0;
    }
    if (s->recursion == 0) {
        s->recursion = 1;
        s->ownerTid = currentTid();
        // Counted once per ownership, not per recursion level; release() takes it back when the
        // last level goes.
        m_backing->heldLocks.fetch_add(1);
        // Abandonment is learnt either directly from this lock call or from a note left by ready()
        // or undoAcquire(). Clearing the note means one acquirer gets the news.
        bool abandoned = ownerDied || s->abandonedPending;
        s->abandonedPending = 0;
        return abandoned ? Acquire::Abandoned : Acquire::Acquired;
    }
    ++s->recursion;
    return Acquire::Acquired;
}

Acquire MutexObject::tryAcquire()
{
    int r = pthread_mutex_trylock(&h()->mutex);
    if (r == 0 || r == EOWNERDEAD)
        return acquired(r == EOWNERDEAD);
    return Acquire::NotReady;
}

// Probes by locking and unlocking at once, so the answer may be out of date by the time the caller
// acts on it. With a plain success the owner fields stay untouched, since the caller may already
// hold the mutex at an outer level.
bool MutexObject::ready()
{
    SharedHeader* s = h();
    int r = pthread_mutex_trylock(&s->mutex);
    if (r == EOWNERDEAD) {
        // Keep the news of the abandonment for whoever takes it next.
        pthread_mutex_consistent(&s->mutex);
        // Clears what the dead owner left while the lock is still held; after the unlock another
        // thread may be writing these fields.
        s->recursion = 0;
        s->ownerTid = 0;
        s->abandonedPending = 1;
        pthread_mutex_unlock(&s->mutex);
        return true;
    }
    if (r == 0) {
        pthread_mutex_unlock(&s->mutex);
        return true;
    }
    return false;
}

// Gives back one acquisition. If that acquisition reported abandonment, the note is put back
// before release(), while the mutex is still held, so that the next owner is told instead.
void MutexObject::undoAcquire(Acquire how)
{
    SharedHeader* s = h();
    if (how == Acquire::Abandoned && s->recursion == 1)
        s->abandonedPending = 1;
    release();
}

// Blocks in the pthread mutex itself instead of sleeping on seq, so the system also wakes it when
// the owner dies. An empty deadline waits without limit.
Acquire MutexObject::waitSingle(const Deadline& deadline)
{
    SharedHeader* s = h();
    int r;
    if (!deadline) {
        r = pthread_mutex_lock(&s->mutex);
    } else {
        // The deadline is passed on as an absolute time, split into seconds and nanoseconds:
        // 2500000000 ns becomes 2 s and 500000000 ns. It has to be on the monotonic clock, as that
        // is the one named in the call below.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        r = pthread_mutex_clocklock(&s->mutex, CLOCK_MONOTONIC, &ts);
    }
    if (r == 0 || r == EOWNERDEAD)
        return acquired(r == EOWNERDEAD);
    return Acquire::NotReady;
}

// Undoes one level of ownership. The pthread mutex is unlocked once per level, in step with
// recursion.
bool MutexObject::release()
{
    SharedHeader* s = h();
    std::uint32_t me = currentTid();
    // The zero check also keeps the unsigned count from wrapping below 0.
    if (s->ownerTid != me || s->recursion == 0)
        return false;
    // The fields change before the unlock because afterwards they may belong to a new owner. Going
    // from 2 to 1 keeps ownerTid and wakes nobody; going from 1 to 0 clears it.
    bool last = --s->recursion == 0;
    if (last)
        s->ownerTid = 0;
    if (pthread_mutex_unlock(&s->mutex) != 0) {
        // Not ours after all (a thread id that a dead owner had before us).
        if (last)
            s->ownerTid = me;
        ++s->recursion;
        return false;
    }
    // Signalled after the unlock, so that a waiter woken by seq can find the mutex free.
    if (last) {
        m_backing->heldLocks.fetch_sub(1);
        signalWord(&s->seq);
    }
    return true;
}

// ---- events --------------------------------------------------------------------------------------

Acquire EventObject::tryAcquire()
{
    SharedHeader* s = h();
    lockRobust(&s->stateLock);
    bool signalled = s->signalled != 0;
    // An auto-reset event is tested and cleared under one hold of stateLock, so a single set()
    // satisfies a single acquirer. A manual-reset event stays signalled until reset().
    if (signalled && !s->manualReset)
        s->signalled = 0;
    pthread_mutex_unlock(&s->stateLock);
    return signalled ? Acquire::Acquired : Acquire::NotReady;
}

// Looks without consuming: an auto-reset event remains signalled.
bool EventObject::ready()
{
    SharedHeader* s = h();
    lockRobust(&s->stateLock);
    bool signalled = s->signalled != 0;
    pthread_mutex_unlock(&s->stateLock);
    return signalled;
}

// Taking an auto-reset event cleared it, so undoing means setting it again, which also wakes
// others who could use the signal. A manual-reset event lost nothing.
void EventObject::undoAcquire(Acquire)
{
    if (!h()->manualReset)
        set();
}

// The flag is stored before seq is signalled, so a woken waiter sees it. Setting twice before
// anyone waits leaves one signal, not two.
void EventObject::set()
{
    SharedHeader* s = h();
    lockRobust(&s->stateLock);
    s->signalled = 1;
    pthread_mutex_unlock(&s->stateLock);
    signalWord(&s->seq);
}

// Leaves seq alone, as clearing the flag gives no waiter a reason to wake.
void EventObject::reset()
{
    SharedHeader* s = h();
    lockRobust(&s->stateLock);
    s->signalled = 0;
    pthread_mutex_unlock(&s->stateLock);
}

} // namespace detail

using detail::Backing;
using detail::EventObject;
using detail::MutexObject;
using detail::ObjectKind;

namespace {

// Both overloads yield UTF-8, so the A and W functions reach the same object for the same name. A
// null name becomes an empty string.
std::string nameOf(LPCSTR name)
{
    return name ? ansiToUtf8(name) : std::string();
}

std::string nameOf(LPCWSTR name)
{
    return name ? wideToUtf8(WStringView(name)) : std::string();
}

bool inheritable(LPSECURITY_ATTRIBUTES attributes)
{
    return attributes && attributes->bInheritHandle;
}

// Adds the specific rights that the generic bits stand for and leaves the bits already asked for
// in place.
DWORD normaliseAccess(DWORD access, DWORD all)
{
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= all;
    if (access & GENERIC_READ)
        access |= SYNCHRONIZE;
    // The low 16 bits of an access mask are the rights specific to the object type. With
    // EVENT_ALL_ACCESS at its Windows value 0x1F0003, GENERIC_WRITE adds SYNCHRONIZE and 0x3,
    // which includes EVENT_MODIFY_STATE; GENERIC_READ alone does not.
    if (access & (GENERIC_WRITE | GENERIC_EXECUTE))
        access |= SYNCHRONIZE | (all & 0xFFFF);
    return access;
}

HANDLE createMutex(LPSECURITY_ATTRIBUTES attributes, bool initialOwner, const std::string& name, DWORD access)
{
    bool existed = false;
    auto backing = Backing::create(name, {ObjectKind::Mutex}, existed);
    if (!backing)
        return nullptr;
    auto mutex = std::make_shared<MutexObject>(backing);
    HANDLE h = insertHandle(mutex, normaliseAccess(access, MUTEX_ALL_ACCESS), inheritable(attributes));
    if (!h)
        return nullptr;
    // Initial ownership is granted only to the creator. Whoever finds the mutex already there must
    // wait for it like anyone else.
    if (initialOwner && !existed)
        mutex->tryAcquire();
    // Set last so that no earlier call overwrites it, and set on success too, since callers tell a
    // new object from an existing one by this value and not by the handle.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Makes a fresh MutexObject for the handle; ownership and recursion live in the Backing's header,
// so objects on the same Backing act as one mutex.
HANDLE openMutex(DWORD access, BOOL inheritHandle, const std::string& name)
{
    auto backing = Backing::open(name, ObjectKind::Mutex);
    if (!backing)
        return nullptr;
    return insertHandle(std::make_shared<MutexObject>(backing), normaliseAccess(access, MUTEX_ALL_ACCESS),
                        inheritHandle != FALSE);
}

HANDLE createEvent(LPSECURITY_ATTRIBUTES attributes, bool manualReset, bool initialState, const std::string& name,
                   DWORD access)
{
    bool existed = false;
    Backing::Params params{ObjectKind::Event};
    params.manualReset = manualReset;
    params.initialState = initialState;
    auto backing = Backing::create(name, params, existed);
    if (!backing)
        return nullptr;
    HANDLE h = insertHandle(std::make_shared<EventObject>(backing), normaliseAccess(access, EVENT_ALL_ACCESS),
                            inheritable(attributes));
    if (!h)
        return nullptr;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE openEvent(DWORD access, BOOL inheritHandle, const std::string& name)
{
    auto backing = Backing::open(name, ObjectKind::Event);
    if (!backing)
        return nullptr;
    return insertHandle(std::make_shared<EventObject>(backing), normaliseAccess(access, EVENT_ALL_ACCESS),
                        inheritHandle != FALSE);
}

// Resolves a handle for SetEvent and ResetEvent, refusing one that was opened without the right to
// modify the event, such as one good for waiting only.
std::shared_ptr<EventObject> eventForChange(HANDLE event)
{
    DWORD access = 0;
    auto object = referenceHandleAs<EventObject>(event, &access);
    if (object && !(access & EVENT_MODIFY_STATE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

} // namespace

// Asks for full access; the Ex variants pass on the caller's mask instead.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name)
{
    return createMutex(attributes, initialOwner != FALSE, nameOf(name), MUTEX_ALL_ACCESS);
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name)
{
    return createMutex(attributes, initialOwner != FALSE, nameOf(name), MUTEX_ALL_ACCESS);
}

HANDLE CreateMutexExA(LPSECURITY_ATTRIBUTES attributes, LPCSTR name, DWORD flags, DWORD access)
{
    return createMutex(attributes, (flags & CREATE_MUTEX_INITIAL_OWNER) != 0, nameOf(name), access);
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access)
{
    return createMutex(attributes, (flags & CREATE_MUTEX_INITIAL_OWNER) != 0, nameOf(name), access);
}

HANDLE OpenMutexA(DWORD access, BOOL inheritHandle, LPCSTR name)
{
    return openMutex(access, inheritHandle, nameOf(name));
}

HANDLE OpenMutexW(DWORD access, BOOL inheritHandle, LPCWSTR name)
{
    return openMutex(access, inheritHandle, nameOf(name));
}

// Checks no access right on the handle: owning the mutex is what entitles the thread to release
// it.
BOOL ReleaseMutex(HANDLE mutex)
{
    auto object = referenceHandleAs<MutexObject>(mutex);
    if (!object)
        return FALSE;
    if (!object->release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    return createEvent(attributes, manualReset != FALSE, initialState != FALSE, nameOf(name), EVENT_ALL_ACCESS);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    return createEvent(attributes, manualReset != FALSE, initialState != FALSE, nameOf(name), EVENT_ALL_ACCESS);
}

HANDLE CreateEventExA(LPSECURITY_ATTRIBUTES attributes, LPCSTR name, DWORD flags, DWORD access)
{
    return createEvent(attributes, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0,
                       nameOf(name), access);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access)
{
    return createEvent(attributes, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0,
                       nameOf(name), access);
}

HANDLE OpenEventA(DWORD access, BOOL inheritHandle, LPCSTR name)
{
    return openEvent(access, inheritHandle, nameOf(name));
}

HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name)
{
    return openEvent(access, inheritHandle, nameOf(name));
}

BOOL SetEvent(HANDLE event)
{
    // The shared pointer keeps the event alive through set(), even if another thread closes the
    // handle meanwhile.
    auto object = eventForChange(event);
    if (!object)
        return FALSE;
    object->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    auto object = eventForChange(event);
    if (!object)
        return FALSE;
    object->reset();
    return TRUE;
}

// ---- critical sections ----------------------------------------------------------------------------

namespace {

// The pthread mutex lives in the section's own bytes, so an initialised section must not be copied
// or moved.
pthread_mutex_t* lockOf(LPCRITICAL_SECTION section)
{
    static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::Storage));
    return reinterpret_cast<pthread_mutex_t*>(section->Storage);
}

// Call with the lock held, which guards both fields. The thread id is stored at the first level
// only, as inner levels belong to the same thread.
void entered(LPCRITICAL_SECTION section)
{
    if (++section->RecursionCount == 1)
        section->OwningThread = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(detail::currentTid()));
}

} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    InitializeCriticalSectionAndSpinCount(section, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount)
{
    section->DebugInfo = nullptr;
    section->LockCount = -1;
    section->RecursionCount = 0;
    section->OwningThread = nullptr;
    section->LockSemaphore = nullptr;
    section->SpinCount = spinCount;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Windows lets the owner enter again; with a default mutex that second entry could block the
    // thread on itself.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(lockOf(section), &a);
    pthread_mutexattr_destroy(&a);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_lock(lockOf(section));
    entered(section);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section)
{
    if (pthread_mutex_trylock(lockOf(section)) != 0)
        return FALSE;
    entered(section);
    return TRUE;
}

// Each call undoes one entry. The unlocked read of OwningThread works as a test because a thread's
// id gets there only by that thread's own entry.
void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    if (section->OwningThread != reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(detail::currentTid())) ||
        section->RecursionCount <= 0)
        return; // not held by this thread: nothing to leave
    // Cleared before the unlock, since the next thread may store its own id straight after it.
    if (--section->RecursionCount == 0)
        section->OwningThread = nullptr;
    pthread_mutex_unlock(lockOf(section));
}

// No thread may hold or wait for the section here. With the fields reset, a stray
// LeaveCriticalSection returns before touching the destroyed mutex.
void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_destroy(lockOf(section));
    section->RecursionCount = 0;
    section->OwningThread = nullptr;
}

// ---- sleeping -----------------------------------------------------------------------------------

void Sleep(DWORD milliseconds)
{
    if (auto* termination = detail::terminationWord()) {
        // A thread of ours sleeps on its termination word, so that TerminateThread reaches it.
        detail::Deadline deadline = detail::deadlineAfter(milliseconds);
        // Loops because the futex wait may return before the time is up; each pass checks for
        // termination and then for the deadline.
        for (;;) {
            // The word is read before the termination check. A request arriving after the check
            // changes the word, so the wait below returns at once instead of missing it.
            std::uint32_t seen = termination->load();
            detail::terminationPoint();
            // Even a zero sleep passes the termination check first, so a thread spinning on
            // Sleep(0) can still be ended.
            if (milliseconds == 0) {
                sched_yield();
                return;
            }
            if (deadline && detail::Clock::now() >= *deadline)
                return;
            detail::futexWait(termination, seen, deadline);
        }
    }
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // pause() returns after each handled signal, so an endless sleep has to call it again.
    if (milliseconds == INFINITE) {
        for (;;)
            ::pause();
    }
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep writes
    // the remaining time back into ts, so the loop continues with the rest and not from the start.
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Ignores the alertable flag and returns 0, the value for a sleep that ran its full time.
DWORD SleepEx(DWORD milliseconds, BOOL)
{
    Sleep(milliseconds);
    return 0;
}

} // namespace win
