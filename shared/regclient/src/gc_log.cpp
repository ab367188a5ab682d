/*
 * Formats log lines to their full length for the caller's callback and passes on the crypto
 * library's queued errors the same way.
 */
#include "zorvak/gc_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include <openssl/err.h>

void GcLog(const GcLogHandler* log, int level, const char* format, ...)
{
    if (log == nullptr || log->callback == nullptr)
        return;
    va_list args;
    va_start(args, format);
    // Measuring uses up an argument list, so the first pass works on a copy and the second on the
    // original.
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        return;
    }
    std::vector<char> text(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    log->callback(log->userData, text.data(), level);
}

void GcLogCryptoErrors(const GcLogHandler* log, int level)
{
    const char* file = nullptr;
    int line = 0;
    unsigned long code;
    // Each call removes one entry, so the queue is emptied even when the handler is silent.
    while ((code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        GcLog(log, level, "%s:%s:%d", text, file ? file : "", line);
    }
}
