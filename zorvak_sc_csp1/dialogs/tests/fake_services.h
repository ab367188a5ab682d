// Scripted dialog services for the tests: readers, a card and its answers, PIN checks and a
// PIN pad keypad, all under the test's control; every help page opened is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "zorvak/dialogs/dialog_services.h"

namespace dialogtest {

using namespace zorvak::dialogs;

// The scripted world sits behind one mutex and one condition variable: a test changes it with
// insertCard, removeCard or pushPad, and a service call waiting on another thread wakes up and
// looks again.
class FakeServices final : public DialogServices {
public:
    // Registers itself for the whole process, and the destructor clears the registration without
    // restoring an earlier one. Keep one instance alive at a time, and let it outlive the dialogs
    // that use it.
    FakeServices() { SetDialogServices(this); }
    ~FakeServices() override { SetDialogServices(nullptr); }

    // ---- the world the test sets up ----
    void insertCard(const std::string& reader = "Zorvak Test Reader 00 00")
    {
        std::lock_guard l(m);
        // The reader name is set under the same lock as cardIn, so a waiting thread that sees the
        // card also sees its reader.
        cardReader = reader;
        cardIn = true;
        changed.notify_all();
    }
    void removeCard()
    {
        std::lock_guard l(m);
        cardIn = false;
        changed.notify_all();
    }
    void pushPad(win::DWORD result)
    {
        std::lock_guard l(m);
        // Answers are used up in the order they were pushed.
        padResults.push_back(result);
        changed.notify_all();
    }
    std::vector<std::string> keys()
    {
        std::lock_guard l(m);
        return errorKeys;
    }
    std::vector<std::string> pinsVerified()
    {
        std::lock_guard l(m);
        return verified;
    }

    std::mutex m;
    std::condition_variable changed;
    bool cardIn = false;
    std::string cardReader;
    int readersError = 0; // 1: readers unusable
    // These two flags are read without taking m, so set them before a dialog's threads are
    // running.
    bool zuz8201 = false;
    bool pinPadReader = false;
    InsertedCard card{"Harnik_Tesq_Harnik", "123456789012", '2'};
    int caResult = 0;
    int paramsResult = 0;
    SecureParams params;
    std::string correctPin = "123456";
    // The PIN is still recorded in verified when this answer is used.
    win::DWORD verifyOverride = 0; // non-zero: VerifyPin answers this
    std::deque<win::DWORD> padResults;
    // Holds error keys, opened addresses with the prefix "url:" and help pages with "help:", in
    // the order they came.
    std::vector<std::string> errorKeys;
    std::vector<std::string> verified;
    std::vector<std::string> replaced;
    std::string expectedContainer;
    /// The next reads of the inserted card (-1: all) fail, and so do the next connections.
    int readFailures = 0;
    int connectFailures = 0;
    // Counts attempts with a card inserted, the failed ones included.
    int reads = 0;
    std::atomic<int> padCalls{0};
    std::atomic<int> connections{0};
    std::atomic<int> released{0}; // connections let go of (Release of a connected card)
    /// Connections still held by someone.
    int connectionsHeld() const { return connections.load() - released.load(); }
    /// Non-zero: every wait of the presence thread lasts this long unless its watch is cancelled
    /// (a slow smart-card service).
    win::DWORD waitRoundMs = 0;
    /// Waits of the presence thread running now.
    std::atomic<int> waitsRunning{0};

    // ---- DialogServices ----
    win::ULONG_PTR OpenWatch() override
    {
        std::lock_guard l(m);
        watchCancelled.push_back(false);
        // Starting at 1 leaves 0 free to mean no watch, which cancelled() relies on.
        return watchCancelled.size(); // 1-based index
    }
    void CancelWatch(win::ULONG_PTR watch) override
    {
        std::lock_guard l(m);
        // The number must come from OpenWatch; at() throws for one that was not given out.
        watchCancelled.at(watch - 1) = true;
        changed.notify_all();
    }
    // Entries are kept, because a watch number is a position in the list and removing one would
    // shift the others.
    void CloseWatch(win::ULONG_PTR) override {}

