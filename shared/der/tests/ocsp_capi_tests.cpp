/*
 * Runs OCSP response checks through a crypto call-back backed by a CryptoAPI provider instead of
 * the default one. The fixture lets its base build certificates and clock, then registers a
 * software provider, opens it and swaps the context and call-back that check() passes on. The
 * tests compare result codes for whole responses and also call the call-back directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ocsp_fixture.h"
#include "win/capi.h"
#include "win/testing/private_machine.h"
#include "zorvak/ocsp_crypto_capi.h"

namespace {

using namespace ocsp_test;

// The same checks with the CryptoAPI form of the crypto call-back, on the software provider of a
// private machine.
class OcspCheckCapi : public OcspCheck {
public:
    void SetUp() override
    {
        OcspCheck::SetUp();
        ASSERT_EQ(registerProvider(MS_ENH_RSA_AES_PROV_A, ZORSOFTCSP_PATH, PROV_RSA_AES), 0);
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES,
                                         CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
        // The call-back gets the provider handle through its untyped context pointer. Context and
        // call-back must be replaced together, since the default context is a log object and not a
        // handle.
        cryptoContext = reinterpret_cast<void*>(provider);
        crypto = OcspCryptoCallbackCapi;
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, and then there may be no handle to
        // release. The release comes before the machine member is destroyed.
        if (provider != 0)
            CryptReleaseContext(provider, 0);
        OcspCheck::TearDown();
    }

    win::testing::PrivateMachine machine;
    HCRYPTPROV provider = 0;
};

TEST_F(OcspCheckCapi, GivenResponsesGiveTheirCodes)
{
    struct Case {
        const char* name;
        std::function<void(Response&)> change;
        int expected;
    } cases[] = {
        {"good, SHA-256", [](Response&) {}, OCSP_GOOD},
        {"good, SHA-1", [](Response& r) { r.md = EVP_sha1(); }, OCSP_GOOD},
        {"revoked", [](Response& r) { r.status = V_OCSP_CERTSTATUS_REVOKED; }, OCSP_REVOKED},
        {"unknown", [](Response& r) { r.status = V_OCSP_CERTSTATUS_UNKNOWN; }, OCSP_UNKNOWN},
        {"SHA-384 is not a known signature", [](Response& r) { r.md = EVP_sha384(); }, OCSP_E_RESPONSE_SIGNATURE},
    };
    const Bytes cert = testpki::der(signer.get());
    const Bytes issuer = testpki::der(ca.get());
    for (const auto& c : cases) {
        // A new Response for each row keeps one row's change from leaking into the next.
        Response r;
        c.change(r);
        EXPECT_EQ(check(basicDer(r), cert, issuer), c.expected) << c.name;
    }
    // the signed part changed
    Bytes tampered = basicDer({});
    // Looks for the first GeneralizedTime of 15 characters (tag 0x18, length 0x0F), which is the
    // producedAt time. Its text starts at i + 2, so i + 14 is the tens digit of the seconds;
    // swapping in 0 or 1 leaves a valid time, and the signature is what no longer matches.
    for (size_t i = 0; i + 16 < tampered.size(); ++i)
        if (tampered[i] == 0x18 && tampered[i + 1] == 0x0F) {
            tampered[i + 14] = tampered[i + 14] == '0' ? '1' : '0';
            break;
        }
    EXPECT_EQ(check(tampered, cert, issuer), OCSP_E_RESPONSE_SIGNATURE);
}

TEST_F(OcspCheckCapi, DrawsRandomBytesAndRefusesSigning)
{
    BYTE out[64] = {};
    EXPECT_EQ(OcspCryptoCallbackCapi(cryptoContext, OCSP_CRYPTO_RANDOM, nullptr, 0, out, 8, nullptr, 0), 0);
    // At most 32 random bytes are given per call, whatever the room, and a buffer of 8 gets none.
    // Callers must look at the returned count.
    EXPECT_EQ(OcspCryptoCallbackCapi(cryptoContext, OCSP_CRYPTO_RANDOM, nullptr, 0, out, 64, nullptr, 0), 32);
    EXPECT_EQ(OcspCryptoCallbackCapi(cryptoContext, OCSP_CRYPTO_SIGN, out, 4, out, 64, nullptr, 0), -1);
    EXPECT_EQ(OcspCryptoCallbackCapi(cryptoContext, 9, out, 4, out, 64, nullptr, 0), 0);
    const BYTE abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(OcspCryptoCallbackCapi(cryptoContext, OCSP_CRYPTO_SHA1, abc, 3, out, 20, nullptr, 0), 20);
    EXPECT_EQ(out[0], 0xA9);
}

} // namespace
