/*
 * Watches the smart card readers in a worker loop and queues a certificate job for a card whose
 * certificate is not yet in the user's store. process() alternates between searching for a card
 * and waiting for the handled one to leave, and gives a new card to handleCard(), which reads its
 * id, CA key hash and public key into CardFacts. processCard() then compares that hash with the
 * supported CA certificates and passes a job to the GetCertState singleton. requestStop() works
 * through two shared members: the m_stopRequested flag and m_context, which process() sets while
 * it holds a smart card context.
 */
#include "zorcertupdate/card_monitor.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "win/sync.h"
#include "win/time.h"
#include "win/text.h"
#include "zorcertupdate/card_access.h"
#include "zorvak/card/card_data.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/os_helper.h"
#include "zorvak/getcert.h"
#include "zorvak/trace.h"

namespace zorvak {

// Upper-cases the environment name, so "Prod" and "prod" both reach CorrectCaKeyHashFor() as
// "PROD". handleCard() must call this before processCard(), which picks the CA certificate by this
// hash.
void CorrectCardCaKeyHash(CardFacts& facts)
{
    std::string environment;
    if (!GetCertConfigurator::getInstance()->getSystem(environment)) {
        TraceCritical("Unable to read environment configuration registry key, default to production");
        environment = "Prod";
    }
    std::transform(environment.begin(), environment.end(), environment.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // CorrectCaKeyHashFor() gets a bare pointer without a length, so a hash of any other size is
    // left untouched.
    if (facts.caKeyHash.size() != CA_KEY_HASH_LENGTH)
        return;
    const GcLogHandler trace{&GcTraceCallback, nullptr};
    CorrectCaKeyHashFor(environment.c_str(), facts.caKeyHash.data(), &trace);
}

GetCertCardMonitorWorker::GetCertCardMonitorWorker() = default;

GetCertCardMonitorWorker::~GetCertCardMonitorWorker() { stop(); }

void GetCertCardMonitorWorker::requestStop()
{
    // The flag is set before SCardCancel() wakes a blocked call, so the loop finds it set when it
    // looks. In the other order the loop could wake, see no request and begin another wait.
    m_stopRequested = true;
    const win::SCARDCONTEXT context = m_context.load();
    if (context != 0)
        win::SCardCancel(context);
}

// Sleeps in steps of 100 ms so that a stop is noticed quickly: pause(10) makes up to 100 short
// sleeps. False means the pause was cut short or shutdown has begun; process() can ignore the
// result because its loop condition tests the same flags.
bool GetCertCardMonitorWorker::pause(int seconds)
{
    for (int i = 0; i < seconds; ++i) {
        for (int step = 0; step < 10; ++step) {
            if (GetCertState::getInstance()->isShutdown() || m_stopRequested)
                return false;
            win::Sleep(100);
        }
    }
    return !GetCertState::getInstance()->isShutdown();
}

void GetCertCardMonitorWorker::process()
{
    GetCertState* state = GetCertState::getInstance();
    if (state->isShutdown())
        return;
    int failures = 0;
    bool traceContextErrors = true;
    bool limitReported = false;
    std::uint32_t lastLimitReport = 0;
    win::SCARDCONTEXT context = 0;
    // Reader (ANSI) -> true while the card in it has been handled.
    std::map<std::string, bool> mapReaderStates;
    std::string szCurrentReader;
    win::WString currentReader; // not empty: the monitor waits for that card's removal
    win::SCARD_READERSTATEW readerState{};
    auto stopping = [&] { return state->isShutdown() || m_stopRequested; };
    // m_context is cleared before the handle is released, so a requestStop() that reads it
    // afterwards sees 0 and skips SCardCancel(). Zeroing the local handle makes the next pass
    // establish a new context.
    auto dropContext = [&] {
        if (context != 0) {
            m_context = 0;
            win::SCardReleaseContext(context);
            context = 0;
        }
    };
    auto forgetCurrentReader = [&] {
        currentReader.clear();
        szCurrentReader.clear();
        readerState = {};
    };
    while (!stopping()) {
        if (!isConsoleSession()) {
            TraceDetail("Console not active ");
            pause(10);
            continue;
        }
        // Five failures without a working search between them lead to a pause and a fresh count.
        // The limit is reported about once an hour at most: after a report at tick 1000000, tick
        // 4600000 is still quiet and 4600001 reports again. GetTickCount() wraps to 0 after about
        // 49.7 days; now is then below lastLimitReport, and the last branch reports and restarts
        // the hour.
        if (failures >= 5) {
            const std::uint32_t now = win::GetTickCount();
            if (!limitReported) {
                TraceError("We reach the maximum allowed smard card  context error.");
                traceContextErrors = false;
                limitReported = true;
                lastLimitReport = now;
            } else if (now >= lastLimitReport && now - lastLimitReport <= 3600000u) {
                traceContextErrors = false;
            } else {
                traceContextErrors = true;
                lastLimitReport = now;
                TraceError("We reach the maximum allowed smard card  context error.");
            }
            failures = 0;
            pause(10);
            continue;
        }
        if (context == 0) {
            const win::LONG rc = win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context);
            if (rc != win::SCARD_S_SUCCESS) {
                context = 0;
                ++failures;
                if (traceContextErrors)
                    TraceFailedCall("SCardEstablishContext", static_cast<win::DWORD>(rc));
                continue;
            }
            m_context = context;
            // The count is cleared only by a search that worked: a context that is established
            // again and again while every search on it fails (no card type of the maker known
            // to the service, say) reaches the limit and its pause instead of searching without end.
        }

        // Search for a card, or wait for the handled card's removal.
        bool found = false;
        bool passOver = false;
        win::SCARD_READERSTATEW foundState{};
        for (;;) {
            win::Sleep(50);
            if (stopping()) {
                dropContext();
                return;
            }
            if (currentReader.empty()) {
                TraceDetail("WaitForZorvakCardPresent<Called>");
                const int rc = WaitForZorvakCardPresent(context, 5000, 6000, nullptr, &foundState);
                TraceDetail("WaitForZorvakCardPresent<Returned>");
                if (rc == CARD_SEARCH_ERROR) {
                    TraceDetail("WaitForZorvakCardPresent FAILURE");
                    TraceError("WaitForZorvakCardPresent fatal error");
                    dropContext();
                    ++failures;
                    passOver = true;
                    break;
                }
                failures = 0;
                if (rc == CARD_NONE) {
                    mapReaderStates.clear();
                    continue;
                }
                found = true;
                break;
            }
            const int rc = ZOR_WaitForCardRemoval(context, 5000, &readerState);
            // Removal leaves the inner loop with found still false, so the console check runs
            // again before the next search, which reuses the same context.
            if (rc == CARD_FOUND) {
                mapReaderStates[szCurrentReader] = false;
                forgetCurrentReader();
                TraceDetail("mapReaderStates[szCurrentReader]=false");
                break;
            }
            // After an error the reader's state is unknown, so it is marked as not handled and the
            // context is given up. A card that stayed in the reader is therefore found and handled
            // again once a new context works.
            if (rc == CARD_SEARCH_ERROR) {
                mapReaderStates[szCurrentReader] = false;
                forgetCurrentReader();
                dropContext();
                ++failures;
                passOver = true;
                break;
            }
            readerState.szReader = currentReader.c_str();
        }
        if (passOver || !found)
            continue;

        const win::WString foundReader = foundState.szReader != nullptr ? win::WString(foundState.szReader) : win::WString();
        std::free(const_cast<win::WCHAR*>(foundState.szReader));
        foundState.szReader = nullptr;
        const std::string reader = win::wideToAnsi(foundReader);
        if (reader.empty() || mapReaderStates[reader] || (foundState.dwEventState & win::SCARD_STATE_PRESENT) == 0)
            continue;
        TraceDetail("mapReaderStates[szCurrentReader]=true");
        TraceDetail(reader.c_str());
        mapReaderStates[reader] = true;
        szCurrentReader = reader;
        currentReader = foundReader;
        readerState = foundState;
        // readerState does not own its name but borrows the buffer of currentReader. Whoever
        // changes or clears currentReader must therefore reset readerState too, as
        // forgetCurrentReader does.
        readerState.szReader = currentReader.c_str();
        if (!isConsoleSession()) {
            state->setCardMonitorBusy(false);
            continue;
        }
        handleCard(reader);
    }
    dropContext();
}

void GetCertCardMonitorWorker::handleCard(const std::string& reader)
{
    GetCertState* state = GetCertState::getInstance();
    state->setCardMonitorBusy(true);
    ++m_cardsSeen;
    TraceDetail("ConnectZorvakToken");
    CardConnection connection{};
    if (!ConnectZorvakToken(m_context.load(), reader.c_str(), win::SCARD_SHARE_SHARED, &connection, nullptr)) {
        TraceDetail("ConnectZorvakToken K0");
        state->setCardMonitorBusy(false);
        return;
    }
    TraceDetail("ConnectZorvakToken OK");
    win::BYTE fpb[40] = {};
    if (ReadFpbRecord(connection, fpb) == 0) {
        CardFacts facts;
        facts.caKeyHash.assign(fpb + FPB_OFFSET_CA_HASH, fpb + FPB_OFFSET_CA_HASH + CA_KEY_HASH_LENGTH);
        // The id is taken by length, not up to a terminator, so a zero byte stays in the string
        // and fails the digit test below.
        facts.cardId.assign(reinterpret_cast<const char*>(fpb + FPB_OFFSET_CARD_ID), CARD_ID_LENGTH);
        TraceWrite(("GetCertCardMonitorWorker::process. CardId = " + facts.cardId).c_str());
        // The id names the job and the registry keys of the card: twelve digits or nothing.
        if (!std::all_of(facts.cardId.begin(), facts.cardId.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            TraceError("GetCertCardMonitorWorker::process. The card's id is not twelve digits; card skipped.");
        } else {
            CorrectCardCaKeyHash(facts);
            CardUserPublicKey key{};
            // An unreadable key does not stop the card: cardModulus stays empty and processing
            // goes on with the id and the hash.
            if (ReadCardUserPublicKey(connection, &key) == 0 && key.modulusLength > 0)
                facts.cardModulus.assign(key.modulus, key.modulus + key.modulusLength);
            processCard(facts);
        }
    }
    CardDisconnectLeave(connection);
    state->setCardMonitorBusy(false);
}

void GetCertCardMonitorWorker::processCard(const CardFacts& facts)
{
    std::vector<ZorvakCertificate> cas;
    m_store.retrieveSupportedZorvakCACertificates(cas);
    TraceInfo(("GetCertCardMonitorWorker::_process. Nb of ZorvakCACertificates : " + std::to_string(cas.size())).c_str());
    TraceInfo(("GetCertCardMonitorWorker::_process. CardID : " + facts.cardId).c_str());
    bool matched = false;
    for (const ZorvakCertificate& ca : cas) {
        if (!ca.checkPKHash(facts.caKeyHash))
            continue;
        matched = true;
        // The user certificates are reloaded first because hasCertificateForCardId() looks only in
        // the maps this call fills. When the store cannot be opened those maps are empty and every
        // card would look new, so no job is added.
        if (!m_store.retrieveZorvakUserCertificates()) {
            TraceError("GetCertCardMonitorWorker:_process:retrieveZorvakUserCertificates failed.");
            return;
        }
        if (m_store.hasCertificateForCardId(facts.cardId)) {
            TraceInfo("CardID Already in certificate store.");
            continue;
        }
        TraceWrite(("GetCertCardMonitorWorker::_process. CardID not yet in certificate store. Add CardId " +
                    facts.cardId + " to job")
                       .c_str());
        GetCertJob job;
        job.tokenId = facts.cardId;
        job.cardModulus = facts.cardModulus;
        ca.getIssuerName(job.issuerDN);
        GetCertState::getInstance()->addJob(job);
        TraceWrite("GetCertCardMonitorWorker::_process. Add CardId to job done");
    }
    if (!matched)
        TraceWrite("GetCertCardMonitorWorker::_process No CA Certificate in certificate store match this CardID.");
}

} // namespace zorvak
