// The waiting interface of kernel objects, and futex helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "win/types.h"

namespace win::detail {

using Clock = std::chrono::steady_clock;
/// No deadline: std::nullopt.
using Deadline = std::optional<Clock::time_point>;
Deadline deadlineAfter(DWORD milliseconds);

enum class Acquire { NotReady, Acquired, Abandoned };

class Waitable {
public:
    virtual ~Waitable() = default;
    /// The word that changes (and is woken with futexWakeAll) whenever the object may have become
    /// signalled; nullptr when only polling notices it.
    virtual std::atomic<std::uint32_t>* wakeWord() = 0;
    /// Takes the object when it is signalled (resets an auto-reset event, owns a mutex).
    virtual Acquire tryAcquire() = 0;
    /// Whether tryAcquire would succeed now (without taking anything).
    virtual bool ready() = 0;
    /// Gives back what tryAcquire took (a wait-all that could not take everything).
    virtual void undoAcquire(Acquire how) {}
    /// True when a change may come without the word changing (a mutex held by another thread
    /// that may die), so waiters look again now and then.
    virtual bool needsPolling() { return false; }
    /// Identity for ordering and duplicate checks.
    virtual const void* identity() { return this; }
    /// A blocking wait on this object alone; the default waits on the word.
    virtual Acquire waitSingle(const Deadline& deadline);
};

/// Wakes every waiter of the word (process-shared futex).
void futexWakeAll(std::atomic<std::uint32_t>* word);
/// Waits while *word == expected, until woken or the deadline (true: woken or changed).
void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const Deadline& deadline);
/// Waits on several words at once.
void futexWaitMany(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected, int count,
                   const Deadline& deadline);

/// Bumps the word and wakes its waiters.
inline void signalWord(std::atomic<std::uint32_t>* word)
{
    word->fetch_add(1, std::memory_order_seq_cst);
    futexWakeAll(word);
}

/// Threads started by CreateThread can be ended by TerminateThread at their next Sleep or wait:
/// the word that such a request changes (nullptr on other threads), and the check that ends the
/// calling thread when it was asked to (it then stops for good, running nothing more).
std::atomic<std::uint32_t>* terminationWord();
void terminationPoint();

/// Core of the waits (last error set on WAIT_FAILED).
DWORD waitFor(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds);

} // namespace win::detail
