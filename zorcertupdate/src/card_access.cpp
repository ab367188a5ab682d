/*
 * Finds the maker's card among the smart card readers, waits for it to come or go, connects to it
 * and reads a record from it. A search picks the readers to watch, builds the list of card names
 * and then alternates between locating cards and waiting for a reader to change. The state it
 * hands out is the starting point for the wait for removal, while a connection made by reader name
 * serves the record read and must be closed with CardDisconnectLeave. Waits answer with
 * CARD_FOUND, CARD_NONE or CARD_SEARCH_ERROR, where CARD_NONE covers time-outs and cancelled
 * waits.
 */
#include "zorcertupdate/card_access.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/errors.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/text.h"
#include "win/time.h"
#include "zorvak/card/card_data.h"
#include "zorvak/trace.h"

namespace zorvak {

namespace {

constexpr std::size_t kMaxWatchedReaders = 10;
constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";

PinPadReaderRow makeRow(const char* reader, const char* library)
{
    // The row starts zeroed and both loops stop one element before the end of their field, so a
    // longer text is cut but stays terminated.
    PinPadReaderRow row{};
    for (std::size_t i = 0; reader[i] != '\0' && i + 1 < std::size(row.readerName); ++i)
        row.readerName[i] = static_cast<win::WCHAR>(reader[i]);
    for (std::size_t i = 0; library[i] != '\0' && i + 1 < std::size(row.driverLibrary); ++i)
        row.driverLibrary[i] = static_cast<win::WCHAR>(library[i]);
    row.number = 1;
    return row;
}

/// NoPINpadReaders, read afresh: true while the PIN-pad preference is on (absent or 0).
bool pinPadPreferenceOn()
{
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, kSuiteKey, 0, win::KEY_QUERY_VALUE, &key) != win::ERROR_SUCCESS)
        return true;
    win::DWORD value = 0;
    win::DWORD size = sizeof value;
    const win::LONG rc =
        win::RegQueryValueExA(key, kNoPinPadReadersValue, nullptr, nullptr, reinterpret_cast<win::BYTE*>(&value), &size);
    win::RegCloseKey(key);
    // Only a non-zero number that was really read turns the preference off. A value too large for
    // the four bytes makes the query fail and so leaves it on.
    return rc != win::ERROR_SUCCESS || value == 0;
}

/// The table row whose reader name the reader has (its name through ANSI and back, at most 128
/// characters), or none.
const PinPadReaderRow* pinPadRowOf(const win::WString& reader)
{
    win::WString roundTrip = win::ansiToWide(win::wideToAnsi(reader));
    if (roundTrip.size() > 128)
        roundTrip.resize(128);
    // The table holds names in the short form, so both forms are compared: a reader listed as "SCM
    // Microsystems Inc. SPRx32 USB Smart Card Reader 00 00" becomes "... Reader 0" and meets the
    // table's row.
    const win::WString named = InstanceNamedReader(roundTrip);
    std::size_t rows = 0;
    const PinPadReaderRow* table = PinPadReaderTable(&rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const win::WStringView name(table[i].readerName);
        if (name == roundTrip || name == named)
            return &table[i];
    }
    return nullptr;
}

/// Whether the row's driver library loads from the installation folder (it is freed at once).
bool driverLibraryLoads(const PinPadReaderRow& row, const win::WString& reader)
{
    const std::string library = win::wideToAnsi(win::WStringView(row.driverLibrary));
    char path[261] = {};
    win::HMODULE module = LoadLibraryFromCspPath(library.c_str(), path);
    if (module == nullptr) {
        char line[600];
        std::snprintf(line, sizeof line, "Failed to load %s (reader \"%s\")", path[0] ? path : library.c_str(),
                      win::wideToAnsi(reader).c_str());
        TraceError(line);
        return false;
    }
    win::FreeLibrary(module);
    return true;
}

