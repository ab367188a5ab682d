// Libraries (modules) in the Windows shape: loading by name or path, exports, reference counts,
// module handles and file names.
//
// A Windows library name maps onto a Linux shared object. For a name whose extension is ".dll"
// (any letter case), or that has no extension at all (".dll" is then assumed, as Windows does),
// the candidates in a folder are, in this order and each compared without regard to case:
//     Name.dll      the name as given (a shared object installed under its Windows name)
//     libName.so    the name CMake gives a SHARED or MODULE library target "Name"
//     Name.so
// A name with another extension (".so", ".cpl", ...) is looked for as given, without regard to
// case. When several files of a folder match a candidate, the one spelled exactly as asked wins.
//
// A name that holds a path (a "\" or "/", or a drive letter) names its folder: a Windows path is
// mapped with win::hostPath (so "C:\Program Files\Zorvak\x.dll" lies below the machine root), a
// path starting with "/" is a host path. A relative path and a bare name are searched for, in
// this order (the current directory is never searched):
//   1. the folder of the program (the running executable);
//   2. the folder set with SetDllDirectoryA/W, when one is set;
//   3. C:\Windows\System32 and C:\Windows of the machine;
//   4. the suite's install folders C:\Program Files\Zorvak and C:\Program Files (x86)\Zorvak;
//   5. in test builds only, the host folders listed in the test switch ZORVAK_DLL_PATH
//      (separated by ":"), which stands in for the PATH step of Windows.
// Built-in libraries (registerBuiltinLibrary) come before all of this. A bare name that matches
// a library this process already loaded (by its file name or by the
// Windows name it was first asked by) gives that library again, as on Windows.
//
// Module handles are opaque; every LoadLibrary of a library returns the same handle and adds one
// reference, FreeLibrary drops one, and the last one unloads it. A library may export
//     extern "C" win::BOOL DllMain(win::HINSTANCE, win::DWORD reason, win::LPVOID reserved);
// which is called with DLL_PROCESS_ATTACH on its first load into the process (a FALSE answer
// is followed at once by DLL_PROCESS_DETACH, the library is unloaded again and LoadLibrary fails
// with ERROR_DLL_INIT_FAILED) and with
// DLL_PROCESS_DETACH when its last reference is freed. Thread attach and detach are not sent.
//
// GetModuleFileName gives the Windows form (win::windowsPath) of the shared object's real path,
// e.g. "C:\Program Files\Zorvak\libstockLivery.so"; for the program, of the executable.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "win/types.h"

#ifndef WINAPI
#define WINAPI
#endif
#ifndef APIENTRY
#define APIENTRY
#endif
#ifndef CALLBACK
#define CALLBACK
#endif

namespace win {

/// An exported function as GetProcAddress gives it; cast it to the real type (this type, unlike
/// Windows' INT_PTR (*)(), casts to any function type without a -Wcast-function-type warning).
using FARPROC = void (*)();

// ---- DllMain reasons ------------------------------------------------------------------------
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// ---- LoadLibraryEx flags --------------------------------------------------------------------
inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;    // loaded, DllMain not called
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;       // resources only, no code
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;  // accepted, no effect
inline constexpr DWORD LOAD_IGNORE_CODE_AUTHZ_LEVEL = 0x00000010;   // accepted, no effect
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020; // resources only, no code
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100; // the folder of a full path
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x00000400;  // the SetDllDirectory folder
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000; // application, user, system32

// ---- GetModuleHandleEx flags ---------------------------------------------------------------
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

/// Loads a library (see the header comment for names and the search order). Failure: nullptr
/// with ERROR_MOD_NOT_FOUND (no such file), ERROR_BAD_EXE_FORMAT (not a loadable shared object),
/// ERROR_DLL_INIT_FAILED (DllMain answered FALSE) or ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryW(LPCWSTR fileName);
/// `file` must be nullptr. With LOAD_LIBRARY_AS_DATAFILE(_EXCLUSIVE) or
/// LOAD_LIBRARY_AS_IMAGE_RESOURCE the library's code is not loaded: only its resources can be
/// used (GetProcAddress fails on such a handle), which is how a resource-only library is read.
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);

/// Drops one reference; the last one calls DllMain(DLL_PROCESS_DETACH) and unloads the library.
/// FALSE with ERROR_INVALID_HANDLE for a handle that is not a loaded library (also the program).
BOOL FreeLibrary(HMODULE module);

/// An exported function or variable by name. By ordinal (a name below 0x10000) there is nothing
/// to find: nullptr with ERROR_PROC_NOT_FOUND, as for an unknown name. nullptr with
/// ERROR_INVALID_HANDLE for a bad handle.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

/// The program itself for nullptr; else a library this process has loaded (by LoadLibrary or by
/// GetModuleHandleEx), named by its file name, the Windows name it was asked by or its path.
/// Adds no reference. nullptr with ERROR_MOD_NOT_FOUND when not loaded.
HMODULE GetModuleHandleA(LPCSTR moduleName);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
/// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `moduleName` is an address inside the module
/// (its own code or data), which also finds libraries the dynamic linker loaded; without
/// UNCHANGED_REFCOUNT a reference is added (free it with FreeLibrary); PIN keeps it for good.
BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module);
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

/// The module's path in Windows form. Returns the length without the terminator; when `size` is
/// too small the text is cut to size-1 characters, terminated, `size` is returned and the last
/// error is ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_MOD_NOT_FOUND for an unknown handle.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

/// Sets (or with nullptr clears; with "" also clears) the process's extra library folder,
/// searched right after the program's folder. A Windows or a host path.
BOOL SetDllDirectoryA(LPCSTR pathName);
BOOL SetDllDirectoryW(LPCWSTR pathName);
/// Windows size rules: the length without terminator, or the size needed with it.
DWORD GetDllDirectoryA(DWORD size, LPSTR buffer);
DWORD GetDllDirectoryW(DWORD size, LPWSTR buffer);

// ---- platform helpers ---------------------------------------------------------------------------

/// The host folders searched for a bare library name, in order (see the header comment).
std::vector<std::filesystem::path> librarySearchFolders();
/// The host file a library name stands for in one folder (see the header comment), or empty.
std::filesystem::path findLibraryInFolder(const std::filesystem::path& folder, const std::string& windowsName);
/// The host file LoadLibrary would load for a name (UTF-8 or ANSI name as given), or empty.
std::filesystem::path resolveLibraryPath(const std::string& fileName);
/// The host path of a module (the executable for nullptr), or empty for a bad handle.
std::filesystem::path moduleHostPath(HMODULE module);

/// Makes a platform library known under the file name of the Windows system library it stands
/// in for (e.g. "kernel32.dll"), for code that loads such a library at run time and looks its
/// functions up by name. LoadLibrary (by bare name or as C:\Windows\System32\<name>, before any
/// search) and GetModuleHandle find it, GetProcAddress gives the exports listed (several calls
/// add to them), GetModuleFileName says C:\Windows\System32\<name>, and FreeLibrary leaves it.
/// Exports are given as `reinterpret_cast<win::FARPROC>(&function)`.
void registerBuiltinLibrary(const std::string& fileName, const std::vector<std::pair<std::string, FARPROC>>& exports);

/// GetProcAddress with the cast done: `auto f = win::procAddress<int (*)(int)>(lib, "name");`
template <typename F>
F procAddress(HMODULE module, LPCSTR procName)
{
    return reinterpret_cast<F>(GetProcAddress(module, procName));
}

} // namespace win
