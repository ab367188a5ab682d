// The suite's plain-text trace: one file a day per component, one line a call, appended by
// every process that loads the component.
//
// File:  <LogDir><module word><yymmdd>.log, e.g. C:\Logs\zorsccsp261216.log
// Line:  "dd/mm/yyyy hh:mm:ss - <program path, 32 columns> (<pid>-<tid>) : <text>"
//
// Settings (HKLM Software\Zorvak\KRN): LogLevel (low byte: 0 errors only, 1 information and
// entry/exit lines, 2 details and hex dumps), LogDir, ErrUrl, CSPpath.
#pragma once

#include "win/types.h"

/// The components' file-name words.
inline constexpr const char* TRACE_MODULE_PROVIDER = "zorsccsp";
inline constexpr const char* TRACE_MODULE_AGENT = "zorcertupdate";
inline constexpr const char* TRACE_MODULE_CONTROL_PANEL = "ControlPanel";

/// Character handling of a component's trace: the provider and the control panel read their
/// settings through the ANSI registry interface; the update agent reads them through the wide
/// interface and converts to the ANSI code page (it has no hex dump).
enum class TraceCharacterMode { Ansi, Wide };

/// Sets the component's file-name word (a constant text that outlives every trace call) and its
/// character handling. Called by the component's start-up before TraceInit.
void TraceSetModule(const char* moduleWord, TraceCharacterMode mode = TraceCharacterMode::Ansi);

/// Reads LogLevel and LogDir; called once per process before the first line.
void TraceInit();

/// The level read by TraceInit.
win::BYTE TraceGetLevel();

/// The log folder read by TraceInit (ends in a backslash unless that did not fit).
const char* TraceGetLogDir();

/// Appends one line with the given text to the day's file. Never reports a failure.
void TraceWrite(const char* text);

// Line writers. Error and critical lines are written at every level; the others only from
// the level given.
void TraceCritical(const char* message);
void TraceFailedCall(const char* name, win::DWORD retCode);
void TraceFailedCallIgnored(const char* name, win::DWORD retCode);
void TraceError(const char* message);
/// Writes " E Out of memory" and returns NTE_NO_MEMORY.
win::DWORD TraceOutOfMemory();
void TraceInfo(const char* message);   // level 1 or more
void TraceDetail(const char* message); // level 2 or more
/// Label, full length and the bytes (at most 5000) in rows of 32; level 2 or more.
void TraceHexDump(const char* label, const void* bytes, int count);
void TraceFailedCallCopy(const char* name, win::DWORD retCode);
void TraceErrorCopy(const char* message);
void TraceInfoCopy(const char* message);
/// The agent's writer for wide messages: a " E %.416s" line of the ANSI form.
void TraceErrorW(const win::WCHAR* message);

/// Formats "<prefix><message>" cut to `precision` characters of message; a longer message is
/// cut and its last three characters become "...". Writes the line when `level` is reached.
/// Used by the line writers and by the entry-point frames (">> ", " > ", " < ").
void TraceShortened(const char* prefix, const char* message, int precision, int minimumLevel);

/// Reads a REG_DWORD-sized value under HKLM: 1 and the value when exactly 4 bytes came back,
/// else 0 with the output untouched.
int GetRegEntryDword(const char* keyPath, const char* valueName, win::DWORD* out);

/// The help address for `name`: the ErrUrl template (default "%s") with its "%s" replaced by
/// the name, cut to 520 characters. `out` holds 521 bytes.
void FormatErrorUrl(const char* name, char* out);

/// Loads a companion library from the CSPpath folder; `buffer` (261 bytes) receives the full
/// path tried. Without CSPpath nothing is loaded (no search order is ever used).
win::HMODULE LoadLibraryFromCspPath(const char* fileName, char* buffer);

/// Copies at most size-1 characters and terminates; a missing source gives an empty text; a
/// missing destination or a size of 0 does nothing.
void ZOR_Utl_StrCopyN(const char* source, char* destination, win::DWORD size);
void ZOR_Utl_StrCopyTrunc(const char* source, char* destination, win::DWORD size);

/// Writes `count` bytes of source into destination in reverse order.
void ReverseBytes(const win::BYTE* source, win::BYTE* destination, win::DWORD count);
