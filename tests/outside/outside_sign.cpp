// A business application's signature with the card, built outside the suite's tree against
// its installed headers and libraries.
//
//   outside_sign CERTIFICATE CONTAINER [TEXT]
//
// CERTIFICATE (PEM or DER) is the card holder's certificate and CONTAINER the card id it belongs
// to. The program places the certificate in the user's MY store with the key-provider
// information naming the card provider and the container (what the suite's update agent does
// for a card), acquires the provider for the container through the CryptoAPI, signs the SHA-256
// hash of TEXT on the card (the PIN goes to the PIN pad or the provider's dialog) and checks the
// signature with OpenSSL against the certificate. Exit code 0 when the signature verifies.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win/capi.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "zorvak/csp/provider_name.h"

using namespace win;
using Bytes = std::vector<unsigned char>;

namespace {

int fail(const char* what, DWORD code = GetLastError())
{
    std::fprintf(stderr, "outside_sign: %s failed (0x%08X)\n", what, static_cast<unsigned>(code));
    return 1;
}

/// The certificate of a PEM or DER file, or nullptr.
X509* readCertificate(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = text.find("-----BEGIN") != std::string::npos ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)
                                                              : d2i_X509_bio(bio, nullptr);
    BIO_free(bio);
    return cert;
}

bool storeWithKeyProvider(const Bytes& der, const std::string& container)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    if (!store)
        return false;
    PCCERT_CONTEXT context = nullptr;
    bool ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &context);
    if (ok) {
        WString wideContainer = ansiToWide(container);
        WString wideProvider = zorvak::SC_PROV_NAME_W;
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = wideContainer.data();
        info.pwszProvName = wideProvider.data();
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = AT_KEYEXCHANGE;
        ok = CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        CertFreeCertificateContext(context);
    }
    CertCloseStore(store, 0);
    return ok;
}

bool opensslVerifies(X509* cert, const std::string& text, const Bytes& signatureBigEndian)
{
    EVP_PKEY* key = X509_get0_pubkey(cert);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signatureBigEndian.data(), signatureBigEndian.size(),
                               reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: outside_sign CERTIFICATE CONTAINER [TEXT]\n");
        return 2;
    }
    const std::string container = argv[2];
    const std::string text = argc > 3 ? argv[3] : "Payment order 2026-12-18: 1250.00 EUR to BE71 0961 2345 6769";
    X509* cert = readCertificate(argv[1]);
    if (!cert)
        return fail("reading the certificate", 0);
    int derLength = i2d_X509(cert, nullptr);
    Bytes der(derLength > 0 ? static_cast<std::size_t>(derLength) : 0);
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
    if (!storeWithKeyProvider(der, container))
        return fail("placing the certificate in the MY store");

    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, container.c_str(), zorvak::SC_PROV_NAME_A, PROV_RSA_FULL, 0))
        return fail("CryptAcquireContext");
    HCRYPTHASH hash = 0;
    Bytes signature;
    DWORD length = 0;
    bool signedOk = CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash) &&
                    CryptHashData(hash, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), 0) &&
                    CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &length);
    if (signedOk) {
        signature.resize(length);
        signedOk = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length);
        signature.resize(length);
    }
    const DWORD error = GetLastError();
    if (hash)
        CryptDestroyHash(hash);
    CryptReleaseContext(provider, 0);
    if (!signedOk)
        return fail("signing on the card", error);

    // CryptoAPI signatures are little-endian.
    Bytes bigEndian(signature.rbegin(), signature.rend());
    const bool verified = opensslVerifies(cert, text, bigEndian);
    X509_free(cert);
    if (!verified) {
        std::fprintf(stderr, "outside_sign: the card's signature does not verify with the certificate\n");
        return 1;
    }
    std::printf("Signed \"%s\" with container %s through \"%s\": %zu-bit signature verified by OpenSSL\n",
                text.c_str(), container.c_str(), zorvak::SC_PROV_NAME_A, signature.size() * 8);
    return 0;
}
