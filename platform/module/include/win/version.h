// Version information of the suite's programs and libraries, in the Windows shape.
//
// The build stamps it into a deliverable with
//     zorvak_version_info(<target> FILE_VERSION 6.1.2.3 PRODUCT_VERSION 6.1.2.3
//                         DESCRIPTION "Branding library" [COMPANY ...] [PRODUCT_NAME ...]
//                         [COPYRIGHT ...] [INTERNAL_NAME ...] [ORIGINAL_FILENAME ...]
//                         [COMMENTS ...] [LANGUAGE 0409] [CODEPAGE 04b0])
// (or a VERSIONINFO statement in a resource script, see win/resources.h). The block has the
// layout Windows gives it: a VS_FIXEDFILEINFO with its signature 0xFEEF04BD, one string table
// "StringFileInfo\<language><code page>" and "VarFileInfo\Translation".
#pragma once

#include "win/types.h"

namespace win {

struct VS_FIXEDFILEINFO {
    DWORD dwSignature; // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
inline constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
inline constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003F;
inline constexpr DWORD VS_FF_DEBUG = 0x00000001;
inline constexpr DWORD VS_FF_PRERELEASE = 0x00000002;
inline constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
inline constexpr DWORD VFT_UNKNOWN = 0;
inline constexpr DWORD VFT_APP = 1;
inline constexpr DWORD VFT_DLL = 2;

/// The size of buffer GetFileVersionInfo needs for the file, 0 when the file has no version
/// information (last error ERROR_RESOURCE_DATA_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND) or cannot
/// be found (ERROR_FILE_NOT_FOUND). A bare name or relative path is found like a library
/// (win/module.h); the file is read, never loaded. `handle` (may be null) receives 0.
DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle);
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
/// Copies the version information into `data` (`size` bytes, from GetFileVersionInfoSize).
BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD size, LPVOID data);
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size, LPVOID data);

/// Looks a value up in a block from GetFileVersionInfo: "\" gives the VS_FIXEDFILEINFO,
/// "\VarFileInfo\Translation" the language and code-page pairs (WORD pairs; length in bytes),
/// "\StringFileInfo\040904b0\FileVersion" and the like a text (length in characters with the
/// terminator). Keys are compared without regard to case. The ANSI form gives Windows-1252 texts
/// (it needs the whole buffer GetFileVersionInfoSize asked for). FALSE when there is no such
/// value or the block is damaged.
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length);
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

} // namespace win