/// The readers to watch: every reader (of the first ten), or only the PIN-pad readers whose driver
/// library loads when there is one. CARD_FOUND with the list, CARD_NONE after the pause of a
/// system without readers, CARD_SEARCH_ERROR.
int watchedReaders(win::SCARDCONTEXT context, std::vector<win::WString>& watched)
{
    // The first call only asks for the length of the list in characters; the second fills the
    // buffer.
    win::DWORD size = 0;
    win::LONG rc = win::SCardListReadersW(context, nullptr, nullptr, &size);
    if (static_cast<win::DWORD>(rc) == win::SCARD_E_NO_READERS_AVAILABLE) {
        TraceDetail("SCardListReaders SCARD_E_NO_READERS_AVAILABLE.");
        win::Sleep(1000);
        return CARD_NONE;
    }
    if (rc != win::SCARD_S_SUCCESS) {
        TraceFailedCall("SCardListReaders needed request", static_cast<win::DWORD>(rc));
        return CARD_SEARCH_ERROR;
    }
    // The two extra zeros keep the list terminated for the walk below, whatever the second call
    // writes within the given size.
    std::vector<win::WCHAR> list(static_cast<std::size_t>(size) + 2, 0);
    rc = win::SCardListReadersW(context, nullptr, list.data(), &size);
    // Checked again because the last reader can be unplugged between the two calls; that is an
    // ordinary state and not an error.
    if (static_cast<win::DWORD>(rc) == win::SCARD_E_NO_READERS_AVAILABLE) {
        TraceDetail("SCardListReaders SCARD_E_NO_READERS_AVAILABLE.");
        win::Sleep(1000);
        return CARD_NONE;
    }
    if (rc != win::SCARD_S_SUCCESS) {
        TraceFailedCall("SCardListReaders", static_cast<win::DWORD>(rc));
        return CARD_SEARCH_ERROR;
    }
    std::vector<win::WString> readers;
    // Each name ends with a zero and an empty name ends the list. For "A", 0, "B", 0, 0 the
    // position goes 0, 2, 4 and stops there with two readers.
    for (std::size_t at = 0; at < size && list[at] != 0 && readers.size() < kMaxWatchedReaders;) {
        win::WString name(list.data() + at);
        at += name.size() + 1;
        readers.push_back(std::move(name));
    }
    if (readers.empty()) {
        TraceError("No reader found by function WaitForZorvakCardPresent");
        return CARD_SEARCH_ERROR;
    }
    std::vector<const PinPadReaderRow*> rows(readers.size(), nullptr);
    bool anyPinPad = false;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        // With the preference off every row stays null, so no reader counts as a PIN-pad reader
        // and all of them are watched.
        if (pinPadPreferenceOn())
            rows[i] = pinPadRowOf(readers[i]);
        anyPinPad = anyPinPad || rows[i] != nullptr;
    }
    watched.clear();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        // One known PIN-pad reader is enough to drop all ordinary readers. If no such reader's
        // library loads, the list stays empty and the search ends in CARD_SEARCH_ERROR instead of
        // falling back to the others.
        if (!anyPinPad || (rows[i] != nullptr && driverLibraryLoads(*rows[i], readers[i])))
            watched.push_back(readers[i]);
    }
    return watched.empty() ? CARD_SEARCH_ERROR : CARD_FOUND;
}

void appendName(win::WString& multi, const char* name)
{
    multi += win::ansiToWide(name);
    multi.push_back(0);
}

/// The maker's card names as a multi-string, with the two ZurereziVO names when a search for
/// the first of them alone over the watched readers succeeds.
win::WString cardNames(win::SCARDCONTEXT context, std::vector<win::SCARD_READERSTATEW> states)
{
    win::WString names;
    for (const char* name : {CARD_NAME_SAMOS, CARD_NAME_CARDOS, CARD_NAME_CARDOS_68K, CARD_NAME_CARDOS_V53})
        appendName(names, name);
    win::WString probe;
    appendName(probe, CARD_NAME_ZURE_V3);
    probe.push_back(0);
    // Success means that the name was accepted, not that such a card is present. The states came
    // in by value, so what this probe writes to them does not reach the caller's search.
    if (win::SCardLocateCardsW(context, probe.c_str(), states.data(), static_cast<win::DWORD>(states.size())) ==
        win::SCARD_S_SUCCESS) {
        appendName(names, CARD_NAME_ZURE_V3);
        appendName(names, CARD_NAME_ZURE_V3R);
    }
    // This second zero closes the multi-string; appendName writes only the one that ends each
    // name.
    names.push_back(0);
    return names;
}

