// WinVerifyTrust over our code signatures.
#include "win/wintrust.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "context.h"
#include "msg.h"
#include "store.h"
#include "win/codesign.h"
#include "win/file_read.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/text.h"

namespace win::detail {

namespace {

// Marks a live TrustState. The close action frees the caller's handle only when this value is
// found in it.
constexpr DWORD kStateMagic = 0x57565453; // "WVTS"

// Allocated by a WTD_STATEACTION_VERIFY call and handed out through hWVTStateData. The caller
// holds it until a WTD_STATEACTION_CLOSE call deletes it.
struct TrustState {
    DWORD magic = kStateMagic;
    LONG result = 0;
};

// The returned status and the last error can differ: a file that cannot be opened returns
// TRUST_E_NOSIGNATURE, while lastError keeps the reason why.
struct Outcome {
    LONG result;
    DWORD lastError;
};

// For results whose status and last error are the same code. verdict(0) is success and clears the
// last error.
Outcome verdict(DWORD code) { return {static_cast<LONG>(code), code}; }

/// The certificate of the signer among the message's certificates (freed by the caller).
PCCERT_CONTEXT signerCertificate(const SignedMessage& msg, const SignerRef& signer)
{
    // The signer names its certificate by issuer and serial number, so both must match. The first
    // match wins.
    for (const auto& c : msg.certificates) {
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, c.data(), static_cast<DWORD>(c.size()));
        // A certificate that cannot be decoded is passed over, so that it does not hide a match
        // later in the list.
        if (!ctx)
            continue;
        const CERT_INFO* info = ctx->pCertInfo;
        Bytes serialBE(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
        // CryptoAPI keeps the serial number with the lowest byte first, the signer with the
        // highest first: the bytes 02 01 become 01 02 before they are compared.
        std::reverse(serialBE.begin(), serialBE.end());
        // The lengths are compared first, so memcmp never reads past the shorter name. The encoded
        // bytes must be equal; the same name encoded in another way does not match.
        bool sameIssuer = info->Issuer.cbData == signer.issuer.size() &&
                          std::memcmp(info->Issuer.pbData, signer.issuer.data(), signer.issuer.size()) == 0;
        if (sameIssuer && serialBE == signer.serialBE)
            return ctx;
        CertFreeCertificateContext(ctx);
    }
    return nullptr;
}

/// Whether the certificate names the purpose in its enhanced key usage; nullopt when it has no
/// such extension (good for every purpose).
std::optional<bool> namesUsage(PCCERT_CONTEXT cert, const char* purpose)
{
    PCERT_INFO info = cert->pCertInfo;
    PCERT_EXTENSION ext = CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension);
    if (!ext)
        return std::nullopt;
    CERT_ENHKEY_USAGE* eku = nullptr;
    DWORD size = 0;
    // Stays false when the extension is there but cannot be decoded: a damaged extension names no
    // purpose, while an absent one gives nullopt.
    bool found = false;
    // The decoder allocates the structure itself because of CRYPT_DECODE_ALLOC_FLAG, so it has to
    // go back through LocalFree.
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, ext->Value.pbData, ext->Value.cbData,
                            CRYPT_DECODE_ALLOC_FLAG, nullptr, &eku, &size)) {
        for (DWORD i = 0; i < eku->cUsageIdentifier; ++i)
            found |= std::strcmp(eku->rgpszUsageIdentifier[i], purpose) == 0;
        LocalFree(eku);
    }
    return found;
}

/// Builds the chain of `cert` with the message's certificates at `when`; the chain context's
/// error status.
DWORD chainErrors(PCCERT_CONTEXT cert, HCERTSTORE extra, const FILETIME* when)
{
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // A null `when` means the current time. A call that fails outright is reported as a partial
    // chain, which both callers treat as an error, so it cannot pass for a clean status of 0.
    if (!CertGetCertificateChain(HCCE_CURRENT_USER, cert, when, extra, nullptr, 0, nullptr, &chain))
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    return errors;
}

