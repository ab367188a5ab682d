// VerifyCertificate: the Windows chain, the base chain policy and the maker's rules.
//
// The maker's rules, for every element of an accepted chain (end certificate first):
//  - ZorInfo status R: revoked;
//  - the last element must have user type C, the elements between end and root user type X;
//  - a chain has at most 3 elements, and an end certificate that holds a root key stands alone;
//  - when the caller gives the card's CA key, a root-key holder of the chain must carry it.
#include <cstdio>
#include <cstring>
#include <string>

#include "win/capi.h"
#include "win/errors.h"
#include "win/time.h"
#include "zorvak/chain_check.h"

using namespace win;

namespace {

// What one run of CheckChain learns about one chain context. It is written while the elements are
// walked, also when the run fails later, so each context needs a fresh one.
struct ChainOutcome {
    bool caKeyFound = false;
    bool withoutZorInfo = false;
    // Starts at the largest FILETIME that is positive as a signed 64-bit value, so that a real end
    // of validity replaces it at the first comparison.
    FILETIME earliestEnd{0xFFFFFFFFu, 0x7FFFFFFFu}; // the first NotAfter among the accepted chain's certificates
};

void FailedCall(const LogCallback* log, const char* name, DWORD rc)
{
    ChainLog(log, CHAIN_LOG_ERROR, "Failed call to %.64s; ret code is 0x%08lX", name, static_cast<unsigned long>(rc));
}

// Keeps a failure a failure: when a call fails but the last error is 0, returning it as it stands
// would read as success to the callers.
DWORD LastErrorOr(DWORD fallback)
{
    DWORD rc = GetLastError();
    return rc ? rc : fallback;
}

void DumpElement(const LogCallback* log, LONG level, const CERT_CHAIN_ELEMENT* element, DWORD index)
{
    ChainLog(log, level, "    ->rgpElement[%d] : ", static_cast<int>(index));
    ChainLog(log, level, "      ->TrustStatus.dwErrorStatus : %08lx",
             static_cast<unsigned long>(element->TrustStatus.dwErrorStatus));
    ChainLog(log, level, "                   .dwInfoStatus : %08lx",
             static_cast<unsigned long>(element->TrustStatus.dwInfoStatus));
    char serial[81] = {};
    // An element without certificate data is still logged, with an empty serial number.
    if (element->pCertContext && element->pCertContext->pCertInfo) {
        SerialNumberToText(&element->pCertContext->pCertInfo->SerialNumber, sizeof serial, serial);
    }
    ChainLog(log, level, "      ->pCertContext->pCertInfo->SerialNumber : %s", serial);
}

void DumpSimpleChain(const LogCallback* log, LONG level, const CERT_SIMPLE_CHAIN* chain, DWORD index)
{
    ChainLog(log, level, "  ->rgpChain[%d] : ", static_cast<int>(index));
    ChainLog(log, level, "    ->TrustStatus.dwErrorStatus : %08lx",
             static_cast<unsigned long>(chain->TrustStatus.dwErrorStatus));
    for (DWORD j = 0; j < chain->cElement; ++j) {
        DumpElement(log, level, chain->rgpElement[j], j);
    }
}

// The dump goes down from the context to its simple chains and their elements. The level is handed
// through, so the same lines serve as detail for an accepted chain and as error lines for a
// refused one.
void DumpChainContext(const LogCallback* log, LONG level, PCCERT_CHAIN_CONTEXT context)
{
    ChainLog(log, level, "  ->TrustStatus.dwErrorStatus : %08lx",
             static_cast<unsigned long>(context->TrustStatus.dwErrorStatus));
    for (DWORD i = 0; i < context->cChain; ++i) {
        DumpSimpleChain(log, level, context->rgpChain[i], i);
    }
}

// Compares the encoded bytes, so two names that differ only in their encoding count as different.
// Two empty names are equal, without handing their pointers to memcmp.
bool SameNameBytes(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b)
{
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// Runs in three stages: the Windows base policy for the whole context, then the maker's rules
// element by element, then the search result for the card's CA key. The first failure ends it with
// its code, and 0 means that every stage passed.
DWORD CheckChain(const LogCallback* log, PCCERT_CHAIN_CONTEXT context, const char* name,
                 const RsaPublicKeyRecord* expectedCaKey, ChainOutcome& outcome)
{
    CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), 0, nullptr};
    // The two -1 values are the chain and element index, and mean that no particular chain or
    // element is to blame.
    CERT_CHAIN_POLICY_STATUS status{sizeof(CERT_CHAIN_POLICY_STATUS), 0, -1, -1, nullptr};
    // FALSE means only that the policy could not be evaluated. A chain that breaks the policy
    // returns TRUE and tells so in status.dwError, so both must be looked at.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, context, &para, &status)) {
        DWORD rc = LastErrorOr(static_cast<DWORD>(TRUST_E_FAIL));
        FailedCall(log, "CertVerifyCertificateChainPolicy", rc);
        return rc;
    }
    if (status.dwError == 0) {
        ChainLog(log, CHAIN_LOG_DETAIL, "OK from CertVerifyCertificateChainPolicy for \"%s\". psChainCtx :", name);
        DumpChainContext(log, CHAIN_LOG_DETAIL, context);
    } else {
        ChainLog(log, CHAIN_LOG_ERROR, "Error %08lx from CertVerifyCertificateChainPolicy for \"%s\".",
                 static_cast<unsigned long>(status.dwError), name);
        // The sign is tested before the cast, because -1 as a DWORD would be a huge index. The
        // element index below is handled in the same way.
        bool chainNamed = status.lChainIndex >= 0 && static_cast<DWORD>(status.lChainIndex) < context->cChain;
        if (!chainNamed) {
            ChainLog(log, CHAIN_LOG_ERROR, "The whole chain context is in error");
            DumpChainContext(log, CHAIN_LOG_ERROR, context);
        } else {
            const CERT_SIMPLE_CHAIN* chain = context->rgpChain[status.lChainIndex];
            if (status.lElementIndex >= 0 && static_cast<DWORD>(status.lElementIndex) < chain->cElement) {
                ChainLog(log, CHAIN_LOG_ERROR, "The following chain element is in error:");
                DumpElement(log, CHAIN_LOG_ERROR, chain->rgpElement[status.lElementIndex],
                            static_cast<DWORD>(status.lElementIndex));
            } else {
                ChainLog(log, CHAIN_LOG_ERROR, "The following simple chain is in error:");
                DumpSimpleChain(log, CHAIN_LOG_ERROR, chain, static_cast<DWORD>(status.lChainIndex));
            }
        }
        // The maker's rules are not tried on a chain that Windows refuses; its code goes to the
        // caller as it is.
        return status.dwError;
    }

    for (DWORD i = 0; i < context->cChain; ++i) {
        const CERT_SIMPLE_CHAIN* chain = context->rgpChain[i];
        bool endHoldsRootKey = false;
        // Element 0 is the end certificate and the last one is the root, which the position rules
        // below rely on.
        for (DWORD j = 0; j < chain->cElement; ++j) {
            PCCERT_CONTEXT cert = chain->rgpElement[j]->pCertContext;
            const CERT_INFO* info = cert->pCertInfo;
            // Keeps the minimum over all elements: ends in 2030, 2028 and 2035 leave 2028.
            if (CompareFileTime(&info->NotAfter, &outcome.earliestEnd) < 0) {
                outcome.earliestEnd = info->NotAfter;
            }
            char ownerAlgoParam[OWNER_ALGO_PARAM_SIZE] = {};
            DWORD rc = GetZorInfoFromCert(log, info, false, ownerAlgoParam, nullptr, nullptr);
            bool rootKeyHolder = false;
            if (rc == ERROR_NOT_FOUND) {
                // A missing ZorInfo is no error. It is noted for the caller, the user type rules
                // do not apply to this element, and the basic constraints tell instead whether it
                // holds a root key.
                outcome.withoutZorInfo = true;
                CERT_EXTENSION* extension =
                    CertFindExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension);
                if (extension) {
                    // This structure has no pointers, so decoding into a local of fixed size is
                    // enough and nothing has to be freed.
                    CERT_BASIC_CONSTRAINTS2_INFO constraints{};
                    DWORD size = sizeof constraints;
                    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, extension->Value.pbData,
                                             extension->Value.cbData, 0, nullptr, &constraints, &size)) {
                        rc = LastErrorOr(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
                        FailedCall(log, "CryptDecodeObjectEx", rc);
                        return rc;
                    }
                    // A CA certificate whose subject equals its issuer counts as a root; an
                    // intermediate CA has fCA set too, but names another issuer.
                    rootKeyHolder = constraints.fCA && SameNameBytes(info->Subject, info->Issuer);
                }
            } else if (rc != 0) {
                return rc;
            } else {
                // Tested before the text is parsed, so a certificate with status R is reported as
                // revoked even if the rest of its text is malformed.
                if (ownerAlgoParam[0] == 'R') {
                    ChainLog(log, CHAIN_LOG_DETAIL, "The certificate has the revoked");
                    return static_cast<DWORD>(CERT_E_REVOKED);
                }
                char fields[OWNER_ALGO_PARAM_SIZE];
                if (!ParseOwnerAlgoParam(ownerAlgoParam, fields)) {
                    ChainLog(log, CHAIN_LOG_DETAIL,
                             "Unable to decode the owner_algo_param member of the ZorInfo extension");
                    return static_cast<DWORD>(CERT_E_MALFORMED);
                }
                char userType = fields[26];
                // In a chain of three, element 2 must be C, element 1 must be X, and element 0 may
                // have any type. In a chain of one, element 0 is also the last, so it must be C.
                if (j + 1 == chain->cElement) {
                    if (userType != 'C') {
                        ChainLog(log, CHAIN_LOG_ERROR, "The root certificate has not the 'C' user type");
                        return static_cast<DWORD>(CERT_E_ROLE);
                    }
                } else if (j > 0 && userType != 'X') {
                    ChainLog(log, CHAIN_LOG_ERROR, "The intermediate certificate has not the 'X' user type");
                    return static_cast<DWORD>(CERT_E_ROLE);
                }
                rootKeyHolder = userType == 'C';
            }
            if (rootKeyHolder) {
                RsaPublicKeyRecord key;
                rc = DecodeRsaPublicKey(log, info->SubjectPublicKeyInfo.PublicKey.pbData,
                                        info->SubjectPublicKeyInfo.PublicKey.cbData, &key);
                if (rc != 0) {
                    return rc;
                }
                // The equal lengths and the bound against the array are checked first, so that
                // memcmp stays inside both moduli. The exponent takes no part in the comparison.
                if (expectedCaKey && expectedCaKey->modulusLength == key.modulusLength &&
                    expectedCaKey->modulusLength <= sizeof key.modulus &&
                    std::memcmp(expectedCaKey->modulus, key.modulus, key.modulusLength) == 0) {
                    outcome.caKeyFound = true;
                }
                if (j == 0) {
                    endHoldsRootKey = true;
                }
            }
        }
        // Three elements pass with an ordinary end certificate and four never do. An end
        // certificate that holds a root key passes only alone, so even two elements are refused
        // then.
        if (chain->cElement > 3 || (endHoldsRootKey && chain->cElement > 1)) {
            ChainLog(log, CHAIN_LOG_ERROR, "Unexpected intermediate authority in the verified certificate chain");
            return static_cast<DWORD>(TRUST_E_FAIL);
        }
    }
    // Decided only after all simple chains were walked, since the key may be in any of them.
    // Without an expected key this check does not apply.
    if (expectedCaKey && !outcome.caKeyFound) {
        ChainLog(log, CHAIN_LOG_ERROR, "CA PK not found in verified certificate chain");
        return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    }
    return 0;
}

