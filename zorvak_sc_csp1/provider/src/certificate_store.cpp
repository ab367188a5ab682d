/*
 * Finds, checks and renews the certificates that belong to a card. The card names its CA by a key
 * hash in its FPB record, which is looked up in the machine's ROOT store; the card's own
 * certificates come from the user's MY store and have to name this provider and pass
 * VerifyCardCertificate. GetOrRenewClientCert joins both: it sorts the stored certificates, asks
 * the service for a new one when needed, stores it and deletes the old ones. Decoded keys and CA
 * search results are kept for the whole process in two maps, each with its mutex. Certificates and
 * texts handed out are malloc copies for the caller to free.
 */
#include "certificate_store.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frame.h"
#include "verified_certificates.h"
#include "win/errors.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "zorvak/csp/containers.h"
#include "zorvak/csp/provider_state.h"
#include "zorvak/trace.h"
#include "win/shellexec.h"
#include "win/showcmd.h"
#include "win/time.h"
#include "card_operations.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/readers.h"
#include "zorvak/gc_https.h"
#include "zorvak/getcert.h"
#include "zorvak/krn_config.h"
#include "zorvak/regclient_utils.h"

using namespace win;

namespace {

// A length of zero still allocates one byte, so a null result means out of memory and nothing
// else.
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
    // The layout below has room for an exponent of up to 3 bytes, and the modulus may have up to
    // 512 bytes (4096 bits).
    if (key.exponentLength == 0 || key.exponentLength > 3 || key.modulusLength == 0 || key.modulusLength > 512)
        return false;
    const std::size_t n = key.modulusLength;
    // The outer length n + 10 covers the 4-byte header of the modulus, its leading 00, the modulus
    // and 5 bytes of exponent. For n = 256 that is 266, written 01 0A, and the modulus length 257
    // is written 01 01. The two-byte form is kept for short keys too, because the hash must run
    // over exactly the card's bytes.
    std::vector<BYTE> der = {0x30, 0x82, BYTE((n + 10) >> 8), BYTE(n + 10), 0x02, 0x82, BYTE((n + 1) >> 8), BYTE(n + 1),
                             0x00};
    der.insert(der.end(), key.modulus, key.modulus + n);
    der.push_back(0x02);
    der.push_back(0x03);
    // The exponent is filled up on the left to 3 bytes: 01 00 01 stays as it is, while 03 becomes
    // 00 00 03.
    for (int pad = key.exponentLength; pad < 3; ++pad)
        der.push_back(0x00);
    der.insert(der.end(), key.exponent, key.exponent + key.exponentLength);
    SHA1(der.data(), der.size(), out20);
    return true;
}

/// Whether the certificate's key-provider information names this provider (and the container
/// when one is given).
bool namesThisProvider(PCCERT_CONTEXT cert, const char* containerName, std::string* foundContainer = nullptr)
{
    // The property is asked for twice, first for its size and then for its content. The names in
    // CRYPT_KEY_PROV_INFO point into the same buffer, so the buffer has to outlive info.
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return false;
    std::vector<BYTE> buffer(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
        return false;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (!info->pwszProvName || wideToAnsi(WStringView(info->pwszProvName)) != PROVIDER_NAME)
        return false;
    // A null or empty container name fits each container of this provider, which serves contexts
    // opened without a container.
    if (containerName && containerName[0]) {
        if (!info->pwszContainerName || wideToAnsi(WStringView(info->pwszContainerName)) != containerName)
            return false;
    }
    if (foundContainer)
        *foundContainer = info->pwszContainerName ? wideToAnsi(WStringView(info->pwszContainerName)) : std::string();
    return true;
}

// Looks for the extension that marks a card CA. FindCaCertInRootStore passes over a certificate
// without it even when the key hash fits.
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
    // Equal end dates count as true, so of two certificates that end together the searches below
    // keep the one enumerated later.
    return CompareFileTime(&a->pCertInfo->NotAfter, &b->pCertInfo->NotAfter) >= 0;
}

HCERTSTORE openUserMyStore()
{
    // Opened read-only, as the searches change nothing; deleteFromMyStore opens the store for
    // itself.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, "MY");
    if (!store)
        TraceFailedCall("CertOpenStore(\"MY\")", GetLastError());
    return store;
}

} // namespace

namespace {

/// The RSA keys of the certificates decoded lately, by the certificates' bytes: the card's
/// certificate look-ups decode the same few certificates on every operation.
struct DecodedKeys {
    std::mutex mutex;
    std::map<std::string, RsaPublicKeyRecord> keys;
};

DecodedKeys& decodedKeys()
{
    // Made at first use and not destroyed, so it can still be used by code that runs while static
    // objects are being torn down.
    static auto* kept = new DecodedKeys();
    return *kept;
}

constexpr std::size_t kMaxDecodedKeys = 64;

// Declared ahead because its definition stands in a later block, after its caller.
bool decodeCertificateRsaKey(const BYTE* der, DWORD length, RsaPublicKeyRecord* key);

} // namespace

