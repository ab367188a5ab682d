// The payment road of CPSignHash.
#include "payment_signing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "card_services.h"
#include "certificate_store.h"
#include "entry_common.h"
#include "win/capi.h"
#include "win/errors.h"
#include "win/module.h"
#include "win/sync.h"
#include "win/wincrypt.h"
#include "win/winscard.h"
#include "zorvak/card/card_data.h"
#include "zorvak/card/error_help.h"
#include "zorvak/csp/provider_state.h"
#include "zorvak/card/readers.h"
#include "zorvak/dialogs/payment_dialog.h"
#include "zorvak/krn_config.h"
#include "zorvak/ocsp_crypto_capi.h"
#include "zorvak/ocsp_one.h"
#include "zorvak/ocsp_transport.h"

using namespace win;

namespace {

// Takes a payment request from the raw message to the signed response. SignPaymentHash parses the
// message, answers size queries, checks the CA certificates, the server's signature and its
// revocation state, and then opens the payment dialog. The card work sits in signingSteps, which
// is reached by two roads: through the dialog's callback and ZOR_PostProcessEpayment, or directly
// after the dialog when TakeDialogAnswer returns true. Both roads work on the same
// PaymentPostProcess, which points to the message, the caller's buffer and the response length.
constexpr DWORD kCardSignatureSize = 256;
constexpr DWORD kMarkerLength = 32;

// Writes the lowest byte first, the order Cursor::u32 reads: 256 becomes 00 01 00 00.
void putU32(std::vector<BYTE>& out, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

void put(std::vector<BYTE>& out, const void* data, DWORD length)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    out.insert(out.end(), p, p + length);
}

/// The issuer of the server certificate among the machine's trusted roots (malloc'ed DER).
bool issuerCertFromRootStore(const BYTE* der, DWORD length, BYTE** issuer, DWORD* issuerLength)
{
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    if (cert == nullptr)
        return false;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, "ROOT");
    bool found = false;
    if (store != nullptr) {
        // The issuer name in the server certificate is searched for as a subject name. What is
        // found is only a candidate, which SignPaymentHash then passes to trustedCaAccepted.
        PCCERT_CONTEXT ca = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                                       &cert->pCertInfo->Issuer, nullptr);
        if (ca != nullptr) {
            *issuer = static_cast<BYTE*>(std::malloc(ca->cbCertEncoded));
            // A failed allocation leaves found at false, so the caller sees the same answer as for
            // a missing certificate.
            if (*issuer != nullptr) {
                std::memcpy(*issuer, ca->pbCertEncoded, ca->cbCertEncoded);
                *issuerLength = ca->cbCertEncoded;
                found = true;
            }
            CertFreeCertificateContext(ca);
        }
        CertCloseStore(store, 0);
    }
    // Released last because the store search reads the issuer name out of this context.
    CertFreeCertificateContext(cert);
    return found;
}

/// A certificate of the trusted roots must pass the chain check with ZorInfo everywhere.
bool trustedCaAccepted(const BYTE* der, DWORD length)
{
    // Counted separately from the return code: a chain that verifies is still refused unless this
    // stays 0.
    DWORD withoutZorInfo = 0;
    auto info = std::make_unique<CertInfoRecord>();
    return VerifyCertificate(&PROVIDER_TRACE_LOG, der, length, false, nullptr, 0, nullptr, &withoutZorInfo,
                             info.get()) == 0 &&
           withoutZorInfo == 0;
}

/// Signs a hash on the card with the signature key and checks the signature with the user's
/// certificate.
DWORD signAndCheck(ProviderRecord* provider, const CardConnection& connection, const BYTE* hash, DWORD hashLength,
                   ALG_ID algId, const std::vector<BYTE>& certificate, BYTE* signature, DWORD* signatureLength,
                   const char* verifyFailure)
{
    // The key index and the modulus length come from sPinProt, so GetPinProtectedData must have
    // filled it for this provider before a signature is made.
    CardOperationRecord operation{connection, AT_SIGNATURE, provider->sPinProt.userKeyIndex,
                                  provider->sPinProt.userPublicKey.modulusLength};
    *signatureLength = kCardSignatureSize;
    DWORD rc = ZorScCsp_SignHash(hash, hashLength, algId, &operation, signature, signatureLength);
    if (rc != 0)
        return rc;
    // The output buffer already holds the signature when this check fails, so callers must discard
    // it on a nonzero return.
    if (AutoVerifySignature(provider->subProvider, hash, hashLength, signature, *signatureLength, certificate.data(),
                            static_cast<DWORD>(certificate.size())) != 0) {
        TraceError(verifyFailure);
        return NTE_FAIL;
    }
    return 0;
}

