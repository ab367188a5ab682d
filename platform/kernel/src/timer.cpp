/*
 * Implements Win32 timer queues, with one thread per queue that sleeps until its earliest timer is
 * due and runs the callbacks one after another. Handles encode ids that are looked up in two
 * global maps under g_registryLock, while a queue's m_lock guards its timers' schedule and state.
 * The two locks are not held together: the API functions finish with the registry before calling
 * into a queue. Callbacks run with m_lock released, so they may create, change or delete timers,
 * and deletion uses the running flag to decide whether to wait, report pending or signal later.
 */
#include "win/timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "win/errors.h"
#include "win/sync.h"

namespace win {

namespace {

using Clock = std::chrono::steady_clock;

class TimerQueue;

// Shared by the registry, the queue and, during a callback, the queue's thread, so deleting it
// from both maps does not free it under a running callback.
struct Timer {
    std::uintptr_t id = 0;
    // Used to check that a timer belongs to the queue it is named with; it does not keep the queue
    // alive.
    TimerQueue* queue = nullptr;
    WAITORTIMERCALLBACK callback = nullptr;
    PVOID parameter = nullptr;
    Clock::time_point due;
    DWORD period = 0;
    bool scheduled = true;
    bool deleted = false;
    bool running = false;
    HANDLE completion = nullptr; // our own duplicate, set and closed after the running callback
};

/// Timer and queue handles are odd numbers, so that they never pass for kernel handles.
std::mutex g_registryLock;
// Timers and queues draw from this one counter, so a timer's handle never matches a queue. It
// starts at 1 because idOfHandle() uses 0 for no id.
std::uintptr_t g_nextId = 1;
// Allocated once and not freed, so calls made while the process is exiting still find a live map.
std::map<std::uintptr_t, std::shared_ptr<Timer>>& timers()
{
    static auto* m = new std::map<std::uintptr_t, std::shared_ptr<Timer>>;
    return *m;
}
std::map<std::uintptr_t, std::shared_ptr<TimerQueue>>& queues()
{
    static auto* m = new std::map<std::uintptr_t, std::shared_ptr<TimerQueue>>;
    return *m;
}

// Id 3 becomes 0x31. idOfHandle() checks that the low four bits are 1 and shifts them away to get
// 3 back.
HANDLE handleOfId(std::uintptr_t id)
{
    return reinterpret_cast<HANDLE>((id << 4) | 1);
}

// Gives 0 for a value of another shape, null included; no entry has that id, so the lookup simply
// fails.
std::uintptr_t idOfHandle(HANDLE h)
{
    auto v = reinterpret_cast<std::uintptr_t>(h);
    return (v & 0xF) == 1 ? v >> 4 : 0;
}

void setAndClose(HANDLE event)
{
    if (event) {
        SetEvent(event);
        CloseHandle(event);
    }
}

// The caller may close its event as soon as the delete call returns, so a signal due later needs a
// handle of its own. The copy stays null on failure, which setAndClose() skips.
HANDLE duplicate(HANDLE event)
{
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
public:
    // The queue must already be owned by a shared_ptr. The thread's copy of that pointer keeps the
    // queue alive until run() returns, even after the registry has dropped it.
    void start()
    {
        auto self = shared_from_this();
        m_thread = std::thread([self] { self->run(); });
        // Kept apart from m_thread, whose own id is lost once it is detached. Both creators call
        // start() before the queue can receive a timer, so a callback finds this set.
        m_threadId = m_thread.get_id();
    }

    bool onTimerThread() const { return std::this_thread::get_id() == m_threadId; }

    // Wakes the thread because the new timer may be due before the one it is sleeping for.
    void add(const std::shared_ptr<Timer>& t)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_timers[t->id] = t;
        m_wake.notify_all();
    }

    // Counts the new due time from now and rearms a one-shot timer that has already fired. Fails
    // once the timer is deleted.
    bool change(const std::shared_ptr<Timer>& t, DWORD due, DWORD period)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (t->deleted)
            return false;
        t->due = Clock::now() + std::chrono::milliseconds(due);
        t->period = period;
        t->scheduled = true;
        m_wake.notify_all();
        return true;
    }