bool CertificateRsaKey(const BYTE* der, DWORD length, RsaPublicKeyRecord* key)
{
    if (!der || length == 0)
        return decodeCertificateRsaKey(der, length, key);
    // The complete encoding is the map's key, not a hash of it, so a hit is the same certificate
    // byte for byte.
    const std::string bytes(reinterpret_cast<const char*>(der), length);
    DecodedKeys& kept = decodedKeys();
    {
        std::lock_guard lock(kept.mutex);
        auto it = kept.keys.find(bytes);
        if (it != kept.keys.end()) {
            *key = it->second;
            return true;
        }
    }
    // Decoding runs outside the lock. Two threads may decode the same certificate at once, and the
    // later one merely stores the same key again. A failed decoding is not remembered.
    if (!decodeCertificateRsaKey(der, length, key))
        return false;
    std::lock_guard lock(kept.mutex);
    // A full map is emptied, not thinned out: with 64 keys held, the next decoded certificate
    // clears them and starts again with one.
    if (kept.keys.size() >= kMaxDecodedKeys)
        kept.keys.clear();
    kept.keys[bytes] = *key;
    return true;
}

namespace {

bool decodeCertificateRsaKey(const BYTE* der, DWORD length, RsaPublicKeyRecord* key)
{
    // d2i_X509 moves the pointer it is given, so it gets a copy.
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (!cert)
        return false;
    bool ok = false;
    // This key is borrowed from cert: it is not freed by itself and must not be used after
    // X509_free.
    EVP_PKEY* pkey = X509_get0_pubkey(cert);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Only an RSA key has both parameters, so another key type ends with false and leaves the
    // output untouched. The limit of 512 bytes equals 4096 bits.
    if (pkey && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) &&
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) && BN_num_bytes(n) <= 512 && BN_num_bytes(e) <= 512) {
        std::memset(key, 0, sizeof *key);
        key->modulusLength = static_cast<WORD>(BN_num_bytes(n));
        key->exponentLength = static_cast<WORD>(BN_num_bytes(e));
        // BN_bn2bin writes the most significant byte first and without leading zeros. The
        // comparisons with the card's modulus rely on this order and on the exact length.
        BN_bn2bin(n, key->modulus);
        BN_bn2bin(e, key->exponent);
        ok = true;
    }
    BN_free(n);
    BN_free(e);
    X509_free(cert);
    return ok;
}

/// The card CA certificates found in the trusted roots, by the (corrected) key hash asked for,
/// under the registry's change stamp of their search (the stores live in the registry).
struct FoundCaCertificates {
    std::mutex mutex;
    std::vector<std::uint64_t> stamp;
    std::map<std::string, std::vector<BYTE>> found; // empty: none
};

FoundCaCertificates& foundCaCertificates()
{
    static auto* kept = new FoundCaCertificates();
    return *kept;
}

/// Copies a kept answer into the caller's outputs; false when none is kept for the hash.
bool keptCaCertificate(const std::vector<std::uint64_t>& stamp, const BYTE* wanted, bool* found, BYTE** der,
                       DWORD* length)
{
    FoundCaCertificates& kept = foundCaCertificates();
    std::lock_guard lock(kept.mutex);
    // An empty stamp cannot show whether the stores have changed, so nothing kept is used then.
    // With another stamp all kept answers are out of date.
    if (stamp.empty() || kept.stamp != stamp)
        return false;
    auto it = kept.found.find(std::string(reinterpret_cast<const char*>(wanted), CA_KEY_HASH_LENGTH));
    if (it == kept.found.end())
        return false;
    *found = !it->second.empty();
    // A kept answer may also be that no such CA exists: the function then returns true with found
    // false, which spares the caller a second search.
    if (*found) {
        *der = copyBytes(it->second.data(), static_cast<DWORD>(it->second.size()));
        if (!*der)
            *found = false;
        else
            *length = static_cast<DWORD>(it->second.size());
    }
    return true;
}

void keepCaCertificate(const std::vector<std::uint64_t>& stamp, const BYTE* wanted, const BYTE* der, DWORD length)
{
    if (stamp.empty())
        return;
    FoundCaCertificates& kept = foundCaCertificates();
    std::lock_guard lock(kept.mutex);
    // A new stamp makes the old answers worthless together, so the map is cleared and takes the
    // new stamp. The same clearing keeps it at 16 entries at most.
    if (kept.stamp != stamp || kept.found.size() >= 16) {
        kept.found.clear();
        kept.stamp = stamp;
    }
    kept.found[std::string(reinterpret_cast<const char*>(wanted), CA_KEY_HASH_LENGTH)] =
        der ? std::vector<BYTE>(der, der + length) : std::vector<BYTE>();
}

} // namespace

