// Signing a hash on the card: CPSignHash, the signature block, the check of the new signature
// against the card's certificate, and the call-back the PIN dialog runs when the card must be
// removed after use.
#include <cstdlib>
#include <cstring>

#include "card_operations.h"
#include "card_services.h"
#include "padding.h"
#include "payment_signing.h"
#include "certificate_store.h"
#include "entry_common.h"
#include "win/capi.h"
#include "win/sync.h"
#include "win/text.h"
#include "win/cspdk.h"
#include "win/wincrypt.h"
#include "win/winscard.h"
#include "zorvak/card/card_data.h"
#include "zorvak/card/readers.h"
#include "zorvak/dialogs/pin_dialogs.h"

using namespace win;

namespace {

// 256 bytes hold the signature of a 2048-bit key. CPSignHash asks for this much whatever the size
// of the key on the card.
constexpr DWORD kSignatureBufferSize = 256;
// Room for the longest hash value handled here, the 64 bytes of SHA-512.
constexpr DWORD kHashValueSize = 64;

void traceSignArguments(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR description, DWORD flags,
                        const BYTE* signature, const DWORD* length)
{
    // Leaves before the arguments are formatted, so the text conversion costs nothing when tracing
    // is off.
    if (!TraceEnabled())
        return;
    TraceArgumentF("hProv=%lu", AsUlong(hProv));
    TraceArgumentF("hHash=%lu", AsUlong(hHash));
    TraceArgumentF("dwKeySpec=%lu", static_cast<unsigned long>(dwKeySpec));
    if (description)
        TraceArgumentF("szDescription=%s", wideToAnsi(WStringView(description)).c_str());
    else
        TraceArgument("szDescription=NULL");
    TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(flags));
    TracePointerArgument("pbSignature", signature);
    TraceLengthArgument("pdwSigLen", length);
}

/// Reads the hash value of the sub-provider's hash object into 64 bytes.
DWORD readHashValue(HCRYPTHASH subHash, BYTE* value, DWORD* length)
{
    *length = kHashValueSize;
    // The length goes in as the room available and comes back as the size of the hash, for example
    // 20 for SHA-1.
    if (!CryptGetHashParam(subHash, HP_HASHVAL, value, length, 0))
        return FailedCallCode("CryptGetHashParam");
    return 0;
}

/// Reads the card data, runs the renewal step, signs and checks the signature: the card work
/// shared by CPSignHash and the dialog's call-back. The card transaction is open.
DWORD signOnCard(ProviderRecord* provider, const HashRecord* hash, DWORD keySpec,
                 const std::vector<BYTE>& caCertificate, BYTE* signature, DWORD* signatureLength, bool* dropCardData)
{
    // The flag does not drop the data here; it asks CPSignHash to do so once the card work is
    // over.
    if (DWORD rc = GetPinProtectedData(keySpec, provider, 0); rc != 0) {
        *dropCardData = true;
        return rc;
    }
    // A card without an active key pair was read correctly, so its data are kept.
    if (provider->sPinProt.userKeyAbsent) {
        TraceError("No available active keypair");
        return NTE_KEYSET_NOT_DEF;
    }
    BYTE* certificate = nullptr;
    DWORD certificateLength = 0;
    // When this step is switched off, certificate stays null and the check of the signature
    // further down is skipped with it.
    if (!NoAutoGetCertSet()) {
        DWORD rc = RenewClientCertificate(provider, caCertificate, 1, &certificate, &certificateLength);
        if (rc != 0)
            return rc;
    }
    BYTE value[kHashValueSize] = {};
    DWORD valueLength = 0;
    DWORD rc = readHashValue(hash->subHash, value, &valueLength);
    if (rc == 0) {
        CardOperationRecord operation{provider->connection, keySpec, provider->sPinProt.userKeyIndex,
                                      provider->sPinProt.userPublicKey.modulusLength};
        // Works on a copy, so the caller's length changes only once the signature is made and,
        // where there is a certificate, checked.
        DWORD length = *signatureLength;
        rc = ZorScCsp_SignHash(value, valueLength, hash->algId, &operation, signature, &length);
        if (rc != 0) {
            *dropCardData = true;
        } else if (certificate &&
                   AutoVerifySignature(provider->subProvider, value, valueLength, signature, length, certificate,
                                       certificateLength) != 0) {
            // A signature that does not match the certificate may come from outdated card data, so
            // these are dropped and the whole operation fails.
            TraceError("Auto-verif of output signature failed");
            *dropCardData = true;
            rc = NTE_FAIL;
        } else {
            *signatureLength = length;
        }
    }
    std::free(certificate);
    return rc;
}

} // namespace

