// The exchange with the certificate registration service and the storing of what it returns.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/private_files.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "zorvak/chain_check.h"
#include "zorvak/gc_https.h"
#include "zorvak/getcert.h"
#include "zorvak/krn_config.h"
#include "zorvak/ocsp_crypto.h"
#include "zorvak/ocsp_one.h"
#include "zorvak/regclient_utils.h"
#include "zorvak/trace.h"
#include "getcert_internal.h"

using namespace win;

namespace {

// Read under HKEY_LOCAL_MACHINE by RequestSigningKeyPath, so the paths of the signing keys are a
// machine setting and not one of the user.
constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";
// The %s stays open here: the format itself is handed to the registry helpers together with the
// name of the value to read.
constexpr const char* kGetCertKeyFormat = "Software\\Zorvak\\KRN\\GetCertificate\\%s";

// The two deleters let the early returns below drop OpenSSL objects without a matching free call.
// Where a raw pointer is passed on instead, as with release() in GC_GetCertificate, the receiver
// must free it.
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Returns an empty pointer for null input and for bytes that do not parse, so callers test one
// condition for both. d2i_X509 advances the pointer it is given, which is why it gets the local p
// and not the caller's.
X509Ptr decodeCertificate(const BYTE* der, DWORD length)
{
    const unsigned char* p = der;
    return X509Ptr(der != nullptr ? d2i_X509(nullptr, &p, static_cast<long>(length)) : nullptr);
}

// Encodes in two passes: i2d_X509 with a null target tells the length, the second call writes the
// bytes. The second call moves p past the end, so the vector's own pointer must not be handed to
// it. An empty vector means failure.
std::vector<BYTE> encodeCertificate(X509* cert)
{
    std::vector<BYTE> der;
    const int n = i2d_X509(cert, nullptr);
    if (n <= 0)
        return der;
    der.resize(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

// Copies an RSA public key into the fixed record that VerifyCertificate and the key comparisons
// use. The numbers are written big-endian from the start of their arrays without leading zeros: a
// 2048-bit key gives modulusLength 256, and the exponent 65537 gives exponentLength 3 with the
// bytes 01 00 01.
bool rsaKeyRecord(EVP_PKEY* key, RsaPublicKeyRecord* record)
{
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return false;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // The upper bound of 512 bytes (4096 bits) is checked before anything is written to the
    // record; a larger key is refused, not truncated. The record stays untouched when the function
    // returns false.
    bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) &&
              BN_num_bytes(n) >= 1 && BN_num_bytes(n) <= 512 && BN_num_bytes(e) >= 1 && BN_num_bytes(e) <= 512;
    if (ok) {
        std::memset(record, 0, sizeof *record);
        record->modulusLength = static_cast<WORD>(BN_num_bytes(n));
        record->exponentLength = static_cast<WORD>(BN_num_bytes(e));
        BN_bn2bin(n, record->modulus);
        BN_bn2bin(e, record->exponent);
    }
    // EVP_PKEY_get_bn_param allocates both numbers for the caller. They start as null and BN_free
    // accepts null, so this also serves the case where the first or second read failed.
    BN_free(n);
    BN_free(e);
    return ok;
}

/// Forwards the chain check's lines, level for level, to the exchange's handler.
void forwardChainLine(ULONGLONG userData, const char* text, LONG level)
{
    // The handler's address travels through the chain check as an integer; ValidateCertWithCaKey
    // packs it the same way. The handler must therefore live until VerifyCertificate returns.
    const auto* log = reinterpret_cast<const GcLogHandler*>(static_cast<uintptr_t>(userData));
    GcLog(log, static_cast<int>(level), "%s", text);
}

// Given to the registry helpers where their own log lines are not wanted: the settings read here
// are optional, or the caller reports their absence itself.
void regLogToNowhere(const char*, int) {}

// Returns the helper's code, where 0 means the value was read. On another code callers must not
// rely on the value, as keepCopy shows by testing the code first.
int getCertRegDword(const char* name, DWORD* value)
{
    return GetRegEntryFromEnvKey(kGetCertKeyFormat, name, value, sizeof *value, &regLogToNowhere);
}

// The buffer has one byte more than maxLength for the terminator: a limit of 260 gives 261 bytes.
// A failed read and an empty value both come back as an empty string, so callers treat them alike.
std::string getCertRegString(const char* name, DWORD maxLength)
{
    std::vector<char> buffer(maxLength + 1, '\0');
    DWORD size = maxLength + 1;
    if (GCGetRegString(kGetCertKeyFormat, name, buffer.data(), &size, &regLogToNowhere) != 0)
        return {};
    return buffer.data();
}

/// Writes a request or reply to the file its setting names, when the setting asks for it.
void keepCopy(const char* switchName, const char* fileValue, const char* text, size_t length)
{
    // The switch is compared as a signed number, so 0 and values from 0x80000000 up leave the copy
    // off, while 1 turns it on. Failure to open the file is ignored: keeping a copy must not stop
    // the exchange.
    DWORD enabled = 0;
    if (getCertRegDword(switchName, &enabled) != 0 || static_cast<int>(enabled) <= 0)
        return;
    const std::string file = getCertRegString(fileValue, 260);
    if (file.empty())
        return;
    if (std::FILE* out = win::openPrivateStream(hostPath(file), "wb")) { // the user's alone
        std::fwrite(text, 1, length, out);
        std::fclose(out);
    }
}

// The copies come from malloc because they leave through char** results that are released with
// std::free. Null gives null, and so does a failed allocation; a caller that must tell them apart
// has to test the source first.
char* copyText(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy != nullptr)
        std::memcpy(copy, text, n + 1);
    return copy;
}

BYTE* copyBytes(const BYTE* data, DWORD length)
{
    // At least one byte is allocated, so that a null result means lack of memory even for empty
    // data. GetCertificate relies on this when it turns a null copy into GC_ERR_NO_MEMORY.
    auto* copy = static_cast<BYTE*>(std::malloc(length > 0 ? length : 1));
    if (copy != nullptr && length > 0)
        std::memcpy(copy, data, length);
    return copy;
}

/// The card id extension (2.5.4.5, a 12-character PrintableString) of a certificate.
bool cardIdOf(X509* cert, char out13[13])
{
    out13[0] = '\0';
    ASN1_OBJECT* oid = OBJ_txt2obj(szOID_ZOR_SERIAL_NUMBER, 1);
    const int at = X509_get_ext_by_OBJ(cert, oid, -1);
    ASN1_OBJECT_free(oid);
    if (at < 0)
        return false;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    const unsigned char* p = ASN1_STRING_get0_data(value);
    const long length = ASN1_STRING_length(value);
    // The extension value must be exactly one DER string: tag 0x13 (PrintableString), length byte
    // 12 and 12 characters, together 14 bytes. The length is tested first, so p[0] and p[1] are
    // not read from a shorter value.
    if (length != 14 || p[0] != 0x13 || p[1] != 12)
        return false;
    std::memcpy(out13, p + 2, 12);
    out13[12] = '\0';
    return true;
}

// Turns each byte into one UTF-16 unit of the same value. The step through unsigned char matters
// where char is signed: 0xE9 becomes 0x00E9 and not 0xFFE9.
WString wide(const char* text)
{
    WString out;
    for (const char* p = text; *p != '\0'; ++p)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return out;
}

} // namespace

