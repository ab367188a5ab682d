#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_test_support.h"
#include "recording_tray.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/session.h"
#include "win/sync.h"
#include "win/testing/private_machine.h"
#include "zorcertupdate/agent.h"
#include "zorcertupdate/getcert_state.h"
#include "zorvak/trace.h"

using namespace agent_test;
using zorvak::EditionBranding;
using zorvak::GetCertState;

namespace {

// In these rows Harnik or Gresk selects its own edition only when it stands alone. A main or Vosk
// value beside it gives the maker's edition, as does having no value: Gresk "1.4" alone yields
// icons 153 and 152, but with Vosk "1.0" it yields 141 and 140.
TEST(TrayEdition, ChosenFromTheFourSetupValues)
{
    struct Case {
        const char* main;
        const char* harnik;
        const char* vosk;
        const char* gresk;
        EditionBranding::Edition edition;
        int noConnection, idle;
        const char* tip;
    };
    const Case cases[] = {
        {"", "", "", "", EditionBranding::Edition::Maker, 141, 140, "Zorvak certificate update"},
        {"", "2.1", "", "", EditionBranding::Edition::Neutral, 147, 146, "Certificate update"},
        {"3.0", "2.1", "", "", EditionBranding::Edition::Maker, 141, 140, "Zorvak certificate update"},
        {"", "", "", "1.4", EditionBranding::Edition::Bank, 153, 152, "PELLOR Certificate update"},
        {"", "", "1.0", "1.4", EditionBranding::Edition::Maker, 141, 140, "Zorvak certificate update"},
        {"", "", "1.0", "", EditionBranding::Edition::Maker, 141, 140, "Zorvak certificate update"},
    };
    for (const Case& c : cases) {
        const EditionBranding b = EditionBranding::choose(c.main, c.harnik, c.vosk, c.gresk);
        EXPECT_EQ(b.edition, c.edition);
        EXPECT_EQ(b.noConnectionIcon, c.noConnection);
        EXPECT_EQ(b.idleIcon, c.idle);
        EXPECT_EQ(b.normalTip, c.tip);
    }
}

class TrayAnimation : public ::testing::Test {
protected:
    // The state object is shared by the whole process, so it is destroyed here to keep connection
    // and busy flags from reaching the next test.
    void TearDown() override { GetCertState::destroyInstance(); }
};

TEST_F(TrayAnimation, PictureAndTipFollowConnectionAndBusyFlags)
{
    RecordingTray backend;
    zorvak::TrayAnimator tray(EditionBranding::choose("", "", "", "1.4"), backend);
    tray.fillRecord();
    // Before the first tick the no-connection icon goes with the normal tip; the "no connection"
    // suffix appears only once a tick has read the state.
    EXPECT_EQ(tray.currentIcon(), 153);
    EXPECT_EQ(tray.currentTip(), "PELLOR Certificate update");
    GetCertState* state = GetCertState::getInstance();
    struct Step {
        bool connected, workerBusy, cardBusy;
        int icon;
        const char* tip;
        unsigned counterAfter;
    };
    // The rows form one sequence, because the counter carries over. A busy row shows 148 + counter
    // % 4 using the value before the tick: counter 4 gives 148 and leaves 5. An idle connected
    // tick also advances the counter, an offline tick does not, so reordering rows changes the
    // expected icons.
    const Step steps[] = {
        {false, true, false, 153, "PELLOR Certificate update no connection", 0}, // never animates offline
        {true, false, false, 152, "PELLOR Certificate update", 1},
        {true, true, false, 149, "Updating PELLOR certificate...", 2}, // frame counter % 4 = 1
        {true, false, true, 150, "Updating PELLOR certificate...", 3},
        {true, true, true, 151, "Updating PELLOR certificate...", 4},
        {true, true, false, 148, "Updating PELLOR certificate...", 5},
        {false, true, false, 153, "PELLOR Certificate update no connection", 5},
    };
    for (const Step& s : steps) {
        state->setConnectionState(s.connected);
        state->setWorkerBusy(s.workerBusy);
        state->setCardMonitorBusy(s.cardBusy);
        tray.tick();
        EXPECT_EQ(tray.currentIcon(), s.icon);
        EXPECT_EQ(tray.currentTip(), s.tip);
        EXPECT_EQ(tray.counter(), s.counterAfter);
    }
    // The shell is asked on every tick, also when nothing changed.
    EXPECT_EQ(backend.taken().size(), std::size(steps));
}

/// A worker busy in a long call that only its abort call-back ends (a transfer, a card wait).
class BusyWorker : public zorvak::WorkerInterface {
public:
    // The flag belongs to the caller, so it can still be read after the agent has destroyed the
    // worker.
    explicit BusyWorker(std::atomic<bool>& endedFlag) : ended(endedFlag) {}
    // Stopping has to happen in this destructor: once the base destructor runs, the mutex, the
    // condition variable and this requestStop override are gone.
    ~BusyWorker() override { stop(); }
    void process() override
    {
        started = true;
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate covers a stop requested before the wait begins, which would otherwise be a
        // lost wake-up, as well as spurious wake-ups.
        m_wake.wait(lock, [this] { return m_abort; });
        ended = true;
    }
    void requestStop() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_abort = true;
        m_wake.notify_all();
    }
    std::atomic<bool> started{false};
    std::atomic<bool>& ended;

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_abort = false;
};

