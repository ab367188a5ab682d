/*
 * Compares the remote IPv4 addresses of the machine's TCP connections with a block list found in
 * the user's registry configuration, publishes the hits in shared memory and queues GetCertJob
 * entries for them. process() sets up the mapping, the mutex and the private key, then loops:
 * refresh the list when due, wait, scan, publish, create jobs. Hits pass from m_detectedIds to
 * m_publishedIds, and jobs are made only from the latter, so _processIPCStatus has to run before
 * _processJobCreation. Both steer by the watch state held in GetCertState, which this code sets to
 * 2, 4 or 5; it reacts to 3 and 6 but does not set them.
 */
#include "zorcertupdate/ip_watcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "win/errors.h"
#include "win/iphlpapi.h"
#include "win/mapping.h"
#include "win/registry.h"
#include "win/session.h"
#include "win/sync.h"
#include "win/time.h"
#include "zorcertupdate/agent.h"
#include "zorcertupdate/cert_store_handler.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/zorvakcertificate.h"
#include "zorvak/krn_config.h"
#include "zorvak/trace.h"

using namespace win;

namespace zorvak {

namespace {

constexpr std::uint32_t kHourMs = 3600000;
constexpr std::uint32_t kTenMinutesMs = 600000;

// Cuts text to size - 1 bytes and writes no terminator, so the field must be zeroed beforehand, as
// buildIpcRecord does. A size of 0 would wrap around and must not be passed.
void copyText(char* field, std::size_t size, const std::string& text)
{
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
}

void traceError(const char* format, const std::string& a, const std::string& b = {})
{
    char line[160];
    std::snprintf(line, sizeof line, format, a.c_str(), b.c_str());
    TraceError(line);
}

// Lets process() hold the view in a unique_ptr, so it is unmapped on early returns and after
// exceptions too.
struct ViewCloser {
    void operator()(void* view) const
    {
        if (view != nullptr)
            UnmapViewOfFile(view);
    }
};

} // namespace

std::string ipcRecordName()
{
    char user[256] = {};
    DWORD size = sizeof user;
    std::string name = ZorCertUpdateIpcStem[0];
    // If the user name cannot be read, the record name is the bare stem, without a part that tells
    // users apart.
    if (GetUserNameA(user, &size))
        name += user;
    return name;
}

// Joins the ids with commas, so 3 and 17 give "3,17". Ids above 2147483647 come out negative
// because of the cast to int.
std::string formatDetectedIds(const std::vector<std::uint32_t>& ids)
{
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        text += std::to_string(static_cast<int>(ids[i]));
        // The length is tested after an id is added and before its comma, so a shortened list ends
        // in a whole id. The text can pass 1000 by one comma and one id, at most 1012 characters.
        if (text.size() > 1000)
            break;
        if (i + 1 < ids.size())
            text += ',';
    }
    return text;
}

ZorCertUpdateIpcRecord buildIpcRecord(std::int32_t detectionId, const std::string& writeTime,
                                      const std::string& detectionDate, const std::string& fileId,
                                      const std::string& detectedIds)
{
    ZorCertUpdateIpcRecord record;
    // Zeroing the whole record gives every copied text its terminator and keeps stray stack bytes
    // out of the shared memory.
    std::memset(&record, 0, sizeof record);
    record.detectionId = detectionId;
    copyText(record.writeTime, sizeof record.writeTime, writeTime);
    copyText(record.detectionDate, sizeof record.detectionDate, detectionDate);
    copyText(record.fileId, sizeof record.fileId, fileId);
    copyText(record.detectedIds, sizeof record.detectedIds, detectedIds);
    return record;
}

// Gives UTC as fourteen digits and a Z, 15 characters in all.
std::string ipcTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
    return text;
}

IPWatcher::IPWatcher() = default;

IPWatcher::~IPWatcher()
{
    // stop() comes before the releases because process() works with both the key and the mutex.
    stop();
    if (m_privateKey != nullptr)
        EVP_PKEY_free(m_privateKey);
    if (m_mutex != nullptr)
        CloseHandle(m_mutex);
}

void IPWatcher::requestStop()
{
    // The flag is set under the lock that pause() holds while testing it, so a stop request cannot
    // slip in between the test and the wait and be missed.
    std::lock_guard<std::mutex> guard(m_wakeLock);
    m_stopRequested = true;
    m_wake.notify_all();
}