void GcTraceCallback(void*, const char* text, int level)
{
    // Levels 0 to 2 are taken as critical before the named levels are compared. A level that
    // matches none of the tests is traced as an error, so an unknown level is still seen.
    if (level >= 0 && level <= 2)
        TraceCritical(text);
    else if (level == GC_LOG_TRACE)
        TraceInfo(text);
    else if (level == GC_LOG_DETAIL)
        TraceDetail(text);
    else
        TraceError(text);
}

void KRNConfigTraceCallback(void* userData, const char* text, int level)
{
    GcTraceCallback(userData, text, level);
}

bool GcIsHttpsAddress(const char* address)
{
    return address != nullptr && strncasecmp(address, "https://", 8) == 0 && address[8] != '\0';
}

// Falls back to defaultName when the system registry entry cannot be read. The fallback is cut to
// size and terminated, so out needs room for at least one character.
void GcEnvironmentName(char* out, std::size_t size, const char* defaultName)
{
    if (GetRegEntrySystemLogged(&regLogToNowhere, static_cast<DWORD>(size), out) != 0)
        std::snprintf(out, size, "%s", defaultName);
}

// Checks one certificate against the CA's public key through VerifyCertificate. The result tells
// why it failed: 2 when the check could not be made (undecodable certificate, unusable CA key, no
// memory), 1 when the check itself refused the certificate, 0 when it passed. The callers here
// treat 1 and 2 alike.
int ValidateCertWithCaKey(X509* certificate, EVP_PKEY* caKey, const GcLogHandler* log)
{
    // VerifyCertificate takes DER bytes, so the parsed certificate is encoded again. A null
    // certificate ends in the same empty vector as a failed encoding and is reported below.
    std::vector<BYTE> der = certificate != nullptr ? encodeCertificate(certificate) : std::vector<BYTE>();
    if (der.empty()) {
        GcLog(log, GC_LOG_ERROR, "Failed to decode the certificate");
        return 2;
    }
    RsaPublicKeyRecord record{};
    if (!rsaKeyRecord(caKey, &record)) {
        GcLog(log, GC_LOG_ERROR, "Failed to read the CA RSA key");
        return 2;
    }
    auto* info = static_cast<CertInfoRecord*>(std::calloc(1, sizeof(CertInfoRecord)));
    if (info == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Out of memory");
        return 2;
    }
    const LogCallback forward{&forwardChainLine, static_cast<ULONGLONG>(reinterpret_cast<uintptr_t>(log))};
    const DWORD rc = VerifyCertificate(&forward, der.data(), static_cast<DWORD>(der.size()), false, &record, 0, nullptr,
                                       nullptr, info);
    std::free(info);
    if (rc != 0) {
        GcLog(log, GC_LOG_ERROR, "VerifyCertificate error");
        return 1;
    }
    return 0;
}

