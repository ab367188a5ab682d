// ReadFile/WriteFile on any handle backed by a host file descriptor (pipes, standard handles,
// and the file handles of other platform libraries), and the standard handles.
#pragma once

#include <memory>

#include "win/handle.h"

namespace win {

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

/// Reads up to `size` bytes; returns what is there once something is (pipes). At the end of a
/// pipe whose writers are all gone: FALSE with ERROR_BROKEN_PIPE; at the end of a file: TRUE
/// with 0 bytes. Overlapped I/O is not offered (a non-null `overlapped` fails with
/// ERROR_INVALID_PARAMETER).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
/// Writes all bytes (blocking). A pipe without readers gives ERROR_NO_DATA (no SIGPIPE).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE file);

/// Handles for the process's descriptors 0, 1 and 2 (the same handle each time unless
/// SetStdHandle replaced it). Closing one closes the descriptor.
HANDLE GetStdHandle(DWORD which);
BOOL SetStdHandle(DWORD which, HANDLE handle);

/// A kernel object around a host file descriptor, owned (closed by the destructor) unless told
/// otherwise. Pipes are such objects; other libraries may use it for their own descriptors.
class FdObject : public KernelObject {
public:
    FdObject(int fd, bool owned, const char* type = "File");
    ~FdObject() override;
    const char* typeName() const override { return m_type; }
    int hostFd() const override { return m_fd; }

private:
    int m_fd;
    bool m_owned;
    const char* m_type;
};

} // namespace win
