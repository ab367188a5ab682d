// Beginning a transaction on a card that another program reset: reconnect, then begin again.
#include <gtest/gtest.h>

#include <optional>

#include "scripted_backend.h"
#include "win/errors.h"
#include "win/testing/scard_faults.h"
#include "win/winscard.h"
#include "zorvak/card_transaction.h"

using namespace win;
using win::scard::testing::Call;

namespace {

// ScriptedReader gets this as the card's ATR; no assertion below reads it, so the cases do not
// depend on its value.
const std::vector<BYTE> kAtr = {0x3B, 0x02, 0x14, 0x50};

// Each case scripts the answers of a fresh backend, makes one begin with recovery, and compares
// both the outcome and the number of PC/SC calls behind it.
TEST(CardTransaction, ResetCardIsReconnectedAndTheBeginTriedOnce)
{
    struct Case {
        const char* name;
        // With 2, the begin after the reconnect is answered with a reset as well, so that code
        // comes back with reconnected still true.
        int resets;                       // begins answered SCARD_W_RESET_CARD
        std::optional<DWORD> beginFault;  // another answer of the first begin
        std::optional<DWORD> reconnectFault;
        DWORD result;
        zorvak::TransactionStep step;
        bool reconnected;
        // The call counts hold the retry to a single one: even a card that is reset twice sees 2
        // begins and 1 reconnect, not a loop.
        int begins;
        int reconnects;
    };
    const Case cases[] = {
        {"untouched card", 0, std::nullopt, std::nullopt, 0, zorvak::TransactionStep::Begin, false, 1, 0},
        {"card reset by another program", 1, std::nullopt, std::nullopt, 0,
         zorvak::TransactionStep::BeginAfterReconnect, true, 2, 1},
        {"reset again after the reconnect", 2, std::nullopt, std::nullopt, SCARD_W_RESET_CARD,
         zorvak::TransactionStep::BeginAfterReconnect, true, 2, 1},
        {"card gone at the reconnect", 1, std::nullopt, SCARD_W_REMOVED_CARD, SCARD_W_REMOVED_CARD,
         zorvak::TransactionStep::Reconnect, false, 1, 1},
        {"service gone", 0, SCARD_E_NO_SERVICE, std::nullopt, SCARD_E_NO_SERVICE, zorvak::TransactionStep::Begin,
         false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win::scard::testing::ScriptedBackend service;
        service.readers = {win::scard::testing::ScriptedReader{"Plain Reader 00 00", true, kAtr, 0}};
        win::scard::testing::ScopedFaults faults(service);
        SCARDCONTEXT context = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnectA(context, "Plain Reader 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &protocol),
                  SCARD_S_SUCCESS);
        // A case sets either beginFault or resets; if both were set, beginFault would win and the
        // resets would be ignored.
        if (c.beginFault) {
            faults.fail(Call::BeginTransaction, *c.beginFault);
        } else if (c.resets > 0) {
            faults.fail(Call::BeginTransaction, SCARD_W_RESET_CARD, c.resets);
        }
        if (c.reconnectFault) {
            faults.fail(Call::Reconnect, *c.reconnectFault);
        }
        // No call here goes to NoteCardLetGo, so the begin has no turn to wait for and the cases
        // run without that sleep.
        const zorvak::TransactionOutcome outcome = zorvak::BeginTransactionWithRecovery(card);
        EXPECT_EQ(static_cast<DWORD>(outcome.result), c.result);
        EXPECT_EQ(outcome.step, c.step);
        EXPECT_EQ(outcome.reconnected, c.reconnected);
        if (c.reconnected) {
            // The protocol is only filled in by a successful reconnect, so the other cases have
            // nothing to compare here.
            EXPECT_EQ(outcome.protocol, SCARD_PROTOCOL_T1);
        }
        EXPECT_EQ(faults.calls(Call::BeginTransaction), c.begins);
        EXPECT_EQ(faults.calls(Call::Reconnect), c.reconnects);
        SCardReleaseContext(context);
    }
}

TEST(CardTransaction, OnlyAnUnknownContextIsStale)
{
    // The codes are DWORD constants with the top bit set while the function takes a LONG; it casts
    // back to DWORD before comparing, so the sign does not matter.
    EXPECT_TRUE(zorvak::IsStaleContextResult(static_cast<LONG>(SCARD_E_NO_SERVICE)));
    EXPECT_TRUE(zorvak::IsStaleContextResult(static_cast<LONG>(SCARD_E_SERVICE_STOPPED)));
    // Success, card events, a timeout and an empty reader list must not make a caller throw away
    // its context.
    for (DWORD other : {0u, SCARD_W_RESET_CARD, SCARD_W_REMOVED_CARD, SCARD_E_TIMEOUT, SCARD_E_NO_READERS_AVAILABLE}) {
        EXPECT_FALSE(zorvak::IsStaleContextResult(static_cast<LONG>(other))) << std::hex << other;
    }
}

} // namespace
