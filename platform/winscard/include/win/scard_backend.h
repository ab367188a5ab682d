// The smart-card service below win/winscard.h.
//
// The Windows-shaped functions turn every call into one call of a Backend, in the values of
// the Linux smart-card service (pcsc-lite): 64-bit results and flags, its protocol numbers
// (raw = 4), its card-state flags (SCARD_ABSENT 0x02, SCARD_PRESENT 0x04, ... as bits), reader
// names in UTF-8. The default backend is pcsc-lite itself; a test may install a scripted one
// to produce answers the service never gives (Windows system errors, odd sizes, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

namespace win::scard {

/// A result of the service: 0 for success, otherwise an SCARD_ code (0x801000xx) or a system
/// error code, as a 64-bit number.
using NativeResult = std::int64_t;

// The service's own values where they differ from Windows.
inline constexpr std::uint64_t kNativeProtocolRaw = 0x0004;
inline constexpr std::uint64_t kNativeUnknown = 0x0001;
inline constexpr std::uint64_t kNativeAbsent = 0x0002;
inline constexpr std::uint64_t kNativePresent = 0x0004;
inline constexpr std::uint64_t kNativeSwallowed = 0x0008;
inline constexpr std::uint64_t kNativePowered = 0x0010;
inline constexpr std::uint64_t kNativeNegotiable = 0x0020;
inline constexpr std::uint64_t kNativeSpecific = 0x0040;

struct NativeReaderState {
    std::string reader; // UTF-8
    std::uint64_t currentState = 0;
    std::uint64_t eventState = 0;
    std::vector<BYTE> atr;
};

struct NativeCardStatus {
    std::string readerNames; // multi-string, UTF-8, ends with two NULs
    std::uint64_t state = 0; // kNative* flags
    std::uint64_t protocol = 0;
    std::vector<BYTE> atr;
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual NativeResult establishContext(std::uint64_t scope, std::uint64_t& context) = 0;
    virtual NativeResult releaseContext(std::uint64_t context) = 0;
    virtual NativeResult isValidContext(std::uint64_t context) = 0;
    virtual NativeResult cancel(std::uint64_t context) = 0;
    /// All readers as one multi-string (UTF-8, two NULs at the end).
    virtual NativeResult listReaders(std::uint64_t context, std::string& readers) = 0;
    /// Waits as SCardGetStatusChange; fills eventState and atr of every state.
    virtual NativeResult getStatusChange(std::uint64_t context, std::uint32_t timeoutMs,
                                         std::vector<NativeReaderState>& states) = 0;
    virtual NativeResult connect(std::uint64_t context, const std::string& reader, std::uint64_t shareMode,
                                 std::uint64_t preferredProtocols, std::uint64_t& card,
                                 std::uint64_t& activeProtocol) = 0;
    virtual NativeResult reconnect(std::uint64_t card, std::uint64_t shareMode, std::uint64_t preferredProtocols,
                                   std::uint64_t initialization, std::uint64_t& activeProtocol) = 0;
    virtual NativeResult disconnect(std::uint64_t card, std::uint64_t disposition) = 0;
    virtual NativeResult beginTransaction(std::uint64_t card) = 0;
    virtual NativeResult endTransaction(std::uint64_t card, std::uint64_t disposition) = 0;
    virtual NativeResult status(std::uint64_t card, NativeCardStatus& status) = 0;
    /// Sends with the PCI of `protocol`; at most `receiveCapacity` bytes may come back.
    virtual NativeResult transmit(std::uint64_t card, std::uint64_t protocol, const BYTE* send, std::size_t sendLength,
                                  std::size_t receiveCapacity, std::vector<BYTE>& received) = 0;
    virtual NativeResult control(std::uint64_t card, std::uint64_t controlCode, const BYTE* in, std::size_t inLength,
                                 std::size_t outCapacity, std::vector<BYTE>& out) = 0;
    virtual NativeResult getAttrib(std::uint64_t card, std::uint64_t attrId, std::vector<BYTE>& value) = 0;
};

/// The pcsc-lite backend (the process's default).
Backend& pcscLiteBackend();

/// The backend in use.
Backend& backend();

/// Installs a backend for the whole process (nullptr returns to pcsc-lite). The caller keeps
/// ownership and must keep it alive while it is installed. Not meant to be switched while
/// other threads are in a call.
void setBackend(Backend* backend);

/// Installs a backend for the lifetime of the object.
class ScopedBackend {
public:
    explicit ScopedBackend(Backend& b) { setBackend(&b); }
    ~ScopedBackend() { setBackend(nullptr); }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;
};

} // namespace win::scard
