/*
 * Checks the provider's hashes through the CryptoAPI calls against digests that OpenSSL computes
 * on its own. The tests create hash handles on the fixture's context `prov`, feed them bytes from
 * `pattern`, read the result with `hashValue` and compare it with `reference::digest`. Reading the
 * value finishes a hash, so data has to go in before the value is read.
 */
#include "openssl_reference.h"
#include "soft_provider_fixture.h"

using namespace win;
using namespace softcsp_test;

namespace {

// `md` holds the address of OpenSSL's getter, so the table stores functions and the loop calls
// `c.md()` to get the digest.
struct HashCase {
    ALG_ID alg;
    const char* name;
    const EVP_MD* (*md)();
};

class HashTest : public SoftProviderTest {};

TEST_F(HashTest, OneMebibyteOfSha256GivesOpenSslsDigest)
{
    // 1 << 20 is 1,048,576 bytes, which go in with a single call and make 16,384 full SHA-256
    // blocks of 64 bytes.
    Bytes data = pattern(1 << 20);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
    EXPECT_EQ(hashValue(hash), reference::digest(EVP_sha256(), data));
    EXPECT_TRUE(CryptDestroyHash(hash));
}

TEST_F(HashTest, EveryAlgorithmMatchesOpenSslWholeAndInPieces)
{
    const HashCase cases[] = {
        {CALG_MD5, "MD5", &EVP_md5},         {CALG_SHA1, "SHA-1", &EVP_sha1},
        {CALG_SHA_256, "SHA-256", &EVP_sha256}, {CALG_SHA_384, "SHA-384", &EVP_sha384},
        {CALG_SHA_512, "SHA-512", &EVP_sha512},
    };
    // 1000 is no multiple of the 64 or 128 byte blocks of these hashes, so the last block is
    // partial.
    Bytes data = pattern(1000, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HCRYPTHASH whole = 0, pieces = 0;
        ASSERT_TRUE(CryptCreateHash(prov, c.alg, 0, 0, &whole));
        ASSERT_TRUE(CryptCreateHash(prov, c.alg, 0, 0, &pieces));
        ASSERT_TRUE(CryptHashData(whole, data.data(), 1000, 0));
        ASSERT_TRUE(CryptHashData(pieces, data.data(), 10, 0));
        // An empty update must succeed and leave the digest alone: 10 + 0 + 990 bytes have to give
        // the same value as 1000 at once.
        ASSERT_TRUE(CryptHashData(pieces, data.data() + 10, 0, 0));
        ASSERT_TRUE(CryptHashData(pieces, data.data() + 10, 990, 0));
        Bytes expected = reference::digest(c.md(), data);
        EXPECT_EQ(hashValue(whole), expected);
        EXPECT_EQ(hashValue(pieces), expected);

        // The value has already been read here, so this also shows that size and algorithm can be
        // queried on a finished hash.
        DWORD value = 0, size = sizeof value;
        ASSERT_TRUE(CryptGetHashParam(whole, HP_HASHSIZE, reinterpret_cast<BYTE*>(&value), &size, 0));
        EXPECT_EQ(value, expected.size());
        ASSERT_TRUE(CryptGetHashParam(whole, HP_ALGID, reinterpret_cast<BYTE*>(&value), &size, 0));
        EXPECT_EQ(value, c.alg);
        CryptDestroyHash(whole);
        CryptDestroyHash(pieces);
    }
}

TEST_F(HashTest, Ssl3ShaMd5IsMd5ThenSha1AndTakesASetValue)
{
    Bytes data = pattern(77);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SSL3_SHAMD5, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, data.data(), 77, 0));
    // The expected value is 16 bytes of MD5 followed by 20 bytes of SHA-1, 36 in total.
    Bytes expected = reference::digest(EVP_md5(), data);
    Bytes sha1 = reference::digest(EVP_sha1(), data);
    expected.insert(expected.end(), sha1.begin(), sha1.end());
    EXPECT_EQ(hashValue(hash), expected);
    CryptDestroyHash(hash);

    // CryptSetHashParam takes no length, so the buffer must hold the full 36 bytes of this
    // algorithm.
    Bytes preset = pattern(36, 9);
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SSL3_SHAMD5, 0, 0, &hash));
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, preset.data(), 0));
    EXPECT_EQ(hashValue(hash), preset);
    CryptDestroyHash(hash);
}

TEST_F(HashTest, ValueSizeRulesAndFinishedState)
{
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_512, 0, 0, &hash));
    BYTE small[32];
    DWORD size = sizeof small;
    // 32 bytes cannot hold the 64 of SHA-512, so the call fails and `size` comes back as the
    // length needed.
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, small, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 64u);
    // The short read did not end the hash.
    BYTE byte = 1;
    EXPECT_TRUE(CryptHashData(hash, &byte, 1, 0));
    Bytes value = hashValue(hash);
    EXPECT_EQ(value, reference::digest(EVP_sha512(), Bytes{1}));
    // The successful read above finished the hash: more data is refused, and the value can still
    // be read again unchanged.
    EXPECT_FALSE(CryptHashData(hash, &byte, 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    EXPECT_EQ(hashValue(hash), value);
    CryptDestroyHash(hash);
}

TEST_F(HashTest, DuplicateContinuesIndependently)
{
    HCRYPTHASH hash = 0, copy = 0;
    Bytes a = pattern(40, 1), b = pattern(40, 2);
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, a.data(), 40, 0));
    // The copy is taken after `a` and before `b`, so the original ends with 40 bytes and the copy
    // with 80. Finishing the original first must not finish the copy.
    ASSERT_TRUE(CryptDuplicateHash(hash, nullptr, 0, &copy));
    ASSERT_TRUE(CryptHashData(copy, b.data(), 40, 0));
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(hashValue(hash), reference::digest(EVP_sha1(), a));
    EXPECT_EQ(hashValue(copy), reference::digest(EVP_sha1(), ab));
    CryptDestroyHash(hash);
    CryptDestroyHash(copy);
}

TEST_F(HashTest, UnsupportedAlgorithmsAreRefused)
{
    for (ALG_ID alg : {CALG_MD2, CALG_MD4, CALG_HMAC, CALG_MAC, CALG_AES_256, ALG_ID{0}}) {
        HCRYPTHASH hash = 0;
        EXPECT_FALSE(CryptCreateHash(prov, alg, 0, 0, &hash)) << alg;
        EXPECT_EQ(GetLastError(), NTE_BAD_ALGID) << alg;
    }
}

} // namespace
