// Key import and decryption on the card: CPImportKey of a SIMPLEBLOB encrypted with the card's
// public key, the card's private-key operation behind the PIN dialog, and the re-import of the
// session key into the software sub-provider.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "card_operations.h"
#include "card_services.h"
#include "certificate_store.h"
#include "entry_common.h"
#include "padding.h"
#include "win/capi.h"
#include "win/cspdk.h"
#include "win/sync.h"
#include "win/winscard.h"
#include "zorvak/card/card_data.h"
#include "zorvak/card/readers.h"
#include "zorvak/csp/provider_state.h"

using namespace win;

namespace {

// A SIMPLEBLOB begins with an 8-byte BLOBHEADER and a 4-byte ALG_ID. CPImportKey reads the type at
// offset 0, the version at 1, the session key's algorithm at 4 and the encrypting algorithm at 8.
constexpr DWORD kBlobHeaderLength = 12;
// 256 bytes hold one block of a 2048-bit RSA key. The fixed stack buffers rely on it: CPImportKey
// accepts encrypted blocks of 128 or 256 bytes and nothing in between.
constexpr DWORD kLargestBlock = 256;

/// A decryption already running on this thread (re-entry from a dialog's message loop).
thread_local bool t_decryptionBusy = false;

// Called before CPImportKey has checked its arguments, so a null blob and a length below 12 must
// both be handled here.
void traceImportArguments(HCRYPTPROV hProv, const BYTE* data, DWORD length, HCRYPTKEY hPubKey, DWORD flags,
                          const HCRYPTKEY* phKey)
{
    if (!TraceEnabled())
        return;
    TraceArgumentF("hProv=%lu", AsUlong(hProv));
    // The blob is key material encrypted for the card: only its header reaches the trace.
    if (data)
        TraceArgumentBytes("pbData[]", data, length < kBlobHeaderLength ? length : kBlobHeaderLength);
    TraceArgumentF("dwDataLen=%lu", static_cast<unsigned long>(length));
    TraceArgumentF("hPubKey=%lu", AsUlong(hPubKey));
    TraceArgumentF("dwFlags=%08lX", static_cast<unsigned long>(flags));
    TracePointerArgument("phKey", phKey);
}

/// Reads the card data, runs the renewal step and has the card decipher the block: the card work
/// shared by SmartCardDecryption and the dialog's call-back. The card transaction is open.
DWORD decipherOnCard(ProviderRecord* provider, DWORD keySpec, const std::vector<BYTE>& caCertificate,
                     const BYTE* block, BYTE* output)
{
    // This must come first: the absent flag, key index and modulus length used below are taken
    // from sPinProt after this read.
    if (DWORD rc = GetPinProtectedData(keySpec, provider, 0); rc != 0)
        return rc;
    if (provider->sPinProt.userKeyAbsent) {
        TraceError("No available active keypair");
        return NTE_KEYSET_NOT_DEF;
    }
    // Unless switched off by NoAutoGetCertSet, the renewal step runs before the decryption, and
    // its failure ends the operation with the block still undeciphered. The certificate it hands
    // back is not needed here and is freed before the code is looked at, so neither outcome leaks
    // it.
    if (!NoAutoGetCertSet()) {
        BYTE* certificate = nullptr;
        DWORD certificateLength = 0;
        DWORD rc = RenewClientCertificate(provider, caCertificate, CARD_OPERATION_DECRYPTION, &certificate,
                                          &certificateLength);
        std::free(certificate);
        if (rc != 0)
            return rc;
    }
    // The length passed is that of the card key's modulus, not that of the caller's block.
    // CPImportKey compares the two afterwards.
    return CardPrivateKeyOperation(provider->connection, keySpec, provider->sPinProt.userKeyIndex, block, output,
                                   provider->sPinProt.userPublicKey.modulusLength);
}

/// The session key re-encrypted under a temporary key pair of the sub-provider and imported
/// there. 0 with the sub-provider's key, or the failed call's code.
DWORD reimportSessionKey(HCRYPTPROV subProvider, const BYTE* header, DWORD blobLength, const BYTE* sessionKey,
                         DWORD sessionKeyLength, HCRYPTKEY* imported)
{
    // The temporary key gets the size of the blob's own RSA block so that the new block fits the
    // same layout. CryptGenKey takes the bit length in the upper 16 bits of its flags: a 140-byte
    // blob gives k = 128, 1024 bits and flags 0x04000000; a 268-byte blob gives k = 256 and
    // 0x08000000.
    const DWORD k = blobLength - kBlobHeaderLength;
    HCRYPTKEY temporary = 0;
    if (!CryptGenKey(subProvider, CALG_RSA_KEYX, (k * 8) << 16, &temporary))
        return FailedCallCode("CryptGenKey");
    DWORD rc = 0;
    BYTE buffer[kLargestBlock] = {};
    std::memcpy(buffer, sessionKey, sessionKeyLength);
    DWORD length = sessionKeyLength;
    std::vector<BYTE> blob(blobLength);
    // CryptEncrypt works in place, growing the short session key to a full block of k bytes, hence
    // the oversized buffer. With flags 0 it applies PKCS#1 type 2 padding, so a key that arrived
    // with OAEP is also handed on as type 2. Its output is already in the little-endian order a
    // SIMPLEBLOB uses, so no reversal is needed.
    if (!CryptEncrypt(temporary, 0, TRUE, 0, buffer, &length, sizeof buffer)) {
        rc = FailedCallCode("CryptEncrypt");
    } else if (length != k) {
        TraceError("Internal error");
        rc = NTE_FAIL;
    } else {
        std::memcpy(blob.data(), header, kBlobHeaderLength);
        std::memcpy(blob.data() + kBlobHeaderLength, buffer, k);
        if (!CryptImportKey(subProvider, blob.data(), blobLength, temporary, 0, imported))
            rc = FailedCallCode("CryptImportKey(SIMPLEBLOB)");
    }
    // The buffer still holds the plain session key if the encryption failed. The temporary pair
    // has served its purpose either way, since an imported key does not depend on it.
    WipeMemory(buffer, sizeof buffer);
    CryptDestroyKey(temporary);
    return rc;
}

} // namespace

