// File mappings backed by the page file: named shared memory between processes of the machine
// root (names as in win/sync.h), or unnamed memory of one process.
#pragma once

#include "win/handle.h"

namespace win {

inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_WRITECOPY = 0x08;
inline constexpr DWORD PAGE_EXECUTE_READ = 0x20;
inline constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr DWORD SEC_COMMIT = 0x08000000;

inline constexpr DWORD FILE_MAP_COPY = 0x0001;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_EXECUTE = 0x0020;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;
inline constexpr DWORD SECTION_QUERY = 0x0001;

inline constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;
/// Offsets of views are multiples of this.
inline constexpr DWORD ALLOCATION_GRANULARITY = 65536;

/// Only `file` == INVALID_HANDLE_VALUE (the page file) is offered; other handles fail with
/// ERROR_INVALID_HANDLE. A new mapping is zero-filled; for an existing one the size asked for
/// is ignored and ERROR_ALREADY_EXISTS is set. A size of 0 fails with ERROR_INVALID_PARAMETER.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCSTR name);
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCWSTR name);
HANDLE OpenFileMappingA(DWORD access, BOOL inheritHandle, LPCSTR name);
HANDLE OpenFileMappingW(DWORD access, BOOL inheritHandle, LPCWSTR name);

/// Maps `bytes` (0: up to the end) from the offset, a multiple of ALLOCATION_GRANULARITY.
/// FILE_MAP_WRITE needs a handle with write access and a PAGE_READWRITE mapping. A view keeps
/// the mapping alive after its handles are closed, until UnmapViewOfFile.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID base);
BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes);

} // namespace win