// The volatile pointer keeps the compiler from leaving out the writes, as it may do with a memset
// on a buffer that is not read again.
void WipeMemory(void* data, std::size_t size)
{
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size--)
        *p++ = 0;
}

void CaKeyOfRecord(const ProviderRecord* record, RsaPublicKeyRecord* key)
{
    // Clears the key first, so the bytes behind a short modulus or exponent are zero.
    std::memset(key, 0, sizeof *key);
    const PinProtData& data = record->sPinProt;
    // Both lengths are cut to the size of the target arrays, so neither copy can write past them.
    key->modulusLength = static_cast<WORD>(std::min<DWORD>(data.caModulusLength, sizeof key->modulus));
    std::memcpy(key->modulus, data.abCaMod, key->modulusLength);
    key->exponentLength = static_cast<WORD>(std::min<DWORD>(data.caExponentLength, sizeof key->exponent));
    std::memcpy(key->exponent, data.abCaPubExp, key->exponentLength);
}

// Hands the work to GetOrRenewClientCert with a copy of the record, because the caller's is const:
// fields changed in the copy do not come back. The certificate returned belongs to the caller, who
// frees it with std::free, as signOnCard does.
DWORD RenewClientCertificate(const ProviderRecord* record, const std::vector<BYTE>& caCertificate, DWORD operation,
                             BYTE** certificate, DWORD* certificateLength)
{
    ProviderRecord copy = *record;
    RsaPublicKeyRecord caKey{};
    CaKeyOfRecord(record, &caKey);
    // An empty vector's data() need not be null, so a missing CA certificate is passed as an
    // explicit null.
    return GetOrRenewClientCert(&copy, &caKey, caCertificate.empty() ? nullptr : caCertificate.data(),
                                static_cast<DWORD>(caCertificate.size()), certificate, certificateLength, operation);
}

// Fills in the reader only where the record names none; one that is already set wins over the
// choice made in the dialog.
void TakeChosenReader(ProviderRecord* record, const std::string& reader)
{
    if ((record->readerName && record->readerName[0]) || reader.empty())
        return;
    // The old name may still be an allocated empty string. The new one must come from malloc too,
    // since it is released with std::free.
    std::free(record->readerName);
    record->readerName = static_cast<char*>(std::malloc(reader.size() + 1));
    if (record->readerName)
        std::memcpy(record->readerName, reader.c_str(), reader.size() + 1);
}

/// The dialog's card becomes the record's: the data held of another card (one taken out and
/// replaced in the reader since) go, so that they are read from this card.
static void takeDialogCard(ProviderRecord* record, const CardChipId& chip)
{
    // The comparison has to come before the new chip id is stored, or the two would always match
    // and the old card's data would stay.
    if (record->cardDataLoaded && !SameCard(chip, record->cardChipId))
        ProviderRecord_DropCardData(record);
    record->cardChipId = chip;
}

// Lends the dialog's card to the provider record while the call-back runs: connection, chip id and
// reader name. If the dialog has no connection, the record is left untouched, and the caller must
// test held before any card work.
DialogCardHold::DialogCardHold(PostProcessRecord* record) : m_provider(record->provider)
{
    CardChipId chip{};
    if (!CardConnectionFromDialog(record->dialog.connection, &connection, &chip))
        return;
    held = true;
    m_provider->connection = connection;
    takeDialogCard(m_provider, chip);
    // The record's own pointer is set aside and replaced by the buffer of m_reader. That buffer
    // belongs to this object, so the record must not free it or keep it beyond the object's life.
    m_ownReader = m_provider->readerName;
    m_reader = record->dialog.readerName;
    m_provider->readerName = m_reader.data();
}

// Only the reader name goes back; the connection and the chip id stay in the record.
DialogCardHold::~DialogCardHold()
{
    if (held)
        m_provider->readerName = m_ownReader;
}

