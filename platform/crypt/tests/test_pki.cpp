/*
 * Makes RSA keys and X.509 certificates in memory and hands them on as DER, as PEM files or as
 * entries of a system store. The makers differ in the issuer and key they pass to build, which
 * fills in a certificate, signs it and then encodes it. A Cert holds the key, the OpenSSL object
 * and the DER side by side; copies share the first two. Store and context functions read the DER,
 * while the PEM writer reads the OpenSSL objects, so changing one of them later does not change
 * the other.
 */
#include "test_pki.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

#include "win/time.h"

namespace crypttest {

// The time fields stay zero, so the result is midnight: utc(1970, 1, 2) gives 86400.
std::int64_t utc(int year, int month, int day)
{
    win::SYSTEMTIME st{};
    st.wYear = static_cast<win::WORD>(year);
    st.wMonth = static_cast<win::WORD>(month);
    st.wDay = static_cast<win::WORD>(day);
    win::FILETIME ft{};
    win::SystemTimeToFileTime(&st, &ft);
    return win::fileTimeToUnix(win::fileTimeToU64(ft));
}

win::FILETIME fileTime(int year, int month, int day)
{
    return win::u64ToFileTime(win::unixToFileTime(utc(year, month, day)));
}

// The deleter travels with the pointer, so several certificates can share one key, as issueForKey
// needs.
static std::shared_ptr<EVP_PKEY> newKey()
{
    EVP_PKEY* k = EVP_RSA_gen(1024);
    if (!k)
        throw std::runtime_error("key generation failed");
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// The value is in OpenSSL's configuration syntax. The context supplies the subject and issuer that
// "hash" and "keyid" refer to.
static void addExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("extension " + value);
    // X509_add_ext appends a copy at position -1, so the extension made here is still ours to
    // free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

static Cert build(const Cert* issuer, std::shared_ptr<EVP_PKEY> key, const CertSpec& spec)
{
    X509* x = X509_new();
    // Versions count from zero: 2 means v3, the version that may carry extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
    X509_NAME* name = X509_NAME_new();
    // The first -1 takes the length up to the terminating null; the second -1 with set 0 appends
    // each entry as an RDN of its own, which keeps the order of the spec.
    for (const auto& [k, v] : spec.subject)
        X509_NAME_add_entry_by_txt(name, k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()),
                                   -1, -1, 0);
    X509_set_subject_name(x, name);
    // Without an issuer the certificate names itself as issuer. Both setters copy the name, so it
    // can be freed next.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x509.get()) : name);
    X509_NAME_free(name);
    ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(spec.notBefore));
    ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(spec.notAfter));
    X509_set_pubkey(x, key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer->x509.get() : x, x, nullptr, nullptr, 0);
    // A pathLen of 0 gives "critical,CA:TRUE,pathlen:0"; the default -1 leaves the path length
    // out.
    if (spec.ca)
        addExt(x, &ctx, NID_basic_constraints,
               "critical,CA:TRUE" + (spec.pathLen >= 0 ? ",pathlen:" + std::to_string(spec.pathLen) : std::string()));
    // "hash" is computed from the subject's public key, so the key has to be set before this. In a
    // self-signed CA the "keyid" below reads this very extension, so it has to come first.
    addExt(x, &ctx, NID_subject_key_identifier, "hash");
    if (issuer || spec.ca)
        addExt(x, &ctx, NID_authority_key_identifier, "keyid");
    if (!spec.eku.empty()) {
        std::string v;
        for (const auto& e : spec.eku)
            v += (v.empty() ? "" : ",") + e;
        addExt(x, &ctx, NID_ext_key_usage, v);
    }
    if (!spec.dnsNames.empty() || !spec.email.empty()) {
        std::string v;
        for (const auto& d : spec.dnsNames)
            v += (v.empty() ? "" : ",") + std::string("DNS:") + d;
        if (!spec.email.empty())
            v += (v.empty() ? "" : ",") + std::string("email:") + spec.email;
        addExt(x, &ctx, NID_subject_alt_name, v);
    }
    // The OID must be in dotted form, as the 1 excludes names. The bytes go in unparsed and
    // non-critical, and each object is copied into the next, so all three are freed here.
    for (const auto& [oid, value] : spec.extensions) {
        ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(os);
        ASN1_OBJECT_free(obj);
    }
    // A self-signed certificate uses its own key. Signing comes after the last extension because
    // the signature covers them all.
    EVP_PKEY* signer = issuer ? issuer->key.get() : key.get();
    if (!X509_sign(x, signer, EVP_sha256()))
        throw std::runtime_error("signing failed");
    Cert c;
    c.key = key;
    c.x509 = std::shared_ptr<X509>(x, X509_free);
    // With a null pointer i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases
    // it.
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    c.der.assign(der, der + len);
    OPENSSL_free(der);
    return c;
}

Cert makeRoot(const CertSpec& spec) { return build(nullptr, newKey(), spec); }
Cert issue(const Cert& issuer, const CertSpec& spec) { return build(&issuer, newKey(), spec); }
Cert issueForKey(const Cert& issuer, const Cert& keyOf, const CertSpec& spec) { return build(&issuer, keyOf.key, spec); }

win::PCCERT_CONTEXT Cert::context() const
{
    return win::CertCreateCertificateContext(win::X509_ASN_ENCODING, der.data(), static_cast<win::DWORD>(der.size()));
}

// An empty keyFile writes the certificate alone. The key is written without encryption, so no
// passphrase is needed to read it.
void Cert::writePem(const std::filesystem::path& certFile, const std::filesystem::path& keyFile) const
{
    FILE* f = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(f, x509.get());
    std::fclose(f);
    if (!keyFile.empty()) {
        f = std::fopen(keyFile.c_str(), "w");
        PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
}

// Adding a certificate that is already there replaces it and is no error.
void addToStore(const Cert& cert, const char* store, bool machine)
{
    win::HCERTSTORE s = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, win::X509_ASN_ENCODING, 0,
                                           machine ? win::CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                   : win::CERT_SYSTEM_STORE_CURRENT_USER,
                                           store);
    if (!s)
        throw std::runtime_error("store");
    if (!win::CertAddEncodedCertificateToStore(s, win::X509_ASN_ENCODING, cert.der.data(),
                                               static_cast<win::DWORD>(cert.der.size()),
                                               win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        throw std::runtime_error("add to store");
    win::CertCloseStore(s, 0);
}

Cert makeCa(const std::string& cn)
{
    CertSpec spec;
    spec.subject = {{"C", "BE"}, {"O", "Zorvak"}, {"CN", cn}};
    spec.ca = true;
    return makeRoot(spec);
}

// Each enumeration call frees the context passed in, and the loop ends on null, so no context is
// left to free. Certificates with equal names appear once.
std::set<std::string> subjects(win::HCERTSTORE store)
{
    std::set<std::string> out;
    for (win::PCCERT_CONTEXT c = nullptr; (c = win::CertEnumCertificatesInStore(store, c));) {
        char buf[128];
        win::CertGetNameStringA(c, win::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
        out.insert(buf);
    }
    return out;
}

} // namespace crypttest
