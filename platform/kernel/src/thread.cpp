#include "win/thread.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <future>
#include <pthread.h>
#include <unistd.h>

#include "win/errors.h"
#include "named.h"
#include "waitable.h"

namespace win {

namespace {

class ThreadObject : public KernelObject, public detail::Waitable {
public:
    const char* typeName() const override { return "Thread"; }
    detail::Waitable* waitable() override { return this; }
    std::atomic<std::uint32_t>* wakeWord() override { return &m_seq; }
    detail::Acquire tryAcquire() override { return ready() ? detail::Acquire::Acquired : detail::Acquire::NotReady; }
    bool ready() override { return m_done.load(); }

    void finish(DWORD code)
    {
        m_exitCode.store(code);
        m_done.store(true);
        detail::signalWord(&m_seq);
    }
    bool done() const { return m_done.load(); }
    /// TerminateThread's request, honoured at the thread's next Sleep or wait.
    std::atomic<std::uint32_t> killWord{0};
    std::atomic<bool> killRequested{false};
    std::atomic<DWORD> killCode{0};
    DWORD exitCode() const { return m_done.load() ? m_exitCode.load() : STILL_ACTIVE; }
    std::atomic<DWORD> tid{0};

private:
    std::atomic<std::uint32_t> m_seq{0};
    std::atomic<bool> m_done{false};
    std::atomic<DWORD> m_exitCode{STILL_ACTIVE};
};

thread_local DWORD t_exitThreadCode = 0;
thread_local ThreadObject* t_self = nullptr;

struct Start {
    std::shared_ptr<ThreadObject> self;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    std::promise<void> started;
};

/// The thread's end, signalled only once the thread's own clean-up has run too: the
/// destructors of its thread-local variables and of the thread-specific data of the libraries
/// it used (OpenSSL's per-thread state, say), as a Windows thread handle is signalled only after
/// the libraries' thread-detach notifications. Whoever waits for the handle may then unload
/// those libraries or end the process without racing the thread's clean-up.
struct Ending {
    std::shared_ptr<ThreadObject> thread;
    DWORD code = 0;
    int rounds = 0;
};

void endOfThread(void* value);

void completeEnding(Ending* ending)
{
    ending->thread->finish(ending->code);
    delete ending;
}

pthread_key_t endingKey()
{
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, endOfThread) != 0)
            std::abort();
        return k;
    }();
    return key;
}

/// The thread-specific data's destructors run in up to PTHREAD_DESTRUCTOR_ITERATIONS rounds,
/// after the destructors of the thread_local variables. The end comes in the next-to-last round:
/// the libraries' clean-up has run in the first, and the last is the sanitizer runtime's own,
/// after which a leak check no longer looks into the thread (nor at what it still holds).
void endOfThread(void* value)
{
    auto* ending = static_cast<Ending*>(value);
    if (++ending->rounds < PTHREAD_DESTRUCTOR_ITERATIONS - 1 && pthread_setspecific(endingKey(), ending) == 0)
        return;
    completeEnding(ending);
}

/// Marks the thread ended however it leaves: by returning, or through ExitThread's unwinding.
struct Finisher {
    std::shared_ptr<ThreadObject> thread;
    bool returned = false;
    DWORD code = 0;
    ~Finisher()
    {
        auto* ending = new Ending{std::move(thread), returned ? code : t_exitThreadCode};
        if (pthread_setspecific(endingKey(), ending) != 0)
            completeEnding(ending);
    }
};

void* threadMain(void* argument)
{
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
    std::shared_ptr<ThreadObject> self = start->self; // alive until the thread has ended
    self->tid.store(detail::currentTid());
    t_self = self.get();
    start->started.set_value();
    LPTHREAD_START_ROUTINE routine = start->routine;
    LPVOID parameter = start->parameter;
    start.reset();
    Finisher finisher{self};
    finisher.code = routine(parameter);
    finisher.returned = true;
    return nullptr;
}

