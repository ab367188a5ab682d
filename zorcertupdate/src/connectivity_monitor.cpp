/*
 * Turns one user's named events into certificate jobs and reports test results through two more
 * events. process() waits for a start or stop request and hands each start to GetCertState as a
 * job built from the test values; setResultOk() and setResultNotOk() signal the outcome, and
 * stopWait() ends the waiting from another thread. They share the handles opened in the
 * constructor.
 */
#include "zorcertupdate/connectivity_monitor.h"

#include <mutex>

#include "win/session.h"
#include "win/sync.h"
#include "zorcertupdate/getcert_state.h"
#include "zorvak/trace.h"

namespace zorvak {

ConnectivityEventNames ConnectivityEventNames::forUser(const win::WString& user)
{
    // The initialisers go by position: start, stop, ok, notOk. For user "u1" the first name is
    // Global\zorcertupdate_start_connectivity_test_u1; the Global prefix makes it visible across
    // sessions.
    return {u"Global\\zorcertupdate_start_connectivity_test_" + user,
            u"Global\\zorcertupdate_stop_connectivity_test_" + user,
            u"Global\\zorcertupdate_connectivity_test_Ok_" + user,
            u"Global\\zorcertupdate_connectivity_test_NotOk_" + user};
}

ConnectivityTestRequestMonitor* ConnectivityTestRequestMonitor::getInstance()
{
    // Lives to the process's end: the renewal worker and the start-up share it.
    static std::mutex lock;
    static ConnectivityTestRequestMonitor* instance = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (instance == nullptr)
        instance = new ConnectivityTestRequestMonitor();
    return instance;
}

ConnectivityTestRequestMonitor::ConnectivityTestRequestMonitor()
{
    win::WCHAR user[256] = {0};
    win::DWORD size = 256;
    win::GetUserNameW(user, &size);
    m_names = ConnectivityEventNames::forUser(user);
    const std::pair<win::HANDLE*, std::pair<const win::WString*, const char*>> events[] = {
        {&m_start, {&m_names.start, "Failed connectivity test start event. Error:"}},
        {&m_stop, {&m_names.stop, "Failed connectivity test stop event. Error:"}},
        {&m_ok, {&m_names.ok, "Failed connectivity test Ok event. Error:"}},
        {&m_notOk, {&m_names.notOk, "Failed connectivity test NotOk event. Error:"}},
    };
    // Both flags given to CreateEventW are false: auto-reset and not yet signalled, so one
    // SetEvent releases one wait and the event then clears itself. The loop ends at the first
    // failure, which is why the methods below test their handles for null.
    for (const auto& [handle, what] : events) {
        *handle = win::CreateEventW(nullptr, false, false, what.first->c_str());
        if (*handle == nullptr) {
            TraceFailedCall(what.second, win::GetLastError());
            TraceError("Could not set up events. Cannot start ConnectivityTestRequestMonitor.");
            break;
        }
    }
}

ConnectivityTestRequestMonitor::~ConnectivityTestRequestMonitor()
{
    // stop() comes before the handles are closed, since process() may be waiting on two of them.
    stop();
    TraceInfo("Exiting ConnectivityTestRequestMonitor.");
    for (win::HANDLE h : {m_start, m_stop, m_ok, m_notOk}) {
        if (h != nullptr)
            win::CloseHandle(h);
    }
}

void ConnectivityTestRequestMonitor::process()
{
    for (;;) {
        TraceInfo("Info: Waiting for connectivity test start/stop request.");
        // The order decides: when both events are signalled the wait reports the lowest index, so
        // a stop wins over a start. m_stop is index 0, hence WAIT_OBJECT_0 for a stop and
        // WAIT_OBJECT_0 + 1 for a start. A null handle skips the wait and ends the method through
        // WAIT_FAILED.
        const win::HANDLE handles[2] = {m_stop, m_start};
        const win::DWORD result = m_stop != nullptr && m_start != nullptr
                                      ? win::WaitForMultipleObjects(2, handles, false, win::INFINITE)
                                      : win::WAIT_FAILED;
        if (result == win::WAIT_OBJECT_0) {
            TraceInfo("Info: Connectivity test stop request received");
            return;
        }
        if (result != win::WAIT_OBJECT_0 + 1) {
            TraceFailedCall("Invalid result whilst waiting for start/stop request. result:", result);
            return;
        }
        TraceInfo("Info: Connectivity test start request received");
        GetCertJob job;
        job.tokenId = getTestTokenId();
        job.userId = getTestUserId();
        job.issuerDN = getTestCADN();
        GetCertState::getInstance()->addJob(job);
    }
}

namespace {

bool signalResult(win::HANDLE event, const char* done, const char* failed)
{
    if (event == nullptr || !win::SetEvent(event)) {
        TraceFailedCall(failed, win::GetLastError());
        return false;
    }
    TraceInfo(done);
    return true;
}

} // namespace

bool ConnectivityTestRequestMonitor::setResultOk()
{
    return signalResult(m_ok, "Info: Set the result of Connectivity tests to Ok",
                        "Failed to set result of connectivity test to Ok. Error:");
}

bool ConnectivityTestRequestMonitor::setResultNotOk()
{
    return signalResult(m_notOk, "Info: Set the result of Connectivity tests to NotOk",
                        "Failed to set result of connectivity test to NotOk. Error:");
}

bool ConnectivityTestRequestMonitor::stopWait()
{
    if (m_stop == nullptr || !win::SetEvent(m_stop)) {
        TraceFailedCall("Failed to stop the wait for connectivity test start request. Error:", win::GetLastError());
        return false;
    }
    // The stop is signalled but not confirmed; 200 ms give a thread in process() time to wake and
    // return. If no thread is waiting, the event stays set and the next process() returns at once.
    win::Sleep(200);
    TraceInfo("Info: Wait for connectivity test start was cancelled");
    return true;
}

} // namespace zorvak
