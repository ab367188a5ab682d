// The maker's certificate extensions and the certificate field helpers of the chain check.
//
// Every field read from a certificate is bounded by the field it goes to: a ZorInfo element longer
// than its field, or an owner_algo_param rest text longer than 151 characters, is refused as a
// malformed certificate instead of being cut or copied past its field.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win/errors.h"
#include "zorvak/chain_check.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

// Longest contents accepted for each ZorInfo element, in element order: the field size less one
// byte for the terminator. GetZorInfoFromCert indexes this array and its outputs with the same
// counter, so the two orders must stay the same.
constexpr DWORD kElementLimits[3] = {OWNER_ALGO_PARAM_SIZE - 1, ZORINFO_SECOND_SIZE - 1, ZORINFO_THIRD_SIZE - 1};
// The rest text starts at offset 28 of the parsed field, so 151 characters end at offset 178 and
// the terminator lands at 179, inside the field.
constexpr std::size_t kRestLimit = 151;

/// Decodes with an allocated result; frees it when the object goes.
template <typename T>
struct Decoded {
    // Memory the decoder allocated because of CRYPT_DECODE_ALLOC_FLAG, which is why LocalFree
    // releases it. Pointers found inside the decoded structure die with this object, so results
    // must be copied out before it leaves scope.
    T* value = nullptr;
    DWORD size = 0;
    ~Decoded()
    {
        if (value) {
            LocalFree(value);
        }
    }
    // Returns 0 on success and a nonzero code on failure, even when the system left no last error;
    // callers rely on that before they touch value. Call it once per object: a second decode would
    // overwrite the pointer without freeing the first block.
    DWORD decode(LPCSTR type, const BYTE* data, DWORD length)
    {
        if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, data, length, CRYPT_DECODE_ALLOC_FLAG, nullptr, &value,
                                 &size)) {
            DWORD rc = GetLastError();
            return rc ? rc : static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
        }
        return 0;
    }
};

// The 81-byte buffer holds the digits of a serial number of up to 40 bytes (40 * 2 + 1). A longer
// one makes SerialNumberToText leave the text empty, so a log line then ends after "serial#".
std::string SerialText(const CERT_INFO* info)
{
    char text[81] = {};
    SerialNumberToText(&info->SerialNumber, sizeof text, text);
    return text;
}

void FailedCall(const LogCallback* log, const char* name, DWORD rc)
{
    ChainLog(log, CHAIN_LOG_ERROR, "Failed call to %.64s; ret code is 0x%08lX", name, static_cast<unsigned long>(rc));
}

} // namespace

// Formats into a fixed buffer, so a message beyond 1023 characters is cut, and the text is valid
// just for the duration of the callback. Without a callback nothing is formatted, which lets
// callers log without checking first.
void ChainLog(const LogCallback* log, LONG level, const char* format, ...)
{
    if (!log || !log->function) {
        return;
    }
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log->function(log->userData, line, level);
}

// Has the same parameters as a LogCallback function and ignores the user data. The tests run from
// high to low: 3 and up goes to TraceError, 0 to 2 to TraceCritical, -1 to TraceInfo, and lower
// values to TraceDetail.
void ProviderTraceLogCallback(ULONGLONG, const char* text, LONG level)
{
    if (level >= 3) {
        TraceError(text);
    } else if (level >= 0) {
        TraceCritical(text);
    } else if (level == -1) {
        TraceInfo(text);
    } else {
        TraceDetail(text);
    }
}

void InvokeLogCallback(void (*function)(void* userData, const char* text, int level), void* userData,
                       const char* text)
{
    if (function) {
        function(userData, text, 1);
    }
}

// Writes two lowercase hex digits per byte, most significant byte first. A missing serial or a
// buffer that is too small gives an empty string instead of part of a number, since a cut serial
// would look like a different one.
void SerialNumberToText(const CRYPT_INTEGER_BLOB* serial, DWORD outSize, char* out)
{
    if (!out || outSize == 0) {
        return;
    }
    out[0] = '\0';
    if (!serial || (serial->cbData > 0 && !serial->pbData) || serial->cbData * 2 + 1 > outSize) {
        return;
    }
    static const char kDigits[] = "0123456789abcdef";
    DWORD n = 0;
    // The blob is little-endian, so the walk goes from the last byte down: {EF, CD, 0A} becomes
    // "0acdef". Decrementing inside the test lets the unsigned index reach 0 without wrapping.
    for (DWORD i = serial->cbData; i-- > 0;) {
        out[n++] = kDigits[serial->pbData[i] >> 4];
        out[n++] = kDigits[serial->pbData[i] & 0x0F];
    }
    out[n] = '\0';
}