// Turns the dialog's outcome into a result. True means that the card transaction is still open and
// now belongs to the caller, who must end it and disconnect. False means that result is final and
// the caller has no card work left, even when result is 0 after eject-after-use.
bool TakeDialogAnswer(int answer, const zorvak::dialogs::DialogPostProcess& post, bool takeReaderAfterEject, ProviderRecord* record,
                      const std::string& chosenReader, const zorvak::dialogs::DialogConnection& dialogConnection,
                      CardConnection* connection, DWORD* result)
{
    if (post.ejectAfterUse) {
        // A card operation that failed inside the dialog gives its own code.
        *result = answer == 0 ? 0 : post.failure != 0 ? post.failure : answer == 1 ? ERROR_CANCELLED : NTE_BAD_KEYSET;
        if (takeReaderAfterEject && *result == 0)
            TakeChosenReader(record, chosenReader);
        // With eject-after-use the card work is already done, so a connection the dialog still
        // holds is closed here rather than handed on.
        if (CardConnectionFromDialog(dialogConnection, connection, nullptr)) {
            ForgetDialogConnection(dialogConnection);
            DisconnectCardReset(*connection);
        }
        return false;
    }
    // Answer 1 is the user's cancel; any other answer but 0 is reported as an unusable key set.
    if (answer != 0) {
        *result = answer == 1 ? ERROR_CANCELLED : NTE_BAD_KEYSET;
        return false;
    }
    CardChipId chip{};
    if (!CardConnectionFromDialog(dialogConnection, connection, &chip)) {
        *result = NTE_BAD_KEYSET;
        return false;
    }
    // From here the connection is the caller's, so the dialog side gives it up before it is stored
    // in the record.
    ForgetDialogConnection(dialogConnection);
    TakeChosenReader(record, chosenReader);
    record->connection = *connection;
    takeDialogCard(record, chip);
    return true;
}

// Builds the padded block, lets the card apply the private key and turns the result round. A null
// signature only asks for the size. The length comes back as the modulus length on success, on a
// size query and for a short buffer; most other failures set it to 0.
DWORD ZorScCsp_SignHash(const BYTE* hashValue, DWORD hashLength, ALG_ID algId, const CardOperationRecord* operation,
                        BYTE* signature, DWORD* signatureLength)
{
    if (!signatureLength)
        return CODE_E_POINTER;
    const DWORD k = operation->modulusLength;
    if (!signature) {
        *signatureLength = k;
        return 0;
    }
    if (*signatureLength < k) {
        *signatureLength = k;
        return ERROR_MORE_DATA;
    }
    BYTE block[kSignatureBufferSize];
    BYTE result[kSignatureBufferSize];
    DWORD rc = BuildSignatureBlock(hashValue, hashLength, algId, k, block);
    if (rc == 0)
        rc = CardPrivateKeyOperation(operation->connection, operation->keySpec, operation->userKeyIndex, block, result,
                                     k);
    if (rc == 0) {
        // CryptoAPI expects signatures least significant byte first, the reverse of the order in
        // which the card gives its result.
        ReverseBytes(result, signature, k);
        *signatureLength = k;
    } else if (rc != ERROR_MORE_DATA) {
        *signatureLength = 0;
    }
    // Both buffers are wiped on failure as well, since the block may be filled even when the card
    // refuses.
    WipeMemory(block, sizeof block);
    WipeMemory(result, sizeof result);
    return rc;
}

// Checks a new signature in software with the public key from the card's certificate. The hash
// value is set directly in a fresh hash object, so the original message is not needed.
DWORD AutoVerifySignature(HCRYPTPROV subProvider, const BYTE* hashValue, DWORD hashLength, const BYTE* signature,
                          DWORD signatureLength, const BYTE* certificate, DWORD certificateLength)
{
    ALG_ID algId = 0;
    // No algorithm is passed in, so the length decides: 20 bytes mean SHA-1, and 36 are the 16 of
    // MD5 followed by the 20 of SHA-1, as SSL 3 signs them.
    switch (hashLength) {
    case 16: algId = CALG_MD5; break;
    case 20: algId = CALG_SHA1; break;
    case 32: algId = CALG_SHA_256; break;
    case 36: algId = CALG_SSL3_SHAMD5; break;
    case 48: algId = CALG_SHA_384; break;
    case 64: algId = CALG_SHA_512; break;
    default:
        TraceError("Internal error");
        return NTE_FAIL;
    }
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    PCCERT_CONTEXT cert = nullptr;
    DWORD rc = 0;
    // The chain stops at the first call that fails. Handles not reached by then are still 0, which
    // is what the clean-up below tests.
    if (!CryptCreateHash(subProvider, algId, 0, 0, &hash))
        rc = FailedCallCode("CryptCreateHash");
    else if (!CryptSetHashParam(hash, HP_HASHVAL, hashValue, 0))
        rc = FailedCallCode("CryptSetHashParam");
    else if (!(cert = CertCreateCertificateContext(X509_ASN_ENCODING, certificate, certificateLength)))
        rc = FailedCallCode("CertCreateCertificateContext");
    else if (!CryptImportPublicKeyInfo(subProvider, X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &key))
        rc = FailedCallCode("CryptImportPublicKeyInfo");
    else if (!CryptVerifySignatureA(hash, signature, signatureLength, key, nullptr, 0))
        rc = FailedCallCode("CryptVerifySignature");
    if (key)
        CryptDestroyKey(key);
    if (cert)
        CertFreeCertificateContext(cert);
    if (hash)
        CryptDestroyHash(hash);
    return rc;
}

