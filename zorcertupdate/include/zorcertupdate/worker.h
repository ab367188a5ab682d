// The agent's worker base: a task with a thread body, the thread that runs it, and the class that
// joins the two. Workers end cooperatively: `stop` asks the task to leave whatever it waits for
// (a card wait, a transfer) and waits for its thread; no thread is ended in the middle of a call.
#pragma once

#include <string>

#include "win/handle.h"

namespace zorvak {

class ITask {
public:
    virtual ~ITask() = default;
    virtual void process() = 0;
    /// Asks a running `process` to return soon (cancel a card wait, abort a transfer). Called from
    /// another thread; the default has nothing to cancel beyond the shutdown flag it looks at.
    virtual void requestStop() {}
};

class TThread {
public:
    TThread() = default;
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    /// Starts the thread; on failure `error` becomes "TThread : begin_threadex :: " and the C
    /// library's message, and false is returned.
    bool start(std::string& error);
    /// Asks the task to stop and waits until its thread has ended. True when the thread ended (or
    /// never ran). Safe to call more than once.
    bool stop();
    /// Whether the thread was started and has not ended yet.
    bool running() const;
    win::HANDLE threadHandle() const { return m_thread; }
    unsigned threadId() const { return m_threadId; }

protected:
    void setTask(ITask* task) { m_task = task; }

private:
    static unsigned WorkerThreadProc(void* self);

    win::HANDLE m_thread = nullptr;
    unsigned m_threadId = 0;
    ITask* m_task = nullptr;
};

class WorkerInterface : public ITask, public TThread {
public:
    WorkerInterface() { setTask(this); }
    /// A derived worker calls stop() in its own destructor when its thread may still be running,
    /// since its members are gone before this base's destructor runs.
    ~WorkerInterface() override = default;
};

} // namespace zorvak