void FormatTime(const FILETIME& time, char* out21)
{
    SYSTEMTIME st{};
    // A time that cannot be converted gives an empty text, not an error.
    if (!FileTimeToSystemTime(&time, &st)) {
        out21[0] = '\0';
        return;
    }
    char text[64];
    // The remainders hold each number to its width, so the text has 15 characters: 2 January 2030,
    // 03:04:05 becomes 20300102030405Z.
    std::snprintf(text, sizeof text, "%4.4u%2.2u%2.2u%2.2u%2.2u%2.2uZ", st.wYear % 10000u, st.wMonth % 100u,
                  st.wDay % 100u, st.wHour % 100u, st.wMinute % 100u, st.wSecond % 100u);
    std::memcpy(out21, text, 20);
    out21[20] = '\0';
}

// Fills the record from the certificate alone, without the chain. A failure can come after some
// fields are written, so the record counts only when the result is 0.
DWORD FillCertInfo(const LogCallback* log, const CERT_INFO* info, CertInfoRecord* record)
{
    // Fields that are not filled later, such as the ZorInfo texts of a certificate without that
    // extension, stay empty because of this.
    std::memset(record, 0, sizeof *record);
    record->version = static_cast<BYTE>(info->dwVersion);
    SerialNumberToText(&info->SerialNumber, sizeof record->serialNumber, record->serialNumber);
    FormatTime(info->NotBefore, record->validFrom);
    FormatTime(info->NotAfter, record->validTo);
    // Asked quietly, and ERROR_NOT_FOUND is let through below: a certificate without ZorInfo still
    // gets a record.
    DWORD rc = GetZorInfoFromCert(log, info, true, record->ownerAlgoParam, record->zorInfoSecond,
                                  record->zorInfoThird);
    if (rc == 0) {
        if (!ParseOwnerAlgoParam(record->ownerAlgoParam, record->ownerAlgoParamFields)) {
            ChainLog(log, CHAIN_LOG_ERROR, "Unable to decode the owner_algo_param member of the ZorInfo extension");
            return static_cast<DWORD>(CERT_E_MALFORMED);
        }
    } else if (rc != ERROR_NOT_FOUND) {
        return rc;
    }
    rc = DecodeRsaPublicKey(log, info->SubjectPublicKeyInfo.PublicKey.pbData, info->SubjectPublicKeyInfo.PublicKey.cbData,
                            &record->publicKey);
    if (rc != 0) {
        return rc;
    }
    // The size passed is 129, not that of the field, so names are cut at 128 characters. A failed
    // conversion is logged and leaves the name empty without failing the call.
    if (CertNameToStrA(X509_ASN_ENCODING, &info->Subject, CERT_X500_NAME_STR, record->subjectName, 129) == 0) {
        ChainLog(log, CHAIN_LOG_IGNORED, "Failed call to %.64s; ret code is 0x%08lX; ignored", "CertNameToStr",
                 static_cast<unsigned long>(GetLastError()));
        record->subjectName[0] = '\0';
    }
    if (CertNameToStrA(X509_ASN_ENCODING, &info->Issuer, CERT_X500_NAME_STR, record->issuerName, 129) == 0) {
        ChainLog(log, CHAIN_LOG_IGNORED, "Failed call to %.64s; ret code is 0x%08lX; ignored", "CertNameToStr",
                 static_cast<unsigned long>(GetLastError()));
        record->issuerName[0] = '\0';
    }
    rc = GetCommonName(info->Subject.pbData, info->Subject.cbData, record->subjectCommonName, 129);
    if (rc != 0) {
        record->subjectCommonName[0] = '\0';
    }
    // The issuer's common name decides the result of the whole call, while a failure on the
    // subject's one above only leaves that text empty.
    return GetCommonName(info->Issuer.pbData, info->Issuer.cbData, record->issuerCommonName, 129);
}

} // namespace

