// The default backend: the pcsc-lite client library.
#include "win/scard_backend.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

// After our headers: pcsc-lite defines its names as macros.
#include <PCSC/winscard.h>

namespace {
// pcsc-lite's macros spell their types without a namespace; inside ours DWORD is the 32-bit
// one, so the values that depend on the width are fixed here, outside.
constexpr ::DWORD kAutoAllocate = static_cast<::DWORD>(-1);
constexpr ::LONG kSuccess = 0;
} // namespace

namespace win::scard {

namespace {

// pcsc-lite keeps the native widths of the platform (unsigned long).
static_assert(sizeof(::DWORD) == 8, "pcsc-lite's DWORD is expected to be 64-bit on this platform");

// The temporary buffers in transmit and control are cut to this size, so the capacity a caller
// states does not decide how much is allocated. A capacity of 0xFFFFFFFF still gives a buffer of
// kMaxTransfer bytes.
constexpr std::size_t kMaxTransfer = MAX_BUFFER_SIZE_EXTENDED;

// Holds no data of its own: handles travel through the interface as 64-bit numbers and are cast to
// the library's types on each call. Result codes go back exactly as the library gave them, and
// turning them into Windows codes is left to the caller.
class PcscLiteBackend final : public Backend {
public:
    NativeResult establishContext(std::uint64_t scope, std::uint64_t& context) override
    {
        // The library writes its own handle type, so the value goes through a local. The copy back
        // happens on failure too, so callers must look at the result before they use the context.
        SCARDCONTEXT ctx = 0;
        ::LONG r = SCardEstablishContext(static_cast<::DWORD>(scope), nullptr, nullptr, &ctx);
        context = static_cast<std::uint64_t>(ctx);
        return r;
    }

    NativeResult releaseContext(std::uint64_t context) override
    {
        return SCardReleaseContext(static_cast<SCARDCONTEXT>(context));
    }

    NativeResult isValidContext(std::uint64_t context) override
    {
        return SCardIsValidContext(static_cast<SCARDCONTEXT>(context));
    }

    // Meant to be called from another thread while getStatusChange waits on the same context; the
    // waiting call then returns with a cancelled result.
    NativeResult cancel(std::uint64_t context) override { return SCardCancel(static_cast<SCARDCONTEXT>(context)); }

    NativeResult listReaders(std::uint64_t context, std::string& readers) override
    {
        // With kAutoAllocate as the size, the library allocates the list and stores its address
        // here. That is why the address of the pointer is passed where a character buffer is
        // expected.
        char* list = nullptr;
        ::DWORD size = kAutoAllocate;
        ::LONG r = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, reinterpret_cast<char*>(&list), &size);
        if (r != kSuccess) {
            return r;
        }
        // The explicit length keeps the embedded zeros that separate the names. Assigning from the
        // pointer alone would stop after the first reader.
        readers.assign(list, size);
        // The block belongs to the library and is released through the context that produced it,
        // after the copy has been made.
        SCardFreeMemory(static_cast<SCARDCONTEXT>(context), list);
        return kSuccess;
    }

    NativeResult getStatusChange(std::uint64_t context, std::uint32_t timeoutMs,
                                 std::vector<NativeReaderState>& states) override
    {
        // These entries only borrow the name pointers from states, so the strings there must stay
        // unchanged until the library call returns.
        std::vector<SCARD_READERSTATE> native(states.size());
        for (std::size_t i = 0; i < states.size(); ++i) {
            // Zeroing makes the copy back well defined when the library fails before it fills an
            // entry: the event state is then 0 and the ATR empty.
            std::memset(&native[i], 0, sizeof(native[i]));
            native[i].szReader = states[i].reader.c_str();
            native[i].dwCurrentState = static_cast<::DWORD>(states[i].currentState);
        }
        ::LONG r = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeoutMs,
                                      native.empty() ? nullptr : native.data(), static_cast<::DWORD>(native.size()));
        // Runs whatever the result is, because a timeout still reports the current states.
        for (std::size_t i = 0; i < states.size(); ++i) {
            states[i].eventState = native[i].dwEventState;
            // The reported length is limited to the size of the array before it is used as a copy
            // range.
            std::size_t n = native[i].cbAtr <= MAX_ATR_SIZE ? native[i].cbAtr : MAX_ATR_SIZE;
            states[i].atr.assign(native[i].rgbAtr, native[i].rgbAtr + n);
        }
        return r;
    }

