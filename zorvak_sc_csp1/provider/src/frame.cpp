/*
 * Writes the trace lines around provider entry points and turns a result code into the BOOL and
 * last error the caller sees. An EntryFrame traces the entry when built, and finish() traces the
 * exit before it sets the last error. The argument and result helpers in between format their text
 * only while tracing is on; error text and failed exits are passed on whatever the level. No level
 * is stored here: it is asked for again on each call.
 */
#include "frame.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "win/errors.h"
#include "zorvak/csp/handle_tables.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

constexpr int kArgumentPrecision = 336;

std::string vformat(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It runs on a copy because a va_list cannot be walked twice,
    // and the second pass needs the original.
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0)
        return {};
    // One byte more than the text, since vsnprintf also writes a terminating NUL. "hProv=%lu" with
    // 7 needs 7 characters, so 8 bytes are allocated and the resize drops the NUL.
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(needed));
    return text;
}

std::string hexLine(const char* label, const BYTE* bytes, DWORD length)
{
    std::string line(label);
    line += "=0x";
    // Only what can show in the line is formatted.
    DWORD shown = length < kArgumentPrecision ? length : kArgumentPrecision;
    static const char digits[] = "0123456789ABCDEF";
    // A null pointer leaves just "label=0x". The high half of a byte comes first: 0x3A gives '3',
    // then 'A'.
    for (DWORD i = 0; bytes && i < shown; ++i) {
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 0x0F];
    }
    return line;
}

} // namespace

bool TraceEnabled()
{
    return TraceGetLevel() != 0;
}

void TraceEnter(const char* name)
{
    TraceShortened(">> ", name, 160, 1);
}

void TraceArgument(const char* text)
{
    TraceShortened(" > ", text, kArgumentPrecision, 1);
}

void TraceOutput(const char* text)
{
    TraceShortened(" < ", text, kArgumentPrecision, 1);
}

void TraceLeave(const char* name, DWORD code)
{
    // DllMain returns TRUE or FALSE, so there 0 is the failure. Elsewhere 0 is success, and
    // ERROR_NO_MORE_ITEMS is the normal end of an enumeration.
    bool failed = std::strncmp(name ? name : "", "DllMain", 7) == 0 ? code == 0
                                                                     : code != 0 && code != ERROR_NO_MORE_ITEMS;
    bool verbose = TraceGetLevel() >= 1;
    if (!failed && !verbose)
        return;
    char line[64 + 32 + 82 + 1];
    int n = std::snprintf(line, sizeof line, "<< %.32s, ret code is 0x%08lX", name ? name : "",
                          static_cast<unsigned long>(code));
    // The text has at most 3 + 32 + 16 + 8 = 59 characters; with the newline, 80 dashes and the
    // NUL it still fits the 179 bytes.
    if (verbose && n > 0 && static_cast<std::size_t>(n) + 81 < sizeof line) {
        line[n] = '\n';
        std::memset(line + n + 1, '-', 80);
        line[n + 81] = '\0';
    }
    TraceWrite(line);
}

void TraceArgumentF(const char* format, ...)
{
    if (!TraceEnabled())
        return;
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    TraceArgument(text.c_str());
}

void TraceOutputF(const char* format, ...)
{
    if (!TraceEnabled())
        return;
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    TraceOutput(text.c_str());
}

void TraceErrorF(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    TraceError(text.c_str());
}

void TraceInfoF(const char* format, ...)
{
    if (!TraceEnabled())
        return;
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    TraceInfo(text.c_str());
}

void TraceArgumentBytes(const char* label, const BYTE* bytes, DWORD length)
{
    if (TraceEnabled())
        TraceArgument(hexLine(label, bytes, length).c_str());
}

void TraceOutputBytes(const char* label, const BYTE* bytes, DWORD length)
{
    if (TraceEnabled())
        TraceOutput(hexLine(label, bytes, length).c_str());
}

void ProviderLogCallback(const char* text, int level)
{
    if (level == 1)
        TraceError(text);
    else if (level == 2)
        TraceCritical(text);
    else
        TraceInfo(text);
}

// The pointer is kept, not the text, so the name must outlive the frame; a string literal does.
EntryFrame::EntryFrame(const char* name) : m_name(name)
{
    TraceEnter(name);
}

BOOL EntryFrame::finish(DWORD code)
{
    TraceLeave(m_name, code);
    if (code != 0) {
        // Set after the exit line, so nothing done while tracing can overwrite it. On success the
        // last error is left as it was.
        SetLastError(code);
        return FALSE;
    }
    return TRUE;
}

DWORD CleanExtendedErrorChecked(HCRYPTPROV hProv)
{
    int rc = CryptProv_CleanExtendedError(hProv);
    // The RECORD_ code goes to the trace alone; the caller of the entry point sees NTE_FAIL for
    // all of them.
    if (rc != 0) {
        TraceFailedCall("CryptProv_CleanExtendedError", static_cast<DWORD>(rc));
        return NTE_FAIL;
    }
    return 0;
}
