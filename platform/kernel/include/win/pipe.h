// Anonymous pipes (ReadFile/WriteFile in win/io.h work on their ends).
#pragma once

#include "win/handle.h"

namespace win {

/// A pipe; `attributes->bInheritHandle` makes both ends inheritable (SetHandleInformation
/// changes one end). `size` 0 takes the default buffer size.
BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);
/// Looks at a pipe's read end without taking the bytes: copies up to `size` of them to `buffer`
/// (when not null), and tells how many were copied and how many wait in all. A pipe whose
/// writers are all gone and that holds nothing more fails with ERROR_BROKEN_PIPE.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD totalAvailable,
                   LPDWORD leftThisMessage);

} // namespace win
