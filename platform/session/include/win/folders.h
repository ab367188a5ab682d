// Known folders of the user and the machine, as Windows paths below the machine root.
//
//   CSIDL_PROFILE              C:\Users\<user>
//   CSIDL_APPDATA              C:\Users\<user>\AppData\Roaming
//   CSIDL_LOCAL_APPDATA        C:\Users\<user>\AppData\Local
//   CSIDL_DESKTOP(DIRECTORY)   C:\Users\<user>\Desktop
//   CSIDL_PERSONAL             C:\Users\<user>\Documents
//   CSIDL_FAVORITES            C:\Users\<user>\Favorites
//   CSIDL_COMMON_APPDATA       C:\ProgramData
//   CSIDL_PROGRAM_FILES        C:\Program Files
//   CSIDL_PROGRAM_FILESX86     C:\Program Files (x86)
//   CSIDL_PROGRAM_FILES_COMMON C:\Program Files\Common Files
//   CSIDL_WINDOWS              C:\Windows
//   CSIDL_SYSTEM               C:\Windows\System32
// <user> is the user name of win/session.h. The user's temporary folder is
// C:\Users\<user>\AppData\Local\Temp. A folder is created (with its parents) when it is asked for.
#pragma once

#include <filesystem>
#include <string>

#include "win/types.h"

namespace win {

inline constexpr int CSIDL_DESKTOP = 0x0000;
inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr int CSIDL_FAVORITES = 0x0006;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_PROFILE = 0x0028;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

/// Writes the folder's Windows path (at most MAX_PATH characters with the terminator) into
/// `path`. S_OK, or E_INVALIDARG for an unknown CSIDL, E_FAIL when the folder cannot be made.
/// `owner` and `token` are not used.
HRESULT SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags, LPSTR path);
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);

/// "C:\Windows\System32" and "C:\Windows": the length without the terminator, or the size
/// needed with it when `size` is too small.
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);

/// The Windows path of a known folder (empty for an unknown CSIDL), created on the way.
std::string knownFolder(int csidl);
/// The user's temporary folder, Windows form without a trailing backslash, created on the way.
std::string userTempFolder();

} // namespace win
