/*
 * Exercises threads and timer queues of the Win32-style layer on a POSIX host: exit codes,
 * termination, the moment a thread handle becomes signalled, and timer creation, change and
 * deletion. Each test hands a small state struct from its own stack to a thread routine or timer
 * callback, which reports back through atomics, events or promises. The struct therefore has to
 * outlive the thread or timer, so the tests wait for the thread or delete the timer before leaving
 * the struct's scope. Most waits are bounded at 60000 ms, so a hang shows up as a failed
 * expectation.
 */
#include <atomic>
#include <future>
#include <set>
#include <mutex>

#include <gtest/gtest.h>
#include <pthread.h>

#include "win/errors.h"
#include "win/kernel.h"
#include "win/testing/private_machine.h"

using namespace win;

namespace {

class ThreadTest : public win::testing::MachineTest {};

// Tells unwinding from a plain stop: the bool lives in the test's job, so it can still be read
// after the thread and its stack are gone.
struct Flag {
    bool* destroyed;
    ~Flag() { *destroyed = true; }
};

struct ExitJob {
    HANDLE go;
    bool destroyed = false;
};

DWORD exitThroughExitThread(LPVOID p)
{
    auto* job = static_cast<ExitJob*>(p);
    Flag flag{&job->destroyed};
    WaitForSingleObject(job->go, INFINITE);
    // No return follows because ExitThread does not come back; the test expects it to run the
    // destructor of `flag` on the way out.
    ExitThread(77);
}

DWORD threadWaitForever(LPVOID event)
{
    // The test leaves this event unsignalled, so termination is the only way out of the wait.
    HANDLE list[] = {static_cast<HANDLE>(event), static_cast<HANDLE>(event)};
    return WaitForMultipleObjects(2, list, FALSE, INFINITE);
}

unsigned beginThreadExBody(void* p)
{
    return *static_cast<unsigned*>(p) + 1;
}

TEST_F(ThreadTest, ExitCodesOfThreads)
{
    // Manual-reset and initially unsignalled, the event holds the thread in its wait, so the
    // STILL_ACTIVE check below cannot race with the thread's end.
    ExitJob job{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, exitThroughExitThread, &job, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    SetEvent(job.go);
    ASSERT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 77u);
    EXPECT_TRUE(job.destroyed) << "ExitThread unwinds the stack";
    // Terminating an ended thread succeeds but must not overwrite its result: the code stays 77
    // rather than becoming 0.
    EXPECT_TRUE(TerminateThread(t, 0)) << "an ended thread";
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 77u);
    CloseHandle(t);
    CloseHandle(job.go);