/// The signing steps after the PIN, on an open transaction.
DWORD signingSteps(PaymentPostProcess& job, const CardConnection& connection, BYTE revocationByte)
{
    ProviderRecord* provider = job.base.provider;
    const PaymentMessage& m = *job.message;
    // Has to come first: the key state, the user id, the CA modulus and the CA hash compared below
    // are all read from sPinProt.
    if (DWORD rc = GetPinProtectedData(AT_SIGNATURE, provider, 0); rc != 0) {
        job.base.dropCardData = true;
        return rc;
    }
    if (provider->sPinProt.userKeyAbsent) {
        TraceError("No available active keypair");
        return NTE_KEYSET_NOT_DEF;
    }
    // The payments are for one holder only.
    const char* uid = provider->sPinProt.uidText;
    // The length test stands first, so memcmp runs only when the message id has 13 bytes. The
    // strnlen over 14 bytes demands that the card's id ends there too; a longer id that starts
    // with the same 13 characters is no match.
    if (m.userIdLength != 13 || std::memcmp(uid, m.userId, 13) != 0 || strnlen(uid, 14) != 13) {
        char expected[14] = {};
        // At most 13 of the 14 bytes are filled, which keeps the text terminated. Bytes outside
        // printable ASCII become question marks because the text goes into the trace line and the
        // help page.
        std::memcpy(expected, m.userId, std::min<DWORD>(m.userIdLength, 13));
        for (char& ch : expected)
            if (ch != 0 && (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E))
                ch = '?';
        char line[128];
        std::snprintf(line, sizeof line, "The UID in the card is %s while the one in the server message is %s", uid,
                      expected);
        TraceError(line);
        ShowErrorHelpWithValue("WrongRecipient", &connection, job.contractType.c_str(), "xxxxxxxxxxxxx", expected,
                               provider);
        return NTE_PERM;
    }
    RsaPublicKeyRecord caKey{};
    // The CA certificate found through the message must hold the same modulus as the card. The
    // lengths are compared before the bytes, so memcmp runs over two moduli of equal size.
    if (!CertificateRsaKey(job.caCertificate.data(), static_cast<DWORD>(job.caCertificate.size()), &caKey) ||
        caKey.modulusLength != provider->sPinProt.caModulusLength ||
        std::memcmp(caKey.modulus, provider->sPinProt.abCaMod, caKey.modulusLength) != 0) {
        ShowErrorHelp("WrongCA", &connection, job.contractType.c_str(), provider);
        TraceError("The CA public key in the root cert store doesn't match the one on the smart card");
        return CODE_SEC_E_CERT_UNKNOWN;
    }
    if (std::memcmp(m.caId, provider->sPinProt.fpbRecord + FPB_OFFSET_CA_HASH, PAYMENT_CA_ID_LENGTH) != 0) {
        ShowErrorHelp("WrongCA", &connection, job.contractType.c_str(), provider);
        TraceError("The CA identifier in the epayment does not match the one of the card");
        return NTE_PERM;
    }
    std::vector<BYTE> certificate;
    {
        BYTE* der = nullptr;
        DWORD length = 0;
        // The DER is copied into the vector and freed at once, so the returns further down have
        // nothing to release.
        if (DWORD rc = RenewClientCertificate(provider, job.caCertificate, AT_SIGNATURE, &der, &length); rc != 0)
            return rc;
        if (der != nullptr)
            certificate.assign(der, der + length);
        std::free(der);
    }
    // PAYMENT_MAX_USER_CERTIFICATE is the size PaymentResponseSizeToAsk reckons with; a larger
    // certificate could make the response outgrow the buffer the caller was told to offer.
    if (certificate.empty() || certificate.size() > PAYMENT_MAX_USER_CERTIFICATE) {
        TraceError("No usable certificate of the card for the e-payment response");
        return NTE_FAIL;
    }

    // One signature per payment.
    std::vector<std::vector<BYTE>> signatures;
    for (const PaymentEntry& p : m.payments) {
        const ALG_ID algId = PaymentHashAlgorithm(p.hashAlgorithm);
        if (algId == 0) {
            TraceError("Unknown payment hash algorithm");
            return NTE_FAIL;
        }
        BYTE signature[kCardSignatureSize];
        DWORD length = 0;
        if (DWORD rc = signAndCheck(provider, connection, p.hash, p.hashLength, algId, certificate, signature, &length,
                                    "Auto-verif of 1st output signature failed");
            rc != 0) {
            job.base.dropCardData = true;
            return rc;
        }
        signatures.emplace_back(signature, signature + length);
    }
    // front() exists because the parser refuses a message without payments. The length formula
    // takes one width for all signatures; if one differed, the size comparison at the end would
    // notice.
    const DWORD w = static_cast<DWORD>(signatures.front().size());
    const DWORD exact = PaymentResponseLength(m, static_cast<DWORD>(certificate.size()), w);
    // The exact length depends on the certificate and the signature width, so it is known only
    // now, after the payments have been signed. Nothing has been written to the caller's buffer
    // yet.
    if (job.base.signatureBufferSize < exact) {
        *job.responseLength = exact;
        return ERROR_MORE_DATA;
    }

    std::vector<BYTE> out;
    put(out, m.versionField, 4);
    put(out, m.reference, PAYMENT_REFERENCE_LENGTH);
    putU32(out, static_cast<DWORD>(certificate.size()));
    put(out, certificate.data(), static_cast<DWORD>(certificate.size()));
    putU32(out, PAYMENT_SERIAL_TEXT_LENGTH);
    put(out, job.serialText, PAYMENT_SERIAL_TEXT_LENGTH);
    out.push_back(revocationByte);
    char stamp[17];
    FormatUtcTimestamp16(stamp);
    // Takes the 16 digits and leaves out the terminator FormatUtcTimestamp16 adds.
    put(out, stamp, 16);
    // Marks how much of out goes into the second signature, so it must be taken before the payment
    // count and the list are appended.
    const DWORD headLength = static_cast<DWORD>(out.size()); // 61 + n
    if (m.version == PAYMENT_VERSION_2)
        putU32(out, static_cast<DWORD>(m.payments.size()));
    for (std::size_t i = 0; i < m.payments.size(); ++i) {
        const PaymentEntry& p = m.payments[i];
        if (m.version == PAYMENT_VERSION_2) {
            put(out, p.hashAlgorithm, static_cast<DWORD>(std::strlen(p.hashAlgorithm)) + 1);
            putU32(out, p.hashLength);
        }
        put(out, p.hash, p.hashLength);
        putU32(out, static_cast<DWORD>(signatures[i].size()));
        put(out, signatures[i].data(), static_cast<DWORD>(signatures[i].size()));
    }
    if (m.version == PAYMENT_VERSION_2) {
        put(out, m.signatureAlgorithm, static_cast<DWORD>(std::strlen(m.signatureAlgorithm)) + 1);
    } else {
        out.insert(out.end(), 20, 0);
    }

    // The second signature binds the server's message, the response's head, the payment
    // signatures and what the user was shown.
    const ALG_ID algId = PaymentHashAlgorithm(m.signatureAlgorithm);
    // Whoever checks the second signature has to rebuild exactly these bytes: marker, server
    // signature, response head, payment signatures, then the payment data. A changed order or a
    // dropped length field gives another hash.
    std::vector<BYTE> covered;
    put(covered, m.message, kMarkerLength);
    putU32(covered, m.serverSignatureLength);
    put(covered, m.serverSignature, m.serverSignatureLength);
    put(covered, out.data(), headLength);
    for (const auto& s : signatures) {
        putU32(covered, static_cast<DWORD>(s.size()));
        put(covered, s.data(), static_cast<DWORD>(s.size()));
    }
    for (const PaymentEntry& p : m.payments) {
        putU32(covered, p.dataLength);
        put(covered, p.data, p.dataLength);
    }
    HCRYPTHASH hash = 0;
    // Large enough for SHA-512, the longest digest PaymentHashAlgorithm can choose.
    BYTE value[64];
    DWORD valueLength = sizeof value;
    DWORD rc = 0;
    if (algId == 0) {
        TraceError("Unknown signature hash algorithm");
        rc = NTE_FAIL;
    } else if (!CryptCreateHash(provider->subProvider, algId, 0, 0, &hash) ||
               !CryptHashData(hash, covered.data(), static_cast<DWORD>(covered.size()), 0) ||
               !CryptGetHashParam(hash, HP_HASHVAL, value, &valueLength, 0)) {
        rc = GetLastError();
        TraceFailedCall("CryptHashData", rc);
    }
    if (hash)
        CryptDestroyHash(hash);
    if (rc != 0)
        return rc;
    BYTE second[kCardSignatureSize];
    DWORD secondLength = 0;
    // Uses the algorithm named for the message as a whole, which may differ from the algorithms of
    // the single payments.
    if (rc = signAndCheck(provider, connection, value, valueLength, algId, certificate, second, &secondLength,
                          "Auto-verif of 2nd output signature failed");
        rc != 0) {
        job.base.dropCardData = true;
        return rc;
    }
    putU32(out, secondLength);
    put(out, second, secondLength);
    // Compares what was written with what PaymentResponseLength promised before the caller's
    // buffer is touched. A layout change made in only one of the two places ends here with
    // NTE_FAIL.
    if (out.size() != exact) {
        TraceError("Internal error");
        return NTE_FAIL;
    }
    std::memcpy(job.base.signature, out.data(), out.size());
    *job.responseLength = exact;
    return 0;
}

