/*
 * Makes the RSA keys, certificates and signatures that the tests work with. Keys are generated
 * once per size and number and then shared, while certificates are built anew from a CertSpec and
 * signed with the issuer's key or, without one, with their own. The remaining helpers convert
 * certificates to and from DER and produce signatures and small DER strings.
 */
#include "test_pki.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace testpki {

Key rsaKey(int bits, int which)
{
    static std::mutex lock;
    static std::map<std::pair<int, int>, Key> cache; // freed at exit
    std::lock_guard<std::mutex> guard(lock);
    // Creates an empty slot on first use; if generation throws, the slot stays empty and the next
    // call tries again.
    auto& slot = cache[{bits, which}];
    if (slot == nullptr) {
        slot.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
        if (slot == nullptr)
            throw std::runtime_error("EVP_RSA_gen");
    }
    // The cache and the returned Key both release the key, so each needs a reference of its own.
    EVP_PKEY_up_ref(slot.get());
    return Key(slot.get());
}

Cert makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey)
{
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    if (!spec.serialBytes.empty()) {
        BIGNUM* bn = BN_bin2bn(spec.serialBytes.data(), static_cast<int>(spec.serialBytes.size()), nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
        BN_free(bn);
    } else {
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
    }
    std::time_t now = std::time(nullptr);
    // Zero stands for the default: valid from one day ago until 365 days ahead.
    std::time_t nb = spec.notBefore ? spec.notBefore : now - 86400;
    std::time_t na = spec.notAfter ? spec.notAfter : now + 365 * 86400;
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), nb);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), na);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zorvak Test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
    // Copies the name, so it has to follow the two entries above; otherwise a certificate without
    // issuer would get an empty issuer name.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Extensions such as a subject key identifier are computed from the certificate's public key,
    // so that is set first.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& e : spec.extensions) {
        X509_EXTENSION* ext = nullptr;
        // Raw bytes go in unparsed under a dotted OID; otherwise oid and value are read in
        // OpenSSL's configuration syntax.
        if (!e.raw.empty()) {
            ASN1_OBJECT* obj = OBJ_txt2obj(e.oid.c_str(), 1);
            ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(os, e.raw.data(), static_cast<int>(e.raw.size()));
            ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
            ASN1_OBJECT_free(obj);
            ASN1_OCTET_STRING_free(os);
        } else {
            ext = X509V3_EXT_nconf(nullptr, &ctx, e.oid.c_str(), e.value.c_str());
        }
        if (ext == nullptr)
            throw std::runtime_error("extension " + e.oid);
        X509_add_ext(cert.get(), ext, -1);
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(ext);
    }
    // Comes last because the signature covers all fields set before.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, spec.digest ? spec.digest : EVP_sha256()) <= 0)
        throw std::runtime_error("X509_sign");
    return cert;
}

Bytes der(X509* cert)
{
    unsigned char* out = nullptr;
    int length = i2d_X509(cert, &out);
    // A failed encoding gives empty bytes rather than a negative range.
    Bytes bytes(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return bytes;
}

Cert fromDer(const Bytes& bytes)
{
    // d2i_X509 moves the pointer it is given, hence the local one.
    const unsigned char* p = bytes.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
}

Bytes sign(EVP_PKEY* key, const EVP_MD* md, const void* data, size_t length)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t sigLength = 0;
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
    EVP_DigestSign(ctx, nullptr, &sigLength, static_cast<const unsigned char*>(data), length);
    Bytes sig(sigLength);
    EVP_DigestSign(ctx, sig.data(), &sigLength, static_cast<const unsigned char*>(data), length);
    // The first call reports the largest possible size; the second sets the real one, which can be
    // smaller for some key types.
    sig.resize(sigLength);
    EVP_MD_CTX_free(ctx);
    return sig;
}

Bytes printableString(const std::string& text)
{
    // There is one length byte, so text may have at most 127 characters: "AB" becomes 13 02 41 42.
    Bytes out{0x13, static_cast<std::uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

} // namespace testpki
