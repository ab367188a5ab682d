/*
 * Drives two CryptoAPI contexts side by side: the card provider signs, unwraps session keys and
 * supplies the holder's certificate and the CA key, while the software provider verifies server
 * certificates and signatures. Both are acquired in the constructor and held until the destructor.
 * The signature, the certificates and the PEM chain are kept in the object, the last two being
 * fetched on first request. verifyCertificate leaves its imported key in verifiedKey, and a
 * following verifySignature uses it and destroys it. Failures surface mostly as VumoException with
 * a code, whereas decrypt reports through its return value.
 */
#include "csp_service.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "log.h"
#include "utilities.h"
#include "vumo_exception.h"
#include "win/errors.h"
#include "win/sync.h"
#include "win/toolhelp.h"
#include "win/wincrypt.h"
#include "zorvak/chain_check.h"

using namespace win;
using namespace zorvak_param;

namespace {

using utilities::hex;

std::string hex32(std::int64_t value)
{
    return hex(static_cast<std::uint32_t>(value));
}

// The log line carries the error number in hex, the exception a fixed text and the code. Callers
// put GetLastError() into the log text, so it is read before the logging here can change it.
[[noreturn]] void fail(const std::string& logText, const std::string& message, std::int32_t code)
{
    VUMO_LOG(fatal) << logText;
    throw VumoException(message, code);
}

struct CertFree {
    void operator()(PCCERT_CONTEXT c) const
    {
        if (c)
            CertFreeCertificateContext(c);
    }
};

// The card identity: the last 12 bytes of a 14-byte 2.5.4.5 extension value.
std::string cardIdOf(const unsigned char* der, std::size_t length)
{
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
    // A certificate that cannot be parsed, or an extension that is absent or of another length,
    // gives an empty id rather than an error.
    if (!x)
        return {};
    std::string id;
    ASN1_OBJECT* oid = OBJ_txt2obj("2.5.4.5", 1);
    const int index = oid ? X509_get_ext_by_OBJ(x, oid, -1) : -1;
    if (index >= 0) {
        // The extension and its data are pointers inside x, so only the OID and x are freed, and
        // only after the characters are copied out. Of the 14 bytes the first two are skipped,
        // which leaves 12 for the id.
        ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(x, index));
        if (value && ASN1_STRING_length(value) == 14)
            id.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)) + 2, 12);
    }
    ASN1_OBJECT_free(oid);
    X509_free(x);
    return id;
}

void logName(PCCERT_CONTEXT context, bool issuer)
{
    const DWORD flags = issuer ? CERT_NAME_ISSUER_FLAG : 0;
    const char* what = issuer ? "issuer" : "subject";
    // The call without a buffer asks for the size, which includes the terminating zero; the name
    // is later cut back to its text length. A failure is only logged, because the search in
    // loadCaCertificate does not depend on the name.
    const DWORD size = CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    if (size == 0) {
        VUMO_LOG(error) << (issuer ? "Cannot get the size of the issuer of the certificate"
                                   : "Cannot get the size of the subject of the certificate being processed");
        return;
    }
    std::string name(size, '\0');
    if (CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name.data(), size) == 0) {
        VUMO_LOG(error) << "Cannot get the " << what << " of the certificate being processed";
        return;
    }
    name.resize(std::strlen(name.c_str()));
    VUMO_LOG(trace) << "The " << what << " of the certificate being processed is: " << name;
}

void logThumbprint(PCCERT_CONTEXT context)
{
    BYTE digest[200];
    DWORD size = sizeof digest;
    if (!CryptHashCertificate2(u"SHA1", 0, nullptr, context->pbCertEncoded, context->cbCertEncoded, digest, &size)) {
        VUMO_LOG(error) << "Unable to calculate the thumbprint of the certificate being processed. GetLastError()=0x"
                        << hex(GetLastError()) << ". Continuing with the other certs.";
        return;
    }
    std::string text;
    char pair[3];
    for (DWORD i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    VUMO_LOG(trace) << "The SHA1 thumbprint of the certificate being processed is: " << text;
}

// 0 is the mark for an unknown name, which CspHash turns into an exception with code -4. The
// comparison is exact, so SHA256 without the hyphen is unknown.
ALG_ID hashAlgorithmOf(const std::string& name)
{
    if (name == "SHA-1")
        return CALG_SHA1;
    if (name == "SHA-256")
        return CALG_SHA_256;
    if (name == "SHA-384")
        return CALG_SHA_384;
    if (name == "SHA-512")
        return CALG_SHA_512;
    return 0;
}

} // namespace

