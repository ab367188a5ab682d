// Timer queues: callbacks after a delay, once or periodically.
//
// Each queue has one timer thread on which all its callbacks run, one after the other, in the
// order they fall due. The default queue (a NULL queue handle) is created on first use and lives
// as long as the process. Timer and queue handles are not kernel handles: they are freed with
// DeleteTimerQueueTimer / DeleteTimerQueueEx, not CloseHandle.
//
// Deleting a timer: with CompletionEvent INVALID_HANDLE_VALUE the call waits until a running
// callback of that timer has returned, except when called from that very callback (it then
// returns at once with TRUE instead of waiting for itself). With NULL it returns at once: TRUE
// when no callback was running, else FALSE with ERROR_IO_PENDING (the timer is deleted all the
// same and fires no more). With an event handle it returns at once and the event is set when the
// callback has returned (at once when none runs).
#pragma once

#include "win/handle.h"

namespace win {

using WAITORTIMERCALLBACK = void (*)(PVOID parameter, BOOLEAN timerOrWaitFired);

inline constexpr ULONG WT_EXECUTEDEFAULT = 0x00000000;
inline constexpr ULONG WT_EXECUTEINIOTHREAD = 0x00000001;
inline constexpr ULONG WT_EXECUTEINWAITTHREAD = 0x00000004;
inline constexpr ULONG WT_EXECUTEONLYONCE = 0x00000008;
inline constexpr ULONG WT_EXECUTELONGFUNCTION = 0x00000010;
inline constexpr ULONG WT_EXECUTEINTIMERTHREAD = 0x00000020;
inline constexpr ULONG WT_EXECUTEINPERSISTENTTHREAD = 0x00000080;

HANDLE CreateTimerQueue();
/// First call after `dueTime` ms, then every `period` ms (0: once) until deleted.
/// WT_EXECUTEONLYONCE forces a single call. Callbacks get `parameter` and TRUE.
BOOL CreateTimerQueueTimer(HANDLE* newTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback, PVOID parameter,
                           DWORD dueTime, DWORD period, ULONG flags);
/// Sets a new first delay (from now) and period.
BOOL ChangeTimerQueueTimer(HANDLE timerQueue, HANDLE timer, ULONG dueTime, ULONG period);
BOOL DeleteTimerQueueTimer(HANDLE timerQueue, HANDLE timer, HANDLE completionEvent);
/// Deletes the queue and its timers; completion as for DeleteTimerQueueTimer, over all its
/// callbacks. The default queue cannot be deleted (ERROR_INVALID_PARAMETER).
BOOL DeleteTimerQueueEx(HANDLE timerQueue, HANDLE completionEvent);
/// DeleteTimerQueueEx with NULL.
BOOL DeleteTimerQueue(HANDLE timerQueue);

} // namespace win