    int WaitForZorvakCardPresent(win::ULONG_PTR watch, win::DWORD waitMs, win::DWORD, const char*, const char*,
                                 ProviderRecord*, std::string& reader, std::string& errorKey) override
    {
        std::unique_lock l(m);
        // Unusable readers take precedence over an inserted card.
        if (readersError != 0) {
            errorKey = "NoCardReader";
            return 2;
        }
        // A wait time of 0 just looks at the present state, even when waitRoundMs is set.
        if (!cardIn && waitMs > 0) {
            RunningWait running(waitsRunning);
            // The wait gives up m while sleeping. The condition is needed because the same
            // notification also announces keypad entries, which must not end this wait.
            changed.wait_for(l, std::chrono::milliseconds(round(waitMs)),
                             [this, watch] { return cardIn || cancelled(watch); });
        }
        // An inserted card wins even if the watch was cancelled meanwhile; a cancelled watch and
        // an expired time both give 1.
        if (cardIn) {
            reader = cardReader;
            return 0;
        }
        return 1;
    }
    int WatchCardRemoval(win::ULONG_PTR watch, const std::string&, win::DWORD waitMs) override
    {
        std::unique_lock l(m);
        RunningWait running(waitsRunning);
        // Returns at once when the card is already out.
        changed.wait_for(l, std::chrono::milliseconds(round(waitMs)),
                         [this, watch] { return !cardIn || cancelled(watch); });
        // 0 means that the card is still there, also after a cancelled watch; 1 means that it is
        // gone.
        return cardIn ? 0 : 1;
    }
    bool IsZuz8201Present() override { return zuz8201; }
    int LookupReaderInfo(const std::string&, PinPadReader& pad) override
    {
        if (!pinPadReader) {
            return 0;
        }
        pad.kind = 3;
        pad.firmware = "ZO01";
        pad.serial = "0000000001";
        return 1;
    }
    int ReadInsertedCard(const std::string&, InsertedCard& c) override
    {
        std::lock_guard l(m);
        if (!cardIn) {
            return 1;
        }
        ++reads;
        if (readFailures != 0) {
            // Counts down positive values and leaves -1 alone: 2 fails two reads and lets the
            // third succeed, -1 fails them without end.
            readFailures -= readFailures > 0 ? 1 : 0;
            return 2; // a card in the reader that cannot be read (reset, service gone, ...)
        }
        c = card;
        return 0;
    }
    int CheckCardCa(const std::string&, const InsertedCard&, std::vector<win::BYTE>& ca) override
    {
        ca = {0x30, 0x03, 0x02, 0x01, 0x01};
        // The certificate bytes are filled in even when the scripted result is an error.
        return caResult;
    }
    int GetSecureParams(const InsertedCard&, const std::vector<win::BYTE>&, const std::string&, const PinPadReader&,
                        SecureParams& p, std::string&) override
    {
        p = params;
        return paramsResult;
    }
    win::DWORD ConnectAndBegin(const std::string&, DialogConnection& c) override
    {
        std::lock_guard l(m);
        if (!cardIn) {
            return 2;
        }
        if (connectFailures != 0) {
            connectFailures -= connectFailures > 0 ? 1 : 0;
            return 2; // the card is in the reader but no connection can be had
        }
        ++connections;
        // A non-zero card lets Release recognise this connection even after EndTransactionReset
        // has cleared open.
        c.card = 0x1234;
        c.open = true;
        c.chipId = {1, 2, 3, 4};
        return 0;
    }
    win::DWORD VerifyPin(DialogConnection&, const char* pin, ProviderRecord*) override
    {
        std::lock_guard l(m);
        verified.emplace_back(pin);
        if (verifyOverride != 0) {
            return verifyOverride;
        }
        // 5 is the answer for a wrong PIN.
        return correctPin == pin ? 0 : 5;
    }
    win::DWORD ReplacePin(DialogConnection&, const char* newPin) override
    {
        std::lock_guard l(m);
        replaced.emplace_back(newPin);
        return 0;
    }
    bool IsCardStillConnected(DialogConnection&) override
    {
        std::lock_guard l(m);
        // Looks at the reader, not at the connection passed in, so a card taken out and put back
        // counts as connected.
        return cardIn;
    }
    bool IsCardInReader(const std::string&) override
    {
        std::lock_guard l(m);
        return cardIn;
    }
    bool EndTransactionReset(DialogConnection& c) override
    {
        c.open = false;
        return true;
    }
    void Release(DialogConnection& c) override
    {
        // Counted just for a connection in use. The record is cleared afterwards, so a second
        // Release of it changes nothing and connectionsHeld stays right.
        if (c.open || c.card != 0) {
            ++released;
        }
        c = DialogConnection{};
    }
    // Verifying and changing draw on the same queue, so a test pushes its entries in the order the
    // dialog will ask for them.
    win::DWORD PinPadVerify(DialogConnection&, const PinPadReader&, ProviderRecord*) override { return nextPad(); }
    win::DWORD PinPadModify(DialogConnection&, const PinPadReader&, ProviderRecord*) override { return nextPad(); }
    void PinPadBeep(DialogConnection&, const PinPadReader&, int) override {}
    void PinPadClearDisplay(DialogConnection&, const PinPadReader&) override {}
    void ShowErrorKey(const char* key, const char*, ProviderRecord*) override
    {
        std::lock_guard l(m);
        errorKeys.emplace_back(key);
    }
    void OpenAddress(const std::string& url) override
    {
        std::lock_guard l(m);
        errorKeys.push_back("url:" + url);
    }
    void OpenHelp(const char* helpKey, const char*) override
    {
        std::lock_guard l(m);
        errorKeys.push_back(std::string("help:") + helpKey);
    }
    std::string ContractTypeOfPresentCard() override { return {}; }
    std::string ExpectedContainer(ProviderRecord*) override { return expectedContainer; }
    bool HelpPagesSuppressed(ProviderRecord*) override { return false; }
    void SetErrorPageShown() override {}

private:
    // Counts a wait for as long as the object lives, so the number drops again on whichever way
    // the function is left.
    struct RunningWait {
        std::atomic<int>& count;
        explicit RunningWait(std::atomic<int>& c) : count(c) { ++count; }
        ~RunningWait() { --count; }
    };
    // A set waitRoundMs replaces the caller's time altogether; a card change or a cancelled watch
    // still ends the wait early.
    win::DWORD round(win::DWORD waitMs) const { return waitRoundMs != 0 ? waitRoundMs : waitMs; }
    /// Under m.
    bool cancelled(win::ULONG_PTR watch) const { return watch != 0 && watchCancelled.at(watch - 1); }

    std::vector<bool> watchCancelled;

    /// The scripted keypad: waits (a reader's entry time of one second) for the test's next entry;
    /// nothing queued gives 3, the entry time ran out.
    win::DWORD nextPad()
    {
        // Counted before waiting, so a test can see that the keypad was asked and push its entry
        // then.
        ++padCalls;
        std::unique_lock l(m);
        changed.wait_for(l, std::chrono::milliseconds(200), [this] { return !padResults.empty(); });
        if (padResults.empty()) {
            return 3;
        }
        const win::DWORD r = padResults.front();
        padResults.pop_front();
        return r;
    }
};

} // namespace dialogtest
