// A small certificate factory for the tests: RSA keys and X.509 certificates made with OpenSSL
// at test time.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "win/wincrypt.h"

namespace crypttest {

using Bytes = std::vector<win::BYTE>;

/// Seconds since 1970 of a UTC date.
std::int64_t utc(int year, int month, int day);

struct CertSpec {
    /// Subject as (short name, value) pairs in encoding order, e.g. {{"C","BE"},{"CN","Root"}}.
    std::vector<std::pair<std::string, std::string>> subject;
    long serial = 1;
    std::int64_t notBefore = utc(2020, 1, 1);
    std::int64_t notAfter = utc(2040, 1, 1);
    bool ca = false;
    int pathLen = -1;
    std::vector<std::string> eku;     // dotted purposes
    std::vector<std::string> dnsNames; // subject alternative DNS names
    std::string email;                // subject alternative rfc822 name
    /// Further extensions: OID and the DER of the value.
    std::vector<std::pair<std::string, Bytes>> extensions;
};

class Cert {
public:
    Cert() = default;
    Bytes der;
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> x509;

    win::PCCERT_CONTEXT context() const; // new context, freed by the caller
    void writePem(const std::filesystem::path& certFile, const std::filesystem::path& keyFile) const;
};

/// A self-signed certificate with a new key.
Cert makeRoot(const CertSpec& spec);
/// A certificate with a new key, signed by the issuer.
Cert issue(const Cert& issuer, const CertSpec& spec);
/// A certificate for the key of `subjectKeyOf`, signed by the issuer.
Cert issueForKey(const Cert& issuer, const Cert& subjectKeyOf, const CertSpec& spec);

/// A self-signed CA certificate "C=BE, O=Zorvak, CN=<cn>" with a new key.
Cert makeCa(const std::string& cn);

/// The simple display names of the certificates in a store.
std::set<std::string> subjects(win::HCERTSTORE store);

/// Adds the certificate to a system store of the current user (or the machine).
void addToStore(const Cert& cert, const char* store, bool machine = false);

/// FILETIME of a UTC date.
win::FILETIME fileTime(int year, int month, int day);

} // namespace crypttest
