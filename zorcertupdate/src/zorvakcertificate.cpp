#include "zorcertupdate/zorvakcertificate.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "zorvak/trace.h"

namespace {

const char* const kZorInfoOid = "2.999.1.8.1";
const char* const kCardIdOid = "2.5.4.5";

X509* decode(const std::vector<std::uint8_t>& der)
{
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert != nullptr && p != der.data() + der.size()) { // trailing bytes: not one certificate
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// The extension with the given dotted identifier, or nullptr.
X509_EXTENSION* findExtension(X509* cert, const char* oid)
{
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    if (object == nullptr)
        return nullptr;
    int index = X509_get_ext_by_OBJ(cert, object, -1);
    ASN1_OBJECT_free(object);
    return index < 0 ? nullptr : X509_get_ext(cert, index);
}

// ZorInfo's identifier is registered with the library once per process.
int zorInfoNid()
{
    static std::once_flag once;
    static int nid = NID_undef;
    std::call_once(once, [] {
        nid = OBJ_txt2nid(kZorInfoOid);
        if (nid == NID_undef)
            nid = OBJ_create(kZorInfoOid, "ZorInfo", "Zorvak certificate information");
    });
    return nid;
}

// One DER element header; false when it does not fit in [p, end).
bool readElement(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t& tag, const std::uint8_t*& content,
                 std::size_t& length)
{
    if (end - p < 2)
        return false;
    tag = p[0];
    std::size_t first = p[1];
    p += 2;
    if (first < 0x80) {
        length = first;
    } else {
        std::size_t count = first & 0x7F;
        if (count == 0 || count > 3 || static_cast<std::size_t>(end - p) < count)
            return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = length << 8 | *p++;
    }
    if (static_cast<std::size_t>(end - p) < length)
        return false;
    content = p;
    p += length;
    return true;
}

} // namespace

ZorvakCertificate::ZorvakCertificate(const ZorvakCertificate& other)
    : m_der(other.m_der), m_empty(other.m_empty), m_cert(other.m_cert != nullptr ? X509_dup(other.m_cert) : nullptr)
{
}

ZorvakCertificate& ZorvakCertificate::operator=(const ZorvakCertificate& other)
{
    if (this != &other) {
        X509* copy = other.m_cert != nullptr ? X509_dup(other.m_cert) : nullptr;
        X509_free(m_cert);
        m_cert = copy;
        m_der = other.m_der;
        m_empty = other.m_empty;
    }
    return *this;
}

ZorvakCertificate::~ZorvakCertificate() { X509_free(m_cert); }

bool ZorvakCertificate::setRawData(const std::uint8_t* bytes, std::size_t length)
{
    if (length == 0 || bytes == nullptr)
        return false;
    m_der.assign(bytes, bytes + length);
    X509_free(m_cert);
    m_cert = decode(m_der);
    m_empty = m_cert == nullptr;
    return true;
}

void ZorvakCertificate::getRawData(const std::uint8_t** bytes, std::size_t* length) const
{
    *bytes = m_der.empty() ? nullptr : m_der.data();
    *length = m_der.size();
}

bool ZorvakCertificate::getCertificateSerialNumber(std::string& out) const
{
    if (m_empty)
        return false;
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_cert), nullptr);
    if (bn == nullptr)
        return false;
    std::vector<unsigned char> bytes(BN_num_bytes(bn));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    static const char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return true;
}

bool ZorvakCertificate::getCertificateSerialNumberExtension(std::string& out) const
{
    if (m_empty) {
        TraceInfo("x509 object is empty");
        return false;
    }
    X509_EXTENSION* ext = findExtension(m_cert, kCardIdOid);
    if (ext == nullptr) {
        TraceInfo("X509_EXTENSION_get_data failed");
        return false;
    }
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const unsigned char* value = ASN1_STRING_get0_data(data);
    const int size = ASN1_STRING_length(data);
    if (size >= 2) {
        const int length = value[1];
        if (length < 0x80 && length <= size - 2)
            out.append(reinterpret_cast<const char*>(value + 2), static_cast<std::size_t>(length));
    }
    return true;
}

namespace {
bool oneLine(const X509_NAME* name, std::string& out)
{
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (text == nullptr)
        return false;
    out += text;
    OPENSSL_free(text);
    return true;
}
} // namespace

bool ZorvakCertificate::getIssuerName(std::string& out) const
{
    return !m_empty && oneLine(X509_get_issuer_name(m_cert), out);
}

bool ZorvakCertificate::getSubjectName(std::string& out) const
{
    return !m_empty && oneLine(X509_get_subject_name(m_cert), out);
}

bool ZorvakCertificate::getCommonName(std::string& out) const
{
    if (m_empty)
        return false;
    const X509_NAME* subject = X509_get_subject_name(m_cert);
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        TraceInfo("get CommonName failed");
        return false;
    }
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length > 0)
        out.append(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return true;
}

