// The caller check in production: a browser whose program carries a signature that chains to a
// root the machine trusts is accepted; the same signature under a root it does not trust is not.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "host_runner.h"
#include "win/codesign.h"
#include "win/testing/private_machine.h"
#include "win/wincrypt.h"

using namespace vumo_test;
namespace fs = std::filesystem;

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A null issuer makes a self-issued certificate: its own subject becomes the issuer name, and
// issuerKey must then be the private half of key. With an issuer given, issuerKey must be that
// issuer's private key, or the chain will not verify. The ca flag selects the serial number and
// the extensions.
Cert makeCertificate(EVP_PKEY* key, const char* subject, EVP_PKEY* issuerKey, X509* issuer, bool ca)
{
    Cert cert(X509_new(), &X509_free);
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // Both certificates are issued under the root's name, and a serial must be unique per issuer,
    // hence 1 for the root and 2 for the signer.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 1 : 2);
    // Starting one day (86400 seconds) back keeps the certificate valid even if the checking clock
    // runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
    // The subject has to be set before this step, because a self-issued certificate copies it from
    // itself.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"},
        {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
        {NID_ext_key_usage, ca ? nullptr : "codeSigning"},
    };
    for (const auto& [nid, value] : extensions) {
        // The root gets no extended key usage; only the signer is limited to code signing.
        if (!value)
            continue;
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy (-1 appends it), so the extension made here is still ours to
        // free.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it.
    X509_sign(cert.get(), issuerKey, EVP_sha256());
    return cert;
}

void writePem(const fs::path& path, X509* cert)
{
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    std::fclose(f);
}

// The key is written without a cipher, so it can be read back without a passphrase.
void writePem(const fs::path& path, EVP_PKEY* key)
{
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

void trustRoot(X509* root)
{
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the DER buffer itself, which is why it is
    // released with OPENSSL_free.
    const int length = i2d_X509(root, &der);
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                               win::CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(win::CertAddEncodedCertificateToStore(store, win::X509_ASN_ENCODING, der,
                                                      static_cast<win::DWORD>(length),
                                                      win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    win::CertCloseStore(store, 0);
    OPENSSL_free(der);
}

class SignedBrowserTest : public win::testing::MachineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SignedBrowserTest, ProductionAcceptsOnlyATrustedSignature)
{
    const bool trusted = GetParam();
    // "system" is absent: production, no waiver.
    Key rootKey(EVP_RSA_gen(2048), &EVP_PKEY_free);
    Key signerKey(EVP_RSA_gen(2048), &EVP_PKEY_free);
    Cert root = makeCertificate(rootKey.get(), "Test Code Signing Root", rootKey.get(), nullptr, true);
    Cert signer = makeCertificate(signerKey.get(), "Test Browser Maker", rootKey.get(), root.get(), false);
    const fs::path folder = machineRootPath() / "signing";
    fs::create_directories(folder);
    writePem(folder / "signer.pem", signer.get());
    writePem(folder / "signer.key", signerKey.get());
    // This is the only difference between the two runs; file, signature and chain are made the
    // same way in both.
    if (trusted)
        trustRoot(root.get());

    const fs::path chrome = installFakeBrowser(machineRootPath() / "browser", "chrome");
    std::string error;
    ASSERT_EQ(win::codesign::signFile(chrome, folder / "signer.key", folder / "signer.pem", {}, &error), 0u) << error;

    // The fake browser receives the host's path as its argument, so the host runs with the signed
    // program as its caller.
    HostProcess host({chrome.string(), hostProgram().string()});
    host.write(frame(R"({"method":"version"})"));
    EXPECT_EQ(host.readAll(), frame(trusted ? R"({"error_code":0,"response":{"version":"2.0"}})"
                                            : R"({"error_code":-29,"message":"Caller not supported"})"));
    // A refused caller is reported in the reply alone; the exit code is 0 in both cases.
    EXPECT_EQ(host.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roots, SignedBrowserTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Trusted" : "Untrusted"); });

} // namespace
