// The agent's own access to the maker's cards: one search over the session's readers (with the
// PIN-pad reader preference), the wait for a card's removal, the connection and the FPB record.
// Card names, ATR rules and the command exchange are the card layer's.
#pragma once

#include <string>

#include "win/types.h"
#include "win/winscard.h"
#include "zorvak/card/card_layout.h"

namespace zorvak {

/// One row of the agent's PIN-pad reader models (388 bytes).
struct PinPadReaderRow {
    win::WCHAR readerName[128];   // as the smart-card service names the reader, zero-terminated
    win::WCHAR driverLibrary[64]; // file name of the reader's driver library, zero-terminated
    win::DWORD number;            // 1 in the one row; not read
};
static_assert(sizeof(PinPadReaderRow) == 388);

/// The PIN-pad reader models the agent prefers: exactly one row.
const PinPadReaderRow* PinPadReaderTable(std::size_t* rows);

/// HKLM SuiteKey value that switches the PIN-pad preference off when non-zero.
inline constexpr const char* kNoPinPadReadersValue = "NoPINpadReaders";

/// Results of the searches and waits.
inline constexpr int CARD_FOUND = 0;
inline constexpr int CARD_NONE = 1;
inline constexpr int CARD_SEARCH_ERROR = 2;

/// The name a reader has on the system it runs on, compared with the table's names: the smart-card
/// service here numbers its readers with two hexadecimal bytes (" 02 00"), the table with the
/// instance number the readers' own system gives (" 2"). Other names are kept as they are.
win::WString InstanceNamedReader(win::WStringView listed);

/// Looks for one of the maker's cards in the watched readers (all, or the one named) and waits
/// for one up to `timeoutMs`. CARD_FOUND with `found` filled (its szReader a heap copy the caller
/// frees with std::free, its current state the event state), CARD_NONE, or CARD_SEARCH_ERROR.
/// A 512-bit card is refused; with `n` not 0 the search then waits up to (n + 1) s for that
/// reader to change.
int WaitForZorvakCardPresent(win::SCARDCONTEXT context, win::DWORD timeoutMs, win::DWORD n,
                             const win::WCHAR* readerName, win::SCARD_READERSTATEW* found);

/// Waits up to `timeoutMs` for the card of `state` to go: CARD_FOUND (0) when it was removed,
/// CARD_NONE (1) while it is still there (the state updated), CARD_SEARCH_ERROR (2).
int ZOR_WaitForCardRemoval(win::SCARDCONTEXT context, win::DWORD timeoutMs, win::SCARD_READERSTATEW* state);

/// Connects to the card in the reader (ANSI name) in `shareMode`: card type 14 for the 68K card,
/// 12 for every other. With `chipId`, the System EF is read as well. True when connected.
bool ConnectZorvakToken(win::SCARDCONTEXT context, const char* readerName, win::DWORD shareMode,
                        CardConnection* connection, CardChipId* chipId);

/// SELECT of the FPB EF and READ BINARY of its first 112 bytes; the first 40 go to `fpb40`.
/// 0 or the first failing command's result.
win::DWORD ReadFpbRecord(const CardConnection& connection, win::BYTE* fpb40);

/// Disconnects, leaving the card in place and not reset.
void CardDisconnectLeave(const CardConnection& connection);

} // namespace zorvak
