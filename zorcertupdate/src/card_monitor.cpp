#include "zorcertupdate/card_monitor.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "win/sync.h"
#include "win/time.h"
#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/os_helper.h"
#include "zorvak/trace.h"

namespace zorvak {

namespace {

constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";
// Each wait is short so that a stop asked between two waits is seen at once.
constexpr win::DWORD kWaitMs = 1000;

win::DWORD transmit(win::SCARDHANDLE card, win::DWORD protocol, const std::vector<win::BYTE>& command,
                   std::vector<win::BYTE>& response, const char* label)
{
    win::BYTE buffer[258];
    win::DWORD length = sizeof buffer;
    const win::DWORD rc = win::SCardTransmit(card, protocol == win::SCARD_PROTOCOL_T0 ? win::SCARD_PCI_T0 : win::SCARD_PCI_T1,
                                            command.data(), static_cast<win::DWORD>(command.size()), nullptr, buffer,
                                            &length);
    if (rc != win::SCARD_S_SUCCESS)
        return rc;
    if (length < 2 || buffer[length - 2] != 0x90 || buffer[length - 1] != 0x00) {
        char line[128];
        std::snprintf(line, sizeof line, " E Bad card response on %s; SW bytes are 0x%02X %02X", label,
                      length >= 2 ? buffer[length - 2] : 0, length >= 2 ? buffer[length - 1] : 0);
        TraceWrite(line);
        return win::SCARD_E_UNEXPECTED;
    }
    response.assign(buffer, buffer + length - 2);
    return win::SCARD_S_SUCCESS;
}

} // namespace

win::DWORD ReadFpbRecord(win::SCARDHANDLE card, win::DWORD protocol, CardFacts& facts)
{
    // SELECT and READ in one transaction: no other program can move the card's current file
    // between the two.
    win::DWORD rc = win::SCardBeginTransaction(card);
    if (rc != win::SCARD_S_SUCCESS)
        return rc;
    std::vector<win::BYTE> response;
    rc = transmit(card, protocol, {0x00, 0xA4, 0x08, 0x00, 0x06, 0x0F, 0xFF, 0x13, 0x00, 0x00, 0x12}, response,
                  "selection of FPB EF");
    if (rc == win::SCARD_S_SUCCESS)
        rc = transmit(card, protocol, {0x00, 0xB0, 0x00, 0x00, 112}, response, "reading of FPB EF");
    win::SCardEndTransaction(card, win::SCARD_LEAVE_CARD);
    if (rc != win::SCARD_S_SUCCESS)
        return rc;
    if (response.size() < 34)
        return win::SCARD_E_INVALID_VALUE;
    facts.caKeyHash.assign(response.begin() + 2, response.begin() + 22);
    facts.cardId.assign(response.begin() + 22, response.begin() + 34);
    if (!std::all_of(facts.cardId.begin(), facts.cardId.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return win::SCARD_E_INVALID_VALUE;
    return win::SCARD_S_SUCCESS;
}

GetCertCardMonitorWorker::GetCertCardMonitorWorker() = default;

GetCertCardMonitorWorker::~GetCertCardMonitorWorker() { stop(); }

void GetCertCardMonitorWorker::requestStop()
{
    m_stopRequested = true;
    const win::SCARDCONTEXT context = m_context.load();
    if (context != 0)
        win::SCardCancel(context);
}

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
    int failures = 0;
    bool traceContextErrors = true;
    std::uint32_t lastLimitReport = 0;
    win::SCARDCONTEXT context = 0;
    // Reader name -> its last known state; a reader whose card was handled stays handled until
    // the card is removed.
    std::map<std::string, win::DWORD> known;
    std::map<std::string, bool> handled;
    win::DWORD pnpState = 0;
    auto dropContext = [&] {
        if (context != 0) {
            m_context = 0;
            win::SCardReleaseContext(context);
            context = 0;
        }
    };
    while (!state->isShutdown() && !m_stopRequested) {
        if (!isConsoleSession()) {
            TraceDetail("Console not active ");
            pause(10);
            continue;
        }
        if (failures >= 5) {
            const std::uint32_t now = win::GetTickCount();
            if (lastLimitReport == 0 || now < lastLimitReport || now - lastLimitReport > 3600000u) {
                TraceError("We reach the maximum allowed smard card  context error.");
                lastLimitReport = now == 0 ? 1 : now;
                traceContextErrors = lastLimitReport != now;
            } else {
                traceContextErrors = false;
            }
            failures = 0;
            pause(10);
            continue;
        }
        if (context == 0) {
            const win::DWORD rc = win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context);
            if (rc != win::SCARD_S_SUCCESS) {
                context = 0;
                ++failures;
                if (traceContextErrors)
                    TraceFailedCall("SCardEstablishContext", static_cast<win::DWORD>(rc));
                pause(1);
                continue;
            }
            m_context = context;
            failures = 0;
            if (state->isShutdown())
                break;
        }
        win::Sleep(50);
        // The readers of this turn, and the notification reader that wakes the wait when one comes or goes.
        std::vector<std::string> readers;
        win::DWORD size = 0;
        win::DWORD rc = win::SCardListReadersA(context, nullptr, nullptr, &size);
        std::vector<char> names(size + 1, '\0');
        if (rc == win::SCARD_S_SUCCESS)
            rc = win::SCardListReadersA(context, nullptr, names.data(), &size);
        if (rc == win::SCARD_S_SUCCESS) {
            for (const char* p = names.data(); *p != '\0'; p += std::strlen(p) + 1)
                readers.emplace_back(p);
        } else if (rc != win::SCARD_E_NO_READERS_AVAILABLE) {
            if (traceContextErrors)
                TraceFailedCall("SCardListReaders", static_cast<win::DWORD>(rc));
            dropContext();
            ++failures;
            continue;
        }
        for (auto it = known.begin(); it != known.end();) {
            if (std::find(readers.begin(), readers.end(), it->first) == readers.end()) {
                handled.erase(it->first);
                it = known.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<win::SCARD_READERSTATEA> states(readers.size() + 1);
        for (std::size_t i = 0; i < readers.size(); ++i) {
            states[i] = {};
            states[i].szReader = readers[i].c_str();
            states[i].dwCurrentState = known.count(readers[i]) ? known[readers[i]] : win::SCARD_STATE_UNAWARE;
        }
        states.back() = {};
        states.back().szReader = kPnpReader;
        states.back().dwCurrentState = pnpState;
        rc = win::SCardGetStatusChangeA(context, kWaitMs, states.data(), static_cast<win::DWORD>(states.size()));
        if (rc == win::SCARD_E_TIMEOUT || rc == win::SCARD_E_CANCELLED)
            continue;
        if (rc != win::SCARD_S_SUCCESS) {
            TraceDetail("WaitForZorvakCardPresent FAILURE");
            TraceError("WaitForZorvakCardPresent fatal error");
            dropContext();
            ++failures;
            continue;
        }
        pnpState = states.back().dwEventState & ~win::SCARD_STATE_CHANGED;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            const win::DWORD event = states[i].dwEventState;
            known[readers[i]] = event & ~win::SCARD_STATE_CHANGED;
            if ((event & win::SCARD_STATE_EMPTY) != 0 && handled[readers[i]]) {
                handled[readers[i]] = false;
                TraceDetail("mapReaderStates[szCurrentReader]=false");
            }
            if ((event & win::SCARD_STATE_PRESENT) != 0 && (event & win::SCARD_STATE_MUTE) == 0 &&
                !handled[readers[i]] && !state->isShutdown()) {
                TraceDetail("mapReaderStates[szCurrentReader]=true");
                TraceDetail(readers[i].c_str());
                handled[readers[i]] = true;
                handleCard(readers[i]);
            }
        }
    }
    dropContext();
}

void GetCertCardMonitorWorker::handleCard(const std::string& reader)
{
    GetCertState* state = GetCertState::getInstance();
    const win::SCARDCONTEXT context = m_context.load();
    if (!isConsoleSession()) {
        state->setCardMonitorBusy(false);
        return;
    }
    state->setCardMonitorBusy(true);
    ++m_cardsSeen;
    TraceDetail("ConnectZorvakToken");
    win::SCARDHANDLE card = 0;
    win::DWORD protocol = 0;
    const win::DWORD rc = win::SCardConnectA(context, reader.c_str(), win::SCARD_SHARE_SHARED,
                                            win::SCARD_PROTOCOL_T0 | win::SCARD_PROTOCOL_T1, &card, &protocol);
    if (rc != win::SCARD_S_SUCCESS) {
        TraceDetail("ConnectZorvakToken K0");
        state->setCardMonitorBusy(false);
        return;
    }
    TraceDetail("ConnectZorvakToken OK");
    CardFacts facts;
    const win::DWORD read = ReadFpbRecord(card, protocol, facts);
    if (read == win::SCARD_S_SUCCESS) {
        TraceWrite(("GetCertCardMonitorWorker::process. CardId = " + facts.cardId).c_str());
        processCard(facts);
    } else if (read == win::SCARD_E_INVALID_VALUE) {
        TraceError("GetCertCardMonitorWorker::process. The card's id is not twelve digits; card skipped.");
    }
    const win::DWORD disconnected = win::SCardDisconnect(card, win::SCARD_LEAVE_CARD);
    if (disconnected != win::SCARD_S_SUCCESS && disconnected != win::SCARD_W_REMOVED_CARD)
        TraceFailedCallIgnored("SCardDisconnect", static_cast<win::DWORD>(disconnected));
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
        ca.getIssuerName(job.issuerDN);
        GetCertState::getInstance()->addJob(job);
        TraceWrite("GetCertCardMonitorWorker::_process. Add CardId to job done");
    }
    if (!matched)
        TraceWrite("GetCertCardMonitorWorker::_process No CA Certificate in certificate store match this CardID.");
}

} // namespace zorvak
