/*
 * Blocks threads on 32-bit words and wakes them through the Linux futex calls. A waiter passes the
 * value it last saw, and the kernel lets it sleep only while the word still holds that value. The
 * wait functions report nothing about why they returned, so the caller must check its condition
 * and deadline again. No call uses the private flag, so words in memory shared between processes
 * work too.
 */
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "waitable.h"

namespace win::detail {

namespace {

timespec toMonotonic(Clock::time_point tp)
{
    // steady_clock is CLOCK_MONOTONIC on Linux.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    if (ns < 0)
        ns = 0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

// Has to match the kernel's struct futex_waitv field for field.
struct FutexWaitv {
    std::uint64_t val;
    std::uint64_t uaddr;
    std::uint32_t flags;
    std::uint32_t reserved;
};
constexpr std::uint32_t kFutex2SizeU32 = 0x02;

std::atomic<bool> g_noWaitv{false};

} // namespace

Deadline deadlineAfter(DWORD milliseconds)
{
    // An empty deadline means waiting without limit.
    if (milliseconds == INFINITE)
        return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

void futexWakeAll(std::atomic<std::uint32_t>* word)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const Deadline& deadline)
{
    timespec ts{};
    if (deadline)
        ts = toMonotonic(*deadline);
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET, expected, deadline ? &ts : nullptr,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futexWaitMany(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected, int count,
                   const Deadline& deadline)
{
    if (count == 1) {
        futexWait(words[0], expected[0], deadline);
        return;
    }
    if (!g_noWaitv.load(std::memory_order_relaxed)) {
        std::vector<FutexWaitv> waits(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            waits[i].val = expected[i];
            waits[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i]);
            waits[i].flags = kFutex2SizeU32;
            waits[i].reserved = 0;
        }
        timespec ts{};
        if (deadline)
            ts = toMonotonic(*deadline);
        long r = syscall(SYS_futex_waitv, waits.data(), static_cast<unsigned>(count), 0u, deadline ? &ts : nullptr,
                         CLOCK_MONOTONIC);
        if (r >= 0 || (errno != ENOSYS && errno != EINVAL))
            return;
        // Remembered for the whole process, so later waits go straight to the fallback.
        g_noWaitv.store(true, std::memory_order_relaxed);
    }
    // Without futex_waitv: wait on the first word in short slices.
    Deadline slice = Clock::now() + std::chrono::milliseconds(10);
    if (deadline && *deadline < *slice)
        slice = deadline;
    // The kernel watches only the first word below, so the others are compared here. A change to
    // one of them during the sleep is noticed after 10 ms at the latest, when the slice ends and
    // the caller looks again.
    for (int i = 0; i < count; ++i)
        if (words[i]->load() != expected[i])
            return;
    futexWait(words[0], expected[0], slice);
}

} // namespace win::detail
