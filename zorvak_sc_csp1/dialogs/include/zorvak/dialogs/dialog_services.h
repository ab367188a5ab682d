// What the dialogs need from the rest of the provider: card presence, the card's data and
// checks, PIN verification and change (plain readers and PIN pads), help pages and the provider
// record's facts. The provider installs its implementation once (SetDialogServices); tests
// install scripted ones.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

struct ProviderRecord;

namespace zorvak::dialogs {

/// A card connection as the dialogs hand it on: the card handle with a transaction open and the
/// chip identity read on it. The provider maps it onto its own connection record.
struct DialogConnection {
    win::ULONG_PTR card = 0;
    win::ULONG_PTR context = 0;
    win::DWORD protocol = 0;
    std::vector<win::BYTE> chipId;
    bool open = false;
};

/// What the dialog reads from an inserted card before connecting to it for good.
struct InsertedCard {
    std::string contractType; // empty: none
    std::string cardId;       // 12 characters
    char systemByte1 = '0';   // byte 1 of the System EF
    std::string userId;       // the card's user id (13 characters); empty when it could not be read
    std::vector<win::BYTE> cardModulus; // the card's public key from its public zone; empty when unread
};

/// A reader's PIN-pad facts from the reader-information table.
struct PinPadReader {
    int kind = 0;                // 1, 2 vendor libraries, 3 PC/SC part 10
    std::string vendorLibrary;   // kinds 1 and 2
    std::string firmware;        // up to 4 characters
    std::string serial;          // up to 10 characters
    win::DWORD verifyControl = 0;
    win::DWORD modifyControl = 0;
};

/// The signed parameter set's values the dialog uses.
struct SecureParams {
    int ejectAfterSignPlainReader = 0;
    int ejectAfterSignPinPad = 0;
    int ejectAfterPaymentPlainReader = 0;
    int ejectAfterPaymentPinPad = 0;
    int isCheckAllowedReaders = 0;
    int pinPadRequired = 0;
    std::string allowedCardReaders;
    bool hasAllowedCardReaders = false;
    win::DWORD isNewlyFetched = 0;
};

class DialogServices {
public:
    virtual ~DialogServices() = default;

    // ---- readers and presence ----
    /// A watch: what one watching thread waits on. Another thread may cancel it, which ends the
    /// wait running on it at once (and the next one, should the cancel come before it). 0: no
    /// watch could be had; the waits then use one of their own.
    virtual win::ULONG_PTR OpenWatch() { return 0; }
    virtual void CancelWatch(win::ULONG_PTR) {}
    virtual void CloseWatch(win::ULONG_PTR) {}
    /// 0 card found (reader in `reader`), 1 no card yet, 2 readers unusable (`errorKey` may name
    /// "NoCardReader" or "SCardErr"). Waits at most `waitMs` on the watch.
    virtual int WaitForZorvakCardPresent(win::ULONG_PTR watch, win::DWORD waitMs, win::DWORD limitSeconds,
                                         const char* readerFilter, const char* contractType, ProviderRecord* record,
                                         std::string& reader, std::string& errorKey) = 0;
    /// One round of the removal watch on a reader: 0 card still present (the wait ran out), 1 card
    /// removed, 2 the reader cannot be watched.
    virtual int WatchCardRemoval(win::ULONG_PTR watch, const std::string& reader, win::DWORD waitMs) = 0;
    /// A reader whose name contains "ZUZ8201" is attached.
    virtual bool IsZuz8201Present() = 0;
    /// 1 when the reader is a PIN pad (facts in `pad`).
    virtual int LookupReaderInfo(const std::string& reader, PinPadReader& pad) = 0;

    // ---- the card ----
    /// 0 and the card's facts, or non-zero when the card cannot be read.
    virtual int ReadInsertedCard(const std::string& reader, InsertedCard& card) = 0;
    /// The card's CA certificate: 0 found and valid, 1 missing, 2 invalid.
    virtual int CheckCardCa(const std::string& reader, const InsertedCard& card, std::vector<win::BYTE>& caCert) = 0;
    /// 0 with the parameters, else the status (-7, -20, ...) and maybe an address in `url`.
    virtual int GetSecureParams(const InsertedCard& card, const std::vector<win::BYTE>& caCert,
                                const std::string& reader, const PinPadReader& pad, SecureParams& params,
                                std::string& url) = 0;
    /// Connects (shared) and begins a transaction: 0, 2 (no connection) or 8 (no transaction).
    virtual win::DWORD ConnectAndBegin(const std::string& reader, DialogConnection& connection) = 0;
    /// Verifies the PIN on the connection: 0 verified, 5 wrong (retries left), 6 blocked, other
    /// failure. Shows the PIN help pages itself.
    virtual win::DWORD VerifyPin(DialogConnection& connection, const char* pin, ProviderRecord* record) = 0;
    /// Replaces the verified PIN by `newPin`: 0 done.
    virtual win::DWORD ReplacePin(DialogConnection& connection, const char* newPin) = 0;
    /// Whether the card of the connection is still in its reader.
    virtual bool IsCardStillConnected(DialogConnection& connection) = 0;
    /// Whether a card is in the reader, asked on a connection of its own: the answer holds after
    /// the dialog's connection was reset by the card work.
    virtual bool IsCardInReader(const std::string& reader) = 0;
    /// Ends the transaction with a card reset; false when that fails (the thread's last error
    /// then holds the code).
    virtual bool EndTransactionReset(DialogConnection& connection) = 0;
    virtual void Release(DialogConnection& connection) = 0;

    // ---- PIN pads (one operation of the reader each) ----
    /// Results: 0 done, 1 cancelled, 2 card gone, 3 entry time ran out, 4/10 rejected,
    /// 5 wrong PIN, 6 blocked, other failure.
    virtual win::DWORD PinPadVerify(DialogConnection& connection, const PinPadReader& pad, ProviderRecord* record) = 0;
    virtual win::DWORD PinPadModify(DialogConnection& connection, const PinPadReader& pad, ProviderRecord* record) = 0;
    virtual void PinPadBeep(DialogConnection& connection, const PinPadReader& pad, int dialogKind) = 0;
    virtual void PinPadClearDisplay(DialogConnection& connection, const PinPadReader& pad) = 0;

    // ---- the provider record and help pages ----
    /// Opens the help page of an error key.
    virtual void ShowErrorKey(const char* key, const char* contractType, ProviderRecord* record) = 0;
    /// Opens an address given by the service.
    virtual void OpenAddress(const std::string& url) = 0;
    /// Opens the edition's help address of a dialog help key ("OpenModeOnLineHelp"), when one
    /// exists. Not an error: the call's extended error stays as it is.
    virtual void OpenHelp(const char* helpKey, const char* contractType) = 0;
    /// The contract type of a card already in a reader, or empty.
    virtual std::string ContractTypeOfPresentCard() = 0;
    /// The record's container name (a card id of 12 characters, or a user id of 13 or 26), or
    /// empty.
    virtual std::string ExpectedContainer(ProviderRecord* record) = 0;
    virtual bool HelpPagesSuppressed(ProviderRecord* record) = 0;
    /// Sets the process flag that keeps callers from opening their generic help page.
    virtual void SetErrorPageShown() = 0;
};

/// The services the dialogs use; never nullptr (without an installed one: no readers).
DialogServices& Services();
/// Installs the provider's services (nullptr: back to none). Not owned.
void SetDialogServices(DialogServices* services);

} // namespace zorvak::dialogs