// Establishes who signed the reply before its content counts: known algorithms, CA certificate,
// signer's chain, signer's purpose, signer's OCSP status and last the signature over the reply.
// The first failing step decides the code. GetCertificate calls this for good replies and for
// status errors alike.
int VerifyReply_Security(GCReply* reply, EVP_PKEY* caKey, X509* cardCa, const GcLogHandler* log)
{
    if (!GcIsKnownHashCode(reply->hashCode) || !GcIsKnownSignCode(reply->signCode))
        return GC_ERR_ALGO;
    if (reply->resHash == nullptr || reply->resSign == nullptr || reply->signerCert == nullptr ||
        reply->signerOcsp == nullptr) {
        GcLog(log, GC_LOG_ERROR, "The reply lacks its hash, signature, signer or signer's OCSP response");
        return GC_ERR_DERADIX;
    }
    // A status error carries no [DATA]: its signer's issuer is then the card's own CA.
    std::vector<BYTE> issuer;
    // With status 0 a CA certificate is mandatory: when it is missing, decodeCertificate gets null
    // and the reply fails with GC_ERR_CA_CERT_DECODE. With another status it may be absent, but
    // one that is present is still checked.
    if (reply->caCert != nullptr || reply->status == 0) {
        X509Ptr ca = decodeCertificate(reply->caCert, reply->caCertLength);
        if (!ca) {
            GcLog(log, GC_LOG_ERROR, "Failed to decode the CA certificate returned by the CRS");
            return GC_ERR_CA_CERT_DECODE;
        }
        // GC_ERR_CA_CERT_CHAIN has to stay distinct from the other failures here. GetCertificate
        // folds those into GC_ERR_REPLY but lets this one through, and GC_GetCertificate reports
        // it as 7.
        if (ValidateCertWithCaKey(ca.get(), caKey, log) != 0) {
            GcLog(log, GC_LOG_ERROR, "Failed to validate the CA certificate returned of the CRS");
            return GC_ERR_CA_CERT_CHAIN;
        }
        issuer.assign(reply->caCert, reply->caCert + reply->caCertLength);
    } else if (cardCa != nullptr) {
        issuer = encodeCertificate(cardCa);
    }
    X509Ptr signer = decodeCertificate(reply->signerCert, reply->signerCertLength);
    if (!signer) {
        GcLog(log, GC_LOG_ERROR, "Failed to decode the signing certificate of the CRS");
        return GC_ERR_CA_CERT_DECODE;
    }
    if (ValidateCertWithCaKey(signer.get(), caKey, log) != 0) {
        GcLog(log, GC_LOG_ERROR, "Failed to validate the signing certificate of the CRS");
        return GC_ERR_CA_ENCODE;
    }
    // A chain to the CA is not enough, since card certificates hang under the same CA. The signer
    // must also carry the purpose kOidCrsSigner, otherwise the holder of another certificate of
    // that CA could sign replies.
    if (!getcert_internal::hasPurpose(signer.get(), kOidCrsSigner)) {
        GcLog(log, GC_LOG_ERROR, "The signer of the CRS response is not an authorized signer");
        return GC_ERR_CA_ENCODE;
    }
    // The OCSP response is the one the reply carries, checked with the issuer chosen above, so no
    // further connection is made from here. When neither the reply nor the card supplied a CA
    // certificate, the issuer passed is empty with length 0.
    const int ocsp = ocsp_one(reply->signerCert, static_cast<int>(reply->signerCertLength), nullptr, 0, issuer.data(),
                              static_cast<int>(issuer.size()), reply->signerOcsp,
                              static_cast<int>(reply->signerOcspLength), const_cast<GcLogHandler*>(log),
                              &Ocsp_crypto_callback, nullptr, nullptr, nullptr, nullptr, 0);
    if (ocsp != 0) {
        GcLog(log, GC_LOG_ERROR, "Error %d returned by the ocsp_one function", ocsp);
        return ocsp == OCSP_REVOKED ? GC_ERR_OCSP_REVOKED : ocsp == OCSP_UNKNOWN ? GC_ERR_OCSP_UNKNOWN : GC_ERR_OCSP_OTHER;
    }
    // The key is borrowed from signer and must not be freed; signer therefore has to stay alive
    // until GCVerifyReplySignature has returned.
    EVP_PKEY* signerKey = X509_get0_pubkey(signer.get());
    if (signerKey == nullptr) {
        char name[256] = {};
        X509_NAME_oneline(X509_get_subject_name(signer.get()), name, sizeof name);
        GcLog(log, GC_LOG_ERROR, "Failed to get the public key from certificate '%s'", name);
        return GC_ERR_CA_ENCODE;
    }
    return GCVerifyReplySignature(reply, signerKey, log);
}