    unsigned value = 41;
    unsigned tid = 0;
    auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, beginThreadExBody, &value, 0, &tid));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(WaitForSingleObject(handle, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(handle, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(handle);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

// Two flags, one for each direction: the test sets `release` to end the spin, and the thread would
// set `afterSleep` if it survived its Sleep.
struct Spinner {
    std::atomic<bool> release{false};
    std::atomic<bool> afterSleep{false};
};

DWORD sleepForever(LPVOID p)
{
    auto* job = static_cast<ExitJob*>(p);
    Flag flag{&job->destroyed};
    Sleep(INFINITE);
    return 1;
}

DWORD spinThenSleep(LPVOID p)
{
    auto* s = static_cast<Spinner*>(p);
    // The loop makes no wait or Sleep call, so a termination request finds no point here at which
    // it can take effect.
    while (!s->release.load()) {
    }
    Sleep(0);
    s->afterSleep = true; // never reached when a termination was asked for
    return 1;
}

TEST_F(ThreadTest, TerminatedThreadsStopAtTheirNextWait)
{
    ExitJob job;
    HANDLE sleeper = CreateThread(nullptr, 0, sleepForever, &job, 0, nullptr);
    EXPECT_TRUE(TerminateThread(sleeper, 12));
    EXPECT_EQ(WaitForSingleObject(sleeper, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(sleeper, &code));
    EXPECT_EQ(code, 12u);
    // Unlike ExitThread, termination must leave the destructors of the thread's locals unrun.
    EXPECT_FALSE(job.destroyed) << "nothing of the thread runs any more";
    CloseHandle(sleeper);

    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter = CreateThread(nullptr, 0, threadWaitForever, never, 0, nullptr);
    EXPECT_TRUE(TerminateThread(waiter, 0));
    EXPECT_EQ(WaitForSingleObject(waiter, 60000), WAIT_OBJECT_0);
    CloseHandle(waiter);
    CloseHandle(never);

    // Busy elsewhere: not stopped within the call; it stops at its next Sleep.
    Spinner spinner;
    HANDLE busy = CreateThread(nullptr, 0, spinThenSleep, &spinner, 0, nullptr);
    // FALSE here means only that the thread has not stopped yet. The request stays pending with
    // its exit code, which is why the code read after the release is 3 and not the routine's 1.
    EXPECT_FALSE(TerminateThread(busy, 3));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    spinner.release = true;
    EXPECT_EQ(WaitForSingleObject(busy, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(busy, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_FALSE(spinner.afterSleep.load());
    CloseHandle(busy);
}

// ---- the end of a thread ------------------------------------------------------------------------

/// A thread's own clean-up after its routine returned, held up until the test lets it finish.
struct Cleanup {
    std::promise<void> started;
    std::shared_future<void> release;
    std::atomic<bool> finished{false};
    void run()
    {
        // A promise can be set only once, so each run needs a fresh Cleanup; a second call would
        // throw.
        started.set_value();
        release.wait();
        finished = true;
    }
};

struct HeldLocal {
    Cleanup* cleanup = nullptr;
    ~HeldLocal()
    {
        if (cleanup != nullptr)
            cleanup->run();
    }
};
thread_local HeldLocal t_heldLocal;

DWORD keepThreadLocal(LPVOID p)
{
    // Storing the pointer arms this thread's copy of the variable; its destructor runs the
    // clean-up only after the routine has returned 5.
    t_heldLocal.cleanup = static_cast<Cleanup*>(p);
    return 5;
}

/// Thread-specific data as libraries keep it (OpenSSL's per-thread state, say).
pthread_key_t libraryKey()
{
    // The static is initialised once even with concurrent callers, so all threads share one key
    // while each has its own value. Pthreads calls the destructor at thread exit only for a
    // non-null value.
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, [](void* value) { static_cast<Cleanup*>(value)->run(); });
        return k;
    }();
    return key;
}

DWORD keepThreadSpecificData(LPVOID p)
{
    pthread_setspecific(libraryKey(), p);
    return 5;
}

TEST_F(ThreadTest, HandleIsSignalledOnceTheThreadsOwnCleanUpHasRun)
{
    struct Case {
        const char* name;
        LPTHREAD_START_ROUTINE routine;
    };
    for (const Case& c : {Case{"a thread_local variable's destructor", keepThreadLocal},
                          Case{"a library's thread-specific data", keepThreadSpecificData}}) {
        SCOPED_TRACE(c.name);
        Cleanup cleanup;
        std::promise<void> release;
        // Must be in place before the thread starts, since the clean-up waits on this future.
        cleanup.release = release.get_future().share();
        HANDLE t = CreateThread(nullptr, 0, c.routine, &cleanup, 0, nullptr);
        ASSERT_NE(t, nullptr);
        cleanup.started.get_future().wait(); // the routine has returned, its clean-up is under way
        // A zero timeout polls: with the clean-up blocked, the handle must still be unsignalled
        // and the exit code must not show 5 yet.
        EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, STILL_ACTIVE);
        release.set_value();
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(cleanup.finished.load()) << "the handle came before the clean-up's end";
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 5u);
        CloseHandle(t);
    }
}

// ---- timer queues -------------------------------------------------------------------------------

struct TimerLog {
    // Guards `threads` only; `calls` is atomic and is read without it.
    std::mutex lock;
    std::set<DWORD> threads;
    std::atomic<int> calls{0};
    int stopAt = 3;
    HANDLE reached = nullptr;
    HANDLE self = nullptr;          // the timer, for callbacks that delete it
    HANDLE deleteWith = nullptr;    // completion argument used inside the callback
    BOOL deleteResult = -1;
    DWORD deleteError = 0;
};

void countingCallback(PVOID p, BOOLEAN fired)
{
    auto* log = static_cast<TimerLog*>(p);
    {
        std::lock_guard<std::mutex> guard(log->lock);
        log->threads.insert(GetCurrentThreadId());
    }
    // Equality makes the event fire once: with stopAt 3, the calls count 1, 2, 3 and the third
    // sets it, while a fourth no longer matches. A call with `fired` false is not counted.
    if (fired && ++log->calls == log->stopAt)
        SetEvent(log->reached);
}

void selfDeletingCallback(PVOID p, BOOLEAN)
{
    auto* log = static_cast<TimerLog*>(p);
    ++log->calls;
    // Cleared first so that the error recorded below can only stem from the deletion.
    SetLastError(0);
    log->deleteResult = DeleteTimerQueueTimer(nullptr, log->self, log->deleteWith);
    log->deleteError = GetLastError();
    // Signalled last, because the test reads the result and error as soon as this wait ends.
    SetEvent(log->reached);
}

TEST_F(ThreadTest, PeriodicTimersRunOnOneTimerThreadUntilDeleted)
{
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    TimerLog a, b;
    a.reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    b.reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE ta = nullptr, tb = nullptr;
    // Due at once and then every 5 ms, against 1 ms and then every 7 ms for the other timer, so
    // the third calls fall at roughly 10 and 15 ms.
    ASSERT_TRUE(CreateTimerQueueTimer(&ta, queue, countingCallback, &a, 0, 5, WT_EXECUTEINTIMERTHREAD));
    ASSERT_TRUE(CreateTimerQueueTimer(&tb, queue, countingCallback, &b, 1, 7, WT_EXECUTEDEFAULT));
    HANDLE both[] = {a.reached, b.reached};
    ASSERT_EQ(WaitForMultipleObjects(2, both, TRUE, 60000), WAIT_OBJECT_0);
    // INVALID_HANDLE_VALUE makes the deletion wait for running callbacks, so the count read next
    // is final. The 50 ms sleep later spans about ten periods, enough for a stray call to show.
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, ta, INVALID_HANDLE_VALUE));
    int after = a.calls.load();
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, tb, INVALID_HANDLE_VALUE));
    Sleep(50);
    EXPECT_EQ(a.calls.load(), after) << "no call after the deletion returned";
    // Read without the lock, which is fine only because both timers are deleted and no callback
    // can still be inserting.
    std::set<DWORD> threads = a.threads;
    threads.insert(b.threads.begin(), b.threads.end());
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(GetCurrentThreadId()), 0u);
    EXPECT_FALSE(DeleteTimerQueueTimer(queue, ta, nullptr)) << "already deleted";
    EXPECT_FALSE(CloseHandle(ta)) << "timer handles are not kernel handles";

    // The other form of completion: the event is signalled once the queue's deletion has finished,
    // so it has to stay open until then.
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(DeleteTimerQueueEx(queue, done));
    EXPECT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
    EXPECT_FALSE(DeleteTimerQueueEx(queue, nullptr));
    CloseHandle(done);
    CloseHandle(a.reached);
    CloseHandle(b.reached);
}