/// Revocation of the server certificate: 0 (with *checked) or the error to return.
DWORD checkServerRevocation(ProviderRecord* provider, const PaymentMessage& m, const BYTE* issuer, DWORD issuerLength,
                            const RsaPublicKeyRecord* caKey, const char* serialText, BYTE* checked)
{
    OcspTransportContext transport{caKey, 0, "epayment", &CommErrorPageShown, nullptr};
    // Lets one thread at a time into ocsp_one. The lock spans just the call, so the returns below
    // need no unlocking.
    EnterCriticalSection(&PaymentSigningLock);
    const int rc = ocsp_one(m.serverCertificate, static_cast<int>(m.serverCertificateLength), nullptr, 0, issuer,
                            static_cast<int>(issuerLength), nullptr, 0,
                            reinterpret_cast<void*>(provider->subProvider), OcspCryptoCallbackCapi, nullptr,
                            &transport, OcspTransportCallback, nullptr, 0);
    LeaveCriticalSection(&PaymentSigningLock);
    if (rc == OCSP_GOOD) {
        char line[96];
        std::snprintf(line, sizeof line, "Succeeded call to ocsp_one (server certificate serial# %s)", serialText);
        TraceInfo(line);
        *checked = 1;
        return 0;
    }
    // These two results do not stop the payment: they are traced as ignored and give 0 with
    // *checked left as it was. Results other than these and OCSP_GOOD become one of three errors,
    // with CRYPT_E_NO_REVOCATION_CHECK as the general one.
    if (rc == -21 || rc == -3) {
        TraceFailedCallIgnored("ocsp_one", static_cast<DWORD>(rc));
        return 0;
    }
    TraceFailedCall("ocsp_one", static_cast<DWORD>(rc));
    if (rc == OCSP_REVOKED)
        return static_cast<DWORD>(CRYPT_E_REVOKED);
    if (rc == -38)
        return static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE);
    return static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK);
}