// Reduces a failed provider call to one code: 0 stays 0, a cancelled operation is -18, and
// otherwise the provider's extended error, if not 0, wins over the Windows error. Use it on the
// context that failed, before that context is released, since the extended error is asked of it.
// If that query fails too, the result is -666.
std::int32_t toProviderErrorCode(HCRYPTPROV provider, DWORD lastError)
{
    if (lastError == 0)
        return 0;
    if (lastError == ERROR_CANCELLED)
        return -18;
    std::int32_t extended = 0;
    DWORD length = sizeof extended;
    if (!CryptGetProvParam(provider, PP_GET_EXTENDED_ERROR, reinterpret_cast<BYTE*>(&extended), &length, 0)) {
        VUMO_LOG(error) << "CryptGetProvParam(PP_GET_EXTENDED_ERROR) failed [0x" << hex(GetLastError()) << "]";
        return -666;
    }
    return extended != 0 ? extended : static_cast<std::int32_t>(lastError);
}

// Serves two passes: with a null out it only checks the digits and reports the length, so the
// caller can size a buffer. The text 0a1F gives length 2 and the bytes 0a 1f. An odd length fails
// before outLength is written; an empty text succeeds with length 0.
bool hexToBinary(const char* text, std::size_t textLength, unsigned char* out, std::size_t* outLength)
{
    if (textLength % 2 != 0)
        return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    *outLength = textLength / 2;
    for (std::size_t i = 0; i < textLength; i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        if (out)
            out[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// ---- CspHash

CspHash::CspHash(HCRYPTPROV provider, const std::string& hashName)
{
    VUMO_LOG(trace) << "CSP CryptCreateHash for [0x" << hex(provider) << "]";
    const ALG_ID algorithm = hashAlgorithmOf(hashName);
    if (algorithm == 0)
        fail("CSP Unknown hash [" + hashName + "]", "CSP Unknown hash", -4);
    if (!CryptCreateHash(provider, algorithm, 0, 0, &m_hash))
        fail("CSP CryptCreateHash failed [0x" + hex(GetLastError()) + "]", "CSP CryptCreateHash failed", -4);
}

CspHash::~CspHash()
{
    if (m_hash)
        CryptDestroyHash(m_hash);
}

void CspHash::hashData(const unsigned char* data, std::size_t length)
{
    VUMO_LOG(trace) << "CSP CryptHashData for [0x" << hex(m_hash) << "]";
    if (!CryptHashData(m_hash, data, static_cast<DWORD>(length), 0))
        fail("CSP CryptHashData failed. [0x" + hex(GetLastError()) + "]", "CSP CryptHashData failed", -5);
}

// The handle stays owned by this object and may be used only while the CspHash lives.
HCRYPTHASH CspHash::getHandle() const
{
    VUMO_LOG(trace) << "Get Hash handle [0x" << hex(m_hash) << "]";
    return m_hash;
}

// ---- construction

CSPService::CSPService()
{
    VUMO_LOG(trace) << "CSP CryptAcquireContext for [" << kZorvakProviderName << "]";
    // Opened without CRYPT_VERIFYCONTEXT, because signing and key unwrapping need the persistent
    // private keys that such a context gives no access to.
    if (!CryptAcquireContextA(&cardProvider, nullptr, kZorvakProviderName, PROV_RSA_FULL, 0)) {
        cardProvider = 0;
        fail("CSP CryptAcquireContext ZORVAK CSP failed [0x" + hex(GetLastError()) + "]",
             "CSP CryptAcquireContext failed", -2);
    }
    VUMO_LOG(trace) << "CSP CryptAcquireContext ZORVAK CSP succeeded [0x" << hex(cardProvider) << "]";
    try {
        const DWORD one = 1;
        if (!CryptSetProvParam(cardProvider, PP_SUPPRESS_HTML_ERRORS, reinterpret_cast<const BYTE*>(&one), 0))
            fail("CSP CryptSetProvParam(PP_SUPPRESS_HTML_ERRORS) failed. lastError=0x" + hex(GetLastError()),
                 "CSP CryptSetProvParam(PP_SUPPRESS_HTML_ERRORS) failed", -17);
        // This context needs no persistent keys, so CRYPT_VERIFYCONTEXT is enough. Only
        // NTE_BAD_KEYSET leads to a second attempt with CRYPT_NEWKEYSET; another error ends the
        // construction and passes through the catch block below.
        if (!CryptAcquireContextA(&softwareProvider, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
            softwareProvider = 0;
            if (GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET))
                fail("CSP CryptAcquireContext 1st time failed [0x" + hex(GetLastError()) + "]",
                     "CSP CryptAcquireContext 1st time failed", -2);
            if (!CryptAcquireContextA(&softwareProvider, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES,
                                      CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET)) {
                softwareProvider = 0;
                fail("CSP CryptAcquireContext 2nd time failed [0x" + hex(GetLastError()) + "]",
                     "CSP CryptAcquireContext 2nd time failed", -2);
            }
        }
    } catch (...) {
        // A constructor that raises runs no destructor: give the card context back here.
        CryptReleaseContext(cardProvider, 0);
        cardProvider = 0;
        throw;
    }
    VUMO_LOG(trace) << "CSP CryptAcquireContext succeeded for ZORVAK CSP [0x" << hex(cardProvider) << "]";
    VUMO_LOG(trace) << "CSP CryptAcquireContext succeeded for Microsft CSP [0x" << hex(softwareProvider) << "]";
}

CSPService::~CSPService()
{
    VUMO_LOG(trace) << "CSPService::~CSPService() called";
    // The key goes first: it was imported into softwareProvider and must not outlive that context.
    if (verifiedKey)
        CryptDestroyKey(verifiedKey);
    if (cardProvider) {
        VUMO_LOG(trace) << "CSP CryptReleaseContext for [" << kZorvakProviderName << ":0x" << hex(cardProvider) << "]";
        if (CryptReleaseContext(cardProvider, 0))
            VUMO_LOG(trace) << "CSP CryptReleaseContext succeed for ZORVAK CSP [" << kZorvakProviderName << ":0x"
                            << hex(cardProvider) << "]";
        else
            VUMO_LOG(fatal) << "CSP CryptReleaseContext failed for ZORVAK CSP [0x" << hex(GetLastError()) << "]";
    }
    if (softwareProvider) {
        VUMO_LOG(trace) << "CSP CryptReleaseContext for [Microsft CSP:0x" << hex(softwareProvider) << "]";
        if (CryptReleaseContext(softwareProvider, 0))
            VUMO_LOG(trace) << "CSP CryptReleaseContext succeed for [Microsft CSP:0x" << hex(softwareProvider) << "]";
        else
            VUMO_LOG(fatal) << "CSP CryptReleaseContext failed for Microsft CSP [0x" << hex(GetLastError()) << "]";
    }
}

// ---- signing

void CSPService::signHash(std::string id, std::string hashName, const unsigned char* data, std::uint32_t length)
{
    // The hash is created in the card's context because CryptSignHash signs with the key of the
    // context the hash belongs to.
    CspHash hash(cardProvider, hashName);
    hash.hashData(data, length);
    // Thirteen zeroed bytes: strncpy copies at most 12 and adds no terminator to a longer id, so
    // the last byte keeps the text closed. The card id reaches the provider through the
    // description argument.
    char description[13] = {};
    std::strncpy(description, id.c_str(), 12);
    const HCRYPTHASH handle = hash.getHandle();

    VUMO_LOG(trace) << "copy signature into CSPService.signature";
    VUMO_LOG(trace) << "CSP CryptSignHash (size) for [0x" << hex(handle) << "]";
    DWORD size = 0;
    // The call without a buffer asks for the signature size, and the second call signs. size then
    // holds the actual length, to which the buffer is cut. The member signature is replaced only
    // after both succeed, so a failure leaves the earlier one in place.
    if (!CryptSignHashA(handle, AT_SIGNATURE, nullptr, 0, nullptr, &size)) {
        const std::int32_t code = toProviderErrorCode(cardProvider, GetLastError());
        fail("CSP CryptSignHash (size) failed. lastError=0x" + hex32(code), "CSP CryptSignHash (size) failed", code);
    }
    VUMO_LOG(trace) << "calloc(" << size << ") for signature";
    Bytes buffer(size);
    VUMO_LOG(trace) << "CSP CryptSignHash (sign) cardid=" << description << " for [0x" << hex(handle) << "]";
    if (!CryptSignHashA(handle, AT_SIGNATURE, description, 0, buffer.data(), &size)) {
        const std::int32_t code = toProviderErrorCode(cardProvider, GetLastError());
        fail("CSP CryptSignHash (sign) failed. lastError=0x" + hex32(code), "CSP CryptSignHash (sign) failed", code);
    }
    VUMO_LOG(trace) << "Signature result lenght=(" << size << ") for signature";
    buffer.resize(size);
    VUMO_LOG(trace) << "calloc(" << size << ") for signature";
    signature = std::move(buffer);
}

// ---- decryption

CSPService::Bytes CSPService::fixedIv(ALG_ID algorithm)
{
    // Agreed with the service: the block-length run of bytes 0x00, 0x01, 0x02, ...
    const std::size_t length = algorithm == CALG_AES_256 ? 16 : 8;
    Bytes iv(length);
    for (std::size_t i = 0; i < length; ++i)
        iv[i] = static_cast<unsigned char>(i);
    return iv;
}

// Returns 0 on success, -1 for a negative length, otherwise -666 or a provider code; decrypted is
// assigned on success only. Each nested step runs only if the one before it worked, and every path
// past the length check ends in the same key cleanup.
int CSPService::decrypt(ALG_ID sessionKeyAlgorithm, ALG_ID keyEncryptionAlgorithm, const unsigned char* encryptedKey,
                        int encryptedKeyLength, const unsigned char* encryptedData, int encryptedDataLength,
                        Bytes& decrypted)
{
    if (encryptedKeyLength < 0 || encryptedDataLength < 0)
        return -1;
    // The SIMPLEBLOB layout CryptImportKey expects: an 8-byte header, the 4-byte algorithm the
    // session key was encrypted with, then the encrypted key. A 256-byte encrypted key gives a
    // blob of 268 bytes.
    Bytes blob(static_cast<std::size_t>(encryptedKeyLength) + 12);
    BLOBHEADER header{};
    header.bType = SIMPLEBLOB;
    header.bVersion = 2;
    header.reserved = 0;
    header.aiKeyAlg = sessionKeyAlgorithm;
    std::memcpy(blob.data(), &header, 8);
    std::memcpy(blob.data() + 8, &keyEncryptionAlgorithm, 4);
    // CryptoAPI wants the encrypted key least significant byte first, so the input is reversed: of
    // 256 bytes, encryptedKey[255] goes to blob[12] and encryptedKey[0] to blob[267].
    for (int i = 0; i < encryptedKeyLength; ++i)
        blob[12 + i] = encryptedKey[encryptedKeyLength - 1 - i];

    HCRYPTKEY exchangeKey = 0;
    HCRYPTKEY sessionKey = 0;
    int result = 0;
    if (!CryptGetUserKey(cardProvider, AT_KEYEXCHANGE, &exchangeKey)) {
        VUMO_LOG(error) << "CSP CryptGetUserKey failed [0x" << hex(GetLastError()) << "]";
        exchangeKey = 0;
        result = -666;
    } else if (!CryptImportKey(cardProvider, blob.data(), static_cast<DWORD>(blob.size()), exchangeKey, CRYPT_OAEP,
                               &sessionKey)) {
        sessionKey = 0;
        result = toProviderErrorCode(cardProvider, GetLastError());
        VUMO_LOG(error) << "CSP CryptImportKey failed. lastError=0x" << hex32(result);
    } else {
        const Bytes iv = fixedIv(sessionKeyAlgorithm);
        if (!CryptSetKeyParam(sessionKey, KP_IV, iv.data(), 0)) {
            VUMO_LOG(error) << "CryptSetKeyParam failed [0x" << hex(GetLastError()) << "]";
            result = -666;
        } else {
            // CryptDecrypt works in place, hence the copy of the caller's data. TRUE marks the
            // final block, so padding is removed and length comes back as the size of the plain
            // text.
            Bytes buffer(encryptedData, encryptedData + encryptedDataLength);
            DWORD length = static_cast<DWORD>(buffer.size());
            if (!CryptDecrypt(sessionKey, 0, TRUE, 0, buffer.data(), &length)) {
                VUMO_LOG(error) << "CryptDecrypt failed [0x" << hex(GetLastError()) << "]";
                result = -666;
            } else {
                buffer.resize(length);
                decrypted = std::move(buffer);
            }
        }
    }
    // A handle still at 0 was not opened and needs no cleanup. The session key is destroyed before
    // the exchange key that unwrapped it.
    if (sessionKey)
        CryptDestroyKey(sessionKey);
    if (exchangeKey)
        CryptDestroyKey(exchangeKey);
    return result;
}

// ---- certificate status

int CSPService::getCertificateStatus()
{
    // Works on a context of its own and leaves cardProvider alone. Errors after it is open are
    // collected in message and code instead of being thrown on the spot, so the context is
    // released in one place before the exception leaves.
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, kZorvakProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        const DWORD error = GetLastError();
        fail("CryptAcquireContext failed [" + hex(error) + "]", "CryptAcquireContext failed",
             static_cast<std::int32_t>(error));
    }
    std::int32_t record[2] = {0, 0};
    std::string message;
    std::int32_t code = 0;
    const DWORD one = 1;
    if (!CryptSetProvParam(provider, PP_SUPPRESS_HTML_ERRORS, reinterpret_cast<const BYTE*>(&one), 0)) {
        code = static_cast<std::int32_t>(GetLastError());
        VUMO_LOG(fatal) << "CryptSetProvParam(PP_SUPPRESS_HTML_ERRORS) failed. lastError=0x" << hex32(code);
        message = "CryptSetProvParam(PP_SUPPRESS_HTML_ERRORS) failed";
    } else {
        DWORD length = sizeof record;
        if (!CryptGetProvParam(provider, PP_CERTIFICATE_STATUS, reinterpret_cast<BYTE*>(record), &length, 0)) {
            code = toProviderErrorCode(provider, GetLastError());
            VUMO_LOG(fatal) << "CryptGetProvParam(PP_CERTIFICATE_STATUS) failed. lastError=0x" << hex32(code);
            message = "CryptGetProvParam(PP_CERTIFICATE_STATUS) failed";
        }
    }
    CryptReleaseContext(provider, 0);
    if (!message.empty())
        throw VumoException(message, code);
    return record[0];
}

// ---- the holder's certificate

bool CSPService::getCertificateFromProvider()
{
    // Returns false for a failed call, for no certificate and for a length out of range alike,
    // since retrieveCertificate moves on to its next source in each case. certificate and cardId
    // are changed only once the record has passed these checks.
    Bytes record(CERTIFICATE_STATUS_RECORD_SIZE, 0);
    DWORD length = CERTIFICATE_STATUS_RECORD_SIZE;
    if (!CryptGetProvParam(cardProvider, PP_CERTIFICATE_STATUS_WITH_CERTIFICATE, record.data(), &length, 0)) {
        const std::int32_t code = toProviderErrorCode(cardProvider, GetLastError());
        VUMO_LOG(error) << "CryptGetProvParam(CA PP_CERTIFICATE_STATUS_WITH_CERTIFICATE) failed. lastError=0x"
                        << hex32(code);
        return false;
    }
    std::uint32_t certificateLength = 0;
    // The certificate starts at offset 8 and its length follows the 8192-byte field, at 8200.
    // memcpy reads the number without assuming that the buffer is aligned for it.
    std::memcpy(&certificateLength, record.data() + 8200, 4);
    if (certificateLength == 0) {
        VUMO_LOG(trace) << "The certificate is not in the store";
        return false;
    }
    // The field holds 8192 bytes: a larger length cannot describe what came back.
    if (certificateLength > CERTIFICATE_FIELD_SIZE || length < CERTIFICATE_STATUS_RECORD_SIZE) {
        VUMO_LOG(error) << "The certificate length of the provider's record is out of range [" << certificateLength
                        << "]";
        return false;
    }
    VUMO_LOG(trace) << "The certificate is in the store";
    certificate.assign(record.data() + 8, record.data() + 8 + certificateLength);
    // Cleared first, so that a certificate without a usable id leaves zeros instead of the
    // previous id.
    std::memset(cardId, 0, sizeof cardId);
    const std::string id = cardIdOf(certificate.data(), certificate.size());
    std::memcpy(cardId, id.c_str(), std::min<std::size_t>(id.size(), 12));
    return true;
}

bool CSPService::getCertificateAnonymously()
{
    VUMO_LOG(trace) << "Making anonymous call to get the certificate";
    // The answer is dropped: the call is made for its effect on the provider, and the caller reads
    // the certificate with getCertificateFromProvider afterwards.
    Bytes result(CERTIFICATE_RESULT_SIZE, 0);
    DWORD length = CERTIFICATE_RESULT_SIZE;
    if (!CryptGetProvParam(cardProvider, PP_ANONYMOUS_GETCERT, result.data(), &length, 0)) {
        const std::int32_t code = toProviderErrorCode(cardProvider, GetLastError());
        VUMO_LOG(fatal) << "CryptGetProvParam(PP_ANONYMOUS_GETCERT) failed. lastError=0x" << hex32(code);
        return false;
    }
    VUMO_LOG(trace) << "Succeeded in anonymous call to get the certificate";
    return true;
}

namespace {
bool updateAgentRuns()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    // Stops at the first match; the name comparison is case-sensitive. A failed snapshot counts as
    // not running, which makes retrieveCertificate skip its wait.
    for (BOOL more = Process32First(snapshot, &entry); more && !found; more = Process32Next(snapshot, &entry))
        found = std::strcmp(entry.szExeFile, "zorcertupdate.exe") == 0;
    CloseHandle(snapshot);
    return found;
}

void logEnd()
{
    utilities::TickTime end{};
    utilities::getTickTime(end);
    VUMO_LOG(trace) << "End retrieveCertificate" << " [" << end.quotient << ":" << end.remainder << "]";
}
} // namespace

// Goes through three stages: a read from the provider; if the update process runs, up to four more
// reads with 500 ms of sleep after each miss, about 2 seconds in all; then an anonymous call
// followed by one last read. When these are exhausted it throws with code -23, so a normal return
// means that certificate was filled.
void CSPService::retrieveCertificate()
{
    utilities::TickTime start{};
    utilities::getTickTime(start);
    VUMO_LOG(trace) << "Start retrieveCertificate" << " [" << start.quotient << ":" << start.remainder << "]";
    if (getCertificateFromProvider()) {
        logEnd();
        return;
    }
    if (updateAgentRuns()) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            VUMO_LOG(trace) << "Waiting for zorcertupdate to get the certificate...";
            if (getCertificateFromProvider()) {
                logEnd();
                return;
            }
            Sleep(500);
        }
        VUMO_LOG(trace) << "Timed out waiting for zorcertupdate to get the certificate. Was the card already in the "
                           "reader at the start of the wait period?";
    } else {
        VUMO_LOG(warning) << "zorcertupdate is not running!";
    }
    VUMO_LOG(trace) << "Let CSP get the certificate";
    if (getCertificateAnonymously()) {
        if (getCertificateFromProvider()) {
            logEnd();
            return;
        }
        VUMO_LOG(fatal) << "The certificate for the card was not found in the store.";
    }
    logEnd();
    throw VumoException("certifStatusWithCertificate.dwCertificateLg 0 bytes", -23);
}

