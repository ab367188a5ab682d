/*
 * Implements Windows file times, calendar dates, local time and tick counts on POSIX clocks. A
 * file time is a 64-bit count of 100 ns units since 1601-01-01; calendar conversions split it into
 * a day number, handled by the two civil date routines, and a time of day. Functions that need the
 * current time ask the Clock held in one shared atomic pointer and fall back to the system clocks
 * while it is null. ManualClock answers with stored values, which tests set or advance.
 */
#include "win/time.h"

#include <atomic>
#include <ctime>

namespace win {

namespace {

constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL; // 1970-01-01 in 100 ns
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

// Not owned: setClock only stores the pointer, so a clock must stay alive until it is replaced or
// set to null. The atomic protects the pointer, not the clock's own state.
std::atomic<Clock*> g_clock{nullptr};

std::uint64_t realFileTime()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kUnixEpochAsFileTime + static_cast<std::uint64_t>(ts.tv_sec) * kTicksPerSecond +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

std::uint64_t realTickMs()
{
    timespec ts{};
    // The monotonic clock does not jump when the wall clock is set, so tick differences stay
    // meaningful.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::uint64_t nowFileTime()
{
    Clock* c = g_clock.load();
    return c ? c->utcFileTime() : realFileTime();
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March so that the leap day falls at the end; January and February
    // belong to the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 and February month 11; (153 * n + 2) / 5 is the number of days before month
    // n, for example 31 for April. The unsigned wrap of -3 cancels out in the sum.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing by 365. For the last day of an era, doe 146096, that
    // leaves 145999 and year 399; a plain division would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(unsigned y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table.
unsigned daysInMonth(unsigned y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

/// Offset of local time from UTC, in seconds, at the given UTC instant.
long localOffsetAt(std::int64_t unixSeconds)
{
    time_t t = static_cast<time_t>(unixSeconds);
    tm local{};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

} // namespace

std::uint64_t fileTimeToU64(const FILETIME& ft)
{
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME u64ToFileTime(std::uint64_t value)
{
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

std::int64_t fileTimeToUnix(std::uint64_t fileTime)
{
    // Signed operands let instants before 1970 come out negative: file time 0 gives -11644473600.
    return (static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(kUnixEpochAsFileTime)) /
           static_cast<std::int64_t>(kTicksPerSecond);
}

std::uint64_t unixToFileTime(std::int64_t unixSeconds)
{
    return static_cast<std::uint64_t>(unixSeconds * static_cast<std::int64_t>(kTicksPerSecond) +
                                      static_cast<std::int64_t>(kUnixEpochAsFileTime));
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st)
{
    if (!ft || !st)
        return FALSE;
    std::uint64_t v = fileTimeToU64(*ft);
    // File times with the top bit set are refused, as on Windows.
    if (v >= 0x8000000000000000ULL)
        return FALSE;
    // Days since 1601-01-01 first, then shift onto the 1970 epoch of the civil routines.
    std::uint64_t totalMs = v / 10000;
    std::int64_t days1601 = static_cast<std::int64_t>(totalMs / 86400000ULL);
    std::uint64_t msOfDay = totalMs % 86400000ULL;
    std::int64_t days1970 = days1601 - 134774; // 1601-01-01 .. 1970-01-01
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days1970, y, m, d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // 1601-01-01 was a Monday.
    st->wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);
    // For example, 3723004 ms splits into 01:02:03.004.
    st->wHour = static_cast<WORD>(msOfDay / 3600000);
    st->wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
    st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft)
{
    if (!st || !ft)
        return FALSE;
    // The month is tested before daysInMonth is called, which relies on it. The day of the week is
    // not looked at.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > daysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
        st->wMilliseconds > 999)
        return FALSE;
    std::int64_t days1601 = daysFromCivil(st->wYear, st->wMonth, st->wDay) + 134774;
    std::uint64_t ms = static_cast<std::uint64_t>(days1601) * 86400000ULL + st->wHour * 3600000ULL +
                       st->wMinute * 60000ULL + st->wSecond * 1000ULL + st->wMilliseconds;
    *ft = u64ToFileTime(ms * 10000);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local)
{
    if (!utc || !local)
        return FALSE;
    std::uint64_t v = fileTimeToU64(*utc);
    // Uses the offset in force at the given instant, not the present one, so a summer date
    // converted in winter gets its summer offset.
    long offset = localOffsetAt(fileTimeToUnix(v));
    *local = u64ToFileTime(static_cast<std::uint64_t>(static_cast<std::int64_t>(v) +
                                                      static_cast<std::int64_t>(offset) * kTicksPerSecond));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc)
{
    if (!local || !utc)
        return FALSE;
    std::uint64_t v = fileTimeToU64(*local);
    // The offset at the local instant read as UTC is right except within an hour of a change.
    long offset = localOffsetAt(fileTimeToUnix(v));
    // The first offset gives an estimate of the UTC instant; looking it up again there corrects
    // the result when a change lies between the two.
    offset = localOffsetAt(fileTimeToUnix(v) - offset);
    *utc = u64ToFileTime(static_cast<std::uint64_t>(static_cast<std::int64_t>(v) -
                                                    static_cast<std::int64_t>(offset) * kTicksPerSecond));
    return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b)
{
    std::uint64_t x = fileTimeToU64(*a), y = fileTimeToU64(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void GetSystemTimeAsFileTime(FILETIME* utc)
{
    *utc = u64ToFileTime(nowFileTime());
}

void GetSystemTime(SYSTEMTIME* utc)
{
    FILETIME ft = u64ToFileTime(nowFileTime());
    FileTimeToSystemTime(&ft, utc);
}

void GetLocalTime(SYSTEMTIME* local)
{
    FILETIME ft = u64ToFileTime(nowFileTime());
    FILETIME lft;
    FileTimeToLocalFileTime(&ft, &lft);
    FileTimeToSystemTime(&lft, local);
}

ULONGLONG GetTickCount64()
{
    Clock* c = g_clock.load();
    return c ? c->tickMs() : realTickMs();
}

DWORD GetTickCount()
{
    // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}

void setClock(Clock* clock)
{
    g_clock.store(clock);
}

// A utcFileTime of 0 means the current real time; setFileTime can set 0 itself.
ManualClock::ManualClock(std::uint64_t utcFileTime, std::uint64_t tickMs)
    : m_fileTime(utcFileTime ? utcFileTime : realFileTime()), m_tick(tickMs)
{
}

std::uint64_t ManualClock::utcFileTime()
{
    return m_fileTime;
}

std::uint64_t ManualClock::tickMs()
{
    return m_tick;
}

void ManualClock::set(const SYSTEMTIME& utc)
{
    FILETIME ft;
    // An invalid date leaves the clock as it was. The tick count is not moved in either case.
    if (SystemTimeToFileTime(&utc, &ft))
        m_fileTime = fileTimeToU64(ft);
}

void ManualClock::setFileTime(std::uint64_t utcFileTime)
{
    m_fileTime = utcFileTime;
}

void ManualClock::advanceMs(std::uint64_t ms)
{
    // Both values advance together; one millisecond is 10000 units of 100 ns.
    m_fileTime += ms * 10000;
    m_tick += ms;
}

} // namespace win
