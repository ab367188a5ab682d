// Keys and certificates made at test time with OpenSSL.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testpki {

using Bytes = std::vector<std::uint8_t>;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

/// An RSA key (the same few keys are reused by size to keep tests quick).
Key rsaKey(int bits = 2048, int which = 0);

struct Extension {
    std::string oid;   // dotted text or a short name known to OpenSSL
    std::string value; // X509V3 configuration text ("critical,CA:TRUE") ...
    Bytes raw;         // ... or, when not empty, the extnValue content bytes as they are
};

struct CertSpec {
    std::string commonName = "Test";
    long serial = 1;
    Bytes serialBytes; // when not empty, used instead of serial
    std::time_t notBefore = 0; // absolute times; 0 = now - 1 day / now + 365 days
    std::time_t notAfter = 0;
    std::vector<Extension> extensions;
    const EVP_MD* digest = nullptr; // sha256 when none
};

/// A certificate for key, issued by issuer/issuerKey (self-signed when issuer is null).
Cert makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey);

Bytes der(X509* cert);
Cert fromDer(const Bytes& der);

/// RSA PKCS#1 v1.5 signature of the data with the digest.
Bytes sign(EVP_PKEY* key, const EVP_MD* md, const void* data, size_t length);

/// DER of a PrintableString of the text (tag 0x13).
Bytes printableString(const std::string& text);

} // namespace testpki
