/*
 * Carries out the card and reader requests of the PIN dialogs on PC/SC. A dialog holds only a
 * DialogConnection; the full CardConnection behind it stays in a map by card handle, where the
 * PIN, PIN pad and release calls look it up until ForgetDialogConnection erases it. Reading an
 * inserted card also leaves its FPB record in a second map by reader name, which the CA check
 * uses, so ReadInsertedCard has to run before CheckCardCa. Each map has its own mutex, and waits
 * for a card run on a separate context, so cancelling one leaves ProviderCardContext alone.
 */
#include "card_services.h"

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "certificate_store.h"
#include "frame.h"
#include "verified_certificates.h"
#include "win/errors.h"
#include "win/shellexec.h"
#include "win/winscard.h"
#include "zorvak/card/card_data.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/pin.h"
#include "zorvak/card/provider_record.h"
#include "zorvak/card/readers.h"
#include "zorvak/card_transaction.h"
#include "zorvak/chain_check.h"
#include "zorvak/csp/provider_state.h"
#include "zorvak/dialogs/pin_dialogs.h"
#include "zorvak/trace.h"
#include "zorvak/getcert.h"
#include "zorvak/krn_config.h"

using namespace win;
using zorvak::dialogs::DialogConnection;
using zorvak::dialogs::InsertedCard;
using zorvak::dialogs::PinPadReader;
using zorvak::dialogs::SecureParams;

namespace {

/// The card connections handed to the dialogs, by card handle.
std::mutex g_connectionsLock;
// toDialog adds an entry and ForgetDialogConnection erases it. A dialog connection whose handle
// has no entry here is treated as not ours.
std::map<SCARDHANDLE, CardConnection> g_connections;

/// A PC/SC context of its own for a watching thread: the process's context stays free for the
/// card work of the calling thread, and cancelling it (SCardCancel) ends the thread's wait.
struct CardWatch {
    // Zero stands for no context; the waits check for it and answer with an error instead of
    // calling PC/SC.
    SCARDCONTEXT context = 0;
    // Set by the cancelling thread and read by the watching one, hence atomic.
    std::atomic<bool> cancelled{false};
};

/// The watch a wait runs on: the dialog's, or one made for this wait alone.
class WatchContext {
public:
    // A zero watch means the caller has none: a private one is then made here and its context
    // released by the destructor. A watch passed in still belongs to the dialog, so m_own stays
    // empty and the destructor leaves it alone.
    explicit WatchContext(ULONG_PTR watch) : m_watch(reinterpret_cast<CardWatch*>(watch))
    {
        if (m_watch)
            return;
        m_own = std::make_unique<CardWatch>();
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_own->context) != SCARD_S_SUCCESS)
            m_own->context = 0;
        m_watch = m_own.get();
    }
    ~WatchContext()
    {
        if (m_own && m_own->context)
            SCardReleaseContext(m_own->context);
    }
    SCARDCONTEXT get() const { return m_watch->context; }
    bool cancelled() const { return m_watch->cancelled.load(); }

private:
    // Points to the dialog's watch or into m_own; nothing is freed through this pointer.
    CardWatch* m_watch = nullptr;
    std::unique_ptr<CardWatch> m_own;
};

DialogConnection toDialog(const CardConnection& connection, const CardChipId& chip)
{
    DialogConnection d;
    d.card = connection.cardHandle;
    d.context = ProviderCardContext;
    d.protocol = connection.activeProtocol;
    // The chip identity travels as raw bytes; CardConnectionFromDialog turns them back into a
    // CardChipId.
    d.chipId.assign(reinterpret_cast<const BYTE*>(&chip), reinterpret_cast<const BYTE*>(&chip) + sizeof chip);
    d.open = true;
    std::lock_guard lock(g_connectionsLock);
    // Assignment overwrites an entry left under the same handle value, so a handle number used
    // again leads to the new connection.
    g_connections[connection.cardHandle] = connection;
    return d;
}