// Goes through the ROOT store for a certificate whose RSA key gives the card's hash and which
// carries the Zor info extension; the first match wins. The certificate's validity is not judged
// here: CheckCardCa and readZoneOn do that afterwards.
bool FindCaCertInRootStore(const BYTE* caKeyHash20, BYTE** der, DWORD* length)
{
    *der = nullptr;
    *length = 0;
    // Taken before anything is read: a change made meanwhile is seen by the next search.
    const std::vector<std::uint64_t> stamp = RegistryChangeStamp();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, "ROOT");
    if (!store) {
        TraceFailedCall("CertOpenStore(\"ROOT\")", GetLastError());
        return false;
    }
    // Some cards carry a known wrong hash of their CA's key: the installation names its correction.
    BYTE wanted[CA_KEY_HASH_LENGTH];
    // The correction works on a copy, so the caller's record stays as the card gave it. The
    // corrected hash is also the key under which the answer is kept.
    std::memcpy(wanted, caKeyHash20, sizeof wanted);
    const GcLogHandler trace{&GcTraceCallback, nullptr};
    CorrectCaKeyHash(wanted, &trace);
    bool found = false;
    if (keptCaCertificate(stamp, wanted, &found, der, length)) {
        CertCloseStore(store, 0);
        return found;
    }
    PCCERT_CONTEXT cert = nullptr;
    // Each enumeration step frees the context passed to it, so continue needs no release. found is
    // tested first, which keeps the matching context out of a further step; it is freed after the
    // loop.
    while (!found && (cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        RsaPublicKeyRecord key{};
        BYTE hash[20];
        if (!CertificateRsaKey(cert->pbCertEncoded, cert->cbCertEncoded, &key) || !cardStyleKeyHash(key, hash))
            continue;
        if (std::memcmp(hash, wanted, sizeof wanted) != 0 || !hasZorInfo(cert))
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
    // A search without a match is kept too, as an empty entry, under the stamp taken at the start.
    keepCaCertificate(stamp, wanted, found ? *der : nullptr, found ? *length : 0);
    return found;
}

bool FindCaKeyInRootStore(const BYTE* caKeyHash20, RsaPublicKeyRecord* caKey)
{
    // Cleared first, so that the caller does not find an old key there when no CA is found.
    std::memset(caKey, 0, sizeof *caKey);
    BYTE* der = nullptr;
    DWORD length = 0;
    if (!FindCaCertInRootStore(caKeyHash20, &der, &length))
        return false;
    const bool decoded = CertificateRsaKey(der, length, caKey);
    std::free(der);
    return decoded;
}

// Picks, among this provider's certificates for the container and card, the one that ends last. It
// returns 0 with a null der when none fits, so a caller has to test der as well as the code.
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
        // The serial number in the certificate's subject carries the card id, compared over 12
        // characters. A null cardId is taken as empty and does not fit a certificate that names a
        // card.
        if (GetSubjectSerialNumber(&PROVIDER_TRACE_LOG, cert->pCertInfo, true, certCardId) != 0 ||
            std::strncmp(certCardId, cardId ? cardId : "", 12) != 0)
            continue;
        DWORD withoutZorInfo = 0;
        const DWORD rc = VerifyCardCertificate(cert->pbCertEncoded, cert->cbCertEncoded, caKey, &withoutZorInfo);
        // A certificate that passes the check but is reported as lacking the Zor info is passed
        // over as well.
        if (rc != 0 || withoutZorInfo != 0) {
            TraceInfo("The certificate in error has been ignored");
            continue;
        }
        if (!best || endsNoEarlier(cert, best)) {
            if (best)
                CertFreeCertificateContext(best);
            // Duplicated because the next enumeration step frees cert; the earlier best has given
            // up its reference just before.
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

// Takes the type from the container's certificate and otherwise answers "UNDEFINED". It is false
// only when that text cannot be allocated.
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

// Distinguishes two kinds of not knowing: an empty card id or a CA that is not in the root store
// gives false and null, while a known CA without a usable card certificate gives true and
// "UNDEFINED".
bool GetContractTypeForFpb(const BYTE* fpbRecord, char** contractType)
{
    *contractType = nullptr;
    char cardId[13] = {};
    std::memcpy(cardId, fpbRecord + FPB_OFFSET_CARD_ID, 12);
    if (cardId[0] == '\0')
        return false;
    // The card's certificate counts only when its CA, named by the card, is a trusted root.
    RsaPublicKeyRecord caKey{};
    if (!FindCaKeyInRootStore(fpbRecord + FPB_OFFSET_CA_HASH, &caKey)) {
        TraceError("CA public key not found in the local store");
        return false;
    }
    BYTE* der = nullptr;
    DWORD length = 0;
    // The card id serves twice, as the container's name and as the id that the certificate must
    // carry.
    if (FindContainerCertInMyStore(cardId, cardId, &caKey, &der, &length) == 0 && der &&
        contractTypeOfCertificate(der, length, contractType))
        return true;
    return undefinedContractType(contractType);
}

namespace {

/// The card's certificates found in the user's store.
struct CardCertificates {
    PCCERT_CONTEXT best = nullptr;        // the valid one that ends last
    std::string bestContainer;            // the container its key-provider information names
    std::vector<PCCERT_CONTEXT> valid;    // every valid one (best included)
    std::vector<PCCERT_CONTEXT> expired;  // to be deleted
    std::string serials;                  // 13-byte entries of the valid ones, ended by an empty one
    // The entries of the lists and best hold references of their own, so a certificate that is
    // both in valid and best is rightly released twice.
    ~CardCertificates()
    {
        for (auto list : {&valid, &expired})
            for (PCCERT_CONTEXT c : *list)
                CertFreeCertificateContext(c);
        if (best)
            CertFreeCertificateContext(best);
    }
};

std::int64_t notAfterOf(PCCERT_CONTEXT cert)
{
    return fileTimeToUnix(fileTimeToU64(cert->pCertInfo->NotAfter));
}

std::string serialText(PCCERT_CONTEXT cert)
{
    char serial[81] = {};
    SerialNumberToText(&cert->pCertInfo->SerialNumber, sizeof serial, serial);
    return serial;
}

/// GetValidCertFromLocalStore: the card's certificates of this provider (and container), with the
/// card's own public key, sorted into valid and expired ones.
DWORD searchCardCertificates(const ProviderRecord* record, const RsaPublicKeyRecord* caKey, CardCertificates& out)
{
    // The candidates are compared with this key, so the PIN-protected card data must have been
    // read before the search.
    const CardUserPublicKey& cardKey = record->sPinProt.userPublicKey;
    HCERTSTORE store = openUserMyStore();
    if (!store)
        return NTE_FAIL;
    const char* userId = record->sPinProt.uidText;
    const char* cardId = record->sPinProt.cardIdText;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        RsaPublicKeyRecord key{};
        // The modulus lengths are compared before the bytes, so memcmp sees two values of equal
        // length.
        if (!CertificateRsaKey(cert->pbCertEncoded, cert->cbCertEncoded, &key) ||
            key.modulusLength != cardKey.modulusLength ||
            std::memcmp(key.modulus, cardKey.modulus, cardKey.modulusLength) != 0)
            continue;
        char issuer[512] = {};
        // CertNameToStrA counts the terminator, so a result of 1 is an empty name. The loop is
        // left here and not continued, so no further enumeration step frees this context and it is
        // released by hand.
        if (CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Issuer, 3, issuer, sizeof issuer) <= 1) {
            TraceErrorF("Empty Issuer field in certificate with serial# %s", serialText(cert).c_str());
            CertFreeCertificateContext(cert);
            break;
        }
        std::string certContainer;
        if (!namesThisProvider(cert, record->containerName, &certContainer))
            continue;
        const DWORD rc = VerifyCardCertificate(cert->pbCertEncoded, cert->cbCertEncoded, caKey, nullptr);
        if (rc != 0) {
            // A certificate that fails the check is marked for deletion only when its end date has
            // passed. One that fails for another reason stays in the store and is just not used.
            if (notAfterOf(cert) < GcNow()) {
                TraceInfo("The certificate in error has been marked for deletion");
                out.expired.push_back(CertDuplicateCertificateContext(cert));
            } else {
                TraceInfo("The certificate in error has been ignored");
            }
            continue;
        }
        char zorUser[681] = {};
        char certCardId[13] = {};
        const bool hasUser = GetZorInfoFromCert(&PROVIDER_TRACE_LOG, cert->pCertInfo, true, nullptr, nullptr, zorUser) == 0;
        const bool hasCardId = GetSubjectSerialNumber(&PROVIDER_TRACE_LOG, cert->pCertInfo, true, certCardId) == 0;
        // At least one of the two ids must be readable, otherwise nothing in the certificate names
        // a user or a card.
        if (!hasUser && !hasCardId)
            continue;
        // An id that is empty on either side does not count against the certificate; only two
        // differing ids exclude it. The card id below is treated the same way.
        if (hasUser && userId[0] && zorUser[0] && std::strcmp(zorUser, userId) != 0)
            continue;
        if (hasCardId && cardId[0] && std::strncmp(certCardId, cardId, 12) != 0)
            continue;
        out.valid.push_back(CertDuplicateCertificateContext(cert));
        // Cut to 12 characters and filled with zero bytes to 13, so the entries lie at offsets 0,
        // 13, 26 and so on. Two valid certificates give 39 bytes together with the closing empty
        // entry.
        std::string serial = serialText(cert).substr(0, 12);
        serial.resize(13, '\0');
        out.serials += serial;
        if (!out.best || endsNoEarlier(cert, out.best)) {
            if (out.best)
                CertFreeCertificateContext(out.best);
            out.best = CertDuplicateCertificateContext(cert);
            // Kept along with best, because GetOrRenewClientCert needs a container name even when
            // the context names none.
            out.bestContainer = certContainer;
        }
    }
    out.serials.append(13, '\0');
    CertCloseStore(store, 0);
    return 0;
}

/// Deletes the listed certificates from the user's store, except `keep`.
void deleteFromMyStore(const std::vector<PCCERT_CONTEXT>& list, PCCERT_CONTEXT keep)
{
    // Opened without the read-only flag, since certificates are deleted through this handle.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY\\.Default");
    if (!store) {
        TraceFailedCall("CertOpenStore(\"MY\")", GetLastError());
        return;
    }
    for (PCCERT_CONTEXT cert : list) {
        // Issuer and serial number together identify a certificate. The one to keep is left alone
        // even if the service sent a certificate that was already in the list.
        if (keep && CertCompareIntegerBlob(&cert->pCertInfo->SerialNumber, &keep->pCertInfo->SerialNumber) &&
            CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Issuer, &keep->pCertInfo->Issuer))
            continue;
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, cert->pCertInfo, nullptr);
        if (!found)
            continue;
        // The deletion frees found whether it succeeds or not, so no release follows. The trace
        // reads the serial number from cert, which is a separate reference.
        if (CertDeleteCertificateFromStore(found))
            TraceInfoF("Certificate with serial# %s has been deleted from the \"MY\" store", serialText(cert).c_str());
    }
    CertCloseStore(store, 0);
}

