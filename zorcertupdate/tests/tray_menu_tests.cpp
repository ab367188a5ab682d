// The agent's tray menu as a user meets it: one "Exit" item in "SystrayMenu", which ends the
// agent while its workers are busy, leaving no thread of the agent behind.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "agent_tray.h"
#include "win/testing/private_machine.h"
#include "zorcertupdate/getcert_state.h"

namespace {

int threadsOfThisProcess()
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

/// Busy in a transfer that only its abort call-back ends.
class Transfer : public zorvak::WorkerInterface {
public:
    ~Transfer() override { stop(); }
    void process() override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return m_abort; });
    }
    void requestStop() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_abort = true;
        m_wake.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_abort = false;
};

class TrayMenu : public win::testing::MachineTest {};

TEST_F(TrayMenu, ExitEndsTheAgentWithItsBusyWorkersWithinThreeSeconds)
{
    int argc = 1;
    char name[] = "zorcertupdate";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const int baseline = threadsOfThisProcess();
    {
        zorvak::AgentWorkerFactories workers = zorvak::AgentWorkerFactories::standard();
        workers.renewalWorker = [] { return std::make_unique<Transfer>(); };
        workers.ipWatcher = [] { return std::make_unique<Transfer>(); };
        zorvak::AgentTray tray(workers, [](unsigned) {});
        ASSERT_TRUE(tray.start());
        EXPECT_EQ(tray.menu().title(), "SystrayMenu");
        const QList<QAction*> items = tray.menu().actions();
        ASSERT_EQ(items.size(), 1);
        EXPECT_EQ(items.front()->text(), "Exit");
        EXPECT_GE(threadsOfThisProcess(), baseline + 3);

        QSignalSpy finished(&tray, &zorvak::AgentTray::finished);
        const auto asked = std::chrono::steady_clock::now();
        items.front()->trigger();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
        EXPECT_EQ(finished.count(), 1);
        EXPECT_FALSE(tray.agent().running());
        items.front()->trigger(); // a second Exit finds nothing to end
        EXPECT_EQ(finished.count(), 1);
    }
    EXPECT_EQ(threadsOfThisProcess(), baseline);
}

} // namespace
