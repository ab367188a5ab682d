// Processes: starting programs with the Windows command-line rules, their exit codes, opening
// processes that are not our children, and command-line splitting.
//
// Programs are named with Windows paths (mapped by win::hostPath: "C:\X\Kindler.exe" is
// <root>/drive_c/X/Kindler.exe) or host paths. A name ending in ".exe" that does not exist is
// also tried without the extension (our programs carry none on Linux). A bare name is searched,
// in this order, in the folder of the running program, <root>/drive_c/Windows/System32,
// <root>/drive_c/Windows and the host's PATH; never in the current folder.
//
// The child's argv is the command line split by CommandLineToArgvW's rules (argv[0] the first
// token, or the program name when that token is empty). Standard handles: with
// STARTF_USESTDHANDLES each inheritable handle (and bInheritHandles TRUE) becomes the child's
// descriptor 0, 1 or 2; a missing one becomes /dev/null. Without it the child shares ours
// (DETACHED_PROCESS: /dev/null). No other handle reaches the child.
//
// Exit codes are the host's 8-bit status read as a signed byte, so a program that ends with -1
// (status 255) reads back as -1 (0xFFFFFFFF), -18 as -18 and so on. A process ended by
// TerminateProcess has the code given there; one killed by a signal has 0xC0000005 (SIGSEGV,
// SIGBUS), 3 (SIGABRT) or 1 (other signals).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/errors.h"
#include "win/handle.h"
#include "win/showcmd.h"
#include "win/thread.h"

namespace win {


// creation flags
inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

// STARTUPINFO flags
inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESIZE = 0x00000002;
inline constexpr DWORD STARTF_USEPOSITION = 0x00000004;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

// process access rights
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_CREATE_THREAD = 0x0002;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
inline constexpr DWORD PROCESS_CREATE_PROCESS = 0x0080;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

/// Starts a program. Fails with ERROR_FILE_NOT_FOUND when it cannot be found,
/// ERROR_ACCESS_DENIED when it may not be run, ERROR_BAD_EXE_FORMAT when it cannot be executed,
/// ERROR_DIRECTORY for a current folder that does not exist. CREATE_SUSPENDED is not offered.
/// `environment` is a Windows environment block (ANSI, or UTF-16 with CREATE_UNICODE_ENVIRONMENT);
/// NULL passes ours. The thread handle is signalled with the process.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);

/// STILL_ACTIVE while the process runs. For a process that is not our child the exit code cannot
/// be learned: after its end this fails with ERROR_NOT_SUPPORTED.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
/// Kills the process (SIGKILL); its exit code becomes `exitCode`. On the current process it ends
/// this process.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
/// Any process of the machine by id (ERROR_INVALID_PARAMETER when there is none). The handle is
/// signalled when the process ends, whether or not it is our child.
HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);
DWORD GetProcessId(HANDLE process);
[[noreturn]] void ExitProcess(UINT exitCode);

// ---- command lines ------------------------------------------------------------------------------
/// Splits a command line the way CommandLineToArgvW does. The first argument is the program:
/// up to the first blank, or inside quotation marks without any escape. The others are separated
/// by blanks and tabs; quotation marks group and are removed; 2n backslashes before a quotation
/// mark give n backslashes and the mark groups, 2n+1 give n backslashes and a literal mark;
/// other backslashes are literal; inside quotation marks "" gives a literal mark. An empty
/// command line gives the path of the running program alone. The result is one LocalFree block.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argc);
/// The same split on UTF-8 text. With programFirst false, every argument follows the rules of
/// the later ones (for a parameter text that holds no program).
std::vector<std::string> splitCommandLine(std::string_view commandLine, bool programFirst = true);
/// Quotes one argument so that splitCommandLine gives it back unchanged.
std::string quoteArgument(std::string_view argument);

} // namespace win