/// Opens an address the service gave; only https addresses are ever opened.
void openServiceAddress(const char* address)
{
    if (!GcIsHttpsAddress(address))
        return;
    ShellExecuteA(nullptr, "open", address, nullptr, nullptr, SW_SHOWNORMAL);
}

/// The card data record of the exchange from the provider record.
bool fillCardData(const ProviderRecord* record, const BYTE* caCert, DWORD caCertLength, GCCardDataStruct* card)
{
    // Zeroed first, so that the fields not filled below are empty and the length fields are
    // defined.
    std::memset(card, 0, sizeof *card);
    const PinProtData& data = record->sPinProt;
    std::snprintf(card->cardId, sizeof card->cardId, "%.12s", data.cardIdText);
    std::snprintf(card->userId, sizeof card->userId, "%.13s", data.uidText);
    // The lengths are limited to the size of the target fields before the copy, so a longer key
    // would be cut, not written past the end.
    card->cardModulusLength = std::min<DWORD>(data.userPublicKey.modulusLength, sizeof card->cardModulus);
    std::memcpy(card->cardModulus, data.userPublicKey.modulus, card->cardModulusLength);
    card->caModulusLength = std::min<DWORD>(data.caModulusLength, sizeof card->caModulus);
    std::memcpy(card->caModulus, data.abCaMod, card->caModulusLength);
    card->caExponentLength = std::min<DWORD>(data.caExponentLength, sizeof card->caExponent);
    std::memcpy(card->caExponent, data.abCaPubExp, card->caExponentLength);
    std::memcpy(card->cardBytes, data.fpbRecord, 2);
    // The reader from which the card data were read goes before the one named by the context;
    // without either the name is empty.
    std::snprintf(card->readerName, sizeof card->readerName, "%.128s",
                  record->cardDataReader ? record->cardDataReader : (record->readerName ? record->readerName : ""));
    // The chip's serial, and the firmware and serial of a reader that identifies itself (the
    // shared reader table holds them).
    if (record->cardDataLoaded)
        std::snprintf(card->cardSerial, sizeof card->cardSerial, "%02X%04X", record->cardChipId.serialBatch,
                      static_cast<unsigned>(record->cardChipId.serialNumber));
    // Without a reader name or a ready context the firmware and serial fields stay empty, and the
    // record is still good for the exchange.
    if (card->readerName[0] && ProviderCardContextReady) {
        char firmware[5] = {};
        char serial[11] = {};
        if (LookupReaderInfo(ProviderCardContext, card->readerName, nullptr, nullptr, nullptr, nullptr, firmware,
                             serial)) {
            std::snprintf(card->readerFirmware, sizeof card->readerFirmware, "%s", firmware);
            std::snprintf(card->readerSerial, sizeof card->readerSerial, "%s", serial);
        }
    }
    const unsigned char* p = caCert;
    // The decoded certificate belongs to the record from here on. Missing or undecodable input
    // gives null and ends the filling.
    card->caCertificate = caCert ? d2i_X509(nullptr, &p, static_cast<long>(caCertLength)) : nullptr;
    if (!card->caCertificate) {
        TraceErrorF("The CA certificate passed to %s could not be decoded", "FillGCCardDataStruct");
        return false;
    }
    // Unlike X509_get0_pubkey, this call gives a reference of its own, which has to be released
    // with the record.
    card->caPublicKey = X509_get_pubkey(card->caCertificate);
    if (!card->caPublicKey) {
        TraceErrorF("Failed to get the public key from the CA certificate passed to %s", "FillGCCardDataStruct");
        // On failure the record is released here, so the caller releases it only after a true
        // answer.
        ReleaseGCCardDataStruct(card);
        return false;
    }
    return true;
}

