// Files and folders by Windows path (or host path): attributes, folders, delete, copy, move and
// folder listings. Paths are mapped with win::hostPath; names keep the letter case they have on
// disk (no case-insensitive lookup).
//
// Attributes: FILE_ATTRIBUTE_DIRECTORY for folders, FILE_ATTRIBUTE_ARCHIVE for files,
// FILE_ATTRIBUTE_READONLY when the owner may not write, FILE_ATTRIBUTE_HIDDEN for names starting
// with ".". As on Windows, a read-only file cannot be deleted or overwritten until
// SetFileAttributes clears FILE_ATTRIBUTE_READONLY.
//
// Symbolic links are reparse points, as on Windows: GetFileAttributes and the folder listings
// describe the link itself, not what it names (FILE_ATTRIBUTE_REPARSE_POINT, with
// FILE_ATTRIBUTE_DIRECTORY when it names a folder), SetFileAttributes leaves what it names
// alone, RemoveDirectory removes a link to a folder and DeleteFile any link; none of them
// reaches through the link.
#pragma once

#include "win/time.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
/// dwReserved0 of a listing entry that is a symbolic link.
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

struct SECURITY_ATTRIBUTES;

/// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND) when missing.
DWORD GetFileAttributesA(LPCSTR path);
DWORD GetFileAttributesW(LPCWSTR path);
/// Only FILE_ATTRIBUTE_READONLY changes anything (the write permissions); the others are taken.
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);

/// One folder (the parent must exist): ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryA(LPCSTR path, SECURITY_ATTRIBUTES* security);
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security);
/// An empty folder: ERROR_DIR_NOT_EMPTY, ERROR_FILE_NOT_FOUND, ERROR_DIRECTORY (267) for a file.
BOOL RemoveDirectoryA(LPCSTR path);
BOOL RemoveDirectoryW(LPCWSTR path);
/// A file: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (read-only or a folder).
BOOL DeleteFileA(LPCSTR path);
BOOL DeleteFileW(LPCWSTR path);
/// Copies the contents and the read-only state. With `failIfExists` an existing target gives
/// ERROR_FILE_EXISTS; a read-only target gives ERROR_ACCESS_DENIED.
BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL failIfExists);
BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists);
/// Renames a file or folder; an existing target needs MOVEFILE_REPLACE_EXISTING (else
/// ERROR_ALREADY_EXISTS); another file system needs MOVEFILE_COPY_ALLOWED (files only).
BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags);
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

/// Lists a folder: "<folder>\<pattern>" with "*" and "?" compared without regard to case ("*.*"
/// matches every name). "." and ".." come first, as on Windows, then the names in sorted order.
/// Times are UTC FILETIMEs. INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (nothing matches) or
/// ERROR_PATH_NOT_FOUND (no such folder). Close with FindClose.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
/// FALSE with ERROR_NO_MORE_FILES at the end.
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

} // namespace win
