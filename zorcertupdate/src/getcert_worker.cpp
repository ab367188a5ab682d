/*
 * Renews the user certificates of cards in the background. A loop scans the certificate store and
 * queues a job in GetCertState for each certificate whose parameter set calls for one, then takes
 * at most one job per pass while the connection is up. A job becomes one request and reply over
 * HTTP; a good reply must match the job's card, user and key before its parameters and certificate
 * are saved, while a verified revocation removes the certificate and its registry data. The job's
 * entry is removed and the busy flag cleared whether the exchange succeeds or fails.
 */
#include "zorcertupdate/getcert_worker.h"

#include <cstdio>
#include <cstring>

#include "win/registry.h"
#include "win/sync.h"
#include "win/time.h"
#include "zorcertupdate/curl_client.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorcertupdate/getcert_exchange.h"
#include "zorvak/gc_log.h"
#include "zorvak/getcert.h"
#include "zorvak/krn_config.h"
#include "zorvak/trace.h"

namespace zorvak {

namespace {

const GcLogHandler kKrnLog{&KRNConfigTraceCallback, nullptr};

// Lets the smart pointers below release a KRNConfig through its own free function instead of
// delete.
struct KrnFree {
    void operator()(KRNConfig* c) const { KRNConfig_Free(c); }
};

// The per-card key, used under HKEY_CURRENT_USER. KRNConfig_Erase deletes this same key with its
// whole tree, so LAST_CONNECTION disappears together with the parameter set.
std::string userKeyPath(const std::string& environment, const std::string& tokenId)
{
    return std::string(GETCERT_MACHINE_KEY) + "\\" + environment + "\\" + tokenId;
}

/// A big-endian modulus without its leading zero bytes, as a card or a certificate may give it.
std::vector<std::uint8_t> significant(std::vector<std::uint8_t> modulus)
{
    // The bytes 00 A1 B2 become A1 B2, so two encodings of one number compare equal. A modulus of
    // zeros alone becomes empty, which certificateFitsJob treats as an unknown key.
    std::size_t zeros = 0;
    while (zeros < modulus.size() && modulus[zeros] == 0)
        ++zeros;
    modulus.erase(modulus.begin(), modulus.begin() + static_cast<std::ptrdiff_t>(zeros));
    return modulus;
}

} // namespace

WorkerClock WorkerClock::system()
{
    WorkerClock c;
    // A 32-bit millisecond count that wraps to 0 after about 49.7 days; process() allows for the
    // wrap.
    c.tick = [] { return static_cast<std::uint32_t>(win::GetTickCount()); };
    // In short steps, so that the agent's shutdown is seen at once.
    c.pause = [](unsigned ms) {
        // A pause of 250 ms sleeps 100, 100 and 50. Only the shared shutdown flag cuts it short,
        // not requestStop.
        for (unsigned waited = 0; waited < ms && !GetCertState::getInstance()->isShutdown(); waited += 100)
            win::Sleep(ms - waited < 100 ? ms - waited : 100);
    };
    return c;
}

GetCertWorker::GetCertWorker(WorkerClock clock, ConnectivityResult testResult, std::string testCaDn)
    : m_clock(std::move(clock)), m_testResult(std::move(testResult)), m_testCaDn(std::move(testCaDn))
{
}

GetCertWorker::~GetCertWorker() { stop(); }

// The flag ends the loop in process(), and abort breaks off an exchange that is already running.
// m_client is set only around that exchange and cleared under the same lock before the client is
// destroyed, so abort cannot reach a dead object.
void GetCertWorker::requestStop()
{
    m_stopRequested = true;
    std::lock_guard<std::mutex> guard(m_clientLock);
    if (m_client != nullptr)
        m_client->abort();
}

std::string GetCertWorker::environment()
{
    std::string system;
    GetCertConfigurator::getInstance()->getSystem(system);
    return system;
}

// Runs until shutdown or requestStop, with one scan before the loop and roughly one pass per
// second after it. Jobs queued by a scan inside the loop are taken up from the next pass on,
// because processNextJob comes first.
void GetCertWorker::process()
{
    GetCertState* state = GetCertState::getInstance();
    m_clock.pause(5000);
    if (state->isShutdown()) {
        TraceInfo("shutdown requested received in GetCertWorker.");
        return;
    }
    addGetCertJobIfNeeded();
    std::uint32_t lastCheck = m_clock.tick();
    m_clock.pause(1000);
    bool wasConnected = false;
    while (!state->isShutdown() && !m_stopRequested) {
        const bool connected = state->getConnectionState();
        if (connected) {
            TraceDetail("GetCertWorker::process. getConnectionState true");
            processNextJob();
        } else {
            TraceDetail("GetCertWorker::process. getConnectionState false");
        }
        const std::uint32_t now = m_clock.tick();
        // Rescans in three cases: the tick count wrapped (last 4294967000, now 500), more than an
        // hour went by (a difference of 3600000 is not enough, 3600001 is), or the connection has
        // just come up. As wasConnected starts as false, the first connected pass rescans too.
        if (now < lastCheck || now - lastCheck > 3600000u || (connected && !wasConnected)) {
            TraceInfo("GetCertWorker::process. _addGetCertJobIfNeeded");
            lastCheck = now;
            addGetCertJobIfNeeded();
        }
        wasConnected = connected;
        if (state->isShutdown())
            break;
        m_clock.pause(1000);
    }
    TraceInfo("shutdown requested received in GetCertWorker.");
}

// Refreshes the store's list first, so that certificates added or removed since the last scan are
// seen. Scanning again while a job for the same card is still waiting does not pile up work, since
// addJob replaces the entry with that key.
void GetCertWorker::addGetCertJobIfNeeded()
{
    m_oMSCerStore.retrieveZorvakUserCertificates();
    std::vector<ZorvakCertificate> users;
    m_oMSCerStore.getAllUserCertificates(users);
    for (const ZorvakCertificate& user : users) {
        std::string issuer;
        user.getIssuerName(issuer);
        ZorvakCertificate ca;
        // Without the issuing CA the parameter set cannot be checked, so this certificate is
        // passed over until a later scan finds the CA.
        if (!m_oMSCerStore.getCACertificate(issuer, ca)) {
            TraceError(("retrieveZorvakCACertificate could not found CADN:" + issuer).c_str());
            continue;
        }
        std::shared_ptr<KRNConfig> params;
        bool emergency = false;
        if (!isJobNeed(user, ca, params, emergency))
            continue;
        GetCertJob job;
        // A field that cannot be read is only traced here and below; the job is queued all the
        // same.
        if (!user.getIssuerName(job.issuerDN))
            TraceInfo("getIssuerName failed");
        if (!user.getCertificateSerialNumberExtension(job.tokenId))
            TraceInfo("getCertificateSerialNumberExtension failed");
        std::string ownerAlgo, caUser;
        if (!user.getZorvakExtensions(ownerAlgo, caUser, job.userId))
            TraceInfo("getZorvakExtensions failed");
        if (!user.getCertificateSerialNumber(job.certificateSerial))
            TraceInfo("getCertificateSerialNumber failed");
        // The renewal keeps the card's key: the certificate it brings must carry this one.
        if (!user.getPublicKeyModulus(job.cardModulus))
            TraceInfo("getPublicKeyModulus failed");
        if (!user.checkValidityPeriod(0)) {
            TraceInfo("we add the isCertExpired flag in the job.");
            job.expired = 1;
        }
        job.emergency = emergency ? 1 : 0;
        job.signedParameterSet = std::move(params);
        GetCertState::getInstance()->addJob(job);
    }
}

// Decides from the parameter set stored in the registry. Code 0 means no renewal; 2, 3 or a
// negative code means an urgent one; another code, such as 1, gives an ordinary job. A
// configuration that came back with a nonzero code is passed on in params.
bool GetCertWorker::isJobNeed(const ZorvakCertificate& user, const ZorvakCertificate& ca,
                              std::shared_ptr<KRNConfig>& params, bool& emergency)
{
    const std::string system = environment();
    std::string tokenId;
    user.getCertificateSerialNumberExtension(tokenId);
    const std::uint8_t* der = nullptr;
    std::size_t length = 0;
    ca.getRawData(&der, &length);
    emergency = false;
    KRNConfig* config = nullptr;
    const int rc = KRNConfig_InitFromRegistry(system.c_str(), tokenId.c_str(), der, static_cast<win::DWORD>(length),
                                              &kKrnLog, &config);
    // Takes ownership before the code is looked at, so that the early return for 0 frees the
    // configuration as well.
    std::unique_ptr<KRNConfig, KrnFree> owned(config);
    if (rc == 0) {
        TraceInfo("GetCertWorker::_isJobNeed. GetCert not needed.");
        return false;
    }
    if (rc == 2 || rc == 3 || rc < 0) {
        TraceInfo("GetCertWorker::_isJobNeed. GetCert needed urgent.");
        if (rc < 0)
            TraceError(("KRN parameter error for TokenId:" + tokenId).c_str());
        emergency = true;
    }
    // The job is copied into and out of the queue, so its parameter set needs shared ownership.
    // Params is left as it was when no configuration came back.
    if (owned)
        params = std::shared_ptr<KRNConfig>(owned.release(), KrnFree());
    return true;
}

// The first test keeps the busy flag down when there is nothing to do. The second is needed
// because each state call locks separately and the job may have been removed in between. Once a
// job is taken, processGetCertJob lowers the flag.
void GetCertWorker::processNextJob()
{
    GetCertState* state = GetCertState::getInstance();
    if (!state->hasJobs())
        return;
    state->setWorkerBusy(true);
    GetCertJob job;
    if (!state->getFirstJob(job)) {
        state->setWorkerBusy(false);
        return;
    }
    std::string error;
    processGetCertJob(job, error);
}

// Token, user and issuer must all match, so a real job that shares only some of them is not taken
// for the test. An empty m_testCaDn turns test jobs off.
bool GetCertWorker::isTestJob(const GetCertJob& job) const
{
    return job.tokenId == ConnectivityTestJob::tokenId && job.userId == ConnectivityTestJob::userId &&
           !m_testCaDn.empty() && job.issuerDN == m_testCaDn;
}

// Works on its own copy of the job, because storeCertificate writes the new serial into it. The
// return value tells whether the reply was parsed, not whether a certificate was stored: one
// refused by certificateFitsJob still gives true.
bool GetCertWorker::processGetCertJob(GetCertJob job, std::string& error)
{
    TraceDetail("GetCertWorker::_processGetCertJob. Process a Job");
    GetCertState* state = GetCertState::getInstance();
    ZorOpenGetCertDataReply reply;
    // Read before the exchange, so the later steps go by the state in which the job started, even
    // if it changes meanwhile.
    const std::int32_t ipState = state->getIPWatchState();
    bool moved = false;
    const bool ok = performGetCertRequest(job, reply, error);
    if (ok) {
        TraceInfo("parse OK");
        // A parsed reply to a block list job moves the state from 2 to 3 or from 5 to 6. This
        // comes before the certificate check, so a certificate that does not fit does not hold the
        // state back.
        if (job.ipBlockListJob != 0 && (ipState == 2 || ipState == 5)) {
            state->setIPWatchState(ipState == 2 ? 3 : 6);
            moved = true;
        }
        // A certificate that is not the card's (another key, another card, another user) takes
        // nothing: neither its parameter set nor the card's place in the store.
        if (certificateFitsJob(job, reply)) {
            saveKRNParams(reply);
            storeCertificate(job, reply);
        }
    } else {
        const int status = reply.getStatus();
        // A revocation is acted on only when the status reply itself came from the job's CA's
        // authorised signer; an answer anyone could write removes nothing.
        if ((status == -14 || (status == -12 && job.expired != 0)) && reply.statusVerified())
            removeRevokedCertificate(job, status);
        else if (status == -14)
            TraceError("revocation status in a reply whose signature does not verify; nothing removed");
    }
    // A failed job in state 5 moves on to 6 as well, whereas one that failed in state 2 leaves the
    // state alone.
    if (job.ipBlockListJob != 0 && ipState == 5 && !moved)
        state->setIPWatchState(6);
    // The copy carries the revision it was read with, so a newer record of the same card stays
    // queued. If performGetCertRequest has already removed the entry, this call changes nothing.
    state->removeJob(job);
    state->setWorkerBusy(false);
    return ok;
}

// Carries out one exchange and leaves the parsed answer in reply. Failures before an answer
// arrives go through endJob; from then on the result is that of parseReply, and error receives its
// details.
bool GetCertWorker::performGetCertRequest(const GetCertJob& job, ZorOpenGetCertDataReply& reply, std::string& error)
{
    GetCertState* state = GetCertState::getInstance();
    ZorOpenGetCertDataRequest request(&m_oMSCerStore);
    const bool testJob = isTestJob(job);
    if (testJob)
        TraceInfo("Running connectivity test.");
    // Common exit for those failures: it drops the job, clears the busy flag and returns false for
    // the caller to pass on. For a test job it also reports the failure, so each run calls
    // m_testResult once, either here or after parsing.
    auto endJob = [&](const char* testText) {
        state->removeJob(job);
        state->setWorkerBusy(false);
        if (testJob) {
            TraceInfo(testText);
            if (m_testResult)
                m_testResult(false);
        }
        return false;
    };
    if (job.issuerDN.empty()) {
        TraceError("_performGetCertRequest: job info certificate issuer name missing, unable to perform the request.");
        return endJob("Certificate issuer name missing. Setting connectivity test result to NotOk");
    }
    ZorvakCertificate ca;
    m_oMSCerStore.getCACertificate(job.issuerDN, ca);
    std::string url;
    GetCertConfigurator::getInstance()->getURL(ca, url);
    ZorOpenGetCertWithCurl client(url, &m_oMSCerStore);
    if (!client.Init()) {
        TraceError("GetCertProcessor.Init()failed");
        return endJob("GetCertProcessor.Init() failed. Setting connectivity test result to NotOk");
    }
    std::string details;
    if (!request.prepare(job, details)) {
        TraceError(("oInputRequest.prepare failed TokenId:" + job.tokenId + " Details:" + details).c_str());
        return endJob("Prepare input request failed. Setting connectivity test result to NotOk");
    }
    std::string text;
    request.buildRequestText(text);
    if (!client.setRequest(text)) {
        TraceError("oGetCertProcessor.setRequest");
        return endJob("Set request failed. Setting connectivity test result to NotOk");
    }
    TraceInfo("Request=");
    TraceInfo(text.c_str());
    std::string answer;
    {
        // From here until the pointer is cleared, requestStop on another thread can abort the
        // transfer. The client lives on this stack frame, so the pointer must be reset before any
        // return below.
        std::lock_guard<std::mutex> guard(m_clientLock);
        m_client = &client;
    }
    // Counted before the shutdown test, so the count includes an exchange that shutdown kept from
    // starting.
    ++m_exchanges;
    const bool performed = !state->isShutdown() && client.perform(answer);
    {
        std::lock_guard<std::mutex> guard(m_clientLock);
        m_client = nullptr;
    }
    if (!performed)
        return endJob("Process request failed. Setting connectivity test result to NotOk");
    TraceInfo("Result=");
    TraceInfo(answer.c_str());
    // The CA is handed over before parsing, because processGetCertJob later relies on the status
    // signature having been judged against the job's CA.
    reply.setTrustedCA(request.caCertificate());
    reply.setReply(answer);
    TraceInfo("parse result:");
    details.clear();
    const bool result = reply.parseReply(details);
    error = details;
    if (!result)
        TraceError(details.c_str());
    if (testJob) {
        TraceInfo(("Connectivity test szError: " + details + ", bResult:" + (result ? "true" : "false")).c_str());
        // The test asks whether the service answers, not whether it has a certificate. A reply
        // that none was found for the test token therefore passes, although this method then still
        // returns false.
        const bool passed = result || details.find("no certificate found for " + job.tokenId) != std::string::npos;
        if (m_testResult)
            m_testResult(passed);
        TraceInfo(passed ? "Set connectivity test result to Ok" : "Set connectivity test result to NotOk");
    }
    return result;
}

// Puts the new certificate in the store before taking the old one out, so that a failed store
// leaves the card with the certificate it had. The last connection time is written on the paths
// where the card ends up with the reply's certificate, not after a failure to read or store it.
void GetCertWorker::storeCertificate(GetCertJob& job, const ZorOpenGetCertDataReply& reply)
{
    ZorvakCertificate fresh;
    TraceInfo(reply.getCertificate(fresh) ? "getCertificate OK" : "getCertificate failed");
    std::string oldSerial = job.certificateSerial;
    // A job for a card without certificate (card monitor, IP watcher) may run after another job of
    // the same card stored one meanwhile: the reply replaces that one, so that the card keeps a
    // single certificate.
    ZorvakCertificate current;
    if (oldSerial.empty() && !job.tokenId.empty() && m_oMSCerStore.getUserCertificateByCardId(job.tokenId, current)) {
        current.getCertificateSerialNumber(oldSerial);
        TraceInfo(("Certificate of the card stored meanwhile, Serial=" + oldSerial).c_str());
    }
    std::string newSerial;
    fresh.getCertificateSerialNumber(newSerial);
    // Equal serials mean the service sent the certificate already held. Going on would store it
    // and then remove it again as the old one, so only the connection time is updated.
    if (!oldSerial.empty() && oldSerial == newSerial) {
        TraceInfo("Certificate already in certificate store");
        TraceInfo(("OLD Certificate Serial=" + oldSerial).c_str());
        updateLastConnection(job.tokenId);
        return;
    }
    TraceInfo(("New Certificate Serial=" + newSerial).c_str());
    job.newCertificateSerial = newSerial;
    const std::uint8_t* der = nullptr;
    std::size_t length = 0;
    fresh.getRawData(&der, &length);
    if (der == nullptr || length == 0) {
        TraceError(("Could not get data from new certificate Serial:" + newSerial + " TokenId:" + job.tokenId).c_str());
        return;
    }
    TraceInfo("m_oMSCerStore.storeCertificateInStore");
    if (!m_oMSCerStore.storeCertificateInStore(der, length, 1)) {
        TraceError(("Could not store in certificate store, new Serial:" + newSerial + " TokenId:" + job.tokenId).c_str());
        return;
    }
    ++m_stored;
    if (oldSerial.empty()) {
        TraceInfo("Insertion new certificate from a card done.");
        updateLastConnection(job.tokenId);
        return;
    }
    TraceInfo("m_oMSCerStore.getCertificate");
    ZorvakCertificate old;
    // The old certificate may have gone in the meantime. The new one is already stored, so this
    // still counts as success.
    if (!m_oMSCerStore.getCertificate(oldSerial, old)) {
        TraceInfo("m_oMSCerStore.getCertificate could not find Serial:");
        TraceInfo(oldSerial.c_str());
        updateLastConnection(job.tokenId);
        return;
    }
    TraceInfo(("remove certificate from Certificate Store,Serial:" + oldSerial).c_str());
    // Two separate removals: first from the system's certificate store, then from the map held in
    // memory. A failure of the first is traced and does not prevent the second.
    if (!m_oMSCerStore.removeCertificateFromStore(old))
        TraceError(("remove certificate from Certificate Store failed, Serial:" + oldSerial + " TokenId:" + job.tokenId)
                       .c_str());
    TraceInfo("remove certificate from map.");
    if (!m_oMSCerStore.removeCertificate(old))
        TraceError(("remove certificate from map failed, Serial:" + oldSerial + " TokenId:" + job.tokenId).c_str());
    updateLastConnection(job.tokenId);
}

// Checks in turn that the certificate can be read and that its card, user and key are right; the
// first mismatch refuses it. Card and user are compared only if the job names them, but the key
// must be known and equal in every case.
bool GetCertWorker::certificateFitsJob(const GetCertJob& job, const ZorOpenGetCertDataReply& reply)
{
    ZorvakCertificate fresh;
    if (!reply.getCertificate(fresh)) {
        TraceError(("The reply's certificate cannot be read, nothing stored, TokenId:" + job.tokenId).c_str());
        return false;
    }
    std::string cardId;
    fresh.getCertificateSerialNumberExtension(cardId);
    if (!job.tokenId.empty() && cardId != job.tokenId) {
        TraceError(("The downloaded certificate is of another card (CardId:" + cardId +
                    "), nothing stored, TokenId:" + job.tokenId)
                       .c_str());
        return false;
    }
    std::string ownerAlgo, caUser, userId;
    // A certificate without readable extensions or with an empty user id passes this step, and the
    // key comparison decides.
    if (!job.userId.empty() && fresh.getZorvakExtensions(ownerAlgo, caUser, userId) && !userId.empty() &&
        userId != job.userId) {
        TraceError(("The downloaded certificate is of another user (UserId:" + userId + "), nothing stored, TokenId:" +
                    job.tokenId)
                       .c_str());
        return false;
    }
    // The key it renews: the card's, as the card monitor read it or as the renewed certificate
    // carried it when the job was made; else that of the card's certificate in the store now.
    std::vector<std::uint8_t> expected = significant(job.cardModulus);
    // Without a modulus in the job, the list is refreshed and the key taken from the certificate
    // with the job's serial, or failing that from the card's current one.
    if (expected.empty()) {
        m_oMSCerStore.retrieveZorvakUserCertificates();
        ZorvakCertificate renewed;
        if ((!job.certificateSerial.empty() && m_oMSCerStore.getCertificate(job.certificateSerial, renewed)) ||
            (!job.tokenId.empty() && m_oMSCerStore.getUserCertificateByCardId(job.tokenId, renewed)))
            renewed.getPublicKeyModulus(expected);
        expected = significant(std::move(expected));
    }
    if (expected.empty()) {
        TraceError(("The card's key is unknown: the downloaded certificate cannot be checked against it, nothing "
                    "stored, TokenId:" +
                    job.tokenId)
                       .c_str());
        return false;
    }
    std::vector<std::uint8_t> freshKey;
    // Both sides have lost their leading zeros, so 00 C3 from a card equals C3 from a certificate.
    if (!fresh.getPublicKeyModulus(freshKey) || significant(std::move(freshKey)) != expected) {
        TraceError(("The key in the downloaded certificate does not correspond with the one in the card, TokenId:" +
                    job.tokenId)
                       .c_str());
        return false;
    }
    return true;
}

// Only status -14 removes anything. The caller must have verified the status reply beforehand,
// since no signature is examined here.
void GetCertWorker::removeRevokedCertificate(const GetCertJob& job, int status)
{
    if (status != -14) {
        TraceError(("Invalid certificate status (value='" + std::to_string(status) + "')").c_str());
        return;
    }
    TraceCritical("About to remove revoked certificate.");
    m_oMSCerStore.retrieveZorvakUserCertificates();
    ZorvakCertificate cert;
    // If the serial is not in the refreshed list, the method ends here and the card's registry
    // data stays.
    if (!m_oMSCerStore.getCertificate(job.certificateSerial, cert)) {
        TraceInfo("revoked certificate could not found, Serial:");
        TraceInfo(job.certificateSerial.c_str());
        return;
    }
    TraceInfo(("remove revoked certificate  from Certificate Store, Serial:" + job.certificateSerial).c_str());
    if (!m_oMSCerStore.removeCertificateFromStore(cert))
        TraceError(("remove revoked certificate from Certificate Store failed, Serial:" + job.certificateSerial +
                    " TokenId:" + job.tokenId)
                       .c_str());
    TraceInfo("remove revoked certificate from map.");
    if (!m_oMSCerStore.removeCertificate(cert))
        TraceError(("remove revoked certificate from map failed, Serial:" + job.certificateSerial +
                    " TokenId:" + job.tokenId)
                       .c_str());
    // Runs even if a removal above failed. Here 0 means failure, the opposite of the
    // KRNConfig_InitFromRegistry code, where 0 is the good case.
    if (KRNConfig_Erase(environment().c_str(), job.tokenId.c_str()) == 0)
        TraceError(("KRNConfig_Erase failed: TokenId:" + job.tokenId).c_str());
    TraceCritical(("remove revoked certificate from Certificate Store, Serial:" + job.certificateSerial +
                   " TokenId:" + job.tokenId)
                      .c_str());
}

// Finds the CA through the issuer of the new certificate and uses its DER bytes to check the
// reply's KRN section. Call it only after certificateFitsJob has accepted the reply, which also
// ensures that the certificate can be read.
void GetCertWorker::saveKRNParams(const ZorOpenGetCertDataReply& reply)
{
    ZorvakCertificate fresh;
    reply.getCertificate(fresh);
    std::string issuer;
    fresh.getIssuerName(issuer);
    ZorvakCertificate ca;
    m_oMSCerStore.getCACertificate(issuer, ca);
    const std::uint8_t* der = nullptr;
    std::size_t length = 0;
    ca.getRawData(&der, &length);
    std::string krn;
    reply.getKRNSection(krn);
    const std::string system = environment();
    KRNConfig* config = nullptr;
    // The set is written to the registry only with code 0; otherwise the earlier one stays. The
    // configuration is freed on both paths.
    if (KRNConfig_InitFromCRS(system.c_str(), krn.c_str(), der, static_cast<win::DWORD>(length), &kKrnLog, &config) ==
        0) {
        KRNConfig_Save(system.c_str(), config, &kKrnLog);
    }
    KRNConfig_Free(config);
}

// Creates the card's key if it is missing, so a first connection needs no preparation.
bool GetCertWorker::updateLastConnection(const std::string& tokenId)
{
    const std::string path = userKeyPath(environment(), tokenId);
    win::HKEY key = nullptr;
    bool ok = win::RegCreateKeyExA(win::HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, win::KEY_SET_VALUE, nullptr,
                                   &key, nullptr) == win::ERROR_SUCCESS;
    if (ok) {
        win::SYSTEMTIME now{};
        win::GetLocalTime(&now);
        char text[32];
        // Local time as 14 digits from year down to second, each part padded with zeros: 7:08:09
        // ends in 070809. Values of this form sort as text in order of time.
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                      now.wMinute, now.wSecond);
        // A REG_SZ size has to include the terminating zero, hence 14 + 1 = 15 bytes.
        ok = win::RegSetValueExA(key, "LAST_CONNECTION", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text),
                                 static_cast<win::DWORD>(std::strlen(text) + 1)) == win::ERROR_SUCCESS;
        win::RegCloseKey(key);
    }
    if (ok)
        TraceInfo("Update the LAST_CONNECTION Reg Key");
    else
        TraceError(("Could not update the LAST_CONNECTION Reg Key TokenId:" + tokenId).c_str());
    return ok;
}

