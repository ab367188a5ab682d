// Small helpers shared by the card access sources.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "zorvak/trace.h"

namespace zorvak::card {

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

/// Copies at most size - 1 bytes of a field that may lack a terminator, and terminates.
inline void CopyBounded(char* destination, std::size_t size, const char* source, std::size_t sourceLength)
{
    if (!destination || size == 0) {
        return;
    }
    std::size_t n = 0;
    while (n + 1 < size && n < sourceLength && source[n] != '\0') {
        destination[n] = source[n];
        ++n;
    }
    destination[n] = '\0';
}

/// Zeroes secrets in a way the compiler keeps.
inline void SecureZero(void* data, std::size_t size)
{
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size--) {
        *p++ = 0;
    }
}

} // namespace zorvak::card