const unsigned char* CSPService::getCertificate()
{
    // The flag is set after the retrieval, so an exception leaves it false and the next call tries
    // again. After a success the provider is not asked again here.
    if (!certificateRetrieved) {
        retrieveCertificate();
        certificateRetrieved = true;
    }
    return certificate.data();
}

std::uint32_t CSPService::getCertificateLength()
{
    getCertificate();
    return static_cast<std::uint32_t>(certificate.size());
}

// ---- the card CA

void CSPService::getCaPublicKey(unsigned char* modulus, std::uint16_t& modulusLength, unsigned char* exponent,
                                std::uint16_t& exponentLength)
{
    // Both buffers must hold at least 512 bytes, the capacity announced to the provider. length is
    // set again for the exponent because the first call has overwritten it with the modulus size.
    DWORD length = 512;
    if (!CryptGetProvParam(cardProvider, PP_CA_MODULUS, modulus, &length, 0)) {
        const std::int32_t code = toProviderErrorCode(cardProvider, GetLastError());
        fail("CryptGetProvParam(PP_CA_MODULUS) failed. lastError=0x" + hex32(code),
             "CryptGetProvParam(PP_CA_MODULUS) failed", code);
    }
    modulusLength = static_cast<std::uint16_t>(length);
    length = 512;
    if (!CryptGetProvParam(cardProvider, PP_CA_PUB_EXP, exponent, &length, 0)) {
        const std::int32_t code = toProviderErrorCode(cardProvider, GetLastError());
        fail("CryptGetProvParam(PP_CA_PUB_EXP) failed. lastError=0x" + hex32(code),
             "CryptGetProvParam(PP_CA_PUB_EXP) failed", code);
    }
    exponentLength = static_cast<std::uint16_t>(length);
}

