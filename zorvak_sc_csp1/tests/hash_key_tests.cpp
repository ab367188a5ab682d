// Hashes and keys of the provider, done by the software provider behind it.
#include "provider_fixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include <atomic>
#include <cstring>
#include <thread>

#include "win/errors.h"

using namespace win;
using namespace csp_test;

namespace {

// Exercises the provider's hashes and keys through the CryptoAPI front end, and through its own
// entry points where exact handle numbers or errors matter. SetUp acquires a context, hashInPieces
// feeds data in chosen cuts, and the results are compared with digests made by OpenSSL. Data that
// begin with these 32 bytes turn a hash into a payment hash, whose value can be neither read nor
// set. Many inputs are therefore cut around byte 32, where that choice falls.
const unsigned char kMarker[32] = {'Z', 'o', 'r', 'v', 'a', 'k', '_', 'e', '-', 'p', 'a', 'y', 'm', 'e', 'n', 't',
                                   0x21, 0xAA, 0xDE, 0xC1, 0xDE, 'Z', 'o', 'r', 'v', 'a', 'k', 0x3C, 0x7C, 0xE0, 0x2F,
                                   0x8A};

Bytes openSslDigest(const EVP_MD* md, const Bytes& data)
{
    // Sized for the largest digest, then cut to the size OpenSSL reports, for example 32 bytes for
    // SHA-256 and 20 for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
    out.resize(size);
    return out;
}

class HashKeyTest : public ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        context = acquire(nullptr, CRYPT_VERIFYCONTEXT);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use context without checking it.
        ASSERT_NE(context, 0u) << std::hex << GetLastError();
    }

    /// Hashes the data in pieces of the given sizes (the last one takes the rest).
    HCRYPTHASH hashInPieces(const Bytes& data, std::vector<std::size_t> pieces, ALG_ID alg = CALG_SHA_256)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(context, alg, 0, 0, &hash)) << std::hex << GetLastError();
        std::size_t at = 0;
        for (std::size_t piece : pieces) {
            // Clamped to what is left, so a list of pieces can't run past the data. A piece of 0
            // still makes a call with length 0, which the {0, 50} cut relies on.
            std::size_t n = std::min(piece, data.size() - at);
            EXPECT_TRUE(CryptHashData(hash, data.data() + at, static_cast<DWORD>(n), 0)) << std::hex << GetLastError();
            at += n;
        }
        // Takes what the list leaves over: {33} on 50 bytes hashes 33 and then 17. When the pieces
        // cover the data, no extra empty call is made.
        if (at < data.size())
            EXPECT_TRUE(CryptHashData(hash, data.data() + at, static_cast<DWORD>(data.size() - at), 0));
        // The caller owns the handle and has to destroy it.
        return hash;
    }

    HCRYPTPROV context = 0;
};

TEST_F(HashKeyTest, Sha256OfOneMebibyteEqualsOpenSsl)
{
    Bytes data = pattern(1 << 20);
    HCRYPTHASH hash = hashInPieces(data, {data.size()});
    EXPECT_EQ(hashValue(hash), openSslDigest(EVP_sha256(), data));
    DWORD size = 0;
    DWORD length = sizeof size;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0));
    EXPECT_EQ(size, 32u);
    EXPECT_TRUE(CryptDestroyHash(hash));
}

TEST_F(HashKeyTest, AcceptedHashAlgorithms)
{
    struct Case {
        ALG_ID alg;
        bool accepted;
    };
    // CALG_HMAC is refused although its id belongs to the hash class, and a cipher id gets the
    // same NTE_BAD_ALGID.
    for (Case c : {Case{CALG_MD5, true}, Case{CALG_SHA1, true}, Case{CALG_SHA_256, true}, Case{CALG_SHA_384, true},
                   Case{CALG_SHA_512, true}, Case{CALG_MD2, false}, Case{CALG_HMAC, false}, Case{CALG_AES_256, false}}) {
        SCOPED_TRACE(c.alg);
        HCRYPTHASH hash = 0;
        EXPECT_EQ(CryptCreateHash(context, c.alg, 0, 0, &hash) != FALSE, c.accepted);
        if (c.accepted)
            EXPECT_TRUE(CryptDestroyHash(hash));
        else
            EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    }
}