    /// Deletes one timer; see timer.h for the completion rules. Returns the API result.
    BOOL remove(const std::shared_ptr<Timer>& t, HANDLE completion)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        t->deleted = true;
        m_timers.erase(t->id);
        bool running = t->running;
        // Waits for a running callback, except on the timer thread itself, where the callback
        // would be waiting for its own end.
        if (completion == INVALID_HANDLE_VALUE) {
            if (!onTimerThread())
                m_done.wait(lock, [&] { return !t->running; });
            return TRUE;
        }
        if (completion == nullptr) {
            if (running) {
                SetLastError(ERROR_IO_PENDING);
                return FALSE;
            }
            return TRUE;
        }
        // run() collects this handle under the same lock after the callback, so the event cannot
        // be missed between the two.
        if (running) {
            t->completion = duplicate(completion);
            return TRUE;
        }
        // No callback is running and none can start any more, so the event is set right away,
        // outside the lock.
        lock.unlock();
        SetEvent(completion);
        return TRUE;
    }

    /// Ends the queue: its timers are deleted and its thread ends after a running callback.
    void shutdown(HANDLE completion)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (auto& [id, t] : m_timers)
            t->deleted = true;
        m_timers.clear();
        m_stopping = true;
        if (completion != INVALID_HANDLE_VALUE && completion != nullptr)
            m_completion = duplicate(completion);
        m_wake.notify_all();
        // The lock must be free before the join, since the thread needs it to see m_stopping and
        // finish. A callback deleting its own queue detaches, as a thread cannot join itself.
        lock.unlock();
        if (completion == INVALID_HANDLE_VALUE && !onTimerThread())
            m_thread.join();
        else
            m_thread.detach();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Checked again after each wait and each callback, so a shutdown takes effect without
        // starting another callback.
        while (!m_stopping) {
            std::shared_ptr<Timer> next;
            // Picks the earliest due timer; on a tie the lower id wins, because the map is walked
            // in id order and the comparison is strict.
            for (auto& [id, t] : m_timers)
                if (t->scheduled && (!next || t->due < next->due))
                    next = t;
            if (!next) {
                m_wake.wait(lock);
                continue;
            }
            auto now = Clock::now();
            if (next->due > now) {
                // Goes back to choosing afterwards instead of firing, as the wake may come from a
                // timer that was added, changed or removed.
                m_wake.wait_until(lock, next->due);
                continue;
            }
            // Rescheduled from the old due time, so small delays do not add up. With a period of
            // 100, due at 1000 and now 1040, the next is 1100; if now is 1250, 1100 has passed and
            // the next is 1350, without making up for missed ticks.
            if (next->period) {
                next->due += std::chrono::milliseconds(next->period);
                if (next->due < now)
                    next->due = now + std::chrono::milliseconds(next->period);
            } else {
                next->scheduled = false;
            }
            // Set before the lock is released, so that remove() can see the callback in progress.
            next->running = true;
            lock.unlock();
            next->callback(next->parameter, TRUE);
            lock.lock();
            next->running = false;
            HANDLE completion = next->completion;
            next->completion = nullptr;
            if (next->deleted && !next->scheduled)
                m_timers.erase(next->id);
            m_done.notify_all();
            if (completion) {
                lock.unlock();
                setAndClose(completion);
                lock.lock();
            }
        }
        // The queue's event is signalled last, after the final callback and that timer's own
        // event.
        HANDLE completion = m_completion;
        m_completion = nullptr;
        lock.unlock();
        setAndClose(completion);
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::map<std::uintptr_t, std::shared_ptr<Timer>> m_timers;
    std::thread m_thread;
    std::thread::id m_threadId;
    bool m_stopping = false;
    HANDLE m_completion = nullptr;
};

