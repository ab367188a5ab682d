/*
 * Runs the life of the agent process: a guarded start-up, tray ticks while it runs and one orderly
 * shutdown. initInstance takes a per-user named mutex, then builds each worker through its factory
 * and starts its thread, with pauses between some of them. Ticks and shutdown act only while
 * m_running is set, which the start-up does as its last step. Shutdown first raises the flag in
 * the shared GetCertState and gives the workers time to leave by themselves, then stops, joins and
 * destroys them one by one. The shared singletons and the mutex go last, when no worker thread is
 * left to use them.
 */
#include "zorcertupdate/agent.h"
#include "zorcertupdate/card_monitor.h"
#include "zorcertupdate/connectivity_monitor.h"
#include "zorcertupdate/getcert_worker.h"
#include "zorcertupdate/ip_watcher.h"

#include <chrono>
#include <thread>

#include "win/errors.h"
#include "win/session.h"
#include "win/sync.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/network_monitor.h"
#include "zorcertupdate/os_helper.h"
#include "zorvak/trace.h"

using namespace win;

namespace zorvak {

AgentWorkerFactories AgentWorkerFactories::standard()
{
    AgentWorkerFactories f;
    f.networkMonitor = [] { return std::make_unique<GetCertNetworkMonitor>(); };
    f.renewalWorker = [] {
        ConnectivityTestRequestMonitor* test = ConnectivityTestRequestMonitor::getInstance();
        // The callback keeps a plain pointer to the process's monitor, so that monitor has to
        // outlive the worker. The test CA name is taken once, when the factory runs.
        return std::make_unique<GetCertWorker>(
            WorkerClock::system(), [test](bool ok) { ok ? test->setResultOk() : test->setResultNotOk(); },
            test->getTestCADN());
    };
    f.connectivityMonitor = [] {
        // The process's monitor is shared with the renewal worker; the agent runs its thread.
        struct Slot : WorkerInterface {
            void process() override { ConnectivityTestRequestMonitor::getInstance()->process(); }
            void requestStop() override { ConnectivityTestRequestMonitor::getInstance()->stopWait(); }
            // Joins while the object is still a Slot; in the base destructors its overrides of
            // process and requestStop could no longer be reached.
            ~Slot() override { stop(); }
        };
        return std::make_unique<Slot>();
    };
    f.cardMonitor = [] { return std::make_unique<GetCertCardMonitorWorker>(); };
    f.ipWatcher = [] { return std::make_unique<IPWatcher>(); };
    return f;
}

// The Global prefix makes the name common to all sessions, so a second session of the same user
// meets the same mutex.
WString agentMutexName(const WString& userName) { return u"Global\\zorcertupdate_" + userName; }

Agent::Agent(TrayBackend& tray, AgentWorkerFactories workers, std::function<void(unsigned)> pause)
    : m_animator(EditionBranding::ofMachine(), tray), m_factories(std::move(workers)), m_pause(std::move(pause))
{
    if (!m_pause)
        m_pause = [](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

Agent::~Agent() { shutdown(); }

void Agent::start(std::unique_ptr<WorkerInterface>& slot,
                  const std::function<std::unique_ptr<WorkerInterface>()>& factory, unsigned pauseAfter)
{
    if (!factory)
        return;
    slot = factory();
    if (!slot)
        return;
    std::string error;
    if (!slot->start(error))
        TraceError(error.c_str()); // the worker stays in place without running
    if (pauseAfter != 0)
        m_pause(pauseAfter);
}

bool Agent::initInstance()
{
    TraceSetModule(TRACE_MODULE_AGENT, TraceCharacterMode::Wide);
    TraceInit();
    TraceWrite("zorcertupdate::InitInstance LoggInit done");

    WCHAR user[UNLEN + 1] = {0};
    DWORD size = UNLEN + 1;
    GetUserNameW(user, &size);
    m_pause(2500);
    const WString name = agentMutexName(user);
    m_mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    // Read straight after the call: CreateMutexW returns a valid handle for an existing mutex too,
    // and only the last error tells the two cases apart.
    const DWORD error = GetLastError();
    if (m_mutex == nullptr || error == ERROR_ALREADY_EXISTS) {
        TraceFailedCall("zorcertupdate::InitInstance Mutex error =", m_mutex == nullptr ? error : ERROR_ALREADY_EXISTS);
        if (m_mutex != nullptr)
            CloseHandle(m_mutex);
        m_mutex = nullptr;
        return false;
    }
    m_animator.fillRecord();
    GetCertConfigurator::getInstance();

    start(m_networkMonitor, m_factories.networkMonitor, 1000);
    // In a remote session the slot stays null, which the shutdown loops allow for.
    if (!isRemoteSession() && m_factories.cardMonitor) {
        TraceWrite("zorcertupdate.GetCertCardMonitorWorker starting");
        start(m_cardMonitor, m_factories.cardMonitor, 3000);
    }
    start(m_renewalWorker, m_factories.renewalWorker, 2000);
    start(m_ipWatcher, m_factories.ipWatcher, 0);
    start(m_connectivityMonitor, m_factories.connectivityMonitor, 0);
    m_animator.addIcon();
    m_running = true;
    return true;
}

void Agent::trayTick()
{
    if (m_running)
        m_animator.tick();
}

void Agent::shutdown()
{
    if (!m_running || m_shutDown)
        return;
    m_shutDown = true;
    m_animator.removeIcon();
    GetCertState::getInstance()->setShutdown(true);

    // Workers that look at the flag leave their loops; wait for them up to 2 s, less when all
    // have already ended.
    WorkerInterface* workers[] = {m_networkMonitor.get(), m_renewalWorker.get(), m_cardMonitor.get(),
                                  m_ipWatcher.get(), m_connectivityMonitor.get()};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    for (;;) {
        bool anyRunning = false;
        // An empty slot or a worker whose thread failed to start counts as ended and does not hold
        // up the wait.
        for (WorkerInterface* w : workers)
            anyRunning = anyRunning || (w != nullptr && w->running());
        if (!anyRunning || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Then each worker still running is asked to stop (card waits cancelled, transfers aborted)
    // and joined, in the start-up's order of ending; none is killed in the middle of a call.
    for (std::unique_ptr<WorkerInterface>* slot :
         {&m_networkMonitor, &m_renewalWorker, &m_cardMonitor, &m_ipWatcher, &m_connectivityMonitor}) {
        if (*slot) {
            (*slot)->stop();
            slot->reset();
        }
    }
    // Must follow the joins, since workers read the shared state until their threads end. The
    // mutex is closed afterwards, so a new instance cannot start beside workers that are still
    // finishing.
    GetCertConfigurator::destroyInstance();
    GetCertState::destroyInstance();
    if (m_mutex != nullptr) {
        CloseHandle(m_mutex);
        m_mutex = nullptr;
    }
    m_running = false;
}

} // namespace zorvak