/// A worker that leaves its loop when it sees the shutdown flag.
class FlagWatcher : public zorvak::WorkerInterface {
public:
    ~FlagWatcher() override { stop(); }
    void process() override
    {
        // The flag is polled, so leaving the loop can take about 100 ms after shutdown is
        // signalled.
        while (!GetCertState::getInstance()->isShutdown())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
};

class AgentStartup : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        logDir = machineRootPath() / "logs";
        traceInto(logDir);
        // Harnik alone selects the neutral edition, hence icon 147 and the tip "Certificate
        // update" in the tests below.
        setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "Setup version Harnik", "2.1");
    }
    void TearDown() override { unsetenv("ZORVAK_REMOTE_SESSION"); }

    std::string traceText() { return agent_test::traceText(logDir); }

    // Observes the workers without owning them. The factories keep a reference to this record, so
    // it must be declared before the agent, and its pointers are good only while the agent holds
    // the workers.
    struct Workers {
        BusyWorker* busy = nullptr;
        std::atomic<bool> busyEnded{false};
        FlagWatcher* watcher = nullptr;
        int cardMonitorsMade = 0;
    };
    zorvak::AgentWorkerFactories factories(Workers& w)
    {
        zorvak::AgentWorkerFactories f;
        f.networkMonitor = [&w] {
            auto p = std::make_unique<FlagWatcher>();
            w.watcher = p.get();
            return p;
        };
        f.cardMonitor = [&w] {
            ++w.cardMonitorsMade;
            return std::make_unique<FlagWatcher>();
        };
        f.renewalWorker = [&w] {
            auto p = std::make_unique<BusyWorker>(w.busyEnded);
            w.busy = p.get();
            return p;
        };
        return f;
    }

    std::vector<unsigned> pauses;
    std::function<void(unsigned)> recordPause()
    {
        // Notes the requested milliseconds instead of sleeping, so the 8500 ms of start-up pauses
        // cost the test no time.
        return [this](unsigned ms) { pauses.push_back(ms); };
    }
    std::filesystem::path logDir;
};