TEST_F(HashKeyTest, DataInPiecesHashesLikeWholeData)
{
    // Data that is not a payment message, cut around the 32 bytes where the marker is decided.
    const std::vector<std::vector<std::size_t>> cuts = {
        {50}, {10, 40}, {31, 1, 18}, {1, 1, 30, 18}, {32, 18}, {33}, {0, 50},
    };
    // 50 bytes put the decision at byte 32 inside the data. {31, 1, 18} reaches it exactly with
    // the second piece, {33} passes it by one byte, and {50} covers it in a single call.
    Bytes data = pattern(50);
    Bytes whole = openSslDigest(EVP_sha256(), data);
    for (const auto& pieces : cuts) {
        HCRYPTHASH hash = hashInPieces(data, pieces);
        EXPECT_EQ(hashValue(hash), whole);
        CryptDestroyHash(hash);
    }
    // Data that starts like the marker but leaves it is hashed whole too.
    Bytes almost(kMarker, kMarker + 32);
    // Only the last marker byte differs (0x8A becomes 0x75), so the first piece of 16 still
    // matches and the mismatch shows in the second. The bytes seen before the mismatch must be
    // part of the digest as well.
    almost[31] ^= 0xFF;
    almost.insert(almost.end(), data.begin(), data.end());
    HCRYPTHASH hash = hashInPieces(almost, {16, 16, 50});
    EXPECT_EQ(hashValue(hash), openSslDigest(EVP_sha256(), almost));
    CryptDestroyHash(hash);
}

TEST_F(HashKeyTest, PaymentMarkerMakesAPaymentHash)
{
    Bytes message(kMarker, kMarker + 32);
    Bytes rest = pattern(100);
    message.insert(message.end(), rest.begin(), rest.end());
    // The marker arrives whole in one call, is completed exactly at a piece boundary (10 + 22 =
    // 32), or lacks one byte that comes with the following data.
    for (const std::vector<std::size_t>& pieces : std::vector<std::vector<std::size_t>>{{132}, {10, 22, 100}, {31, 101}}) {
        HCRYPTHASH hash = hashInPieces(message, pieces);
        DWORD size = 0;
        // Even a size query for the value fails, so a caller can't mistake a payment hash for an
        // ordinary one. HP_HASHSIZE below still answers 32.
        EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        BYTE value[32] = {};
        EXPECT_FALSE(CryptSetHashParam(hash, HP_HASHVAL, value, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        DWORD hashSize = 0;
        DWORD length = sizeof hashSize;
        EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &length, 0));
        EXPECT_EQ(hashSize, 32u);
        // More data is still collected until the message is signed.
        EXPECT_TRUE(CryptHashData(hash, rest.data(), 10, 0));
        EXPECT_TRUE(CryptDestroyHash(hash));
    }
    // Only 31 bytes of the marker: nothing is decided, the hash value is there.
    HCRYPTHASH hash = hashInPieces(Bytes(kMarker, kMarker + 31), {31});
    // The 31 undecided bytes must be in the digest when the value is asked for, although the
    // marker comparison never finished.
    EXPECT_EQ(hashValue(hash), openSslDigest(EVP_sha256(), Bytes(kMarker, kMarker + 31)));
    CryptDestroyHash(hash);
}