/// ConnectZorvakToken on the process's context; a context the smart-card service no longer knows
/// (it was restarted, or a reader replugged) is established again once and the connection tried
/// once more.
bool connectOnLiveContext(const std::string& reader, CardConnection* connection, CardChipId* chip)
{
    // The context of the first attempt is remembered because the renewal is told which context
    // failed; the second attempt reads ProviderCardContext again to get the renewed one.
    const SCARDCONTEXT used = ProviderCardContext;
    if (ConnectZorvakToken(used, reader.c_str(), SCARD_SHARE_SHARED, connection, chip))
        return true;
    // The error code of the failed connection is read at once, before another call can overwrite
    // it. When nothing is renewed, the first failure stands.
    if (!RenewCardContext(used, static_cast<LONG>(GetLastError())))
        return false;
    return ConnectZorvakToken(ProviderCardContext, reader.c_str(), SCARD_SHARE_SHARED, connection, chip);
}

/// Begins the transaction on a fresh connection; a card reset by another program meanwhile is
/// reconnected first. SCARD_S_SUCCESS or the failure (traced).
LONG beginOnConnection(CardConnection& connection)
{
    const zorvak::TransactionOutcome begun = zorvak::BeginTransactionWithRecovery(connection.cardHandle);
    if (begun.reconnected) {
        TraceInfo("SCardBeginTransaction: card reset by another program, reconnected");
        // After a reconnection the protocol may differ, and later card commands take it from this
        // connection.
        connection.activeProtocol = begun.protocol;
    }
    // begun.step tells which of the two calls failed, so the trace names the right one.
    if (begun.result != SCARD_S_SUCCESS)
        TraceFailedCallIgnored(begun.step == zorvak::TransactionStep::Reconnect ? "SCardReconnect"
                                                                                 : "SCardBeginTransaction",
                               static_cast<DWORD>(begun.result));
    return begun.result;
}

/// FPB records read from inserted cards, by reader, for the CA check that follows.
std::mutex g_fpbLock;
// A new successful read replaces the reader's record. A reader without an entry makes CheckCardCa
// answer 1.
std::map<std::string, std::vector<BYTE>> g_fpbOfReader;