int GetCertificate(bool withInfo, const char* certSerials, int timeoutSeconds, const char* url, BYTE** outUserCert,
                   DWORD* outUserCertLength, BYTE** outCaCert, DWORD* outCaCertLength, char** outAddress,
                   char** outKrn, GCCardDataStruct* card, GcSignCallback sign, void* signContext,
                   const GcLogHandler* log, int* outStatus, KRNConfig* params, int urgency)
{
    // The results are cleared before anything can fail, so the caller may release them after any
    // return. The user and CA certificates are set with 0 alone, whereas the address and the KRN
    // text can also accompany GC_ERR_STATUS.
    GcLog(log, GC_LOG_TRACE, ">> GetCertificate");
    *outUserCert = nullptr;
    *outUserCertLength = 0;
    *outCaCert = nullptr;
    *outCaCertLength = 0;
    if (outAddress != nullptr)
        *outAddress = nullptr;
    if (outKrn != nullptr)
        *outKrn = nullptr;
    if (outStatus != nullptr)
        *outStatus = 0;

    // The builder refers to this local context, which in turn holds the caller's params. Both have
    // to outlive BuildGetCertRequest, which is where the builder is used.
    GcInfoContext infoContext{certSerials, params};
    const GcInfoBuilder builder = GcInfoBuilderFor(&infoContext);
    char* request = nullptr;
    size_t requestLength = 0;
    int rc = BuildGetCertRequest(card, &builder, "A01", "H01", "S02", withInfo, urgency, sign, signContext, log,
                                 &request, &requestLength);
    if (rc != 0) {
        GcLog(log, GC_LOG_ERROR, "Unable to build data to send; rc=%d", rc);
        GcLog(log, GC_LOG_TRACE, "<< GetCertificate, ret code is %d", rc);
        return rc;
    }
    keepCopy("StoreRequest", "RequestFileName", request, requestLength);
    char* body = nullptr;
    int bodyLength = 0;
    rc = GC_Https(card->caPublicKey, request, static_cast<int>(requestLength), url, "text/plain", timeoutSeconds, log,
                  nullptr, &body, &bodyLength);
    std::free(request);
    // Transport codes go back unchanged, unlike the reply errors at the end of the function.
    // GC_GetCertificate needs the difference to tell a TLS failure (4) or a missing connection (3)
    // from an unusable reply (6).
    if (rc != 0) {
        GcLog(log, GC_LOG_TRACE, "<< GetCertificate, ret code is %d", rc);
        return rc;
    }
    keepCopy("StoreReply", "ReplyFileName", body, static_cast<size_t>(bodyLength));

    GCReply reply{};
    rc = GCReadReply(body, static_cast<size_t>(bodyLength), card->userId, true, log, &reply);
    std::free(body);
    // Other read errors skip the security check, because there is no complete reply to verify.
    // When the check fails, its code replaces GC_ERR_STATUS, and *outStatus keeps its 0.
    if (rc == 0 || rc == GC_ERR_STATUS) {
        // A status error only counts once the reply proved to come from the service: otherwise
        // anyone on the way could make the client delete its certificates or open pages.
        const int security = VerifyReply_Security(&reply, card->caPublicKey, card->caCertificate, log);
        if (security != 0) {
            if (rc == GC_ERR_STATUS)
                GcLog(log, GC_LOG_ERROR, "The status %d of an unverified reply is not taken", reply.status);
            rc = security;
        }
    }
    // Both conditions are needed: the flag says the signature was verified, and rc excludes a
    // reply that failed at another step. The address and the KRN section are taken for status
    // errors too, since the service can explain a refusal that way.
    if (reply.signatureVerified && (rc == 0 || rc == GC_ERR_STATUS)) {
        if (reply.address != nullptr && outAddress != nullptr) {
            if (GcIsHttpsAddress(reply.address))
                *outAddress = copyText(reply.address);
            else
                GcLog(log, GC_LOG_ERROR, "The address given by the CRS is not an https address; it is not opened");
        }
        if (reply.krn != nullptr && outKrn != nullptr)
            *outKrn = copyText(reply.krn);
    }
    if (rc == GC_ERR_STATUS && outStatus != nullptr)
        *outStatus = reply.status;
    if (rc == 0) {
        *outUserCert = copyBytes(reply.userCert, reply.userCertLength);
        *outCaCert = copyBytes(reply.caCert, reply.caCertLength);
        // The two certificates are delivered together or not at all. Freeing both is correct
        // whichever copy failed, as std::free ignores null; the pointers are then cleared so that
        // the caller does not free them again.
        if (*outUserCert == nullptr || *outCaCert == nullptr) {
            std::free(*outUserCert);
            std::free(*outCaCert);
            *outUserCert = nullptr;
            *outCaCert = nullptr;
            rc = GC_ERR_NO_MEMORY;
        } else {
            *outUserCertLength = reply.userCertLength;
            *outCaCertLength = reply.caCertLength;
        }
    }
    GCReleaseReply(&reply);
    // Reduces the many read and check errors to GC_ERR_REPLY, after logging the precise code.
    // GC_ERR_STATUS and GC_ERR_CA_CERT_CHAIN are kept because GC_GetCertificate maps them to
    // results of their own. GC_ERR_NO_MEMORY is folded as well.
    if (rc != 0 && rc != GC_ERR_STATUS && rc != GC_ERR_CA_CERT_CHAIN) {
        GcLog(log, GC_LOG_ERROR, "Error parsing result; rc=%d", rc);
        rc = GC_ERR_REPLY;
    }
    GcLog(log, GC_LOG_TRACE, "<< GetCertificate, ret code is %d", rc);
    return rc;
}

