#include "zorvak/card_transaction.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "win/errors.h"

using namespace win;

namespace zorvak {
namespace {

using Clock = std::chrono::steady_clock;

/// When this process last let a card go, and when it last had to wait for a transaction because
/// another program held the card (steady clock ticks; 0: never).
std::atomic<Clock::rep> g_letGo{0};
std::atomic<Clock::rep> g_contended{0};

/// A begin that took longer than this waited for another program.
constexpr auto kWaitedForOthers = std::chrono::milliseconds(50);
/// How long a wait for another program counts as a sign that others share the card.
constexpr auto kContentionMemory = std::chrono::seconds(30);

Clock::time_point timeOf(Clock::rep ticks)
{
    return Clock::time_point(Clock::duration(ticks));
}

/// Waits for the rest of the turn that began when this process let a card go, when other
/// programs were seen waiting for the card lately (alone, a program signs at full speed).
void waitForTheOthersTurn()
{
    const Clock::rep letGo = g_letGo.load();
    const Clock::rep contended = g_contended.load();
    if (letGo == 0 || contended == 0 || Clock::now() - timeOf(contended) > kContentionMemory) {
        return;
    }
    const Clock::time_point turnEnds = timeOf(letGo) + std::chrono::milliseconds(kCardTurnMs);
    const Clock::time_point now = Clock::now();
    if (now < turnEnds) {
        std::this_thread::sleep_for(turnEnds - now);
    }
}

} // namespace

LONG ReconnectAfterReset(SCARDHANDLE card, DWORD shareMode, DWORD* activeProtocol)
{
    DWORD protocol = 0;
    const LONG rc = SCardReconnect(card, shareMode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol);
    if (rc == SCARD_S_SUCCESS && activeProtocol != nullptr) {
        *activeProtocol = protocol;
    }
    return rc;
}

TransactionOutcome BeginTransactionWithRecovery(SCARDHANDLE card, DWORD shareMode)
{
    waitForTheOthersTurn();
    TransactionOutcome outcome;
    const Clock::time_point asked = Clock::now();
    outcome.result = SCardBeginTransaction(card);
    if (Clock::now() - asked > kWaitedForOthers) {
        NoteOthersOnCard();
    }
    if (static_cast<DWORD>(outcome.result) != SCARD_W_RESET_CARD) {
        return outcome;
    }
    outcome.result = ReconnectAfterReset(card, shareMode, &outcome.protocol);
    if (outcome.result != SCARD_S_SUCCESS) {
        outcome.step = TransactionStep::Reconnect;
        return outcome;
    }
    outcome.reconnected = true;
    outcome.step = TransactionStep::BeginAfterReconnect;
    outcome.result = SCardBeginTransaction(card);
    return outcome;
}

void NoteOthersOnCard()
{
    g_contended.store(Clock::now().time_since_epoch().count());
}

void NoteCardLetGo()
{
    g_letGo.store(Clock::now().time_since_epoch().count());
}

bool IsStaleContextResult(LONG result)
{
    const DWORD code = static_cast<DWORD>(result);
    return code == SCARD_E_NO_SERVICE || code == SCARD_E_SERVICE_STOPPED;
}

} // namespace zorvak