// Waits in slices of one second and returns false as soon as a stop is requested. The shutdown
// flag in GetCertState does not signal m_wake, so it is polled after each slice and noticed up to
// about a second late.
bool IPWatcher::pause(int seconds)
{
    GetCertState* state = GetCertState::getInstance();
    for (int i = 0; i < seconds; ++i) {
        std::unique_lock<std::mutex> guard(m_wakeLock);
        if (m_wake.wait_for(guard, std::chrono::milliseconds(1000), [this] { return m_stopRequested; }))
            return false;
        guard.unlock();
        if (state->isShutdown())
            return false;
    }
    return true;
}

bool IPWatcher::environmentKey(std::vector<std::uint8_t>& key)
{
    return GetCertConfigurator::getInstance()->getEnvironmentKey(key);
}

// Decodes the bytes held in m_listFile. The three parser calls share one text stream and depend on
// their order: fileVersion consumes the version line and parse reads on from there. On failure
// both the target list and m_currentFileId keep their old values, so a bad refresh does not lose a
// working list.
bool IPWatcher::loadList(IPBlockList& into)
{
    CIPListFileParser parser(m_listFile.data(), static_cast<std::int32_t>(m_listFile.size()));
    std::string version;
    if (!parser.decodeFile(m_privateKey)) {
        TraceInfo("decode file failed.");
        return false;
    }
    if (!parser.fileVersion(version))
        return false;
    IPBlockList list;
    if (!parser.parse(list))
        return false;
    m_currentFileId = version;
    into = std::move(list);
    return true;
}

// Walks the card subkeys of the environment and keeps the list with the highest version, together
// with the card id and issuer that later go into jobs. True means that a list is held, not that a
// new one was found. If a later card ends the scan with an error, a list already taken from an
// earlier card stays in the members, and the next successful call leads to its loading.
bool IPWatcher::_getIPFileName()
{
    std::string environment;
    if (!GetCertConfigurator::getInstance()->getSystem(environment) || environment.empty()) {
        TraceError("Basic Configuration key missing for ZorCertUpdate");
        return false;
    }
    HKEY user = nullptr;
    LONG rc = RegOpenCurrentUser(KEY_READ, &user);
    if (rc != ERROR_SUCCESS) {
        TraceFailedCall("_getIPFileName RegOpenCurrentUser", static_cast<DWORD>(rc));
        return false;
    }
    HKEY key = nullptr;
    const std::string path = std::string(SUITE_KEY) + "\\GetCertificate\\" + environment;
    rc = RegOpenKeyExA(user, path.c_str(), 0, KEY_READ, &key);
    RegCloseKey(user);
    if (rc != ERROR_SUCCESS) {
        TraceFailedCallIgnored("_getIPFileName RegOpenKeyEx", static_cast<DWORD>(rc));
        return false;
    }
    ZorMSCertStoreHandler store;
    bool result = true;
    for (DWORD index = 0;; ++index) {
        char name[256] = {};
        // RegEnumKeyExA overwrites nameSize with the length of the name it found, so the full
        // buffer size has to be set again for each index.
        DWORD nameSize = sizeof name;
        rc = RegEnumKeyExA(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS) {
            TraceFailedCall("_getIPFileName RegEnumKeyExA", static_cast<DWORD>(rc));
            result = false;
            break;
        }
        const std::string cardId = name;
        ZorvakCertificate ca;
        const std::uint8_t* der = nullptr;
        std::size_t derLength = 0;
        if (store.getCACertificateForCardId(cardId, ca))
            ca.getRawData(&der, &derLength);
        if (der == nullptr || derLength == 0) {
            TraceError("_getIPFileName unable to retrieve CA certificate");
            // A card without a CA certificate is only skipped; the remaining cards are still
            // tried.
            continue;
        }
        std::string issuer;
        ca.getIssuerName(issuer);
        KRNConfig* config = nullptr;
        const int loaded = KRNConfig_InitFromRegistry(environment.c_str(), cardId.c_str(), der,
                                                      static_cast<DWORD>(derLength), nullptr, &config);
        // Ownership is taken before the result is examined, so a config that came with a rejected
        // result is freed as well.
        std::unique_ptr<KRNConfig, void (*)(KRNConfig*)> owned(config, KRNConfig_Free);
        if ((loaded != 0 && loaded != 1 && loaded != 3) || !owned)
            continue;
        std::string bytes;
        int listId = 0;
        // A result of -1 ends the whole scan with failure. Only 1 with non-empty bytes offers a
        // list; other results move on to the next card.
        const int check = KRNConfig_isCheckBlockIP(owned.get(), &bytes, &listId);
        if (check == -1) {
            TraceError("config ipblock mismatch.");
            result = false;
            break;
        }
        TraceInfo(("KRNConfig_isCheckBlockIP for CardID " + cardId + ", result rc=" + std::to_string(check)).c_str());
        if (check != 1 || bytes.empty())
            continue;
        std::vector<std::uint8_t> candidate(bytes.begin(), bytes.end());
        // The parser keeps a pointer into candidate instead of a copy. It is decoded here just to
        // learn the version; m_listFile receives the still encrypted bytes, and loadList decodes
        // them again.
        CIPListFileParser parser(candidate.data(), static_cast<std::int32_t>(candidate.size()));
        if (!parser.decodeFile(m_privateKey)) {
            TraceError("config mismatch.");
            result = false;
            break;
        }
        std::string version;
        if (!parser.fileVersion(version)) {
            TraceError("config version mismatch.");
            result = false;
            break;
        }
        if (m_currentFileId.empty())
            TraceInfo(("KRNConfig try IPFile version:" + version + ".").c_str());
        else if (version > m_currentFileId)
            TraceInfo(("KRNConfig try newest IPFile version:" + version + ".").c_str());
        else
            continue;
        m_listFile = std::move(candidate);
        m_currentFileId = version;
        m_cardId = cardId;
        m_caDN = issuer;
    }
    RegCloseKey(key);
    if (!result)
        return false;
    const bool held = !m_listFile.empty();
    TraceInfo(held ? "IPWatcher::_getIPFileName rc=true." : "IPWatcher::_getIPFileName rc=false.");
    return held;
}