/// GetCertCardSignCallback: the request's SHA-1 digest signed with the card's key.
bool cardSignCallback(void* context, const BYTE* digest, DWORD digestLength, const GcLogHandler*, BYTE** outSignature,
                      DWORD* outLength)
{
    // The context is the CardOperationRecord that GetOrRenewClientCert hands to GetCertificate
    // along with this function.
    const auto* operation = static_cast<const CardOperationRecord*>(context);
    BYTE signature[256] = {};
    // Goes in as the buffer's size and comes back as the signature's length; 256 bytes hold the
    // signature of a 2048-bit key.
    DWORD length = sizeof signature;
    if (ZorScCsp_SignHash(digest, digestLength, CALG_SHA1, operation, signature, &length) != 0)
        return false;
    *outSignature = static_cast<BYTE*>(std::malloc(length));
    if (!*outSignature)
        return false;
    ReverseBytes(signature, *outSignature, length); // the card gives it least significant byte first
    *outLength = length;
    return true;
}

// Tells the failures to reach the service from the others; only for these does
// GetOrRenewClientCert show the communication error page.
bool isCommunicationError(int rc)
{
    return rc == GC_HTTPS_NO_CONNECTION || rc == GC_HTTPS_PROXY_DISCOVERY || rc == GC_HTTPS_TLS;
}

} // namespace

