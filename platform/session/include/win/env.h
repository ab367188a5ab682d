// Environment variables the way Windows sees them, and temporary files.
//
// Names are compared without regard to case ("Path", "PATH" and "path" are one variable; a
// variable set under another case of an existing name replaces that one). A Windows variable
// that the process's environment lacks is answered from the machine:
//   APPDATA, LOCALAPPDATA, USERPROFILE, TEMP, TMP, PROGRAMDATA, ALLUSERSPROFILE, ProgramFiles,
//   ProgramFiles(x86), CommonProgramFiles, SystemRoot, windir, SystemDrive, HOMEDRIVE, HOMEPATH,
//   USERNAME, COMPUTERNAME, PUBLIC
// (the folders of win/folders.h). Values are UTF-8 in the host environment; the ANSI forms
// convert to and from Windows-1252.
#pragma once

#include <optional>
#include <string>

#include "win/types.h"

namespace win {

/// The value's length without the terminator when it fits into `size` characters; otherwise
/// the size needed with the terminator (buffer untouched). 0 with ERROR_ENVVAR_NOT_FOUND when
/// the variable does not exist (0 with no error for an empty value).
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
/// Sets the variable; a null value removes it. FALSE with ERROR_INVALID_PARAMETER for an empty
/// name or one holding "=" after its first character.
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

/// Replaces every %NAME% by the variable's value; an unknown name, and a "%" without its
/// closing "%", stay as they are. Returns the size of the result in characters with the
/// terminator; when that is more than `size` nothing is written (so `size` 0 asks for the size).
/// 0 on failure.
DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size);
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

/// Expands %NAME% references in place (the shell's form). When the result with its terminator
/// fits into `size` characters: MAKELONG(length, TRUE); otherwise the text stays as it was and
/// the answer is MAKELONG(size, FALSE).
DWORD DoEnvironmentSubstA(LPSTR text, UINT size);
DWORD DoEnvironmentSubstW(LPWSTR text, UINT size);

/// The temporary folder with a trailing backslash: TMP, else TEMP, else the user's temporary
/// folder of the machine (created when missing). The length without terminator, or the size
/// needed with it when `size` is too small.
DWORD GetTempPathA(DWORD size, LPSTR buffer);
DWORD GetTempPathW(DWORD size, LPWSTR buffer);

/// Forms "<path>\<first 3 characters of prefix><hex number>.tmp" into `tempFileName` (MAX_PATH
/// characters). With `unique` 0 the number is chosen and the file created empty and exclusively
/// (never an existing file; another number is tried until one is free); the number is returned.
/// With a non-zero `unique` the name is only formed. 0 on failure (ERROR_DIRECTORY (267) when
/// the folder does not exist, ERROR_FILE_EXISTS when every number is taken,
/// ERROR_BUFFER_OVERFLOW (111) when the name is too long).
UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName);
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);

/// The value in UTF-8 (with the machine answers above), or nothing.
std::optional<std::string> environmentValue(const std::string& name);
/// ExpandEnvironmentStrings over UTF-8 text.
std::string expandEnvironment(const std::string& text);

} // namespace win
