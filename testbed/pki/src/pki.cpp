/*
 * Makes RSA keys and X.509 certificates with OpenSSL, and writes and reads the maker's extension
 * values as hand-built DER. Keys and certificates hold their OpenSSL object in a shared pointer,
 * so copies share one object. Issuing ties the parts together: it fills a certificate from a spec,
 * encodes the extensions, signs last with the issuer's key or the subject's own, and returns the
 * result parsed back from its DER bytes. Chain verification then takes such certificates as leaf,
 * roots and intermediates, and reports a failure as text where the other operations throw.
 */
#include "testbed/pki/pki.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace testbed::pki {

namespace {

// ERR_get_error gives the oldest queued error, usually the one nearest the cause. The rest are
// cleared so they do not turn up in the message of a later failure. With an empty queue the text
// is just what the caller passed.
[[noreturn]] void fail(const std::string& what)
{
    unsigned long e = ERR_get_error();
    std::string text = what;
    if (e != 0) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof(buffer));
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Lets a Bio release its BIO also when fail throws past it.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The pointer leads into the BIO's own memory, which has no closing zero, so the text is copied by
// length while the BIO is alive.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// DER wants the shortest form: one byte below 128, 81 and one byte up to 255, else 82 and two
// bytes. 300 is 0x012C and becomes 82 01 2C. Content must stay below 65536 bytes.
void appendLength(Bytes& out, std::size_t length)
{
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    }
}

// Tag, length, content: tag 0x16 with "AB" gives 16 02 41 42. Nested values are built from the
// inside out, since the length must be known first.
Bytes tlv(std::uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

/// Reads one element at `at`; false when it does not fit.
bool readElement(const Bytes& der, std::size_t& at, std::uint8_t& tag, std::size_t& start, std::size_t& length)
{
    // The shortest element is a tag and one length byte. After false, at may already have moved,
    // so the caller has to give up on the input.
    if (at + 2 > der.size()) {
        return false;
    }
    tag = der[at++];
    std::size_t first = der[at++];
    if (first < 0x80) {
        length = first;
    } else {
        // In the long form the low seven bits count the length bytes: 82 01 2C has two of them and
        // gives 300. A count of 0 is the indefinite form, which DER does not allow; at most three
        // bytes are read.
        std::size_t count = first & 0x7F;
        if (count == 0 || count > 3 || at + count > der.size()) {
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | der[at++];
        }
    }
    // at is no larger than the size here, so the subtraction cannot wrap, as a sum with a large
    // length might.
    if (length > der.size() - at) {
        return false;
    }
    // start marks the content, while at moves on to the next element.
    start = at;
    at += length;
    return true;
}

// OpenSSL allocates the number, and it is freed here. BN_num_bytes counts no leading zeros, so
// 65537 comes out as 01 00 01.
Bytes bnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        fail("cannot read the RSA key");
    }
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". ctx names the issuer
// and subject certificates that the key identifier extensions are worked out from. X509_add_ext
// stores a copy, so ext is freed here.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (ext == nullptr) {
        fail("cannot make the extension " + std::string(OBJ_nid2sn(nid)) + " = " + value);
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// For values encoded by the functions below. The 0 marks the extension as not critical. The new
// extension holds copies of the identifier and the value, so both are freed before the result is
// tested and fail leaves neither behind.
void addRawExtension(X509* cert, const char* oid, const Bytes& value)
{
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, data);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(data);
    if (ext == nullptr) {
        fail(std::string("cannot make the extension ") + oid);
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The prefix goes before each item: a and b with "DNS:" give "DNS:a,DNS:b". An empty list gives an
// empty string, which issue relies on for the alternative names.
std::string join(const std::vector<std::string>& items, const std::string& prefix)
{
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += ",";
        }
        out += prefix + item;
    }
    return out;
}

