// The card-presence watcher.
#include "card_watcher.h"

#include <chrono>
#include <system_error>

#include "files.h"

namespace qel {
namespace {

// Polls the card from a thread of its own and withdraws the session's request and temporary
// certificate files once the card is gone. The starter and the thread share the session's flags:
// watcherStop asks the thread to end, and watcherRunning tells that it has not yet done so. A
// finished thread stays joinable until the next start or stop joins it.
constexpr int kRounds = 7;
constexpr auto kRound = std::chrono::milliseconds(300);
constexpr auto kStopStep = std::chrono::milliseconds(100);

bool cardPresent(win::HCRYPTPROV context)
{
    if (!context)
        return false;
    std::uint32_t present = 0;
    win::DWORD size = sizeof present;
    // A failed query, or an answer that is not 4 bytes long, counts as an absent card.
    if (!win::CryptGetProvParam(context, kCardPresentParam, reinterpret_cast<win::BYTE*>(&present), &size, 0) ||
        size != sizeof present)
        return false;
    return present != 0;
}

void watch(QelSession* s)
{
    while (!s->watcherStop) {
        if (!cardPresent(s->providerContext)) {
            s->cardRemoved = 1;
            clearRequest(s);
            if (s->clientCertIsTemporary && !s->clientCertFile.empty()) {
                deleteFile(s->clientCertFile);
                s->clientCertFile.clear();
            }
            if (s->caFileIsTemporary && s->caFile) {
                deleteFile(*s->caFile);
                s->caFile.reset(); // the next exchange exports a new one
                s->caFileIsTemporary = 0;
            }
            break;
        }
        // The pause of 7 x 300 = 2100 ms is cut into rounds so that a stop request is noticed
        // after at most about one round.
        for (int i = 0; i < kRounds && !s->watcherStop; ++i)
            std::this_thread::sleep_for(kRound);
    }
    s->watcherRunning = 0;
}

} // namespace

bool startCardWatcher(QelSession* s)
{
    if (!s || module().demoMode || s->watcherRunning)
        return false;
    if (s->watcher.joinable())
        s->watcher.join(); // a watcher that saw the card go has ended
    s->watcherStop = false;
    s->cardRemoved = 0;
    s->watcherRunning = 1; // set before the thread starts, so a stop right away waits for it
    try {
        s->watcher = std::thread(watch, s);
    } catch (const std::system_error&) {
        s->watcherRunning = 0;
        return false;
    }
    return true;
}

void stopCardWatcher(QelSession* s)
{
    if (!s)
        return;
    s->watcherStop = true;
    while (s->watcherRunning)
        std::this_thread::sleep_for(kStopStep);
    if (s->watcher.joinable())
        s->watcher.join();
}

} // namespace qel
