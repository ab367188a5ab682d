// SYSTEMTIME and FILETIME, local and UTC time, tick counts, and a clock that tests can set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "win/types.h"

namespace win {

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

void GetSystemTime(SYSTEMTIME* utc);
void GetLocalTime(SYSTEMTIME* local);
void GetSystemTimeAsFileTime(FILETIME* utc);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
DWORD GetTickCount();
ULONGLONG GetTickCount64();

/// 100-ns intervals since 1601-01-01 UTC, as one number.
std::uint64_t fileTimeToU64(const FILETIME& ft);
FILETIME u64ToFileTime(std::uint64_t value);
/// Seconds since 1970-01-01 UTC and back.
std::int64_t fileTimeToUnix(std::uint64_t fileTime);
std::uint64_t unixToFileTime(std::int64_t unixSeconds);

/// Where the platform takes the time from. Tests install their own; the real clock is used
/// when none is set.
class Clock {
public:
    virtual ~Clock() = default;
    /// Current UTC time in 100-ns units since 1601.
    virtual std::uint64_t utcFileTime() = 0;
    /// Milliseconds since an arbitrary start, never going back.
    virtual std::uint64_t tickMs() = 0;
};

/// Installs a clock for this process (nullptr restores the real one). Not owned.
void setClock(Clock* clock);

/// A clock that stands still until it is moved.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::uint64_t utcFileTime = 0, std::uint64_t tickMs = 0);
    std::uint64_t utcFileTime() override;
    std::uint64_t tickMs() override;
    void set(const SYSTEMTIME& utc);
    void setFileTime(std::uint64_t utcFileTime);
    void advanceMs(std::uint64_t ms);

private:
    std::atomic<std::uint64_t> m_fileTime;
    std::atomic<std::uint64_t> m_tick;
};

} // namespace win
