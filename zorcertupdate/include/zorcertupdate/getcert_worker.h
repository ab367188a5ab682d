// The renewal worker: once an hour, at start and whenever the machine comes back on line it queues
// a job for every token of the user whose signed parameter set says an exchange is due; while
// connected it runs one queued job a second (request, HTTPS exchange, reply checks), stores the new
// certificate and its parameter set and records the exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zorcertupdate/cert_store_handler.h"
#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/worker.h"

class ZorOpenGetCertWithCurl;

namespace zorvak {

class GetCertConfigurator;
class ZorOpenGetCertDataReply;

/// The worker's time: a 32-bit millisecond tick and a pause. The agent uses the system's; tests
/// drive a simulated clock.
struct WorkerClock {
    std::function<std::uint32_t()> tick;
    std::function<void(unsigned milliseconds)> pause;
    static WorkerClock system();
};

/// The fixed job of the control panel's connectivity test (see the connectivity monitor).
struct ConnectivityTestJob {
    static constexpr const char* tokenId = "800044906331";
    static constexpr const char* userId = "1234567890123";
};
/// Signalled with the outcome of a test job (true: Ok).
using ConnectivityResult = std::function<void(bool ok)>;

class GetCertWorker : public WorkerInterface {
public:
    explicit GetCertWorker(WorkerClock clock = WorkerClock::system(), ConnectivityResult testResult = {},
                           std::string testCaDn = {});
    ~GetCertWorker() override;

    void process() override;
    void requestStop() override;

    /// Queues the due jobs (also called by the loop).
    void addGetCertJobIfNeeded();
    /// Processes the job with the smallest key, when there is one.
    void processNextJob();
    /// Counters for the soak and the tests.
    std::uint64_t exchanges() const { return m_exchanges; }
    std::uint64_t stored() const { return m_stored; }

private:
    bool isJobNeed(const ZorvakCertificate& user, const ZorvakCertificate& ca, std::shared_ptr<KRNConfig>& params,
                   bool& emergency);
    bool processGetCertJob(GetCertJob job, std::string& error);
    bool performGetCertRequest(const GetCertJob& job, ZorOpenGetCertDataReply& reply, std::string& error);
    /// True when the reply's certificate is the job's card's: its card id and user id (when the
    /// job knows them) and the key it renews. Traced when not.
    bool certificateFitsJob(const GetCertJob& job, const ZorOpenGetCertDataReply& reply);
    void storeCertificate(GetCertJob& job, const ZorOpenGetCertDataReply& reply);
    void removeRevokedCertificate(const GetCertJob& job, int status);
    void saveKRNParams(const ZorOpenGetCertDataReply& reply);
    bool updateLastConnection(const std::string& tokenId);
    bool isTestJob(const GetCertJob& job) const;
    std::string environment();

    ZorMSCertStoreHandler m_oMSCerStore;
    WorkerClock m_clock;
    ConnectivityResult m_testResult;
    std::string m_testCaDn;
    std::mutex m_clientLock;
    ZorOpenGetCertWithCurl* m_client = nullptr; // the running transfer, aborted by requestStop
    std::atomic<bool> m_stopRequested{false};
    std::atomic<std::uint64_t> m_exchanges{0};
    std::atomic<std::uint64_t> m_stored{0};
};

/// Deletes the token's stored parameter set and its LAST_CONNECTION (HKCU), under the token's lock.
/// Non-zero on success.
int KRNConfig_Erase(const char* environment, const char* tokenId);

} // namespace zorvak