// Asks for the PIN, then deciphers one block on the card. The work happens either in the dialog's
// call-back or here after the dialog, depending on TakeDialogAnswer. The block length parameter is
// unnamed and ignored, so the caller must supply buffers large enough for the card key's modulus.
DWORD SmartCardDecryption(ProviderRecord* record, HCRYPTPROV, DWORD operation, DWORD keySpec, const BYTE* block,
                          DWORD, BYTE* output)
{
    EnterCriticalSection(&CardDecryptionLock);
    // A critical section lets its owning thread enter again, so the lock holds back other threads
    // only. This flag stops the same thread; the rejected call gives up just its own entry and
    // leaves the flag set for the outer call.
    if (t_decryptionBusy) {
        TraceError("Function SmartCardDecryption currently locked. CSP call rejected.");
        LeaveCriticalSection(&CardDecryptionLock);
        return NTE_FAIL;
    }
    t_decryptionBusy = true;
    DWORD result = 0;
    bool connected = false;
    CardConnection connection{};
    char* contractType = nullptr;
    if (!GetContractTypeForContainer(record->containerName, &contractType)) {
        result = NTE_BAD_KEYSET;
    } else {
        // The record holds plain pointers to the caller's buffers, and the call-back captures it
        // by reference. It is therefore valid only until this block is left.
        PostProcessRecord post;
        post.dialog.kind = POSTPROCESS_DECRYPTION;
        post.dialog.operation = operation;
        post.provider = record;
        post.keySpec = keySpec;
        post.operation = operation;
        post.encryptedBlock = block;
        post.output = output;
        post.dialog.callback = [&post](zorvak::dialogs::DialogPostProcess&) {
            return ZOR_PostProcessSmardCardDecryption(&post);
        };
        std::string chosenReader;
        zorvak::dialogs::DialogConnection dialogConnection;
        int answer = zorvak::dialogs::InquirePIN(contractType, record->readerName, 0, nullptr, record, &post.dialog,
                                                 &chosenReader, &dialogConnection, nullptr);
        // True means a connection was handed over and the card work is still to be done here. On
        // false, the result stays as TakeDialogAnswer left it and there is no connection to close.
        if (TakeDialogAnswer(answer, post.dialog, false, record, chosenReader, dialogConnection,
                             &connection, &result)) {
            connected = true;
            result = decipherOnCard(record, keySpec, post.dialog.caCertificate, block, output);
        }
    }
    std::free(contractType);
    if (connected) {
        // The transaction is ended whatever the result, because the call stands left of the &&.
        // Its failure is reported only if nothing failed earlier, so the first error reaches the
        // caller.
        if (SCardEndTransaction(connection.cardHandle, SCARD_RESET_CARD) != SCARD_S_SUCCESS && result == 0) {
            TraceFailedCall("SCardEndTransaction", GetLastError());
            result = NTE_SYS_ERR;
        }
        DisconnectCardReset(connection);
    }
    t_decryptionBusy = false;
    LeaveCriticalSection(&CardDecryptionLock);
    return result;
}