// Checks the arguments, gathers them in a card record, runs GetCertificate and translates its
// codes to small results. 1 means bad arguments, 2 a bad CA certificate, 8 a retrieved certificate
// without readable card id, 15 any remaining error. The caller frees *outCert, *outCardId,
// *outAddress and *outKrn.
int GC_GetCertificate(const char* cardId, const char* userId, const BYTE* cardModulus, DWORD cardModulusLength,
                      const BYTE* caCertDer, DWORD caCertLength, GcSignCallback sign, void* signContext,
                      const char* url, int timeoutSeconds, GcLogCallback logCallback, void* logData,
                      KRNConfig* params, int urgency, const char* readerName, const char* readerFirmware,
                      const char* readerSerial, BYTE** outCert, DWORD* outCertLength, char** outCardId,
                      char** outAddress, char** outKrn)
{
    const GcLogHandler handler{logCallback, logData};
    const GcLogHandler* log = &handler;
    GcLog(log, GC_LOG_TRACE, ">> %s", "GC_GetCertificate");
    if (outCardId != nullptr)
        *outCardId = nullptr;
    // One of card id and user id is enough; AnonymousGetCert passes the card id alone. The
    // certificate results are cleared after this test because they may themselves be null.
    if ((cardId == nullptr && userId == nullptr) || caCertDer == nullptr || sign == nullptr || url == nullptr ||
        outCert == nullptr || outCertLength == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Unexpected NULL param passed to %s", "GC_GetCertificate");
        return 1;
    }
    *outCert = nullptr;
    *outCertLength = 0;
    X509Ptr ca = decodeCertificate(caCertDer, caCertLength);
    if (!ca) {
        GcLog(log, GC_LOG_ERROR, "The CA certificate passed to %s could not be decoded", "GC_GetCertificate");
        return 2;
    }
    // X509_get_pubkey hands out a reference of its own, so the early returns that follow must free
    // caKey by hand, while ca frees itself.
    EVP_PKEY* caKey = X509_get_pubkey(ca.get());
    if (caKey == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Failed to get the public key from the CA certificate passed to %s",
              "GC_GetCertificate");
        return 2;
    }
    // The CA certificate is checked with its own key, so it must be self-signed. This catches a
    // damaged or wrong certificate before anything is sent.
    if (ValidateCertWithCaKey(ca.get(), caKey, log) != 0) {
        GcLog(log, GC_LOG_ERROR, "Failed to validate the CA certificate passed to %s", "GC_GetCertificate");
        EVP_PKEY_free(caKey);
        return 2;
    }
    GCCardDataStruct card{};
    // An empty card id passes and is sent as empty; any other must have 12 characters. A user id
    // must have 13 when it is given, so an empty user id is refused.
    if (cardId != nullptr && cardId[0] != '\0' && std::strlen(cardId) != 12) {
        GcLog(log, GC_LOG_ERROR, "The card id passed to %s has not the expected length", "GC_GetCertificate");
        EVP_PKEY_free(caKey);
        return 1;
    }
    if (userId != nullptr && std::strlen(userId) != 13) {
        GcLog(log, GC_LOG_ERROR, "The user id passed to %s has not the expected length", "GC_GetCertificate");
        EVP_PKEY_free(caKey);
        return 1;
    }
    if (cardId != nullptr)
        std::snprintf(card.cardId, sizeof card.cardId, "%s", cardId);
    if (userId != nullptr)
        std::snprintf(card.userId, sizeof card.userId, "%s", userId);
    if (cardModulus != nullptr && cardModulusLength > 0) {
        card.cardModulusLength = std::min<DWORD>(cardModulusLength, sizeof card.cardModulus);
        std::memcpy(card.cardModulus, cardModulus, card.cardModulusLength);
    }
    // The card record takes over the certificate and the key here. From now on
    // ReleaseGCCardDataStruct cleans up, and a separate EVP_PKEY_free on a later return would free
    // the key twice.
    card.caCertificate = ca.release();
    card.caPublicKey = caKey;
    std::snprintf(card.readerName, sizeof card.readerName, "%s", readerName != nullptr ? readerName : "");
    std::snprintf(card.readerFirmware, sizeof card.readerFirmware, "%s", readerFirmware != nullptr ? readerFirmware : "");
    std::snprintf(card.readerSerial, sizeof card.readerSerial, "%s", readerSerial != nullptr ? readerSerial : "");
    RsaPublicKeyRecord caRecord{};
    if (!rsaKeyRecord(caKey, &caRecord)) {
        GcLog(log, GC_LOG_ERROR, "The public key in the CA cert passed to GG_GetCertificate is invalid");
        ReleaseGCCardDataStruct(&card);
        return 2;
    }
    card.caModulusLength = caRecord.modulusLength;
    std::memcpy(card.caModulus, caRecord.modulus, caRecord.modulusLength);
    card.caExponentLength = caRecord.exponentLength;
    std::memcpy(card.caExponent, caRecord.exponent, caRecord.exponentLength);

    BYTE* replyCa = nullptr;
    DWORD replyCaLength = 0;
    int status = 0;
    int rc = GetCertificate(true, nullptr, timeoutSeconds, url, outCert, outCertLength, &replyCa, &replyCaLength,
                            outAddress, outKrn, &card, sign, signContext, log, &status, params, urgency);
    // The CA certificate of the reply was needed for the checks inside GetCertificate and is not
    // handed on; the caller supplied its own.
    std::free(replyCa);
    ReleaseGCCardDataStruct(&card);
    int result = 0;
    if (rc != 0) {
        GcLog(log, GC_LOG_ERROR, "Error 0x%08lx from GetCertificate()", static_cast<unsigned long>(rc));
        switch (rc) {
        case GC_HTTPS_TLS: result = 4; break;
        case GC_HTTPS_PROXY_DISCOVERY:
        case GC_HTTPS_NO_CONNECTION: result = 3; break;
        case GC_ERR_REPLY: result = 6; break;
        case GC_ERR_CA_CERT_CHAIN: result = 7; break;
        // The service's status is returned as it stands and shares the number space of the results
        // around it. AnonymousGetCert passes on -7 and -20 and folds the rest.
        case GC_ERR_STATUS: result = status; break;
        default: result = 15; break;
        }
    } else if (outCardId != nullptr) {
        X509Ptr cert = decodeCertificate(*outCert, *outCertLength);
        char id[13];
        if (!cert) {
            GcLog(log, GC_LOG_ERROR, "The certificate retrieved for user id %s could not be decoded",
                  userId != nullptr ? userId : "");
            result = 8;
        } else if (!cardIdOf(cert.get(), id)) {
            GcLog(log, GC_LOG_ERROR, "No card id extension in the retrieved certificate");
            result = 8;
        } else if ((*outCardId = copyText(id)) == nullptr) {
            result = 15;
        }
    }
    // A certificate is handed out with result 0 alone. This matters when the exchange succeeded
    // but the card id could not be read or copied: the certificate is then already in *outCert and
    // would otherwise reach the caller with an error.
    if (result != 0 && *outCert != nullptr) {
        std::free(*outCert);
        *outCert = nullptr;
        *outCertLength = 0;
    }
    GcLog(log, GC_LOG_TRACE, "<< %s, ret code is %d", "GC_GetCertificate", result);
    return result;
}