struct BeginThreadEx {
    BeginThreadExRoutine start;
    void* argument;
};

DWORD beginThreadExMain(LPVOID parameter)
{
    std::unique_ptr<BeginThreadEx> b(static_cast<BeginThreadEx*>(parameter));
    BeginThreadExRoutine start = b->start;
    void* argument = b->argument;
    b.reset();
    return start(argument);
}

} // namespace

namespace detail {

std::atomic<std::uint32_t>* terminationWord()
{
    return t_self ? &t_self->killWord : nullptr;
}

void terminationPoint()
{
    if (!t_self || !t_self->killRequested.load())
        return;
    // Ended by force: the handle is signalled with the code asked for and the thread runs
    // nothing more (no unwinding, locks it holds stay held, as on Windows).
    t_self->finish(t_self->killCode.load());
    for (;;)
        ::pause();
}

} // namespace detail

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId)
{
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>();
    HANDLE h = insertHandle(thread, THREAD_ALL_ACCESS, attributes && attributes->bInheritHandle);
    if (!h)
        return nullptr;
    endingKey(); // made before any thread needs it on its way out
    auto* s = new Start{thread, start, parameter, {}};
    auto started = s->started.get_future();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    constexpr SIZE_T kDefaultStack = 8u << 20; // smaller requests keep the default
    if (stackSize > kDefaultStack)
        pthread_attr_setstacksize(&attr, stackSize);
    pthread_t id;
    int r = pthread_create(&id, &attr, threadMain, s);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        delete s;
        CloseHandle(h);
        errno = r;
        SetLastError(r == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE);
        return nullptr;
    }
    started.wait();
    if (threadId)
        *threadId = thread->tid.load();
    return h;
}

void ExitThread(DWORD exitCode)
{
    t_exitThreadCode = exitCode;
    pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    if (thread == GetCurrentThread()) {
        if (exitCode)
            *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto object = referenceHandleAs<ThreadObject>(thread);
    if (!object)
        return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = object->exitCode();
    return TRUE;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode)
{
    if (thread == GetCurrentThread())
        ExitThread(exitCode);
    auto object = referenceHandleAs<ThreadObject>(thread);
    if (!object)
        return FALSE;
    if (object->done())
        return TRUE;
    object->killCode.store(exitCode);
    object->killRequested.store(true);
    detail::signalWord(&object->killWord);
    // The thread stops at its next Sleep or wait; give it a moment to get there.
    auto deadline = detail::deadlineAfter(5000);
    while (!object->done() && detail::Clock::now() < *deadline) {
        std::uint32_t seen = object->wakeWord()->load();
        if (object->done())
            break;
        detail::futexWait(object->wakeWord(), seen, deadline);
    }
    if (object->done())
        return TRUE;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

DWORD GetThreadId(HANDLE thread)
{
    if (thread == GetCurrentThread())
        return GetCurrentThreadId();
    auto object = referenceHandleAs<ThreadObject>(thread);
    return object ? object->tid.load() : 0;
}

DWORD GetCurrentThreadId()
{
    return detail::currentTid();
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

std::uintptr_t _beginthreadex(void* security, unsigned stackSize, BeginThreadExRoutine start, void* argument,
                              unsigned initFlags, unsigned* threadId)
{
    if (!start) {
        errno = EINVAL;
        return 0;
    }
    auto* b = new BeginThreadEx{start, argument};
    DWORD id = 0;
    HANDLE h = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize, beginThreadExMain, b, initFlags,
                            &id);
    if (!h) {
        delete b;
        if (errno == 0)
            errno = EAGAIN;
        return 0;
    }
    if (threadId)
        *threadId = id;
    return reinterpret_cast<std::uintptr_t>(h);
}

void _endthreadex(unsigned exitCode)
{
    ExitThread(exitCode);
}

} // namespace win
