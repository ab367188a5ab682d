// The card-presence watcher against a provider whose card is taken out on cue.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "card_watcher.h"
#include "transport.h"
#include "win/capi.h"
#include "win/testing/private_machine.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProvider = "Zorvak QEL Test Presence Provider";

class CardWatcherTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(win::registerProvider(kProvider, PRESENCE_PROVIDER_PATH, win::PROV_RSA_FULL), 0);
        dir = machineRootPath() / "watch";
        fs::create_directories(dir);
        module().demoMode = false;
    }
    void TearDown() override { module().demoMode = false; }

    win::HCRYPTPROV acquire(const char* container)
    {
        win::HCRYPTPROV context = 0;
        EXPECT_TRUE(win::CryptAcquireContextA(&context, container, kProvider, win::PROV_RSA_FULL, 0));
        return context;
    }
    static unsigned asked(win::HCRYPTPROV context)
    {
        unsigned n = 0;
        win::DWORD size = sizeof n;
        EXPECT_TRUE(win::CryptGetProvParam(context, 0x7001, reinterpret_cast<win::BYTE*>(&n), &size, 0));
        return n;
    }
    fs::path file(const char* name)
    {
        std::ofstream(dir / name) << name;
        return dir / name;
    }
    // A session after an exchange: its response, a decoded file and a temporary CA file.
    std::unique_ptr<QelSession> exchanged(win::HCRYPTPROV context)
    {
        auto s = std::make_unique<QelSession>();
        s->providerContext = context;
        s->requestDocument = file("request.xml").string();
        s->documentType = "pain";
        s->attachments = {file("a.pdf").string()};
        s->responseDocument = file("response.xml").string();
        s->decodedFiles = {file("decoded.dat").string()};
        s->caFile = file("ca.cer").string();
        s->caFileIsTemporary = 1;
        s->callDone = 1;
        return s;
    }
    static bool waitUntilEnded(QelSession& s, std::chrono::seconds limit)
    {
        auto end = Clock::now() + limit;
        while (s.watcherRunning && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !s.watcherRunning;
    }
    fs::path dir;
};

TEST_F(CardWatcherTest, ACardTakenOutClearsTheRequestAndTheTemporaryCertificates)
{
    struct Case {
        const char* label;
        const char* container; // nullptr: the session has no provider context
        unsigned askedAtEnd;
    } const cases[] = {
        {"present once, then gone at the next question", "present:1", 2},
        {"gone at the first question", "present:0", 1},
        {"no context counts as absent", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        win::HCRYPTPROV context = c.container ? acquire(c.container) : 0;
        auto s = exchanged(context);
        s->providerContext = context;
        ASSERT_TRUE(startCardWatcher(s.get()));
        ASSERT_TRUE(waitUntilEnded(*s, std::chrono::seconds(10)));
        EXPECT_EQ(s->cardRemoved, 1);
        EXPECT_EQ(s->callDone, 0);
        EXPECT_FALSE(s->requestDocument);
        EXPECT_FALSE(s->documentType);
        EXPECT_TRUE(s->attachments.empty());
        EXPECT_FALSE(fs::exists(dir / "response.xml"));
        EXPECT_FALSE(fs::exists(dir / "decoded.dat"));
        EXPECT_FALSE(fs::exists(dir / "ca.cer")) << "the temporary CA file goes with the card";
        EXPECT_FALSE(s->caFile) << "the next exchange exports a new one";
        EXPECT_TRUE(fs::exists(dir / "request.xml")) << "the caller's own files stay";
        EXPECT_TRUE(fs::exists(dir / "a.pdf"));
        if (context)
            EXPECT_EQ(asked(context), c.askedAtEnd);
        stopCardWatcher(s.get()); // after the end: returns at once
    }
}

TEST_F(CardWatcherTest, StopEndsTheWaitEarlyAndLeavesEverything)
{
    auto s = exchanged(acquire("present:-1"));
    ASSERT_TRUE(startCardWatcher(s.get()));
    EXPECT_FALSE(startCardWatcher(s.get())) << "one watcher per session";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto before = Clock::now();
    stopCardWatcher(s.get());
    auto took = Clock::now() - before;
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the 2.1 s wait is left as soon as stop is asked";
    EXPECT_EQ(s->watcherRunning, 0);
    EXPECT_EQ(s->cardRemoved, 0);
    EXPECT_EQ(s->callDone, 1);
    EXPECT_TRUE(fs::exists(dir / "response.xml"));
    EXPECT_TRUE(fs::exists(dir / "ca.cer"));
    EXPECT_EQ(asked(s->providerContext), 1u);

    // A new watcher may start after a stop, and a session ended while one runs stops it first.
    ASSERT_TRUE(startCardWatcher(s.get()));
    s.reset();
    EXPECT_FALSE(fs::exists(dir / "response.xml")) << "the session's end clears its files";
}

TEST_F(CardWatcherTest, NoWatcherInDemoMode)
{
    auto s = exchanged(0);
    module().demoMode = true;
    EXPECT_FALSE(startCardWatcher(s.get()));
    EXPECT_EQ(s->watcherRunning, 0);
    EXPECT_EQ(s->cardRemoved, 0);
    EXPECT_TRUE(fs::exists(dir / "response.xml"));
    EXPECT_FALSE(startCardWatcher(nullptr));
    stopCardWatcher(nullptr);
}

} // namespace
} // namespace qel
