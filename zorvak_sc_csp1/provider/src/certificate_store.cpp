#include "certificate_store.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "win/errors.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "zorvak/csp/containers.h"
#include "zorvak/csp/provider_state.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

BYTE* copyBytes(const BYTE* data, DWORD length)
{
    auto* copy = static_cast<BYTE*>(std::malloc(length ? length : 1));
    if (copy && length)
        std::memcpy(copy, data, length);
    return copy;
}

char* copyText(const char* text)
{
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

/// SHA-1 of 30 82 L 02 82 M 00 modulus 02 03 exponent, as the card's FPB carries its CA key.
bool cardStyleKeyHash(const RsaPublicKeyRecord& key, BYTE* out20)
{
    if (key.exponentLength == 0 || key.exponentLength > 3 || key.modulusLength == 0 || key.modulusLength > 512)
        return false;
    const std::size_t n = key.modulusLength;
    std::vector<BYTE> der = {0x30, 0x82, BYTE((n + 10) >> 8), BYTE(n + 10), 0x02, 0x82, BYTE((n + 1) >> 8), BYTE(n + 1),
                             0x00};
    der.insert(der.end(), key.modulus, key.modulus + n);
    der.push_back(0x02);
    der.push_back(0x03);
    for (int pad = key.exponentLength; pad < 3; ++pad)
        der.push_back(0x00);
    der.insert(der.end(), key.exponent, key.exponent + key.exponentLength);
    SHA1(der.data(), der.size(), out20);
    return true;
}

/// Whether the certificate's key-provider information names this provider (and the container
/// when one is given).
bool namesThisProvider(PCCERT_CONTEXT cert, const char* containerName)
{
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return false;
    std::vector<BYTE> buffer(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
        return false;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (!info->pwszProvName || wideToAnsi(WStringView(info->pwszProvName)) != PROVIDER_NAME)
        return false;
    if (containerName && containerName[0]) {
        if (!info->pwszContainerName || wideToAnsi(WStringView(info->pwszContainerName)) != containerName)
            return false;
    }
    return true;
}

bool hasZorInfo(PCCERT_CONTEXT cert)
{
    const CERT_INFO* info = cert->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        if (info->rgExtension[i].pszObjId && std::strcmp(info->rgExtension[i].pszObjId, szOID_ZOR_INFO) == 0)
            return true;
    }
    return false;
}

/// True when `a` ends later than (or as late as) `b`.
bool endsNoEarlier(PCCERT_CONTEXT a, PCCERT_CONTEXT b)
{
    return CompareFileTime(&a->pCertInfo->NotAfter, &b->pCertInfo->NotAfter) >= 0;
}

HCERTSTORE openUserMyStore()
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, "MY");
    if (!store)
        TraceFailedCall("CertOpenStore(\"MY\")", GetLastError());
    return store;
}

/// The renewal decision. The certificate exchange with the registration service is not part of
/// this build of the provider, so the decision is always "not due": the stored certificate, if
/// any, is the one to work with.
bool CertificateRenewalDue(const char*, PCCERT_CONTEXT)
{
    return false;
}

} // namespace

bool CertificateRsaKey(const BYTE* der, DWORD length, RsaPublicKeyRecord* key)
{
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (!cert)
        return false;
    bool ok = false;
    EVP_PKEY* pkey = X509_get0_pubkey(cert);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (pkey && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) &&
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) && BN_num_bytes(n) <= 512 && BN_num_bytes(e) <= 512) {
        std::memset(key, 0, sizeof *key);
        key->modulusLength = static_cast<WORD>(BN_num_bytes(n));
        key->exponentLength = static_cast<WORD>(BN_num_bytes(e));
        BN_bn2bin(n, key->modulus);
        BN_bn2bin(e, key->exponent);
        ok = true;
    }
    BN_free(n);
    BN_free(e);
    X509_free(cert);
    return ok;
}

bool FindCaCertInRootStore(const BYTE* caKeyHash20, BYTE** der, DWORD* length)
{
    *der = nullptr;
    *length = 0;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, "ROOT");
    if (!store) {
        TraceFailedCall("CertOpenStore(\"ROOT\")", GetLastError());
        return false;
    }
    bool found = false;
    PCCERT_CONTEXT cert = nullptr;
    while (!found && (cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        RsaPublicKeyRecord key{};
        BYTE hash[20];
        if (!CertificateRsaKey(cert->pbCertEncoded, cert->cbCertEncoded, &key) || !cardStyleKeyHash(key, hash))
            continue;
        if (std::memcmp(hash, caKeyHash20, 20) != 0 || !hasZorInfo(cert))
            continue;
        *der = copyBytes(cert->pbCertEncoded, cert->cbCertEncoded);
        if (*der) {
            *length = cert->cbCertEncoded;
            found = true;
        }
    }
    if (cert)
        CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    return found;
}

