/*
 * Plays a smart card and its reader from memory, so that card code can run without hardware. Tests
 * fill queues of answers, and each exchange takes the next one or falls back to a fixed reply when
 * its queue is empty. What the caller sent is recorded for later checks. A test obtains its
 * connection from connect(CardType) and has to call release() to give back the card and the
 * context.
 */
#include "fake_card.h"

#include <gtest/gtest.h>

using namespace win;
using win::scard::NativeResult;

namespace cardtest {

CardConnection FakeCard::connect(CardType type)
{
    // EXPECT is used because the ASSERT macros need a function returning void. After a failure the
    // code therefore runs on and still returns a connection, possibly with a zero handle.
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    DWORD active = 0;
    EXPECT_EQ(SCardConnectA(context, "Fake Reader 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &active),
              SCARD_S_SUCCESS);
    CardConnection c{};
    c.cardHandle = card;
    c.cardType = type;
    c.activeProtocol = active;
    c.maxReadLength = CARD_MAX_READ_LENGTH;
    return c;
}

// The card is disconnected before its context is released. Clearing the handles makes a second
// call do nothing, and a call without a connection is allowed as well.
void FakeCard::release()
{
    if (card) {
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        card = 0;
    }
    if (context) {
        SCardReleaseContext(context);
        context = 0;
    }
}

NativeResult FakeCard::establishContext(std::uint64_t, std::uint64_t& ctx)
{
    ctx = 0x1234;
    return 0;
}
NativeResult FakeCard::releaseContext(std::uint64_t) { return 0; }
NativeResult FakeCard::isValidContext(std::uint64_t) { return 0; }
NativeResult FakeCard::cancel(std::uint64_t) { return 0; }
NativeResult FakeCard::listReaders(std::uint64_t, std::string& list)
{
    list = readers;
    return 0;
}
NativeResult FakeCard::getStatusChange(std::uint64_t, std::uint32_t, std::vector<win::scard::NativeReaderState>& states)
{
    // The states passed in are recorded before eventState is changed, so a test can see what the
    // caller believed at each call.
    for (const auto& s : states)
        currentStates.push_back(s.currentState);
    // A queued answer sets the same eventState for all readers and leaves their ATR alone. Its
    // result is returned too, which lets a test play a timeout or an error.
    if (!statusAnswers.empty()) {
        const StatusAnswer answer = statusAnswers.front();
        statusAnswers.pop_front();
        for (auto& s : states)
            s.eventState = answer.eventState;
        return answer.result;
    }
    for (auto& s : states) {
        // An ATR registered for this reader takes precedence over the common one. An empty ATR
        // stands for a reader without a card, so a test inserts or removes a card by changing
        // these bytes.
        auto it = readerAtrs.find(s.reader);
        const Bytes& a = it == readerAtrs.end() ? atr : it->second;
        s.eventState = a.empty() ? SCARD_STATE_EMPTY : SCARD_STATE_PRESENT;
        s.atr = a;
    }
    return 0;
}
NativeResult FakeCard::connect(std::uint64_t, const std::string&, std::uint64_t, std::uint64_t, std::uint64_t& c,
                               std::uint64_t& active)
{
    // Counting comes before the result check, so failed attempts are included and retries can be
    // verified.
    ++connects;
    if (connectResult != 0) {
        return connectResult;
    }
    c = 0x5678;
    active = protocol;
    return 0;
}
NativeResult FakeCard::reconnect(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t& active)
{
    active = protocol;
    return 0;
}
NativeResult FakeCard::disconnect(std::uint64_t, std::uint64_t) { return 0; }
NativeResult FakeCard::beginTransaction(std::uint64_t) { return 0; }
NativeResult FakeCard::endTransaction(std::uint64_t, std::uint64_t) { return 0; }
NativeResult FakeCard::status(std::uint64_t, win::scard::NativeCardStatus& s)
{
    s.readerNames = readers;
    s.state = win::scard::kNativePresent | win::scard::kNativePowered | win::scard::kNativeSpecific;
    s.protocol = protocol;
    s.atr = atr;
    return 0;
}
NativeResult FakeCard::transmit(std::uint64_t, std::uint64_t, const BYTE* send, std::size_t sendLength,
                                std::size_t receiveCapacity, std::vector<BYTE>& received)
{
    // The command is recorded before an answer is chosen, so commands that end in an error appear
    // in sent too.
    sent.emplace_back(send, send + sendLength);
    capacities.push_back(receiveCapacity);
    if (answers.empty()) {
        received = {0x6F, 0x00};
        return 0;
    }
    Answer a = answers.front();
    // The answer is used up even if it carries an error or does not fit, so a repeated command
    // gets the next one in the queue.
    answers.pop_front();
    if (a.result != 0) {
        return a.result;
    }
    // An answer of 258 bytes against a capacity of 256 ends in an error and leaves received
    // unchanged; nothing is cut off.
    if (a.bytes.size() > receiveCapacity) {
        return static_cast<NativeResult>(SCARD_E_INSUFFICIENT_BUFFER);
    }
    received = a.bytes;
    return 0;
}
// Works like transmit but with its own queue and record, so reader commands do not use up card
// answers. With an empty queue it reports 90 00, where transmit gives 6F 00.
NativeResult FakeCard::control(std::uint64_t, std::uint64_t code, const BYTE* in, std::size_t inLength,
                               std::size_t outCapacity, std::vector<BYTE>& out)
{
    controls.emplace_back(code, Bytes(in, in + inLength));
    if (controlAnswers.empty()) {
        out = {0x90, 0x00};
        return 0;
    }
    Answer a = controlAnswers.front();
    controlAnswers.pop_front();
    if (a.result != 0) {
        return a.result;
    }
    if (a.bytes.size() > outCapacity) {
        return static_cast<NativeResult>(SCARD_E_INSUFFICIENT_BUFFER);
    }
    out = a.bytes;
    return 0;
}
NativeResult FakeCard::getAttrib(std::uint64_t, std::uint64_t, std::vector<BYTE>&)
{
    return static_cast<NativeResult>(SCARD_E_UNSUPPORTED_FEATURE);
}

} // namespace cardtest