/// The time of a trusted time stamp of the signer, if there is one: a countersignature that
/// verifies over the signer's signature, made by a certificate for time stamping that chains to
/// a trusted root at the time it states. Any other countersignature leaves the time alone.
std::optional<FILETIME> countersignatureTime(const SignedMessage& msg, const SignerRef& signer, HCERTSTORE extra)
{
    if (signer.unauthAttrs.empty())
        return std::nullopt;
    try {
        auto value = attributeValue(der::span(signer.unauthAttrs), szOID_RSA_counterSign);
        if (!value)
            return std::nullopt;
        // The attribute's value is a signer structure of its own, so it goes through the same
        // parser as the main signer.
        SignerRef counter = parseSigner(der::span(*value));
        // The signing time is read from the signed attributes, so a countersignature without them
        // has no time to offer.
        if (!counter.authAttrs)
            return std::nullopt;
        PCCERT_CONTEXT cert = signerCertificate(msg, counter);
        if (!cert)
            return std::nullopt;
        std::optional<FILETIME> result;
        // A time stamp signs the signer's signature, not the file, so the digest is made over
        // signer.signature.
        Bytes signed_ = signerDigest(counter, der::span(signer.signature));
        // The purpose must be named outright: a certificate without the extension counts as false
        // here, unlike in the code signing check of verifyFile. The signature is verified before
        // the time is read, so an unproven time is not used.
        if (namesUsage(cert, szOID_PKIX_KP_TIMESTAMP_SIGNING).value_or(false) &&
            verifySigner(der::span(signed_), counter, cert) == 0) {
            der::Tlv attrs = der::parseOne(der::span(*counter.authAttrs));
            if (auto t = attributeValue(attrs.content, szOID_RSA_signingTime)) {
                FILETIME when = u64ToFileTime(der::timeToFileTime(der::parseOne(der::span(*t))));
                // The stamping certificate is judged at the time it states, so a stamp stays
                // usable after that certificate has expired.
                DWORD errors = chainErrors(cert, extra, &when);
                // Just these errors reject the stamp. Other bits, such as an unknown revocation
                // status, leave the time accepted.
                if (!(errors & (CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                                CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                                CERT_TRUST_IS_NOT_TIME_VALID)))
                    result = when;
            }
        }
        CertFreeCertificateContext(cert);
        return result;
    } catch (const der::Error&) {
        // A malformed countersignature counts as none, and verifyFile then judges the chain at the
        // current time.
        return std::nullopt;
    }
}

/// True when the machine's policy trusts only publishers that an administrator put into the
/// machine's TrustedPublisher store.
bool onlyAdminTrust()
{
    DWORD value = 0;
    DWORD size = sizeof value;
    // A value that is missing or is not a DWORD means no restriction.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Policies\\Microsoft\\SystemCertificates\\TrustedPublisher\\Safer",
                     "AuthenticodeFlags", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return false;
    // The value holds other flags as well; the mask keeps just the choice of who may trust
    // publishers.
    DWORD allow = value & CERT_TRUST_PUB_ALLOW_TRUST_MASK;
    return allow == CERT_TRUST_PUB_ALLOW_MACHINE_ADMIN_TRUST || allow == CERT_TRUST_PUB_ALLOW_ENTERPRISE_ADMIN_TRUST;
}

// Looks in the local machine's store, so an entry in the user's own store does not count. A store
// that cannot be opened gives false, which verifyFile turns into a refusal when the policy is on.
bool inMachineTrustedPublishers(PCCERT_CONTEXT cert)
{
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0,
                                 CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, "TrustedPublisher");
    if (!s)
        return false;
    PCCERT_CONTEXT found = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    bool ok = found != nullptr;
    CertFreeCertificateContext(found);
    CertCloseStore(s, 0);
    return ok;
}

