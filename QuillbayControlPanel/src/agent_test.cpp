/*
 * Asks a separately running agent process to test its connectivity and reports whether it answered
 * Ok. The launcher creates or opens three named events carrying the user's name, and the agent is
 * recognised by a named mutex. The order matters: find the agent, clear old verdicts, signal the
 * start, then wait for one of two verdict events. RunAgentTest drives this sequence and blocks its
 * thread, with the default timing for about 30 seconds of probing plus 20 of waiting.
 */
#include "agent_test.h"

#include <string>

#include "win/errors.h"
#include "win/session.h"
#include "win/sync.h"
#include "zorvak/trace.h"

namespace quillbay {
namespace {

using namespace win;

// The code arrives as an argument, so GetLastError is read before the string work here can change
// it.
void traceWithCode(const char* message, DWORD code)
{
    TraceError((std::string(message) + " (system error " + std::to_string(code) + ")").c_str());
}

WString wide(const char* text) { return ansiToWide(text); }

} // namespace

ZorCertUpdateConnectivityTestLauncher::ZorCertUpdateConnectivityTestLauncher()
{
    WCHAR name[256] = {};
    DWORD size = 256;
    // On success size counts the terminator: "anna" gives 5 and name[4] is 0, so 4 characters are
    // kept. On failure the user name stays empty and the names below end in an underscore.
    if (GetUserNameW(name, &size) && size > 0)
        m_userName.assign(name, name[size - 1] == 0 ? size - 1 : size);
    m_agentMutexName = wide("Global\\zorcertupdate_") + m_userName;
    m_stopName = wide("Global\\zorcertupdate_stop_") + m_userName;
    m_startName = wide("Global\\zorcertupdate_start_connectivity_test_") + m_userName;
    m_okName = wide("Global\\zorcertupdate_connectivity_test_Ok_") + m_userName;
    m_notOkName = wide("Global\\zorcertupdate_connectivity_test_NotOk_") + m_userName;

    // Auto-reset and initially unsignalled: one successful wait consumes the signal. If the event
    // already exists, CreateEventW opens it, so either side may start first. An early return
    // leaves the later handles null.
    StartConnectivityTestEvent = CreateEventW(nullptr, FALSE, FALSE, m_startName.c_str());
    if (!StartConnectivityTestEvent) {
        traceWithCode("Error: ZorCertUpdateConnectivityTestLauncher failed in StartConnectivityTestEvent", GetLastError());
        return;
    }
    TestResultOkEvent = CreateEventW(nullptr, FALSE, FALSE, m_okName.c_str());
    if (!TestResultOkEvent) {
        traceWithCode("Error: ZorCertUpdateConnectivityTestLauncher failed in TestResultOkEvent.", GetLastError());
        return;
    }
    TestResultNotOkEvent = CreateEventW(nullptr, FALSE, FALSE, m_notOkName.c_str());
    if (!TestResultNotOkEvent)
        traceWithCode("Error: ZorCertUpdateConnectivityTestLauncher failed in TestResultNotOkEvent.", GetLastError());
}

ZorCertUpdateConnectivityTestLauncher::~ZorCertUpdateConnectivityTestLauncher() { Close(); }

bool ZorCertUpdateConnectivityTestLauncher::IsAgentRunning() const
{
    // Opens the mutex but does not create it, so the panel cannot make itself look like the agent.
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, m_agentMutexName.c_str());
    if (!mutex)
        return false;
    // A handle kept open would keep the mutex alive after the agent exits, and later probes would
    // still find it.
    CloseHandle(mutex);
    TraceDetail("Info: ZorCertUpdate is already running.");
    return true;
}

bool ZorCertUpdateConnectivityTestLauncher::StartTest()
{
    // Both verdicts are cleared before the start signal. A late answer to an earlier, timed-out
    // test would otherwise end the next wait at once, and clearing after the signal could erase a
    // fresh answer.
    if (!ResetEvent(TestResultOkEvent)) {
        traceWithCode("Error: could not reset previous Ok result.", GetLastError());
        return false;
    }
    if (!ResetEvent(TestResultNotOkEvent)) {
        traceWithCode("Error: could not reset previous NotOk result.", GetLastError());
        return false;
    }
    if (!SetEvent(StartConnectivityTestEvent)) {
        traceWithCode("Error: Failed to start ZorCertUpdate connectivity test.", GetLastError());
        return false;
    }
    TraceDetail("Info: Started ZorCertUpdate connectivity test.");
    return true;
}

bool ZorCertUpdateConnectivityTestLauncher::WaitForResult(DWORD milliseconds, DWORD& result)
{
    // The array order defines the result: index 0 is Ok, index 1 is NotOk. If both are signalled,
    // the wait returns the lower index.
    HANDLE verdicts[2] = {TestResultOkEvent, TestResultNotOkEvent};
    result = WaitForMultipleObjects(2, verdicts, FALSE, milliseconds);
    return result == WAIT_OBJECT_0;
}

void ZorCertUpdateConnectivityTestLauncher::Close()
{
    // Handles are nulled after closing, so the destructor can run after an explicit Close without
    // closing them twice.
    for (HANDLE* h : {&StartConnectivityTestEvent, &TestResultOkEvent, &TestResultNotOkEvent}) {
        if (*h)
            CloseHandle(*h);
        *h = nullptr;
    }
    m_agentMutexName.clear();
    m_stopName.clear();
    m_startName.clear();
    m_okName.clear();
    m_notOkName.clear();
}

bool RunAgentTest(const AgentTestTiming& timing)
{
    ZorCertUpdateConnectivityTestLauncher launcher;
    for (int probe = 0;; ++probe) {
        if (launcher.IsAgentRunning())
            break;
        // There is no sleep after the last probe: 31 probes at 1000 ms make 30 pauses. At least
        // one probe runs even when probes is 0.
        if (probe + 1 >= timing.probes) {
            TraceError("Error condition: ZorCertUpdate application is not running! It should have started automatically by now.");
            return false;
        }
        TraceDetail("Warning: ZorCertUpdate application is not running! Will retry shortly.");
        Sleep(timing.probeIntervalMs);
    }
    if (!launcher.StartTest()) {
        TraceError("Error condition: Failed to start zorCertUpdateConnectivityTest.");
        return false;
    }
    DWORD result = 0;
    bool ok = launcher.WaitForResult(timing.resultWaitMs, result);
    if (ok) {
        TraceDetail("Info: ZorCertUpdate test completed with the result=Ok");
    } else if (result == WAIT_OBJECT_0 + 1) {
        TraceError("Info: ZorCertUpdate test completed with the result=NotOk");
    } else if (result == WAIT_TIMEOUT) {
        TraceError("Error: ZorCertUpdate test timed out with no valid result.");
    } else {
        TraceError(("Error: ZorCertUpdate test completed with an invalid return value. " + std::to_string(result)).c_str());
    }
    return ok;
}

} // namespace quillbay