TEST_F(HashKeyTest, CardKeysAreHandlesWithFixedParameters)
{
    HCRYPTKEY signature = 0;
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGetUserKey(context, AT_SIGNATURE, &signature)) << std::hex << GetLastError();
    ASSERT_TRUE(CryptGetUserKey(context, AT_KEYEXCHANGE, &exchange)) << std::hex << GetLastError();
    HCRYPTKEY bad = 0;
    // 3 is neither AT_KEYEXCHANGE (1) nor AT_SIGNATURE (2).
    EXPECT_FALSE(CryptGetUserKey(context, 3, &bad));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);

    struct Case {
        HCRYPTKEY key;
        DWORD param;
        DWORD value;
    };
    for (Case c : {Case{signature, KP_ALGID, CALG_RSA_SIGN}, Case{exchange, KP_ALGID, CALG_RSA_KEYX},
                   Case{signature, KP_KEYLEN, 2048}}) {
        DWORD value = 0;
        DWORD length = sizeof value;
        EXPECT_TRUE(CryptGetKeyParam(c.key, c.param, reinterpret_cast<BYTE*>(&value), &length, 0));
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(length, 4u);
    }
    // With a null buffer the call succeeds and only reports the 4 bytes needed; the 2-byte buffer
    // below fails with ERROR_MORE_DATA.
    DWORD length = 0;
    EXPECT_TRUE(CryptGetKeyParam(signature, KP_KEYLEN, nullptr, &length, 0));
    EXPECT_EQ(length, 4u);
    BYTE small[2];
    length = sizeof small;
    EXPECT_FALSE(CryptGetKeyParam(signature, KP_KEYLEN, small, &length, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    BYTE iv[16];
    length = sizeof iv;
    EXPECT_FALSE(CryptGetKeyParam(signature, KP_IV, iv, &length, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_NOTIMPL));
    EXPECT_FALSE(CryptSetKeyParam(signature, KP_IV, iv, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_NOTIMPL));

    // The public key of a card key: a size query needs no card.
    length = 0;
    EXPECT_TRUE(CryptExportKey(signature, 0, PUBLICKEYBLOB, 0, nullptr, &length));
    // 276 is 8 bytes of BLOBHEADER, 12 of RSAPUBKEY and 256 of modulus, the size for a 2048-bit
    // key.
    EXPECT_EQ(length, 276u);
    Bytes blob(100);
    length = static_cast<DWORD>(blob.size());
    EXPECT_FALSE(CryptExportKey(signature, 0, PUBLICKEYBLOB, 0, blob.data(), &length));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(length, 276u);
    for (BYTE type : {PRIVATEKEYBLOB, OPAQUEKEYBLOB}) {
        // The buffer is ample, so the refusal comes from the blob type and not from the size. The
        // length must come back as 0.
        length = 1000;
        blob.resize(length);
        EXPECT_FALSE(CryptExportKey(signature, 0, type, 0, blob.data(), &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_NOTIMPL));
        EXPECT_EQ(length, 0u);
    }
    // An unknown blob type gets NTE_BAD_TYPE, while the known but unsupported types above get
    // E_NOTIMPL.
    EXPECT_FALSE(CryptExportKey(signature, 0, 0x55, 0, blob.data(), &length));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    EXPECT_TRUE(CryptDestroyKey(signature));
    EXPECT_TRUE(CryptDestroyKey(exchange));
}

TEST_F(HashKeyTest, SessionKeysEncryptAndDeriveThroughOurHandles)
{
    HCRYPTKEY aes = 0;
    ASSERT_TRUE(CryptGenKey(context, CALG_AES_256, CRYPT_EXPORTABLE, &aes)) << std::hex << GetLastError();
    Bytes plain = pattern(40);
    Bytes buffer = plain;
    // Encryption works in place and grows the data, so the buffer needs room beyond the plaintext:
    // 40 bytes are padded to 48, the next multiple of 16.
    buffer.resize(64);
    DWORD length = static_cast<DWORD>(plain.size());
    ASSERT_TRUE(CryptEncrypt(aes, 0, TRUE, 0, buffer.data(), &length, static_cast<DWORD>(buffer.size())))
        << std::hex << GetLastError();
    EXPECT_EQ(length, 48u);
    ASSERT_TRUE(CryptDecrypt(aes, 0, TRUE, 0, buffer.data(), &length)) << std::hex << GetLastError();
    buffer.resize(length);
    EXPECT_EQ(buffer, plain);

    struct Case {
        ALG_ID alg;
        DWORD error;
    };
    // Two kinds of refusal: ciphers that aren't offered give NTE_BAD_ALGID, requests for an RSA
    // key pair give E_NOTIMPL.
    for (Case c : {Case{CALG_AES_128, NTE_BAD_ALGID}, Case{CALG_RC4, NTE_BAD_ALGID},
                   Case{AT_SIGNATURE, static_cast<DWORD>(E_NOTIMPL)},
                   Case{CALG_RSA_KEYX, static_cast<DWORD>(E_NOTIMPL)}}) {
        HCRYPTKEY key = 0;
        EXPECT_FALSE(CryptGenKey(context, c.alg, 0, &key));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.alg;
    }

    // A key derived from one of our hashes is a key of ours as well.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(context, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, plain.data(), 16, 0));
    HCRYPTKEY derived = 0;
    ASSERT_TRUE(CryptDeriveKey(context, CALG_AES_256, hash, 0, &derived)) << std::hex << GetLastError();
    buffer = plain;
    buffer.resize(64);
    // 16 bytes fill a block exactly, so padding adds a whole second block; the 64-byte buffer has
    // room for it.
    length = 16;
    EXPECT_TRUE(CryptEncrypt(derived, 0, TRUE, 0, buffer.data(), &length, 64)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptDestroyKey(derived));

    // An empty buffer is refused with a reason.
    auto encrypt = entry<PFN_CPEncrypt>("CPEncrypt");
    ASSERT_NE(encrypt, nullptr);
    length = 16;
    // Called past the front end, so these are the provider's own handles: context 1 and key 3, the
    // number its first key gets, here the AES key. The buffer length of 0 can't hold the 16 bytes
    // announced.
    EXPECT_FALSE(encrypt(1, 3, 0, TRUE, 0, buffer.data(), &length, 0));
    EXPECT_EQ(providerLastError(), NTE_BAD_LEN);

    // Card keys encrypt nothing.
    HCRYPTKEY card = 0;
    ASSERT_TRUE(CryptGetUserKey(context, AT_KEYEXCHANGE, &card));
    length = 16;
    EXPECT_FALSE(CryptEncrypt(card, 0, TRUE, 0, buffer.data(), &length, 64));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_NOTIMPL));
    EXPECT_FALSE(CryptDecrypt(card, 0, TRUE, 0, buffer.data(), &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_NOTIMPL));
    // Nor do they key a hash: the sub-provider never sees a card key handle.
    HCRYPTHASH keyed = 0;
    EXPECT_FALSE(CryptCreateHash(context, CALG_SHA1, card, 0, &keyed));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    // A session key cannot be exported under a card key either.
    Bytes exported(512);
    length = static_cast<DWORD>(exported.size());
    // The session key is exportable, so the refusal is due to the card key given as the wrapping
    // key.
    EXPECT_FALSE(CryptExportKey(aes, card, SIMPLEBLOB, 0, exported.data(), &length));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(CryptExportKey(card, 0, SIMPLEBLOB, 0, exported.data(), &length));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptDestroyKey(aes));
}