/// The digest of the first `length` bytes of the file with the signer's digest algorithm, read
/// in pieces. Empty when the algorithm is unknown; `readError` tells a read failure.
Bytes contentDigest(const ReadOnlyFile& file, std::uint64_t length, const SignerRef& signer, DWORD& readError)
{
    readError = 0;
    const char* name = digestName(signer.digestOid);
    const EVP_MD* md = name ? EVP_get_digestbyname(name) : nullptr;
    // Empty output with readError at 0 is how the caller recognizes an unknown algorithm; it
    // reports NTE_BAD_ALGID.
    if (!md)
        return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    if (ok) {
        readError = file.readRange(0, length, [&](const BYTE* data, std::size_t n) {
            return EVP_DigestUpdate(ctx, data, n) == 1;
        });
        ok = !readError && EVP_DigestFinal_ex(ctx, out.data(), &size) == 1;
    }
    EVP_MD_CTX_free(ctx);
    // Cuts the buffer from the largest digest size to the real one, or to nothing after a failure,
    // so a half-made digest never leaves the function.
    out.resize(ok ? size : 0);
    return out;
}

// The steps run from the file inwards: signature, message, signer, certificate, digest, then
// chain, purpose and publisher policy. The first failure decides the result, and the later checks
// run only while `result` is still 0.
Outcome verifyFile(LPCWSTR path)
{
    if (!path)
        return {static_cast<LONG>(TRUST_E_SUBJECT_FORM_UNKNOWN), TRUST_E_SUBJECT_FORM_UNKNOWN};
    ReadOnlyFile file;
    if (DWORD e = file.open(hostPath(wideToUtf8(path))))
        return {static_cast<LONG>(TRUST_E_NOSIGNATURE), e};
    std::uint64_t contentLength = 0;
    Bytes signature;
    // contentLength comes back as the number of leading bytes the signature covers; contentDigest
    // later hashes exactly that many.
    if (DWORD e = codesign::readSignature(file, contentLength, signature))
        return {static_cast<LONG>(TRUST_E_NOSIGNATURE), e};
    SignedMessage msg;
    try {
        msg = parseSignedMessage(der::span(signature));
    } catch (const der::Error& e) {
        return {static_cast<LONG>(TRUST_E_NOSIGNATURE), e.code};
    }
    if (msg.signers.empty())
        return verdict(TRUST_E_NOSIGNATURE);
    // Only the first signer is judged. This is a reference into msg, so msg must stay unchanged
    // while it is used.
    const SignerRef& signer = msg.signers.front();
    try {
        // A message of the wrong type counts as no signature, with the cause kept in the last
        // error. Other codes are returned as they are.
        if (DWORD e = checkSignerAgainstMessage(msg, signer))
            return e == CRYPT_E_UNEXPECTED_MSG_TYPE ? Outcome{static_cast<LONG>(TRUST_E_NOSIGNATURE), e} : verdict(e);
    } catch (const der::Error& e) {
        return {static_cast<LONG>(TRUST_E_NOSIGNATURE), e.code};
    }
    PCCERT_CONTEXT cert = signerCertificate(msg, signer);
    if (!cert)
        return verdict(TRUST_E_NO_SIGNER_CERT);
    DWORD readError = 0;
    Bytes digest = contentDigest(file, contentLength, signer, readError);
    // A read failure is reported before the signature is checked, so it does not show up as a bad
    // digest.
    if (readError) {
        CertFreeCertificateContext(cert);
        return {static_cast<LONG>(TRUST_E_NOSIGNATURE), readError};
    }
    // Gives both chain builds below the certificates that came with the message, so issuers need
    // not be installed on the machine.
    HCERTSTORE extra = memoryStoreWith(msg.certificates);
    DWORD result = 0;
    try {
        result = digest.empty() ? NTE_BAD_ALGID : verifySigner(der::span(digest), signer, cert);
    } catch (const der::Error&) {
        result = TRUST_E_BAD_DIGEST;
    }
    if (!result) {
        // With a good time stamp the chain is judged at the stamped time, otherwise now. A
        // certificate that ran out in 2021 still passes in 2026 if its signature was stamped in
        // 2020.
        std::optional<FILETIME> when = countersignatureTime(msg, signer, extra);
        DWORD errors = chainErrors(cert, extra, when ? &*when : nullptr);
        // Several error bits can be set at once, so this order decides which one is reported: an
        // untrusted root that has also expired gives CERT_E_UNTRUSTEDROOT. An unknown or offline
        // revocation status alone is no error.
        if (errors & CERT_TRUST_IS_EXPLICIT_DISTRUST)
            result = TRUST_E_EXPLICIT_DISTRUST;
        else if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
            result = TRUST_E_CERT_SIGNATURE;
        else if (errors & CERT_TRUST_IS_PARTIAL_CHAIN)
            result = CERT_E_CHAINING;
        else if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT)
            result = CERT_E_UNTRUSTEDROOT;
        else if (errors & CERT_TRUST_IS_NOT_TIME_VALID)
            result = CERT_E_EXPIRED;
        else if (errors & ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION))
            result = TRUST_E_SUBJECT_NOT_TRUSTED;
    }
    // A certificate without the extension is good for code signing; one that has it must name that
    // purpose.
    if (!result && !namesUsage(cert, szOID_PKIX_KP_CODE_SIGNING).value_or(true))
        result = CERT_E_WRONG_USAGE;
    // Comes last, so the publisher policy can only refuse a signature that passed everything else.
    if (!result && onlyAdminTrust() && !inMachineTrustedPublishers(cert))
        result = CRYPT_E_SECURITY_SETTINGS;
    CertFreeCertificateContext(cert);
    CertCloseStore(extra, 0);
    return verdict(result);
}

} // namespace

} // namespace win::detail

