// Readers: the search for the maker's card, connection, presence checks and the shared table of
// readers probed for PC/SC v2 PIN-pad features.
//
// The table is shared with every process of the session that loads the provider, so nothing read
// from it is trusted: the count is checked against 0..10 and texts are read within their fields.
#include "zorvak/card/readers.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card_internal.h"
#include "win/errors.h"
#include "win/sync.h"
#include "zorvak/card_transaction.h"
#include "zorvak/card/card_data.h"
#include "zorvak/card/error_help.h"
#include "zorvak/trace.h"

using namespace win;
using zorvak::card::CopyBounded;
using zorvak::card::Format;

// Finds the maker's card among the readers, connects to it, watches for its removal and keeps a
// table of probed readers. A search looks up the card names reader by reader and, in waiting mode,
// sleeps until a reader changes and looks again. LookupReaderInfo scans the table without a lock;
// for an unknown name it takes the mutex, probes the reader and appends an entry. The entry is
// written before the count that makes it visible, so lock-free scans do not meet a half-written
// one. A probe that could not be carried out leaves no entry and is repeated at the next lookup.
ReaderInfoTable* ReaderInfos = nullptr;
// Serialises appending to the table. Scans do not take it; they rely on the order in which entry
// and count are written. While it is null, known readers are still found but new ones are not
// added.
HANDLE ReaderInfoMutex = nullptr;

namespace {

// Fixed room for the whole listing. A longer list makes SCardListReaders fail, and ListReaders
// passes that error on.
constexpr DWORD kReaderListSize = 2581;
constexpr int kMaxReaders = 10;

/// Reader names of a multi-string, at most `limit`, read within `size` characters.
std::vector<std::string> SplitMultiString(const char* list, DWORD size, int limit)
{
    std::vector<std::string> names;
    DWORD i = 0;
    // An empty string marks the end of the list. With "A\0BC\0\0" and size 6 the loop takes "A" at
    // 0 and "BC" at 2, then stops on the zero at 5. A last name without its terminator is cut at
    // size.
    while (i < size && list[i] != '\0' && static_cast<int>(names.size()) < limit) {
        DWORD start = i;
        while (i < size && list[i] != '\0') {
            ++i;
        }
        names.emplace_back(list + start, i - start);
        ++i;
    }
    return names;
}

/// All readers (multi-string listing); 0 or the listing error.
LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>& names)
{
    std::vector<char> list(kReaderListSize, '\0');
    DWORD size = kReaderListSize;
    LONG rc = SCardListReadersA(context, nullptr, list.data(), &size);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    // Keeps the later scan inside the buffer even if the service reports more characters than it
    // was offered.
    if (size > kReaderListSize) {
        size = kReaderListSize;
    }
    names = SplitMultiString(list.data(), size, kMaxReaders);
    return SCARD_S_SUCCESS;
}

// Builds the list of card names for SCardLocateCards, each name ended by a zero and the whole by
// one more. The first four names are always included, the last two only if the service accepts a
// trial lookup.
std::string CardNamesMultiString(SCARDCONTEXT context, const SCARD_READERSTATEA* probeState, bool verbose)
{
    std::string names;
    for (const char* name : {CARD_NAME_SAMOS, CARD_NAME_CARDOS, CARD_NAME_CARDOS_68K, CARD_NAME_CARDOS_V53}) {
        names += name;
        names += '\0';
    }
    if (verbose) {
        TraceWrite(" T SCardLocateCards start JCardOS1");
    }
    if (probeState) {
        // A copy is probed, so the caller's state stays untouched and its first real lookup still
        // starts from SCARD_STATE_UNAWARE.
        SCARD_READERSTATEA probe = *probeState;
        std::string single = std::string(CARD_NAME_ZURE_V3) + '\0' + '\0';
        // Only the success of the call matters here, not whether a card matched: a name the
        // service does not know makes the lookup fail, and in the full list it would spoil the
        // search for the other cards too.
        if (SCardLocateCardsA(context, single.c_str(), &probe, 1) == SCARD_S_SUCCESS) {
            for (const char* name : {CARD_NAME_ZURE_V3, CARD_NAME_ZURE_V3R}) {
                names += name;
                names += '\0';
            }
        }
    }
    if (verbose) {
        TraceWrite(" T SCardLocateCards end JCardOS1");
    }
    if (names.size() > 259) {
        names.resize(259);
    }
    names += '\0';
    return names;
}

