/*
 * Implements the backend interface from plain public fields: a test fills in readers, answers and
 * forced results, and the calls copy them out or compare handles. Nearly all calls first look up
 * their own name in the fail map; releaseContext, isValidContext and cancel do not.
 * establishContext opens the one context that listing, status changes and connect require, and
 * releaseContext closes it. connect stores the reader name that status later reports. The card
 * calls check only the fixed card number, so neither disconnect nor releaseContext makes that
 * number invalid.
 */
#include "scripted_backend.h"

namespace win::scard::testing {

namespace {
constexpr NativeResult kInvalidHandle = 0x80100003;
constexpr NativeResult kNoReaders = 0x8010002E;
constexpr NativeResult kUnknownReader = 0x80100009;
constexpr NativeResult kInsufficientBuffer = 0x80100008;
constexpr NativeResult kNoSmartcard = 0x8010000C;
} // namespace

// The lookup leaves the entry in place, so a forced result repeats on later calls until the test
// changes or erases it. result is written only when true is returned. A forced 0 also ends the
// call early, giving success with the outputs unfilled.
bool ScriptedBackend::failing(const char* call, NativeResult& result) const
{
    auto it = fail.find(call);
    if (it == fail.end()) {
        return false;
    }
    result = it->second;
    return true;
}

NativeResult ScriptedBackend::establishContext(std::uint64_t scope, std::uint64_t& context)
{
    NativeResult r;
    if (failing("establishContext", r)) {
        return r;
    }
    // Recorded only after the forced-result check, unlike the timeout, reader and protocol fields,
    // which even a failed call updates.
    lastScope = scope;
    context = kContext;
    m_contextOpen = true;
    return 0;
}

NativeResult ScriptedBackend::releaseContext(std::uint64_t context)
{
    // A second release finds the flag already false and gets the invalid-handle code.
    if (context != kContext || !m_contextOpen) {
        return kInvalidHandle;
    }
    m_contextOpen = false;
    return 0;
}

NativeResult ScriptedBackend::isValidContext(std::uint64_t context)
{
    return context == kContext && m_contextOpen ? 0 : kInvalidHandle;
}

// Nothing ever waits here, as getStatusChange returns at once, so only the context is checked.
NativeResult ScriptedBackend::cancel(std::uint64_t context) { return isValidContext(context); }

NativeResult ScriptedBackend::listReaders(std::uint64_t context, std::string& list)
{
    NativeResult r;
    if (failing("listReaders", r)) {
        return r;
    }
    if (isValidContext(context) != 0) {
        return kInvalidHandle;
    }
    if (readers.empty()) {
        return kNoReaders;
    }
    // Builds a multi-string: a NUL after each name and one more at the end. Names "A" and "BC"
    // give A, NUL, B, C, NUL, NUL, six characters.
    list.clear();
    for (const auto& reader : readers) {
        list += reader.name;
        list.push_back('\0');
    }
    list.push_back('\0');
    return 0;
}

NativeResult ScriptedBackend::getStatusChange(std::uint64_t context, std::uint32_t timeoutMs,
                                              std::vector<NativeReaderState>& states)
{
    lastTimeout = timeoutMs;
    NativeResult r;
    if (failing("getStatusChange", r)) {
        return r;
    }
    if (isValidContext(context) != 0) {
        return kInvalidHandle;
    }
    bool changed = false;
    for (auto& state : states) {
        const ScriptedReader* found = nullptr;
        for (const auto& reader : readers) {
            // The search runs on after a match, so with duplicate names the last reader counts
            // here, while connect takes the first.
            if (reader.name == state.reader) {
                found = &reader;
            }
        }
        if (found == nullptr) {
            state.eventState = 0x0004 | 0x0002; // unknown, changed
            state.atr.clear();
            changed = true;
            continue;
        }
        // A present reader with counter 3 gives 0x20 | 0x30000 = 0x30020.
        std::uint64_t event = (found->present ? 0x0020 : 0x0010) | (found->events << 16);
        // The changed bit is masked on both sides, so a caller may hand back an earlier event
        // state: 0x30022 against 0x30020 counts as unchanged. A current state of 0 always differs,
        // because bit 0x10 or 0x20 is set in the event.
        if ((event & ~0x2ull) != (state.currentState & ~0x2ull)) {
            event |= 0x0002;
            changed = true;
        }
        state.eventState = event;
        state.atr = found->present ? found->atr : std::vector<BYTE>{};
    }
    // Kept after the loop, so the copy holds the filled-in events too, also on a time-out. Calls
    // that return early leave the previous copy.
    lastStates = states;
    return changed ? 0 : 0x8010000A; // timed out
}

NativeResult ScriptedBackend::connect(std::uint64_t context, const std::string& reader, std::uint64_t,
                                      std::uint64_t preferredProtocols, std::uint64_t& card,
                                      std::uint64_t& activeProtocol)
{
    lastReader = reader;
    lastProtocols = preferredProtocols;
    NativeResult r;
    if (failing("connect", r)) {
        return r;
    }
    if (isValidContext(context) != 0) {
        return kInvalidHandle;
    }
    for (const auto& known : readers) {
        if (known.name == reader) {
            if (!known.present) {
                return kNoSmartcard;
            }
            // Each connection gets the same card number, so a second connect changes the reader
            // that status reports for both.
            m_connected = reader;
            card = kCard;
            activeProtocol = cardProtocol;
            return 0;
        }
    }
    return kUnknownReader;
}

NativeResult ScriptedBackend::reconnect(std::uint64_t card, std::uint64_t, std::uint64_t preferredProtocols,
                                        std::uint64_t, std::uint64_t& activeProtocol)
{
    lastProtocols = preferredProtocols;
    NativeResult r;
    if (failing("reconnect", r)) {
        return r;
    }
    // Written before the handle check, so an invalid card still receives a protocol.
    activeProtocol = cardProtocol;
    return card == kCard ? 0 : kInvalidHandle;
}

NativeResult ScriptedBackend::disconnect(std::uint64_t card, std::uint64_t)
{
    NativeResult r;
    if (failing("disconnect", r)) {
        return r;
    }
    return card == kCard ? 0 : kInvalidHandle;
}

NativeResult ScriptedBackend::beginTransaction(std::uint64_t card)
{
    NativeResult r;
    if (failing("beginTransaction", r)) {
        return r;
    }
    return card == kCard ? 0 : kInvalidHandle;
}

NativeResult ScriptedBackend::endTransaction(std::uint64_t card, std::uint64_t)
{
    NativeResult r;
    if (failing("endTransaction", r)) {
        return r;
    }
    return card == kCard ? 0 : kInvalidHandle;
}

NativeResult ScriptedBackend::status(std::uint64_t card, NativeCardStatus& status)
{
    NativeResult r;
    if (failing("status", r)) {
        return r;
    }
    if (card != kCard) {
        return kInvalidHandle;
    }
    // Name plus two NULs, the multi-string form for one reader: 18 characters become 20.
    status.readerNames = m_connected + std::string(2, '\0');
    status.state = cardState;
    status.protocol = cardProtocol;
    // Presence is not looked at. If the reader has left the list since connect, the caller's atr
    // keeps its old content.
    for (const auto& reader : readers) {
        if (reader.name == m_connected) {
            status.atr = reader.atr;
        }
    }
    return 0;
}

NativeResult ScriptedBackend::transmit(std::uint64_t card, std::uint64_t protocol, const BYTE*, std::size_t,
                                       std::size_t receiveCapacity, std::vector<BYTE>& received)
{
    lastTransmitProtocol = protocol;
    lastReceiveCapacity = receiveCapacity;
    NativeResult r;
    if (failing("transmit", r)) {
        return r;
    }
    if (card != kCard) {
        return kInvalidHandle;
    }
    // An answer of exactly the capacity fits; a longer one leaves received untouched.
    if (response.size() > receiveCapacity) {
        return kInsufficientBuffer;
    }
    received = response;
    return 0;
}

NativeResult ScriptedBackend::control(std::uint64_t card, std::uint64_t controlCode, const BYTE*, std::size_t,
                                      std::size_t outCapacity, std::vector<BYTE>& out)
{
    lastControlCode = controlCode;
    NativeResult r;
    if (failing("control", r)) {
        return r;
    }
    if (card != kCard) {
        return kInvalidHandle;
    }
    if (controlAnswer.size() > outCapacity) {
        return kInsufficientBuffer;
    }
    out = controlAnswer;
    return 0;
}

NativeResult ScriptedBackend::getAttrib(std::uint64_t card, std::uint64_t attrId, std::vector<BYTE>& value)
{
    NativeResult r;
    if (failing("getAttrib", r)) {
        return r;
    }
    if (card != kCard) {
        return kInvalidHandle;
    }
    auto it = attributes.find(attrId);
    if (it == attributes.end()) {
        return 0x8010001F; // the service's "unsupported feature"
    }
    value = it->second;
    return 0;
}

} // namespace win::scard::testing