// Gives the card's certificate as a copy for the caller. A stored one that is neither due nor near
// its end is taken at once; otherwise the service is asked, and the stored one may still serve if
// that fails. Mode 3 asks the service in any case and allows no such fallback. The record must
// already hold the card's key and ids, which both the search and the request use.
DWORD GetOrRenewClientCert(ProviderRecord* record, const RsaPublicKeyRecord* caKey, const BYTE* caCert,
                           DWORD caCertLength, BYTE** der, DWORD* length, DWORD mode)
{
    *der = nullptr;
    *length = 0;
    // Owns the certificate contexts, so the early returns below release them through its
    // destructor.
    CardCertificates found;
    if (DWORD rc = searchCardCertificates(record, caKey, found); rc != 0)
        return rc;
    // The container the search found: a default-container context names none, and the last
    // exchange is recorded under the container of the certificate it stored.
    const std::string foundContainer =
        record->containerName && record->containerName[0] ? record->containerName : found.bestContainer;
    const char* container = foundContainer.c_str();
    const GcLogHandler trace{&GcTraceCallback, nullptr};
    std::string serial = found.best ? serialText(found.best) : std::string();
    bool fallBack = false;
    if (found.best && mode != 3) {
        bool current = false;
        if (!IsGetCertificateDue(container, &trace)) {
            const DWORD days = GcRenewalSetting("nb_days_bef_exp", 30, 1, 30, false, &trace);
            // With the setting at 30 and no exchange due, a certificate that ends in 40 days is
            // used as it is, while one that ends in 20 days is renewed.
            current = !CertificateExpiresWithin(notAfterOf(found.best), GcNow(), days);
        }
        if (current) {
            TraceInfoF("No need to refresh the client certificate with serial# %s, container %s", serial.c_str(),
                       container);
            goto finish;
        }
        fallBack = true; // due or expiring: a failed exchange may keep the stored certificate
    }
    {
        int timeout = static_cast<int>(GcRenewalSetting("NormalCommTimeout", 30, 0, 0xFFFFFFFF, true, &trace));
        if (!found.best || mode == 3) {
            fallBack = false;
            // Without a certificate to fall back on the exchange gets more time: with both
            // settings at 30 the timeout is 60, against 30 for a renewal.
            timeout += static_cast<int>(GcRenewalSetting("ExtraCommTimeout", 30, 0, 0xFFFFFFFF, true, &trace));
        }
        char environment[129];
        GcEnvironmentName(environment, sizeof environment, "Prod");
        std::string url;
        {
            char text[262] = {};
            DWORD size = sizeof text;
            if (GCGetRegString("Software\\Zorvak\\KRN\\GetCertificate\\%s", "URI", text, &size, nullptr) == 0)
                url = text;
        }
        if (url.empty()) {
            TraceError("URI registry value not found under the KRN\\GetCertificate registry key");
            return CODE_SEC_E_CERT_UNKNOWN;
        }
        // A modulus of 512 bytes is a 4096-bit CA key. The configured address then gets a 2 at its
        // end, and its length is checked with that character included.
        if (caKey && caKey->modulusLength == 512) {
            url += "2";
            if (url.size() > 260) {
                TraceError("The URI registry value under the KRN\\GetCertificate registry key is too large");
                return CODE_SEC_E_CERT_UNKNOWN;
            }
        }
        GCCardDataStruct card;
        if (!fillCardData(record, caCert, caCertLength, &card))
            return NTE_FAIL;
        KRNConfig* params = nullptr;
        if (KRNConfig_InitFromRegistry(environment, card.cardId, caCert, caCertLength, &trace, &params) != KRN_VALID) {
            KRNConfig_Free(params);
            // The stored parameters are optional: if they cannot be loaded as valid, the exchange
            // runs with null.
            params = nullptr;
        }
        // Gives cardSignCallback the connection and the key to sign with, so it has to live until
        // GetCertificate returns. A key specification that is not set becomes AT_KEYEXCHANGE.
        CardOperationRecord operation{record->connection, record->cardDataKeySpec ? record->cardDataKeySpec : AT_KEYEXCHANGE,
                                      record->sPinProt.userKeyIndex, record->sPinProt.userPublicKey.modulusLength};
        BYTE* userCert = nullptr;
        DWORD userCertLength = 0;
        BYTE* replyCa = nullptr;
        DWORD replyCaLength = 0;
        char* address = nullptr;
        char* krn = nullptr;
        int status = 0;
        const GcLogHandler exchangeLog{&KRNConfigTraceCallback, nullptr};
        // The request is signed by the card during this call, through cardSignCallback, so the
        // card must still be connected.
        const int rc = GetCertificate(true, found.serials.data(), timeout, url.c_str(), &userCert, &userCertLength,
                                      &replyCa, &replyCaLength, &address, &krn, &card, &cardSignCallback, &operation,
                                      &exchangeLog, &status, params, 1);
        // What only the exchange needed is freed before its result is judged. The address is still
        // wanted, and the paths below free it one by one.
        ReleaseGCCardDataStruct(&card);
        KRNConfig_Free(params);
        std::free(krn);
        std::free(replyCa);
        if (rc != 0) {
            TraceFailedCall("GetCertificate", static_cast<DWORD>(rc));
            if (address)
                openServiceAddress(address);
            std::free(address);
            if (rc == GC_ERR_STATUS) {
                // Only a reply that passed every check gets here with its status.
                if (status == -14 || status == -6)
                    deleteFromMyStore(found.valid, nullptr);
                // These answers rule out the stored certificate, so there is no fallback after
                // them; with -14 and -6 the valid certificates have just been deleted as well.
                // Another status goes on to the fallback below.
                if (status == -14 || status == -8 || status == -7 || status == -6 || status == -4)
                    return CODE_SEC_E_CERT_UNKNOWN;
            }
            const DWORD quiet = GcRenewalSetting("DontShowNonFatalCommErr", 0, 0, 0xFFFFFFFF, true, nullptr);
            if (fallBack && found.best) {
                // While the stored certificate still serves, DontShowNonFatalCommErr can suppress
                // the page. Without a fallback the failure is final, and the page below is shown
                // whatever the setting.
                if (isCommunicationError(rc) && quiet == 0) {
                    ShowErrorHelp(ERRKEY_COMM_ERR, HELP_NO_CARD, nullptr, record);
                    CommErrorPageShown = 1;
                }
                TraceInfoF("Continuing despite the previous error, the certificate with serial# %s in container %s "
                           "being still valid",
                           serial.c_str(), container);
                goto finish;
            }
            if (isCommunicationError(rc)) {
                ShowErrorHelp(ERRKEY_COMM_ERR, HELP_NO_CARD, nullptr, record);
                CommErrorPageShown = 1;
            }
            return CODE_SEC_E_CERT_UNKNOWN;
        }
        // The received certificate must hold the card's key before it is stored: a certificate of
        // another key in the card's container would break every signature made with it.
        RsaPublicKeyRecord newKey{};
        const CardUserPublicKey& cardKey = record->sPinProt.userPublicKey;
        if (!CertificateRsaKey(userCert, userCertLength, &newKey) || newKey.modulusLength != cardKey.modulusLength ||
            std::memcmp(newKey.modulus, cardKey.modulus, cardKey.modulusLength) != 0) {
            TraceError("The key in the downloaded certificate does not correspond with the one in the card");
            std::free(userCert);
            std::free(address);
            return NTE_BAD_KEY;
        }
        if (StoreCertInfoLocally(userCert, userCertLength, AT_KEYEXCHANGE, &GcTraceCallback, nullptr) != 0) {
            TraceFailedCall("StoreCertInfoLocally", GetLastError());
            std::free(userCert);
            std::free(address);
            return CODE_SEC_E_CERT_UNKNOWN;
        }
        // The stores changed under the kept chain checks.
        ForgetVerifiedCertificates();
        // The new context has its own copy of the encoding, so the received buffer can be freed
        // right after.
        PCCERT_CONTEXT fresh = CertCreateCertificateContext(X509_ASN_ENCODING, userCert, userCertLength);
        std::free(userCert);
        if (!fresh) {
            std::free(address);
            return CODE_SEC_E_CERT_UNKNOWN;
        }
        char certCardId[13] = {};
        char zorUser[681] = {};
        GetSubjectSerialNumber(&PROVIDER_TRACE_LOG, fresh->pCertInfo, true, certCardId);
        GetZorInfoFromCert(&PROVIDER_TRACE_LOG, fresh->pCertInfo, true, nullptr, nullptr, zorUser);
        // The first name that is not empty wins: the certificate's card id, then its user id, then
        // the container used so far. The time of this exchange is recorded under that name.
        std::string newContainer = certCardId[0] ? certCardId : (zorUser[0] ? zorUser : container);
        TraceInfoF("Succeeded call to GetCertificate (container %s)", newContainer.c_str());
        char issuer[512] = {};
        if (CertNameToStrA(X509_ASN_ENCODING, &fresh->pCertInfo->Issuer, 3, issuer, sizeof issuer) <= 1) {
            TraceErrorF("Empty Issuer field in certificate with serial# %s", serialText(fresh).c_str());
            CertFreeCertificateContext(fresh);
            std::free(address);
            return CODE_SEC_E_CERT_UNKNOWN;
        }
        // The old certificates go only after the new one has been stored and decoded, so a failure
        // up to here leaves them in place. The new one is passed as the exception.
        deleteFromMyStore(found.valid, fresh);
        SetLastConnection(newContainer.c_str(), &trace);
        if (address)
            openServiceAddress(address);
        std::free(address);
        // found takes over the new context and will release it, so the reference to the former
        // best is given back first.
        if (found.best)
            CertFreeCertificateContext(found.best);
        found.best = fresh;
    }
// found.best is set on each way to this label: a current certificate, the fallback or the new one.
// Expired certificates are deleted only here, so a call that fails earlier leaves them in the
// store.
finish:
    deleteFromMyStore(found.expired, nullptr);
    {
        char certCardId[13] = {};
        if (GetSubjectSerialNumber(&PROVIDER_TRACE_LOG, found.best->pCertInfo, true, certCardId) == 0 &&
            std::strncmp(record->sPinProt.cardIdText, certCardId, 12) != 0 && record->connection.cardHandle != 0) {
            // The card's id differs from the one in its certificate, so the certificate's id is
            // written to it. The record follows only after the card has accepted the id, which
            // keeps the two equal.
            if (DWORD rc = WriteCardIdToCard(record->connection, certCardId); rc != 0)
                return rc;
            std::memcpy(record->sPinProt.cardIdText, certCardId, 13);
        }
    }
    *der = copyBytes(found.best->pbCertEncoded, found.best->cbCertEncoded);
    if (!*der)
        return TraceOutOfMemory();
    *length = found.best->cbCertEncoded;
    return 0;
}