    NativeResult connect(std::uint64_t context, const std::string& reader, std::uint64_t shareMode,
                         std::uint64_t preferredProtocols, std::uint64_t& card, std::uint64_t& activeProtocol) override
    {
        SCARDHANDLE h = 0;
        ::DWORD active = 0;
        ::LONG r = SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), static_cast<::DWORD>(shareMode),
                              static_cast<::DWORD>(preferredProtocols), &h, &active);
        card = static_cast<std::uint64_t>(h);
        activeProtocol = active;
        return r;
    }

    NativeResult reconnect(std::uint64_t card, std::uint64_t shareMode, std::uint64_t preferredProtocols,
                           std::uint64_t initialization, std::uint64_t& activeProtocol) override
    {
        ::DWORD active = 0;
        ::LONG r = SCardReconnect(static_cast<SCARDHANDLE>(card), static_cast<::DWORD>(shareMode),
                                static_cast<::DWORD>(preferredProtocols), static_cast<::DWORD>(initialization),
                                &active);
        activeProtocol = active;
        return r;
    }

    NativeResult disconnect(std::uint64_t card, std::uint64_t disposition) override
    {
        return SCardDisconnect(static_cast<SCARDHANDLE>(card), static_cast<::DWORD>(disposition));
    }

    NativeResult beginTransaction(std::uint64_t card) override
    {
        return SCardBeginTransaction(static_cast<SCARDHANDLE>(card));
    }

    NativeResult endTransaction(std::uint64_t card, std::uint64_t disposition) override
    {
        return SCardEndTransaction(static_cast<SCARDHANDLE>(card), static_cast<::DWORD>(disposition));
    }

    NativeResult status(std::uint64_t card, NativeCardStatus& status) override
    {
        char* names = nullptr;
        ::DWORD namesLength = kAutoAllocate;
        ::DWORD state = 0;
        ::DWORD protocol = 0;
        // The ATR has a fixed upper size, so a local array is enough; only the reader names need a
        // block from the library.
        unsigned char atr[MAX_ATR_SIZE];
        ::DWORD atrLength = sizeof(atr);
        ::LONG r = SCardStatus(static_cast<SCARDHANDLE>(card), reinterpret_cast<char*>(&names), &namesLength, &state,
                             &protocol, atr, &atrLength);
        if (r != kSuccess) {
            return r;
        }
        // The names are a multi-string, so the length is needed here as well to keep the inner
        // zeros.
        status.readerNames.assign(names, namesLength);
        std::free(names); // allocated by pcsc-lite with malloc; no context to free it through
        status.state = state;
        status.protocol = protocol;
        status.atr.assign(atr, atr + (atrLength <= sizeof(atr) ? atrLength : sizeof(atr)));
        return kSuccess;
    }

    NativeResult transmit(std::uint64_t card, std::uint64_t protocol, const BYTE* send, std::size_t sendLength,
                          std::size_t receiveCapacity, std::vector<BYTE>& received) override
    {
        // The protocol must already be in the library's numbering; winscard.cpp converts it before
        // the call.
        SCARD_IO_REQUEST pci{static_cast<::DWORD>(protocol), sizeof(SCARD_IO_REQUEST)};
        std::vector<BYTE> buffer(receiveCapacity < kMaxTransfer ? receiveCapacity : kMaxTransfer);
        ::DWORD length = buffer.size();
        ::LONG r = SCardTransmit(static_cast<SCARDHANDLE>(card), &pci, send, static_cast<::DWORD>(sendLength), nullptr,
                               buffer.data(), &length);
        // On failure the caller's vector keeps its old content.
        if (r == kSuccess) {
            received.assign(buffer.begin(), buffer.begin() + (length <= buffer.size() ? length : buffer.size()));
        }
        return r;
    }

    NativeResult control(std::uint64_t card, std::uint64_t controlCode, const BYTE* in, std::size_t inLength,
                         std::size_t outCapacity, std::vector<BYTE>& out) override
    {
        // A capacity of 0 gives an empty buffer, and the library then receives a null pointer with
        // length 0.
        std::vector<BYTE> buffer(outCapacity < kMaxTransfer ? outCapacity : kMaxTransfer);
        ::DWORD returned = 0;
        ::LONG r = SCardControl(static_cast<SCARDHANDLE>(card), static_cast<::DWORD>(controlCode), in,
                              static_cast<::DWORD>(inLength), buffer.empty() ? nullptr : buffer.data(),
                              static_cast<::DWORD>(buffer.size()), &returned);
        if (r == kSuccess) {
            out.assign(buffer.begin(), buffer.begin() + (returned <= buffer.size() ? returned : buffer.size()));
        }
        return r;
    }

    NativeResult getAttrib(std::uint64_t card, std::uint64_t attrId, std::vector<BYTE>& value) override
    {
        unsigned char* data = nullptr;
        ::DWORD length = kAutoAllocate;
        ::LONG r = SCardGetAttrib(static_cast<SCARDHANDLE>(card), static_cast<::DWORD>(attrId),
                                reinterpret_cast<unsigned char*>(&data), &length);
        if (r != kSuccess) {
            return r;
        }
        // Attributes are raw bytes, so the length alone marks the end and no terminator is looked
        // for.
        value.assign(data, data + length);
        // As in status, there is only a card handle here and no context to free the block through.
        std::free(data);
        return kSuccess;
    }
};

// Null stands for the default backend, so nothing has to be registered before the first call.
std::atomic<Backend*> g_backend{nullptr};

} // namespace

Backend& pcscLiteBackend()
{
    // Built on the first call; the language guarantees that concurrent first calls construct it
    // once.
    static PcscLiteBackend instance;
    return instance;
}

Backend& backend()
{
    // Read anew on each call, so a replacement takes effect from the next call on, while a call
    // already running keeps the backend it obtained.
    Backend* b = g_backend.load();
    return b != nullptr ? *b : pcscLiteBackend();
}

// Stores the pointer without taking ownership: the object must outlive every call that may use it.
// Passing null brings the default back.
void setBackend(Backend* b) { g_backend.store(b); }

} // namespace win::scard