TEST_F(AgentStartup, SecondInstanceOfAUserEndsAndOtherUsersRunBesideIt)
{
    RecordingTray firstTray, secondTray, otherTray;
    Workers w1, w2, w3;
    zorvak::Agent first(firstTray, factories(w1), recordPause());
    ASSERT_TRUE(first.initInstance());
    EXPECT_EQ(pauses, (std::vector<unsigned>{2500, 1000, 3000, 2000}));

    zorvak::Agent second(secondTray, factories(w2), [](unsigned) {});
    EXPECT_FALSE(second.initInstance());
    EXPECT_EQ(w2.busy, nullptr) << "nothing is started by a second instance";
    EXPECT_TRUE(secondTray.taken().empty());
    // 0xB7 is 183, ERROR_ALREADY_EXISTS: the mutex name was already held by the first agent.
    EXPECT_NE(traceText().find("zorcertupdate::InitInstance Mutex error =; ret code is 0x000000B7"), std::string::npos)
        << traceText();

    setenv("ZORVAK_USER_NAME", "bob", 1);
    zorvak::Agent other(otherTray, factories(w3), [](unsigned) {});
    // The result is kept and checked only after the variable is unset, so the other user name
    // applies to this start alone.
    const bool otherRuns = other.initInstance();
    unsetenv("ZORVAK_USER_NAME");
    EXPECT_TRUE(otherRuns);
    other.shutdown();
    first.shutdown();
}

TEST_F(AgentStartup, ExitWhileAWorkerIsBusyEndsEveryWorkerAndReleasesTheName)
{
    RecordingTray tray;
    Workers w;
    zorvak::Agent agent(tray, factories(w), [](unsigned) {});
    ASSERT_TRUE(agent.initInstance());
    // The first picture is the edition's no-connection icon with the normal tip.
    ASSERT_FALSE(tray.taken().empty());
    EXPECT_EQ(tray.taken().front().what, "add");
    EXPECT_EQ(tray.taken().front().icon, 147);
    EXPECT_EQ(tray.taken().front().tip, "Certificate update");
    // Waits until the worker is inside process(); otherwise shutdown might be measured against a
    // worker that was not yet busy.
    while (!w.busy->started)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    agent.trayTick();

    const auto asked = std::chrono::steady_clock::now();
    agent.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_TRUE(w.busyEnded) << "the busy worker was aborted and joined, not left running";
    EXPECT_FALSE(agent.running());
    EXPECT_EQ(agent.renewalWorker(), nullptr);
    EXPECT_EQ(agent.networkMonitor(), nullptr);
    EXPECT_EQ(tray.taken().back().what, "remove");
    agent.trayTick(); // a late timer tick after the shutdown touches nothing
    EXPECT_EQ(tray.taken().back().what, "remove");

    // The name is free for the next start.
    win::WCHAR user[257] = {0};
    // Counted in characters, with room for the terminator.
    win::DWORD size = 257;
    ASSERT_TRUE(win::GetUserNameW(user, &size));
    win::HANDLE next = win::CreateMutexW(nullptr, win::FALSE, zorvak::agentMutexName(user).c_str());
    ASSERT_NE(next, nullptr);
    // CreateMutexW also returns a valid handle for an existing mutex, so only the last error shows
    // whether the name was free.
    EXPECT_NE(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
    win::CloseHandle(next);
}

TEST_F(AgentStartup, ARemoteSessionHasNoCardMonitor)
{
    struct Case {
        const char* remote;
        int cardMonitors;
        bool traceLine;
    };
    for (const Case& c : {Case{"0", 1, true}, Case{"1", 0, false}}) {
        SCOPED_TRACE(c.remote);
        // Empties the log for each case; the line traced by the local session would otherwise be
        // found in the remote one, which expects none.
        std::filesystem::remove_all(logDir);
        std::filesystem::create_directories(logDir);
        setenv("ZORVAK_REMOTE_SESSION", c.remote, 1);
        RecordingTray tray;
        Workers w;
        zorvak::Agent agent(tray, factories(w), [](unsigned) {});
        ASSERT_TRUE(agent.initInstance());
        EXPECT_EQ(w.cardMonitorsMade, c.cardMonitors);
        EXPECT_EQ(agent.cardMonitor() != nullptr, c.cardMonitors == 1);
        EXPECT_EQ(traceText().find("zorcertupdate.GetCertCardMonitorWorker starting") != std::string::npos, c.traceLine);
        // Gives up the user's mutex name before the next pass, where a new agent of the same user
        // must be able to start.
        agent.shutdown();
    }
}

} // namespace