// Returns true only when this thread owns the mutex, and only then may unlock() be called, from
// the same thread. An abandoned mutex counts as failure for this call, but the next one can
// acquire it normally.
bool IPWatcher::lock(const char* waitError)
{
    const DWORD wait = WaitForSingleObject(m_mutex, INFINITE);
    if (wait == WAIT_OBJECT_0)
        return true;
    if (wait == WAIT_ABANDONED)
        ReleaseMutex(m_mutex); // give back the ownership the abandoned wait granted
    TraceError((std::string(waitError) + std::to_string(wait)).c_str());
    return false;
}

void IPWatcher::unlock(const char* releaseError)
{
    if (!ReleaseMutex(m_mutex))
        TraceError(releaseError);
}

// Writes a first record with detection id 0 and no detected ids, so that readers find a defined
// state before the first scan. The file id is cut to its first 8 characters, the date part of the
// version; with no list loaded it is simply empty.
bool IPWatcher::_initIPFileState(void* view)
{
    if (!lock("IPWatcher::WaitForSingleObject failed return code"))
        return false;
    const std::string& id = m_publishedFileId.empty() ? m_currentFileId : m_publishedFileId;
    const ZorCertUpdateIpcRecord record = buildIpcRecord(0, ipcTimeNow(), {}, id.substr(0, 8), {});
    std::memcpy(view, &record, sizeof record);
    unlock("IPWatcher::_initIPFileState ReleaseMutex Error(2).");
    return true;
}

bool IPWatcher::_readTcpTable()
{
    ULONG size = 0;
    // The first call passes no buffer and only asks for the size. Should the table outgrow that
    // size before the second call, this scan reports failure and process() scans again on its next
    // round.
    ULONG rc = GetTcpTable(nullptr, &size, TRUE);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<std::uint8_t> buffer(size);
        rc = GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(buffer.data()), &size, TRUE);
        if (rc == NO_ERROR) {
            const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                in_addr address{};
                // The table holds the address in network byte order, which is what s_addr expects,
                // so no swap is needed.
                address.s_addr = table->table[i].dwRemoteAddr;
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &address, text, sizeof text);
                // Several connections to one host give a single entry, so each address is looked
                // up once per scan.
                if (std::find(m_remoteAddresses.begin(), m_remoteAddresses.end(), text) == m_remoteAddresses.end())
                    m_remoteAddresses.emplace_back(text);
            }
            return true;
        }
    }
    TraceError(("GetTcpTable failed: rc=" + std::to_string(rc)).c_str());
    return false;
}

// Looks up each address by its exact text, so a list entry matches only if it is written as
// inet_ntop prints it. Detected ids pile up over the scans, and m_newDetection is set only for an
// id not seen before; a connection that merely stays open does not count as new. With several hits
// in one scan, m_detectionId keeps the last one.
bool IPWatcher::_checkConnections()
{
    m_newDetection = false;
    m_remoteAddresses.clear();
    const bool read = _readTcpTable();
    for (const auto& address : m_remoteAddresses) {
        const auto hit = m_blockList.find(address);
        if (hit == m_blockList.end())
            continue;
        m_detectionId = static_cast<std::int32_t>(hit->second);
        if (std::find(m_detectedIds.begin(), m_detectedIds.end(), hit->second) == m_detectedIds.end()) {
            m_detectedIds.push_back(hit->second);
            m_newDetection = true;
        }
        m_detectionDate = ipcTimeNow();
    }
    if (m_newDetection)
        std::sort(m_detectedIds.begin(), m_detectedIds.end());
    return read;
}

