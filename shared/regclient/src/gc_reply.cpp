/*
 * Parses the registration reply and checks its hash and signature. GCReadReply copies the text,
 * cuts out the signed body, then collects status, certificates, envelope values and user id into a
 * GCReply whose buffers the record owns. GCVerifyReplySignature works on that filled record
 * afterwards and needs the body, hash and signature that the reading stored. GCReleaseReply ends
 * the cycle, after failures too, because a reading that stops early leaves earlier fields
 * allocated.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "zorvak/gc_message.h"
#include "zorvak/regclient_utils.h"

using namespace win;

namespace {

constexpr size_t kMaxUserId = 19;

char* copyRange(const char* begin, size_t length)
{
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, begin, length);
        copy[length] = '\0';
    }
    return copy;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Comparing four bytes includes the terminating zero. The length test comes first so that a
// shorter code is not read past its end.
bool sameCode(const char* code, const char* expected)
{
    return code != nullptr && std::strlen(code) == 3 && std::memcmp(code, expected, 4) == 0;
}

// Reads one value; a missing key is logged with the given level.
int value(const char* section, const char* key, const GcLogHandler* log, char** out, int missingLevel = GC_LOG_ERROR)
{
    // Running out of memory is logged as an error whatever level the caller chose for a missing
    // key.
    int rc = GCParser_GetValue(section, key, out);
    if (rc != 0)
        GcLog(log, rc == GC_ERR_NO_MEMORY ? GC_LOG_ERROR : missingLevel, "GCParser_GetValue(%s) returned %d", key, rc);
    return rc;
}

int section(const char* text, const char* name, const GcLogHandler* log, char** out, int missingLevel = GC_LOG_ERROR)
{
    int rc = GCParser_GetSection(text, name, out);
    if (rc != 0)
        GcLog(log, rc == GC_ERR_NO_MEMORY ? GC_LOG_ERROR : missingLevel, "GCParser_GetSection(%s) returned %d", name,
              rc);
    return rc;
}

int decode(const char* text, const char* what, const GcLogHandler* log, BYTE** out, DWORD* outLength)
{
    size_t length = std::strlen(text);
    // Eight characters decode to at most 6 bytes and get 7. The extra byte keeps the request above
    // zero for empty text, where a null result from malloc could otherwise pass for a lack of
    // memory.
    auto* buffer = static_cast<BYTE*>(std::malloc(length / 4 * 3 + 1));
    if (buffer == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Out of memory");
        return GC_ERR_NO_MEMORY;
    }
    int decoded = sec_b64_decode_buff(text, static_cast<int>(length), buffer, static_cast<int>(length / 4 * 3 + 1));
    if (decoded < 0) {
        std::free(buffer);
        GcLog(log, GC_LOG_ERROR, "%s", what);
        return GC_ERR_DERADIX;
    }
    *out = buffer;
    *outLength = static_cast<DWORD>(decoded);
    return 0;
}

// A required Base64 value of a section body, decoded.
int decodedValue(const char* body, const char* key, const char* what, const GcLogHandler* log, BYTE** out,
                 DWORD* outLength)
{
    char* text = nullptr;
    int rc = value(body, key, log, &text);
    if (rc == 0)
        rc = decode(text, what, log, out, outLength);
    // The text is still null when the key was not found, and free accepts that.
    std::free(text);
    return rc;
}

// The envelope: [SECURITY] RES_HASH and RES_SIGN, [SECURITY_INFO] signer certificate, signer OCSP
// response and algorithm codes.
int readEnvelope(const char* text, const GcLogHandler* log, GCReply* out)
{
    // The pointers start as null so that the common cleanup at the end can free them after a stop
    // at any step. Decoded buffers go straight into the record and stay there on failure, for
    // GCReleaseReply to free.
    char* security = nullptr;
    char* info = nullptr;
    char* hashCode = nullptr;
    char* signCode = nullptr;
    char* textCode = nullptr;
    int rc = section(text, "SECURITY", log, &security);
    if (rc == 0)
        rc = section(text, "SECURITY_INFO", log, &info);
    // ALGO_ASCII only has to be present; its content is not looked at.
    if (rc == 0)
        rc = value(info, "ALGO_ASCII", log, &textCode);
    if (rc == 0)
        rc = value(info, "ALGO_HASH", log, &hashCode);
    if (rc == 0)
        rc = value(info, "ALGO_SIGN", log, &signCode);
    if (rc == 0) {
        if (!GcIsKnownHashCode(hashCode)) {
            GcLog(log, GC_LOG_ERROR, "Algorithm not supported: %s", hashCode);
            rc = GC_ERR_ALGO;
        } else if (!GcIsKnownSignCode(signCode)) {
            GcLog(log, GC_LOG_ERROR, "Algorithm not supported: %s", signCode);
            rc = GC_ERR_ALGO;
        } else {
            // The checks above guarantee three characters and a zero, exactly the size of the
            // record's code fields.
            std::memcpy(out->hashCode, hashCode, 4);
            std::memcpy(out->signCode, signCode, 4);
        }
    }
    if (rc == 0)
        rc = decodedValue(security, "RES_HASH", "Error deradixing hash", log, &out->resHash, &out->resHashLength);
    if (rc == 0)
        rc = decodedValue(security, "RES_SIGN", "Error deradixing signature", log, &out->resSign,
                          &out->resSignLength);
    if (rc == 0)
        rc = decodedValue(info, "SIGNER_CERT", "Error deradixing signer certificate", log, &out->signerCert,
                          &out->signerCertLength);
    if (rc == 0)
        rc = decodedValue(info, "SIGNER_OCSP", "Error deradixing signer OCSP response", log, &out->signerOcsp,
                          &out->signerOcspLength);
    std::free(security);
    std::free(info);
    std::free(hashCode);
    std::free(signCode);
    std::free(textCode);
    return rc;
}

} // namespace

int GCParser_GetSection(const char* text, const char* name, char** outBody)
{
    if (outBody == nullptr)
        return GC_ERR_NO_MEMORY;
    *outBody = nullptr;
    if (text == nullptr || name == nullptr)
        return GC_ERR_NO_SECTION;
    // The brackets are part of the search text, so asking for SECURITY does not stop at
    // [SECURITY_INFO].
    std::string header;
    try {
        header = std::string("[") + name + "]";
    } catch (...) {
        return GC_ERR_NO_MEMORY;
    }
    const char* found = std::strstr(text, header.c_str());
    if (found == nullptr)
        return GC_ERR_NO_SECTION;
    const char* begin = found + header.size();
    if (*begin != '\0')
        ++begin; // the line end's first character
    // The body ends before a line feed that is directly followed by '['. A '[' in the middle of a
    // line does not end it, and the last section runs to the end of the text.
    const char* end = begin;
    while (*end != '\0' && !(end[0] == '\n' && end[1] == '[')) // NOLINT: plain walk to the next header
        ++end;
    *outBody = copyRange(begin, static_cast<size_t>(end - begin));
    return *outBody != nullptr ? 0 : GC_ERR_NO_MEMORY;
}

int GCParser_GetValue(const char* section, const char* key, char** outValue)
{
    if (outValue == nullptr)
        return GC_ERR_NO_MEMORY;
    *outValue = nullptr;
    if (section == nullptr || key == nullptr || *key == '\0')
        return GC_ERR_NO_KEY;
    // Only the first occurrence of the key is examined, and it is a plain text search, not tied to
    // the start of a line.
    const char* found = std::strstr(section, key);
    if (found == nullptr)
        return GC_ERR_NO_KEY;
    const char* p = found + std::strlen(key);
    while (isBlank(*p))
        ++p;
    // A key with nothing after it on its line gives GC_ERR_EMPTY_VALUE, whereas "KEY=" succeeds
    // with an empty string. Callers that need content must therefore test the string too.
    if (*p == '\0' || *p == '\n')
        return GC_ERR_EMPTY_VALUE;
    if (*p != '=')
        return GC_ERR_NO_KEY;
    // The value starts right after '=' and is not trimmed: "KEY = x" yields " x".
    const char* begin = p + 1;
    const char* end = std::strchr(begin, '\n');
    if (end == nullptr)
        end = begin + std::strlen(begin);
    *outValue = copyRange(begin, static_cast<size_t>(end - begin));
    return *outValue != nullptr ? 0 : GC_ERR_NO_MEMORY;
}

bool GcIsKnownHashCode(const char* code) { return sameCode(code, "H01") || sameCode(code, "H??"); }

bool GcIsKnownSignCode(const char* code) { return sameCode(code, "S02"); }

int GCReadReply(const char* replyText, size_t length, const char* expectedUserId, bool wantKrn,
                const GcLogHandler* log, GCReply* out)
{
    if (out == nullptr)
        return GC_ERR_NO_MEMORY;
    // The record is cleared without freeing anything, so one that still holds buffers must go
    // through GCReleaseReply first.
    std::memset(out, 0, sizeof *out);
    if (replyText == nullptr)
        length = 0;
    std::string owned;
    try {
        owned.assign(replyText != nullptr ? replyText : "", length);
    } catch (...) {
        GcLog(log, GC_LOG_ERROR, "Out of memory");
        return GC_ERR_NO_MEMORY;
    }
    const char* text = owned.c_str(); // the reply is a text: an embedded zero ends it

    // The signed body starts at the first [SECURITY_INFO] and takes in the rest of the text,
    // including [DATA] and [KRN] when they follow it.
    const char* securityInfo = std::strstr(text, "[SECURITY_INFO]");
    if (securityInfo != nullptr) {
        size_t bodyLength = std::strlen(securityInfo);
        // Trailing line ends and blanks are not part of what was hashed. Trimming more or less
        // here would change the digest and make the verification fail.
        while (bodyLength > 0) {
            char c = securityInfo[bodyLength - 1];
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
                break;
            --bodyLength;
        }
        // This copy is made before the status is read, so a failed reply also has a body to
        // verify.
        out->signedBody = copyRange(securityInfo, bodyLength);
        out->signedBodyLength = bodyLength;
        if (out->signedBody == nullptr) {
            GcLog(log, GC_LOG_ERROR, "Out of memory");
            return GC_ERR_NO_MEMORY;
        }
    }

    // 1. [RESULT]
    char* result = nullptr;
    char* status = nullptr;
    int rc = section(text, "RESULT", log, &result);
    if (rc == 0) {
        // Both pointers lie in the same text, so their order tells whether the status is covered
        // by the signature. This search finds the same header that section() has just read.
        const char* resultHeader = std::strstr(text, "[RESULT]");
        out->statusSigned = securityInfo != nullptr && resultHeader >= securityInfo;
        rc = value(result, "STATUS", log, &status);
    }
    // The comparison is on the text, so only exactly "0" is success. A status such as "00" is an
    // error even though its number is 0.
    if (rc == 0 && std::strcmp(status, "0") != 0) {
        GcLog(log, GC_LOG_ERROR, "Incorrect status: %s", status);
        out->status = static_cast<int>(std::strtol(status, nullptr, 10));
        if (GCParser_GetValue(result, "FAILURE_REASON", &out->failureReason) == 0) {
            // Status -4 covers several reasons. With "outside SignValidPeriod" in the reason text
            // it is reported as -20, so callers can tell that case apart without reading the text.
            if (out->status == -4 && std::strstr(out->failureReason, "outside SignValidPeriod") != nullptr)
                out->status = -20;
            GcLog(log, GC_LOG_ERROR, "Failure reason: %s", out->failureReason);
        }
        if (GCParser_GetValue(result, "URL_ERROR", &out->address) == 0)
            GcLog(log, GC_LOG_ERROR, "Failure reason available at URL %s", out->address);
        // The envelope is still collected so that the caller can learn whether the signed part
        // of a failed reply verifies; a failure here changes nothing of the status error.
        if (securityInfo != nullptr) {
            // A handler without a callback keeps envelope problems out of the log, where they
            // would hide the real cause, the status.
            GcLogHandler quiet{nullptr, nullptr};
            readEnvelope(text, &quiet, out);
        }
        rc = GC_ERR_STATUS;
    } else if (rc == 0) {
        char* version = nullptr;
        rc = value(result, "VERSION", log, &version);
        if (rc == 0) {
            // Only the leading number counts; text without one gives 0 and is refused.
            int received = static_cast<int>(std::strtol(version, nullptr, 10));
            if (received != 2 || version[0] == '\0') {
                GcLog(log, GC_LOG_ERROR, "Version mismatch: %d <-> %d", received, 2);
                rc = GC_ERR_VERSION;
            }
        }
        std::free(version);
        // URL_INFO is optional: a missing one is traced and leaves address null, and only a lack
        // of memory stops the reading.
        if (rc == 0 && value(result, "URL_INFO", log, &out->address, GC_LOG_TRACE) == GC_ERR_NO_MEMORY)
            rc = GC_ERR_NO_MEMORY;
    }
    // Both are freed before the return code is tested, so the early return leaks neither.
    std::free(result);
    std::free(status);
    if (rc != 0)
        return rc;

    // 2. [SECURITY_INFO]
    if (securityInfo == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Section %s not found in reply", "[SECURITY_INFO]");
        return GC_ERR_NO_SECTION;
    }

    // 3. [DATA], searched from [SECURITY_INFO] on
    char* data = nullptr;
    char* scratch = nullptr;
    // Starting the search at the signed body means the certificates and the user id come from text
    // that the signature covers. A [DATA] placed ahead of it is not used.
    rc = section(securityInfo, "DATA", log, &data);
    if (rc == 0)
        rc = value(data, "ALGO_ASCII", log, &scratch);
    std::free(scratch);
    scratch = nullptr;
    if (rc == 0)
        rc = decodedValue(data, "USER_CERT", "Unable to deradix UserCert", log, &out->userCert, &out->userCertLength);
    if (rc == 0)
        rc = decodedValue(data, "CA_CERT", "Unable to deradix CACert", log, &out->caCert, &out->caCertLength);
    // The CRL must be present but is then dropped, while CA_CROSS below may be missing. Scratch is
    // freed and reset between reads because each read stores a new buffer in it.
    if (rc == 0)
        rc = value(data, "CA_CRL", log, &scratch);
    std::free(scratch);
    scratch = nullptr;
    if (rc == 0 && value(data, "CA_CROSS", log, &scratch, GC_LOG_DETAIL) == GC_ERR_NO_MEMORY)
        rc = GC_ERR_NO_MEMORY;
    std::free(scratch);
    if (rc == 0 && value(data, "USERID", log, &out->userId, GC_LOG_DETAIL) == GC_ERR_NO_MEMORY)
        rc = GC_ERR_NO_MEMORY;
    std::free(data);
    if (rc != 0)
        return rc;

    // 4. the envelope (the signer and signature checks belong to the exchange)
    rc = readEnvelope(text, log, out);
    if (rc != 0)
        return rc;

    // 5. the owner of the certificate
    if (out->userId != nullptr && out->userId[0] != '\0') {
        // A null expected id counts as empty, so a reply that names a user then fails as a
        // mismatch. A reply without USERID, or with an empty one, skips this check.
        const char* expected = expectedUserId != nullptr ? expectedUserId : "";
        if (std::strlen(out->userId) > kMaxUserId || std::strcmp(out->userId, expected) != 0) {
            GcLog(log, GC_LOG_ERROR, "User ID mismatch: %s <-> %s", out->userId, expected);
            return GC_ERR_USERID_MISMATCH;
        }
    }

    // 6. the signed parameter set
    if (wantKrn) {
        // A missing [KRN] is not an error: krn stays null and the result is 0, so the caller has
        // to test the pointer.
        rc = section(securityInfo, "KRN", log, &out->krn, GC_LOG_TRACE);
        if (rc == GC_ERR_NO_MEMORY)
            return rc;
    }
    return 0;
}

int GCVerifyReplySignature(GCReply* reply, EVP_PKEY* signerKey, const GcLogHandler* log)
{
    if (reply == nullptr)
        return GC_ERR_DERADIX;
    // Cleared first, so a repeated call that fails cannot leave true from an earlier one.
    reply->signatureVerified = false;
    if (reply->signedBody == nullptr || reply->resHash == nullptr || reply->resSign == nullptr) {
        GcLog(log, GC_LOG_ERROR, "The reply holds no signed part to check");
        return GC_ERR_DERADIX;
    }
    if (!sameCode(reply->hashCode, "H01") && !sameCode(reply->hashCode, "H??")) {
        GcLog(log, GC_LOG_ERROR, "Algorithm not supported: %s", reply->hashCode);
        return GC_ERR_ALGO;
    }
    LibeayHashContext* context = nullptr;
    BYTE* digest = nullptr;
    DWORD digestLength = 0;
    DWORD hrc = LibeayHashInit(sameCode(reply->hashCode, "H01") ? GC_CALG_SHA1 : GC_CALG_MD5, log, &context);
    if (hrc == 0)
        hrc = LibeayHashUpdate(context, reinterpret_cast<const BYTE*>(reply->signedBody),
                               static_cast<DWORD>(reply->signedBodyLength), log);
    if (hrc == 0)
        hrc = LibeayHashFinal(context, log, &digest, &digestLength);
    // Reached on failure as well; the context may still be null then, which the release accepts.
    LibeayHashFree(context);
    if (hrc != 0)
        return GC_ERR_HASH;
    int rc = 0;
    // The lengths are compared first, so memcmp cannot read past a RES_HASH shorter than the
    // digest.
    if (digestLength != reply->resHashLength) {
        GcLog(log, GC_LOG_ERROR, "Hash length mismatch. %d <-> %d", static_cast<int>(reply->resHashLength),
              static_cast<int>(digestLength));
        rc = GC_ERR_HASH_MISMATCH;
    } else if (std::memcmp(digest, reply->resHash, digestLength) != 0) {
        GcLog(log, GC_LOG_ERROR, "Hash mismatch");
        rc = GC_ERR_HASH_MISMATCH;
    }
    std::free(digest);
    if (rc != 0)
        return rc;
    // The signature is checked over the signed body itself, not over the digest compared above.
    // Both checks must pass, and the hash is tested first, so a changed body is normally reported
    // as GC_ERR_HASH_MISMATCH.
    DWORD vrc = LibeayVerifySignature(GC_CALG_SHA1, reinterpret_cast<const BYTE*>(reply->signedBody),
                                      static_cast<DWORD>(reply->signedBodyLength), reply->resSign,
                                      reply->resSignLength, signerKey, log);
    if (vrc != 0) {
        GcLog(log, GC_LOG_ERROR, "Error 0x%08lx from LibeayVerifySignature", static_cast<unsigned long>(vrc));
        return GC_ERR_BAD_SIGNATURE;
    }
    // The only place that sets the flag, reached after both hash and signature matched.
    reply->signatureVerified = true;
    return 0;
}

void GCReleaseReply(GCReply* reply)
{
    if (reply == nullptr)
        return;
    std::free(reply->address);
    std::free(reply->failureReason);
    std::free(reply->userCert);
    std::free(reply->caCert);
    std::free(reply->userId);
    std::free(reply->krn);
    std::free(reply->resHash);
    std::free(reply->resSign);
    std::free(reply->signerCert);
    std::free(reply->signerOcsp);
    std::free(reply->signedBody);
    // Zeroing drops the freed pointers, so releasing the same record twice does no harm, and it
    // also clears signatureVerified.
    std::memset(reply, 0, sizeof *reply);
}
