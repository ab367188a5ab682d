// The frame every exported entry point follows: entry, argument, result and exit lines, and the
// way a result code becomes TRUE/FALSE and the thread's last error.
#pragma once

#include <cstdarg>

#include "win/types.h"
#include "win/wincrypt_base.h"

/// ">> name" at level 1 or more.
void TraceEnter(const char* name);
/// " > text" (an argument) at level 1 or more.
void TraceArgument(const char* text);
/// " < text" (a result) at level 1 or more.
void TraceOutput(const char* text);
/// "<< name, ret code is 0x..." at every level for a failure, else at level 1 or more, followed
/// there by a row of 80 "-".
void TraceLeave(const char* name, win::DWORD code);
/// Whether argument and result lines are written at all.
bool TraceEnabled();

void TraceArgumentF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceOutputF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceErrorF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceInfoF(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// "label=0x" and every byte as two hexadecimal digits (the line is cut by the 336 rule).
void TraceArgumentBytes(const char* label, const win::BYTE* bytes, win::DWORD length);
void TraceOutputBytes(const char* label, const win::BYTE* bytes, win::DWORD length);

/// The log call-back handed to the registry readers of the renewal decision: level 1 writes an
/// error line, level 2 a critical line, any other level an information line.
void ProviderLogCallback(const char* text, int level);

/// One call of an entry point: writes the entry line on construction; finish() writes the exit
/// line, sets the last error on failure and gives TRUE or FALSE.
class EntryFrame {
public:
    explicit EntryFrame(const char* name);
    EntryFrame(const EntryFrame&) = delete;
    EntryFrame& operator=(const EntryFrame&) = delete;

    const char* name() const { return m_name; }
    win::BOOL finish(win::DWORD code);

private:
    const char* m_name;
};

/// The frame's check of the context handle: clears the extended error of the previous call.
/// 0, or the code the call ends with (NTE_FAIL after the failed-call line).
win::DWORD CleanExtendedErrorChecked(win::HCRYPTPROV hProv);
