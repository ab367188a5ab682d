/*
 * Implements a single-instance lock in which the existence of a named mutex is the signal: nobody
 * waits on it, and the handle is kept until the object is destroyed.
 */
#include "global_mutex.h"

#include "log.h"
#include "win/handle.h"
#include "win/sync.h"

namespace zorvak {

GlobalMutex::GlobalMutex(const QString& key, QObject* parent) : QObject(parent), m_key(key) {}

GlobalMutex::~GlobalMutex()
{
    if (m_handle) {
        win::CloseHandle(static_cast<win::HANDLE>(m_handle));
    }
}

bool GlobalMutex::isAnotherInstanceRunning()
{
    if (m_handle) {
        return false; // this object holds the lock
    }
    QByteArray name = m_key.toUtf8();
    win::HANDLE h = win::CreateMutexA(nullptr, win::FALSE, name.constData());
    // Read at once, before another call can replace it; an existing name still yields a valid
    // handle.
    win::DWORD error = win::GetLastError();
    if (h && error != win::ERROR_ALREADY_EXISTS) {
        m_handle = h;
        return false;
    }
    if (h) {
        // Keeping this second handle would hold the name alive after its owner has gone.
        win::CloseHandle(h);
    } else {
        log_write(2, 22002, "Unexpected response code: %lu", static_cast<unsigned long>(error));
    }
    return true;
}

} // namespace zorvak
