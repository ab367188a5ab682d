// Card sessions (PIN entry and the PIN-protected card data, for the certificate retrieval, the
// public key and the card data) and reads of the card's public zone without a PIN.
#include <cstdlib>
#include <cstring>

#include "card_operations.h"
#include "card_services.h"
#include "certificate_store.h"
#include "entry_common.h"
#include "win/winscard.h"
#include "zorvak/card/card_data.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/readers.h"
#include "zorvak/csp/provider_state.h"
#include "zorvak/dialogs/pin_dialogs.h"

using namespace win;

namespace {

/// The session's card work once the PIN is verified: card data and, but for the card data
/// alone, the renewal step. The card transaction is open.
DWORD sessionOnCard(ProviderRecord* record, DWORD operation, DWORD keySpec, const std::vector<BYTE>& caCertificate,
                    bool renewalSkipped)
{
    // The PIN-protected data come first because the key check below looks at record->sPinProt; a
    // failed read ends the session before that.
    if (DWORD rc = GetPinProtectedData(keySpec, record, operation); rc != 0)
        return rc;
    if (record->sPinProt.userKeyAbsent) {
        TraceError("No available active keypair");
        return NTE_KEYSET_NOT_DEF;
    }
    // Card data alone are complete at this point. renewalSkipped is true when the PIN dialog
    // reported a refresh to RunCardSession; CardSessionCallback passes false.
    if (operation == CARD_SESSION_CARD_DATA || renewalSkipped)
        return 0;
    BYTE* certificate = nullptr;
    DWORD certificateLength = 0;
    DWORD rc = RenewClientCertificate(record, caCertificate, operation, &certificate, &certificateLength);
    // Only the result of the renewal counts here. The certificate copy is not used and is freed at
    // once.
    std::free(certificate);
    return rc;
}

/// Reads the FPB record and checks the CA of the card on an open connection; the connection is
/// closed leaving the card. 0, the read's code, CRYPT_E_NOT_FOUND or SEC_E_CERT_UNKNOWN; `step`
/// tells which (1 FPB, 2 no CA certificate, 3 CA certificate refused).
DWORD readZoneOn(const CardConnection& connection, BYTE* fpbRecord, CertInfoRecord* caInfo, BYTE** caCert,
                 DWORD* caCertLength, int* step, CardUserPublicKey* cardKey = nullptr)
{
    DWORD rc = ReadFpbEf(connection, fpbRecord);
    // The card's key is optional: when it cannot be read it is zeroed, and the zone read goes on.
    // A modulusLength of 0 then tells the caller that there is no key.
    if (rc == 0 && cardKey != nullptr && ReadCardUserPublicKey(connection, cardKey) != 0)
        *cardKey = CardUserPublicKey{};
    // The card is released before the CA is searched and checked, because those steps need only
    // the copied record.
    SCardEndTransaction(connection.cardHandle, SCARD_LEAVE_CARD);
    SCardDisconnect(connection.cardHandle, SCARD_LEAVE_CARD);
    if (rc != 0) {
        *step = 1;
        return rc;
    }
    if (!FindCaCertInRootStore(fpbRecord + FPB_OFFSET_CA_HASH, caCert, caCertLength)) {
        TraceError("CA certificate not found in the local store");
        *step = 2;
        return static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    rc = VerifyCertificate(&PROVIDER_TRACE_LOG, *caCert, *caCertLength, false, nullptr, 0, nullptr, nullptr, caInfo);
    if (rc != 0) {
        TraceFailedCall("ZorScCspVerifyCertificate(CA certif)", rc);
        // A refused certificate is not handed out: it is freed and the outputs are cleared, so
        // that a caller who frees them does not free the same memory again.
        std::free(*caCert);
        *caCert = nullptr;
        *caCertLength = 0;
        *step = 3;
        return CODE_SEC_E_CERT_UNKNOWN;
    }
    return 0;
}

/// Looks once for a card (in the named reader or any) and connects to it with a transaction.
/// 0 with the reader and connection, else non-zero with the status of CertificateResult.
int LocateAndConnectCard(const char* readerName, std::string* reader, CardConnection* connection, LONG* status)
{
    SCARD_READERSTATEA state{};
    const char* errorKey = nullptr;
    RenewStaleCardContext();
    int found = WaitForZorvakCardPresent(ProviderCardContext, 0, 0, readerName, nullptr, nullptr, &state, &errorKey);
    // The name is copied before its buffer is freed, because the connection below still needs it.
    std::string name = state.szReader ? state.szReader : "";
    if (state.szReader)
        std::free(const_cast<char*>(state.szReader));
    // The status tells the failures apart: -13 is no card, -3 no card reader, -2 another failure
    // of the search and -1 a card that could not be connected.
    if (found == CARD_WAIT_NOT_FOUND) {
        *status = -13;
        return 1;
    }
    if (found != CARD_WAIT_FOUND) {
        if (errorKey) {
            *status = std::strcmp(errorKey, ERRKEY_NO_CARD_READER) == 0 ? -3 : -2;
            TraceErrorF("WaitForZorvakCardPresent failed [%d:%s]", found, errorKey);
            ErrorPageShown = 1;
        } else {
            *status = -2;
            TraceErrorF("WaitForZorvakCardPresent failed [%d]", found);
        }
        return 1;
    }
    zorvak::dialogs::DialogConnection dialog;
    if (zorvak::dialogs::ConnectAndBegin(name, dialog) != 0 ||
        !CardConnectionFromDialog(dialog, connection, nullptr)) {
        *status = -1;
        return 1;
    }
    // The caller disconnects this card itself, so the entry must not stay in the map under a
    // handle that will soon be closed.
    ForgetDialogConnection(dialog);
    *reader = name;
    *status = 0;
    return 0;
}

} // namespace

// Asks for a card with the intro dialog and reads its zone through readZoneOn, which closes the
// connection whether or not the read succeeds. Answer 1 is a cancel and 2 a silent context; any
// other non-zero answer, or a connection that is not in the map, gives NTE_BAD_KEYSET. On failure
// caCert is null.
DWORD ReadCardPublicZone(ProviderRecord* record, HCRYPTPROV, DWORD, const char* contractType, BYTE* fpbRecord,
                         CertInfoRecord* caInfo, BYTE** caCert, DWORD* caCertLength)
{
    *caCert = nullptr;
    *caCertLength = 0;
    std::string reader;
    zorvak::dialogs::DialogConnection dialog;
    int answer = zorvak::dialogs::IntroDialog(record, contractType, record->readerName, record->silent != 0, &reader,
                                              &dialog);
    if (answer == 1)
        return ERROR_CANCELLED;
    if (answer == 2) {
        TraceError("CSP not authorized to display the intro box because of CRYPT_SILENT specified");
        return NTE_SILENT_CONTEXT;
    }
    CardConnection connection{};
    if (answer != 0 || !CardConnectionFromDialog(dialog, &connection, nullptr))
        return NTE_BAD_KEYSET;
    // From here on readZoneOn owns the handle, and the map must not keep it.
    ForgetDialogConnection(dialog);
    int step = 0;
    return readZoneOn(connection, fpbRecord, caInfo, caCert, caCertLength, &step);
}

// Reads the same zone without a dialog: it looks once for a card and reports a failure twice, as
// the return code and as a finer status.
DWORD ReadCardPublicZoneQuiet(ProviderRecord* record, HCRYPTPROV, DWORD, BYTE* fpbRecord, CertInfoRecord* caInfo,
                              BYTE** caCert, DWORD* caCertLength, LONG* status, CardUserPublicKey* cardKey)
{
    *caCert = nullptr;
    *caCertLength = 0;
    std::string reader;
    CardConnection connection{};
    if (LocateAndConnectCard(record->readerName, &reader, &connection, status) != 0)
        return NTE_BAD_KEYSET;
    int step = 0;
    DWORD rc = readZoneOn(connection, fpbRecord, caInfo, caCert, caCertLength, &step, cardKey);
    // The step of readZoneOn is the index: 0 gives 0, an unreadable FPB record (1) gives -6, a
    // missing CA certificate (2) gives -10 and a refused one (3) gives -14. A new step needs a new
    // entry here.
    static const LONG statuses[] = {0, -6, -10, -14};
    *status = statuses[step];
    return rc;
}

// Does the session's work on the card that the dialog holds, with the connection taken from
// DialogCardHold. It ends the transaction but does not disconnect the card.
DWORD CardSessionCallback(PostProcessRecord* record)
{
    DialogCardHold hold(record);
    if (!hold.held)
        return NTE_FAIL;
    DWORD rc = sessionOnCard(record->provider, record->operation, record->keySpec, record->dialog.caCertificate, false);
    // The reset makes the card forget the verified PIN. A failure to end the transaction is
    // reported only after a successful session, so it does not hide an earlier error.
    if (SCardEndTransaction(hold.connection.cardHandle, SCARD_RESET_CARD) != SCARD_S_SUCCESS && rc == 0)
        rc = NTE_SYS_ERR;
    return rc;
}

// Goes through four stages: reuse of card data already held, the contract type, for a public key
// the installed certificate, and last the PIN dialog with the session. The later stages run in a
// lambda, so that each early return still reaches the common end, which frees contractType and
// releases the card.
DWORD RunCardSession(ProviderRecord* record, HCRYPTPROV hProv, DWORD operation, DWORD keySpec,
                     const char* contractTypeText)
{
    // The card data already held serve as long as the same card is in its reader.
    if ((operation == CARD_SESSION_PUBLIC_KEY || operation == CARD_SESSION_CARD_DATA) && record->cardDataLoaded &&
        record->cardDataKeySpec == keySpec && record->cardDataReader) {
        CardConnection connection{};
        CardChipId chip{};
        RenewStaleCardContext();
        // Held data do not prove that the card is still there, so its chip identity is compared
        // with the one recorded. The card is left without a reset, and a failed connection or
        // another card leads on to a full session.
        if (ConnectZorvakToken(ProviderCardContext, record->cardDataReader, SCARD_SHARE_SHARED, &connection, &chip)) {
            SCardDisconnect(connection.cardHandle, SCARD_LEAVE_CARD);
            if (SameCard(chip, record->cardChipId)) {
                if (record->sPinProt.userKeyAbsent) {
                    TraceError("No available active keypair");
                    return NTE_KEYSET_NOT_DEF;
                }
                return 0;
            }
        }
    }

    char* contractType = nullptr;
    bool haveContract = false;
    // Only the certificate retrieval can use the caller's text. Otherwise the type is looked up,
    // by container name for a public key; the other operations pass null and so get "UNDEFINED".
    if (operation == CARD_SESSION_GET_CERTIFICATE && contractTypeText && contractTypeText[0]) {
        contractType = static_cast<char*>(std::malloc(std::strlen(contractTypeText) + 1));
        if (contractType) {
            std::strcpy(contractType, contractTypeText);
            haveContract = true;
        }
    } else {
        haveContract = GetContractTypeForContainer(
            operation == CARD_SESSION_PUBLIC_KEY ? record->containerName : nullptr, &contractType);
    }
    // In both branches this means that the text could not be allocated, since an unknown type
    // still yields "UNDEFINED".
    if (!haveContract) {
        std::free(contractType);
        return NTE_BAD_KEYSET;
    }

    DWORD result = 0;
    bool connected = false;
    CardConnection connection{};
    [&] {
        if (operation == CARD_SESSION_PUBLIC_KEY) {
            BYTE fpb[FPB_RECORD_LENGTH] = {};
            auto* caInfo = static_cast<CertInfoRecord*>(std::calloc(1, sizeof(CertInfoRecord)));
            if (!caInfo) {
                result = TraceOutOfMemory();
                return;
            }
            BYTE* caCert = nullptr;
            DWORD caCertLength = 0;
            result = ReadCardPublicZone(record, hProv, keySpec, contractType, fpb, caInfo, &caCert, &caCertLength);
            std::free(caCert);
            // Zeroed and one byte longer than the copied id, so that the text is terminated.
            char cardId[13] = {};
            std::memcpy(cardId, fpb + FPB_OFFSET_CARD_ID, CARD_ID_LENGTH);
            if (result == 0 && cardId[0]) {
                BYTE* der = nullptr;
                DWORD length = 0;
                // The CA's key goes along so that the candidates are checked against the CA of
                // this very card. A result of 0 with a null der means that no certificate was
                // found.
                result = FindContainerCertInMyStore(record->containerName, cardId, &caInfo->publicKey, &der, &length);
                RsaPublicKeyRecord key{};
                // The lengths are tested before the two copies into the card's key record. 256
                // bytes are a 2048-bit modulus; a larger key does not take this short way and goes
                // on to the PIN dialog.
                if (result == 0 && der && CertificateRsaKey(der, length, &key) && key.modulusLength <= 256 &&
                    key.exponentLength <= 256) {
                    // The public key of an installed certificate needs no PIN.
                    CardUserPublicKey& user = record->sPinProt.userPublicKey;
                    user.modulusLength = key.modulusLength;
                    std::memcpy(user.modulus, key.modulus, key.modulusLength);
                    user.exponentLength = key.exponentLength;
                    std::memcpy(user.exponent, key.exponent, key.exponentLength);
                    std::free(der);
                    std::free(caInfo);
                    operation = 0;
                    return;
                }
                std::free(der);
            } else if (result == 0) {
                TraceCritical("No card id found in the public zone of the smart card");
            }
            std::free(caInfo);
            // Only an error ends here. A search that found nothing usable has result 0 and goes on
            // to the PIN dialog.
            if (result != 0)
                return;
            // For a public key the container's name replaces the contract type as the text that
            // InquirePIN receives first.
            if (record->containerName) {
                std::free(contractType);
                contractType = static_cast<char*>(std::malloc(std::strlen(record->containerName) + 1));
                if (contractType)
                    std::strcpy(contractType, record->containerName);
            }
        }
        // Tested only now, so that a silent caller can still get a public key from an installed
        // certificate, which needs no PIN.
        if (record->silent) {
            TraceError("CSP not authorized to inquire the PIN because of CRYPT_SILENT specified");
            result = NTE_SILENT_CONTEXT;
            return;
        }
        PostProcessRecord post;
        post.dialog.kind = POSTPROCESS_CARD_SESSION;
        post.dialog.operation = operation;
        post.provider = record;
        post.keySpec = keySpec;
        post.operation = operation;
        // The callback keeps a reference to post, so post has to live until InquirePIN has
        // returned.
        post.dialog.callback = [&post](zorvak::dialogs::DialogPostProcess&) { return CardSessionCallback(&post); };
        std::string chosenReader;
        zorvak::dialogs::DialogConnection dialogConnection;
        DWORD refreshed = 0;
        int answer = zorvak::dialogs::InquirePIN(contractType, record->readerName, 2, nullptr, record, &post.dialog,
                                                 &chosenReader, &dialogConnection, &refreshed);
        // On false the result set by the call stands and connected stays false, so the end of the
        // function does not touch a card.
        if (!TakeDialogAnswer(answer, post.dialog, true, record, chosenReader, dialogConnection,
                              &connection, &result))
            return;
        connected = true;
        result = sessionOnCard(record, operation, keySpec, post.dialog.caCertificate, refreshed != 0);
    }();
    std::free(contractType);
    if (connected) {
        // The transaction ends before the disconnection, and with a reset, so that the PIN does
        // not stay verified. An error here counts only if the session succeeded.
        if (SCardEndTransaction(connection.cardHandle, SCARD_RESET_CARD) != SCARD_S_SUCCESS && result == 0)
            result = NTE_SYS_ERR;
        DisconnectCardReset(connection);
    }
    return result;
}
