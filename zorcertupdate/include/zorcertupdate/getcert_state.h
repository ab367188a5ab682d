// The agent's process-wide state: the map of pending certificate jobs and the flags through which
// the monitors tell the renewal worker and the tray icon what is going on. One lock guards all of
// it; no operation calls out while holding it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct KRNConfig; // a card's signed parameter set

namespace zorvak {

struct GetCertJob {
    std::string tokenId;
    std::string userId;
    std::string cardSerialNumber;
    std::string newCertificateSerial;
    std::string certificateSerial;
    std::string issuerDN;
    /// The card's public-key modulus: read from the card (the card monitor's jobs) or taken from
    /// the certificate the job renews (the renewal check's jobs); empty when unknown. A reply's
    /// certificate of another key is not stored.
    std::vector<std::uint8_t> cardModulus;
    /// Shared by every copy of the job: a worker's copy keeps the set alive after the record in the
    /// map was overwritten or removed.
    std::shared_ptr<KRNConfig> signedParameterSet;
    std::uint8_t ipBlockListJob = 0;
    std::uint8_t emergency = 0;
    std::uint8_t expired = 0;
    /// Which stored record a copy came from (set by addJob; 0 for a job that was never stored).
    std::uint64_t revision = 0;

    /// The token id, or "UID:" and the user id when the token id is empty.
    std::string key() const;
};

inline constexpr std::size_t IP_USED_LIST_SIZE = 1024;
using IPUsedList = std::array<char, IP_USED_LIST_SIZE>;

class GetCertState {
public:
    static GetCertState* getInstance();
    static void destroyInstance();
    virtual ~GetCertState() = default;

    /// Inserts the job under its key, or replaces the stored record of that key.
    bool addJob(const GetCertJob& job);
    /// Removes the record of the job's key. A job taken with getFirstJob removes only the record it
    /// was copied from: a record that a producer stored since then stays, so no job is lost.
    bool removeJob(const GetCertJob& job);
    /// A copy of the record with the smallest key (byte order).
    bool getFirstJob(GetCertJob& job);
    bool hasJobs();

    bool getConnectionState();
    void setConnectionState(bool connected);
    bool isShutdown();
    void setShutdown(bool shutdown);
    bool isCardMonitorBusy();
    void setCardMonitorBusy(bool busy);
    bool isWorkerBusy();
    void setWorkerBusy(bool busy);
    std::int32_t getIPWatchState();
    void setIPWatchState(std::int32_t state);
    void getIPBlockListId(std::string& id);
    void setIPBlockListId(const std::string& id);
    void getIPUsedList(IPUsedList& list);
    void setIPUsedList(const IPUsedList& list);
    void setDetectionId(std::int32_t id);
    std::int32_t getDetectionId();

private:
    GetCertState() { m_ipUsedList.fill(0); }

    std::mutex m_lock; // StateLock
    std::map<std::string, GetCertJob> m_jobs;
    std::uint64_t m_nextRevision = 1;
    bool m_connected = false;
    bool m_cardMonitorBusy = false;
    bool m_workerBusy = false;
    bool m_shutdown = false;
    std::int32_t m_ipWatchState = 0;
    std::string m_ipBlockListId;
    IPUsedList m_ipUsedList;
    std::int32_t m_detectionId = 0;
};

} // namespace zorvak