DWORD VerifyCertificate(const LogCallback* log, const BYTE* der, DWORD derLength, bool skipChain,
                        const RsaPublicKeyRecord* expectedCaKey, HCRYPTPROV prov, HCRYPTKEY* key,
                        DWORD* withoutZorInfo, CertInfoRecord* info)
{
    return VerifyCertificateUntil(log, der, derLength, skipChain, expectedCaKey, prov, key, withoutZorInfo, info,
                                  nullptr);
}

// The steps run in order and each is guarded by rc == 0, so the first failure skips the rest and
// still reaches the release of both contexts at the end. Of the outputs, withoutZorInfo and
// validUntil are written only on success.
DWORD VerifyCertificateUntil(const LogCallback* log, const BYTE* der, DWORD derLength, bool skipChain,
                             const RsaPublicKeyRecord* expectedCaKey, HCRYPTPROV prov, HCRYPTKEY* key,
                             DWORD* withoutZorInfo, CertInfoRecord* info, FILETIME* validUntil)
{
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, derLength);
    if (!cert) {
        DWORD rc = LastErrorOr(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
        FailedCall(log, "CertCreateCertificateContext", rc);
        return rc;
    }
    char name[129] = {};
    // The name is needed for the log lines, but its result also counts: when it cannot be read, no
    // chain is built and that code is returned.
    DWORD rc = GetCommonName(cert->pCertInfo->Subject.pbData, cert->pCertInfo->Subject.cbData, name, sizeof name);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ChainOutcome outcome;
    if (rc == 0 && !skipChain) {
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        // The flag makes Windows hand over the chains it ranked lower as well; without it the loop
        // below would have no alternatives to try.
        if (!CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS,
                                     nullptr, &chain)) {
            rc = LastErrorOr(static_cast<DWORD>(TRUST_E_FAIL));
            FailedCall(log, "CertGetCertificateChain", rc);
        } else {
            ChainLog(log, CHAIN_LOG_DETAIL, "VerifyCertificate: number of chain contexts to verify: %d",
                     static_cast<int>(1 + chain->cLowerQualityChainContext));
            rc = CheckChain(log, chain, name, expectedCaKey, outcome);
            // Stops at the first context that passes. With two lower-quality contexts up to three
            // are checked, and when all fail the caller gets the code of the last one.
            for (DWORD i = 0; rc != 0 && i < chain->cLowerQualityChainContext; ++i) {
                ChainLog(log, CHAIN_LOG_DETAIL, "VerifyChain failed with return code 0x%08lX",
                         static_cast<unsigned long>(rc));
                // Drops what the refused context left behind; otherwise its CA key match or its
                // earlier end of validity would be credited to the next one.
                outcome = ChainOutcome{};
                rc = CheckChain(log, chain->rgpLowerQualityChainContext[i], name, expectedCaKey, outcome);
            }
        }
    }
    if (rc == 0 && info) {
        rc = FillCertInfo(log, cert->pCertInfo, info);
    }
    // The last step that can fail, so an error return never leaves an imported key behind. On
    // success the caller owns the key handle.
    if (rc == 0 && key) {
        if (!CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, key)) {
            rc = LastErrorOr(NTE_FAIL);
            FailedCall(log, "CryptImportPublicKeyInfo", rc);
        }
    }
    // Only CheckChain sets this flag, so a skipped chain gives 0 whether or not the certificate
    // has ZorInfo.
    if (rc == 0 && withoutZorInfo) {
        *withoutZorInfo = outcome.withoutZorInfo ? 1 : 0;
    }
    if (rc == 0 && validUntil) {
        *validUntil = outcome.earliestEnd;
        // Matters when the chain was skipped: earliestEnd then still holds its far-off start
        // value, and the certificate's own end replaces it.
        if (CompareFileTime(&cert->pCertInfo->NotAfter, validUntil) < 0) {
            *validUntil = cert->pCertInfo->NotAfter;
        }
    }
    // The lower-quality contexts belong to this one and are released with it, so it must live
    // until the loop above is done.
    if (chain) {
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(cert);
    return rc;
}
