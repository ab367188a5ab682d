// WinVerifyTrust over our code signatures.
#include "win/wintrust.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "context.h"
#include "msg.h"
#include "store.h"
#include "win/codesign.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/text.h"

namespace win::detail {

namespace {

constexpr DWORD kStateMagic = 0x57565453; // "WVTS"

struct TrustState {
    DWORD magic = kStateMagic;
    LONG result = 0;
};

struct Outcome {
    LONG result;
    DWORD lastError;
};

Outcome verdict(DWORD code) { return {static_cast<LONG>(code), code}; }

/// The certificate of the signer among the message's certificates (freed by the caller).
PCCERT_CONTEXT signerCertificate(const SignedMessage& msg, const SignerRef& signer)
{
    for (const auto& c : msg.certificates) {
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, c.data(), static_cast<DWORD>(c.size()));
        if (!ctx)
            continue;
        const CERT_INFO* info = ctx->pCertInfo;
        Bytes serialBE(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
        std::reverse(serialBE.begin(), serialBE.end());
        bool sameIssuer = info->Issuer.cbData == signer.issuer.size() &&
                          std::memcmp(info->Issuer.pbData, signer.issuer.data(), signer.issuer.size()) == 0;
        if (sameIssuer && serialBE == signer.serialBE)
            return ctx;
        CertFreeCertificateContext(ctx);
    }
    return nullptr;
}

/// 0 when the signer's signature covers `data`; TRUST_E_BAD_DIGEST when the data differs from what
/// was signed; NTE_BAD_SIGNATURE when the signature itself does not verify.
DWORD checkSigner(der::Span data, const SignerRef& signer, PCCERT_CONTEXT cert)
{
    const char* mdName = digestName(signer.digestOid);
    const EVP_MD* md = mdName ? EVP_get_digestbyname(mdName) : nullptr;
    if (!md)
        return NTE_BAD_ALGID;
    Bytes signedBytes;
    if (signer.authAttrs) {
        Bytes actual = digest(mdName, data);
        der::Tlv attrs = der::parseOne(der::span(*signer.authAttrs));
        auto value = attributeValue(attrs.content, szOID_RSA_messageDigest);
        if (!value)
            return TRUST_E_BAD_DIGEST;
        der::Tlv octets = der::parseOne(der::span(*value));
        if (octets.tag != der::TAG_OCTET_STRING || !std::equal(octets.content.begin(), octets.content.end(),
                                                                actual.begin(), actual.end()))
            return TRUST_E_BAD_DIGEST;
        signedBytes = *signer.authAttrs;
        signedBytes[0] = der::TAG_SET; // the signature covers the attributes as a SET
    } else {
        signedBytes.assign(data.begin(), data.end());
    }
    const unsigned char* p = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, cert->cbCertEncoded);
    if (!x)
        return NTE_BAD_SIGNATURE;
    bool ok = false;
    if (EVP_PKEY* key = X509_get0_pubkey(x)) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
             EVP_DigestVerify(ctx, signer.signature.data(), signer.signature.size(), signedBytes.data(),
                              signedBytes.size()) == 1;
        EVP_MD_CTX_free(ctx);
    }
    X509_free(x);
    return ok ? 0 : NTE_BAD_SIGNATURE;
}

/// Builds the chain of `cert` with the message's certificates at `when`; the chain context's
/// error status.
DWORD chainErrors(PCCERT_CONTEXT cert, HCERTSTORE extra, const FILETIME* when)
{
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(HCCE_CURRENT_USER, cert, when, extra, nullptr, 0, nullptr, &chain))
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    return errors;
}

/// The time of a trusted countersignature of the signer, if there is one.
std::optional<FILETIME> countersignatureTime(const SignedMessage& msg, const SignerRef& signer, HCERTSTORE extra)
{
    if (signer.unauthAttrs.empty())
        return std::nullopt;
    try {
        auto value = attributeValue(der::span(signer.unauthAttrs), szOID_RSA_counterSign);
        if (!value)
            return std::nullopt;
        SignerRef counter = parseSigner(der::span(*value));
        PCCERT_CONTEXT cert = signerCertificate(msg, counter);
        if (!cert)
            return std::nullopt;
        std::optional<FILETIME> result;
        if (counter.authAttrs && checkSigner(der::span(signer.signature), counter, cert) == 0) {
            der::Tlv attrs = der::parseOne(der::span(*counter.authAttrs));
            if (auto t = attributeValue(attrs.content, szOID_RSA_signingTime)) {
                FILETIME when = u64ToFileTime(der::timeToFileTime(der::parseOne(der::span(*t))));
                DWORD errors = chainErrors(cert, extra, &when);
                if (!(errors & (CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                                CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                                CERT_TRUST_IS_NOT_TIME_VALID)))
                    result = when;
            }
        }
        CertFreeCertificateContext(cert);
        return result;
    } catch (const der::Error&) {
        return std::nullopt;
    }
}