// Hands the found reader to the caller. The name is duplicated because the original points into a
// vector that dies with SearchCard; the caller owns the copy and releases it with free(). If
// memory runs out, szReader is null.
void FillFoundState(const SCARD_READERSTATEA& found, SCARD_READERSTATEA* out)
{
    if (!out) {
        return;
    }
    *out = found;
    const char* name = found.szReader ? found.szReader : "";
    std::size_t length = std::strlen(name);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy) {
        std::memcpy(copy, name, length + 1);
    }
    out->szReader = copy;
    // The state just seen becomes the known state, so a later SCardGetStatusChange on this
    // structure reports what happens after the find and does not return at once.
    out->dwCurrentState = found.dwEventState;
}

// One search for both public functions. With `wait` it traces and loops until a card is found, a
// timeout, a cancel or an error; without it, it makes a single pass. A null readerName means the
// listed readers, up to kMaxReaders. *errorKey is written only along with CARD_WAIT_ERROR.
int SearchCard(SCARDCONTEXT context, bool wait, DWORD timeoutMs, DWORD removalWaitSeconds, const char* readerName,
               const char* wrongCardText, ProviderRecord* record, SCARD_READERSTATEA* state, const char** errorKey)
{
    std::vector<std::string> names;
    if (readerName) {
        names.emplace_back(readerName);
    } else {
        LONG rc = ListReaders(context, names);
        if (rc != SCARD_S_SUCCESS) {
            if (wait) {
                TraceFailedCall("SCardListReaders", static_cast<DWORD>(rc));
            }
            if (errorKey) {
                *errorKey = static_cast<DWORD>(rc) == SCARD_E_NO_READERS_AVAILABLE ? ERRKEY_NO_CARD_READER : ERRKEY_SCARD_ERR;
            }
            return CARD_WAIT_ERROR;
        }
        if (wait) {
            for (const auto& name : names) {
                TraceWrite((" T " + name).c_str());
            }
        }
    }
    if (names.empty()) {
        if (wait) {
            TraceError("No reader found by function WaitForZorvakCardPresent");
        }
        if (errorKey) {
            *errorKey = ERRKEY_NO_CARD_READER;
        }
        return CARD_WAIT_ERROR;
    }

    std::vector<SCARD_READERSTATEA> states(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        states[i] = SCARD_READERSTATEA{};
        // These pointers refer to the strings in `names`, so that vector must not change or go
        // away while `states` is in use.
        states[i].szReader = names[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    std::string cardNames = CardNamesMultiString(context, &states[0], wait);

    for (;;) {
        for (auto& readerState : states) {
            // The lookup runs on a copy, one reader at a time, so a reader that fails is skipped
            // without hiding a card in another one.
            SCARD_READERSTATEA one = readerState;
            LONG rc = SCardLocateCardsA(context, cardNames.c_str(), &one, 1);
            if (rc != SCARD_S_SUCCESS) {
                if (wait) {
                    TraceWrite(Format(" W SCardLocateCards reader %s. Ret code :0x%08lX", readerState.szReader,
                                      static_cast<unsigned long>(static_cast<DWORD>(rc)))
                                   .c_str());
                }
                continue;
            }
            if (one.dwEventState & SCARD_STATE_ATRMATCH) {
                // The length comes from the service, so it is limited to the ATR field before the
                // bytes are compared.
                DWORD atrLength = one.cbAtr <= sizeof one.rgbAtr ? one.cbAtr : sizeof one.rgbAtr;
                if (IsZorvak512BitAtr(one.rgbAtr, atrLength)) {
                    // Without a removal wait the search ends on this card with "not found"; the
                    // readers after it in the list are not looked at.
                    if (removalWaitSeconds == 0 || !wait) {
                        return CARD_WAIT_NOT_FOUND;
                    }
                    // The page is shown before the wait begins, because the user has to read it to
                    // know that this card must be taken out.
                    ShowErrorHelp(ERRKEY_WRONG_CARD, HELP_NO_CARD, wrongCardText, record);
                    TraceError("ATR is the one of an Zorvak 512-bit card");
                    SCARD_READERSTATEA change = one;
                    // The wait compares against the state just seen. The CHANGED bit is removed
                    // since it reports an event and is not part of a state to wait from.
                    change.dwCurrentState = one.dwEventState & ~SCARD_STATE_CHANGED;
                    // One second is added to the requested time: 5 seconds give 5 * 1000 + 1000 =
                    // 6000 ms.
                    LONG waitRc = SCardGetStatusChangeA(context, removalWaitSeconds * 1000 + 1000, &change, 1);
                    if (static_cast<DWORD>(waitRc) == SCARD_E_TIMEOUT) {
                        return CARD_WAIT_NOT_FOUND;
                    }
                    if (waitRc != SCARD_S_SUCCESS) {
                        TraceFailedCall("SCardGetStatusChange", static_cast<DWORD>(waitRc));
                        if (errorKey) {
                            *errorKey = ERRKEY_SCARD_ERR;
                        }
                        return CARD_WAIT_ERROR;
                    }
                    readerState.dwCurrentState = change.dwEventState & ~SCARD_STATE_CHANGED;
                    // Leaves the loop over the readers, not the search. Control goes on to the
                    // wait for a change below, and after that the readers are looked up again.
                    break;
                }
                FillFoundState(one, state);
                if (wait) {
                    TraceWrite(Format(" T Found Zorvak Card in reader %s", one.szReader).c_str());
                }
                return CARD_WAIT_FOUND;
            }
            // Remembers what this lookup saw, so that the common wait below sleeps until something
            // differs from it.
            readerState.dwCurrentState = one.dwEventState & ~SCARD_STATE_CHANGED;
        }
        if (!wait) {
            return CARD_WAIT_NOT_FOUND;
        }
        // The full timeoutMs applies to each round. Every reader change starts it anew, so a
        // search can last longer than timeoutMs in total.
        LONG rc = SCardGetStatusChangeA(context, timeoutMs, states.data(), static_cast<DWORD>(states.size()));
        // A wait cancelled by its owner (SCardCancel) ends it quietly: nobody waits for a card now.
        if (static_cast<DWORD>(rc) == SCARD_E_TIMEOUT || static_cast<DWORD>(rc) == SCARD_E_CANCELLED) {
            return CARD_WAIT_NOT_FOUND;
        }
        if (rc != SCARD_S_SUCCESS) {
            TraceFailedCall("SCardGetStatusChange", static_cast<DWORD>(rc));
            if (errorKey) {
                *errorKey = ERRKEY_SCARD_ERR;
            }
            return CARD_WAIT_ERROR;
        }
        for (auto& readerState : states) {
            // The state that woke the wait becomes the known one; otherwise the next wait would
            // return at once for the same event.
            readerState.dwCurrentState = readerState.dwEventState & ~SCARD_STATE_CHANGED;
        }
    }
}

/// Entries in use, or -1 when the count is outside 0..10 (a damaged table).
int CheckedCount(const ReaderInfoTable* table)
{
    // The acquire load pairs with the release store in LookupReaderInfo: a scan that sees the new
    // count also sees the entry stored before it.
    LONG count = __atomic_load_n(&table->count, __ATOMIC_ACQUIRE);
    if (count < 0 || count > READER_INFO_MAX_ENTRIES) {
        return -1;
    }
    return count;
}

// An entry whose name fills the field without a terminator is taken as damaged and matches
// nothing, whatever its first characters are.
bool SameReaderName(const ReaderInfoEntry& entry, const char* name)
{
    std::size_t length = strnlen(entry.readerName, sizeof entry.readerName);
    return length < sizeof entry.readerName && std::strncmp(entry.readerName, name, sizeof entry.readerName) == 0;
}

// Null output pointers are skipped, so a caller asks only for what it needs. The sizes are part of
// the contract: firmware5 holds 5 characters and serial11 holds 11, each with its terminator.
void CopyEntryOut(const ReaderInfoEntry& entry, DWORD* kind, char* text261, DWORD* verifyCode, DWORD* modifyCode,
                  char* firmware5, char* serial11)
{
    if (kind) {
        *kind = entry.pinPadKind;
    }
    if (verifyCode) {
        *verifyCode = entry.verifyControlCode;
    }
    if (modifyCode) {
        *modifyCode = entry.modifyControlCode;
    }
    if (firmware5) {
        CopyBounded(firmware5, 5, entry.firmware, sizeof entry.firmware);
    }
    if (serial11) {
        CopyBounded(serial11, 11, entry.serial, sizeof entry.serial);
    }
    if (text261) {
        text261[0] = '\0'; // the reserved text is never written
    }
}

} // namespace

// On CARD_WAIT_FOUND, *state carries an allocated reader name that the caller must free. A timeout
// and a cancelled wait both come back as CARD_WAIT_NOT_FOUND, without an error key.
int WaitForZorvakCardPresent(SCARDCONTEXT context, DWORD timeoutMs, DWORD removalWaitSeconds, const char* readerName,
                             const char* wrongCardText, ProviderRecord* record, SCARD_READERSTATEA* state,
                             const char** errorKey)
{
    return SearchCard(context, true, timeoutMs, removalWaitSeconds, readerName, wrongCardText, record, state,
                      errorKey);
}

// Looks once and returns without waiting for a change. Errors give no key and no trace of the
// listing failure, which suits repeated polling; a found state owns its name here too.
int LocateZorvakCard(SCARDCONTEXT context, const char* readerName, SCARD_READERSTATEA* state)
{
    return SearchCard(context, false, 0, 0, readerName, nullptr, nullptr, state, nullptr);
}

// Opens the card, works out its type from the ATR and, if chipId is given, reads the chip data in
// a transaction. The outputs are written only on success, and the handle then belongs to the
// caller. On failure the handle is closed and the reason is in GetLastError().
bool ConnectZorvakToken(SCARDCONTEXT context, const char* readerName, DWORD shareMode, CardConnection* connection,
                        CardChipId* chipId)
{
    if (!readerName) {
        TraceError("ConnectZorvakToken called with pszReader = NULL");
        SetLastError(static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
        return false;
    }
    // Another program connected to the reader shares the card: this process then takes turns
    // with it (see zorvak/card_transaction.h).
    SCARD_READERSTATEA reader{};
    reader.szReader = readerName;
    reader.dwCurrentState = SCARD_STATE_UNAWARE;
    // Asked before this function connects, since its own connection would make the reader count as
    // in use. A zero timeout with an UNAWARE state returns the present state at once.
    if (SCardGetStatusChangeA(context, 0, &reader, 1) == SCARD_S_SUCCESS && (reader.dwEventState & SCARD_STATE_INUSE)) {
        zorvak::NoteOthersOnCard();
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rc = SCardConnectA(context, readerName, shareMode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCall(Format("SCardConnect(%s)", readerName).c_str(), static_cast<DWORD>(rc));
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    // Another program may reset the card between this connection and its first use (every
    // signature ends with a reset): the handle is reconnected once and the call made again.
    const auto fail = [card](LONG code) {
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        // Set after the disconnect, because that call could overwrite the last error.
        SetLastError(static_cast<DWORD>(code));
        return false;
    };
    BYTE atr[36] = {};
    DWORD atrLength = 32;
    DWORD cardState = 0;
    DWORD statusProtocol = 0;
    rc = SCardStatusA(card, nullptr, nullptr, &cardState, &statusProtocol, atr, &atrLength);
    if (static_cast<DWORD>(rc) == SCARD_W_RESET_CARD) {
        TraceInfo("SCardStatus: card reset by another program, reconnecting");
        rc = zorvak::ReconnectAfterReset(card, shareMode, &protocol);
        if (rc != SCARD_S_SUCCESS) {
            TraceFailedCall("SCardReconnect", static_cast<DWORD>(rc));
            return fail(rc);
        }
        // The earlier SCardStatus call may have changed the length, so the capacity is given again
        // before the second attempt.
        atrLength = 32;
        rc = SCardStatusA(card, nullptr, nullptr, &cardState, &statusProtocol, atr, &atrLength);
    }
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCall("SCardStatus", static_cast<DWORD>(rc));
        return fail(rc);
    }
    CardConnection result{};
    result.cardHandle = card;
    result.cardType = CardTypeFromCardName(CardNameFromAtr(atr, atrLength > 32 ? 32 : atrLength));
    // The protocol can change when the card is reconnected, which is why ReconnectAfterReset
    // updates this variable and the transaction code below overwrites the field again.
    result.activeProtocol = protocol;
    result.maxReadLength = CARD_MAX_READ_LENGTH;

    CardChipId chip{};
    if (chipId) {
        // Keeps other programs from sending commands between the selection and the reads of the
        // chip data. Without chipId no transaction is started.
        const zorvak::TransactionOutcome begun = zorvak::BeginTransactionWithRecovery(card, shareMode);
        if (begun.reconnected) {
            TraceInfo("SCardBeginTransaction: card reset by another program, reconnected");
            result.activeProtocol = begun.protocol;
        }
        if (begun.result != SCARD_S_SUCCESS) {
            TraceFailedCall(begun.step == zorvak::TransactionStep::Reconnect ? "SCardReconnect" : "SCardBeginTransaction",
                            static_cast<DWORD>(begun.result));
            return fail(begun.result);
        }
        DWORD readRc = ReadSystemEf(result, &chip);
        // Ended before the read result is tested, so a failed read does not leave the card locked
        // for other programs.
        SCardEndTransaction(card, SCARD_LEAVE_CARD);
        if (readRc != 0) {
            return fail(static_cast<LONG>(readRc));
        }
    }
    if (connection) {
        *connection = result;
    }
    if (chipId) {
        *chipId = chip;
    }
    return true;
}

// One round of a removal watch that the caller repeats. *currentState carries the last seen state
// from round to round; starting it at SCARD_STATE_UNAWARE makes the first round return at once
// with the actual state.
int WatchCardRemovalRound(SCARDCONTEXT context, const char* readerName, DWORD timeoutMs, DWORD* currentState)
{
    SCARD_READERSTATEA state{};
    state.szReader = readerName;
    state.dwCurrentState = *currentState;
    const LONG rc = SCardGetStatusChangeA(context, timeoutMs, &state, 1);
    // A wait cancelled by its owner (SCardCancel) ends the round: nobody watches now.
    if (static_cast<DWORD>(rc) == SCARD_E_TIMEOUT || static_cast<DWORD>(rc) == SCARD_E_CANCELLED) {
        return CARD_STILL_PRESENT;
    }
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCall("SCardGetStatusChange", static_cast<DWORD>(rc));
        return CARD_WATCH_ERROR;
    }
    // An unavailable reader is not taken as a removed card. The state goes back to UNAWARE so that
    // the next round asks afresh, and the short pause keeps the caller's loop from spinning while
    // the reader stays away.
    if (state.dwEventState & SCARD_STATE_UNAVAILABLE) {
        TraceInfo(Format("%s (%0X)%s", "->Unavailable status (to be reset to SCARD_STATE_UNAWARE). Current ",
                         static_cast<unsigned>(*currentState), *currentState == 0 ? " SCARD_STATE_UNAWARE" : "")
                      .c_str());
        *currentState = SCARD_STATE_UNAWARE;
        Sleep(10);
        return CARD_STILL_PRESENT;
    }
    // Tested after the unavailable case, because such a reader does not report a present card
    // either and would otherwise count as a removal.
    if (!(state.dwEventState & SCARD_STATE_PRESENT)) {
        return CARD_REMOVED;
    }
    *currentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    return CARD_STILL_PRESENT;
}

// Asks through the caller's existing handle, so it speaks for that connection: a status error
// other than removal, a card reset included, also gives false.
bool IsCardStillConnected(CardConnection connection)
{
    DWORD cardState = 0;
    LONG rc = SCardStatusA(connection.cardHandle, nullptr, nullptr, &cardState, nullptr, nullptr, nullptr);
    if (static_cast<DWORD>(rc) == SCARD_W_REMOVED_CARD) {
        return false;
    }
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCallIgnored("SCardStatus", static_cast<DWORD>(rc));
        return false;
    }
    if (cardState != SCARD_ABSENT) {
        TraceInfo(Format("IsCardStillConnected return TRUE state card:%d", static_cast<int>(cardState)).c_str());
        return true;
    }
    TraceInfo("IsCardStillConnected return FALSE.");
    return false;
}

// Needs no handle or context from the caller. It opens its own, connects in shared mode and closes
// both again, so a card that someone else holds exclusively, and that therefore cannot be
// connected, is reported as absent.
bool IsCardStillConnectedEx(const char* readerName)
{
    if (!readerName) {
        return false;
    }
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCallIgnored("SCardEstablishContext", static_cast<DWORD>(rc));
        return false;
    }
    bool present = false;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rc = SCardConnectA(context, readerName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                       &protocol);
    if (rc == SCARD_S_SUCCESS) {
        DWORD cardState = 0;
        rc = SCardStatusA(card, nullptr, nullptr, &cardState, nullptr, nullptr, nullptr);
        if (static_cast<DWORD>(rc) == SCARD_W_REMOVED_CARD) {
            TraceInfo("SCardStatus ret SCARD_W_REMOVED_CARD");
        } else if (rc != SCARD_S_SUCCESS) {
            TraceFailedCallIgnored("SCardStatus", static_cast<DWORD>(rc));
        } else if (cardState != SCARD_ABSENT) {
            TraceInfo(
                Format("IsCardStillConnectedEx return TRUE state card:%d", static_cast<int>(cardState)).c_str());
            present = true;
        } else {
            TraceInfo("IsCardStillConnectedEx return FALSE.");
        }
        // Leaves the card as it was found, so that this check does not reset a session another
        // program has on it.
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    } else {
        TraceInfo("IsCardStillConnectedEx return FALSE.");
    }
    SCardReleaseContext(context);
    return present;
}