// Created on first use and kept; DeleteTimerQueueEx refuses the null handle that stands for it.
TimerQueue* defaultQueue()
{
    static std::shared_ptr<TimerQueue>* holder = [] {
        auto* q = new std::shared_ptr<TimerQueue>(std::make_shared<TimerQueue>()); // lives for good
        (*q)->start();
        return q;
    }();
    return holder->get();
}

/// The queue of a handle (NULL: the default queue), or nullptr.
TimerQueue* queueOf(HANDLE queue, std::shared_ptr<TimerQueue>& hold)
{
    // The default queue leaves hold empty, as it needs no reference to stay alive. For others,
    // hold keeps the returned pointer valid while the caller uses it.
    if (!queue)
        return defaultQueue();
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto it = queues().find(idOfHandle(queue));
    if (it == queues().end())
        return nullptr;
    hold = it->second;
    return hold.get();
}

std::shared_ptr<Timer> timerOf(HANDLE timer)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto it = timers().find(idOfHandle(timer));
    return it == timers().end() ? nullptr : it->second;
}

} // namespace

HANDLE CreateTimerQueue()
{
    auto q = std::make_shared<TimerQueue>();
    q->start();
    std::lock_guard<std::mutex> guard(g_registryLock);
    std::uintptr_t id = g_nextId++;
    queues()[id] = q;
    return handleOfId(id);
}

BOOL CreateTimerQueueTimer(HANDLE* newTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback, PVOID parameter,
                           DWORD dueTime, DWORD period, ULONG flags)
{
    if (!newTimer || !callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<TimerQueue> hold;
    TimerQueue* q = queueOf(timerQueue, hold);
    if (!q) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto t = std::make_shared<Timer>();
    t->queue = q;
    t->callback = callback;
    t->parameter = parameter;
    t->due = Clock::now() + std::chrono::milliseconds(dueTime);
    t->period = (flags & WT_EXECUTEONLYONCE) ? 0 : period;
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        t->id = g_nextId++;
        timers()[t->id] = t;
    }
    *newTimer = handleOfId(t->id);
    // Queued only after the handle is stored, so a callback that fires at once already finds it in
    // newTimer.
    q->add(t);
    return TRUE;
}

BOOL ChangeTimerQueueTimer(HANDLE timerQueue, HANDLE timer, ULONG dueTime, ULONG period)
{
    std::shared_ptr<TimerQueue> hold;
    TimerQueue* q = queueOf(timerQueue, hold);
    auto t = timerOf(timer);
    if (!q || !t || t->queue != q || !q->change(t, dueTime, period)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteTimerQueueTimer(HANDLE timerQueue, HANDLE timer, HANDLE completionEvent)
{
    std::shared_ptr<TimerQueue> hold;
    TimerQueue* q = queueOf(timerQueue, hold);
    std::shared_ptr<Timer> t;
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        auto it = timers().find(idOfHandle(timer));
        // The lookup and the erase share one hold of the registry lock, so of two threads deleting
        // the same timer one succeeds and the other gets an error.
        if (q && it != timers().end() && it->second->queue == q) {
            t = it->second;
            timers().erase(it);
        }
    }
    if (!t) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return q->remove(t, completionEvent);
}

BOOL DeleteTimerQueueEx(HANDLE timerQueue, HANDLE completionEvent)
{
    std::shared_ptr<TimerQueue> q;
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        auto it = queues().find(idOfHandle(timerQueue));
        if (!timerQueue || it == queues().end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        q = it->second;
        queues().erase(it);
        // Drops the queue's timers with it, so their handles stop working even while a last
        // callback still runs.
        for (auto t = timers().begin(); t != timers().end();)
            t = t->second->queue == q.get() ? timers().erase(t) : std::next(t);
    }
    q->shutdown(completionEvent);
    return TRUE;
}

BOOL DeleteTimerQueue(HANDLE timerQueue)
{
    // Does not wait: a callback in progress may still be running when this returns.
    return DeleteTimerQueueEx(timerQueue, nullptr);
}

} // namespace win
