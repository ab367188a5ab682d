// Contexts, readers and cards in the Windows shape.
#include "win/winscard.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "scard_internal.h"
#include "win/scard_backend.h"
#include "win/text.h"

namespace win {

using namespace scard;
using namespace scard::detail;

namespace scard::detail {

namespace {

// Guards the map behind scopes(). It is taken only around the map access and not while the backend
// is called, so a slow service does not block other threads here.
std::mutex g_scopeMutex;
// The map is built on first use, which makes it independent of the order in which static objects
// are initialised. Callers must hold g_scopeMutex for as long as they use the reference.
std::unordered_map<SCARDCONTEXT, DWORD>& scopes()
{
    static std::unordered_map<SCARDCONTEXT, DWORD> map;
    return map;
}

// Compared with the full 64-bit result, before fromNative narrows it. Only control and getAttrib
// give this code a special meaning.
constexpr std::uint64_t kNativeUnsupportedFeature = 0x8010001F;

} // namespace

// Narrows the wide result to the 32-bit LONG without changing the code's bits. The service may
// deliver 0x80100002 as the positive number 2148532226; the caller gets -2146435070, which has the
// same 32 bits and so equals the SCARD_E_ constant cast to LONG.
LONG fromNative(NativeResult result)
{
    if (result == 0) {
        return SCARD_S_SUCCESS;
    }
    if (result < 0) {
        // A 32-bit code that was sign-extended on its way.
        if (result >= INT32_MIN) {
            // The value fits in 32 bits, so the cast keeps it unchanged.
            return static_cast<LONG>(result);
        }
        // Cutting such a value to 32 bits could produce an unrelated code, or even 0, which would
        // read as success.
        return static_cast<LONG>(SCARD_F_UNKNOWN_ERROR);
    }
    if (result <= 0xFFFFFFFFll) {
        // The step through DWORD keeps the low 32 bits as they are; LONG then reads the top bit as
        // the sign.
        return static_cast<LONG>(static_cast<DWORD>(result));
    }
    return static_cast<LONG>(SCARD_F_UNKNOWN_ERROR);
}

// Only T0 and T1 are copied as bits. RAW has its own native constant and is translated, and bits
// that are not handled here are dropped.
std::uint64_t toNativeProtocols(DWORD protocols)
{
    std::uint64_t out = protocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    if (protocols & SCARD_PROTOCOL_RAW) {
        out |= kNativeProtocolRaw;
    }
    // The default flag is not passed on; it becomes a request for either T0 or T1.
    if (protocols & SCARD_PROTOCOL_DEFAULT) {
        out |= SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    }
    return out;
}

// Counterpart of toNativeProtocols for the active protocol. An input without any known bit gives
// 0, which status() relies on to recognise a card that has no protocol yet.
DWORD fromNativeProtocol(std::uint64_t protocol)
{
    DWORD out = static_cast<DWORD>(protocol & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    if (protocol & kNativeProtocolRaw) {
        out |= SCARD_PROTOCOL_RAW;
    }
    return out;
}

// The service sets several flags at once, while Windows expects one number, so the tests run from
// the most advanced state down. Present, powered and negotiable together give SCARD_NEGOTIABLE;
// testing for present first would hide the other two.
DWORD fromNativeCardState(std::uint64_t state)
{
    if (state & kNativeSpecific) {
        return SCARD_SPECIFIC;
    }
    if (state & kNativeNegotiable) {
        return SCARD_NEGOTIABLE;
    }
    if (state & kNativePowered) {
        return SCARD_POWERED;
    }
    if (state & kNativeSwallowed) {
        return SCARD_SWALLOWED;
    }
    if (state & kNativePresent) {
        return SCARD_PRESENT;
    }
    if (state & kNativeAbsent) {
        return SCARD_ABSENT;
    }
    return SCARD_UNKNOWN;
}

DWORD contextScope(SCARDCONTEXT context)
{
    std::lock_guard<std::mutex> lock(g_scopeMutex);
    // A lookup with find leaves the map as it is, whereas indexing would add an entry for each
    // unknown handle.
    auto it = scopes().find(context);
    return it == scopes().end() ? SCARD_SCOPE_USER : it->second;
}

// Works within the given length and does not depend on a final terminator. For "A\0B\0\0" it takes
// A at 0, B at 2, and at 4 finds an empty item and stops.
std::vector<std::string> splitMulti(std::string_view multi)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < multi.size()) {
        std::size_t end = multi.find('\0', pos);
        // A last name without a terminator is accepted and runs to the end of the data.
        if (end == std::string_view::npos) {
            end = multi.size();
        }
        // An empty item marks the end of the list, so anything behind it is ignored.
        if (end == pos) {
            break;
        }
        out.emplace_back(multi.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

namespace {

// For lists from the caller, which come without a length. The walk stops only at an empty string,
// so the memory must end with two terminators, or with a single one if the list is empty.
template <typename CharT>
std::vector<std::basic_string<CharT>> walkMulti(const CharT* multi)
{
    std::vector<std::basic_string<CharT>> out;
    // A null list gives the same result as an empty one; callers that must tell the two apart test
    // the pointer themselves.
    if (multi == nullptr) {
        return out;
    }
    while (*multi != 0) {
        std::basic_string<CharT> item(multi);
        // The step has to come before the move below, since the item's size can no longer be
        // relied on afterwards.
        multi += item.size() + 1;
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace

std::vector<std::string> ansiMultiToUtf8(LPCSTR multi)
{
    std::vector<std::string> out;
    for (const auto& s : walkMulti(multi)) {
        out.push_back(ansiToUtf8(s));
    }
    return out;
}

std::vector<std::string> wideMultiToUtf8(LPCWSTR multi)
{
    std::vector<std::string> out;
    for (const auto& s : walkMulti(multi)) {
        out.push_back(wideToUtf8(s));
    }
    return out;
}

std::vector<WString> ansiMultiToWide(LPCSTR multi)
{
    std::vector<WString> out;
    for (const auto& s : walkMulti(multi)) {
        out.push_back(ansiToWide(s));
    }
    return out;
}

std::vector<WString> wideMulti(LPCWSTR multi) { return walkMulti(multi); }

/// Maps the service's "unsupported feature" of a reader call to the Windows answer.
LONG fromNativeReaderCall(NativeResult result)
{
    // This must be tested before fromNative, which would pass the code through as an ordinary card
    // error. The answer is a general Windows error and not one of the SCARD_ codes.
    if (static_cast<std::uint64_t>(result) == kNativeUnsupportedFeature) {
        return static_cast<LONG>(ERROR_NOT_SUPPORTED);
    }
    return fromNative(result);
}

} // namespace scard::detail

// ---- contexts -------------------------------------------------------------------------------------

LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext)
{
    if (phContext == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    // Other scopes are refused here, so the backend and the scope map see only these three values.
    if (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_TERMINAL && dwScope != SCARD_SCOPE_SYSTEM) {
        return static_cast<LONG>(SCARD_E_INVALID_VALUE);
    }
    // A local value keeps the caller's handle untouched when the service refuses.
    std::uint64_t context = 0;
    NativeResult r = backend().establishContext(dwScope, context);
    if (r != 0) {
        return fromNative(r);
    }
    *phContext = static_cast<SCARDCONTEXT>(context);
    std::lock_guard<std::mutex> lock(g_scopeMutex);
    // Assignment replaces an entry left under the same number, so a handle value that is used
    // again gets its new scope.
    scopes()[*phContext] = dwScope;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT hContext)
{
    LONG rc = fromNative(backend().releaseContext(hContext));
    // The scope is forgotten only after a successful release; if the release fails, contextScope
    // can still answer for this handle.
    if (rc == SCARD_S_SUCCESS) {
        std::lock_guard<std::mutex> lock(g_scopeMutex);
        scopes().erase(hContext);
    }
    return rc;
}

LONG SCardIsValidContext(SCARDCONTEXT hContext)
{
    // Zero is answered without asking the service. In the reader-list call the same value means
    // that the caller has no context.
    if (hContext == 0) {
        return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    }
    return fromNative(backend().isValidContext(hContext));
}

LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID pvMem)
{
    // Matches the malloc in Output::write, which makes the blocks handed out for
    // SCARD_AUTOALLOCATE. The context plays no part, and free accepts null.
    std::free(const_cast<void*>(pvMem));
    return SCARD_S_SUCCESS;
}

LONG SCardCancel(SCARDCONTEXT hContext) { return fromNative(backend().cancel(hContext)); }

// ---- readers ----------------------------------------------------------------------------------------

namespace {

/// Runs `body` with the caller's context, or a context of its own when the caller gave none.
template <typename Body>
LONG withContext(SCARDCONTEXT hContext, Body body)
{
    if (hContext != 0) {
        return body(static_cast<std::uint64_t>(hContext));
    }
    // This context goes straight to the backend and is not entered in the scope map, since it ends
    // before the function returns.
    std::uint64_t own = 0;
    NativeResult r = backend().establishContext(SCARD_SCOPE_USER, own);
    if (r != 0) {
        return fromNative(r);
    }
    // The body's result is kept across the release and is what the caller sees; the result of the
    // release is not reported.
    LONG rc = body(own);
    backend().releaseContext(own);
    return rc;
}

// One matching name is enough, in any letter case. The groups are not sent to the service: they
// only decide whether the full list is returned or none, and an empty list matches nothing.
bool groupsHoldAllReaders(const std::vector<std::string>& groups)
{
    static const char* const kAll[] = {"SCard$AllReaders", "SCard$DefaultReaders", "SCard$LocalReaders",
                                       "SCard$SystemReaders"};
    for (const auto& g : groups) {
        for (const char* all : kAll) {
            if (equalsNoCase(g, all)) {
                return true;
            }
        }
    }
    return false;
}

// Serves the ANSI and the wide entry point; CharT selects the conversion and the unit in which the
// size is counted.
template <typename CharT>
LONG listReaders(SCARDCONTEXT hContext, const std::vector<std::string>* groups, CharT* mszReaders,
                 LPDWORD pcchReaders)
{
    // The size is required even for a plain query, and checking it first avoids opening a context
    // for a call that cannot succeed.
    if (pcchReaders == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    // A null pointer means that no groups were given and skips the filter, while a list without a
    // known group finds no readers.
    if (groups != nullptr && !groupsHoldAllReaders(*groups)) {
        return static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE);
    }
    return withContext(hContext, [&](std::uint64_t context) -> LONG {
        std::string multi;
        NativeResult r = backend().listReaders(context, multi);
        if (r != 0) {
            return fromNative(r);
        }
        std::vector<std::basic_string<CharT>> names;
        for (const auto& name : splitMulti(multi)) {
            // The null pointer is never read; its type picks the ANSI or the wide overload of
            // utf8ToName.
            names.push_back(utf8ToName(name, static_cast<const CharT*>(nullptr)));
        }
        // The service can also succeed with an empty list; the caller gets the same answer as when
        // it reports that there are no readers.
        if (names.empty()) {
            return static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE);
        }
        // The length includes all terminators. Readers "AB" and "C" become "AB\0C\0\0", 6
        // elements: a caller offering 4 gets the size 6 and SCARD_E_INSUFFICIENT_BUFFER, and one
        // passing a null buffer gets 6 and success.
        return deliverText(joinMulti(names), mszReaders, pcchReaders);
    });
}

bool isPnpName(const std::string& name) { return name == SCARD_PNP_NOTIFICATION_A; }

/// The number of readers the service knows (0 when it knows none).
LONG readerCount(SCARDCONTEXT hContext, DWORD& count)
{
    std::string multi;
    NativeResult r = backend().listReaders(hContext, multi);
    LONG rc = fromNative(r);
    // Having no readers is a valid count for the plug-and-play entry, so this error must not end
    // the status call.
    if (rc == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
        count = 0;
        return SCARD_S_SUCCESS;
    }
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    count = static_cast<DWORD>(splitMulti(multi).size());
    return SCARD_S_SUCCESS;
}

// Works on a native copy of the caller's entries and writes back only after the last check, so a
// failing call leaves the caller's array as it was. The reader count is taken both before and
// after the wait, because readers can come and go in between.
template <typename State>
LONG getStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, State* states, DWORD count)
{
    // A null array is accepted as long as the count is 0.
    if (count != 0 && states == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    std::vector<NativeReaderState> native(count);
    std::vector<DWORD> pnp;
    for (DWORD i = 0; i < count; ++i) {
        if (states[i].szReader == nullptr) {
            return static_cast<LONG>(SCARD_E_INVALID_VALUE);
        }
        native[i].reader = nameToUtf8(states[i].szReader);
        native[i].currentState = states[i].dwCurrentState;
        // Ignored entries stay out of the list, so they neither cause a count nor shorten the
        // wait.
        if (isPnpName(native[i].reader) && !(states[i].dwCurrentState & SCARD_STATE_IGNORE)) {
            pnp.push_back(i);
        }
    }
    // The plug-and-play pseudo reader carries the number of readers in the high word; a caller
    // whose number is out of date is told at once, as Windows does.
    bool pnpStale = false;
    if (!pnp.empty()) {
        DWORD readers = 0;
        LONG rc = readerCount(hContext, readers);
        if (rc != SCARD_S_SUCCESS) {
            return rc;
        }
        for (DWORD i : pnp) {
            // The caller's number sits above bit 15: a current state of 0x00020000 means 2
            // readers, which is out of date when the service knows 3.
            pnpStale = pnpStale || (states[i].dwCurrentState >> 16) != readers;
        }
    }
    // A stale number turns the wait into a poll. The call is still made, so that the ordinary
    // readers in the same array get their states.
    NativeResult r = backend().getStatusChange(hContext, pnpStale ? 0 : dwTimeout, native);
    LONG rc = fromNative(r);
    // A timeout goes on through the steps below, since the states are still delivered and the
    // recount may turn it into success.
    if (rc != SCARD_S_SUCCESS && rc != static_cast<LONG>(SCARD_E_TIMEOUT)) {
        return rc;
    }
    // The backend receives the vector by reference and could resize it; the loops below index it
    // by the caller's count.
    if (native.size() != count) {
        return static_cast<LONG>(SCARD_F_INTERNAL_ERROR);
    }
    for (DWORD i = 0; i < count; ++i) {
        // One unknown reader fails the whole call. The plug-and-play name is exempt because it is
        // no real reader and its state is computed below.
        if (!(states[i].dwCurrentState & SCARD_STATE_IGNORE) && (native[i].eventState & SCARD_STATE_UNKNOWN) &&
            !isPnpName(native[i].reader)) {
            return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
        }
    }
    if (!pnp.empty()) {
        DWORD readers = 0;
        LONG countRc = readerCount(hContext, readers);
        if (countRc != SCARD_S_SUCCESS) {
            return countRc;
        }
        for (DWORD i : pnp) {
            bool changed = (states[i].dwCurrentState >> 16) != readers;
            // This replaces whatever the service said about the pseudo reader. With 3 readers now
            // and 2 in the caller's state, the result is 0x00030000 plus the changed flag.
            native[i].eventState = (static_cast<std::uint64_t>(readers) << 16) | (changed ? SCARD_STATE_CHANGED : 0);
            native[i].atr.clear();
            if (changed) {
                // A changed number is an event even when the service itself timed out, so the
                // caller must not see the timeout.
                rc = SCARD_S_SUCCESS;
            }
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        states[i].dwEventState = static_cast<DWORD>(native[i].eventState);
        // The ATR is cut to the caller's fixed array, and cbAtr states the number of bytes really
        // copied.
        std::size_t n = std::min<std::size_t>(native[i].atr.size(), sizeof(states[i].rgbAtr));
        states[i].cbAtr = static_cast<DWORD>(n);
        if (n != 0) {
            std::memcpy(states[i].rgbAtr, native[i].atr.data(), n);
        }
    }
    return rc;
}

template <typename CharT>
LONG connect(SCARDCONTEXT hContext, const CharT* szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
             LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    // The active protocol is optional and therefore not checked here.
    if (szReader == nullptr || phCard == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    std::uint64_t card = 0;
    std::uint64_t active = 0;
    NativeResult r = backend().connect(hContext, nameToUtf8(szReader), dwShareMode,
                                       toNativeProtocols(dwPreferredProtocols), card, active);
    // The caller's outputs are written only after success.
    if (r != 0) {
        return fromNative(r);
    }
    *phCard = static_cast<SCARDHANDLE>(card);
    if (pdwActiveProtocol != nullptr) {
        *pdwActiveProtocol = fromNativeProtocol(active);
    }
    return SCARD_S_SUCCESS;
}

// Reads everything from the service first and then fills the outputs. The names and the ATR each
// follow the size rule of Output, while state and protocol are simply skipped when their pointers
// are null.
template <typename CharT>
LONG status(SCARDHANDLE hCard, CharT* mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
            LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    NativeCardStatus st;
    NativeResult r = backend().status(hCard, st);
    if (r != 0) {
        return fromNative(r);
    }
    std::vector<std::basic_string<CharT>> names;
    for (const auto& name : splitMulti(st.readerNames)) {
        names.push_back(utf8ToName(name, static_cast<const CharT*>(nullptr)));
    }
    std::basic_string<CharT> multi = joinMulti(names);
    Output<CharT> nameOut{mszReaderNames, pcchReaderLen};
    Output<BYTE> atrOut{pbAtr, pcbAtrLen};
    // Both sizes are checked before anything is written. Otherwise an ATR buffer that is too short
    // would be noticed only after a block for the names had been allocated.
    LONG rc = nameOut.check(multi.size());
    if (rc == SCARD_S_SUCCESS) {
        rc = atrOut.check(st.atr.size());
    }
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    // Stays null unless the names went into a new block, so the free below does nothing when they
    // were copied into the caller's own buffer.
    void* allocated = nullptr;
    rc = nameOut.write(multi.data(), multi.size(), &allocated);
    if (rc == SCARD_S_SUCCESS) {
        // This can still fail after the checks, when the ATR needs its own block and memory runs
        // out; the name block is then released here.
        rc = atrOut.write(st.atr.data(), st.atr.size());
        if (rc != SCARD_S_SUCCESS) {
            std::free(allocated);
            return rc;
        }
    } else {
        return rc;
    }
    if (pdwState != nullptr) {
        // A powered card with an active protocol is in the specific mode for Windows; the
        // Linux service keeps reporting it as negotiable.
        DWORD state = fromNativeCardState(st.state);
        // The comparison relies on the order of the Windows numbers, in which powered, negotiable
        // and specific are the three highest. An absent or merely present card keeps its state.
        if (state >= SCARD_POWERED && fromNativeProtocol(st.protocol) != SCARD_PROTOCOL_UNDEFINED) {
            state = SCARD_SPECIFIC;
        }
        *pdwState = state;
    }
    if (pdwProtocol != nullptr) {
        *pdwProtocol = fromNativeProtocol(st.protocol);
    }
    return SCARD_S_SUCCESS;
}

} // namespace

LONG SCardListReadersA(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders)
{
    std::vector<std::string> groups;
    // Null and an empty list differ: null asks for all readers, while an empty list holds no known
    // group and finds none.
    if (mszGroups != nullptr) {
        groups = ansiMultiToUtf8(mszGroups);
    }
    return listReaders(hContext, mszGroups ? &groups : nullptr, mszReaders, pcchReaders);
}

LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders, LPDWORD pcchReaders)
{
    std::vector<std::string> groups;
    if (mszGroups != nullptr) {
        groups = wideMultiToUtf8(mszGroups);
    }
    return listReaders(hContext, mszGroups ? &groups : nullptr, mszReaders, pcchReaders);
}

LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEA rgReaderStates,
                           DWORD cReaders)
{
    return getStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates,
                           DWORD cReaders)
{
    return getStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

// ---- cards --------------------------------------------------------------------------------------------

LONG SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    return connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    return connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol)
{
    // The protocol can change on a reconnect, so it is reported again; the card handle stays the
    // same.
    std::uint64_t active = 0;
    NativeResult r =
        backend().reconnect(hCard, dwShareMode, toNativeProtocols(dwPreferredProtocols), dwInitialization, active);
    if (r != 0) {
        return fromNative(r);
    }
    if (pdwActiveProtocol != nullptr) {
        *pdwActiveProtocol = fromNativeProtocol(active);
    }
    return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition)
{
    return fromNative(backend().disconnect(hCard, dwDisposition));
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) { return fromNative(backend().beginTransaction(hCard)); }

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition)
{
    return fromNative(backend().endTransaction(hCard, dwDisposition));
}

LONG SCardStatusA(SCARDHANDLE hCard, LPSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    return status(hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    return status(hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength)
{
    // A null send buffer is allowed only with length 0. The receive buffer and its length are both
    // required, so there is no size query here.
    if (pioSendPci == nullptr || (pbSendBuffer == nullptr && cbSendLength != 0) || pbRecvBuffer == nullptr ||
        pcbRecvLength == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    std::vector<BYTE> received;
    // The receive length is both input and output: here it is the capacity, and after success it
    // becomes the number of bytes received.
    NativeResult r = backend().transmit(hCard, toNativeProtocols(pioSendPci->dwProtocol), pbSendBuffer,
                                        cbSendLength, *pcbRecvLength, received);
    if (r != 0) {
        return fromNative(r);
    }
    // The backend returns its own vector, so its size is compared with the capacity before the
    // copy. The length is not updated in this case.
    if (received.size() > *pcbRecvLength) {
        return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    }
    if (!received.empty()) {
        std::memcpy(pbRecvBuffer, received.data(), received.size());
    }
    *pcbRecvLength = static_cast<DWORD>(received.size());
    if (pioRecvPci != nullptr) {
        // The receive header repeats the protocol of the send header; the backend interface
        // returns none of its own.
        pioRecvPci->dwProtocol = pioSendPci->dwProtocol;
        pioRecvPci->cbPciLength = sizeof(SCARD_IO_REQUEST);
    }
    return SCARD_S_SUCCESS;
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize,
                  LPVOID lpOutBuffer, DWORD cbOutBufferSize, LPDWORD lpBytesReturned)
{
    // Each buffer may be null when its length is 0, but the returned count must have a place to
    // go.
    if ((lpInBuffer == nullptr && cbInBufferSize != 0) || (lpOutBuffer == nullptr && cbOutBufferSize != 0) ||
        lpBytesReturned == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    std::vector<BYTE> out;
    NativeResult r = backend().control(hCard, dwControlCode, static_cast<const BYTE*>(lpInBuffer), cbInBufferSize,
                                       cbOutBufferSize, out);
    if (r != 0) {
        return fromNativeReaderCall(r);
    }
    if (out.size() > cbOutBufferSize) {
        return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    }
    // Skipping an empty result also keeps a null output buffer away from memcpy.
    if (!out.empty()) {
        std::memcpy(lpOutBuffer, out.data(), out.size());
    }
    *lpBytesReturned = static_cast<DWORD>(out.size());
    return SCARD_S_SUCCESS;
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen)
{
    if (pcbAttrLen == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    // The service knows the reader names in one form only; the wide forms are made here.
    bool wide = dwAttrId == SCARD_ATTR_DEVICE_FRIENDLY_NAME_W || dwAttrId == SCARD_ATTR_DEVICE_SYSTEM_NAME_W;
    // The ANSI names need work too: the service's text is treated as UTF-8 and converted to the
    // ANSI code page below.
    bool ansi = dwAttrId == SCARD_ATTR_DEVICE_FRIENDLY_NAME_A || dwAttrId == SCARD_ATTR_DEVICE_SYSTEM_NAME_A;
    // A wide name is requested under its ANSI identifier; other identifiers go to the service
    // unchanged.
    DWORD asked = dwAttrId;
    if (dwAttrId == SCARD_ATTR_DEVICE_FRIENDLY_NAME_W) {
        asked = SCARD_ATTR_DEVICE_FRIENDLY_NAME_A;
    } else if (dwAttrId == SCARD_ATTR_DEVICE_SYSTEM_NAME_W) {
        asked = SCARD_ATTR_DEVICE_SYSTEM_NAME_A;
    }
    std::vector<BYTE> value;
    NativeResult r = backend().getAttrib(hCard, asked, value);
    if (r != 0) {
        return fromNativeReaderCall(r);
    }
    if (wide || ansi) {
        std::string text(value.begin(), value.end());
        // Cuts the text at the first zero, so a terminator sent by the service is not doubled by
        // the one added below. Without a zero, find returns npos and the whole text is kept.
        text = text.substr(0, text.find('\0'));
        if (wide) {
            WString w = utf8ToWide(text);
            w.push_back(0);
            // Attribute sizes are in bytes and include the terminator: "AB" has 3 units and so
            // takes 3 * sizeof(WCHAR) bytes.
            value.assign(reinterpret_cast<const BYTE*>(w.data()),
                         reinterpret_cast<const BYTE*>(w.data()) + w.size() * sizeof(WCHAR));
        } else {
            std::string a = utf8ToAnsi(text);
            value.assign(a.begin(), a.end());
            value.push_back(0);
        }
    }
    // Attributes that are not names arrive here as the service gave them. A null buffer only
    // reports the size, and SCARD_AUTOALLOCATE returns a block for SCardFreeMemory.
    return Output<BYTE>{pbAttr, pcbAttrLen}.deliver(value.data(), value.size());
}

} // namespace win