namespace win {

using namespace detail;

LONG WinVerifyTrust(HWND, GUID* pgActionID, LPVOID pWVTData)
{
    Outcome outcome{0, 0};
    if (!pgActionID || !pWVTData) {
        outcome = verdict(static_cast<DWORD>(E_INVALIDARG));
    } else if (*pgActionID == WINTRUST_ACTION_GENERIC_VERIFY_V2) {
        auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
        // Closing is handled before the subject is looked at, so it works without a file. It
        // returns 0 and leaves the last error as it was.
        if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
            auto* state = static_cast<TrustState*>(data->hWVTStateData);
            if (state && state->magic == kStateMagic) {
                state->magic = 0;
                delete state;
            }
            // Cleared so that a second close with the same structure finds nothing to free.
            data->hWVTStateData = nullptr;
            return 0;
        }
        if (data->dwUnionChoice != WTD_CHOICE_FILE || !data->pFile)
            outcome = verdict(TRUST_E_SUBJECT_FORM_UNKNOWN);
        else
            outcome = verifyFile(data->pFile->pcwszFilePath);
        // The state is made even when verification failed, so the caller has to close after each
        // verify action, not just after a success.
        if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
            auto* state = new TrustState;
            state->result = outcome.result;
            data->hWVTStateData = state;
        }
    } else if (*pgActionID == WIN_SPUB_ACTION_PUBLISHED_SOFTWARE) {
        // This action passes its file through a different structure and has no state to open or
        // close.
        auto* data = static_cast<WIN_TRUST_ACTDATA_CONTEXT_WITH_SUBJECT*>(pWVTData);
        auto* subject = static_cast<WIN_TRUST_SUBJECT_FILE*>(data->Subject);
        if (!subject)
            outcome = verdict(TRUST_E_SUBJECT_FORM_UNKNOWN);
        else
            outcome = verifyFile(subject->lpPath);
    } else {
        outcome = verdict(TRUST_E_PROVIDER_UNKNOWN);
    }
    // Set on success too, where it becomes 0, so an older error does not linger.
    SetLastError(outcome.lastError);
    return outcome.result;
}

} // namespace win
