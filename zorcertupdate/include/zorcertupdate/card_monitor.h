// The card monitor: watches the session's smart-card readers (only the preferred PIN-pad readers
// when one is attached); when one of the maker's cards is inserted it reads the card id and the
// hash of its CA's key from the card's public zone and, when the user's personal store holds no
// certificate for that card, queues a job so that the renewal worker fetches the card's first
// certificate. It then waits for that card's removal: each inserted card is handled once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "win/winscard.h"
#include "zorcertupdate/cert_store_handler.h"
#include "zorcertupdate/worker.h"

namespace zorvak {

/// The card's public facts the monitor needs.
struct CardFacts {
    std::string cardId;                // twelve digits
    std::vector<std::uint8_t> caKeyHash; // SHA-1 of the CA's public key, 20 bytes
    std::vector<std::uint8_t> cardModulus; // the card's public key, when it could be read
};

/// Replaces a CA key hash that the environment's cards are known to carry in error by the
/// correct one (the installation's pair for the agent's environment, "Prod" when unknown).
void CorrectCardCaKeyHash(CardFacts& facts);

class GetCertCardMonitorWorker : public WorkerInterface {
public:
    GetCertCardMonitorWorker();
    ~GetCertCardMonitorWorker() override;

    void process() override;
    void requestStop() override;

    /// Queues the card's job when a supported CA has its key hash and no certificate of the card
    /// is in the personal store.
    void processCard(const CardFacts& facts);

    std::uint64_t cardsSeen() const { return m_cardsSeen; }

private:
    bool pause(int seconds);
    void handleCard(const std::string& reader);

    ZorMSCertStoreHandler m_store;
    std::atomic<win::SCARDCONTEXT> m_context{0};
    std::atomic<std::uint64_t> m_cardsSeen{0};
    std::atomic<bool> m_stopRequested{false};
};

} // namespace zorvak
