// A small INI library: a package of INI text (from a memory buffer, or from the first readable
// file of a path list, optionally held locked while open), sections selected by name and values
// read by key, with a fixed table of result codes and messages.
#pragma once

#include <cstddef>

struct IniPackage;

inline constexpr int INI_OK = 0;
inline constexpr int INI_SYNTAX = 1;
inline constexpr int INI_NOT_OPEN = 2;
inline constexpr int INI_NOT_FOUND = 3;
inline constexpr int INI_NO_SECTION = 4;
inline constexpr int INI_TOO_LARGE = 5;
inline constexpr int INI_BAD_SYNTAX = 6;
inline constexpr int INI_NOT_WRITABLE = 7;
inline constexpr int INI_SECTION_EXISTS = 8;
inline constexpr int INI_SYSTEM = 9;
inline constexpr int INI_NO_MEMORY = 10;

/// IniOpen with a memory buffer.
int IniOpenBuffer(IniPackage** out, const char* buffer, std::size_t size);
/// Opens a package from the buffer, or (without one) from the first readable file of the
/// ";"-separated path list (else $ZOR_CFG, else "/zortool/etc/zor.ini:/etc/zor/zor.ini"). With
/// lock, the file stays open and locked until the package is closed. 0, 1 (syntax errors in
/// header lines), 9 or 10.
int IniOpen(IniPackage** out, const char* pathList, const char* buffer, std::size_t size, bool lock);
/// 0, 1 (the section's lines have syntax errors; it is still usable), 2, 3 or 10.
int IniSelectSection(IniPackage* package, const char* name);
/// Copies the value of the first line of the current section with exactly this key. 0, 2, 3, 4
/// or 5 (value and terminator do not fit).
int IniGetValue(IniPackage* package, const char* key, char* out, std::size_t size);
/// Closes the package (saving it first when it was changed and save is set). 0 or the save's
/// result.
int IniClose(IniPackage* package, bool save);
/// The message of the last operation.
const char* IniLastMessage(const IniPackage* package);

/// Writes the package back to the file it was read from, through "<path>.tmp", keeping ten
/// numbered backups. 0 or 9.
int IniSave(IniPackage* package);
/// Rotates the numbered backups of a path (".1" newest to ".<count>" oldest). 0 or -1.
int IniRotateBackups(const char* path, int level, int count, bool copyMode);
/// Copies a file (the target is created with permissions 0660). 0 or -1.
int IniCopyFile(const char* source, const char* target);

/// Decodes one line of Base64 into a new buffer (free()) with a zero byte after the data.
/// 1, or 0 when nothing decodes.
int Base64Decode(const char* text, unsigned char** out, std::size_t* outLength);
