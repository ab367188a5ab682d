// The profile functions: values of INI files (WIN.INI and private profiles) read and written by
// section and key, in the Win32 shape.
//
// WIN.INI is "win.ini" in the machine's Windows folder (C:\Windows, below the machine root). A
// private profile named without a drive or a leading backslash lies in the Windows folder too,
// as on Windows; other names are mapped with win::hostPath.
//
// Files are ANSI (Windows-1252) text; a UTF-16LE or UTF-8 byte-order mark is honoured when
// reading, and such a file is written back in its own encoding. Lines are "[section]" headers
// and "key=value" pairs; section and key names are compared without regard to case, blanks
// around names and values are dropped, and a value enclosed in matching single or double quotes
// loses them. Lines starting with ";" are comments. The first section and the first key of a
// name win.
#pragma once

#include "win/types.h"

namespace win {

/// Copies the value of section/key into `buffer` (`size` characters with the terminator) and
/// returns its length; a missing file, section or key gives `defaultValue` (NULL: empty) without
/// its trailing blanks (last error ERROR_FILE_NOT_FOUND). A value that does not fit is cut to
/// size - 1 characters (ERROR_MORE_DATA). With a null key: the key names of the section, with a
/// null section: the section names, each followed by a terminator and the list by one more; a
/// list that does not fit is cut and size - 2 is returned.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName);
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size,
                               LPCWSTR fileName);
/// GetPrivateProfileString on WIN.INI.
DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size);
DWORD GetProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size);

/// The value read as a number: optional sign and decimal digits (or "0x" and hex digits), up to
/// the first other character; a missing key gives `defaultValue`, a value without digits 0.
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);
UINT GetProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue);
UINT GetProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue);

/// Sets section/key to `value`, adding the section and the key where missing and creating the
/// file (its folder must exist: ERROR_PATH_NOT_FOUND). A null value deletes the key, a null key
/// the whole section; a null section fails with ERROR_INVALID_PARAMETER. The file is replaced
/// in one step, so a reader sees either the old or the new contents; writers of one folder (any
/// process or thread) take turns, so none loses another's change.
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);
/// WritePrivateProfileString on WIN.INI.
BOOL WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value);
BOOL WriteProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value);

} // namespace win
