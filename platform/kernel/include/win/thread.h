// Threads of this process and the process and thread ids.
#pragma once

#include <cstdint>

#include "win/handle.h"

namespace win {

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
inline constexpr DWORD THREAD_TERMINATE = 0x0001;
inline constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
inline constexpr DWORD THREAD_ALL_ACCESS = 0x001FFFFF;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

/// Starts a thread at once (CREATE_SUSPENDED is not offered: ERROR_NOT_SUPPORTED). The handle is
/// signalled when the thread ends; its exit code is the routine's result or ExitThread's code.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
/// Ends the calling thread (its stack is unwound, destructors run).
[[noreturn]] void ExitThread(DWORD exitCode);
/// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
/// Ends a thread started by CreateThread (or _beginthreadex) at its next Sleep or wait of this
/// library: from there it runs nothing more (no unwinding; what it holds stays held, as on
/// Windows), its handle is signalled and its exit code is `exitCode`. The call waits up to 5 s for
/// the thread to get there: TRUE once it has stopped (or had already ended, leaving its code),
/// FALSE with ERROR_NOT_SUPPORTED when it is still busy elsewhere (it stops at its next wait).
/// On the calling thread itself it is ExitThread.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
DWORD GetThreadId(HANDLE thread);
/// Host thread id (gettid) and process id.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

/// The C runtime's thread start (the handle is a thread handle as above, closed with CloseHandle).
using BeginThreadExRoutine = unsigned (*)(void* argument);
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, BeginThreadExRoutine start, void* argument,
                              unsigned initFlags, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned exitCode);

} // namespace win