TEST_F(HashKeyTest, ProviderHandlesFromTheFirstOnAndNeverReused)
{
    auto createHash = entry<PFN_CPCreateHash>("CPCreateHash");
    auto destroyHash = entry<PFN_CPDestroyHash>("CPDestroyHash");
    auto getUserKey = entry<PFN_CPGetUserKey>("CPGetUserKey");
    auto getHashParam = entry<PFN_CPGetHashParam>("CPGetHashParam");
    ASSERT_TRUE(createHash && destroyHash && getUserKey && getHashParam);
    // Opens a second context, so that a hash can be presented with a context that exists but
    // doesn't own it.
    HCRYPTPROV other = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(other, 0u);
    // Our provider's contexts are 1 and 2 (the front end has handles of its own).
    HCRYPTHASH first = 0;
    ASSERT_TRUE(createHash(1, CALG_SHA1, 0, 0, &first));
    EXPECT_EQ(first, 1u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(getUserKey(1, AT_SIGNATURE, &key));
    // In this context hashes get 1 and 2 while keys get 3 and 4. Asking twice for the same card
    // key gives two different handles.
    EXPECT_EQ(key, 3u);
    ASSERT_TRUE(getUserKey(1, AT_SIGNATURE, &key));
    EXPECT_EQ(key, 4u);
    // A hash of context 1 presented with context 2 is refused.
    DWORD length = 0;
    EXPECT_FALSE(getHashParam(2, first, HP_HASHSIZE, nullptr, &length, 0));
    EXPECT_EQ(providerLastError(), NTE_BAD_HASH);
    ASSERT_TRUE(destroyHash(1, first));
    HCRYPTHASH second = 0;
    ASSERT_TRUE(createHash(1, CALG_SHA1, 0, 0, &second));
    // The number of the destroyed hash isn't handed out again. A stale handle thus gets
    // NTE_BAD_HASH instead of reaching a newer object, as the repeated destroy below shows.
    EXPECT_EQ(second, 2u);
    EXPECT_FALSE(destroyHash(1, first));
    EXPECT_EQ(providerLastError(), NTE_BAD_HASH);
    EXPECT_TRUE(destroyHash(1, second));
}

TEST_F(HashKeyTest, SixteenThreadsHashOnSharedContexts)
{
    HCRYPTPROV other = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(other, 0u);
    Bytes data = pattern(3000);
    Bytes expected = openSslDigest(EVP_sha1(), data);
    // The threads only count their failures, and the single check comes after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because every thread is joined before these locals go
        // away.
        threads.emplace_back([&, t] {
            // Odd threads use one context and even threads the other, so eight threads compete on
            // each.
            HCRYPTPROV shared = t % 2 ? context : other;
            for (int i = 0; i < 40; ++i) {
                HCRYPTHASH hash = 0;
                if (!CryptCreateHash(shared, CALG_SHA1, 0, 0, &hash)) {
                    ++failures;
                    // No handle was created, so there is nothing to hash with or destroy in this
                    // round.
                    continue;
                }
                BYTE value[20];
                DWORD length = sizeof value;
                if (!CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) ||
                    !CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0) ||
                    Bytes(value, value + length) != expected)
                    ++failures;
                // Also reached when hashing failed, so a bad round doesn't leave its hash behind.
                if (!CryptDestroyHash(hash))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
