// The IP watcher: compares the remote addresses of the machine's IPv4 TCP connections with the
// newest IP block list among the user's tokens, publishes what it found in the shared status
// record (zorvak/zorcertupdate_ipc.h) and in the agent state, and queues IP jobs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "win/handle.h"
#include "zorcertupdate/iplist_parser.h"
#include "zorcertupdate/worker.h"
#include "zorvak/zorcertupdate_ipc.h"

namespace zorvak {

/// "zorcertupdate_ipc_" followed by the ANSI user name.
std::string ipcRecordName();
/// The detected ids as the record writes them: "%d" joined by ",", stopping after the number that
/// takes the text past 1000 characters.
std::string formatDetectedIds(const std::vector<std::uint32_t>& ids);
/// A zeroed record with its fields set (texts cut to their fields).
ZorCertUpdateIpcRecord buildIpcRecord(std::int32_t detectionId, const std::string& writeTime,
                                      const std::string& detectionDate, const std::string& fileId,
                                      const std::string& detectedIds);
/// The current universal time as "%Y%m%d%H%M%SZ".
std::string ipcTimeNow();

class IPWatcher : public WorkerInterface {
public:
    IPWatcher();
    ~IPWatcher() override;

    void process() override;
    void requestStop() override;

protected:
    /// Chooses the newest list among the user's tokens; true when a list file is held.
    virtual bool _getIPFileName();
    /// The environment's private-key text (PEM).
    virtual bool environmentKey(std::vector<std::uint8_t>& key);

    /// The agent's mutex that guards the record; the watcher closes it.
    void setLock(win::HANDLE mutex) { m_mutex = mutex; }

    bool _initIPFileState(void* view);
    bool _readTcpTable();
    bool _checkConnections();
    bool _processIPCStatus(void* view);
    bool _processJobCreation();

    std::vector<std::string> m_remoteAddresses;
    std::vector<std::uint8_t> m_listFile;
    std::string m_currentFileId;
    IPBlockList m_blockList;
    std::int32_t m_detectionId = 0;
    std::vector<std::uint32_t> m_detectedIds;
    std::vector<std::uint32_t> m_publishedIds;
    std::string m_publishedFileId;
    std::string m_detectionDate;
    std::string m_cardId;
    std::string m_caDN;
    std::uint32_t m_lastJobTick = 0;
    bool m_newDetection = false;
    bool m_newFile = false;
    EVP_PKEY* m_privateKey = nullptr;

private:
    bool pause(int seconds);
    bool lock(const char* waitError);
    void unlock(const char* releaseError);
    bool loadList(IPBlockList& into);

    win::HANDLE m_mutex = nullptr;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    bool m_stopRequested = false;
};

} // namespace zorvak