// Answers the dialogs with the card library's functions and keeps no data of its own; what must
// outlast a call sits in the two maps above. The small result numbers agree between methods: 2 is
// no connection and 8 no transaction in both ReadInsertedCard and ConnectAndBegin.
class ProviderCardServices final : public zorvak::dialogs::DialogServices {
public:
    // The number handed out is a CardWatch pointer, and ownership goes with it until CloseWatch
    // deletes the watch. Zero means that no context could be established; a wait that is given
    // zero makes a watch of its own.
    ULONG_PTR OpenWatch() override
    {
        auto watch = std::make_unique<CardWatch>();
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &watch->context) != SCARD_S_SUCCESS)
            return 0;
        return reinterpret_cast<ULONG_PTR>(watch.release());
    }

    void CancelWatch(ULONG_PTR watch) override
    {
        auto* w = reinterpret_cast<CardWatch*>(watch);
        if (!w)
            return;
        // The flag goes first: SCardCancel ends a wait that is already running, while a wait begun
        // later sees the flag on entry and returns without blocking.
        w->cancelled = true;
        SCardCancel(w->context);
    }

    // Deletes the watch, so no thread may still be waiting on it: cancel, let the waiting thread
    // return, then close.
    void CloseWatch(ULONG_PTR watch) override
    {
        auto* w = reinterpret_cast<CardWatch*>(watch);
        if (!w)
            return;
        SCardReleaseContext(w->context);
        delete w;
    }

    // Waits on the watch's context, so CancelWatch can end it. The reader name is set only when a
    // card was found, and errorKey only when the context is missing or the library gives a key;
    // otherwise both keep what the caller put there.
    int WaitForZorvakCardPresent(ULONG_PTR watch, DWORD waitMs, DWORD limitSeconds, const char* readerFilter,
                                 const char* contractType, ProviderRecord* record, std::string& reader,
                                 std::string& errorKey) override
    {
        WatchContext context(watch);
        if (!context.get()) {
            errorKey = ERRKEY_SCARD_ERR;
            return CARD_WAIT_ERROR;
        }
        // A wait cancelled before it began counts as no card found, not as an error.
        if (context.cancelled())
            return CARD_WAIT_NOT_FOUND;
        SCARD_READERSTATEA state{};
        const char* key = nullptr;
        int rc = ::WaitForZorvakCardPresent(context.get(), waitMs, limitSeconds, readerFilter, contractType, record,
                                            &state, &key);
        if (rc == CARD_WAIT_FOUND && state.szReader) {
            reader = state.szReader;
        }
        // The reader name is allocated by the search and freed here whatever the result, after its
        // text has been copied.
        if (state.szReader)
            std::free(const_cast<char*>(state.szReader));
        if (key)
            errorKey = key;
        return rc;
    }

    // Works in two rounds: the first passes a wait of 0 and records the reader's state in current,
    // the second waits up to waitMs for a change from that state.
    int WatchCardRemoval(ULONG_PTR watch, const std::string& reader, DWORD waitMs) override
    {
        WatchContext context(watch);
        if (!context.get())
            return CARD_WATCH_ERROR;
        // A cancel is reported as a card still present, so that it is not mistaken for a removal.
        if (context.cancelled())
            return CARD_STILL_PRESENT;
        // The reader's state now, then a wait for its change.
        DWORD current = SCARD_STATE_UNAWARE;
        int rc = WatchCardRemovalRound(context.get(), reader.c_str(), 0, &current);
        // An answer other than still present is final. A state that is still SCARD_STATE_UNAWARE
        // gives the second round nothing to compare with, and PC/SC answers at once for that value
        // instead of waiting.
        if (rc != CARD_STILL_PRESENT || current == SCARD_STATE_UNAWARE)
            return rc;
        return WatchCardRemovalRound(context.get(), reader.c_str(), waitMs, &current);
    }

    bool IsZuz8201Present() override
    {
        // The first question of every dialog: the process's context is made live here.
        RenewStaleCardContext();
        // The leading :: reaches the card library's function; without it, name lookup would stop
        // at this method.
        return ::IsZuz8201Present(ProviderCardContext);
    }

    // Answers 1 with pad filled, or 0 with pad untouched when the look-up fails.
    int LookupReaderInfo(const std::string& reader, PinPadReader& pad) override
    {
        DWORD kind = 0, verify = 0, modify = 0;
        // The buffers hold 260, 4 and 10 characters plus a terminator, and start zeroed so that a
        // field left unwritten becomes an empty string.
        char text[261] = {};
        char firmware[5] = {};
        char serial[11] = {};
        if (!::LookupReaderInfo(ProviderCardContext, reader.c_str(), &kind, text, &verify, &modify, firmware, serial))
            return 0;
        pad.kind = static_cast<int>(kind);
        pad.vendorLibrary = text;
        pad.firmware = firmware;
        pad.serial = serial;
        pad.verifyControl = verify;
        pad.modifyControl = modify;
        return 1;
    }

    // Reads what the dialog needs inside one transaction, lets the card go without a reset and
    // fills the result from the copies. Answers 0, 2 for no connection, 8 for no transaction and 3
    // for an unreadable FPB record. The user id and the card's key are optional: failing to read
    // them does not change the answer.
    int ReadInsertedCard(const std::string& reader, InsertedCard& card) override
    {
        CardConnection connection{};
        CardChipId chip{};
        if (!connectOnLiveContext(reader, &connection, &chip)) {
            TraceError("Failed to connect to the card");
            return 2;
        }
        if (beginOnConnection(connection) != SCARD_S_SUCCESS) {
            TraceError("Failed SCardBeginTransaction in GetContractTypeForInsertedButNotYetConnectedCard()");
            DisconnectCardReset(connection);
            return 8;
        }
        BYTE fpb[FPB_RECORD_LENGTH] = {};
        DWORD rc = ReadFpbEf(connection, fpb);
        char uid[UID_LENGTH + 1] = {};
        // The user id tells the card of a container named by a user id; without it the card data
        // check after the PIN decides.
        if (rc == 0 && ReadCardUid(connection, uid) != 0)
            uid[0] = '\0';
        // The card's key: a certificate the parameter-set exchange brings must be of it.
        CardUserPublicKey key{};
        // A modulus of length zero counts as no key, and cardModulus then stays as the caller
        // passed it.
        if (rc == 0 && ReadCardUserPublicKey(connection, &key) == 0 && key.modulusLength > 0)
            card.cardModulus.assign(key.modulus, key.modulus + key.modulusLength);
        // The card is released before the results are judged, so the good and the failing path
        // both leave it free for other programs.
        SCardEndTransaction(connection.cardHandle, SCARD_LEAVE_CARD);
        SCardDisconnect(connection.cardHandle, SCARD_LEAVE_CARD);
        if (rc != 0)
            return 3;
        {
            std::lock_guard lock(g_fpbLock);
            g_fpbOfReader[reader].assign(fpb, fpb + sizeof fpb);
        }
        // The card id is a fixed field that need not end in a zero byte, so strnlen stops at
        // CARD_ID_LENGTH at the latest.
        card.cardId.assign(reinterpret_cast<const char*>(fpb + FPB_OFFSET_CARD_ID),
                           strnlen(reinterpret_cast<const char*>(fpb + FPB_OFFSET_CARD_ID), CARD_ID_LENGTH));
        card.userId = uid;
        // Byte 1 of the System EF: the chip byte A of the chip identity.
        card.systemByte1 = static_cast<char>(chip.chipA);
        char* contract = nullptr;
        // Without a trusted CA for the card GetContractTypeForFpb answers false; contractType is
        // then left as it was and the read still counts as successful.
        if (GetContractTypeForFpb(fpb, &contract) && contract)
            card.contractType = contract;
        std::free(contract);
        return 0;
    }

    // Works from the FPB record kept by ReadInsertedCard and does not go to the card again. 0 is a
    // CA certificate that passed the check, 1 no kept record or no such CA in the root store, 2 a
    // CA certificate that was refused; with 2, caCert is filled all the same.
    int CheckCardCa(const std::string& reader, const InsertedCard&, std::vector<BYTE>& caCert) override
    {
        std::vector<BYTE> fpb;
        {
            std::lock_guard lock(g_fpbLock);
            auto it = g_fpbOfReader.find(reader);
            if (it == g_fpbOfReader.end())
                return 1;
            // Copied under the lock, so that the store search and the certificate check run
            // without holding it.
            fpb = it->second;
        }
        BYTE* der = nullptr;
        DWORD length = 0;
        if (!FindCaCertInRootStore(fpb.data() + FPB_OFFSET_CA_HASH, &der, &length))
            return 1;
        caCert.assign(der, der + length);
        std::free(der);
        const DWORD rc = VerifyCardCertificate(caCert.data(), static_cast<DWORD>(caCert.size()), nullptr, nullptr);
        return rc == 0 ? 0 : 2;
    }

    int GetSecureParams(const InsertedCard& card, const std::vector<BYTE>& caCert, const std::string& reader,
                        const PinPadReader& pad, SecureParams& params, std::string& url) override
    {
        // The card's signed parameter set, refreshed from the service when it is due.
        KRNSecureParams krn;
        int error = 0;
        url.clear();
        if (!GetKRNSecureParams(card.cardId.c_str(), caCert.data(), static_cast<DWORD>(caCert.size()), reader.c_str(),
                                pad.firmware.c_str(), pad.serial.c_str(), &krn, &url, &error, card.cardModulus.data(),
                                static_cast<DWORD>(card.cardModulus.size()))) {
            // An address that fails the https test is dropped here, so the dialog does not get it.
            if (!GcIsHttpsAddress(url.c_str()))
                url.clear();
            // A failure without a code of its own becomes -1, because 0 would read as success.
            return error != 0 ? error : -1;
        }
        params = DialogSecureParams(krn);
        return 0;
    }

    // On success the transaction stays open and the connection is in the map. The caller then has
    // to call Release, or take the card over and call ForgetDialogConnection. On 2 or 8 the output
    // is untouched.
    DWORD ConnectAndBegin(const std::string& reader, DialogConnection& connection) override
    {
        CardConnection card{};
        CardChipId chip{};
        if (!connectOnLiveContext(reader, &card, &chip))
            return 2;
        if (beginOnConnection(card) != SCARD_S_SUCCESS) {
            // The card is connected although the transaction failed, and no dialog connection
            // refers to it yet, so it has to be closed here.
            DisconnectCardReset(card);
            return 8;
        }
        connection = toDialog(card, chip);
        return 0;
    }

    // Turns the dialog's handle back into the full CardConnection first. A connection that is not
    // in the map gives PINPAD_OTHER_ERROR, and no PIN goes to the card.
    DWORD VerifyPin(DialogConnection& connection, const char* pin, ProviderRecord* record) override
    {
        CardConnection card{};
        if (!CardConnectionFromDialog(connection, &card, nullptr))
            return PINPAD_OTHER_ERROR;
        return static_cast<DWORD>(VerifyPinOnCard(card, record, pin));
    }

    DWORD ReplacePin(DialogConnection& connection, const char* newPin) override
    {
        CardConnection card{};
        if (!CardConnectionFromDialog(connection, &card, nullptr))
            return PINPAD_OTHER_ERROR;
        return static_cast<DWORD>(ReplacePinOnCard(card, newPin));
    }

    bool IsCardStillConnected(DialogConnection& connection) override
    {
        CardConnection card{};
        // A connection that is not in the map counts as gone, without asking the card.
        return CardConnectionFromDialog(connection, &card, nullptr) && ::IsCardStillConnected(card);
    }

    bool IsCardInReader(const std::string& reader) override { return IsCardStillConnectedEx(reader.c_str()); }

    // Resetting the card makes it forget the verified PIN. Only the transaction ends: the handle
    // stays connected and in the map until Release.
    bool EndTransactionReset(DialogConnection& connection) override
    {
        if (!connection.open)
            return false;
        const LONG rc = SCardEndTransaction(static_cast<SCARDHANDLE>(connection.card), SCARD_RESET_CARD);
        if (rc != SCARD_S_SUCCESS)
            SetLastError(static_cast<DWORD>(rc)); // the caller's failed-call line tells it
        return rc == SCARD_S_SUCCESS;
    }

    // The order matters: the look-up needs the map entry, so the card is disconnected before the
    // entry goes. Once it is gone, a second Release with the same handle finds nothing to
    // disconnect.
    void Release(DialogConnection& connection) override
    {
        CardConnection card{};
        if (CardConnectionFromDialog(connection, &card, nullptr))
            DisconnectCardReset(card);
        ForgetDialogConnection(connection);
        connection = DialogConnection{};
    }

    // pad.kind picks the path: 1 and 2 go through the vendor's library, any other value through
    // the reader's control code verifyControl. A new kind therefore needs its own branch before
    // the fall-through.
    DWORD PinPadVerify(DialogConnection& connection, const PinPadReader& pad, ProviderRecord* record) override
    {
        CardConnection card{};
        if (!CardConnectionFromDialog(connection, &card, nullptr))
            return PINPAD_OTHER_ERROR;
        if (pad.kind == 1)
            return static_cast<DWORD>(PinPadSpeVerifyPin(card, pad.vendorLibrary.c_str()));
        if (pad.kind == 2)
            return static_cast<DWORD>(PinPadSprVerifyPin(card, ProviderCardContext, pad.vendorLibrary.c_str()));
        DWORD tries = 0;
        // The count in tries is not passed on; the dialog gets the result code only.
        return static_cast<DWORD>(PINpadV2_Verif(card, pad.verifyControl, record, &tries));
    }

    // The same choice by pad.kind as in PinPadVerify, but the fall-through takes modifyControl,
    // the control code for changing the PIN instead of checking it.
    DWORD PinPadModify(DialogConnection& connection, const PinPadReader& pad, ProviderRecord* record) override
    {
        CardConnection card{};
        if (!CardConnectionFromDialog(connection, &card, nullptr))
            return PINPAD_OTHER_ERROR;
        if (pad.kind == 1)
            return static_cast<DWORD>(PinPadSpeChangePin(card, pad.vendorLibrary.c_str()));
        if (pad.kind == 2)
            return static_cast<DWORD>(PinPadSprChangePin(card, ProviderCardContext, pad.vendorLibrary.c_str()));
        DWORD tries = 0;
        return static_cast<DWORD>(PINpadV2_Change(card, pad.modifyControl, record, &tries));
    }

    void PinPadBeep(DialogConnection& connection, const PinPadReader&, int) override
    {
        // The handle alone is enough here, so only the open flag is tested and the map is not
        // asked.
        if (connection.open)
            PinPadSendBeep(static_cast<SCARDHANDLE>(connection.card));
    }

    void PinPadClearDisplay(DialogConnection& connection, const PinPadReader&) override
    {
        if (connection.open)
            ::PinPadClearDisplay(static_cast<SCARDHANDLE>(connection.card));
    }

    void ShowErrorKey(const char* key, const char* contractType, ProviderRecord* record) override
    {
        // HELP_NO_CARD is a marker, not a connection; contractTypeOfCardOrReader gives no type for
        // it and reads no card.
        ShowErrorHelp(key, HELP_NO_CARD, contractType, record);
    }

    void OpenAddress(const std::string& url) override
    {
        ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }

    void OpenHelp(const char* helpKey, const char* contractType) override
    {
        char url[521] = {};
        // A missing address and an empty one are treated alike: a trace line and no page.
        if (!FindHelpUrl(url, helpKey, contractType) || url[0] == '\0') {
            TraceInfoF("No help address for %s", helpKey);
            return;
        }
        ShellExecuteA(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL);
    }

    // Runs a complete ReadInsertedCard on the reader found, which also refreshes the FPB record
    // kept for that reader. The text is empty when no card is found, the read fails or the type
    // stays unknown.
    std::string ContractTypeOfPresentCard() override
    {
        SCARD_READERSTATEA state{};
        std::string contract;
        if (LocateZorvakCard(ProviderCardContext, nullptr, &state) == CARD_WAIT_FOUND && state.szReader) {
            InsertedCard card;
            if (ReadInsertedCard(state.szReader, card) == 0)
                contract = card.contractType;
        }
        if (state.szReader)
            std::free(const_cast<char*>(state.szReader));
        return contract;
    }

    std::string ExpectedContainer(ProviderRecord* record) override
    {
        if (!record || !record->containerName)
            return {};
        return record->containerName;
    }

    bool HelpPagesSuppressed(ProviderRecord* record) override { return record && record->suppressHelpPages != 0; }

    void SetErrorPageShown() override { ErrorPageShown = 1; }
};