// Runs inside InquirePIN, while the dialog holds the card. It returns 1 for success and an error
// code otherwise, so unlike the other functions here it does not use 0 for success.
DWORD ZOR_PostProcessSignHash(PostProcessRecord* record)
{
    ProviderRecord* provider = record->provider;
    // Must exist before signOnCard, which takes the connection from the provider record, and must
    // outlive it; its destructor gives the record its own reader name back.
    DialogCardHold hold(record);
    if (!hold.held)
        return NTE_FAIL;
    TraceDetail("[ZOR_PostProcessSignHash]");
    DWORD length = record->signatureBufferSize;
    DWORD rc = signOnCard(provider, record->hash, record->keySpec, record->dialog.caCertificate, record->signature,
                          &length, &record->dropCardData);
    // This points to signatureLength in CPSignHash, which then passes the size on to its caller.
    if (rc == 0)
        *record->signatureLength = length;
    // The transaction ends here because TakeDialogAnswer hands no connection back in this case. A
    // failure is only traced: the signature is already made.
    if (SCardEndTransaction(hold.connection.cardHandle, SCARD_RESET_CARD) != SCARD_S_SUCCESS)
        TraceFailedCallIgnored("SCardEndTransaction", GetLastError());
    return rc == 0 ? 1 : rc;
}