// Frees a certificate buffer on whichever return SignPaymentHash takes. The lookup functions write
// their malloc'ed pointer straight into p.
struct FreeOnExit {
    BYTE* p = nullptr;
    ~FreeOnExit() { std::free(p); }
};

} // namespace

// The callback set up in SignPaymentHash lands here. The outcome is reported twice: record->result
// receives the plain code, while the return value turns success from 0 into 1 and passes errors
// through.
DWORD ZOR_PostProcessEpayment(PaymentPostProcess* record)
{
    TraceDetail("[ZOR_PostProcessEpayment]");
    DialogCardHold hold(&record->base);
    // Remains the result when the card could not be held.
    DWORD rc = NTE_FAIL;
    if (hold.held) {
        rc = signingSteps(*record, hold.connection, 0);
        // The transaction is ended whether signing worked or not. A failure here replaces only a
        // success, so an earlier error is not covered up.
        if (SCardEndTransaction(hold.connection.cardHandle, SCARD_RESET_CARD) != SCARD_S_SUCCESS && rc == 0) {
            TraceFailedCall("SCardEndTransaction", GetLastError());
            rc = NTE_SYS_ERR;
        }
    }
    TraceDetail(rc != 0 ? "[ZOR_PostProcessEpayment] Error" : " [ZOR_PostProcessEpayment] NO Error");
    record->result = rc;
    return rc == 0 ? 1 : rc;
}

