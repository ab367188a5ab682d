/*
 * Checks the probe against agents faked in the test process: FakeAgent creates the mutex and, on
 * demand, fills the shared record, under names built from the same stems as the probe's. The tests
 * compare the request text for different published records, show that probing leaves the mutex
 * name free, and cover refused reads. A fake agent lasts as long as its handles are open, so
 * closing them is what lets the next case start without one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "win/errors.h"
#include "win/kernel.h"
#include "win/mapping.h"
#include "win/session.h"
#include "win/sync.h"
#include "win/testing/private_machine.h"
#include "zorvak/agent_probe.h"
#include "zorvak/zorcertupdate_ipc.h"

using namespace win;

namespace {

std::string userName()
{
    char user[256] = {};
    DWORD size = sizeof user;
    GetUserNameA(user, &size);
    return user;
}

// Copies char by char, which is right for ASCII text only.
WString wide(const std::string& s)
{
    return WString(s.begin(), s.end());
}

/// What one agent of a family leaves on the machine: its mutex and, when its watcher ran, the record.
class FakeAgent {
public:
    // The mutex is created unowned, so a reader can lock it at once. With a null record only the
    // mutex exists, which makes a running test answer 1 and a record read fail.
    FakeAgent(int family, const zorvak::ZorCertUpdateIpcRecord* record)
    {
        m_mutex = CreateMutexW(nullptr, FALSE, wide(zorvak::ZorCertUpdateMutexStem[family] + userName()).c_str());
        EXPECT_NE(m_mutex, nullptr);
        if (record != nullptr) {
            m_mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           zorvak::ZorCertUpdateIpcMappingSize,
                                           (zorvak::ZorCertUpdateIpcStem[family] + userName()).c_str());
            // A size of 0 maps the whole object. The view can go after the copy, because the open
            // mapping handle keeps the contents.
            void* view = MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, 0);
            std::memcpy(view, record, sizeof *record);
            UnmapViewOfFile(view);
        }
    }
    // Closing the last handles removes both names, so a later probe finds no agent.
    ~FakeAgent()
    {
        if (m_mapping != nullptr) {
            CloseHandle(m_mapping);
        }
        CloseHandle(m_mutex);
    }
    HANDLE mutex() const { return m_mutex; }

private:
    HANDLE m_mutex = nullptr;
    HANDLE m_mapping = nullptr;
};

zorvak::ZorCertUpdateIpcRecord record(std::int32_t id, const char* fileId, const char* ids)
{
    zorvak::ZorCertUpdateIpcRecord r{};
    r.detectionId = id;
    std::strcpy(r.writeTime, "20261217120000Z");
    // The record starts zeroed and the id is cut to 15 characters, so the sixteenth byte stays 0
    // as terminator.
    std::memcpy(r.fileId, fileId, std::min<size_t>(std::strlen(fileId), 15));
    std::strcpy(r.detectedIds, ids);
    return r;
}

class AgentProbe : public win::testing::MachineTest {};

TEST_F(AgentProbe, RequestItemsFollowWhatTheAgentPublished)
{
    const auto nothingFound = record(0, "BL-2026-11", "");
    const auto twoFound = record(17, "BL-2026-11", "3,17");
    const auto longId = record(5, "ABCDEFGHIJKLMNO", "5");
    const auto noFileId = record(0, "", "");
    struct Case {
        const char* what;
        int family;                                  // -1: no agent
        const zorvak::ZorCertUpdateIpcRecord* record; // null: the watcher never made it
        const char* items;
    } cases[] = {
        {"no agent of either family", -1, nullptr, "IPBLOCKLIST=7\r\nIPUSED=-2"},
        {"agent whose watcher ended at start", 0, nullptr, "IPBLOCKLIST=7\r\nIPUSED=-1"},
        {"agent with a list, nothing found", 0, &nothingFound, "IPBLOCKLIST=BL-2026-11\r\nIPUSED=0"},
        {"agent that found entries 3 and 17", 0, &twoFound, "IPBLOCKLIST=BL-2026-11\r\nIPUSED=3,17"},
        {"file id longer than ten characters", 0, &longId, "IPBLOCKLIST=ABCDEFGHIJ\r\nIPUSED=5"},
        {"agent without a loaded list", 0, &noFileId, "IPBLOCKLIST=7\r\nIPUSED=0"},
        {"only the generic edition's agent", 1, &twoFound, "IPBLOCKLIST=BL-2026-11\r\nIPUSED=3,17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Destroyed at the end of each round, which takes its named objects away before the next
        // case.
        std::optional<FakeAgent> agent;
        if (c.family >= 0) {
            agent.emplace(c.family, c.record);
        }
        EXPECT_EQ(ZOR_IpDetectionItems(7), c.items);
    }
}

TEST_F(AgentProbe, ProbingNeverCreatesTheAgentsMutex)
{
    for (int family : {0, 1}) {
        EXPECT_EQ(ZOR_IsInstanceRunning(family, nullptr), 0);
        // A marker, not a real handle: still finding 0x1 afterwards shows that a result of 0
        // leaves the output alone.
        HANDLE untouched = reinterpret_cast<HANDLE>(0x1);
        EXPECT_EQ(ZOR_IsInstanceRunningEx(family, &untouched, nullptr), 0);
        EXPECT_EQ(untouched, reinterpret_cast<HANDLE>(0x1));
        // An agent starting after the probes must still find its name free.
        HANDLE agent = CreateMutexW(nullptr, FALSE, wide(zorvak::ZorCertUpdateMutexStem[family] + userName()).c_str());
        ASSERT_NE(agent, nullptr);
        // CreateMutexW also succeeds on an existing name and reports that only through the last
        // error, so a non-null handle alone would prove nothing.
        EXPECT_NE(GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(ZOR_IsInstanceRunning(family, nullptr), 1);
        EXPECT_EQ(ZOR_IsEitherInstanceRunning(nullptr), 1);
        CloseHandle(agent);
    }
}

TEST_F(AgentProbe, RecordReadsRefuseShortBuffersAndAbandonedLocks)
{
    const auto found = record(3, "BL1", "3");
    FakeAgent agent(0, &found);
    // One byte less than the field's 1024 is refused before the agent is even probed.
    char small[1023];
    EXPECT_EQ(ZOR_InstanceIPDetectionDetails(small, sizeof small, 0, nullptr), -1);
    char ids[1024];
    EXPECT_EQ(ZOR_InstanceIPDetectionDetails(ids, sizeof ids, 0, nullptr), 1);
    EXPECT_STREQ(ids, "3");
    int id = 0;
    char fileId[10] = {};
    EXPECT_EQ(ZOR_InstanceIPDetection(&id, fileId, sizeof fileId, 0, nullptr), 1);
    EXPECT_EQ(id, 3);

    // A watcher that ended while holding the lock leaves it abandoned: the read fails.
    std::thread([&] { WaitForSingleObject(agent.mutex(), INFINITE); }).join();
    std::string messages;
    ZorProbeLog log{[](void* c, const char* text, int) { *static_cast<std::string*>(c) += text; }, &messages};
    // The locking thread has ended, but the fake agent's open handle keeps the mutex in being, so
    // the wait yields WAIT_ABANDONED instead of the probe finding no agent.
    EXPECT_EQ(ZOR_InstanceIPDetectionDetails(ids, sizeof ids, 0, &log), -1);
    EXPECT_NE(messages.find("WaitForSingleObject failed"), std::string::npos);
}

} // namespace
