// Starting documents, programs and addresses through the shell, and elevated runs.
//
// Verbs "open" (or none) and "runas", compared without regard to case; others fail with
// ERROR_NO_ASSOCIATION. "runas" obeys the machine's elevation policy: environment
// ZORVAK_ELEVATION=allow (default) or refuse (a test switch, read in test builds only), or
// setElevationPolicy in this process. Refused,
// the call fails with ERROR_CANCELLED as when the user declines the prompt; allowed, the started
// program gets ZORVAK_ELEVATED=1 in its environment (which only a private machine of a test build
// believes; on an installed machine elevation is being root).
//
// Where the request goes, first match wins:
// 1. an in-process hook set with setShellExecuteHook: it gets the request and returns a Win32
//    code (0 = started); no process handle is given back;
// 2. the program named by the test switch ZORVAK_SHELL_OPEN (test builds only): it is started with four
//    arguments, verb (lower case), file, parameters and folder (empty texts where absent), and
//    its process is the one handed back;
// 3. a program (found as CreateProcess finds one; a file quoted as "\"...\"" is unquoted): it is
//    started with the parameters split by the Windows rules, in the folder given;
//    ("explorer" or "explorer.exe", when no such program exists, opens the folder named by the
//    parameters with xdg-open, as the Windows shell's folder window would);
// 4. an address (a scheme of two or more letters followed by ':') or an existing file or folder:
//    xdg-open on it;
// 5. otherwise ERROR_FILE_NOT_FOUND.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "win/handle.h"
#include "win/showcmd.h"

namespace win {

inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

inline constexpr ULONG SEE_MASK_DEFAULT = 0x00000000;
inline constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
inline constexpr ULONG SEE_MASK_NOASYNC = 0x00000100;
inline constexpr ULONG SEE_MASK_FLAG_DDEWAIT = 0x00000100;
inline constexpr ULONG SEE_MASK_DOENVSUBST = 0x00000200;
inline constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400;
inline constexpr ULONG SEE_MASK_UNICODE = 0x00004000;
inline constexpr ULONG SEE_MASK_NO_CONSOLE = 0x00008000;

// ShellExecute's results: > 32 on success, else one of these.
inline constexpr INT_PTR SE_ERR_FNF = 2;
inline constexpr INT_PTR SE_ERR_PNF = 3;
inline constexpr INT_PTR SE_ERR_ACCESSDENIED = 5;
inline constexpr INT_PTR SE_ERR_OOM = 8;
inline constexpr INT_PTR SE_ERR_SHARE = 26;
inline constexpr INT_PTR SE_ERR_NOASSOC = 31;

struct SHELLEXECUTEINFOA {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCSTR lpVerb;
    LPCSTR lpFile;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIconOrMonitor;
    HANDLE hProcess;
};
struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIconOrMonitor;
    HANDLE hProcess;
};
using LPSHELLEXECUTEINFOA = SHELLEXECUTEINFOA*;
using LPSHELLEXECUTEINFOW = SHELLEXECUTEINFOW*;

/// TRUE when started; with SEE_MASK_NOCLOSEPROCESS hProcess receives the started process (NULL
/// when none was started, e.g. by a hook). FALSE sets the last error and hInstApp (SE_ERR_*).
BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info);
BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info);
/// A value above 32 on success, else an SE_ERR_ code (ERROR_CANCELLED gives SE_ERR_ACCESSDENIED).
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int showCmd);
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        int showCmd);

/// One shell request, in UTF-8, as a hook sees it.
struct ShellRequest {
    std::string verb; ///< lower case; "open" when none was given
    std::string file;
    std::string parameters;
    std::string directory;
    int show = SW_SHOWNORMAL;
    bool elevated = false; ///< "runas" that the policy allowed
};
using ShellExecuteHook = std::function<DWORD(const ShellRequest&)>;
/// Installs (or with an empty function removes) the in-process hook.
void setShellExecuteHook(ShellExecuteHook hook);

enum class ElevationPolicy { Allow, Refuse };
/// Overrides ZORVAK_ELEVATION for this process; std::nullopt returns to the environment.
void setElevationPolicy(std::optional<ElevationPolicy> policy);
ElevationPolicy elevationPolicy();

} // namespace win
