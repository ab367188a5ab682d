/*
 * Turns DER bytes into an OpenSSL certificate and copies single fields of such an object into
 * buffers of the caller. The decoder makes the object; the other functions only borrow it and free
 * what they allocate themselves. Results come back as an int or an empty text, and the meaning of
 * 0 and 1 differs between functions, so check each one before testing its result. Only the decoder
 * logs. The one state that outlives a call is OpenSSL's process-wide object table, to which the
 * key purpose check may add an OID.
 */
#include "zorvak/cert_fields.h"

#include <cstdio>
#include <cstring>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

using namespace win;

int DecodeCertificateLogged(const BYTE* der, DWORD length, const GcLogHandler* log, X509** out)
{
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char* p = der;
    X509* cert = der != nullptr && out != nullptr ? d2i_X509(nullptr, &p, static_cast<long>(length)) : nullptr;
    if (cert == nullptr) {
        GcLog(log, GC_LOG_ERROR, "NULL pointer returned by d2i_X509");
        GcLogCryptoErrors(log, GC_LOG_ERROR);
        return 0;
    }
    *out = cert;
    return 1;
}

int CertHasKeyPurpose(X509* certificate, const char* purposeOid)
{
    if (certificate == nullptr || purposeOid == nullptr)
        return 3;
    // Looked up first because X509_get_ext_d2i returns null both for a missing extension and for
    // one that does not decode; this keeps 1 apart from 3.
    if (X509_get_ext_by_NID(certificate, NID_ext_key_usage, -1) < 0)
        return 1;
    int nid = OBJ_txt2nid(purposeOid);
    if (nid == NID_undef) {
        nid = OBJ_create(purposeOid, purposeOid, purposeOid);
        if (nid == NID_undef) {
            // another thread may have registered it meanwhile
            nid = OBJ_txt2nid(purposeOid);
            if (nid == NID_undef)
                return 4;
        }
    }
    const ASN1_OBJECT* wanted = OBJ_nid2obj(nid);
    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr));
    if (usage == nullptr || wanted == nullptr) {
        // Either pointer may be the null one; the free function accepts null.
        EXTENDED_KEY_USAGE_free(usage);
        return 3;
    }
    int found = 3;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i)
        if (OBJ_cmp(sk_ASN1_OBJECT_value(usage, i), wanted) == 0) {
            found = 0;
            break;
        }
    EXTENDED_KEY_USAGE_free(usage);
    return found;
}

void SerialNumberToHex(X509* certificate, std::size_t outSize, char* out)
{
    if (out == nullptr || outSize == 0)
        return;
    out[0] = '\0';
    const ASN1_INTEGER* serial = certificate != nullptr ? X509_get0_serialNumber(certificate) : nullptr;
    if (serial == nullptr)
        return;
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    const std::size_t count = static_cast<std::size_t>(ASN1_STRING_length(serial));
    // A 16-byte serial needs 33 bytes: 32 < 32 is false and it is written, while outSize 32 gives
    // 31 < 32 and leaves the text empty.
    if (outSize - 1 < 2 * count)
        return;
    // Each round writes two digits and a terminator that the next round overwrites; the last
    // terminator lands at 2 * count, which the check above keeps inside the buffer.
    for (std::size_t i = 0; i < count; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    out[2 * count] = '\0';
}

int GetCardIdExtension(X509* certificate, char out[13])
{
    if (certificate == nullptr)
        return 1;
    ASN1_OBJECT* oid = OBJ_txt2obj("2.5.4.5", 1);
    int index = oid != nullptr ? X509_get_ext_by_OBJ(certificate, oid, -1) : -1;
    ASN1_OBJECT_free(oid);
    if (index < 0)
        return 1;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
    const unsigned char* data = value != nullptr ? ASN1_STRING_get0_data(value) : nullptr;
    const int length = value != nullptr ? ASN1_STRING_length(value) : 0;
    // 14 is the tag byte, the length byte and 12 characters; 0x13 is the DER tag of
    // PrintableString.
    if (data == nullptr || length < 14 || data[0] != 0x13 || data[1] != 12)
        return 2;
    std::memcpy(out, data + 2, 12);
    out[12] = '\0';
    return 0;
}

int GetSubjectCommonName(X509* certificate, int outSize, char* out)
{
    if (certificate == nullptr || out == nullptr || outSize <= 0)
        return 0;
    // OpenSSL returns -1 when there is no commonName; otherwise it cuts the text to outSize - 1
    // characters and terminates it, and a cut text still counts as success.
    return X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, out, outSize) >= 0 ? 1 : 0;
}