int StoreCertInfoLocally(const BYTE* der, DWORD length, DWORD keySpec, GcLogCallback logCallback, void* logData)
{
    const GcLogHandler handler{logCallback, logData};
    const GcLogHandler* log = &handler;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY\\.Default");
    if (store == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Failed to open the \"%s\" certificate store (error 0x%08lX).", "MY",
              (unsigned long)GetLastError());
        return GC_ERR_STORE;
    }
    // Starts as the failure code and becomes 0 after the certificate has been added to the store,
    // so the branches in between need just log their reason.
    int rc = GC_ERR_STORE;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    X509Ptr decoded = decodeCertificate(der, length);
    char cardId[13] = {};
    if (cert == nullptr || !decoded) {
        GcLog(log, GC_LOG_ERROR, "The certificate passed to StoreCertInfoLocally could not be decoded.");
    } else if (!cardIdOf(decoded.get(), cardId)) {
        GcLog(log, GC_LOG_ERROR, "No card id extension in the certificate; it is not stored");
    } else {
        // The container is named after the card id, which is how the provider finds the card that
        // holds the private key. These strings must stay alive while info points into them.
        WString container = wide(cardId);
        WString provider = wide(kGcProviderName);
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.data();
        info.pwszProvName = provider.data();
        info.dwProvType = 1;
        info.dwKeySpec = keySpec;
        char commonName[256] = {};
        const int cnLength = X509_NAME_get_text_by_NID(X509_get_subject_name(decoded.get()), NID_commonName,
                                                       commonName, sizeof commonName);
        WString friendly = wide(commonName);
        // The size is in bytes and includes the terminating zero: with two-byte units, a name of 2
        // characters gives (2 + 1) * 2 = 6.
        CRYPT_DATA_BLOB friendlyBlob{static_cast<DWORD>((friendly.size() + 1) * sizeof(WCHAR)),
                                     reinterpret_cast<BYTE*>(friendly.data())};
        // The properties are set on the context before it is added, because adding copies the
        // context with its properties. Set afterwards on cert, they would not reach the stored
        // copy, which would then have no link to its key.
        if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            GcLog(log, GC_LOG_ERROR, "Failed call to %.64s; ret code is 0x%08lX.", "CertSetCertificateContextProperty",
                  (unsigned long)GetLastError());
        } else if (cnLength < 0) {
            GcLog(log, GC_LOG_ERROR, "Failed to decode the Subject Common Name of the retrieved certificate");
        } else if (!CertSetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, 0, &friendlyBlob)) {
            GcLog(log, GC_LOG_ERROR, "Failed call to %.64s; ret code is 0x%08lX.", "CertSetCertificateContextProperty",
                  (unsigned long)GetLastError());
        } else if (!CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            GcLog(log, GC_LOG_ERROR, "Failed call to %.64s; ret code is 0x%08lX.", "CertAddCertificateContextToStore",
                  (unsigned long)GetLastError());
        } else {
            std::string serial;
            const ASN1_INTEGER* number = X509_get0_serialNumber(decoded.get());
            for (int i = 0; i < number->length; ++i) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", number->data[i]);
                serial += hex;
            }
            GcLog(log, GC_LOG_TRACE, "The certificate with serial# %s has been stored in the \"%s\" store, container %s",
                  serial.c_str(), "MY", cardId);
            rc = 0;
        }
    }
    if (cert != nullptr)
        CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    return rc;
}

// Picks the registry value by environment name, without regard to case; any name other than DEV,
// ACC or BETA selects the production key. The environment must not be null and size must be at
// least 1. On false, out is an empty string.
bool RequestSigningKeyPath(const char* environment, char* out, std::size_t size)
{
    const char* name = "IDR_RC_PROD_KEY";
    if (strcasecmp(environment, "DEV") == 0)
        name = "IDR_RC_DEV_KEY";
    else if (strcasecmp(environment, "ACC") == 0)
        name = "IDR_RC_ACC_KEY";
    else if (strcasecmp(environment, "BETA") == 0)
        name = "IDR_RC_BETA_KEY";
    out[0] = '\0';
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSuiteKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    std::vector<char> value(size, '\0');
    // One byte less than the buffer is offered, so the last byte keeps its zero and the value is
    // terminated even if it was stored without a terminator. A value that does not fit makes the
    // query fail.
    DWORD valueSize = static_cast<DWORD>(size - 1);
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &valueSize);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ || value[0] == '\0')
        return false;
    std::snprintf(out, size, "%s", hostPath(value.data()).c_str());
    return true;
}

