// A smart-card service that answers from a queue: each command gets the next scripted answer (or
// a result code), each control call the next scripted control answer. What was sent is recorded.
// Installed for the lifetime of the object; gives a connected CardConnection.
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "win/scard_backend.h"
#include "win/winscard.h"
#include "zorvak/card/card_layout.h"

namespace cardtest {

using Bytes = std::vector<win::BYTE>;

struct Answer {
    Bytes bytes;
    win::scard::NativeResult result = 0;
};

class FakeCard : public win::scard::Backend {
public:
    std::deque<Answer> answers;        // transmit answers, in order
    std::deque<Answer> controlAnswers; // control answers, in order
    std::vector<Bytes> sent;           // commands received
    std::vector<std::size_t> capacities;
    std::vector<std::pair<std::uint64_t, Bytes>> controls; // control code and input
    std::string readers = std::string("Fake Reader 00 00") + '\0' + '\0';
    std::uint64_t protocol = 2; // T=1
    win::scard::NativeResult connectResult = 0;
    int connects = 0;
    Bytes atr = Bytes(std::begin(ATR_CARDOS_V53), std::end(ATR_CARDOS_V53));
    /// Per reader: the ATR of its card (empty: no card); readers not named have `atr`.
    std::map<std::string, Bytes> readerAtrs;
    /// Scripted answers of the status waits, one per call: the event state of every reader, or
    /// a result code. Empty: the readers' cards as above.
    struct StatusAnswer {
        std::uint64_t eventState = 0;
        win::scard::NativeResult result = 0;
    };
    std::deque<StatusAnswer> statusAnswers;
    std::vector<std::uint64_t> currentStates; // the current state each wait was given

    FakeCard() { win::scard::setBackend(this); }
    ~FakeCard() override { win::scard::setBackend(nullptr); }
    FakeCard(const FakeCard&) = delete;
    FakeCard& operator=(const FakeCard&) = delete;

    /// Context and connection through the Windows-shaped calls.
    CardConnection connect(CardType type = CARD_TYPE_CARDOS_V53);
    void release();

    void answer(Bytes bytes) { answers.push_back({std::move(bytes), 0}); }
    void answerStatus(win::WORD sw) { answer({static_cast<win::BYTE>(sw >> 8), static_cast<win::BYTE>(sw & 0xFF)}); }
    void fail(win::scard::NativeResult result) { answers.push_back({{}, result}); }

    win::scard::NativeResult establishContext(std::uint64_t scope, std::uint64_t& context) override;
    win::scard::NativeResult releaseContext(std::uint64_t context) override;
    win::scard::NativeResult isValidContext(std::uint64_t context) override;
    win::scard::NativeResult cancel(std::uint64_t context) override;
    win::scard::NativeResult listReaders(std::uint64_t context, std::string& list) override;
    win::scard::NativeResult getStatusChange(std::uint64_t context, std::uint32_t timeoutMs,
                                             std::vector<win::scard::NativeReaderState>& states) override;
    win::scard::NativeResult connect(std::uint64_t context, const std::string& reader, std::uint64_t shareMode,
                                     std::uint64_t preferredProtocols, std::uint64_t& card,
                                     std::uint64_t& activeProtocol) override;
    win::scard::NativeResult reconnect(std::uint64_t card, std::uint64_t shareMode, std::uint64_t preferredProtocols,
                                       std::uint64_t initialization, std::uint64_t& activeProtocol) override;
    win::scard::NativeResult disconnect(std::uint64_t card, std::uint64_t disposition) override;
    win::scard::NativeResult beginTransaction(std::uint64_t card) override;
    win::scard::NativeResult endTransaction(std::uint64_t card, std::uint64_t disposition) override;
    win::scard::NativeResult status(std::uint64_t card, win::scard::NativeCardStatus& status) override;
    win::scard::NativeResult transmit(std::uint64_t card, std::uint64_t protocol, const win::BYTE* send,
                                      std::size_t sendLength, std::size_t receiveCapacity,
                                      std::vector<win::BYTE>& received) override;
    win::scard::NativeResult control(std::uint64_t card, std::uint64_t controlCode, const win::BYTE* in,
                                     std::size_t inLength, std::size_t outCapacity, std::vector<win::BYTE>& out) override;
    win::scard::NativeResult getAttrib(std::uint64_t card, std::uint64_t attrId, std::vector<win::BYTE>& value) override;

    win::SCARDCONTEXT context = 0;
    win::SCARDHANDLE card = 0;
};

} // namespace cardtest