// Has static lifetime, so the pointer given to the dialogs holds as long as the library is loaded;
// RemoveCardServices has to take it back before that ends.
ProviderCardServices g_services;

} // namespace

void InstallCardServices()
{
    zorvak::dialogs::SetDialogServices(&g_services);
    zorvak::dialogs::SetDialogModule(ProviderModule);
}

void RemoveCardServices()
{
    zorvak::dialogs::SetDialogServices(nullptr);
}

bool CardConnectionFromDialog(const DialogConnection& dialog, CardConnection* connection, CardChipId* chipId)
{
    if (!dialog.open)
        return false;
    {
        std::lock_guard lock(g_connectionsLock);
        auto it = g_connections.find(static_cast<SCARDHANDLE>(dialog.card));
        if (it == g_connections.end())
            return false;
        // The caller gets a copy, so a change it makes to its connection does not reach the map.
        if (connection)
            *connection = it->second;
    }
    if (chipId) {
        std::memset(chipId, 0, sizeof *chipId);
        // At most the size of CardChipId is copied: a shorter byte string leaves the rest zero, a
        // longer one is cut.
        std::memcpy(chipId, dialog.chipId.data(), std::min(dialog.chipId.size(), sizeof *chipId));
    }
    return true;
}

void ForgetDialogConnection(const DialogConnection& dialog)
{
    std::lock_guard lock(g_connectionsLock);
    // Only the entry goes. The card handle is not disconnected, which is left to whoever took it
    // over, and an unknown handle changes nothing.
    g_connections.erase(static_cast<SCARDHANDLE>(dialog.card));
}

// Copies field by field, so a parameter that the dialogs newly need must be added here as well, or
// it keeps the default of SecureParams.
SecureParams DialogSecureParams(const KRNSecureParams& krn)
{
    SecureParams params;
    params.ejectAfterSignPlainReader = krn.ejectAfterSignPlainReader;
    params.ejectAfterSignPinPad = krn.ejectAfterSignPinPad;
    params.ejectAfterPaymentPlainReader = krn.ejectAfterPaymentPlainReader;
    params.ejectAfterPaymentPinPad = krn.ejectAfterPaymentPinPad;
    params.isCheckAllowedReaders = krn.isCheckAllowedReaders;
    params.pinPadRequired = krn.pinPadRequired;
    params.allowedCardReaders = krn.allowedCardReaders;
    params.hasAllowedCardReaders = krn.hasAllowedCardReaders;
    params.isNewlyFetched = static_cast<DWORD>(krn.isNewlyFetched);
    return params;
}