// Signs a finished hash with the RSA key file of the environment. The hash length must fit the
// algorithm: 16 bytes for MD5, 20 for SHA-1, 36 for the MD5 and SHA-1 pair. On 0 the caller owns
// *outSignature and releases it with std::free; on -1 it is null.
int PEM_Signature(const char* environment, const BYTE* hash, DWORD hashLength, ALG_ID algorithm, BYTE** outSignature,
                  DWORD* outLength, const GcLogHandler* log)
{
    *outSignature = nullptr;
    *outLength = 0;
    int nid;
    switch (algorithm) {
    case GC_CALG_MD5: nid = NID_md5; break;
    case GC_CALG_SHA1: nid = NID_sha1; break;
    case 0x8008: nid = NID_md5_sha1; break;
    default: GcLog(log, GC_LOG_ERROR, "Invalid ALG_ID value passed to PEM_Signature"); return -1;
    }
    char path[1024];
    if (!RequestSigningKeyPath(environment, path, sizeof path)) {
        GcLog(log, GC_LOG_ERROR, "No request-signing key is installed for the environment %s", environment);
        return -1;
    }
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        GcLog(log, GC_LOG_ERROR, "The request-signing key file %s cannot be read", path);
        return -1;
    }
    KeyPtr key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    // The size is in bytes, so 128 sets a minimum of 1024 bits. Other key types are refused here
    // because the padding set below applies to RSA.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_size(key.get()) < 128) {
        GcLogCryptoErrors(log, GC_LOG_ERROR);
        GcLog(log, GC_LOG_ERROR, "The request-signing key of the environment %s is not usable", environment);
        return -1;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        &EVP_PKEY_CTX_free);
    // The length is both input and output of EVP_PKEY_sign: first the room in the buffer, then the
    // bytes written. For a 2048-bit key both are 256.
    size_t length = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    auto* signature = static_cast<BYTE*>(std::malloc(length));
    if (!context || signature == nullptr || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_get_digestbynid(nid)) <= 0 ||
        EVP_PKEY_sign(context.get(), signature, &length, hash, hashLength) <= 0) {
        GcLogCryptoErrors(log, GC_LOG_ERROR);
        std::free(signature);
        return -1;
    }
    *outSignature = signature;
    *outLength = static_cast<DWORD>(length);
    return 0;
}

// Adapts PEM_Signature to the callback that GC_GetCertificate expects. The context must be the
// environment's name as a terminated string, and the digest must be SHA-1, as the algorithm is
// fixed here.
bool GetCertSignCallback(void* context, const BYTE* digest, DWORD digestLength, const GcLogHandler* log,
                         BYTE** outSignature, DWORD* outLength)
{
    return PEM_Signature(static_cast<const char*>(context), digest, digestLength, GC_CALG_SHA1, outSignature, outLength,
                         log) == 0;
}

namespace {

std::once_flag g_initOnce;

enum class OlderCopies { CheckKey, Remove };

/// The older copies of a certificate fetched anonymously: same issuer, same ZorInfo user id and
/// card id, another serial number. Remove deletes them; CheckKey deletes nothing and answers
/// false when one of them carries another key than the new certificate (which then renews no
/// certificate of the card's key).
bool olderCopies(OlderCopies what, X509* fresh, const char* cardId, const GcLogHandler* log)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY\\.Default");
    // If the search cannot be made, the answer depends on the task: CheckKey says false, so that a
    // certificate whose key could not be compared is not stored, while Remove has nothing to
    // protect and says true.
    if (store == nullptr)
        return what == OlderCopies::Remove;
    const std::vector<BYTE> freshDer = encodeCertificate(fresh);
    PCCERT_CONTEXT freshContext = CertCreateCertificateContext(X509_ASN_ENCODING, freshDer.data(),
                                                               static_cast<DWORD>(freshDer.size()));
    char freshUser[681] = {};
    if (freshContext == nullptr ||
        GetZorInfoFromCert(nullptr, freshContext->pCertInfo, true, nullptr, nullptr, freshUser) != 0) {
        if (freshContext != nullptr)
            CertFreeCertificateContext(freshContext);
        CertCloseStore(store, 0);
        return what == OlderCopies::Remove;
    }
    // Matches are collected first and handled after the enumeration. CertEnumCertificatesInStore
    // frees the context it is given to continue from, so each match is duplicated, and deleting
    // inside the loop would take away the context the next step starts from.
    std::vector<PCCERT_CONTEXT> doomed;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        // The same issuer and serial number means the fresh certificate itself. Skipping it keeps
        // Remove, which runs after the new certificate was stored, from deleting what was just
        // added.
        if (!CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Issuer, &freshContext->pCertInfo->Issuer) ||
            CertCompareIntegerBlob(&cert->pCertInfo->SerialNumber, &freshContext->pCertInfo->SerialNumber))
            continue;
        char user[681] = {};
        char id[13] = {};
        if (GetZorInfoFromCert(nullptr, cert->pCertInfo, true, nullptr, nullptr, user) != 0 ||
            strcasecmp(user, freshUser) != 0 || GetSubjectSerialNumber(nullptr, cert->pCertInfo, true, id) != 0 ||
            strcasecmp(id, cardId) != 0)
            continue;
        doomed.push_back(CertDuplicateCertificateContext(cert));
    }
    // Without older copies the answer stays true, so a first certificate is accepted. One
    // differing key makes it false for good, yet the loop goes on because the remaining contexts
    // still have to be freed.
    bool sameKey = true;
    for (PCCERT_CONTEXT old : doomed) {
        if (what == OlderCopies::CheckKey) {
            sameKey = sameKey && CertComparePublicKeyInfo(X509_ASN_ENCODING, &old->pCertInfo->SubjectPublicKeyInfo,
                                                          &freshContext->pCertInfo->SubjectPublicKeyInfo);
            CertFreeCertificateContext(old);
            continue;
        }
        char serial[81] = {};
        SerialNumberToText(&old->pCertInfo->SerialNumber, sizeof serial, serial);
        // CertDeleteCertificateFromStore frees the context even when it fails, so there is no free
        // call on this path and the serial number has to be read beforehand.
        if (CertDeleteCertificateFromStore(old))
            GcLog(log, GC_LOG_TRACE, "Certificate with serial# %s has been deleted from the \"MY\" store", serial);
        else
            GcLog(log, GC_LOG_ERROR, "Error 0x%08lx from CertDeleteCertificateFromStore (serial# %s)",
                  (unsigned long)GetLastError(), serial);
    }
    CertFreeCertificateContext(freshContext);
    CertCloseStore(store, 0);
    return sameKey;
}

} // namespace