// Finds the CA certificate by key, not by name: the card's CA modulus is compared with that of
// each RSA certificate in the machine's ROOT store until one matches. Finding none throws nothing;
// after a first search it shows as a null from getCaCertificate.
void CSPService::loadCaCertificate()
{
    RsaPublicKeyRecord cardCa{};
    getCaPublicKey(cardCa.modulus, cardCa.modulusLength, cardCa.exponent, cardCa.exponentLength);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_A, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, "ROOT");
    if (!store)
        fail("CertOpenStore failed " + hex(GetLastError()), "CertOpenStore failed", -29);
    PCCERT_CONTEXT context = nullptr;
    // The enumeration frees the context passed in, so continue needs no cleanup, whereas leaving
    // the loop early means freeing the current context by hand.
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        logThumbprint(context);
        logName(context, false);
        logName(context, true);
        const auto& key = context->pCertInfo->SubjectPublicKeyInfo;
        if (!key.Algorithm.pszObjId || std::strcmp(key.Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
            VUMO_LOG(trace) << "We will skip this non-RSA certificate in the store. We will continue processing the next.";
            continue;
        }
        RsaPublicKeyRecord candidate{};
        if (DecodeRsaPublicKey(nullptr, key.PublicKey.pbData, key.PublicKey.cbData, &candidate) != 0) {
            VUMO_LOG(warning) << "There was an issue with the certificate in the store. We will continue processing the rest.";
            continue;
        }
        if (candidate.modulusLength == cardCa.modulusLength &&
            std::memcmp(candidate.modulus, cardCa.modulus, cardCa.modulusLength) == 0) {
            caCertificate.assign(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
            CertFreeCertificateContext(context);
            break;
        }
    }
    CertCloseStore(store, 0);
}