/// True when the machine's policy trusts only publishers that an administrator put into the
/// machine's TrustedPublisher store.
bool onlyAdminTrust()
{
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Policies\\Microsoft\\SystemCertificates\\TrustedPublisher\\Safer",
                     "AuthenticodeFlags", RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return false;
    DWORD allow = value & CERT_TRUST_PUB_ALLOW_TRUST_MASK;
    return allow == CERT_TRUST_PUB_ALLOW_MACHINE_ADMIN_TRUST || allow == CERT_TRUST_PUB_ALLOW_ENTERPRISE_ADMIN_TRUST;
}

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

Outcome verifyFile(LPCWSTR path)
{
    if (!path)
        return {static_cast<LONG>(TRUST_E_SUBJECT_FORM_UNKNOWN), TRUST_E_SUBJECT_FORM_UNKNOWN};
    Bytes bytes;
    {
        std::ifstream in(hostPath(wideToUtf8(path)), std::ios::binary);
        if (!in)
            return {static_cast<LONG>(TRUST_E_NOSIGNATURE), ERROR_FILE_NOT_FOUND};
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::size_t contentLength = 0;
    Bytes signature;
    if (!codesign::splitSignedFile(bytes, contentLength, signature))
        return verdict(TRUST_E_NOSIGNATURE);
    SignedMessage msg;
    try {
        msg = parseSignedMessage(der::span(signature));
    } catch (const der::Error& e) {
        return {static_cast<LONG>(TRUST_E_NOSIGNATURE), e.code};
    }
    if (msg.signers.empty())
        return verdict(TRUST_E_NOSIGNATURE);
    const SignerRef& signer = msg.signers.front();
    PCCERT_CONTEXT cert = signerCertificate(msg, signer);
    if (!cert)
        return verdict(TRUST_E_NO_SIGNER_CERT);
    HCERTSTORE extra = memoryStoreWith(msg.certificates);
    DWORD result = 0;
    try {
        result = checkSigner(der::Span(bytes.data(), contentLength), signer, cert);
    } catch (const der::Error&) {
        result = TRUST_E_BAD_DIGEST;
    }
    if (!result) {
        std::optional<FILETIME> when = countersignatureTime(msg, signer, extra);
        DWORD errors = chainErrors(cert, extra, when ? &*when : nullptr);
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
    if (!result) {
        PCERT_INFO info = cert->pCertInfo;
        if (PCERT_EXTENSION ext = CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension)) {
            CERT_ENHKEY_USAGE* eku = nullptr;
            DWORD size = 0;
            bool codeSigning = false;
            if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, ext->Value.pbData, ext->Value.cbData,
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &eku, &size)) {
                for (DWORD i = 0; i < eku->cUsageIdentifier; ++i)
                    codeSigning |= std::strcmp(eku->rgpszUsageIdentifier[i], szOID_PKIX_KP_CODE_SIGNING) == 0;
                LocalFree(eku);
            }
            if (!codeSigning)
                result = CERT_E_WRONG_USAGE;
        }
    }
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
        if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
            auto* state = static_cast<TrustState*>(data->hWVTStateData);
            if (state && state->magic == kStateMagic) {
                state->magic = 0;
                delete state;
            }
            data->hWVTStateData = nullptr;
            return 0;
        }
        if (data->dwUnionChoice != WTD_CHOICE_FILE || !data->pFile)
            outcome = verdict(TRUST_E_SUBJECT_FORM_UNKNOWN);
        else
            outcome = verifyFile(data->pFile->pcwszFilePath);
        if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
            auto* state = new TrustState;
            state->result = outcome.result;
            data->hWVTStateData = state;
        }
    } else if (*pgActionID == WIN_SPUB_ACTION_PUBLISHED_SOFTWARE) {
        auto* data = static_cast<WIN_TRUST_ACTDATA_CONTEXT_WITH_SUBJECT*>(pWVTData);
        auto* subject = static_cast<WIN_TRUST_SUBJECT_FILE*>(data->Subject);
        if (!subject)
            outcome = verdict(TRUST_E_SUBJECT_FORM_UNKNOWN);
        else
            outcome = verifyFile(subject->lpPath);
    } else {
        outcome = verdict(TRUST_E_PROVIDER_UNKNOWN);
    }
    SetLastError(outcome.lastError);
    return outcome.result;
}

} // namespace win