// Fetches a certificate for a card id with the installation's key instead of the card's, checks
// that it belongs to the card's key, stores it and then removes the copies it replaces. Returns 0,
// the status -7 or -20, or a code for the failed step: -113 no URI, -179 a positive result of the
// exchange, -147 not stored, -199 otherwise.
int AnonymousGetCert(const char* environment, const char* cardId, const BYTE* caCertDer, DWORD caCertLength,
                     int timeoutSeconds, KRNConfig* params, int urgency, const char* readerName,
                     const char* readerFirmware, const char* readerSerial, char** outKrn, char** outAddress,
                     const BYTE* cardModulus, DWORD cardModulusLength)
{
    const GcLogHandler handler{&KRNConfigTraceCallback, nullptr};
    const GcLogHandler* log = &handler;
    std::call_once(g_initOnce, [] { OPENSSL_init_crypto(0, nullptr); });
    std::string url = getCertRegString("URI", 260);
    if (url.empty()) {
        GcLog(log, GC_LOG_ERROR, "URI registry value not found under the KRN\\GetCertificate registry key");
        return -113;
    }
    X509Ptr ca = decodeCertificate(caCertDer, caCertLength);
    RsaPublicKeyRecord caRecord{};
    if (!ca || !rsaKeyRecord(X509_get0_pubkey(ca.get()), &caRecord)) {
        GcLog(log, GC_LOG_ERROR, "Error decoding the CA certificate");
        return -199;
    }
    // A CA with a 4096-bit key (512 bytes) is served at the configured address with "2" appended.
    // The setting may have 260 characters, so a full one grows to 261 and is refused.
    if (caRecord.modulusLength == 512) {
        url += "2";
        if (url.size() > 260) {
            GcLog(log, GC_LOG_ERROR, "The URI registry value under the KRN\\GetCertificate registry key is too large");
            return -199;
        }
    }
    BYTE* der = nullptr;
    DWORD length = 0;
    // The sign callback takes its context as a non-const pointer, hence the copy. It is used
    // during the call and freed right after.
    char* env = copyText(environment);
    int rc = GC_GetCertificate(cardId, nullptr, nullptr, 0, caCertDer, caCertLength, &GetCertSignCallback, env,
                               url.c_str(), timeoutSeconds, &KRNConfigTraceCallback, nullptr, params, urgency, readerName,
                               readerFirmware, readerSerial, &der, &length, nullptr, outAddress, outKrn);
    std::free(env);
    if (rc != 0) {
        if (rc > 0)
            return -179;
        return rc == -20 || rc == -7 ? rc : -199;
    }
    X509Ptr cert = decodeCertificate(der, length);
    char id[13] = {};
    char user[681] = {};
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    bool usable = cert && context != nullptr && cardIdOf(cert.get(), id) &&
                  GetZorInfoFromCert(nullptr, context->pCertInfo, true, nullptr, nullptr, user) == 0;
    char issuer[512] = {};
    // CertNameToStrA counts the terminating zero, so a result of 1 is an empty name.
    if (usable && CertNameToStrA(X509_ASN_ENCODING, &context->pCertInfo->Issuer, 3, issuer, sizeof issuer) <= 1) {
        GcLog(log, GC_LOG_ERROR, "The Issuer field of the retrieved certificate is empty");
        usable = false;
    }
    if (context != nullptr)
        CertFreeCertificateContext(context);
    if (usable && cardModulus != nullptr && cardModulusLength > 0) {
        // A certificate of another key in the card's container would break every signature made
        // with it, and its storing would delete the card's own certificate.
        RsaPublicKeyRecord key{};
        // Length and bytes must both agree. rsaKeyRecord drops leading zeros, so cardModulus has
        // to come without them too: a 2048-bit modulus passed as 257 bytes with a zero in front
        // would not match the 256 bytes here.
        if (!rsaKeyRecord(X509_get0_pubkey(cert.get()), &key) || key.modulusLength != cardModulusLength ||
            std::memcmp(key.modulus, cardModulus, cardModulusLength) != 0) {
            GcLog(log, GC_LOG_ERROR, "The key in the downloaded certificate does not correspond with the one in the card");
            usable = false;
        }
    } else if (usable && std::strcmp(id, cardId) == 0 && !olderCopies(OlderCopies::CheckKey, cert.get(), id, log)) {
        // The card's key unknown: the certificates it replaces carry it.
        GcLog(log, GC_LOG_ERROR,
              "The key in the downloaded certificate does not correspond with the one of the card's stored certificate");
        usable = false;
    }
    if (!usable) {
        std::free(der);
        return -199;
    }
    // Storing comes before the removal of older copies, so a failure here leaves the card's
    // present certificate in place.
    if (StoreCertInfoLocally(der, length, 1, &KRNConfigTraceCallback, nullptr) != 0) {
        std::free(der);
        return -147;
    }
    std::free(der);
    // Older copies are removed when the certificate names the card that was asked for. With
    // another id they stay, and the new certificate lies in the store under the container of its
    // own id.
    if (std::strcmp(id, cardId) == 0)
        olderCopies(OlderCopies::Remove, cert.get(), id, log);
    else
        GcLog(log, GC_LOG_TRACE,
              "The token id in the retrieved certificate (%s) is not the one in the card (%s); the card will be "
              "corrected by KRN after PIN presentation",
              id, cardId);
    // Reached after a completed renewal alone; the failing paths return earlier and leave the last
    // connection as it was.
    SetLastConnection(cardId, log);
    return 0;
}