const unsigned char* CSPService::getCaCertificate()
{
    // The flag records that the search was done, not that it found something, so a store without
    // the certificate is not walked again on each call. An exception leaves it unset.
    if (!caSearched) {
        loadCaCertificate();
        caSearched = true;
    }
    return caCertificate.empty() ? nullptr : caCertificate.data();
}

std::uint32_t CSPService::getCaCertificateLength()
{
    getCaCertificate();
    return static_cast<std::uint32_t>(caCertificate.size());
}

// Calls the loaders directly instead of the caching getters, so each build reads the holder's
// certificate from the provider again. Setting the flags spares the getters a second round. The
// holder's PEM comes first, the CA's after it.
void CSPService::buildCertificateChain()
{
    retrieveCertificate();
    certificateRetrieved = true;
    loadCaCertificate();
    caSearched = true;
    const std::string caPem = utilities::convertDerToPem(caCertificate.data(), caCertificate.size());
    const std::string holderPem = utilities::convertDerToPem(certificate.data(), certificate.size());
    certificateChain.assign(holderPem.begin(), holderPem.end());
    certificateChain.insert(certificateChain.end(), caPem.begin(), caPem.end());
}

const unsigned char* CSPService::getCertificateChain()
{
    // An empty chain is the mark for not built, so clearCertificateChain makes the next call build
    // it afresh.
    if (certificateChain.empty())
        buildCertificateChain();
    return certificateChain.data();
}