bool copyFound(const win::SCARD_READERSTATEW& state, win::SCARD_READERSTATEW* found)
{
    const std::size_t length = win::WStringView(state.szReader).size();
    // The reader name in the state points into a string of the running search, which is gone when
    // the search returns. The caller gets its own copy, to be released with free.
    auto* name = static_cast<win::WCHAR*>(std::malloc((length + 1) * sizeof(win::WCHAR)));
    if (name == nullptr) {
        TraceOutOfMemory();
        return false;
    }
    std::memcpy(name, state.szReader, (length + 1) * sizeof(win::WCHAR));
    *found = state;
    found->szReader = name;
    // The state just seen becomes the known one, so a following wait for removal blocks until
    // something changes instead of returning at once.
    found->dwCurrentState = state.dwEventState;
    return true;
}

} // namespace

const PinPadReaderRow* PinPadReaderTable(std::size_t* rows)
{
    // Built once and kept for the life of the process, so callers may hold on to pointers to its
    // rows.
    static const PinPadReaderRow table[] = {
        makeRow("SCM Microsystems Inc. SPRx32 USB Smart Card Reader 0", "SPR532.DLL")};
    if (rows != nullptr)
        *rows = std::size(table);
    return table;
}

// Turns a listed name into the form that ends in a decimal number: "X 0A 00" gives 0 * 16 + 10 and
// so "X 10". A name that does not end in this exact pattern, lower-case hexadecimal digits
// included, comes back unchanged.
win::WString InstanceNamedReader(win::WStringView listed)
{
    // "<name> HH 00": HH the reader's number in hexadecimal, 00 its only slot.
    const std::size_t n = listed.size();
    auto hex = [](win::WCHAR c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); };
    if (n < 7 || listed[n - 6] != u' ' || !hex(listed[n - 5]) || !hex(listed[n - 4]) || listed[n - 3] != u' ' ||
        listed[n - 2] != u'0' || listed[n - 1] != u'0')
        return win::WString(listed);
    auto value = [](win::WCHAR c) { return c <= u'9' ? c - u'0' : c - u'A' + 10; };
    const unsigned number = static_cast<unsigned>(value(listed[n - 5]) * 16 + value(listed[n - 4]));
    return win::WString(listed.substr(0, n - 6)) + u' ' + win::ansiToWide(std::to_string(number));
}

int WaitForZorvakCardPresent(win::SCARDCONTEXT context, win::DWORD timeoutMs, win::DWORD n,
                             const win::WCHAR* readerName, win::SCARD_READERSTATEW* found)
{
    std::vector<win::WString> watched;
    // A named reader is watched as it is, without the limit of ten or the choice of PIN-pad
    // readers.
    if (readerName != nullptr) {
        watched.emplace_back(readerName);
    } else if (int rc = watchedReaders(context, watched); rc != CARD_FOUND) {
        return rc;
    }
    std::vector<win::SCARD_READERSTATEW> states(watched.size());
    for (std::size_t i = 0; i < watched.size(); ++i) {
        states[i] = {};
        // The states borrow their names from the watched list, which must not change while they
        // are in use.
        states[i].szReader = watched[i].c_str();
        // An unaware state makes the first search report what the reader holds now, so a card that
        // is already inserted is found without a wait.
        states[i].dwCurrentState = win::SCARD_STATE_UNAWARE;
    }
    const win::WString names = cardNames(context, states);
    for (;;) {
        win::LONG rc =
            win::SCardLocateCardsW(context, names.c_str(), states.data(), static_cast<win::DWORD>(states.size()));
        if (rc != win::SCARD_S_SUCCESS) {
            TraceFailedCall("SCardLocateCards", static_cast<win::DWORD>(rc));
            return CARD_SEARCH_ERROR;
        }
        for (win::SCARD_READERSTATEW& state : states) {
            if ((state.dwEventState & win::SCARD_STATE_ATRMATCH) == 0) {
                // Taking over the reported state makes the wait below return only for a new
                // change; otherwise it would return at once and the loop would spin.
                state.dwCurrentState = state.dwEventState;
                continue;
            }
            if (IsZorvak512BitAtr(state.rgbAtr, state.cbAtr)) {
                // n decides how a 512-bit card is treated: 0 ends the search at once, any other
                // value waits n + 1 seconds on this reader alone for a change, so 4 gives 5000 ms.
                // The caller's time-out plays no part in this wait.
                if (n == 0)
                    return CARD_NONE;
                TraceError("ATR is the one of an Zorvak 512-bit card");
                state.dwCurrentState = state.dwEventState;
                // The wait works on a copy, so the change stays unknown to the entry in the list.
                // The common wait below therefore sees a difference at once and the loop searches
                // again.
                win::SCARD_READERSTATEW one = state;
                rc = win::SCardGetStatusChangeW(context, (n + 1) * 1000, &one, 1);
                if (static_cast<win::DWORD>(rc) == win::SCARD_E_TIMEOUT ||
                    static_cast<win::DWORD>(rc) == win::SCARD_E_CANCELLED)
                    return CARD_NONE;
                if (rc != win::SCARD_S_SUCCESS) {
                    TraceFailedCall("SCardGetStatusChange", static_cast<win::DWORD>(rc));
                    return CARD_SEARCH_ERROR;
                }
                continue; // the reader changed: on to the next one
            }
            // The first match in the order of the list wins; later readers are not looked at.
            return copyFound(state, found) ? CARD_FOUND : CARD_SEARCH_ERROR;
        }
        // The time-out holds for each wait, not for the whole call: a change that brings no
        // matching card starts another full wait.
        rc = win::SCardGetStatusChangeW(context, timeoutMs, states.data(), static_cast<win::DWORD>(states.size()));
        // A wait that its owner cancelled (the agent stopping) finds nothing, as a time-out does.
        if (static_cast<win::DWORD>(rc) == win::SCARD_E_TIMEOUT || static_cast<win::DWORD>(rc) == win::SCARD_E_CANCELLED)
            return CARD_NONE;
        if (rc != win::SCARD_S_SUCCESS) {
            TraceFailedCall("SCardGetStatusChange", static_cast<win::DWORD>(rc));
            return CARD_SEARCH_ERROR;
        }
    }
}