bool ZorvakCertificate::getZorvakExtensions(std::string& ownerAlgoParam, std::string& caUserid,
                                            std::string& subjectUserid) const
{
    if (m_empty)
        return false;
    const int nid = zorInfoNid();
    if (nid == NID_undef)
        return false;
    int index = X509_get_ext_by_NID(m_cert, nid, -1);
    if (index < 0)
        return false;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(m_cert, index));
    const std::uint8_t* p = ASN1_STRING_get0_data(data);
    const std::uint8_t* end = p + ASN1_STRING_length(data);
    std::uint8_t tag = 0;
    const std::uint8_t* content = nullptr;
    std::size_t length = 0;
    if (!readElement(p, end, tag, content, length) || tag != 0x30 || p != end)
        return false;
    // [0], [1], [2] IMPLICIT OCTET STRING, each optional, in this order.
    std::string fields[3];
    bool present[3] = {false, false, false};
    const std::uint8_t* q = content;
    const std::uint8_t* seqEnd = content + length;
    int next = 0;
    while (q < seqEnd) {
        const std::uint8_t* fieldContent = nullptr;
        std::size_t fieldLength = 0;
        if (!readElement(q, seqEnd, tag, fieldContent, fieldLength))
            return false;
        const int number = tag - 0x80;
        if (number < next || number > 2)
            return false;
        fields[number].assign(reinterpret_cast<const char*>(fieldContent), fieldLength);
        present[number] = true;
        next = number + 1;
    }
    if (present[0])
        ownerAlgoParam += fields[0];
    if (present[1])
        caUserid += fields[1];
    if (present[2])
        subjectUserid += fields[2];
    return true;
}

bool ZorvakCertificate::checkValidityPeriod(int days) const
{
    if (m_empty)
        return false;
    std::time_t limit = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    // X509_cmp_time: -1 when the time is earlier than (or equal to) the limit, 1 when later, 0 on error.
    if (X509_cmp_time(X509_get0_notAfter(m_cert), &limit) > 0)
        return true;
    TraceInfo("certificate not in the validation period.");
    return false;
}

int ZorvakCertificate::getPublicKeySize() const
{
    if (m_empty)
        return 0;
    EVP_PKEY* key = X509_get0_pubkey(m_cert);
    if (key == nullptr)
        return 0;
    return (EVP_PKEY_get_bits(key) + 7) / 8;
}

bool ZorvakCertificate::getPublicKeyModulus(std::vector<std::uint8_t>& modulus) const
{
    modulus.clear();
    if (m_empty)
        return false;
    EVP_PKEY* key = X509_get0_pubkey(m_cert);
    BIGNUM* n = nullptr;
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1)
        return false;
    modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    return !modulus.empty();
}

std::vector<std::uint8_t> publicKeyHashInput(const std::vector<std::uint8_t>& modulus, int keyBytes,
                                             const std::vector<std::uint8_t>& exponent)
{
    std::vector<std::uint8_t> e = exponent;
    while (!e.empty() && e.front() == 0)
        e.erase(e.begin());
    if (keyBytes <= 0 || keyBytes > 0xFFFF - 10 || modulus.size() > static_cast<std::size_t>(keyBytes) || e.size() > 3)
        return {};
    const std::size_t k = static_cast<std::size_t>(keyBytes);
    std::vector<std::uint8_t> out;
    out.reserve(k + 14);
    out.insert(out.end(), {0x30, 0x82, static_cast<std::uint8_t>((k + 10) >> 8), static_cast<std::uint8_t>(k + 10)});
    out.insert(out.end(), {0x02, 0x82, static_cast<std::uint8_t>((k + 1) >> 8), static_cast<std::uint8_t>(k + 1), 0x00});
    out.insert(out.end(), k - modulus.size(), 0x00);
    out.insert(out.end(), modulus.begin(), modulus.end());
    out.insert(out.end(), {0x02, 0x03});
    out.insert(out.end(), 3 - e.size(), 0x00);
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

bool ZorvakCertificate::checkPKHash(const std::vector<std::uint8_t>& expected) const
{
    if (m_empty || expected.size() != SHA_DIGEST_LENGTH)
        return false;
    EVP_PKEY* key = X509_get0_pubkey(m_cert);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return false;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        BN_free(e);
        return false;
    }
    std::vector<std::uint8_t> modulus(BN_num_bytes(n)), exponent(BN_num_bytes(e));
    BN_bn2bin(n, modulus.data());
    BN_bn2bin(e, exponent.data());
    BN_free(n);
    BN_free(e);
    std::vector<std::uint8_t> input = publicKeyHashInput(modulus, getPublicKeySize(), exponent);
    if (input.empty())
        return false;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(input.data(), input.size(), digest);
    return std::memcmp(digest, expected.data(), SHA_DIGEST_LENGTH) == 0;
}

bool ZorvakCertificate::isIssuedBy(const ZorvakCertificate& ca) const
{
    if (m_empty || ca.m_empty)
        return false;
    if (X509_NAME_cmp(X509_get_issuer_name(m_cert), X509_get_subject_name(ca.m_cert)) != 0)
        return false;
    EVP_PKEY* key = X509_get0_pubkey(ca.m_cert);
    return key != nullptr && X509_verify(m_cert, key) == 1;
}
