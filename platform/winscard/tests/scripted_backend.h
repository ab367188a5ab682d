// A backend that answers from a script: readers with or without cards, and results forced per
// call, for the answers the real service does not give on demand.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "win/scard_backend.h"

namespace win::scard::testing {

// getStatusChange hands out the ATR only while present is true, whereas status hands it out
// regardless.
struct ScriptedReader {
    std::string name;
    bool present = false;
    std::vector<BYTE> atr;
    std::uint64_t events = 0; // the event counter carried in the high word
};

// The public fields are read at call time, so a test can change them between calls on the same
// handle, for instance to step one connected card through several states.
class ScriptedBackend : public Backend {
public:
    std::vector<ScriptedReader> readers;
    /// Forced results by call name ("listReaders", "control", ...).
    std::map<std::string, NativeResult> fail;
    // Status word 9000, success in ISO 7816, so transmit works without any set-up.
    std::vector<BYTE> response = {0x90, 0x00};
    std::vector<BYTE> controlAnswer;
    // Keyed by attribute id. A missing id is answered with 0x8010001F, while an id with an empty
    // vector succeeds with no bytes.
    std::map<std::uint64_t, std::vector<BYTE>> attributes;
    std::uint64_t cardState = kNativePresent | kNativePowered | kNativeNegotiable | kNativeSpecific;
    // Protocol T=1. connect and reconnect report it whatever protocols the caller preferred.
    std::uint64_t cardProtocol = 2;

    // What the last calls received.
    std::uint64_t lastScope = 0;
    // Shared by connect and reconnect; the later call overwrites it.
    std::uint64_t lastProtocols = 0;
    std::uint64_t lastTransmitProtocol = 0;
    std::size_t lastReceiveCapacity = 0;
    std::uint64_t lastControlCode = 0;
    std::string lastReader;
    std::vector<NativeReaderState> lastStates;
    std::uint32_t lastTimeout = 0;

    NativeResult establishContext(std::uint64_t scope, std::uint64_t& context) override;
    NativeResult releaseContext(std::uint64_t context) override;
    NativeResult isValidContext(std::uint64_t context) override;
    NativeResult cancel(std::uint64_t context) override;
    NativeResult listReaders(std::uint64_t context, std::string& list) override;
    NativeResult getStatusChange(std::uint64_t context, std::uint32_t timeoutMs,
                                 std::vector<NativeReaderState>& states) override;
    NativeResult connect(std::uint64_t context, const std::string& reader, std::uint64_t shareMode,
                         std::uint64_t preferredProtocols, std::uint64_t& card, std::uint64_t& activeProtocol) override;
    NativeResult reconnect(std::uint64_t card, std::uint64_t shareMode, std::uint64_t preferredProtocols,
                           std::uint64_t initialization, std::uint64_t& activeProtocol) override;
    NativeResult disconnect(std::uint64_t card, std::uint64_t disposition) override;
    NativeResult beginTransaction(std::uint64_t card) override;
    NativeResult endTransaction(std::uint64_t card, std::uint64_t disposition) override;
    NativeResult status(std::uint64_t card, NativeCardStatus& status) override;
    NativeResult transmit(std::uint64_t card, std::uint64_t protocol, const BYTE* send, std::size_t sendLength,
                          std::size_t receiveCapacity, std::vector<BYTE>& received) override;
    NativeResult control(std::uint64_t card, std::uint64_t controlCode, const BYTE* in, std::size_t inLength,
                         std::size_t outCapacity, std::vector<BYTE>& out) override;
    NativeResult getAttrib(std::uint64_t card, std::uint64_t attrId, std::vector<BYTE>& value) override;

    // One context and one card exist, with fixed numbers, so tests can name them without keeping
    // what a call returned.
    static constexpr std::uint64_t kContext = 0x1234;
    static constexpr std::uint64_t kCard = 0x5678;

private:
    bool failing(const char* call, NativeResult& result) const;
    // Set by a successful connect and not cleared by disconnect.
    std::string m_connected;
    // Tells an open context from a released one, since the context number itself never changes.
    bool m_contextOpen = false;
};

} // namespace win::scard::testing