void setSerial(X509* cert, std::int64_t serial)
{
    BIGNUM* bn = BN_new();
    // Zero and negative values both lead to a random serial.
    if (serial > 0) {
        BN_set_word(bn, static_cast<BN_ULONG>(serial));
    } else {
        unsigned char bytes[16];
        RAND_bytes(bytes, sizeof(bytes));
        // The first byte ends up between 0x10 and 0x7F; 0x83, for example, becomes 0x13. A zero
        // there would be dropped from the number and make the serial shorter.
        bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x10); // positive, 16 bytes
        BN_bin2bn(bytes, sizeof(bytes), bn);
    }
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
}

} // namespace

// ---- extensions ---------------------------------------------------------------------------------

std::string ownerAlgoParam(char status, char key, char userType, char v, const std::string& rest)
{
    // rest comes last, so colons in it do not disturb the four fields before it: R, 1, C, a and
    // "x:y" give "R:1:C:a:x:y".
    std::string out;
    out += status;
    out += ':';
    out += key;
    out += ':';
    out += userType;
    out += ':';
    out += v;
    out += ':';
    out += rest;
    return out;
}

Bytes encodeZorInfo(const ZorInfo& info)
{
    Bytes content;
    // The position in this array is the context tag number, and decodeZorInfo uses the same order.
    const std::optional<std::string>* fields[] = {&info.ownerAlgoParam, &info.caUserId, &info.subjectUserId};
    for (std::uint8_t i = 0; i < 3; ++i) {
        // An absent field is left out, while an empty text becomes an element of length 0, so the
        // two stay distinct after decoding. With no field at all the value is 30 00.
        if (fields[i]->has_value()) {
            Bytes element = tlv(static_cast<std::uint8_t>(0x80 | i), textBytes(**fields[i]));
            content.insert(content.end(), element.begin(), element.end());
        }
    }
    return tlv(0x30, content);
}

std::optional<ZorInfo> decodeZorInfo(const Bytes& der)
{
    std::size_t at = 0;
    std::uint8_t tag = 0;
    std::size_t start = 0;
    std::size_t length = 0;
    // The outer SEQUENCE must fill the input exactly; bytes after it are refused.
    if (!readElement(der, at, tag, start, length) || tag != 0x30 || at != der.size()) {
        return std::nullopt;
    }
    ZorInfo info;
    std::optional<std::string>* fields[] = {&info.ownerAlgoParam, &info.caUserId, &info.subjectUserId};
    std::size_t end = start + length;
    // Back to the start of the content, since reading the outer element moved at past it.
    at = start;
    int last = -1;
    while (at < end) {
        std::size_t elementStart = 0;
        std::size_t elementLength = 0;
        if (!readElement(der, at, tag, elementStart, elementLength) || at > end) {
            return std::nullopt;
        }
        // Only tags 0x80 to 0x82 pass, in rising order. Fields may be missing, but a repeated one
        // or 0x82 followed by 0x81 is refused, as 1 is not above the last index 2.
        int index = tag - 0x80;
        if (index < 0 || index > 2 || index <= last) {
            return std::nullopt;
        }
        last = index;
        *fields[index] = std::string(der.begin() + static_cast<std::ptrdiff_t>(elementStart),
                                     der.begin() + static_cast<std::ptrdiff_t>(elementStart + elementLength));
    }
    return info;
}

Bytes encodeContractType(const std::string& contractType) { return tlv(0x16, textBytes(contractType)); }

Bytes encodeCardId(const std::string& cardId)
{
    // Only the length is checked; issue passes the exception on for a spec with a card id of
    // another size.
    if (cardId.size() != 12) {
        throw std::runtime_error("a card id has 12 characters");
    }
    return tlv(0x13, textBytes(cardId));
}

std::string withCheckDigits(const std::string& digits)
{
    if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("check digits go after 1 to 16 decimal digits");
    }
    // Taking the remainder digit by digit keeps the numbers small. "4000000000" leaves 39 and
    // gives "400000000039", 12 characters as encodeCardId wants.
    unsigned remainder = 0;
    for (char c : digits) {
        remainder = (remainder * 10 + unsigned(c - '0')) % 97;
    }
    // A remainder under 10 keeps its leading zero, so two digits are added in any case: "97"
    // becomes "9700".
    return digits + char('0' + remainder / 10) + char('0' + remainder % 10);
}

