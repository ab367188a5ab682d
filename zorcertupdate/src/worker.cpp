#include "zorcertupdate/worker.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "win/kernel.h"
#include "win/sync.h"
#include "win/thread.h"

using namespace win;

namespace zorvak {

TThread::~TThread()
{
    if (m_thread != nullptr)
        CloseHandle(m_thread);
}

unsigned TThread::WorkerThreadProc(void* self)
{
    static_cast<TThread*>(self)->m_task->process();
    return 0;
}

bool TThread::start(std::string& error)
{
    if (m_thread != nullptr)
        return true; // started once; nothing restarts a thread
    errno = 0;
    std::uintptr_t handle = _beginthreadex(nullptr, 0, &TThread::WorkerThreadProc, this, 0, &m_threadId);
    if (handle == 0) {
        char message[81] = {0};
        std::strncpy(message, std::strerror(errno), 80);
        error = std::string("TThread : begin_threadex :: ") + message;
        return false;
    }
    m_thread = reinterpret_cast<HANDLE>(handle);
    return true;
}

bool TThread::running() const
{
    return m_thread != nullptr && WaitForSingleObject(m_thread, 0) == WAIT_TIMEOUT;
}

bool TThread::stop()
{
    if (m_thread == nullptr)
        return true;
    if (m_task != nullptr && running())
        m_task->requestStop();
    return WaitForSingleObject(m_thread, INFINITE) == WAIT_OBJECT_0;
}

} // namespace zorvak
