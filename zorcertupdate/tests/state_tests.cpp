#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "zorcertupdate/getcert_state.h"

// The signed parameter set as the jobs see it: owned through the job, contents not looked at here.
struct KRNConfig {
    std::string tokenId;
};

using zorvak::GetCertJob;
using zorvak::GetCertState;

namespace {

class AgentState : public ::testing::Test {
protected:
    void TearDown() override { GetCertState::destroyInstance(); }
    GetCertState& state() { return *GetCertState::getInstance(); }
};

GetCertJob job(std::string tokenId, std::string userId)
{
    GetCertJob j;
    j.tokenId = std::move(tokenId);
    j.userId = std::move(userId);
    j.issuerDN = "/C=BE/L=ZORVAK/O=CA/CN=Zorvak Certification Authority";
    return j;
}

TEST_F(AgentState, JobsAreKeyedByTokenIdElseByUserIdAndServedInByteOrder)
{
    struct Case {
        GetCertJob job;
        std::string key;
    };
    const Case cases[] = {
        {job("800044906331", "1234567890123"), "800044906331"},
        {job("", "1234567890123"), "UID:1234567890123"},
        {job("", ""), "UID:"},
        {job("700000000015", ""), "700000000015"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.job.key(), c.key);
        EXPECT_TRUE(state().addJob(c.job));
    }
    // A card inserted while its job waits adds no second job.
    EXPECT_TRUE(state().addJob(job("800044906331", "other")));

    std::vector<std::string> served;
    GetCertJob taken;
    while (state().getFirstJob(taken)) {
        served.push_back(taken.key());
        EXPECT_TRUE(state().removeJob(taken));
    }
    EXPECT_EQ(served, (std::vector<std::string>{"700000000015", "800044906331", "UID:", "UID:1234567890123"}));
    EXPECT_FALSE(state().hasJobs());
    EXPECT_FALSE(state().getFirstJob(taken));
    EXPECT_FALSE(state().removeJob(job("800044906331", "")));
}

TEST_F(AgentState, AJobStoredWhileTheWorkerRunsTheOldOneIsNotLost)
{
    GetCertJob first = job("800044906331", "");
    first.signedParameterSet = std::make_shared<KRNConfig>(KRNConfig{"first"});
    std::weak_ptr<KRNConfig> firstSet = first.signedParameterSet;
    state().addJob(first);
    first.signedParameterSet.reset();

    GetCertJob running;
    ASSERT_TRUE(state().getFirstJob(running));

    // The IP watcher stores a newer record of the same card while the worker runs the old one.
    GetCertJob newer = job("800044906331", "");
    newer.emergency = 1;
    newer.ipBlockListJob = 1;
    newer.signedParameterSet = std::make_shared<KRNConfig>(KRNConfig{"newer"});
    state().addJob(newer);

    // The worker's copy still holds its parameter set, though the record it came from is gone.
    ASSERT_FALSE(firstSet.expired());
    EXPECT_EQ(running.signedParameterSet->tokenId, "first");

    // Done with the old job: the newer record stays for the next round.
    EXPECT_FALSE(state().removeJob(running));
    GetCertJob next;
    ASSERT_TRUE(state().getFirstJob(next));
    EXPECT_EQ(next.emergency, 1);
    EXPECT_EQ(next.signedParameterSet->tokenId, "newer");
    running = GetCertJob();
    EXPECT_TRUE(firstSet.expired());
    EXPECT_TRUE(state().removeJob(next));
    EXPECT_FALSE(state().hasJobs());
}

TEST_F(AgentState, TheLastVersionOfEveryJobIsServedWhileProducersRewriteThem)
{
    // Producers keep rewriting the jobs of a few cards while one worker serves them; then each
    // card gets a final version. That final version must be the last one served for every card,
    // never dropped by the worker's removal of an older version it was running.
    constexpr int cards = 4, rounds = 2000;
    std::atomic<bool> producing{true};
    std::map<std::string, std::string> lastServed;
    std::thread worker([&] {
        GetCertJob j;
        for (;;) {
            const bool more = producing.load();
            if (state().getFirstJob(j)) {
                lastServed[j.tokenId] = j.cardSerialNumber;
                state().removeJob(j);
            } else if (!more) {
                break;
            }
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            for (int r = 0; r < rounds; ++r) {
                GetCertJob j = job("80004490633" + std::to_string(r % cards), "");
                j.cardSerialNumber = std::to_string(r * 2 + p);
                state().addJob(j);
            }
        });
    }
    for (int c = 0; c < cards; ++c) {
        GetCertJob j = job("80004490633" + std::to_string(c), "");
        j.cardSerialNumber = "final";
        for (auto& t : producers)
            if (t.joinable())
                t.join();
        state().addJob(j);
    }
    producing = false;
    worker.join();
    EXPECT_FALSE(state().hasJobs());
    for (int c = 0; c < cards; ++c)
        EXPECT_EQ(lastServed["80004490633" + std::to_string(c)], "final") << c;
}

TEST_F(AgentState, FlagsAndTheIpUsedListAreCopiedWhole)
{
    EXPECT_FALSE(state().getConnectionState());
    EXPECT_FALSE(state().isShutdown());
    state().setConnectionState(true);
    state().setWorkerBusy(true);
    state().setCardMonitorBusy(true);
    state().setIPWatchState(-3);
    state().setIPBlockListId("BL-17");
    state().setDetectionId(12);
    EXPECT_TRUE(state().getConnectionState());
    EXPECT_TRUE(state().isWorkerBusy());
    EXPECT_TRUE(state().isCardMonitorBusy());
    EXPECT_EQ(state().getIPWatchState(), -3);
    EXPECT_EQ(state().getDetectionId(), 12);
    std::string id;
    state().getIPBlockListId(id);
    EXPECT_EQ(id, "BL-17");

    zorvak::IPUsedList in;
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<char>(i % 251 + 1); // bytes after a zero are kept too
    in[3] = 0;
    state().setIPUsedList(in);
    zorvak::IPUsedList out;
    out.fill('x');
    state().getIPUsedList(out);
    EXPECT_EQ(out, in);
}

} // namespace
