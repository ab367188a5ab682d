/*
 * Keeps the state that the parts of the certificate agent share: a map of pending jobs, the
 * connection, busy and shutdown flags, and the IP watch data, with one mutex around its contents.
 * A job enters through addJob, which stamps a revision on it, is read as a copy by getFirstJob and
 * stays in the map until removeJob takes it out. The revision tells a finished job from a newer
 * record stored under the same key.
 */
#include "zorcertupdate/getcert_state.h"

namespace zorvak {

namespace {
// Guards only the pointer; the object's contents have their own m_lock. A pointer obtained earlier
// must not be used after destroyInstance.
std::mutex instanceLock;
GetCertState* instance = nullptr;
} // namespace

// Jobs with equal keys share one entry in the map. With an empty tokenId and userId 42 the key is
// UID:42.
std::string GetCertJob::key() const
{
    return tokenId.empty() ? "UID:" + userId : tokenId;
}

GetCertState* GetCertState::getInstance()
{
    std::lock_guard<std::mutex> guard(instanceLock);
    if (instance == nullptr)
        instance = new GetCertState();
    return instance;
}

void GetCertState::destroyInstance()
{
    std::lock_guard<std::mutex> guard(instanceLock);
    delete instance;
    instance = nullptr;
}

// A second job with the same key replaces the waiting one and gets a new revision; a revision set
// by the caller is overwritten.
bool GetCertState::addJob(const GetCertJob& job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    GetCertJob stored = job;
    stored.revision = m_nextRevision++;
    m_jobs.insert_or_assign(job.key(), std::move(stored));
    return true;
}

bool GetCertState::removeJob(const GetCertJob& job)
{
    std::shared_ptr<KRNConfig> released; // freed after the lock is left
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_jobs.find(job.key());
    if (it == m_jobs.end())
        return false;
    // Revision 0 skips the comparison and removes by key alone. A job read at revision 7 and
    // meanwhile replaced by revision 8 returns false here, and record 8 stays queued.
    if (job.revision != 0 && it->second.revision != job.revision)
        return false; // a producer stored a newer record of this key while the job ran
    released = std::move(it->second.signedParameterSet);
    m_jobs.erase(it);
    return true;
}

bool GetCertState::getFirstJob(GetCertJob& job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_jobs.empty())
        return false;
    job = m_jobs.begin()->second;
    return true;
}

bool GetCertState::hasJobs()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_jobs.empty();
}

// Each generated call locks by itself, so a get followed by a set is not one atomic step.
#define ZORVAK_STATE_FLAG(getter, setter, member, type)                                                               \
    type GetCertState::getter()                                                                                       \
    {                                                                                                                 \
        std::lock_guard<std::mutex> guard(m_lock);                                                                    \
        return member;                                                                                                \
    }                                                                                                                 \
    void GetCertState::setter(type value)                                                                             \
    {                                                                                                                 \
        std::lock_guard<std::mutex> guard(m_lock);                                                                    \
        member = value;                                                                                               \
    }

ZORVAK_STATE_FLAG(getConnectionState, setConnectionState, m_connected, bool)
ZORVAK_STATE_FLAG(isShutdown, setShutdown, m_shutdown, bool)
ZORVAK_STATE_FLAG(isCardMonitorBusy, setCardMonitorBusy, m_cardMonitorBusy, bool)
ZORVAK_STATE_FLAG(isWorkerBusy, setWorkerBusy, m_workerBusy, bool)
ZORVAK_STATE_FLAG(getIPWatchState, setIPWatchState, m_ipWatchState, std::int32_t)
ZORVAK_STATE_FLAG(getDetectionId, setDetectionId, m_detectionId, std::int32_t)
#undef ZORVAK_STATE_FLAG

void GetCertState::getIPBlockListId(std::string& id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    id = m_ipBlockListId;
}

void GetCertState::setIPBlockListId(const std::string& id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_ipBlockListId = id;
}

void GetCertState::getIPUsedList(IPUsedList& list)
{
    std::lock_guard<std::mutex> guard(m_lock);
    list = m_ipUsedList;
}

void GetCertState::setIPUsedList(const IPUsedList& list)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_ipUsedList = list;
}

} // namespace zorvak
