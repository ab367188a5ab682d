/*
 * Builds the text of a certificate request and signs it. BuildGetCertRequest drives the rest: it
 * gets the name=value lines from BuildSecurityInfo, adds the request section and, if wanted, a
 * section from the caller's builder, then passes that body to CalculateHash and the resulting
 * digest to CalculateSignature. Digest and signature end up in front of the body they cover.
 * Results leave through char** parameters as malloc memory that the receiver must free, and a
 * return of zero means success.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "win/time.h"
#include "zorvak/gc_message.h"
#include "zorvak/regclient_utils.h"

using namespace win;

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr size_t kSecurityInfoBuffer = 9216;

// The copy comes from malloc because callers release it with std::free. A null return is the
// out-of-memory signal, which callers turn into GC_ERR_NO_MEMORY.
char* copyText(const std::string& text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::string base64(const BYTE* data, size_t length)
{
    // Rounds up to whole groups of three bytes, each giving four characters: 20 bytes make 7
    // groups and so 28 characters.
    std::string text(((length + 2) / 3) * 4, '\0');
    int written = sec_b64_encode_buff(data, static_cast<int>(length), text.data(), static_cast<int>(text.size()));
    // A negative count means the encoder failed, and the caller then gets an empty string.
    text.resize(written < 0 ? 0 : static_cast<size_t>(written));
    return text;
}

// The length test must come before memcmp, since a shorter code such as "H0" has fewer than the
// four bytes compared. A null code matches nothing.
bool sameCode(const char* code, const char* expected)
{
    // the codes are compared as four bytes: three characters and the terminator
    return code != nullptr && std::strlen(code) == 3 && std::memcmp(code, expected, 4) == 0;
}

} // namespace

// Frees what the record owns but not the record itself. Zeroing it afterwards leaves null
// pointers, so a second call on the same record frees nothing twice.
void ReleaseGCCardDataStruct(GCCardDataStruct* record)
{
    if (record == nullptr)
        return;
    X509_free(record->caCertificate);
    EVP_PKEY_free(record->caPublicKey);
    std::memset(record, 0, sizeof *record);
}

// Collects the lines in a vector first, so that optional ones can be left out without disturbing
// the separators, and then joins them. Null codes become empty values, while an empty user or card
// id drops its line altogether.
int BuildSecurityInfo(const GCCardDataStruct* card, const char* textCode, const char* hashCode,
                      const char* signCode, const GcLogHandler* log, char** outText)
{
    if (outText == nullptr || card == nullptr)
        return GC_ERR_NO_MEMORY;
    *outText = nullptr;
    try {
        std::vector<std::string> items;
        items.push_back("VERSION=2");
        items.push_back(std::string("ALGO_ASCII=") + (textCode ? textCode : ""));
        items.push_back(std::string("ALGO_HASH=") + (hashCode ? hashCode : ""));
        items.push_back(std::string("ALGO_SIGN=") + (signCode ? signCode : ""));
        // The bounded length keeps the read within 13 characters even when the id has no
        // terminator.
        if (card->userId[0] != '\0')
            items.push_back(std::string("SIGN_USERID=") + std::string(card->userId, strnlen(card->userId, 13)));
        if (card->cardId[0] != '\0')
            items.push_back(std::string("SIGN_TOKENID=") + std::string(card->cardId, strnlen(card->cardId, 12)));

        SYSTEMTIME now{};
        // GetSystemTime gives UTC, not local time. The zero padding below keeps the stamp at 14
        // digits for a four-digit year, so hour 7 is written as 07.
        GetSystemTime(&now);
        char date[32];
        std::snprintf(date, sizeof date, "%04u%02u%02u%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
                      now.wMinute, now.wSecond);
        items.push_back(std::string("DATE_SIGNED=") + date);

        // This text stays in place when the card has no CA certificate or its encoding is empty;
        // only a negative length aborts the build.
        std::string caCert = "UNKNOWN";
        if (card->caCertificate != nullptr) {
            // Starting from null makes i2d_X509 allocate the buffer itself, which is why it is
            // released with OPENSSL_free and not std::free.
            unsigned char* der = nullptr;
            int length = i2d_X509(card->caCertificate, &der);
            if (length < 0) {
                GcLog(log, GC_LOG_ERROR, "Failed to encode the CA cert struct passed to GetCertificate");
                return GC_ERR_CA_ENCODE;
            }
            if (length > 0)
                caCert = base64(der, static_cast<size_t>(length));
            OPENSSL_free(der);
        }
        items.push_back("CA_CERT=" + caCert);

        if (card->cardModulusLength > 0) {
            std::string modulus;
            // The stated length is capped at the size of the array, so a too large value cannot
            // read past it.
            DWORD length = card->cardModulusLength > sizeof card->cardModulus ? sizeof card->cardModulus
                                                                              : card->cardModulusLength;
            for (DWORD i = 0; i < length; ++i) {
                // Two hex digits and the terminator; byte 10 becomes "0A", so the text is exactly
                // twice as long as the modulus.
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02X", card->cardModulus[i]);
                modulus += hex;
            }
            items.push_back("PK_MOD=" + modulus);
        }

        std::string text;
        for (size_t i = 0; i < items.size(); ++i) {
            // Separators go between items only. The last line has no line end, and
            // BuildGetCertRequest supplies it along with the blank line before the next section.
            if (i > 0)
                text += kCrLf;
            text += items[i];
        }
        // The limit counts the terminator: 9215 characters pass and 9216 are refused.
        if (text.size() + 1 > kSecurityInfoBuffer) {
            GcLog(log, GC_LOG_ERROR, "The security information of the request is too long (%zu bytes)", text.size());
            return GC_ERR_CA_ENCODE;
        }
        *outText = copyText(text);
    } catch (const std::bad_alloc&) {
    }
    // Reached with null both when copyText fails and when a bad_alloc was caught above, so one
    // check reports both.
    if (*outText == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Out of memory");
        return GC_ERR_NO_MEMORY;
    }
    return 0;
}

// Hands back the digest as base64 text, the form written to RES_HASH and expected by
// CalculateSignature. The hash code is checked before a context exists, so that early return has
// nothing to release.
int CalculateHash(const char* body, size_t length, const char* hashCode, const GcLogHandler* log, char** outDigest)
{
    if (outDigest == nullptr)
        return GC_ERR_NO_MEMORY;
    *outDigest = nullptr;
    ALG_ID algorithm;
    if (sameCode(hashCode, "H01"))
        algorithm = GC_CALG_SHA1;
    else if (sameCode(hashCode, "H??"))
        algorithm = GC_CALG_MD5;
    else {
        GcLog(log, GC_LOG_ERROR, "Algorithm not supported. %s", hashCode ? hashCode : "");
        return GC_ERR_ALGO;
    }
    LibeayHashContext* context = nullptr;
    DWORD rc = LibeayHashInit(algorithm, log, &context);
    if (rc != 0) {
        GcLog(log, GC_LOG_ERROR, "Error %d from LibeayHashInit.", static_cast<int>(rc));
        return GC_ERR_HASH;
    }
    rc = LibeayHashUpdate(context, reinterpret_cast<const BYTE*>(body), static_cast<DWORD>(length), log);
    if (rc != 0) {
        GcLog(log, GC_LOG_ERROR, "Error %d from LibeayHashUpdate.", static_cast<int>(rc));
        LibeayHashFree(context);
        return GC_ERR_HASH;
    }
    BYTE* digest = nullptr;
    DWORD digestLength = 0;
    rc = LibeayHashFinal(context, log, &digest, &digestLength);
    // The context is freed before the result is tested, so success and failure both release it.
    LibeayHashFree(context);
    if (rc != 0) {
        GcLog(log, GC_LOG_ERROR, "Error %d from LibeayHashFinal.", static_cast<int>(rc));
        return GC_ERR_HASH;
    }
    // A 20-byte digest needs 28 characters. One byte is held back from the encoder because the
    // terminator is added here, at the returned count.
    char text[64];
    int written = sec_b64_encode_buff(digest, static_cast<int>(digestLength), text, sizeof text - 1);
    std::free(digest);
    text[written < 0 ? 0 : written] = '\0';
    *outDigest = copyText(text);
    if (*outDigest == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Out of memory");
        return GC_ERR_NO_MEMORY;
    }
    return 0;
}

// Decodes the base64 digest to raw bytes, lets the callback sign those and returns the signature
// as base64. Both codes are checked first, so the callback is not run for an unsupported
// combination.
int CalculateSignature(const char* digestBase64, const char* textCode, const char* hashCode, const char* signCode,
                       GcSignCallback sign, void* signContext, const GcLogHandler* log, char** outSignature)
{
    if (outSignature == nullptr)
        return GC_ERR_NO_MEMORY;
    *outSignature = nullptr;
    if (!sameCode(hashCode, "H01") && !sameCode(hashCode, "H??")) {
        GcLog(log, GC_LOG_ERROR, "Algorithm not supported: %s", hashCode ? hashCode : "");
        return GC_ERR_ALGO;
    }
    if (!sameCode(signCode, "S02")) {
        GcLog(log, GC_LOG_ERROR, "Algorithm not supported: %s", signCode ? signCode : "");
        return GC_ERR_ALGO;
    }
    BYTE digest[64];
    int digestLength = digestBase64 == nullptr
                           ? -1
                           : sec_b64_decode_buff(digestBase64, static_cast<int>(std::strlen(digestBase64)), digest,
                                                 sizeof digest);
    // Covers a missing digest, a failed decode and an empty one, so the callback gets at least one
    // byte.
    if (digestLength <= 0) {
        GcLog(log, GC_LOG_ERROR, "Unable to deradix the hash");
        return GC_ERR_DERADIX;
    }
    BYTE* signature = nullptr;
    DWORD signatureLength = 0;
    if (sign == nullptr ||
        !sign(signContext, digest, static_cast<DWORD>(digestLength), log, &signature, &signatureLength) ||
        signature == nullptr) {
        // The callback may have set a buffer before reporting failure. It must come from malloc,
        // as it is released with std::free here and after encoding.
        std::free(signature);
        GcLog(log, GC_LOG_ERROR, "The GetCert signature callback function has failed");
        return GC_ERR_SIGN_CALLBACK;
    }
    try {
        *outSignature = copyText(base64(signature, signatureLength));
    } catch (const std::bad_alloc&) {
    }
    std::free(signature);
    if (*outSignature == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Out of memory");
        return GC_ERR_NO_MEMORY;
    }
    return 0;
}

// On failure *outRequest is null and *outLength zero. The length given on success leaves out the
// terminator.
int BuildGetCertRequest(const GCCardDataStruct* card, const GcInfoBuilder* info, const char* textCode,
                        const char* hashCode, const char* signCode, bool withInfo, int urgency, GcSignCallback sign,
                        void* signContext, const GcLogHandler* log, char** outRequest, size_t* outLength)
{
    if (outRequest == nullptr)
        return GC_ERR_NO_MEMORY;
    *outRequest = nullptr;
    if (outLength != nullptr)
        *outLength = 0;

    char* securityInfo = nullptr;
    int rc = BuildSecurityInfo(card, textCode, hashCode, signCode, log, &securityInfo);
    if (rc != 0)
        return rc;

    char* infoText = nullptr;
    if (withInfo) {
        // The builder must return malloc memory, which is freed below. A missing builder is an
        // error only when the section was asked for.
        rc = info != nullptr && info->build != nullptr ? info->build(info->context, card, log, &infoText)
                                                       : GC_ERR_NO_SECTION;
        // Success without text counts as out of memory, because infoText is appended as a C string
        // later.
        if (rc == 0 && infoText == nullptr)
            rc = GC_ERR_NO_MEMORY;
        if (rc != 0) {
            GcLog(log, GC_LOG_ERROR, "BuildInfo returned %d", rc);
            std::free(securityInfo);
            return rc;
        }
    }

    char* digest = nullptr;
    char* signature = nullptr;
    try {
        // The hash is taken over exactly these bytes, from the first section header to the end, so
        // body must not change once CalculateHash has run.
        std::string body = "[SECURITY_INFO]\r\n";
        body += securityInfo;
        body += "\r\n\r\n[REQUEST]\r\n";
        char request[1024];
        // Urgency is reduced to a flag: 3 gives 1, while 0 and negative values give 0.
        std::snprintf(request, sizeof request, "CERTIFICATE=1\r\nEMERGENCY=%d", urgency > 0 ? 1 : 0);
        body += request;
        if (withInfo) {
            body += "\r\n\r\n[VKT]\r\n";
            body += infoText;
        }

        rc = CalculateHash(body.data(), body.size(), hashCode, log, &digest);
        if (rc != 0)
            GcLog(log, GC_LOG_ERROR, "CalculateHash returned %d", rc);
        else {
            rc = CalculateSignature(digest, textCode, hashCode, signCode, sign, signContext, log, &signature);
            if (rc != 0)
                GcLog(log, GC_LOG_ERROR, "CalculateSignature returned %d", rc);
        }
        if (rc == 0) {
            // The digest and signature cannot be part of what they cover, so they go into a
            // separate section ahead of the unchanged body.
            std::string whole = "[SECURITY]\r\nRES_HASH=";
            whole += digest;
            whole += "\r\nRES_SIGN=";
            whole += signature;
            whole += "\r\n\r\n";
            whole += body;
            *outRequest = copyText(whole);
            if (*outRequest == nullptr)
                rc = GC_ERR_NO_MEMORY;
            else if (outLength != nullptr)
                *outLength = whole.size();
        }
    } catch (const std::bad_alloc&) {
        rc = GC_ERR_NO_MEMORY;
    }
    if (rc == GC_ERR_NO_MEMORY)
        GcLog(log, GC_LOG_ERROR, "Out of memory");
    // All exits after the body was started meet here. Pointers that were never filled are still
    // null, which std::free accepts.
    std::free(securityInfo);
    std::free(infoText);
    std::free(digest);
    std::free(signature);
    return rc;
}