// Does the card work while the PIN dialog is still running, with the inputs SmartCardDecryption
// placed in the record. The deciphered block goes straight to that caller's output buffer.
DWORD ZOR_PostProcessSmardCardDecryption(PostProcessRecord* record)
{
    TraceDetail("[ZOR_PostProcessSmardCardDecryption]");
    DialogCardHold hold(record);
    if (!hold.held)
        return NTE_FAIL;
    DWORD rc = decipherOnCard(record->provider, record->keySpec, record->dialog.caCertificate, record->encryptedBlock,
                              record->output);
    if (SCardEndTransaction(hold.connection.cardHandle, SCARD_RESET_CARD) != SCARD_S_SUCCESS && rc == 0) {
        TraceFailedCall("SCardEndTransaction", GetLastError());
        rc = NTE_SYS_ERR;
    }
    return rc;
}

ZORVAK_CSP_EXPORT BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                                   DWORD dwFlags, HCRYPTKEY* phKey)
{
    EntryFrame frame("CPImportKey");
    traceImportArguments(hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey);
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (!pbData || !phKey)
        return frame.finish(CODE_E_POINTER);
    ProviderRecord provider{};
    if (DWORD rc = ReadProviderLocked(hProv, &provider); rc != 0)
        return frame.finish(rc);
    int stillLocked = 1;
    DWORD result = 0;
    BYTE block[kLargestBlock] = {};
    BYTE decrypted[kLargestBlock] = {};
    BYTE sessionKey[kLargestBlock] = {};
    DWORD sessionKeyLength = 0;
    HCRYPTKEY imported = 0;

    // The steps sit in a lambda so that an early return still reaches the wiping, the key clean-up
    // and PutBackProvider below.
    [&] {
        // The blob is read only as far as the caller's length reaches.
        if (dwDataLen < kBlobHeaderLength) {
            TraceError("The simple blob to be imported has an invalid length");
            result = NTE_FAIL;
            return;
        }
        if (pbData[1] != 2) {
            TraceError("Invalid blob version");
            result = NTE_BAD_VER;
            return;
        }
        const BYTE type = pbData[0];
        // Known but unsupported blob types are told apart from unknown ones: type 6
        // (PUBLICKEYBLOB) gives CODE_E_NOTIMPL, type 5 gives NTE_BAD_TYPE.
        if (type >= 6 && type <= 11) {
            TraceErrorF("Blob type 0x%02X is not supported", static_cast<unsigned>(type));
            result = CODE_E_NOTIMPL;
            return;
        }
        if (type != SIMPLEBLOB) {
            TraceError("Non existent blob type");
            result = NTE_BAD_TYPE;
            return;
        }
        if (provider.silent) {
            TraceError("CSP not authorized to inquire the PIN because of CRYPT_SILENT specified");
            result = NTE_SILENT_CONTEXT;
            return;
        }
        if (hPubKey == 0) {
            TraceError("Unexpected null import key handle");
            result = CODE_E_HANDLE;
            return;
        }
        KeyRecord importKey{};
        if ((result = ReadKey(hPubKey, hProv, &importKey)) != 0)
            return;
        // Only a card key handle, as made by CPGetUserKey, can decrypt here: its subKey is 0 and
        // its keySpec names the key pair. A session key handle has a non-zero subKey and is
        // refused.
        if (importKey.subKey != 0 || (importKey.keySpec != AT_KEYEXCHANGE && importKey.keySpec != AT_SIGNATURE)) {
            TraceErrorF("Invalid import key handle: %08lx", AsUlong(hPubKey));
            result = NTE_BAD_KEY;
            return;
        }
        ALG_ID encryptingAlgId = 0;
        std::memcpy(&encryptingAlgId, pbData + 8, sizeof encryptingAlgId);
        if (encryptingAlgId != CALG_RSA_SIGN && encryptingAlgId != CALG_RSA_KEYX) {
            TraceErrorF("Invalid blob decryption algorithm (0x%08X)", static_cast<unsigned>(encryptingAlgId));
            result = NTE_BAD_ALGID;
            return;
        }
        if (dwDataLen != kBlobHeaderLength + 128 && dwDataLen != kBlobHeaderLength + 256) {
            TraceError("The simple blob to be imported has an invalid length");
            result = NTE_FAIL;
            return;
        }
        const DWORD k = dwDataLen - kBlobHeaderLength;
        // The blob stores the block in little-endian order. Reversing it gives the big-endian
        // order in which the padding checks below expect the leading zero byte at decrypted[0].
        ReverseBytes(pbData + kBlobHeaderLength, block, k);
        if (DWORD rc = SmartCardDecryption(&provider, hProv, CARD_OPERATION_DECRYPTION, importKey.keySpec, block, k,
                                           decrypted);
            rc != 0) {
            ProviderRecord_DropCardData(&provider);
            result = rc;
            return;
        }
        if (provider.sPinProt.userPublicKey.modulusLength != k) {
            // The card's key does not match the blob: the block would be read past its end.
            TraceError("The simple blob to be imported has an invalid length");
            result = NTE_FAIL;
            return;
        }
        // Cleared before the call, so PutBackProvider is told the record is no longer locked even
        // when the replacement fails. Replacing it before the padding is examined keeps the card
        // data when the block turns out malformed.
        stillLocked = 0;
        if (CryptProv_ReplaceLocked(hProv, &provider) != 0) {
            TraceFailedCall("CryptProv_ReplaceLocked", RECORD_WRITE_FAILED);
            result = NTE_FAIL;
            return;
        }
        if (dwFlags & CRYPT_OAEP) {
            if (decrypted[0] != 0x00) {
                TraceError("Decrypted block is not of type PKCS#1 v2.0");
                result = NTE_BAD_ALGID;
                return;
            }
            sessionKeyLength = sizeof sessionKey;
            // The leading zero byte is not part of the OAEP-encoded data, so k - 1 bytes are
            // passed, 255 for a 2048-bit key. The length goes in as the buffer's capacity and
            // comes back as the key's length; the label is empty.
            if (DWORD rc = KER_check_PKCS1_OAEP(sessionKey, &sessionKeyLength, decrypted + 1, k - 1, k, nullptr, 0);
                rc != 0) {
                TraceFailedCall("KER_check_PKCS1_OAEP", rc);
                result = NTE_BAD_ALGID;
                return;
            }
        } else {
            const DWORD offset = Pkcs1Type2MessageOffset(decrypted, k);
            if (offset == 0) {
                TraceError("Decrypted block is not of PKCS#1 block type 2");
                result = NTE_BAD_ALGID;
                return;
            }
            // The message runs from the offset to the end of the block: with k = 128 and offset
            // 112, the session key is 16 bytes long.
            sessionKeyLength = k - offset;
            std::memcpy(sessionKey, decrypted + offset, sessionKeyLength);
        }
        TraceInfoF("Decrypted key is %u bytes long", static_cast<unsigned>(sessionKeyLength));
        if (DWORD rc = reimportSessionKey(provider.subProvider, pbData, dwDataLen, sessionKey, sessionKeyLength,
                                          &imported);
            rc != 0) {
            result = rc;
            return;
        }
        ALG_ID sessionAlgId = 0;
        std::memcpy(&sessionAlgId, pbData + 4, sizeof sessionAlgId);
        KeyRecord key{hProv, imported, sessionAlgId};
        HCRYPTKEY handle = 0;
        if (int rc = CryptKey_Create(&key, &handle); rc != 0) {
            TraceFailedCall("CryptKey_Create", static_cast<DWORD>(rc));
            result = NTE_FAIL;
            return;
        }
        // The new handle now owns the sub-provider key. Zeroing the variable keeps the clean-up
        // below from destroying it; when CryptKey_Create fails it stays set and is destroyed
        // there.
        imported = 0;
        *phKey = handle;
        TraceOutputF("*phKey=%lu", AsUlong(handle));
    }();

    WipeMemory(block, sizeof block);
    WipeMemory(decrypted, sizeof decrypted);
    WipeMemory(sessionKey, sizeof sessionKey);
    if (imported)
        CryptDestroyKey(imported);
    return frame.finish(PutBackProvider(hProv, &provider, stillLocked, result));
}
