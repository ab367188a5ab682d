/*
 * Checks the conversions between calendar dates and file times, and the replaceable clock behind
 * the time functions. A test that installs a clock must remove it before it returns, since the
 * clock is a local object.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "win/time.h"

using namespace win;

TEST(Time, SystemTimeFileTimeRoundTrip)
{
    struct Case {
        // The third value of each entry is the day of the week. It is given as 0 and must not
        // affect the conversion; the right day comes out on the way back.
        SYSTEMTIME st;
        WORD dayOfWeek;
    } cases[] = {
        {{1601, 1, 0, 1, 0, 0, 0, 0}, 1},        // the epoch, a Monday
        {{1970, 1, 0, 1, 0, 0, 0, 0}, 4},        // Thursday
        {{2000, 2, 0, 29, 23, 59, 59, 999}, 2},  // leap day, Tuesday
        {{2026, 12, 0, 16, 13, 5, 1, 0}, 3},     // Wednesday
        {{2100, 3, 0, 1, 12, 0, 0, 500}, 1},
    };
    for (const auto& c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
        EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
    }
    FILETIME unixEpoch;
    SYSTEMTIME e{1970, 1, 0, 1, 0, 0, 0, 0};
    SystemTimeToFileTime(&e, &unixEpoch);
    // File times count 100 ns steps from 1601: 134774 days lie between the two epochs, which is
    // 11644473600 s times 10^7.
    EXPECT_EQ(fileTimeToU64(unixEpoch), 116444736000000000ULL);
}

TEST(Time, InvalidDatesAreRefused)
{
    // After the leap day come a month above 12, a date before the 1601 epoch and an hour above 23.
    SYSTEMTIME bad[] = {
        {2023, 2, 0, 29, 0, 0, 0, 0}, // not a leap year
        {2024, 13, 0, 1, 0, 0, 0, 0},
        {1600, 12, 0, 31, 0, 0, 0, 0},
        {2024, 1, 0, 1, 24, 0, 0, 0},
    };
    for (const auto& st : bad) {
        FILETIME ft;
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
    }
}

TEST(Time, ManualClockDrivesTimeAndTicks)
{
    ManualClock clock;
    clock.set(SYSTEMTIME{2026, 12, 0, 16, 23, 59, 59, 0});
    setClock(&clock);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    EXPECT_EQ(now.wDay, 16);
    DWORD t0 = GetTickCount();
    // 23:59:59.000 plus 1.5 s gives 00:00:00.500 of the next day, so the carry runs through to the
    // date.
    clock.advanceMs(1500);
    GetSystemTime(&now);
    EXPECT_EQ(now.wDay, 17);
    EXPECT_EQ(now.wSecond, 0);
    EXPECT_EQ(now.wMilliseconds, 500);
    EXPECT_EQ(GetTickCount() - t0, 1500u);
    setClock(nullptr);
}

TEST(Time, LocalTimeFollowsTheTimeZone)
{
    // The C library takes up a changed TZ once tzset is called, both here and after the variable
    // is removed.
    setenv("TZ", "Europe/Brussels", 1);
    tzset();
    ManualClock clock;
    clock.set(SYSTEMTIME{2026, 12, 0, 16, 23, 30, 0, 0}); // winter: UTC+1
    setClock(&clock);
    SYSTEMTIME local{};
    // 23:30 UTC plus one hour is 00:30 on the 17th.
    GetLocalTime(&local);
    EXPECT_EQ(local.wDay, 17);
    EXPECT_EQ(local.wHour, 0);
    EXPECT_EQ(local.wMinute, 30);

    FILETIME utc, lft, back;
    GetSystemTimeAsFileTime(&utc);
    FileTimeToLocalFileTime(&utc, &lft);
    // The way back has to take off the same hour that the way out added.
    LocalFileTimeToFileTime(&lft, &back);
    EXPECT_EQ(CompareFileTime(&utc, &back), 0);
    setClock(nullptr);
    unsetenv("TZ");
    tzset();
}