// The reset makes the card forget a verified PIN, so the next user of the card starts without it.
// The handle is not to be used afterwards.
void DisconnectCardReset(CardConnection connection)
{
    LONG rc = SCardDisconnect(connection.cardHandle, SCARD_RESET_CARD);
    // A card that someone else has already reset is in the wanted state, so this code is not
    // traced as a failure.
    if (rc != SCARD_S_SUCCESS && static_cast<DWORD>(rc) != SCARD_W_RESET_CARD) {
        TraceFailedCallIgnored("SCardDisconnect", static_cast<DWORD>(rc));
    }
    // The card work is over: the next card work of this process lets the others have their turn.
    zorvak::NoteCardLetGo();
}

// Goes by the reader names alone and opens no connection. A listing error counts as "not present".
bool IsZuz8201Present(SCARDCONTEXT context)
{
    std::vector<std::string> names;
    if (ListReaders(context, names) != SCARD_S_SUCCESS) {
        return false;
    }
    for (const auto& name : names) {
        if (name.find("ZUZ8201") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Returns -1 for missing or too small buffers, 0 for another reader and 1 for a recognised one.
// The name is checked before the escape commands go out, so that other readers do not receive
// them.
int DetectZuz8201Reader(CardConnection connection, const char* readerName, char* firmware, DWORD firmwareSize,
                        char* serial, DWORD serialSize)
{
    if (!firmware || !serial || firmwareSize < 5 || serialSize < 11) {
        return -1;
    }
    // Both texts are emptied early, so every return after this point leaves valid strings behind.
    firmware[0] = '\0';
    serial[0] = '\0';
    if (!readerName || !std::strstr(readerName, "ZUZ8201")) {
        return 0;
    }
    BYTE answer[256];
    DWORD returned = 0;
    const BYTE identity[5] = {0x03, 0x00, 0x00, 0x00, 0x00};
    LONG rc = SCardControl(connection.cardHandle, IOCTL_CCID_ESCAPE, identity, sizeof identity, answer,
                           sizeof answer, &returned);
    // The length is tested first, so the bytes compared and copied afterwards are ones the reader
    // really sent.
    if (rc != SCARD_S_SUCCESS || returned != 6 || answer[0] != 0x81 || answer[1] != 0x04 || answer[2] != 'Z' ||
        answer[3] != 'O') {
        return 0;
    }
    // The firmware text includes the two letters just checked: it is bytes 2 to 5 of the answer,
    // closed with a zero to make the required 5 characters.
    std::memcpy(firmware, answer + 2, 4);
    firmware[4] = '\0';
    const BYTE serialQuery[5] = {0x09, 0x00, 0x00, 0x00, 0x00};
    returned = 0;
    rc = SCardControl(connection.cardHandle, IOCTL_CCID_ESCAPE, serialQuery, sizeof serialQuery, answer,
                      sizeof answer, &returned);
    // The serial number is optional: of a 15-byte answer, bytes 5 to 14 are kept. Any other answer
    // leaves the text empty, and the reader is still reported as recognised.
    if (rc == SCARD_S_SUCCESS && returned == 15) {
        std::memcpy(serial, answer + 5, 10);
        serial[10] = '\0';
    }
    return 1;
}

namespace {

/// Answers of the feature request that say nothing of the reader: the request did not reach it.
bool FeatureRequestCouldNotBeAsked(DWORD rc)
{
    switch (rc) {
    case SCARD_E_SHARING_VIOLATION:
    case SCARD_E_NOT_TRANSACTED:
    case SCARD_E_TIMEOUT:
        return true;
    default:
        return false;
    }
}

} // namespace

// Returns 1 when the reader offers both PIN verification and PIN change, 0 when it does not, and
// -1 when it could not be asked. Callers rely on the difference: 0 may be remembered, -1 must not.
// The outputs are written only with 1.
int GetPINPadInfo(SCARDCONTEXT context, const char* readerName, DWORD* verifyCode, DWORD* modifyCode,
                  char* firmware5, char* serial11)
{
    if (!readerName) {
        return -1;
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rc = SCardConnectA(context, readerName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                            &protocol);
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCall(Format("SCardConnect during GetPINPadInfo (%s)", readerName).c_str(), static_cast<DWORD>(rc));
        return -1;
    }
    DWORD verify = 0;
    DWORD modify = 0;
    char firmware[6] = {};
    char serial[12] = {};
    BYTE features[512];
    DWORD returned = 0;
    rc = SCardControl(card, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, features, sizeof features, &returned);
    if (FeatureRequestCouldNotBeAsked(static_cast<DWORD>(rc))) {
        // The reader was never asked: another program holds the card in a transaction, or the
        // service did not answer in time. Like a reader that could not be connected, it is not
        // entered as a plain reader, so that it is probed again next time.
        TraceFailedCall(Format("SCardControl during GetPINPadInfo (%s)", readerName).c_str(), static_cast<DWORD>(rc));
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        return -1;
    }
    if (rc == SCARD_S_SUCCESS) {
        // The answer is a row of six-byte records, so 12 bytes hold two features and 13 cannot be
        // right. A malformed answer leaves both codes at 0 and the reader counts as plain.
        if (returned > sizeof features || returned % 6 != 0) {
            TraceInfo(Format("Inconsistent result! Bad TLV values! for reader %s", readerName).c_str());
        } else {
            for (DWORD i = 0; i < returned; i += 6) {
                if (features[i + 1] != 4) {
                    continue;
                }
                // A record is the tag, the length 4 and a control code with its high byte first.
                // Value bytes 12 34 56 78 give 0x12345678, independent of the host's byte order.
                DWORD code = (static_cast<DWORD>(features[i + 2]) << 24) | (static_cast<DWORD>(features[i + 3]) << 16) |
                             (static_cast<DWORD>(features[i + 4]) << 8) | features[i + 5];
                if (features[i] == FEATURE_VERIFY_PIN_DIRECT) {
                    verify = code;
                } else if (features[i] == FEATURE_MODIFY_PIN_DIRECT) {
                    modify = code;
                }
            }
            CardConnection connection{};
            connection.cardHandle = card;
            connection.activeProtocol = protocol;
            connection.maxReadLength = CARD_MAX_READ_LENGTH;
            // Done while the connection is still open. The result is not needed, because both
            // texts remain empty for another kind of reader.
            DetectZuz8201Reader(connection, readerName, firmware, sizeof firmware, serial, sizeof serial);
        }
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    // One code alone is not enough: a reader that can verify but not change a PIN is treated as
    // having no PIN pad.
    if (verify == 0 || modify == 0) {
        return 0;
    }
    if (verifyCode) {
        *verifyCode = verify;
    }
    if (modifyCode) {
        *modifyCode = modify;
    }
    if (firmware5) {
        CopyBounded(firmware5, 5, firmware, sizeof firmware);
    }
    if (serial11) {
        CopyBounded(serial11, 11, serial, sizeof serial);
    }
    return 1;
}

// Returns true only for a reader with both part 10 features, and writes the outputs only then.
// False covers a plain reader as well as a missing or damaged table and a failed probe, so the
// caller goes on without the PIN pad in each case.
bool LookupReaderInfo(SCARDCONTEXT context, const char* readerName, DWORD* pinPadKind, char* text261,
                      DWORD* verifyCode, DWORD* modifyCode, char* firmware5, char* serial11)
{
    if (!readerName) {
        return false;
    }
    TraceInfo(Format("-->Check reader %s", readerName).c_str());
    char name[129];
    CopyBounded(name, sizeof name, readerName, std::strlen(readerName));

    ReaderInfoTable* table = ReaderInfos;
    if (!table) {
        return false;
    }
    int count = CheckedCount(table);
    if (count < 0) {
        TraceError(Format("Reader Infos table damaged (count %d); %s used as a plain reader",
                          static_cast<int>(table->count), name)
                       .c_str());
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const ReaderInfoEntry& entry = table->entries[i];
        if (SameReaderName(entry, name)) {
            // A known plain reader is answered from the table, which spares it a new connection
            // and feature request.
            if (entry.pinPadFlag == 0) {
                return false;
            }
            CopyEntryOut(entry, pinPadKind, text261, verifyCode, modifyCode, firmware5, serial11);
            return true;
        }
    }

    if (!ReaderInfoMutex) {
        return false;
    }
    DWORD waited = WaitForSingleObject(ReaderInfoMutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        TraceFailedCall("Wait mutex for Reader Infos error", waited == WAIT_FAILED ? GetLastError() : waited);
        return false;
    }
    // The previous owner ended while holding the mutex, and this thread owns it now. It has to be
    // released, or other processes would wait forever; this call gives up, and a later one can
    // obtain the mutex normally.
    if (waited == WAIT_ABANDONED) {
        TraceFailedCall("Wait mutex for Reader Infos error", waited);
        ReleaseMutex(ReaderInfoMutex);
        return false;
    }
    TraceInfo(Format("Enter critical section for %s", name).c_str());

    bool result = false;
    // Another process may have appended while this one waited, so the slot is chosen from a fresh
    // count and its entry is not overwritten.
    count = CheckedCount(table);
    if (count < 0) {
        TraceError(Format("Reader Infos table damaged (count %d) when adding %s", static_cast<int>(table->count),
                          name)
                       .c_str());
    } else if (count >= READER_INFO_MAX_ENTRIES) {
        TraceWrite(Format(" E Max local treaders reached (%d) when adding %s", count, name).c_str());
    } else {
        // The entry is built locally and copied to the table in one piece once the probe has
        // finished, so a failed probe leaves the shared memory as it was.
        ReaderInfoEntry entry{};
        CopyBounded(entry.readerName, sizeof entry.readerName, name, sizeof name);
        DWORD verify = 0;
        DWORD modify = 0;
        char firmware[5] = {};
        char serial[11] = {};
        // Runs with the mutex held, so other processes adding a reader wait for the connection and
        // the feature request to finish. A result of -1 matches neither branch below: nothing is
        // stored and the lookup returns false.
        int probe = GetPINPadInfo(context, name, &verify, &modify, firmware, serial);
        if (probe == 0) {
            entry.pinPadFlag = 0;
            table->entries[count] = entry;
            // Written last, with release order. Raising the count before the entry is in place
            // would let a scan in another process read an unfinished slot.
            __atomic_store_n(&table->count, count + 1, __ATOMIC_RELEASE);
            TraceInfo(Format("Add reader %s (no pinpad v2)", name).c_str());
        } else if (probe == 1) {
            CopyBounded(entry.firmware, sizeof entry.firmware, firmware, sizeof firmware);
            CopyBounded(entry.serial, sizeof entry.serial, serial, sizeof serial);
            entry.pinPadFlag = 1;
            entry.verifyControlCode = verify;
            entry.modifyControlCode = modify;
            entry.pinPadKind = PINPAD_KIND_PCSC_V2;
            table->entries[count] = entry;
            __atomic_store_n(&table->count, count + 1, __ATOMIC_RELEASE);
            CopyEntryOut(entry, pinPadKind, text261, verifyCode, modifyCode, firmware5, serial11);
            TraceInfo(Format("Add reader %s (pinpad v2)", name).c_str());
            result = true;
        }
    }
    ReleaseMutex(ReaderInfoMutex);
    return result;
}

// Takes no lock, so the output is a snapshot for diagnosis. For a damaged table CheckedCount gives
// -1: the raw count is still traced, but the loop does not run and no entry is read.
void DumpReaderInfoTable()
{
    ReaderInfoTable* table = ReaderInfos;
    if (!table) {
        return;
    }
    TraceInfo(Format("Size shared mem=%d, readerInfos size=%d", static_cast<int>(READER_INFO_MAPPING_SIZE),
                     static_cast<int>(offsetof(ReaderInfoTable, unused)))
                  .c_str());
    int count = CheckedCount(table);
    TraceInfo(Format("Reader number=%d", static_cast<int>(table->count)).c_str());
    for (int i = 0; i < count; ++i) {
        char name[129];
        CopyBounded(name, sizeof name, table->entries[i].readerName, sizeof table->entries[i].readerName);
        TraceInfo(Format("   Reader %d %s", i + 1, name).c_str());
    }
}
