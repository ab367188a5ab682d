// Facts about the user, the computer and the Windows session the process runs in.
//
// Test switches (win/test_switch.h: environment variables read on every call, in test builds
// only; the programs users run always get the defaults):
//   ZORVAK_USER_NAME            the Windows user name (default: the host's login name)
//   ZORVAK_COMPUTER_NAME        the computer name (default: the host name up to its first ".");
//                               given upper-cased and cut to 15 characters, as NetBIOS names are
//   ZORVAK_SESSION_ID           the logon session id of a process (default 1)
//   ZORVAK_CONSOLE_SESSION_ID   the active console session (default: this process's session)
//   ZORVAK_REMOTE_SESSION       "1": the process runs in a remote desktop session (default no)
//   ZORVAK_OS_VERSION           "major.minor.build" the system reports (default 10.0.19045)
//   ZORVAK_OS_SERVICE_PACK      the service-pack text (default empty)
//   ZORVAK_SCREEN_SIZE          "<width>x<height>" of the primary screen (default: unknown, 0)
#pragma once

#include "win/types.h"

namespace win {

inline constexpr DWORD UNLEN = 256;
inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

/// The user name. `*size` holds the buffer's size in characters; on success it becomes the
/// characters written including the terminator. Too small: FALSE, ERROR_INSUFFICIENT_BUFFER and
/// `*size` = the size needed (with the terminator).
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);

/// The computer name. On success `*size` becomes the length without the terminator. Too small:
/// FALSE, ERROR_BUFFER_OVERFLOW (111) and `*size` = the size needed (with the terminator).
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

/// The session of a process: ZORVAK_SESSION_ID of its environment (of this process, or as the
/// other process was started), default 1. FALSE with ERROR_INVALID_PARAMETER for no such process.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
/// The session attached to the physical console.
DWORD WTSGetActiveConsoleSessionId();

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
inline constexpr int SM_REMOTESESSION = 0x1000;
/// SM_REMOTESESSION, the screen size and the icon size; 0 for any other index.
int GetSystemMetrics(int index);

// ---- system version -------------------------------------------------------------------------
inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using RTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW;
using NTSTATUS = LONG;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);

/// Fills the record; dwOSVersionInfoSize must be sizeof(OSVERSIONINFOA) or sizeof(OSVERSIONINFOEXA)
/// (the record may be an OSVERSIONINFOEX passed as OSVERSIONINFO), else FALSE with
/// ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExA(OSVERSIONINFOA* info);
BOOL GetVersionExW(OSVERSIONINFOW* info);
/// The same version, never reduced for compatibility.
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info);
/// Low byte major, next byte minor, high word the build (below 0x8000 for NT).
DWORD GetVersion();

} // namespace win
