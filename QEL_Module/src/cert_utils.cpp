// Certificate utilities.
#include "cert_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <vector>

#include "files.h"

namespace qel {
namespace {

// Reads single values out of X.509 certificates and loads or prints certificate data. The two id
// readers find an extension by its dotted OID and walk its DER content with `element`, which
// checks each header against the end of the data before anything is read. The extension value they
// work on belongs to the certificate and must not be freed or outlive it. The other functions work
// on their own: they load a file, format a date or write to standard output.
const ASN1_OCTET_STRING* extensionValue(const X509* certificate, const char* oid)
{
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    if (!object)
        return nullptr;
    int at = X509_get_ext_by_OBJ(certificate, object, -1);
    ASN1_OBJECT_free(object);
    if (at < 0)
        return nullptr;
    return X509_EXTENSION_get_data(X509_get_ext(certificate, at));
}

// One element's header at `at` (tag, short or long length of 1 to 3 bytes) inside [at, end).
bool element(const unsigned char* data, size_t end, size_t& at, unsigned char& tag, size_t& length)
{
    if (at + 2 > end)
        return false;
    tag = data[at++];
    unsigned char first = data[at++];
    // Below 0x80 the byte is the length itself; otherwise its low 7 bits count the length bytes
    // that follow. For example, 82 01 00 means two bytes and a length of 256, while 80 (no count)
    // is refused.
    if (first < 0x80) {
        length = first;
    } else {
        size_t bytes = first & 0x7f;
        if (bytes < 1 || bytes > 3 || at + bytes > end)
            return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = length << 8 | data[at++];
    }
    // `at` now stands on the content and is not past `end`, so the subtraction cannot wrap.
    // Callers may read `length` bytes from `at`.
    return length <= end - at;
}

} // namespace

int getZorInfoUserId(const X509* certificate, std::string& out)
{
    const ASN1_OCTET_STRING* value = certificate ? extensionValue(certificate, "2.999.1.8.1") : nullptr;
    if (!value)
        return 1;
    const unsigned char* data = ASN1_STRING_get0_data(value);
    size_t end = static_cast<size_t>(ASN1_STRING_length(value));
    size_t at = 0, length = 0;
    unsigned char tag = 0;
    if (!element(data, end, at, tag, length)) // the outer SEQUENCE
        return 1;
    // From here the walk is bounded by the SEQUENCE's own content; bytes after it are ignored.
    end = at + length;
    while (at < end) {
        if (!element(data, end, at, tag, length))
            return 1;
        // 0x82 is the context-specific tag [2] in primitive form. An element [2] of another length
        // is skipped like any other element.
        if (tag == 0x82 && length == 13) {
            out.assign(reinterpret_cast<const char*>(data + at), length);
            return 0;
        }
        at += length;
    }
    return 1;
}

std::string zorInfoUserIdText(const X509* certificate)
{
    std::string id;
    return getZorInfoUserId(certificate, id) == 0 ? id : "No userid in certificate";
}

int getSerialNumberText(const X509* certificate, std::string& out)
{
    const ASN1_OCTET_STRING* value = certificate ? extensionValue(certificate, "2.5.4.5") : nullptr;
    if (!value)
        return -1;
    const unsigned char* data = ASN1_STRING_get0_data(value);
    size_t end = static_cast<size_t>(ASN1_STRING_length(value));
    size_t at = 0, length = 0;
    unsigned char tag = 0;
    // Tag 19 is PrintableString. `out` is left untouched unless the value has exactly this form.
    if (!element(data, end, at, tag, length) || tag != 19 || length != 12)
        return -2;
    out.assign(reinterpret_cast<const char*>(data + at), length);
    return 0;
}

X509* loadCertificateFile(const std::string& path, std::string& message)
{
    char text[512];
    struct stat st {};
    if (::stat(hostPathOf(path).c_str(), &st) != 0) {
        std::snprintf(text, sizeof text, "ERRNO=%d (%s).\n", errno, std::strerror(errno));
        message = text;
        return nullptr;
    }
    std::ifstream in(hostPathOf(path), std::ios::binary);
    if (!in) {
        std::snprintf(text, sizeof text, "[!] Open certificate file %s error: ERRNO=%d (%s).\n", path.c_str(), errno,
                      std::strerror(errno));
        message = text;
        return nullptr;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    X509* x = nullptr;
    // An empty file takes the PEM branch, yields no certificate and so ends with the message
    // below.
    if (!bytes.empty() && bytes[0] == '0') {
        const unsigned char* p = bytes.data();
        x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    } else if (BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))) {
        x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (!x) {
        std::snprintf(text, sizeof text, "[!] Malloc error when decoding %s file\n", path.c_str());
        message = text;
    }
    // The caller owns the returned certificate and releases it with X509_free.
    return x;
}

int formatAsn1Date(const ASN1_TIME* time, char (&out)[11])
{
    if (!time)
        return 0;
    const char* t = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    int length = ASN1_STRING_length(time);
    int type = ASN1_STRING_type(time);
    if (type == V_ASN1_UTCTIME && length >= 12) {
        // A UTCTime starts with two digits each for year, month and day, hence the offsets 4, 2
        // and 0. The first year digit picks the century: 49 becomes 2049 and 50 becomes 1950. The
        // result is 10 characters plus the NUL, which fills `out` exactly.
        std::snprintf(out, sizeof out, "%.2s/%.2s/%s%.2s", t + 4, t + 2, t[0] >= '5' ? "19" : "20", t);
        return 1;
    }
    if (type == V_ASN1_GENERALIZEDTIME && length >= 14) {
        // GeneralizedTime has a four-digit year, so month and day sit two places further on and no
        // century is chosen.
        std::snprintf(out, sizeof out, "%.2s/%.2s/%.4s", t + 6, t + 4, t);
        return 1;
    }
    return 0;
}

void printBmpString(const unsigned char* bytes, size_t length)
{
    if (length % 2 != 0) {
        std::fputs("** Invalid BMP string (odd length) **", stdout);
        return;
    }
    for (size_t i = 0; i < length; i += 2) {
        // Each pair of bytes is one code unit, written as one to three UTF-8 bytes: 00 E9 becomes
        // C3 A9, and 20 AC becomes E2 82 AC.
        unsigned c = static_cast<unsigned>(bytes[i]) << 8 | bytes[i + 1];
        if (c < 0x80) {
            std::putchar(static_cast<int>(c));
        } else if (c < 0x800) {
            std::putchar(static_cast<int>(0xc0 | c >> 6));
            std::putchar(static_cast<int>(0x80 | (c & 0x3f)));
        } else {
            std::putchar(static_cast<int>(0xe0 | c >> 12));
            std::putchar(static_cast<int>(0x80 | ((c >> 6) & 0x3f)));
            std::putchar(static_cast<int>(0x80 | (c & 0x3f)));
        }
    }
}

void printBytes(const unsigned char* bytes, size_t length)
{
    std::fwrite(bytes, 1, length, stdout);
}

} // namespace qel
