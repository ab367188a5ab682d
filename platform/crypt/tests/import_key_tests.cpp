// A certificate's public key handed to the software provider, as the provider's signature
// self-check does it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "test_pki.h"
#include "win/capi.h"
#include "win/testing/private_machine.h"
#include "win/wincrypt.h"

using namespace win;
using namespace crypttest;

namespace {

class ImportKey : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // The provider has to be registered before it can be acquired by name.
        ASSERT_EQ(0, registerProvider(MS_ENH_RSA_AES_PROV_A, ZORSOFTCSP_PATH, PROV_RSA_AES));
        // CRYPT_VERIFYCONTEXT asks for no stored key container; the test only uses an imported
        // public key.
        ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    }
    void TearDown() override { CryptReleaseContext(prov, 0); }
    HCRYPTPROV prov = 0;
};

} // namespace

TEST_F(ImportKey, VerifiesAnOpenSslSignatureWithTheCertificateKey)
{
    CertSpec spec;
    spec.subject = {{"CN", "Card Holder"}};
    spec.ca = true;
    Cert holder = makeRoot(spec);
    const std::string message = "payment order 42";
    Bytes sig(256);
    size_t sigLen = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, holder.key.get()));
    ASSERT_EQ(1, EVP_DigestSign(ctx, sig.data(), &sigLen, reinterpret_cast<const BYTE*>(message.data()), message.size()));
    EVP_MD_CTX_free(ctx);
    // Cut to the real length before reversing, otherwise unused bytes at the end would move to the
    // front.
    sig.resize(sigLen);
    std::reverse(sig.begin(), sig.end()); // CryptoAPI order

    PCCERT_CONTEXT c = holder.context();
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo, &key))
        << std::hex << GetLastError();
    // Each round makes a new hash, because a hash takes no more data once a signature has been
    // verified with it.
    for (bool tamper : {false, true}) {
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 0));
        Bytes s = sig;
        // One flipped bit in a copy; the good signature stays intact, and the same key must now
        // refuse it.
        if (tamper)
            s[10] ^= 1;
        BOOL ok = CryptVerifySignatureA(hash, s.data(), static_cast<DWORD>(s.size()), key, nullptr, 0);
        EXPECT_EQ(tamper ? FALSE : TRUE, ok);
        if (tamper) {
            EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), GetLastError());
        }
        CryptDestroyHash(hash);
    }
    CryptDestroyKey(key);

    // A shallow copy that still points into the certificate's memory, so the context is freed only
    // after the import attempt.
    CERT_PUBLIC_KEY_INFO notRsa = c->pCertInfo->SubjectPublicKeyInfo;
    // The identifier for elliptic curve keys. The key bits stay those of the RSA key, so the
    // refusal comes from the algorithm identifier.
    notRsa.Algorithm.pszObjId = const_cast<LPSTR>("1.2.840.10045.2.1");
    EXPECT_FALSE(CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, &notRsa, &key));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());
    CertFreeCertificateContext(c);
}