class SelfDeletingTimer : public ThreadTest, public ::testing::WithParamInterface<bool> {};

// Runs once per completion argument. Waiting for completion inside the callback would mean waiting
// for itself, so that form must return TRUE without blocking; with nullptr the callback is still
// running, hence FALSE with ERROR_IO_PENDING.
TEST_P(SelfDeletingTimer, TimerDeletesItselfFromItsCallbackWithoutDeadlock)
{
    const bool waitForCompletion = GetParam();
    TimerLog log;
    log.reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    log.deleteWith = waitForCompletion ? INVALID_HANDLE_VALUE : nullptr;
    // Created on the default queue, periodic: only the deletion stops it.
    ASSERT_TRUE(CreateTimerQueueTimer(&log.self, nullptr, selfDeletingCallback, &log, 0, 2, 0));
    ASSERT_EQ(WaitForSingleObject(log.reached, 60000), WAIT_OBJECT_0);
    // Fifteen periods of 2 ms pass here, so a timer that outlived its deletion would push the
    // count above 1.
    Sleep(30);
    EXPECT_EQ(log.calls.load(), 1);
    if (waitForCompletion) {
        EXPECT_TRUE(log.deleteResult);
    } else {
        EXPECT_FALSE(log.deleteResult);
        EXPECT_EQ(log.deleteError, ERROR_IO_PENDING);
    }
    CloseHandle(log.reached);
}

INSTANTIATE_TEST_SUITE_P(CompletionArguments, SelfDeletingTimer, ::testing::Bool());

TEST_F(ThreadTest, ChangedTimerFiresAtItsNewTime)
{
    TimerLog log;
    // The timer fires a single time, so the default of 3 would leave the event unset.
    log.stopAt = 1;
    log.reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE timer = nullptr;
    // Due in 3,600,000 ms, one hour, so the 20 ms wait must time out and any later call must come
    // from the change to a due time of 0.
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, countingCallback, &log, 3600 * 1000, 0, WT_EXECUTEONLYONCE));
    EXPECT_EQ(WaitForSingleObject(log.reached, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(ChangeTimerQueueTimer(nullptr, timer, 0, 0));
    EXPECT_EQ(WaitForSingleObject(log.reached, 60000), WAIT_OBJECT_0);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A one-shot timer that has fired still has a handle to delete.
    EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, done));
    EXPECT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(log.calls.load(), 1);
    CloseHandle(done);
    CloseHandle(log.reached);
}

} // namespace
