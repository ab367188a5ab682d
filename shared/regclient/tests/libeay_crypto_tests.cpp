/*
 * Checks stepwise SHA-1 hashing and RSA signature verification, together with the log lines they
 * leave. Expected digests and signatures come straight from OpenSSL, and Lines gathers what the
 * functions log, so a test can demand silence on success and a fixed text on refusal. Verification
 * is tried both with a key object and with the bare modulus and exponent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include "test_pki.h"
#include "win/errors.h"
#include "zorvak/regclient_utils.h"

using namespace win;

namespace {

struct Lines {
    std::vector<std::pair<int, std::string>> lines;
    // The handler keeps a pointer to this object, so the object has to stay in place and outlive
    // the handler's use.
    GcLogHandler handler()
    {
        return {[](void* self, const char* text, int level) {
                    static_cast<Lines*>(self)->lines.emplace_back(level, text);
                },
                this};
    }
};

TEST(LibeayHash, ComputesSha1InSteps)
{
    Lines log;
    GcLogHandler h = log.handler();
    LibeayHashContext* ctx = nullptr;
    ASSERT_EQ(LibeayHashInit(GC_CALG_SHA1, &h, &ctx), 0u);
    // Feeding "ab" and then "c" must give the digest of "abc", which shows that the context
    // carries its state between calls.
    ASSERT_EQ(LibeayHashUpdate(ctx, reinterpret_cast<const BYTE*>("ab"), 2, &h), 0u);
    ASSERT_EQ(LibeayHashUpdate(ctx, reinterpret_cast<const BYTE*>("c"), 1, &h), 0u);
    BYTE* digest = nullptr;
    DWORD length = 0;
    ASSERT_EQ(LibeayHashFinal(ctx, &h, &digest, &length), 0u);
    // Freed before the digest is compared, so the digest needs memory of its own, which the caller
    // releases with std::free.
    LibeayHashFree(ctx);
    unsigned char expected[20];
    SHA1(reinterpret_cast<const unsigned char*>("abc"), 3, expected);
    ASSERT_EQ(length, 20u);
    EXPECT_EQ(0, std::memcmp(digest, expected, 20));
    std::free(digest);
    EXPECT_TRUE(log.lines.empty());
}

TEST(LibeayHash, RefusesOtherAlgorithmsWithOneLine)
{
    for (ALG_ID alg : {GC_CALG_MD5, GC_CALG_SHA_256}) {
        Lines log;
        GcLogHandler h = log.handler();
        // Starts as a made-up non-null pointer, so the check below proves that a refusal sets it
        // to null.
        LibeayHashContext* ctx = reinterpret_cast<LibeayHashContext*>(1);
        EXPECT_EQ(LibeayHashInit(alg, &h, &ctx), static_cast<DWORD>(E_NOTIMPL));
        EXPECT_EQ(ctx, nullptr);
        // An ASSERT, because lines[0] would lie outside an empty vector.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].second, "The hash algo passed to HashInit is not supported");
        EXPECT_EQ(log.lines[0].first, 3);
    }
}

std::vector<BYTE> bignum(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    // Leading zeros are not counted: 65537 gives the three bytes 01 00 01, most significant first.
    std::vector<BYTE> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

TEST(LibeayVerify, ChecksSha1AndSha256SignaturesAndTellsAMismatch)
{
    auto key = testpki::rsaKey();
    auto n = bignum(key.get(), OSSL_PKEY_PARAM_RSA_N);
    auto e = bignum(key.get(), OSSL_PKEY_PARAM_RSA_E);
    const std::string data = "signed text";
    struct Case {
        ALG_ID alg;
        const EVP_MD* md;
    } cases[] = {{GC_CALG_SHA1, EVP_sha1()}, {GC_CALG_SHA_256, EVP_sha256()}};
    for (const auto& c : cases) {
        auto sig = testpki::sign(key.get(), c.md, data.data(), data.size());
        Lines log;
        GcLogHandler h = log.handler();
        EXPECT_EQ(LibeayVerifySignature(c.alg, reinterpret_cast<const BYTE*>(data.data()),
                                        static_cast<DWORD>(data.size()), sig.data(), static_cast<DWORD>(sig.size()),
                                        key.get(), &h),
                  0u);
        EXPECT_EQ(LibeayVerifyRsaSignature(c.alg, reinterpret_cast<const BYTE*>(data.data()),
                                           static_cast<DWORD>(data.size()), sig.data(),
                                           static_cast<DWORD>(sig.size()), n.data(), static_cast<DWORD>(n.size()),
                                           e.data(), static_cast<DWORD>(e.size()), &h),
                  0u);
        EXPECT_TRUE(log.lines.empty());
        // Flips one bit, so the length stays right and just the value is wrong.
        sig[10] ^= 1;
        EXPECT_EQ(LibeayVerifyRsaSignature(c.alg, reinterpret_cast<const BYTE*>(data.data()),
                                           static_cast<DWORD>(data.size()), sig.data(),
                                           static_cast<DWORD>(sig.size()), n.data(), static_cast<DWORD>(n.size()),
                                           e.data(), static_cast<DWORD>(e.size()), &h),
                  NTE_BAD_SIGNATURE);
        ASSERT_FALSE(log.lines.empty());
        // The log was still empty after the good calls, so this line belongs to the failing one.
        // Its error number is zero; the mismatch is told by the return code.
        EXPECT_EQ(log.lines[0].second, "Error 0x00000000 from EVP_VerifyFinal()");
    }
}

TEST(LibeayVerify, RefusesUnsupportedAlgorithms)
{
    auto key = testpki::rsaKey();
    // One-byte dummies do for data, signature, modulus and exponent, as the algorithm is what gets
    // refused.
    BYTE data[1] = {0};
    BYTE sig[1] = {0};
    Lines log;
    GcLogHandler h = log.handler();
    EXPECT_EQ(LibeayVerifyRsaSignature(GC_CALG_MD5, data, 1, sig, 1, data, 1, data, 1, &h),
              static_cast<DWORD>(E_NOTIMPL));
    // Given the same algorithm, this function answers NTE_FAIL where the one above answers
    // E_NOTIMPL. Both write to one log, so the two lines stand in call order.
    EXPECT_EQ(LibeayVerifySignature(GC_CALG_MD5, data, 1, sig, 1, key.get(), &h), NTE_FAIL);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].second, "The hash algo passed to VerifySignature is not supported");
    EXPECT_EQ(log.lines[1].second, "Error 0x00000000 from EVP_VerifyInit()");
}

} // namespace