// ---- keys -----------------------------------------------------------------------------------------

Key Key::generateRsa(int bits)
{
    // OpenSSL takes its default public exponent 65537 here, which fits the three bytes caKeyHash
    // allows.
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (key == nullptr) {
        fail("cannot make an RSA key");
    }
    Key k;
    // The deleter is handed over with the pointer, so the header gets by with a forward
    // declaration of the OpenSSL type.
    k.m_key.reset(key, EVP_PKEY_free);
    return k;
}

Key Key::fromPem(const std::string& pem)
{
    // The BIO reads straight from pem without a copy, so it must not outlive the string.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
        fail("not a PEM private key");
    }
    Key k;
    k.m_key.reset(key, EVP_PKEY_free);
    return k;
}

int Key::bits() const { return EVP_PKEY_get_bits(m_key.get()); }

// Written to a memory BIO and copied out by bioText before the BIO is freed on return. The null
// cipher is what leaves the key unencrypted.
std::string Key::privatePem() const
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("cannot write the private key");
    }
    return bioText(bio.get());
}

std::string Key::publicPem() const
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PUBKEY(bio.get(), m_key.get()) != 1) {
        fail("cannot write the public key");
    }
    return bioText(bio.get());
}

Bytes Key::modulus() const { return bnParam(m_key.get(), OSSL_PKEY_PARAM_RSA_N); }

Bytes Key::exponent() const { return bnParam(m_key.get(), OSSL_PKEY_PARAM_RSA_E); }

// The bytes are put together by hand because the hash depends on this exact form, with fixed
// length fields and a zero before the modulus, whatever the key size.
Bytes Key::caKeyHash() const
{
    Bytes n = modulus();
    Bytes e = exponent();
    if (e.size() > 3) {
        throw std::runtime_error("the public exponent does not fit in three bytes");
    }
    // Padded on the left to match the fixed header 02 03 below: an exponent of 3 becomes 00 00 03.
    e.insert(e.begin(), 3 - e.size(), 0);
    // The modulus integer has k + 1 bytes with its zero. The sequence holds 4 + (k + 1) + 2 + 3 =
    // k + 10. A 2048-bit key has k = 256, so the lengths are 266 (01 0A) and 257 (01 01).
    const std::size_t k = n.size();
    Bytes der = {0x30,
                 0x82,
                 static_cast<std::uint8_t>((k + 10) >> 8),
                 static_cast<std::uint8_t>(k + 10),
                 0x02,
                 0x82,
                 static_cast<std::uint8_t>((k + 1) >> 8),
                 static_cast<std::uint8_t>(k + 1),
                 0x00};
    der.insert(der.end(), n.begin(), n.end());
    der.push_back(0x02);
    der.push_back(0x03);
    der.insert(der.end(), e.begin(), e.end());
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(der.data(), der.size(), out.data());
    return out;
}

// ---- certificates -----------------------------------------------------------------------------------

Certificate Certificate::fromDer(const Bytes& der)
{
    // d2i_X509 moves the pointer it is given, hence the separate p. Bytes after the certificate
    // are not looked at.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) {
        fail("not a DER certificate");
    }
    Certificate c;
    c.m_cert.reset(x, X509_free);
    return c;
}

Certificate Certificate::fromPem(const std::string& pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Takes the first certificate in the text; any that follow are left unread.
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) {
        fail("not a PEM certificate");
    }
    Certificate c;
    c.m_cert.reset(x, X509_free);
    return c;
}

Bytes Certificate::der() const
{
    // With a null pointer i2d_X509 allocates the buffer itself, and it must be released with
    // OPENSSL_free after the copy.
    unsigned char* out = nullptr;
    int length = i2d_X509(m_cert.get(), &out);
    if (length <= 0) {
        fail("cannot encode the certificate");
    }
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

std::string Certificate::pem() const
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(bio.get(), m_cert.get()) != 1) {
        fail("cannot write the certificate");
    }
    return bioText(bio.get());
}

