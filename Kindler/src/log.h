// The wizard's daily log: one file "yyyymmdd_<name>.log" in the log folder, one line per call
// of log_write whose level is at most the configured level. Process-wide state; lines of
// several threads never mix.
#pragma once

#include <cstdarg>

/// Opens the log. folder and name may be null (then "./" and "log"). Returns 0 when the file
/// is open, 1 otherwise (later writes then do nothing).
int log_init(const char* folder, const char* name, int level, const char* module);

/// Writes "hh:mm:ss [pid] [tid] code module leveltext message\n" when level is at most the
/// configured level; the line holds at most 501 characters before its line feed.
void log_write(int level, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_vwrite(int level, int code, const char* format, va_list args);

/// The format followed by "              --- %s %s(%d)"; the caller adds the function name, the
/// source file and the line after its own arguments. Returns one shared buffer; an empty or
/// overlong (more than 995 characters) format gives "".
const char* log_with_location(const char* format);

// Codes the wizard passes with its lines.
inline constexpr int LOG_CODE_INFO = 0;
inline constexpr int LOG_CODE_HTTPS = 20001;
inline constexpr int LOG_CODE_CARD = 20003;
inline constexpr int LOG_CODE_HTTPS_SETUP = 20004;
inline constexpr int LOG_CODE_KEY_HASH = 20005;
inline constexpr int LOG_CODE_SIGNING = 20007;
inline constexpr int LOG_CODE_ACTIVATION = 20008;