std::uint32_t CSPService::getCertificateChainLength()
{
    getCertificateChain();
    return static_cast<std::uint32_t>(certificateChain.size());
}

void CSPService::clearCertificateChain()
{
    certificateChain.clear();
}

// ---- checks of server certificates and signatures

void CSPService::fillServerSerialNumber(const char* serialText, bool logFailure)
{
    // The first pass sizes the buffer and the second fills it; the member is replaced only at the
    // end, so a bad text leaves the earlier serial number in place. An empty text counts as a
    // failure because it gives length 0. logFailure affects the log only: the exception is thrown
    // either way.
    const std::size_t textLength = std::strlen(serialText);
    std::size_t length = 0;
    if (!hexToBinary(serialText, textLength, nullptr, &length) || length == 0) {
        if (logFailure)
            VUMO_LOG(fatal) << "Hex to Binary failed";
        throw VumoException("Hex to Binary failed", -666);
    }
    Bytes bytes(length);
    if (!hexToBinary(serialText, textLength, bytes.data(), &length)) {
        if (logFailure)
            VUMO_LOG(fatal) << "Hex to Binary failed";
        throw VumoException("Hex to Binary failed", -666);
    }
    serverSerialNumber = std::move(bytes);
}

// With withoutCardCa equal to 0 the check is given the CA key read from the card; with another
// value it gets a null key pointer. On success verifiedKey holds the imported key and
// serverSerialNumber the serial number in binary.
void CSPService::verifyCertificate(const unsigned char* der, int length, unsigned char withoutCardCa)
{
    std::unique_ptr<RsaPublicKeyRecord> caKey;
    if (withoutCardCa == 0) {
        caKey = std::make_unique<RsaPublicKeyRecord>();
        std::memset(caKey.get(), 0, sizeof *caKey);
        getCaPublicKey(caKey->modulus, caKey->modulusLength, caKey->exponent, caKey->exponentLength);
    }
    auto info = std::make_unique<CertInfoRecord>();
    std::memset(info.get(), 0, sizeof *info);
    // A key may still be here if no signature check followed the last call; overwriting its handle
    // would leak it.
    if (verifiedKey) {
        CryptDestroyKey(verifiedKey);
        verifiedKey = 0;
    }
    const DWORD result = VerifyCertificate(nullptr, der, static_cast<DWORD>(length), false, caKey.get(),
                                           softwareProvider, &verifiedKey, nullptr, info.get());
    if (result != 0)
        fail("ZorScCspVerifyCertificate(CA certif)" + hex(result), "ZorScCspVerifyCertificate(CA certif)", -26);
    fillServerSerialNumber(info->serialNumber, true);
}