DWORD FindContainerCertInMyStore(const char* containerName, const char* cardId, const RsaPublicKeyRecord* caKey,
                                 BYTE** der, DWORD* length)
{
    *der = nullptr;
    *length = 0;
    HCERTSTORE store = openUserMyStore();
    if (!store)
        return NTE_FAIL;
    PCCERT_CONTEXT best = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (!namesThisProvider(cert, containerName))
            continue;
        char certCardId[13] = {};
        if (GetSubjectSerialNumber(&PROVIDER_TRACE_LOG, cert->pCertInfo, true, certCardId) != 0 ||
            std::strncmp(certCardId, cardId ? cardId : "", 12) != 0)
            continue;
        DWORD withoutZorInfo = 0;
        CertInfoRecord* info = static_cast<CertInfoRecord*>(std::calloc(1, sizeof(CertInfoRecord)));
        if (!info) {
            CertFreeCertificateContext(cert);
            if (best)
                CertFreeCertificateContext(best);
            CertCloseStore(store, 0);
            return TraceOutOfMemory();
        }
        DWORD rc = VerifyCertificate(&PROVIDER_TRACE_LOG, cert->pbCertEncoded, cert->cbCertEncoded, false, caKey, 0,
                                     nullptr, &withoutZorInfo, info);
        std::free(info);
        if (rc != 0 || withoutZorInfo != 0) {
            TraceInfo("The certificate in error has been ignored");
            continue;
        }
        if (!best || endsNoEarlier(cert, best)) {
            if (best)
                CertFreeCertificateContext(best);
            best = CertDuplicateCertificateContext(cert);
        }
    }
    DWORD result = 0;
    if (best) {
        *der = copyBytes(best->pbCertEncoded, best->cbCertEncoded);
        if (*der)
            *length = best->cbCertEncoded;
        else
            result = TraceOutOfMemory();
        CertFreeCertificateContext(best);
    }
    CertCloseStore(store, 0);
    return result;
}

namespace {

/// The contract type of a found certificate, which is freed here; false when it names none.
bool contractTypeOfCertificate(BYTE* der, DWORD length, char** contractType)
{
    char* text = nullptr;
    DWORD rc = GetContractTypeFromCert(&PROVIDER_TRACE_LOG, der, length, true, &text);
    std::free(der);
    if (rc == 0 && text) {
        *contractType = text;
        return true;
    }
    std::free(text);
    return false;
}

/// The contract type when no certificate names one.
bool undefinedContractType(char** contractType)
{
    *contractType = copyText("UNDEFINED");
    return *contractType != nullptr;
}

} // namespace

bool GetContractTypeForContainer(const char* containerName, char** contractType)
{
    *contractType = nullptr;
    BYTE* der = nullptr;
    DWORD length = 0;
    char userId[681] = {};
    if (containerName && containerName[0] &&
        FindContainerCertificate(containerName, &der, &length, userId, sizeof userId) &&
        contractTypeOfCertificate(der, length, contractType))
        return true;
    return undefinedContractType(contractType);
}

bool GetContractTypeForFpb(const BYTE* fpbRecord, char** contractType)
{
    *contractType = nullptr;
    char cardId[13] = {};
    std::memcpy(cardId, fpbRecord + FPB_OFFSET_CARD_ID, 12);
    if (cardId[0] == '\0')
        return false;
    BYTE* der = nullptr;
    DWORD length = 0;
    if (FindContainerCertInMyStore(cardId, cardId, nullptr, &der, &length) == 0 && der &&
        contractTypeOfCertificate(der, length, contractType))
        return true;
    return undefinedContractType(contractType);
}

DWORD GetOrRenewClientCert(ProviderRecord* record, const RsaPublicKeyRecord*, const BYTE*, DWORD, BYTE** der,
                           DWORD* length, DWORD)
{
    *der = nullptr;
    *length = 0;
    const CardUserPublicKey& cardKey = record->sPinProt.userPublicKey;
    HCERTSTORE store = openUserMyStore();
    if (!store)
        return NTE_FAIL;
    // The card's certificates: this provider's, with the card's own public key.
    PCCERT_CONTEXT best = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (!namesThisProvider(cert, record->containerName))
            continue;
        RsaPublicKeyRecord key{};
        if (!CertificateRsaKey(cert->pbCertEncoded, cert->cbCertEncoded, &key) ||
            key.modulusLength != cardKey.modulusLength ||
            std::memcmp(key.modulus, cardKey.modulus, cardKey.modulusLength) != 0)
            continue;
        if (!best || endsNoEarlier(cert, best)) {
            if (best)
                CertFreeCertificateContext(best);
            best = CertDuplicateCertificateContext(cert);
        }
    }
    const char* container = record->containerName ? record->containerName : "";
    DWORD result = 0;
    if (!CertificateRenewalDue(container, best)) {
        if (best) {
            char serial[81] = {};
            SerialNumberToText(&best->pCertInfo->SerialNumber, sizeof serial, serial);
            TraceInfoF("No need to refresh the client certificate with serial# %s, container %s", serial, container);
            *der = copyBytes(best->pbCertEncoded, best->cbCertEncoded);
            if (*der)
                *length = best->cbCertEncoded;
            else
                result = TraceOutOfMemory();
        } else {
            TraceInfoF("No client certificate stored for container %s; certificate renewal not due", container);
        }
    }
    if (best)
        CertFreeCertificateContext(best);
    CertCloseStore(store, 0);
    return result;
}

bool NoAutoGetCertSet()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    BYTE value[4] = {};
    DWORD size = sizeof value;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, "NoAutoGetCert", nullptr, &type, value, &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && size >= 1 && value[0] != 0;
}