namespace {

char* contractTypeOfFpb(const BYTE* fpbRecord)
{
    char* text = nullptr;
    return GetContractTypeForFpb(fpbRecord, &text) ? text : nullptr;
}

/// GetContractTypeForInsertedButNotYetConnectedCard: connects to the reader's card, reads its
/// System EF and FPB EF inside a transaction and answers for the FPB record.
char* contractTypeOfReadersCard(const std::string& reader)
{
    // Opens and closes a connection of its own, so it can be used for a card that nothing else is
    // connected to. A null result means that the card could not be read or has no trusted CA.
    CardConnection connection{};
    if (!ConnectZorvakToken(ProviderCardContext, reader.c_str(), SCARD_SHARE_SHARED, &connection, nullptr)) {
        TraceError("Failed to connect to the card");
        return nullptr;
    }
    if (SCardBeginTransaction(connection.cardHandle) != SCARD_S_SUCCESS) {
        TraceError("Failed SCardBeginTransaction in GetContractTypeForInsertedButNotYetConnectedCard()");
        // The connection exists although the transaction failed, so it is closed before leaving.
        SCardDisconnect(connection.cardHandle, SCARD_LEAVE_CARD);
        return nullptr;
    }
    CardChipId chip{};
    BYTE fpb[FPB_RECORD_LENGTH] = {};
    // The FPB record is read only after the System EF could be read, and both reads must succeed
    // for an answer.
    const bool read = ReadSystemEf(connection, &chip) == 0 && ReadFpbEf(connection, fpb) == 0;
    // The card is let go before the certificate stores are searched, which may take longer than
    // the reads.
    SCardEndTransaction(connection.cardHandle, SCARD_LEAVE_CARD);
    SCardDisconnect(connection.cardHandle, SCARD_LEAVE_CARD);
    return read ? contractTypeOfFpb(fpb) : nullptr;
}

/// GetContractTypeOfInsertedCard: the card of the registered types in a reader now, without
/// waiting; "UNDEFINED" when there is none.
char* contractTypeOfInsertedCard()
{
    // No context is established for this question; without a ready one the answer is null.
    if (!ProviderCardContextReady)
        return nullptr;
    SCARD_READERSTATEA state{};
    const int found = LocateZorvakCard(ProviderCardContext, nullptr, &state);
    const std::string reader = state.szReader ? state.szReader : "";
    // The name has been copied by now, and free accepts the null of a search without a result.
    std::free(const_cast<char*>(state.szReader));
    if (found != CARD_WAIT_FOUND || reader.empty()) {
        char* text = nullptr;
        return undefinedContractType(&text) ? text : nullptr;
    }
    return contractTypeOfReadersCard(reader);
}

char* contractTypeOfCardOrReader(const CardConnection* connection)
{
    // HELP_NO_CARD is a marker compared by address, so it has to be caught before the pointer is
    // followed.
    if (connection == HELP_NO_CARD)
        return nullptr;
    // Without a connected card, the card in a reader now tells it.
    if (connection == nullptr || connection->cardHandle == 0)
        return contractTypeOfInsertedCard();
    // The caller's connection is used as it stands, with no transaction begun and no disconnection
    // here.
    BYTE fpb[FPB_RECORD_LENGTH] = {};
    if (ReadFpbEf(*connection, fpb) != 0)
        return nullptr;
    return contractTypeOfFpb(fpb);
}

char* contractTypeOfContainer(const char* container)
{
    char* text = nullptr;
    return GetContractTypeForContainer(container, &text) ? text : nullptr;
}

} // namespace

// Registers the look-ups as function pointers, through which the card library and the help pages
// reach this code. They answer with allocated text, or null when no type can be told.
void InstallContractTypeLookups()
{
    SetContractTypeForFpbFunction(&contractTypeOfFpb);
    SetHelpContractTypeFunctions({&contractTypeOfCardOrReader, &contractTypeOfContainer});
}

// Tells whether the machine's registry switches the value NoAutoGetCert on. A missing key or value
// counts as not set, and so does one longer than 4 bytes, because the query then fails.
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
    // Only the first byte is looked at, whatever the value's type: a DWORD of 1 is stored as 01 00
    // 00 00 and counts as set, while 0 does not.
    return rc == ERROR_SUCCESS && size >= 1 && value[0] != 0;
}
