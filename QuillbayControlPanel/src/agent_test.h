// The control panel's side of the update agent's connectivity test: the request and the verdict
// travel through named events of the current user that the agent also opens; the agent's
// presence is seen through its named mutex.
#pragma once

#include "win/handle.h"
#include "win/text.h"

namespace quillbay {

class ZorCertUpdateConnectivityTestLauncher {
public:
    ZorCertUpdateConnectivityTestLauncher();
    ~ZorCertUpdateConnectivityTestLauncher();
    ZorCertUpdateConnectivityTestLauncher(const ZorCertUpdateConnectivityTestLauncher&) = delete;
    ZorCertUpdateConnectivityTestLauncher& operator=(const ZorCertUpdateConnectivityTestLauncher&) = delete;

    bool IsAgentRunning() const;
    bool StartTest();
    /// Waits for either verdict; true only for Ok. `result` receives the wait's return value.
    bool WaitForResult(win::DWORD milliseconds, win::DWORD& result);
    void Close();

    const win::WString& userName() const { return m_userName; }
    const win::WString& agentMutexName() const { return m_agentMutexName; }
    const win::WString& startEventName() const { return m_startName; }
    const win::WString& okEventName() const { return m_okName; }
    const win::WString& notOkEventName() const { return m_notOkName; }

private:
    win::WString m_userName;
    win::WString m_agentMutexName;
    win::WString m_stopName;
    win::WString m_startName;
    win::WString m_okName;
    win::WString m_notOkName;
    win::HANDLE StartConnectivityTestEvent = nullptr;
    win::HANDLE TestResultOkEvent = nullptr;
    win::HANDLE TestResultNotOkEvent = nullptr;
};

/// How long the agent is looked for and its verdict waited for.
struct AgentTestTiming {
    int probes = 31;
    win::DWORD probeIntervalMs = 1000;
    win::DWORD resultWaitMs = 20000;
};

/// True when the running agent of the current user reported Ok.
bool RunAgentTest(const AgentTestTiming& timing = {});

} // namespace quillbay