// Decides by watch state whether the shared record is rewritten. States 3 and 6 clear all ids,
// move to 4 and write an emptied record; 2 and 5 leave the record alone; the others write only
// after a new detection or a new list, and only 0 and 4 take over the detected ids.
bool IPWatcher::_processIPCStatus(void* view)
{
    GetCertState* state = GetCertState::getInstance();
    const std::int32_t watch = state->getIPWatchState();
    bool copy = true;
    if (watch == 3 || watch == 6) {
        m_publishedIds.clear();
        // Forgetting the detected ids makes a connection that is still open count as new in the
        // next scan, so it is published again under state 4.
        m_detectedIds.clear();
        m_publishedFileId.clear();
        state->setIPWatchState(4);
    } else if (watch == 2 || watch == 5) {
        return true;
    } else {
        if (!m_newDetection && !m_newFile)
            return true;
        copy = watch == 0 || watch == 4;
    }
    if (copy && !m_detectedIds.empty()) {
        m_publishedIds = m_detectedIds;
        m_publishedFileId = m_currentFileId;
    }
    if (!lock("IPWatcher::WaitForSingleObject(2) failed return code"))
        return false;
    // Published ids are line numbers of a particular list, so they go out with the version they
    // were found in, even if a newer list is loaded by now.
    const std::string fileId = m_publishedIds.empty() ? m_currentFileId : m_publishedFileId;
    const ZorCertUpdateIpcRecord record = buildIpcRecord(m_detectionId, ipcTimeNow(), m_detectionDate,
                                                         fileId.substr(0, 15), formatDetectedIds(m_publishedIds));
    std::memcpy(view, &record, sizeof record);
    state->setIPBlockListId(fileId);
    state->setDetectionId(m_detectionId);
    IPUsedList used{};
    // The length is that of the target, so record.detectedIds must hold at least used.size()
    // bytes.
    std::memcpy(used.data(), record.detectedIds, used.size());
    state->setIPUsedList(used);
    unlock("IPWatcher::_processIPCStatus ReleaseMutex Error.");
    // Cleared only once the record is written. The early returns above leave it set, so a new list
    // is still announced when the state allows it.
    m_newFile = false;
    return true;
}

// Queues an emergency job for a first detection (states 0 and 2) and an ordinary one later (states
// 4 and 5). The state is read once, so a change to 2 in the first block does not affect the
// second. Both blocks share m_lastJobTick, so an emergency job also delays the next ordinary one.
bool IPWatcher::_processJobCreation()
{
    GetCertState* state = GetCertState::getInstance();
    const std::int32_t watch = state->getIPWatchState();
    const std::uint32_t now = GetTickCount();
    auto job = [this](std::uint8_t emergency) {
        GetCertJob j;
        j.tokenId = m_cardId;
        j.issuerDN = m_caDN;
        j.ipBlockListJob = 1;
        j.emergency = emergency;
        return j;
    };
    auto line = [this](const char* head) {
        return std::string(head) + std::to_string(m_detectionId) + " Date=" + m_detectionDate +
               " FILEID=" + m_currentFileId;
    };
    // State 0 acts at once; state 2 repeats after more than ten minutes. With a last tick of 1000,
    // 601000 is still too early and 601001 is due. A tick below the last one means the 32-bit
    // counter has wrapped, after about 49.7 days, and counts as due.
    if ((watch == 0 || watch == 2) && !m_publishedIds.empty() &&
        (watch == 0 || now < m_lastJobTick || now - m_lastJobTick > kTenMinutesMs)) {
        m_lastJobTick = now;
        TraceInfo(line("IPWatcher first detection id=").c_str());
        // Without a connection the state stays as it is, so from state 0 the job is tried again on
        // the next round.
        if (state->getConnectionState()) {
            state->setIPWatchState(2);
            state->addJob(job(1));
        }
    }
    if ((watch == 4 || watch == 5) && !m_publishedIds.empty()) {
        m_publishedFileId = m_currentFileId;
        // Until the hour is over, state 4 remains and _processIPCStatus keeps publishing new
        // detections; moving to 5 stops that.
        if (now < m_lastJobTick || now - m_lastJobTick > kHourMs) {
            m_lastJobTick = now;
            TraceInfo(line("IPWatcher detection id=").c_str());
            if (state->getConnectionState())
                state->addJob(job(0));
            state->setIPWatchState(5);
        }
    }
    return true;
}

