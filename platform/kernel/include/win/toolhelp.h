// Process snapshots and process image names, from /proc.
//
// A process's executable name (PROCESSENTRY32::szExeFile) is its Windows image name: the file
// name of its program (/proc/<pid>/exe, or the kernel's short name when that cannot be read)
// passed through this table:
//   chromium, chromium-browser, chrome, google-chrome, google-chrome-stable -> "chrome.exe"
//   firefox, firefox-esr, firefox-bin                                       -> "firefox.exe"
//   msedge, microsoft-edge, microsoft-edge-stable                           -> "msedge.exe"
//   anything else: the name followed by ".exe" ("zorcertupdate" -> "zorcertupdate.exe"),
//   unless it already ends in ".exe".
// The test switch ZORVAK_IMAGE_NAMES (read in test builds only) adds entries before the table, as
// "linuxname=windowsname" pairs separated by ';' (for example "myfakebrowser=chrome.exe").
// The snapshot starts with the Windows idle process "[System Process]" (id 0, its own parent),
// followed by the process named by CreateToolhelp32Snapshot's process id when it runs (Windows
// leaves the order open), then the others. The snapshot takes the list of process ids; the
// details of an entry are read when the walk reaches it, so a walk that stops at the process it
// looks for reads nothing of the others, and a process that ended meanwhile is left out.
//
// Image paths: QueryFullProcessImageName gives the Windows form of the program's path
// (win::windowsPath: "C:\..." inside the machine root, "Z:\..." elsewhere);
// GetProcessImageFileName gives the device form, "\Device\HarddiskVolume<n>\..." with n = 1 for
// A: ... 26 for Z:, and QueryDosDevice("Z:") gives that device back.
#pragma once

#include <string>
#include <string_view>

#include "win/handle.h"

namespace win {

inline constexpr DWORD TH32CS_SNAPHEAPLIST = 0x00000001;
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x00000004;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;
inline constexpr DWORD ERROR_BAD_LENGTH = 24;

struct PROCESSENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    CHAR szExeFile[MAX_PATH];
};
struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32 = PROCESSENTRY32*;
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

/// Only TH32CS_SNAPPROCESS is offered (others fail with ERROR_NOT_SUPPORTED); `processId`, when
/// not 0, is listed first after the idle process. Close with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
/// dwSize must be at least the structure's size (else ERROR_BAD_LENGTH); at the end
/// ERROR_NO_MORE_FILES.
BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

/// The ids of the running processes (0 for the idle process first), as many as fit; `bytesReturned`
/// tells how many bytes were written.
BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);

/// Returns the length copied (without the terminator), 0 on failure (ERROR_INSUFFICIENT_BUFFER
/// when the buffer is too small).
DWORD GetProcessImageFileNameA(HANDLE process, LPSTR imageFileName, DWORD size);
DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR imageFileName, DWORD size);
/// `size` in: buffer size in characters; out: the length without terminator.
BOOL QueryFullProcessImageNameA(HANDLE process, DWORD flags, LPSTR exeName, PDWORD size);
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, PDWORD size);
/// The device of a drive ("C:" ... "Z:") as a double-terminated list; the length written with
/// both terminators, or 0 (ERROR_FILE_NOT_FOUND for a drive that does not exist: drives other
/// than C: and Z: exist when <root>/drive_<letter> does).
DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max);
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max);

/// The Windows image name of a host program name (the table above).
std::string windowsImageName(std::string_view hostProgramName);

} // namespace win