void CSPService::verifySignature(const char* hashName, const unsigned char* content, std::uint32_t contentLength,
                                 const unsigned char* signatureBytes, std::uint32_t signatureLength,
                                 const unsigned char* der, std::uint32_t derLength)
{
    // The certificate in der is used only when no key is waiting from verifyCertificate. If that
    // call came before, it must have been for the certificate this signature belongs to.
    if (verifiedKey == 0) {
        auto info = std::make_unique<CertInfoRecord>();
        std::memset(info.get(), 0, sizeof *info);
        const DWORD result =
            VerifyCertificate(nullptr, der, derLength, true, nullptr, softwareProvider, &verifiedKey, nullptr, info.get());
        if (result != 0)
            fail("ZorScCspVerifyCertificate(CA certif)" + hex(result), "ZorScCspVerifyCertificate(CA certif)",
                 static_cast<std::int32_t>(0x80090327u));
        fillServerSerialNumber(info->serialNumber, false);
    }
    // The hash must be created in softwareProvider as well, since the key was imported there and
    // CryptVerifySignature needs both from the same provider.
    CspHash hash(softwareProvider, hashName);
    hash.hashData(content, contentLength);
    if (!CryptVerifySignatureA(hash.getHandle(), signatureBytes, signatureLength, verifiedKey, nullptr, 0)) {
        const DWORD error = GetLastError();
        BYTE value[64];
        DWORD size = sizeof value;
        CryptGetHashParam(hash.getHandle(), HP_HASHVAL, value, &size, 0);
        VUMO_LOG(fatal) << "CryptGetHashParam()";
        VUMO_LOG(fatal) << "CryptVerifySignature: [" << hex(error) << "]";
        // The key belongs to this check only: the next check imports it again.
        CryptDestroyKey(verifiedKey);
        verifiedKey = 0;
        throw VumoException("CryptVerifySignature failed)", static_cast<std::int32_t>(0x80090002u));
    }
    // A successful check uses up the key too. verifiedKey is set to 0 even when the destruction
    // fails, and before the exception is thrown, so the destructor does not try to destroy the
    // same handle again.
    if (!CryptDestroyKey(verifiedKey)) {
        const DWORD error = GetLastError();
        verifiedKey = 0;
        fail("CryptDestroyKey: [" + hex(error) + "]", "CryptDestroyKey failed)", static_cast<std::int32_t>(error));
    }
    verifiedKey = 0;
}