// Deletes the card's registry tree while holding the mutex named for its token, so that it does
// not run at the same time as other code that takes this lock. Returns 1 on success and 0 on
// failure, including when the key does not exist.
int KRNConfig_Erase(const char* environment, const char* tokenId)
{
    const std::string lockName = KRNConfig_LockName(tokenId);
    // Widens the name byte by byte, which keeps ASCII characters unchanged.
    const win::WString wideName(lockName.begin(), lockName.end());
    // Opens the mutex if another process or thread has already created it. Ownership is not
    // requested here; the wait below obtains it.
    win::HANDLE mutex = win::CreateMutexW(nullptr, false, wideName.c_str());
    if (mutex == nullptr) {
        KRNConfigTraceCallback(nullptr, "KRNConfig_Erase : CreateMutex with empty DACL", 3);
        return 0;
    }
    // Waits without a time limit. An abandoned mutex, whose owner ended without releasing it, also
    // counts as acquired and the work goes on. After a failed wait the mutex is not owned, so the
    // handle is closed without a release.
    if (win::WaitForSingleObject(mutex, win::INFINITE) == win::WAIT_FAILED) {
        win::CloseHandle(mutex);
        return 0;
    }
    const std::string parent = std::string(GETCERT_MACHINE_KEY) + "\\" + environment;
    win::HKEY key = nullptr;
    int ok = 0;
    if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, parent.c_str(), 0, win::KEY_ALL_ACCESS, &key) != win::ERROR_SUCCESS) {
        KRNConfigTraceCallback(nullptr, ("KRNConfig_Erase : registry key " + parent + " not found in HKCU").c_str(), 0);
    } else {
        // Removes the token's subkey with everything beneath it; the environment key above it and
        // the other cards' keys remain.
        ok = win::RegDeleteTreeA(key, tokenId) == win::ERROR_SUCCESS ? 1 : 0;
        win::RegCloseKey(key);
    }
    win::ReleaseMutex(mutex);
    win::CloseHandle(mutex);
    KRNConfigTraceCallback(nullptr, (std::string("KRNConfig_Erase : return code = ") + (ok ? "TRUE" : "FALSE")).c_str(),
                           -1);
    return ok;
}

} // namespace zorvak
