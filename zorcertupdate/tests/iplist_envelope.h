// Test helper: an IP block-list file as the service makes it, an enveloped-data message for the
// environment's key (addressed through a throw-away certificate of that key).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace zorvak::testing {

inline std::vector<std::uint8_t> ipListEnvelope(const std::string& text, EVP_PKEY* recipient)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Environment key"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, recipient);
    X509_sign(cert, recipient, EVP_sha256());
    STACK_OF(X509)* certs = sk_X509_new_null();
    sk_X509_push(certs, cert);
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    PKCS7* p7 = PKCS7_encrypt(certs, in, EVP_aes_128_cbc(), PKCS7_BINARY);
    std::vector<std::uint8_t> der;
    if (p7 != nullptr) {
        der.resize(static_cast<std::size_t>(i2d_PKCS7(p7, nullptr)));
        unsigned char* out = der.data();
        i2d_PKCS7(p7, &out);
    }
    PKCS7_free(p7);
    BIO_free(in);
    sk_X509_free(certs);
    X509_free(cert);
    return der;
}

} // namespace zorvak::testing