DWORD SignPaymentHash(const HashRecord* hash, ProviderRecord* provider, BYTE* signature, DWORD bufferSize,
                      DWORD* signatureLength, bool* dropCardData)
{
    PaymentMessage m;
    if (DWORD rc = ParsePaymentMessage(hash->paymentData, hash->paymentDataLength, provider, &m); rc != 0)
        return rc;
    // An upper bound computed from the message alone, before any certificate is looked up, so the
    // caller can learn it cheaply.
    const DWORD toAsk = PaymentResponseSizeToAsk(m);
    // A size query opens no dialog, so it is answered before the silent mode test and also works
    // in a silent context.
    if (signature == nullptr) {
        *signatureLength = toAsk;
        return 0;
    }
    if (provider->silent) {
        TraceError("CSP not authorized to display the EP box because of CRYPT_SILENT specified");
        return NTE_SILENT_CONTEXT;
    }
    // Tests against the upper bound, not the final length: for one version 1 payment 8813 bytes
    // must be offered, even if the response turns out to take 2121.
    if (bufferSize < toAsk) {
        *signatureLength = toAsk;
        return ERROR_MORE_DATA;
    }
    FreeOnExit caCert, issuerCert;
    DWORD caCertLength = 0, issuerLength = 0;
    if (!FindCaCertInRootStore(m.caId, &caCert.p, &caCertLength)) {
        TraceError("Unable to read the corresponding CA");
        return static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    if (!trustedCaAccepted(caCert.p, caCertLength)) {
        TraceFailedCall("ZorScCspVerifyCertificate(CA certif)", CODE_SEC_E_CERT_UNKNOWN);
        return CODE_SEC_E_CERT_UNKNOWN;
    }
    RsaPublicKeyRecord caKey{};
    if (!CertificateRsaKey(caCert.p, caCertLength, &caKey)) {
        TraceFailedCall("ZorScCspVerifyCertificate(CA certif)", CODE_SEC_E_CERT_UNKNOWN);
        return CODE_SEC_E_CERT_UNKNOWN;
    }
    PaymentPostProcess job;
    // Also fills job.serialText, which the revocation trace and the response head use afterwards.
    if (DWORD rc = VerifyPaymentServerSignature(provider->subProvider, &caKey, m, job.serialText); rc != 0)
        return rc;
    if (!issuerCertFromRootStore(m.serverCertificate, m.serverCertificateLength, &issuerCert.p, &issuerLength)) {
        TraceError("Unable to read the corresponding CA for the server signing certificate");
        return static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    if (!trustedCaAccepted(issuerCert.p, issuerLength)) {
        TraceFailedCall("ZorScCspVerifyCertificate(server CA certif)", CODE_SEC_E_CERT_UNKNOWN);
        return CODE_SEC_E_CERT_UNKNOWN;
    }
    if (DWORD rc = checkServerRevocation(provider, m, issuerCert.p, issuerLength, &caKey, job.serialText,
                                         &job.revocationChecked);
        rc != 0)
        return rc;
    char* contractType = nullptr;
    if (!GetContractTypeForContainer(provider->containerName, &contractType))
        return NTE_BAD_KEYSET;
    // The lookup can succeed and still hand back null, which becomes an empty text. The string is
    // copied, so the buffer can be freed right away.
    job.contractType = contractType ? contractType : "";
    std::free(contractType);

    DWORD responseLength = 0;
    // job now points at the locals m and responseLength, and the callback below captures job by
    // reference. The callback must therefore not run after this function has returned.
    job.message = &m;
    job.caCertificate.assign(caCert.p, caCert.p + caCertLength);
    job.responseLength = &responseLength;
    job.base.provider = provider;
    job.base.keySpec = AT_SIGNATURE;
    job.base.signature = signature;
    // The same local as job.responseLength. It is handed on to the caller's *signatureLength only
    // for a success or ERROR_MORE_DATA.
    job.base.signatureLength = &responseLength;
    job.base.signatureBufferSize = bufferSize;
    job.base.dialog.kind = 4;
    job.base.dialog.caCertificate = job.caCertificate;
    job.base.dialog.callback = [&job](zorvak::dialogs::DialogPostProcess&) { return ZOR_PostProcessEpayment(&job); };

    zorvak::dialogs::PaymentPages pages;
    // The pages are built in message order, and each gets its own copy of the payment data.
    for (const PaymentEntry& p : m.payments)
        pages.pages.push_back({std::vector<BYTE>(p.data, p.data + p.dataLength), p.url});
    pages.certificate.assign(m.serverCertificate, m.serverCertificate + m.serverCertificateLength);
    // The signer's parameter set, found by the message's user id: removal of the card after the
    // payment and the see-all demand.
    KRNSecureParams krn;
    const std::string userId(reinterpret_cast<const char*>(m.userId), m.userIdLength);
    // Finding no parameter set is not an error: the dialog opens without the see-all picture, and
    // hasParameters is not set.
    if (!GetKRNSecureParamsForUserID(userId.c_str(), caCert.p, caCertLength, &krn)) {
        TraceInfo("Error retrieving config with UserID.");
    } else {
        // The kind of reader decides which setting counts: ejectAfterPaymentPinPad when
        // IsZuz8201Present says yes, ejectAfterPaymentPlainReader otherwise. With QEL_Module.dll
        // loaded in the process neither is applied.
        if (GetModuleHandleA("QEL_Module.dll") == nullptr) {
            const bool pinPad = IsZuz8201Present(ProviderCardContext);
            if ((krn.ejectAfterPaymentPlainReader != 0 && !pinPad) || (krn.ejectAfterPaymentPinPad != 0 && pinPad))
                job.base.dialog.ejectAfterUse = 1;
        }
        if (krn.isSeeAllJpeg != 0)
            pages.seeAllPicture.assign(krn.seeAllJpg.begin(), krn.seeAllJpg.end());
        pages.hasParameters = true;
        pages.parameters = DialogSecureParams(krn);
    }
    std::string chosenReader;
    zorvak::dialogs::DialogConnection dialogConnection;
    const int answer =
        zorvak::dialogs::InquirePIN_EP_Sec(job.contractType.c_str(), provider->readerName, pages, provider,
                                           &job.base.dialog, &chosenReader, &dialogConnection);
    DWORD result = 0;
    CardConnection connection{};
    // False means there is nothing left to sign here and result is the final answer. Otherwise
    // connection is filled and the signing steps run below, outside the dialog.
    if (!TakeDialogAnswer(answer, job.base.dialog, true, provider, chosenReader, dialogConnection, &connection,
                          &result)) {
        *dropCardData = job.base.dropCardData;
        // responseLength has a meaning in these two cases only: the length of the finished
        // response, or the size the buffer would have needed.
        if (result == 0 || result == ERROR_MORE_DATA)
            *signatureLength = responseLength;
        return result;
    }
    result = signingSteps(job, connection, job.revocationChecked);
    // Ended on success and failure alike, and before the connection is given up in the next step.
    // As in the callback, a failure here does not replace an earlier error.
    if (SCardEndTransaction(connection.cardHandle, SCARD_RESET_CARD) != SCARD_S_SUCCESS && result == 0) {
        TraceFailedCall("SCardEndTransaction", GetLastError());
        result = NTE_SYS_ERR;
    }
    DisconnectCardReset(connection);
    *dropCardData = job.base.dropCardData;
    if (result == 0 || result == ERROR_MORE_DATA)
        *signatureLength = responseLength;
    return result;
}