std::optional<Bytes> Certificate::extension(const std::string& oid) const
{
    // The 1 accepts dotted numbers only, not names. An identifier that cannot be read gives
    // nullopt, the same as an extension that is not there.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    if (obj == nullptr) {
        return std::nullopt;
    }
    // Starting at -1 searches from the first extension, and the first match counts.
    int at = X509_get_ext_by_OBJ(m_cert.get(), obj, -1);
    ASN1_OBJECT_free(obj);
    if (at < 0) {
        return std::nullopt;
    }
    // The data still belongs to the certificate, so the caller gets a copy.
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(m_cert.get(), at));
    const unsigned char* bytes = ASN1_STRING_get0_data(data);
    return Bytes(bytes, bytes + ASN1_STRING_length(data));
}

std::string Certificate::subjectCommonName() const
{
    // Zeroed, so a subject without a common name gives an empty text. Names longer than 255 bytes
    // are cut.
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(m_cert.get()), NID_commonName, buffer, sizeof(buffer));
    return buffer;
}

Certificate issue(const CertSpec& spec, const Key& subjectKey, const Certificate* issuer, const Key* issuerKey)
{
    // Issuer and issuer key come together or not at all; one without the other is refused, and so
    // is an empty subject key.
    if (!subjectKey || (issuer != nullptr) != (issuerKey != nullptr)) {
        throw std::runtime_error("a certificate needs its key, and an issuer comes with its key");
    }
    // Owns the certificate from the start, so it is released when one of the later steps throws.
    std::shared_ptr<X509> holder(X509_new(), X509_free);
    X509* cert = holder.get();
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    setSerial(cert, spec.serial);
    // Both times are offsets from now. The default start of -3600 lets a certificate pass on a
    // clock up to an hour behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(spec.notBefore));
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(spec.notAfter));
    X509_set_pubkey(cert, subjectKey.get());

    X509_NAME* name = X509_get_subject_name(cert);
    // Empty values are skipped, so an empty locality leaves no attribute. The calls below fix the
    // order of the subject: C, L, O, CN, then serialNumber.
    auto addName = [&](const char* field, const std::string& value) {
        if (!value.empty() &&
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                       -1, -1, 0) != 1) {
            fail(std::string("cannot set the name attribute ") + field);
        }
    };
    addName("C", spec.country);
    addName("L", spec.locality);
    addName("O", spec.organization);
    addName("CN", spec.commonName);
    if (spec.cardId && spec.cardIdInSubject) {
        addName("serialNumber", *spec.cardId);
    }
    // The name is copied, so for a self-signed certificate this has to follow the last addName;
    // otherwise issuer and subject would differ.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer->get()) : name);

    X509V3_CTX ctx;
    // A self-signed certificate is named as its own issuer. The subject's public key must be set
    // by now, since the "hash" identifier below is made from it.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->get() : cert, cert, nullptr, nullptr, 0);
    if (spec.ca) {
        // A path length of 0 is a real limit and is written as pathlen:0; only a negative one
        // leaves it out.
        addExtension(cert, &ctx, NID_basic_constraints,
                     spec.pathLength >= 0 ? "critical,CA:TRUE,pathlen:" + std::to_string(spec.pathLength)
                                          : std::string("critical,CA:TRUE"));
    } else {
        addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    }
    std::string keyUsage = spec.keyUsage;
    if (keyUsage.empty()) {
        keyUsage = spec.ca ? "keyCertSign,cRLSign" : "digitalSignature,keyEncipherment";
    }
    addExtension(cert, &ctx, NID_key_usage, "critical," + keyUsage);
    addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
    // With "always" the step fails when the issuer has no subject key identifier to copy; a
    // self-signed certificate does not insist on it.
    addExtension(cert, &ctx, NID_authority_key_identifier, issuer != nullptr ? "keyid:always" : "keyid");
    if (!spec.extendedKeyUsages.empty()) {
        addExtension(cert, &ctx, NID_ext_key_usage, join(spec.extendedKeyUsages, ""));
    }
    if (!spec.policies.empty()) {
        CERTIFICATEPOLICIES* policies = CERTIFICATEPOLICIES_new();
        for (const auto& oid : spec.policies) {
            POLICYINFO* info = POLICYINFO_new();
            // A new POLICYINFO comes with a default identifier, which is released before it is
            // replaced.
            ASN1_OBJECT_free(info->policyid);
            info->policyid = OBJ_txt2obj(oid.c_str(), 1);
            if (info->policyid == nullptr) {
                // Not yet in the list, so freeing the list alone would leave info behind.
                POLICYINFO_free(info);
                CERTIFICATEPOLICIES_free(policies);
                fail("not a policy identifier: " + oid);
            }
            sk_POLICYINFO_push(policies, info);
        }
        // The extension is encoded from the list and keeps no hold on it, so the list can be freed
        // before the result is tested.
        int added = X509_add1_ext_i2d(cert, NID_certificate_policies, policies, 0, X509V3_ADD_DEFAULT);
        CERTIFICATEPOLICIES_free(policies);
        if (added != 1) {
            fail("cannot add the certificate policies");
        }
    }
    if (!spec.dnsNames.empty() || !spec.ipAddresses.empty()) {
        std::string san = join(spec.dnsNames, "DNS:");
        std::string ips = join(spec.ipAddresses, "IP:");
        // A comma goes in only when both lists have entries; a stray one would spoil the
        // configuration text.
        addExtension(cert, &ctx, NID_subject_alt_name, san.empty() ? ips : ips.empty() ? san : san + "," + ips);
    }
    if (!spec.ocspUrl.empty()) {
        addExtension(cert, &ctx, NID_info_access, "OCSP;URI:" + spec.ocspUrl);
    }
    if (spec.zorInfo) {
        addRawExtension(cert, kOidZorInfo, encodeZorInfo(*spec.zorInfo));
    }
    if (spec.contractType) {
        addRawExtension(cert, kOidContractType, encodeContractType(*spec.contractType));
    }
    // The card id goes into this extension even when cardIdInSubject keeps it out of the subject.
    if (spec.cardId) {
        addRawExtension(cert, kOidCardId, encodeCardId(*spec.cardId));
    }

    // Signing comes last because the signature covers all that was set above. The caller must pass
    // the key that belongs to issuer; a wrong one shows up in verifyChain. X509_sign returns the
    // signature's size, so success is any positive number.
    EVP_PKEY* signer = issuerKey != nullptr ? issuerKey->get() : subjectKey.get();
    if (X509_sign(cert, signer, EVP_sha256()) <= 0) {
        fail("cannot sign the certificate " + spec.commonName);
    }
    // Encoded and parsed again, so the caller gets the certificate as read from its final bytes,
    // not the object it was built in.
    return Certificate::fromDer([&] {
        unsigned char* out = nullptr;
        int length = i2d_X509(cert, &out);
        if (length <= 0) {
            fail("cannot encode the certificate");
        }
        Bytes bytes(out, out + length);
        OPENSSL_free(out);
        return bytes;
    }());
}

std::string verifyChain(const Certificate& leaf, const std::vector<Certificate>& roots,
                        const std::vector<Certificate>& intermediates)
{
    // The store takes its own reference to each root, so the Certificate objects keep theirs.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    for (const auto& root : roots) {
        X509_STORE_add_cert(store.get(), root.get());
    }
    // sk_X509_free releases the list but not the certificates in it, which still belong to the
    // caller's Certificate objects.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                          [](STACK_OF(X509)* s) { sk_X509_free(s); });
    for (const auto& c : intermediates) {
        sk_X509_push(untrusted.get(), c.get());
    }
    // Declared after the store and the list it points to, so it is destroyed before them.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
        return "cannot set up the verification";
    }
    // Checks signatures, validity at the present time and CA rules up to a self-signed root. No
    // host name, purpose or revocation check is set up here. Results of 0 and below count as
    // failure.
    if (X509_verify_cert(ctx.get()) == 1) {
        return {};
    }
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

} // namespace testbed::pki
