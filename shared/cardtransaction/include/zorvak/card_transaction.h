// Beginning a card transaction while other programs use the same card.
//
// When another program resets the card (as every signature does when it ends), PC/SC answers
// SCARD_W_RESET_CARD once to each other handle on that card, at whatever call comes next; the
// handle is usable again only after SCardReconnect. And PC/SC does not queue programs that wait
// for a transaction: each one asks again every so often, so a program that ends its transaction
// and begins the next one at once keeps the card from the others. A program that has just let
// the card go therefore leaves it alone for a moment (a turn) before it takes it again, when it
// has seen lately that others wait for the card.
#pragma once

#include "win/winscard.h"

namespace zorvak {

/// The step of a begin with recovery that gave the result.
enum class TransactionStep {
    Begin,               // the first begin (success, or a failure other than a reset)
    Reconnect,           // the card had been reset and reconnecting failed
    BeginAfterReconnect, // the begin after the reconnect
};

struct TransactionOutcome {
    win::LONG result = 0;   // SCARD_S_SUCCESS or the failing step's code
    TransactionStep step = TransactionStep::Begin;
    bool reconnected = false;  // the card had been reset and the handle was reconnected
    win::DWORD protocol = 0;   // the active protocol after a reconnect (0 without one)
};

/// Reconnects a handle whose card was reset by someone else (T=0 or T=1, the card left as it is).
win::LONG ReconnectAfterReset(win::SCARDHANDLE card, win::DWORD shareMode, win::DWORD* activeProtocol);

/// Begins a transaction on the card. A card reset by someone else (SCARD_W_RESET_CARD) is
/// reconnected and the begin tried once more. When this process let a card go less than a turn
/// ago (NoteCardLetGo) and lately had to wait for a transaction itself (others share the card),
/// it first waits for the rest of that turn.
TransactionOutcome BeginTransactionWithRecovery(win::SCARDHANDLE card, win::DWORD shareMode = win::SCARD_SHARE_SHARED);

/// Tells that other programs share the card now (they are connected to its reader, or this
/// process had to wait for its transaction): for a while, this process takes turns.
void NoteOthersOnCard();

/// Tells that this process has ended its work on a card (its transaction ended, the card reset):
/// the next begin of the process waits for the others' turn first.
void NoteCardLetGo();

/// The turn in milliseconds: longer than PC/SC's interval between two asks of a waiting program.
inline constexpr win::DWORD kCardTurnMs = 250;

/// True for the answers of a PC/SC context that the service no longer knows (it was restarted,
/// or stopped): such a context must be established again.
bool IsStaleContextResult(win::LONG result);

} // namespace zorvak
