// Waiting, named and unnamed mutexes and events, critical sections, Sleep and the Interlocked
// operations.
//
// Named objects are shared by every process of the same machine root (win::machineRoot()).
// A name "Global\X" is shared by all logon sessions; "X" and "Local\X" belong to the logon
// session of the process (1; test builds: the test switch ZORVAK_SESSION_ID). Names are
// case-sensitive; mutexes, events and file mappings share one name space, so opening a name as
// the wrong kind fails with ERROR_INVALID_HANDLE. Objects are reachable by the creating Linux
// user only and disappear when the last handle of every process is gone, also when processes
// crash. Creating an object that exists opens it and sets ERROR_ALREADY_EXISTS; a new object
// leaves the last error at ERROR_SUCCESS. Open* of an absent name fails with
// ERROR_FILE_NOT_FOUND.
//
// When the machine refuses the global name space (test switch ZORVAK_REFUSE_GLOBAL_NAMES=1, or
// setGlobalNamesRefused(true) in this process), every Create/Open of a "Global\" name fails with
// ERROR_ACCESS_DENIED, the way a process without the right to create global objects sees it.
#pragma once

#include <optional>

#include "win/errors.h"
#include "win/handle.h"

namespace win {

// ---- access rights ------------------------------------------------------------------------------
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

inline constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x00000001;
inline constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x00000001;
inline constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x00000002;

inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD STATUS_WAIT_0 = 0;
inline constexpr DWORD STATUS_ABANDONED_WAIT_0 = 0x80;

// ---- waits ----------------------------------------------------------------------------------------
/// Waits for mutexes, events, threads and processes (and other waitable kinds). Returns
/// WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owning thread ended without releasing it; the
/// caller now owns it), WAIT_TIMEOUT or WAIT_FAILED (last error set). A handle that cannot be
/// waited for (pipes, files, the pseudo handles of GetCurrentProcess/GetCurrentThread) fails
/// with ERROR_INVALID_HANDLE; the handle needs SYNCHRONIZE access (ERROR_ACCESS_DENIED).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
/// Up to MAXIMUM_WAIT_OBJECTS handles. With waitAll FALSE: WAIT_OBJECT_0 + i of the first
/// signalled one in list order (or WAIT_ABANDONED_0 + i); with TRUE, all are taken together and
/// the result is WAIT_OBJECT_0, or WAIT_ABANDONED_0 + i of an abandoned mutex among them. The
/// same object twice in a wait-all list fails with ERROR_INVALID_PARAMETER.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
/// The alertable forms; nothing queues APCs here, so they behave as the plain ones.
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL alertable);

// ---- mutexes ------------------------------------------------------------------------------------
/// Owned by a thread, recursive for its owner. ReleaseMutex by another thread fails with
/// ERROR_NOT_OWNER. When the owning thread (or its process) ends while owning it, the next waiter
/// gets it with WAIT_ABANDONED. Closing the handle does not release it.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE CreateMutexExA(LPSECURITY_ATTRIBUTES attributes, LPCSTR name, DWORD flags, DWORD access);
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access);
HANDLE OpenMutexA(DWORD access, BOOL inheritHandle, LPCSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// ---- events ---------------------------------------------------------------------------------------
/// Manual-reset events stay signalled until reset and release every waiter; auto-reset events
/// release one waiter and reset themselves.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE CreateEventExA(LPSECURITY_ATTRIBUTES attributes, LPCSTR name, DWORD flags, DWORD access);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access);
HANDLE OpenEventA(DWORD access, BOOL inheritHandle, LPCSTR name);
HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// ---- name spaces ------------------------------------------------------------------------------
/// Overrides ZORVAK_REFUSE_GLOBAL_NAMES for this process; std::nullopt returns to the environment.
void setGlobalNamesRefused(std::optional<bool> refused);
bool globalNamesRefused();

// ---- critical sections ----------------------------------------------------------------------------
/// A recursive lock of one process. The fields mirror Windows for debugging only: the lock itself
/// lives in `Storage`.
struct CRITICAL_SECTION {
    void* DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
    alignas(16) unsigned char Storage[48];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- sleeping -----------------------------------------------------------------------------------
/// Sleep(0) gives up the rest of the time slice; INFINITE sleeps for good.
void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// ---- interlocked operations (full barriers) ---------------------------------------------------------
inline LONG InterlockedIncrement(LONG volatile* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value)
{
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
/// Stores `exchange` when *target equals `comparand`; returns the previous value either way.
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* target, LONGLONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* target, LONGLONG exchange, LONGLONG comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

} // namespace win