// Takes the provider lock, then the hash lock, and signs either as a payment message or through
// the PIN dialog. The dialog path has two forms: the call-back signs while the dialog is open, or
// the connection comes back and signOnCard runs here.
ZORVAK_CSP_EXPORT BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                  DWORD dwFlags, LPBYTE pbSignature, LPDWORD pdwSigLen)
{
    EntryFrame frame("CPSignHash");
    traceSignArguments(hProv, hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen);
    // The length is 0 on every failure that states no size, from the first check on.
    const DWORD bufferSize = TakeBufferLength(pdwSigLen);
    if (DWORD rc = CheckContext(hProv); rc != 0)
        return frame.finish(rc);
    if (hHash == 0)
        return frame.finish(CODE_E_HANDLE);
    if (!pdwSigLen)
        return frame.finish(CODE_E_POINTER);

    // Once the provider has been read it is locked, so every later path has to reach
    // PutBackProvider.
    ProviderRecord provider{};
    if (DWORD rc = ReadProviderLocked(hProv, &provider); rc != 0)
        return frame.finish(rc);
    bool hashLocked = false;
    bool connected = false;
    CardConnection connection{};
    DWORD result = 0;
    DWORD signatureLength = 0;
    HashRecord hash{};
    PostProcessRecord post;

    // The lambda is called on the spot, so a return inside it leaves only the signing and still
    // reaches the clean-up below.
    [&] {
        if (provider.verifyContext) {
            TraceError("No access to the private keys in CR_VERIFYCONTEXT mode");
            result = NTE_NO_KEY;
            return;
        }
        if (int rc = CryptHash_ReadLocked(hHash, hProv, &hash); rc != 0) {
            TraceFailedCall("CryptHash_ReadLocked", static_cast<DWORD>(rc));
            result = NTE_BAD_HASH;
            return;
        }
        hashLocked = true;
        // Payment hashes leave the common path here, so the size query, the silent check and the
        // buffer check below do not apply to them.
        if (hash.isPayment) {
            result = SignPaymentHash(&hash, &provider, pbSignature, bufferSize, &signatureLength, &post.dropCardData);
            // A signed payment message takes no more data.
            if (result == 0 && pbSignature) {
                // Only a real signature closes the message; a size query with a null buffer leaves
                // the hash usable.
                hash.paymentSigned = 1;
                hashLocked = false; // the write lets 'H' go, whatever it answers
                if (CryptHash_ReplaceLocked(hHash, &hash) != 0) {
                    TraceFailedCall("CryptHash_ReplaceLocked", NTE_FAIL);
                    result = NTE_FAIL;
                }
            }
            return;
        }
        // Answers 256 without touching the card. It comes before the silent check, so a silent
        // context may ask for the size too.
        if (!pbSignature) {
            signatureLength = kSignatureBufferSize;
            return;
        }
        if (provider.silent) {
            TraceError("CSP not authorized to inquire the PIN because of CRYPT_SILENT specified");
            result = NTE_SILENT_CONTEXT;
            return;
        }
        // A 128-byte buffer is refused even for a 1024-bit key, because the card is read only
        // after the dialog.
        if (bufferSize < kSignatureBufferSize) {
            signatureLength = kSignatureBufferSize;
            result = ERROR_MORE_DATA;
            return;
        }
        char* contractType = nullptr;
        if (!GetContractTypeForContainer(provider.containerName, &contractType)) {
            result = NTE_BAD_KEYSET;
            return;
        }
        post.dialog.kind = POSTPROCESS_SIGNING;
        // These pointers lead to locals of CPSignHash, so the call-back must not run after this
        // function has returned.
        post.provider = &provider;
        post.hash = &hash;
        post.context = hProv;
        post.keySpec = dwKeySpec;
        post.signature = pbSignature;
        post.signatureLength = &signatureLength;
        post.signatureBufferSize = bufferSize;
        post.dialog.callback = [&post](zorvak::dialogs::DialogPostProcess&) { return ZOR_PostProcessSignHash(&post); };
        std::string chosenReader;
        zorvak::dialogs::DialogConnection dialogConnection;
        int answer = zorvak::dialogs::InquirePIN(contractType, provider.readerName, 0, nullptr, &provider,
                                                 &post.dialog, &chosenReader, &dialogConnection, nullptr);
        std::free(contractType);
        // After eject-after-use the dialog has signed through the call-back and ended the card
        // transaction.
        if (!TakeDialogAnswer(answer, post.dialog, true, &provider, chosenReader, dialogConnection,
                              &connection, &result))
            return;
        // Set only when the transaction was handed over; after eject-after-use it stays false, so
        // the transaction is not ended a second time.
        connected = true;
        // Goes in as the room in the caller's buffer and comes back as the real size, for example
        // 128 for a 1024-bit key.
        signatureLength = bufferSize;
        result = signOnCard(&provider, &hash, dwKeySpec, post.dialog.caCertificate, pbSignature, &signatureLength,
                            &post.dropCardData);
    }();
    // After a card failure the next operation reads the card again.
    if (post.dropCardData)
        ProviderRecord_DropCardData(&provider);
    // The record goes back once, while 'P' is still held, and 'H' is let go after it: a thread
    // that waits for 'P' and then for 'H' never meets this one holding 'H' and waiting for 'P'.
    result = PutBackProvider(hProv, &provider, 1, result);
    if (hashLocked)
        ReleaseMutex(CryptHash_Mutex());
    if (connected) {
        // An earlier error is kept; only an otherwise successful call turns into NTE_SYS_ERR when
        // the transaction cannot be ended.
        if (SCardEndTransaction(connection.cardHandle, SCARD_RESET_CARD) != SCARD_S_SUCCESS && result == 0) {
            TraceFailedCall("SCardEndTransaction", GetLastError());
            result = NTE_SYS_ERR;
        }
        DisconnectCardReset(connection);
    }
    *pdwSigLen = (result == 0 || result == ERROR_MORE_DATA) ? signatureLength : 0;
    if (result == 0) {
        if (pbSignature)
            TraceOutputBytes("pbSignature[]", pbSignature, signatureLength);
        TraceOutputF("*pdwSigLen=%lu", static_cast<unsigned long>(signatureLength));
    }
    return frame.finish(result);
}