// CARD_FOUND means here that the card was removed. The caller passes a state whose current part
// tells what was last seen, as the search leaves it.
int ZOR_WaitForCardRemoval(win::SCARDCONTEXT context, win::DWORD timeoutMs, win::SCARD_READERSTATEW* state)
{
    char line[400];
    std::snprintf(line, sizeof line, "ZOR_WaitForCardRemoval Reader %s Status Current %0X, Event %0X \r\n",
                  win::wideToAnsi(win::WStringView(state->szReader)).c_str(), static_cast<unsigned>(state->dwCurrentState),
                  static_cast<unsigned>(state->dwEventState));
    TraceDetail(line);
    const win::LONG rc = win::SCardGetStatusChangeW(context, timeoutMs, state, 1);
    if (static_cast<win::DWORD>(rc) == win::SCARD_E_TIMEOUT || static_cast<win::DWORD>(rc) == win::SCARD_E_CANCELLED) {
        TraceDetail("SCardGetStatusChange Timeout");
        return CARD_NONE;
    }
    if (rc != win::SCARD_S_SUCCESS) {
        TraceFailedCall("ZOR_WaitForCardRemoval:SCardGetStatusChange", static_cast<win::DWORD>(rc));
        return CARD_SEARCH_ERROR;
    }
    // Removal needs a known earlier state with a card in it. A current state of 0 means that
    // nothing is known yet, so an empty reader proves no removal then.
    if (state->dwCurrentState != 0 && (state->dwCurrentState & win::SCARD_STATE_EMPTY) == 0 &&
        (state->dwEventState & win::SCARD_STATE_EMPTY) != 0) {
        TraceDetail("CardRemoved Detected");
        return CARD_FOUND;
    }
    // Some other change: it becomes the new starting point, so the caller can simply wait again
    // with the same state.
    state->dwCurrentState = state->dwEventState;
    return CARD_NONE;
}