// Takes the DER of a name, not a certificate. It has no log callback, so failures go to the trace,
// and out is left empty on each failure once it has been accepted as usable.
DWORD GetCommonName(const BYTE* nameDer, DWORD nameLength, char* out, DWORD outSize)
{
    if (!out || outSize == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    out[0] = '\0';
    Decoded<CERT_NAME_INFO> name;
    DWORD rc = name.decode(X509_NAME, nameDer, nameLength);
    if (rc != 0) {
        TraceFailedCall("CryptDecodeObjectEx", rc);
        return rc;
    }
    // The attribute points into the decoded name, so it has to be converted while that object is
    // still in scope.
    CERT_RDN_ATTR* attribute = CertFindRDNAttr(szOID_COMMON_NAME, name.value);
    if (!attribute) {
        TraceError("Null pointer returned by CertFindRDNAttr");
        return static_cast<DWORD>(CERT_E_MALFORMED);
    }
    DWORD written = CertRDNValueToStrA(attribute->dwValueType, &attribute->Value, out, outSize);
    // The count includes the terminator, so 1 means an empty common name, which is refused like a
    // missing one.
    if (written <= 1) {
        out[0] = '\0';
        TraceError("Null length returned by CertRDNValueToStr");
        return static_cast<DWORD>(CERT_E_MALFORMED);
    }
    return 0;
}

// Copies the first three elements of the extension's sequence into the outputs. An output may be
// null, and its element is then skipped without being checked. Fewer than three elements is not an
// error: the remaining fields stay empty. The quiet switch silences the notice about a missing
// extension, while decoding errors are still logged.
DWORD GetZorInfoFromCert(const LogCallback* log, const CERT_INFO* certInfo, bool quiet, char* ownerAlgoParam,
                         char* second, char* third)
{
    char* outputs[3] = {ownerAlgoParam, second, third};
    // Emptied before the first return, so a caller that reads a field after a missing extension
    // finds an empty string.
    for (char* out : outputs) {
        if (out) {
            out[0] = '\0';
        }
    }
    if (!certInfo) {
        return ERROR_INVALID_PARAMETER;
    }
    CERT_EXTENSION* extension =
        CertFindExtension(szOID_ZOR_INFO, certInfo->cExtension, const_cast<CERT_EXTENSION*>(certInfo->rgExtension));
    if (!extension) {
        if (!quiet) {
            ChainLog(log, CHAIN_LOG_NOTICE, "ZorInfo extension not found in certificate with serial# %s",
                     SerialText(certInfo).c_str());
        }
        return ERROR_NOT_FOUND;
    }
    Decoded<CRYPT_SEQUENCE_OF_ANY> sequence;
    DWORD rc = sequence.decode(X509_SEQUENCE_OF_ANY, extension->Value.pbData, extension->Value.cbData);
    if (rc != 0) {
        FailedCall(log, "CryptDecodeObjectEx", rc);
        return rc;
    }
    for (DWORD i = 0; i < 3 && i < sequence.value->cValue; ++i) {
        if (!outputs[i]) {
            continue;
        }
        const CRYPT_DER_BLOB& element = sequence.value->rgValue[i];
        // A tag and a length octet are the least an element can have; the check also makes writing
        // the tag at copy[0] valid.
        if (element.cbData < 2 || !element.pbData) {
            FailedCall(log, "CryptDecodeObjectEx", static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
            return static_cast<DWORD>(CRYPT_E_ASN1_ERROR);
        }
        // Read the element's contents whatever its tag: decode a copy as an OCTET STRING.
        std::vector<BYTE> copy(element.pbData, element.pbData + element.cbData);
        copy[0] = 0x04;
        Decoded<CRYPT_DATA_BLOB> contents;
        rc = contents.decode(X509_OCTET_STRING, copy.data(), static_cast<DWORD>(copy.size()));
        if (rc != 0) {
            FailedCall(log, "CryptDecodeObjectEx", rc);
            return rc;
        }
        // Compared before the copy, and the limit leaves room for the terminator: 180 characters
        // fit the first field, 181 do not.
        if (contents.value->cbData > kElementLimits[i]) {
            ChainLog(log, CHAIN_LOG_ERROR, "ZorInfo element %u has %u characters, more than %u",
                     static_cast<unsigned>(i + 1), static_cast<unsigned>(contents.value->cbData),
                     static_cast<unsigned>(kElementLimits[i]));
            // Earlier elements may already have been copied, so every field is emptied again and a
            // refused certificate leaves no partial ZorInfo.
            for (char* out : outputs) {
                if (out) {
                    out[0] = '\0';
                }
            }
            return static_cast<DWORD>(CERT_E_MALFORMED);
        }
        if (contents.value->cbData > 0) {
            std::memcpy(outputs[i], contents.value->pbData, contents.value->cbData);
        }
        outputs[i][contents.value->cbData] = '\0';
    }
    return 0;
}

// Spreads a text of the form "s:k:u:v:rest" over fixed offsets: s at 0, k at 25, u at 26, v at 27
// and the rest from 28. "A:1:C:2:rest" gives 'A', '1', 'C', '2' and "rest". Returns 1 when the
// whole text was parsed, else 0; the first character is stored even for a 0, so a caller can still
// read it.
int ParseOwnerAlgoParam(const char* text, char* out181)
{
    if (!out181) {
        return 0;
    }
    // Offsets that no part of the text fills keep the character '0', not a zero byte.
    std::memset(out181, '0', OWNER_ALGO_PARAM_SIZE - 1);
    out181[OWNER_ALGO_PARAM_SIZE - 1] = '\0';
    if (!text) {
        return 0;
    }
    std::size_t length = strnlen(text, OWNER_ALGO_PARAM_SIZE - 1);
    // Reads past the end yield a zero byte, so a short text fails the colon test below: "A:1:C:2"
    // has length 7 and at(7) is not ':'.
    auto at = [&](std::size_t i) { return i < length ? text[i] : '\0'; };
    out181[0] = at(0);
    // A leading 'R' ends the parse here, which leaves offsets 25 to 27 at '0'.
    if (at(0) == 'R') {
        return 0;
    }
    if (at(1) != ':' || at(3) != ':' || at(5) != ':' || at(7) != ':') {
        return 0;
    }
    out181[25] = at(2);
    out181[26] = at(4);
    out181[27] = at(6);
    std::size_t rest = 0;
    // The rest ends at the next colon or at the end of the text, so "abc:more" gives "abc".
    while (8 + rest < length && text[8 + rest] != ':') {
        ++rest;
    }
    if (rest > kRestLimit) {
        return 0;
    }
    std::memcpy(out181 + 28, text + 8, rest);
    out181[28 + rest] = '\0';
    return 1;
}

// On success the caller owns the returned text and releases it with free. On each failure after
// the argument check, *contractType is null.
DWORD GetContractTypeFromCert(const LogCallback* log, const BYTE* der, DWORD derLength, bool quiet,
                              char** contractType)
{
    if (!contractType) {
        return ERROR_INVALID_PARAMETER;
    }
    *contractType = nullptr;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, derLength);
    if (!cert) {
        // Read before logging, because calls made by the logger could replace the last error.
        DWORD rc = GetLastError();
        FailedCall(log, "CertCreateCertificateContext", rc);
        return rc ? rc : static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
    }
    const CERT_INFO* info = cert->pCertInfo;
    DWORD rc = 0;
    CERT_EXTENSION* extension = CertFindExtension(szOID_ZOR_CONTRACT_TYPE, info->cExtension, info->rgExtension);
    if (!extension) {
        if (!quiet) {
            ChainLog(log, CHAIN_LOG_NOTICE, "ZorContractType extension not found in client certificate (serial# %s)",
                     SerialText(info).c_str());
        }
        rc = ERROR_NOT_FOUND;
    } else {
        Decoded<CERT_NAME_VALUE> value;
        const BYTE* bytes = extension->Value.pbData;
        // 0x16 is the IA5String tag; other string types are refused.
        if (extension->Value.cbData < 2 || bytes[0] != 0x16) {
            rc = static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
        } else {
            // The IA5String's contents: take the length from the encoding, within the value.
            DWORD length = 0;
            DWORD header = 2;
            BYTE first = bytes[1];
            if (first < 0x80) {
                length = first;
            } else {
                // Long form: the low seven bits count the length octets. 82 01 00 gives count 2,
                // length 256 and header 4. A count of 0 is the indefinite form, and at most two
                // octets are read, so length stays at or below 65535.
                DWORD count = first & 0x7F;
                if (count == 0 || count > 2 || extension->Value.cbData < 2 + count) {
                    rc = static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
                } else {
                    for (DWORD i = 0; i < count; ++i) {
                        length = (length << 8) | bytes[2 + i];
                    }
                    header = 2 + count;
                }
            }
            if (rc == 0 && header + length > extension->Value.cbData) {
                rc = static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
            }
            if (rc == 0) {
                char* text = static_cast<char*>(std::malloc(length + 1));
                if (!text) {
                    ChainLog(log, CHAIN_LOG_ERROR, "Out of memory");
                    rc = NTE_NO_MEMORY;
                } else {
                    std::memcpy(text, bytes + header, length);
                    text[length] = '\0';
                    *contractType = text;
                }
            }
        }
        if (rc == static_cast<DWORD>(CRYPT_E_BAD_ENCODE)) {
            ChainLog(log, CHAIN_LOG_ERROR, "The ZorContractType extension in the client certificate cannot be decoded");
        }
    }
    // Freed last, since info, extension and bytes all point into this context; the returned text
    // is a copy of its own.
    CertFreeCertificateContext(cert);
    return rc;
}

// Accepts one encoding: a PrintableString (0x13) of exactly 12 characters (0x0C), 14 bytes in all.
// The output needs 13 bytes, 12 and the terminator.
DWORD GetSubjectSerialNumber(const LogCallback* log, const CERT_INFO* certInfo, bool quiet, char* out13)
{
    if (!certInfo || !out13) {
        return ERROR_INVALID_PARAMETER;
    }
    out13[0] = '\0';
    CERT_EXTENSION* extension = CertFindExtension(szOID_ZOR_SERIAL_NUMBER, certInfo->cExtension,
                                                  const_cast<CERT_EXTENSION*>(certInfo->rgExtension));
    if (!extension) {
        if (!quiet) {
            ChainLog(log, CHAIN_LOG_NOTICE, "SerialNumber extension not found in client certificate (serial# %s)",
                     SerialText(certInfo).c_str());
        }
        return ERROR_NOT_FOUND;
    }
    if (extension->Value.cbData != 14 || extension->Value.pbData[0] != 0x13 || extension->Value.pbData[1] != 0x0C) {
        ChainLog(log, CHAIN_LOG_ERROR, "The SerialNumber extension in the client certificate cannot be decoded");
        return static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
    }
    std::memcpy(out13, extension->Value.pbData + 2, 12);
    out13[12] = '\0';
    return 0;
}

// Reads a sequence of exactly two integers, modulus then exponent, and stores each in big-endian
// order without leading zeros, with its length beside it.
DWORD DecodeRsaPublicKey(const LogCallback* log, const BYTE* der, DWORD derLength, RsaPublicKeyRecord* key)
{
    if (!key) {
        return ERROR_INVALID_PARAMETER;
    }
    std::memset(key, 0, sizeof *key);
    Decoded<CRYPT_SEQUENCE_OF_ANY> sequence;
    DWORD rc = sequence.decode(X509_SEQUENCE_OF_ANY, der, derLength);
    if (rc != 0) {
        FailedCall(log, "CryptDecodeObjectEx", rc);
        return rc;
    }
    if (sequence.value->cValue > 2) {
        ChainLog(log, CHAIN_LOG_ERROR, "Unexpected element found in the public key encoding");
        return static_cast<DWORD>(CERT_E_MALFORMED);
    }
    if (sequence.value->cValue < 2) {
        ChainLog(log, CHAIN_LOG_ERROR, "Missing element in the public key encoding");
        return static_cast<DWORD>(CERT_E_MALFORMED);
    }
    // Pairs each integer with its place in the record, so one loop handles both and a failure is
    // logged under the right name.
    struct Part {
        const char* name;
        WORD* length;
        BYTE* bytes;
    } parts[2] = {{"CryptDecodeObjectEx(Pk mod)", &key->modulusLength, key->modulus},
                  {"CryptDecodeObjectEx(Pk exp)", &key->exponentLength, key->exponent}};
    for (int i = 0; i < 2; ++i) {
        Decoded<CRYPT_INTEGER_BLOB> integer;
        const CRYPT_DER_BLOB& element = sequence.value->rgValue[i];
        rc = integer.decode(X509_MULTI_BYTE_UINT, element.pbData, element.cbData);
        if (rc != 0) {
            FailedCall(log, parts[i].name, rc);
            return rc;
        }
        DWORD n = integer.value->cbData;
        // little-endian from the decoder; drop high zero bytes
        while (n > 0 && integer.value->pbData[n - 1] == 0) {
            --n;
        }
        // 512 bytes are 4096 bits. The test comes after the zero bytes are dropped, so padding
        // does not count towards the limit.
        if (n > 512) {
            ChainLog(log, CHAIN_LOG_ERROR, "The public key is longer than 4096 bits");
            return static_cast<DWORD>(CERT_E_MALFORMED);
        }
        // Reverses the order: decoded bytes {03, 02, 01, 00} have n = 3 and are stored as 01 02
        // 03.
        for (DWORD j = 0; j < n; ++j) {
            parts[i].bytes[j] = integer.value->pbData[n - 1 - j];
        }
        *parts[i].length = static_cast<WORD>(n);
    }
    return 0;
}
