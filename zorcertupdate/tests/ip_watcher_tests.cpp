/*
 * Checks the IP watcher from the bytes of its record up to a live run against a loopback
 * connection. The first tests pin the layout of the shared record and the text form of the
 * detected ids. Another starts a watcher on an encrypted list and reads its finding back through
 * the probe functions. The last drives single passes by hand and follows the watch state through
 * an offline, a queued and an answered detection. Both watcher tests work on the one GetCertState
 * instance, so each sets the flags it depends on before it begins.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "zorcertupdate/getcert_state.h"
#include "iplist_envelope.h"
#include "zorcertupdate/ip_watcher.h"
#include "win/sync.h"
#include "zorvak/agent_probe.h"

using namespace zorvak;

// The layout is a 4-byte id, three 16-byte texts at offsets 4, 20 and 36, and the ids text from 52
// to the end: 52 + 1024 = 1076. A reader that maps the raw bytes depends on these offsets, so a
// resized field or added padding must fail here.
TEST(IpcRecord, BytesAtTheirOffsetsAndZeroTail)
{
    const std::vector<std::uint32_t> ids{3, 17, 250};
    const auto record = buildIpcRecord(0x01020304, "20261218011500Z", "20261218011459Z",
                                       std::string("2026121801-extended-id").substr(0, 15), formatDetectedIds(ids));
    ASSERT_EQ(sizeof record, 1076u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    EXPECT_EQ(bytes[0], 0x04); // little-endian
    EXPECT_EQ(bytes[3], 0x01);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 4), "20261218011500Z");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 20), "20261218011459Z");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 36), "2026121801-exte");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 52), "3,17,250");
    // "3,17,250" takes 8 characters and a terminator, so everything from offset 61 on must be zero
    // and no leftover memory gets into the record.
    for (std::size_t i = 52 + 9; i < 1076; ++i)
        ASSERT_EQ(bytes[i], 0) << i;

    // Texts longer than their fields are cut and keep their terminator.
    const auto cut = buildIpcRecord(0, std::string(40, 'a'), {}, std::string(40, 'b'), {});
    // A 16-byte field holds at most 15 characters, because the last byte is kept for the
    // terminator.
    EXPECT_EQ(std::strlen(cut.writeTime), 15u);
    EXPECT_EQ(std::strlen(cut.fileId), 15u);
    EXPECT_EQ(cut.detectionDate[0], 0);
}

// The bounds allow the text to pass 1000 characters by one id at most: a comma and the ten digits
// of the largest 32-bit number give 1011, which still fits the 1024-byte field. With the
// four-digit ids used here, 201 of them make 201 * 4 + 200 commas = 1004 characters.
TEST(IpcRecord, DetectedIdsStopPastAThousandCharacters)
{
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 1000; i < 1400; ++i)
        ids.push_back(i);
    const std::string text = formatDetectedIds(ids);
    EXPECT_GT(text.size(), 1000u);
    EXPECT_LE(text.size(), 1011u);
    EXPECT_NE(text.back(), ',');
    EXPECT_EQ(formatDetectedIds({}), "");
    EXPECT_EQ(formatDetectedIds({5}), "5");
    // Fourteen digits of date and time plus the closing Z, which exactly fills a 16-byte field
    // with its terminator.
    EXPECT_EQ(ipcTimeNow().size(), 15u);
}

namespace {

// Writes the private key as unencrypted PEM, since no cipher or passphrase is given. The text is
// copied out before BIO_free, because BIO_get_mem_data only points into the BIO's own buffer.
std::string keyPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, data + n);
    BIO_free(bio);
    return pem;
}

// The watcher with its list and key handed in, as the user's token store would give them.
class ListedWatcher : public IPWatcher {
public:
    ListedWatcher(std::vector<std::uint8_t> file, std::string key) : m_file(std::move(file)), m_key(std::move(key)) {}
    // Stopping has to happen here: by the time the base destructor runs, m_file, m_key and the
    // overrides below are already gone, and a pass still running would use them.
    ~ListedWatcher() override { stop(); }

protected:
    bool _getIPFileName() override
    {
        m_listFile = m_file;
        m_cardId = "800044906331";
        return true;
    }
    bool environmentKey(std::vector<std::uint8_t>& key) override
    {
        key.assign(m_key.begin(), m_key.end());
        return true;
    }

private:
    std::vector<std::uint8_t> m_file;
    std::string m_key;
};

} // namespace

// Runs the whole path: decrypt the list, parse it, match a real TCP connection against it and
// publish the result for the probe. The id expected at the end is the line number of the address
// in the list, 4, and not its position among the entries.
TEST(IPWatcherRun, ProbeReadsTheDetectionOfAConnectedListedAddress)
{
    EVP_PKEY* key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    // 127.0.0.1 stands on line 4; the loopback connection below reaches it.
    const auto file = zorvak::testing::ipListEnvelope("# test list\n20261218-test-version\n192.0.2.10\n127.0.0.1\n", key);

    // Port 0 lets the system choose a free port, and getsockname reads it back for the client. No
    // accept is needed, since the system completes the connection from the listen backlog.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    // The flag belongs to the process-wide state, so a value left by earlier code would otherwise
    // carry over into this run.
    GetCertState::getInstance()->setShutdown(false);
    // keyPem copies the key into text, which is why the key itself can be freed on the next line.
    ListedWatcher watcher(file, keyPem(key));
    EVP_PKEY_free(key);
    std::string error;
    ASSERT_TRUE(watcher.start(error)) << error;

    int id = 0;
    char fileId[16] = {};
    char details[1024] = {};
    int found = -1;
    // Detection happens in the background, so the probe is asked every 100 ms, up to 100 times or
    // about ten seconds. Every twentieth try also passes a log, so a run that never succeeds
    // leaves some explanation on stderr.
    for (int i = 0; i < 100 && found != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ZorProbeLog log{[](void*, const char* text, int) { std::fprintf(stderr, "probe: %s\n", text); }, nullptr};
        found = ZOR_InstanceIPDetection(&id, fileId, 16, 0, i % 20 == 19 ? &log : nullptr);
    }
    ASSERT_EQ(found, 1);
    EXPECT_EQ(id, 4);
    // The version "20261218-test-version" is cut to the 15 characters that fit beside the
    // terminator.
    EXPECT_STREQ(fileId, "20261218-test-v");
    EXPECT_EQ(ZOR_InstanceIPDetectionDetails(details, sizeof details, 0, nullptr), 1);
    EXPECT_STREQ(details, "4");
    EXPECT_EQ(GetCertState::getInstance()->getDetectionId(), 4);

    // Stopping must interrupt whatever pause the watcher is in; the limit fails a stop that takes
    // two seconds or more.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(watcher.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    close(client);
    close(listener);
}

namespace {

// One watch pass at a time, on a record in local memory.
class StepWatcher : public IPWatcher {
public:
    // Sets up by hand the lock, the list and the card data that the passes work with, as start()
    // is not called on this class. The ids 3 and 5 play the part of list line numbers.
    StepWatcher()
    {
        setLock(win::CreateMutexW(nullptr, win::FALSE, nullptr));
        m_blockList = {{"192.0.2.10", 3}, {"198.51.100.7", 5}};
        m_currentFileId = "20261218";
        m_cardId = "800044906331";
        m_caDN = "CN=Test CA";
    }
    // Stands in for a scan that found listed connections. The last id becomes the detection id, so
    // {3, 5} gives 5; ids must not be empty, because back() needs an element.
    void see(std::vector<std::uint32_t> ids)
    {
        m_detectedIds = std::move(ids);
        m_newDetection = true;
        m_detectionId = static_cast<std::int32_t>(m_detectedIds.back());
        m_detectionDate = "20261218010000Z";
    }
    // One round: first the record, then the job, and only then is the new-detection mark cleared,
    // so both steps see it. A failed ASSERT leaves just this method, and the calling test goes on.
    void pass()
    {
        ASSERT_TRUE(_processIPCStatus(record));
        ASSERT_TRUE(_processJobCreation());
        m_newDetection = false;
    }
    const ZorCertUpdateIpcRecord& published() const { return *reinterpret_cast<const ZorCertUpdateIpcRecord*>(record); }

    // Aligned to 8 because published() reads these raw bytes as a record struct.
    alignas(8) unsigned char record[ZorCertUpdateIpcMappingSize] = {};
};

// Empties the job queue while counting, so a second call gives 0 until something is queued again.
// If out is given it receives the last job taken.
int jobCount(GetCertJob* out = nullptr)
{
    GetCertState* state = GetCertState::getInstance();
    int n = 0;
    GetCertJob job;
    while (state->getFirstJob(job)) {
        if (out != nullptr)
            *out = job;
        state->removeJob(job);
        ++n;
    }
    return n;
}

} // namespace

TEST(IPWatcherSteps, OfflineFirstDetectionWaitsThenQueuesAndAnAnswerResetsTheRecord)
{
    GetCertState* state = GetCertState::getInstance();
    // Drops jobs an earlier test may have left, which would spoil the counts below.
    jobCount();
    state->setIPWatchState(0);
    state->setConnectionState(false);
    StepWatcher w;

    w.see({3, 5});
    w.pass();
    EXPECT_EQ(w.published().detectionId, 5);
    EXPECT_STREQ(w.published().detectedIds, "3,5");
    EXPECT_EQ(state->getIPWatchState(), 0); // offline: nothing queued
    EXPECT_EQ(jobCount(), 0);

    state->setConnectionState(true);
    // Nothing new was seen since the last pass, yet the job is queued now: a detection made
    // offline stays pending until the connection returns.
    w.pass();
    EXPECT_EQ(state->getIPWatchState(), 2);
    GetCertJob job;
    ASSERT_EQ(jobCount(&job), 1);
    EXPECT_EQ(job.tokenId, "800044906331");
    EXPECT_EQ(job.issuerDN, "CN=Test CA");
    EXPECT_EQ(job.ipBlockListJob, 1);
    EXPECT_EQ(job.emergency, 1);

    // The server answered: the record is rewritten with the old detection and no ids.
    state->setIPWatchState(3);
    w.pass();
    EXPECT_EQ(state->getIPWatchState(), 4);
    // The answer empties only the ids; the detection id and its date stay as a trace of what was
    // found.
    EXPECT_EQ(w.published().detectionId, 5);
    EXPECT_STREQ(w.published().detectionDate, "20261218010000Z");
    EXPECT_STREQ(w.published().detectedIds, "");
    EXPECT_STREQ(w.published().fileId, "20261218");
    EXPECT_EQ(jobCount(), 0);

    // Still connected to a listed address: published again; the repeat job waits for the hour
    // since the last job to pass.
    w.see({5});
    w.pass();
    EXPECT_STREQ(w.published().detectedIds, "5");
    EXPECT_EQ(state->getIPWatchState(), 4);
    EXPECT_EQ(jobCount(), 0);
    // Puts the shared state back for tests that run later in the same process.
    state->setConnectionState(false);
    state->setIPWatchState(0);
}
