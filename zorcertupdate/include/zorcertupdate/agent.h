// The agent's start-up and shutdown: one instance per user under its named mutex, the workers
// started in their order with their pauses, and at the end the shutdown flag, a short wait for
// the workers to leave their loops and the cooperative end of every worker.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "win/handle.h"
#include "zorcertupdate/tray.h"
#include "zorcertupdate/worker.h"

namespace zorvak {

/// How each worker is made; an empty factory means the agent runs without that worker.
struct AgentWorkerFactories {
    std::function<std::unique_ptr<WorkerInterface>()> networkMonitor;
    std::function<std::unique_ptr<WorkerInterface>()> cardMonitor;
    std::function<std::unique_ptr<WorkerInterface>()> renewalWorker;
    std::function<std::unique_ptr<WorkerInterface>()> ipWatcher;
    std::function<std::unique_ptr<WorkerInterface>()> connectivityMonitor;

    /// The workers this build of the agent has.
    static AgentWorkerFactories standard();
};

/// "Global\zorcertupdate_" followed by the user name.
win::WString agentMutexName(const win::WString& userName);

class Agent {
public:
    /// `pause` waits the given milliseconds (start-up pauses); tests may shorten it.
    Agent(TrayBackend& tray, AgentWorkerFactories workers, std::function<void(unsigned)> pause = {});
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    /// True when the agent runs; false when it must end at once (another instance of the user,
    /// or the mutex cannot be made).
    bool initInstance();
    /// The shutdown; safe to call more than once. Returns when every worker has ended.
    void shutdown();
    /// One tray timer tick (every 250 ms while the agent runs).
    void trayTick();

    bool running() const { return m_running; }
    WorkerInterface* networkMonitor() const { return m_networkMonitor.get(); }
    WorkerInterface* cardMonitor() const { return m_cardMonitor.get(); }
    WorkerInterface* renewalWorker() const { return m_renewalWorker.get(); }
    WorkerInterface* ipWatcher() const { return m_ipWatcher.get(); }
    WorkerInterface* connectivityMonitor() const { return m_connectivityMonitor.get(); }
    TrayAnimator& trayAnimator() { return m_animator; }

private:
    void start(std::unique_ptr<WorkerInterface>& slot,
               const std::function<std::unique_ptr<WorkerInterface>()>& factory, unsigned pauseAfter);

    TrayAnimator m_animator;
    AgentWorkerFactories m_factories;
    std::function<void(unsigned)> m_pause;
    win::HANDLE m_mutex = nullptr;
    bool m_running = false;
    bool m_shutDown = false;
    std::unique_ptr<WorkerInterface> m_networkMonitor;
    std::unique_ptr<WorkerInterface> m_cardMonitor;
    std::unique_ptr<WorkerInterface> m_renewalWorker;
    std::unique_ptr<WorkerInterface> m_ipWatcher;
    std::unique_ptr<WorkerInterface> m_connectivityMonitor;
};

} // namespace zorvak