bool ConnectZorvakToken(win::SCARDCONTEXT context, const char* readerName, win::DWORD shareMode,
                        CardConnection* connection, CardChipId* chipId)
{
    if (readerName == nullptr) {
        TraceError("ConnectZorvakToken called with pszReader = NULL");
        return false;
    }
    const win::WString reader = win::ansiToWide(readerName);
    win::SCARDHANDLE card = 0;
    win::DWORD protocol = 0;
    win::LONG rc = win::SCardConnectW(context, reader.c_str(), shareMode,
                                      win::SCARD_PROTOCOL_T0 | win::SCARD_PROTOCOL_T1, &card, &protocol);
    if (rc != win::SCARD_S_SUCCESS) {
        char name[300];
        std::snprintf(name, sizeof name, "SCardConnect(%.200s)", readerName);
        TraceFailedCall(name, static_cast<win::DWORD>(rc));
        return false;
    }
    win::WCHAR* names = nullptr;
    // The automatic length makes the service allocate both results, which is why the addresses of
    // the pointers are passed and SCardFreeMemory has to release them.
    win::DWORD namesLength = win::SCARD_AUTOALLOCATE;
    win::BYTE* atr = nullptr;
    win::DWORD atrLength = win::SCARD_AUTOALLOCATE;
    win::DWORD cardState = 0;
    win::DWORD statusProtocol = 0;
    rc = win::SCardStatusW(card, reinterpret_cast<win::LPWSTR>(&names), &namesLength, &cardState, &statusProtocol,
                           reinterpret_cast<win::LPBYTE>(&atr), &atrLength);
    if (rc != win::SCARD_S_SUCCESS) {
        TraceFailedCall("SCardStatus", static_cast<win::DWORD>(rc));
        // The card is already connected here, so it has to be let go; the disconnect needs only
        // the handle.
        CardConnection failed{};
        failed.cardHandle = card;
        CardDisconnectLeave(failed);
        return false;
    }
    const char* cardName = CardNameFromAtr(atr, atrLength);
    CardConnection result{};
    result.cardHandle = card;
    // Every card that is not recognised as the 68K type is taken as M4, one with an unknown ATR
    // included.
    result.cardType = cardName != nullptr && std::strcmp(cardName, CARD_NAME_CARDOS_68K) == 0 ? CARD_TYPE_CARDOS_68K
                                                                                            : CARD_TYPE_CARDOS_M4;
    result.activeProtocol = protocol;
    result.maxReadLength = CARD_MAX_READ_LENGTH;
    win::SCardFreeMemory(context, names);
    win::SCardFreeMemory(context, atr);
    if (chipId != nullptr && ReadSystemEf(result, chipId) != 0) {
        CardDisconnectLeave(result);
        return false;
    }
    // Written only after all steps have succeeded, so a failed call leaves the caller's connection
    // as it was.
    if (connection != nullptr)
        *connection = result;
    return true;
}

win::DWORD ReadFpbRecord(const CardConnection& connection, win::BYTE* fpb40)
{
    if (connection.cardType != CARD_TYPE_CARDOS_M4 && connection.cardType != CARD_TYPE_CARDOS_68K &&
        connection.cardType != CARD_TYPE_OTHER_31)
        return win::SCARD_E_CARD_UNSUPPORTED;
    win::BYTE path[6];
    const win::DWORD pathLength =
        BuildCardPath(CardFileIds::ZorvakDf, CardFileIds::PublicZoneDf, CardFileIds::FpbEf, path);
    win::BYTE response[258];
    win::DWORD size = sizeof response;
    // The selection has to come first, since the read that follows names no file and works on the
    // one currently selected.
    win::DWORD rc = CardTransmitShort(connection, "selection of FPB EF", INS_SELECT, 0x08, 0x00, true,
                                      static_cast<win::BYTE>(pathLength), path, false, 0, response, &size);
    if (rc != 0)
        return rc;
    // The size goes in as the room in the buffer and comes back as the length of the answer, so it
    // is set anew before the second command.
    size = sizeof response;
    rc = CardTransmitShort(connection, "reading of FPB EF", INS_READ_BINARY, 0x00, 0x00, false, 0, nullptr, true,
                           static_cast<win::BYTE>(FPB_READ_LENGTH), response, &size);
    if (rc != 0)
        return rc;
    // Exactly the bytes asked for: a shorter record holds no card id where it is expected.
    if (size != FPB_READ_LENGTH + 2)
        return win::NTE_BAD_DATA;
    // The caller's buffer needs room for 40 bytes and stays untouched on every failure above.
    std::memcpy(fpb40, response, 40);
    return 0;
}

void CardDisconnectLeave(const CardConnection& connection)
{
    // The card is left as it is, without a reset. One that has already been pulled out is a normal
    // ending and is not traced; other failures are only traced, as the caller gets no result.
    const win::LONG rc = win::SCardDisconnect(connection.cardHandle, win::SCARD_LEAVE_CARD);
    if (rc != win::SCARD_S_SUCCESS && static_cast<win::DWORD>(rc) != win::SCARD_W_REMOVED_CARD)
        TraceFailedCallIgnored("SCardDisconnect", static_cast<win::DWORD>(rc));
}

} // namespace zorvak
