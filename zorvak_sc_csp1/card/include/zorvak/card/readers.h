// Readers: finding, waiting for and connecting the maker's card, presence checks, and the table
// of readers probed for PC/SC v2 PIN-pad features, shared by the processes of the session.
#pragma once

#include "win/types.h"
#include "win/winscard.h"
#include "zorvak/card/card_layout.h"

struct ProviderRecord;

// ---- shared reader table ------------------------------------------------------------------------
inline constexpr const char* READER_INFO_MAPPING_NAME = "ZOR_ppr";
inline constexpr const char* READER_INFO_MUTEX_NAME = "Global\\ZOR_ReaderInfosMutex";
inline constexpr const char* READER_INFO_MUTEX_LOCAL_NAME = "ZOR_ReaderInfosMutex";
inline constexpr win::DWORD READER_INFO_MAPPING_SIZE = 4096;
inline constexpr int READER_INFO_MAX_ENTRIES = 10;
inline constexpr win::DWORD PINPAD_KIND_PCSC_V2 = 3;

struct ReaderInfoEntry {
    char firmware[5];       // zero-terminated, at most 4 characters
    char serial[11];        // zero-terminated, at most 10 characters
    win::DWORD pinPadFlag;  // 1 PC/SC v2 PIN pad, 0 none
    char readerName[128];   // zero-terminated
    char reserved[64];      // never written
    win::DWORD pinPadKind;  // 3 = PC/SC v2 PIN pad
    win::DWORD verifyControlCode; // FEATURE_VERIFY_PIN_DIRECT
    win::DWORD modifyControlCode; // FEATURE_MODIFY_PIN_DIRECT
};
static_assert(sizeof(ReaderInfoEntry) == 224);

struct ReaderInfoTable {
    win::LONG count; // entries in use, 0 to 10
    ReaderInfoEntry entries[READER_INFO_MAX_ENTRIES];
    win::BYTE unused[1852];
};
static_assert(sizeof(ReaderInfoTable) == READER_INFO_MAPPING_SIZE);
static_assert(offsetof(ReaderInfoTable, unused) == 2244);

/// The process's view of the shared table and its mutex, set by the provider's start-up
/// (both null when the table is not available: every reader is then a plain reader).
extern ReaderInfoTable* ReaderInfos;
extern win::HANDLE ReaderInfoMutex;

// ---- results ------------------------------------------------------------------------------------
inline constexpr int CARD_WAIT_FOUND = 0;
inline constexpr int CARD_WAIT_NOT_FOUND = 1;
inline constexpr int CARD_WAIT_ERROR = 2;

/// Waits for one of the maker's cards (see readers.cpp). `state` receives the reader state with
/// a malloc'ed copy of the reader name in szReader (the caller frees it with std::free).
/// Returns 0 found, 1 no card, 2 error (`errorKey` then "NoCardReader" or "SCardErr").
int WaitForZorvakCardPresent(win::SCARDCONTEXT context, win::DWORD timeoutMs, win::DWORD removalWaitSeconds,
                             const char* readerName, const char* wrongCardText, ProviderRecord* record,
                             win::SCARD_READERSTATEA* state, const char** errorKey);
/// The same search once, without waiting: 0 found, 1 not found (or a 512-bit card), 2 error.
int LocateZorvakCard(win::SCARDCONTEXT context, const char* readerName, win::SCARD_READERSTATEA* state);
/// Results of a round of the removal watch.
inline constexpr int CARD_STILL_PRESENT = 0;
inline constexpr int CARD_REMOVED = 1;
inline constexpr int CARD_WATCH_ERROR = 2;
/// One round of the removal watch of a reader: waits at most `timeoutMs` for a change from
/// `*currentState` (SCARD_STATE_UNAWARE at first: the answer then comes at once). A reader that
/// reports SCARD_STATE_UNAVAILABLE is no removal: the watch starts again from
/// SCARD_STATE_UNAWARE. 0 still present (or the wait ran out), 1 removed, 2 error.
int WatchCardRemovalRound(win::SCARDCONTEXT context, const char* readerName, win::DWORD timeoutMs,
                          win::DWORD* currentState);
/// Connects (T=0 or T=1), tells the card type and optionally reads the chip identity.
/// The output is written only on success.
bool ConnectZorvakToken(win::SCARDCONTEXT context, const char* readerName, win::DWORD shareMode,
                        CardConnection* connection, CardChipId* chipId);
bool IsCardStillConnected(CardConnection connection);
bool IsCardStillConnectedEx(const char* readerName);
void DisconnectCardReset(CardConnection connection);
/// True when one of the first ten reader names contains "ZUZ8201".
bool IsZuz8201Present(win::SCARDCONTEXT context);

/// True when the reader is a PC/SC v2 PIN pad; outputs (each optional) filled then: PIN-pad
/// kind, the reserved text (261 bytes), the two control codes, firmware (5) and serial (11).
bool LookupReaderInfo(win::SCARDCONTEXT context, const char* readerName, win::DWORD* pinPadKind, char* text261,
                      win::DWORD* verifyCode, win::DWORD* modifyCode, char* firmware5, char* serial11);
/// 1 both PIN features present, 0 not a v2 PIN pad, -1 the reader could not be connected.
int GetPINPadInfo(win::SCARDCONTEXT context, const char* readerName, win::DWORD* verifyCode,
                  win::DWORD* modifyCode, char* firmware5, char* serial11);
void DumpReaderInfoTable();

/// Identity of the maker's ZUZ8201 reader through its escape commands: -1 buffers too small
/// (firmware < 5, serial < 11), 0 not such a reader or no identity, 1 identified.
int DetectZuz8201Reader(CardConnection connection, const char* readerName, char* firmware,
                        win::DWORD firmwareSize, char* serial, win::DWORD serialSize);
