// Faults the smart-card service does not produce on demand (Windows driver errors from a
// reader, a failing status call, ...), injected in front of the real service for a test.
//
//     win::scard::testing::ScopedFaults faults;             // in front of pcsc-lite
//     faults.fail(win::scard::testing::Call::Control, 1117); // the next SCardControl fails
//
// Calls without a fault go on to the backend behind (pcsc-lite unless another is given).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "win/scard_backend.h"

namespace win::scard::testing {

enum class Call {
    EstablishContext,
    ReleaseContext,
    IsValidContext,
    Cancel,
    ListReaders,
    GetStatusChange,
    Connect,
    Reconnect,
    Disconnect,
    BeginTransaction,
    EndTransaction,
    Status,
    Transmit,
    Control,
    GetAttrib,
};

class FaultInjector : public Backend {
public:
    explicit FaultInjector(Backend& inner = pcscLiteBackend()) : m_inner(inner) {}

    /// The next `times` calls of `call` (-1: every one) answer `result` without reaching the
    /// service. For Control, `controlCode` limits the fault to that control code.
    void fail(Call call, NativeResult result, int times = 1, std::optional<std::uint64_t> controlCode = std::nullopt);
    void clear();
    /// How many calls of that kind came in (faulted or not).
    int calls(Call call) const;

    NativeResult establishContext(std::uint64_t scope, std::uint64_t& context) override;
    NativeResult releaseContext(std::uint64_t context) override;
    NativeResult isValidContext(std::uint64_t context) override;
    NativeResult cancel(std::uint64_t context) override;
    NativeResult listReaders(std::uint64_t context, std::string& readers) override;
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

private:
    struct Fault {
        NativeResult result = 0;
        int times = 0;
        std::optional<std::uint64_t> controlCode;
    };
    /// Counts the call; true (with the result) when a fault answers it.
    bool take(Call call, NativeResult& result, std::optional<std::uint64_t> controlCode = std::nullopt);

    Backend& m_inner;
    mutable std::mutex m_mutex;
    std::map<Call, Fault> m_faults;
    std::map<Call, int> m_calls;
};

/// A FaultInjector installed as the process's backend for its lifetime.
class ScopedFaults : public FaultInjector {
public:
    explicit ScopedFaults(Backend& inner = pcscLiteBackend()) : FaultInjector(inner) { setBackend(this); }
    ~ScopedFaults() override { setBackend(nullptr); }
    ScopedFaults(const ScopedFaults&) = delete;
    ScopedFaults& operator=(const ScopedFaults&) = delete;
};

} // namespace win::scard::testing