void IPWatcher::process()
{
    // Names the stage in progress, so that the handlers at the end can report where an exception
    // came from.
    const char* step = "windows_shared_memory";
    const std::string name = ipcRecordName();
    HANDLE mapping = nullptr;
    std::unique_ptr<void, ViewCloser> view;
    try {
        std::uint32_t lastRefresh = GetTickCount();
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(ZorCertUpdateIpcMappingSize), name.c_str());
        if (mapping == nullptr)
            throw std::runtime_error("the shared memory cannot be created");
        view.reset(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, ZorCertUpdateIpcMappingSize));
        if (!view)
            throw std::runtime_error("the shared memory cannot be mapped");
        // The mutex is created unowned, or opened if the name exists already, and kept until the
        // destructor. Here the size counts characters, not bytes.
        if (m_mutex == nullptr) {
            char16_t user[256] = {};
            DWORD size = 256;
            GetUserNameW(user, &size);
            m_mutex = CreateMutexW(nullptr, FALSE, agentMutexName(user).c_str());
            if (m_mutex == nullptr)
                throw std::runtime_error("the agent's mutex cannot be opened");
        }

        step = "getRSAPrivateData";
        std::vector<std::uint8_t> keyText;
        if (!environmentKey(keyText) || keyText.empty()) {
            TraceError("config error.");
            CloseHandle(mapping);
            return;
        }
        step = "PEM_read_bio_PrivateKey";
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())),
                                                      BIO_free);
        if (!bio) {
            std::fill(keyText.begin(), keyText.end(), 0);
            TraceError("BIO allocation issue.");
            CloseHandle(mapping);
            return;
        }
        m_privateKey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(""));
        bio.reset(); // the stream reads the key text in place: wipe it only now
        std::fill(keyText.begin(), keyText.end(), 0);
        if (m_privateKey == nullptr) {
            TraceError("corrupted config.");
            CloseHandle(mapping);
            return;
        }

        step = "_getIPFileName";
        bool loaded = false;
        std::string loadedVersion;
        // Failing to get a list is not fatal: loaded stays false and the loop tries again at the
        // shorter interval.
        if (_getIPFileName()) {
            step = "CIPListFileParser parse";
            IPBlockList list;
            if (loadList(list)) {
                m_blockList = std::move(list);
                GetCertState::getInstance()->setIPBlockListId(m_currentFileId);
                loaded = true;
                loadedVersion = m_currentFileId;
            }
        }
        step = "_initIPFileState";
        if (!_initIPFileState(view.get())) {
            CloseHandle(mapping);
            return;
        }
        int count = 1;
        for (;;) {
            step = "_getIPFileName 2";
            const std::uint32_t now = GetTickCount();
            // A loaded list is refreshed after more than an hour, a missing one after more than
            // ten minutes. A tick value below lastRefresh means the counter has wrapped and
            // triggers a refresh as well.
            if (now < lastRefresh || (loaded && now - lastRefresh > kHourMs) || (!loaded && now - lastRefresh > kTenMinutesMs)) {
                lastRefresh = now;
                if (_getIPFileName()) {
                    step = "CIPListFileParser parse 2";
                    IPBlockList list;
                    if (loadList(list)) {
                        m_blockList = std::move(list);
                        loaded = true;
                        // _getIPFileName has already changed m_currentFileId by now, so only
                        // loadedVersion can show whether the list in use differs from the one
                        // before.
                        if (m_currentFileId != loadedVersion) {
                            loadedVersion = m_currentFileId;
                            m_newFile = true;
                        }
                    }
                }
            }
            if (!pause(count))
                break;
            if (loaded) {
                // Ids are line numbers, so those from the old list mean nothing in the new one.
                // This repeats each round until _processIPCStatus has written a record and cleared
                // m_newFile.
                if (m_newFile)
                    m_detectedIds.clear();
                _checkConnections();
                count = 1;
            } else {
                count = 5;
            }
            step = "_processIPCStatus";
            _processIPCStatus(view.get());
            step = "_processJobCreation";
            _processJobCreation();
        }
    } catch (const std::exception& e) {
        traceError("in fct %s, std_exception description %s", step, e.what());
        char details[160];
        std::snprintf(details, sizeof details, " details IPC %s inner code %d", name.c_str(),
                      static_cast<int>(GetLastError()));
        TraceError(details);
    } catch (...) {
        TraceError("unhandled exception in IPWatcher current state");
        TraceError(step);
    }
    // Windows keeps the section alive while it is mapped, so closing the handle before the view is
    // released on return is allowed.
    if (mapping != nullptr)
        CloseHandle(mapping);
}

} // namespace zorvak
