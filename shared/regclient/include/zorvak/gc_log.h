// The log handler of the certificate registration client: every routine of the layer reports
// through it. Levels: 3 error; 0, 1 and 2 always written; -1 trace; -2 detail.
#pragma once

using GcLogCallback = void (*)(void* userData, const char* text, int level);

struct GcLogHandler {
    GcLogCallback callback;
    void* userData;
};

inline constexpr int GC_LOG_ERROR = 3;
inline constexpr int GC_LOG_TRACE = -1;
inline constexpr int GC_LOG_DETAIL = -2;

/// printf-style line to the handler; a handler without callback (or none) silences the layer.
void GcLog(const GcLogHandler* log, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/// Drains the crypto library's error queue, one "%s:%s:%d" line (text, file, line) per error.
void GcLogCryptoErrors(const GcLogHandler* log, int level);
