/*
 * Checks session keys of the software provider by encrypting, decrypting, deriving and hashing
 * through the CryptoAPI calls and comparing the bytes with what OpenSSL computes from the same
 * key, IV and input. Key bytes enter and leave through plain-text key blobs built and read by the
 * fixture, so both sides can work on identical material. The local encrypt and decrypt helpers
 * wrap the in-place calls, and a key carries its chaining state from one non-final call to the
 * next until a final call resets it. Later tests rely on that when they reuse, split or duplicate
 * a key.
 */
#include <atomic>
#include <thread>

#include "openssl_reference.h"
#include "soft_provider_fixture.h"

using namespace win;
using namespace softcsp_test;

namespace {

// Sizes are in bytes as the key blob carries them, so the DES kinds count their parity bits: 8, 16
// and 24. The block size also serves as the IV length.
struct CipherCase {
    ALG_ID alg;
    const char* name;
    DWORD keyBytes;
    DWORD blockBytes;
};

const CipherCase kCiphers[] = {
    {CALG_AES_128, "AES-128", 16, 16}, {CALG_AES_192, "AES-192", 24, 16}, {CALG_AES_256, "AES-256", 32, 16},
    {CALG_DES, "DES", 8, 8},           {CALG_3DES_112, "3DES-112", 16, 8}, {CALG_3DES, "3DES", 24, 8},
};

/// OpenSSL's cipher and key for a provider algorithm (DES kinds as three-key EDE).
const EVP_CIPHER* referenceCipher(ALG_ID alg, bool cbc)
{
    switch (alg) {
    case CALG_AES_128:
        return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case CALG_AES_192:
        return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case CALG_AES_256:
        return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default:
        return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    }
}

// Expands DES kinds to the 24 bytes that three-key EDE takes. Single DES becomes K|K|K, where the
// first two steps cancel and one DES pass remains; two-key 3DES becomes K1|K2|K1. AES and full
// 3DES keys pass through unchanged.
Bytes referenceKey(ALG_ID alg, const Bytes& key)
{
    Bytes out = key;
    if (alg == CALG_DES) {
        out.insert(out.end(), key.begin(), key.end());
        out.insert(out.end(), key.begin(), key.end());
    } else if (alg == CALG_3DES_112) {
        out.insert(out.end(), key.begin(), key.begin() + 8);
    }
    return out;
}

// Asks for the output size with a null buffer first, then encrypts in place. The size query must
// leave the chaining state alone, or the second call would give other bytes.
Bytes encrypt(HCRYPTKEY key, const Bytes& plain, BOOL final = TRUE)
{
    DWORD size = static_cast<DWORD>(plain.size());
    EXPECT_TRUE(CryptEncrypt(key, 0, final, 0, nullptr, &size, 0));
    Bytes data = plain;
    data.resize(size);
    // The length going in counts plain text only, while the buffer size is passed separately.
    // Passing the grown size here would encrypt the zero filler as data and pad again.
    DWORD length = static_cast<DWORD>(plain.size());
    EXPECT_TRUE(CryptEncrypt(key, 0, final, 0, data.data(), &length, size)) << std::hex << GetLastError();
    data.resize(length);
    return data;
}

// Takes its data by value because the provider overwrites the buffer; callers keep their cipher
// text. A final call removes the padding, so the result can be shorter than the input.
Bytes decrypt(HCRYPTKEY key, Bytes data, BOOL final = TRUE)
{
    DWORD length = static_cast<DWORD>(data.size());
    EXPECT_TRUE(CryptDecrypt(key, 0, final, 0, data.data(), &length)) << std::hex << GetLastError();
    data.resize(length);
    return data;
}

class SessionKeyTest : public SoftProviderTest {};

TEST_F(SessionKeyTest, GeneratedKeysEncryptLikeOpenSslAndDecryptBack)
{
    for (const auto& c : kCiphers) {
        SCOPED_TRACE(c.name);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(prov, c.alg, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
        Bytes raw = plainKey(key);
        ASSERT_EQ(raw.size(), c.keyBytes);
        // No IV is set on the generated key, so the comparison holds only if a new key chains from
        // an all-zero IV.
        Bytes iv(c.blockBytes, 0);
        // The sizes sit around the block edges. With 16-byte blocks, 0 gives 16 bytes, 15 gives
        // 16, 16 gives 32 because a full block of padding is added, 17 gives 32 and 1000 gives
        // 1008.
        for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}}) {
            Bytes plain = pattern(size, static_cast<unsigned>(size));
            Bytes cipher = encrypt(key, plain);
            EXPECT_EQ(cipher, reference::cipher(referenceCipher(c.alg, true), referenceKey(c.alg, raw), iv, plain, true))
                << size;
            EXPECT_EQ(decrypt(key, cipher), plain) << size;
        }
        CryptDestroyKey(key);
    }
}

TEST_F(SessionKeyTest, StreamingOverSeveralCallsEqualsOneCall)
{
    Bytes raw = pattern(32, 5);
    HCRYPTKEY key = importPlainKey(CALG_AES_256, raw);
    Bytes iv = pattern(16, 6);
    ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
    Bytes plain = pattern(100, 7);
    Bytes expected = reference::cipher(EVP_aes_256_cbc(), raw, iv, plain, true);

    // Non-final calls need whole blocks: 48 bytes are three AES blocks. The remaining 52 are
    // padded to 64, so the joined cipher text has 112 bytes.
    Bytes first(plain.begin(), plain.begin() + 48);
    Bytes last(plain.begin() + 48, plain.end());
    Bytes cipher = encrypt(key, first, FALSE);
    Bytes tail = encrypt(key, last, TRUE);
    cipher.insert(cipher.end(), tail.begin(), tail.end());
    EXPECT_EQ(cipher, expected);
    // After the final block the key starts over from its IV.
    EXPECT_EQ(encrypt(key, plain), expected);

    // Decryption is cut at 64, not at 48, so the result can't depend on using the same split as
    // encryption.
    Bytes head(cipher.begin(), cipher.begin() + 64);
    Bytes rest(cipher.begin() + 64, cipher.end());
    Bytes out = decrypt(key, head, FALSE);
    Bytes more = decrypt(key, rest, TRUE);
    out.insert(out.end(), more.begin(), more.end());
    EXPECT_EQ(out, plain);
}

TEST_F(SessionKeyTest, TripleDesWithIvAndEcbMode)
{
    Bytes raw = pattern(24, 11);
    HCRYPTKEY key = importPlainKey(CALG_3DES, raw);
    Bytes iv = pattern(8, 12);
    Bytes plain = pattern(50, 13);
    ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
    EXPECT_EQ(encrypt(key, plain), reference::cipher(EVP_des_ede3_cbc(), raw, iv, plain, true));
    // The IV set above stays on the key but has no part in ECB, which is why the reference call
    // gets an empty one.
    DWORD ecb = CRYPT_MODE_ECB;
    ASSERT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&ecb), 0));
    Bytes cipher = encrypt(key, plain);
    EXPECT_EQ(cipher, reference::cipher(EVP_des_ede3_ecb(), raw, {}, plain, true));
    EXPECT_EQ(decrypt(key, cipher), plain);
}

TEST_F(SessionKeyTest, KeyParameters)
{
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags ask for a key length in bits. The lower bits are zero, so the
    // key is not exportable, which the export check below depends on.
    ASSERT_TRUE(CryptGenKey(prov, CALG_AES_256, 256u << 16, &key));
    auto param = [&](DWORD id) {
        DWORD value = 0, size = sizeof value;
        EXPECT_TRUE(CryptGetKeyParam(key, id, reinterpret_cast<BYTE*>(&value), &size, 0)) << id;
        return value;
    };
    EXPECT_EQ(param(KP_ALGID), CALG_AES_256);
    EXPECT_EQ(param(KP_KEYLEN), 256u);
    EXPECT_EQ(param(KP_BLOCKLEN), 128u);
    EXPECT_EQ(param(KP_MODE), CRYPT_MODE_CBC);
    EXPECT_EQ(param(KP_PADDING), PKCS5_PADDING);

    BYTE iv[16];
    // Four bytes can't hold the IV; the call must fail and still report the 16 bytes needed.
    DWORD size = 4;
    EXPECT_FALSE(CryptGetKeyParam(key, KP_IV, iv, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 16u);

    // Not exportable: the key bytes never leave the provider.
    DWORD blobSize = 0;
    EXPECT_FALSE(CryptExportKey(key, 0, PLAINTEXTKEYBLOB, 0, nullptr, &blobSize));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);

    HCRYPTKEY other = 0;
    // A length that contradicts the algorithm is refused as bad flags, while an algorithm the
    // provider doesn't offer is refused as a bad algorithm.
    EXPECT_FALSE(CryptGenKey(prov, CALG_AES_256, 128u << 16, &other));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_FALSE(CryptGenKey(prov, CALG_RC4, 0, &other));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

TEST_F(SessionKeyTest, EncryptSizeRulesAndBadInput)
{
    HCRYPTKEY key = importPlainKey(CALG_AES_128, pattern(16));
    DWORD length = 20;
    EXPECT_TRUE(CryptEncrypt(key, 0, TRUE, 0, nullptr, &length, 0));
    EXPECT_EQ(length, 32u);
    // One byte short of the 32 that 20 bytes of plain text need after padding.
    Bytes buffer(31);
    length = 20;
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &length, 31));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(length, 32u);

    // Without the final flag nothing is padded, so 20 bytes, one block and a quarter, can't be
    // processed.
    length = 20;
    EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, buffer.data(), &length, 31));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);

    Bytes cipher = encrypt(key, pattern(20));
    // Changing one cipher byte scrambles the whole last block, which holds 4 data bytes and 12
    // padding bytes. Key and text are fixed, so the outcome is the same on each run.
    cipher.back() ^= 0x5A; // spoils the padding block
    length = static_cast<DWORD>(cipher.size());
    EXPECT_FALSE(CryptDecrypt(key, 0, TRUE, 0, cipher.data(), &length));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);

    Bytes odd(15);
    length = 15;
    EXPECT_FALSE(CryptDecrypt(key, 0, TRUE, 0, odd.data(), &length));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
}

TEST_F(SessionKeyTest, DerivedKeysFollowTheHashValue)
{
    Bytes secret = pattern(64, 21);
    // SHA-256 is long enough for AES-256: the key is the hash value.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, secret.data(), 64, 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptDeriveKey(prov, CALG_AES_256, hash, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
    EXPECT_EQ(plainKey(key), reference::digest(EVP_sha256(), secret));
    CryptDestroyKey(key);
    CryptDestroyHash(hash);

    // SHA-1 is too short for 3DES: the value is stretched through the two padded hashes.
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, secret.data(), 64, 0));
    ASSERT_TRUE(CryptDeriveKey(prov, CALG_3DES, hash, CRYPT_EXPORTABLE, &key));
    Bytes value = reference::digest(EVP_sha1(), secret);
    Bytes expected;
    // The 20-byte SHA-1 value is XORed into the start of a 64-byte block of each pad byte and both
    // blocks are hashed. That gives 40 bytes, of which the first 24 become the key.
    for (unsigned char pad : {0x36, 0x5C}) {
        Bytes block(64, pad);
        for (size_t i = 0; i < value.size(); ++i)
            block[i] ^= value[i];
        Bytes part = reference::digest(EVP_sha1(), block);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    expected.resize(24);
    // The low bit is replaced so that each byte has an odd number of ones: 0x36 has four and
    // becomes 0x37, while 0x11 becomes 0x10.
    for (auto& b : expected) // DES keys carry odd parity
        b = static_cast<unsigned char>((b & 0xFE) | (__builtin_popcount(b & 0xFE) % 2 == 0 ? 1 : 0));
    EXPECT_EQ(plainKey(key), expected);
    CryptDestroyKey(key);
    CryptDestroyHash(hash);
}

TEST_F(SessionKeyTest, EncryptionCanHashThePlainText)
{
    HCRYPTKEY key = importPlainKey(CALG_AES_128, pattern(16, 2));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    Bytes plain = pattern(40, 3);
    Bytes data = plain;
    // Room for the padding: 40 bytes grow to 48. The hash must cover just the 40 plain bytes,
    // neither the padding nor the cipher text.
    data.resize(48);
    DWORD length = 40;
    ASSERT_TRUE(CryptEncrypt(key, hash, TRUE, 0, data.data(), &length, 48));
    EXPECT_EQ(hashValue(hash), reference::digest(EVP_sha1(), plain));
}

} // namespace

namespace {

TEST_F(SessionKeyTest, DuplicateKeyCarriesTheRunningState)
{
    Bytes raw = pattern(16, 30);
    HCRYPTKEY key = importPlainKey(CALG_AES_128, raw);
    Bytes plain = pattern(64, 31);
    Bytes expected = reference::cipher(EVP_aes_128_cbc(), raw, Bytes(16, 0), plain, true);
    // Two whole blocks without the final flag leave the key in mid-chain, so the copy has to take
    // over the last cipher block as well as the key bytes.
    Bytes head = encrypt(key, Bytes(plain.begin(), plain.begin() + 32), FALSE);
    HCRYPTKEY copy = 0;
    ASSERT_TRUE(CryptDuplicateKey(key, nullptr, 0, &copy));
    Bytes tail = encrypt(copy, Bytes(plain.begin() + 32, plain.end()));
    head.insert(head.end(), tail.begin(), tail.end());
    EXPECT_EQ(head, expected);
    // The original goes on from where it was, untouched by the copy.
    Bytes again = encrypt(key, Bytes(plain.begin() + 32, plain.end()));
    EXPECT_EQ(again, tail);
    CryptDestroyKey(copy);
}

TEST_F(SessionKeyTest, ContextsWorkSideBySideOnThreads)
{
    Bytes raw = pattern(32, 40);
    Bytes plain = pattern(4096, 41);
    Bytes expectedCipher = reference::cipher(EVP_aes_256_cbc(), raw, Bytes(16, 0), plain, true);
    Bytes expectedHash = reference::digest(EVP_sha256(), plain);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Each thread has its own context, key and hash; the shared inputs and expected values are
    // only read. Failures travel through a flag, and a thread counts as good only after all 20
    // rounds and the release succeed.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            HCRYPTPROV own = 0;
            if (!CryptAcquireContextA(&own, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
                return;
            bool ok = true;
            for (int round = 0; round < 20 && ok; ++round) {
                HCRYPTKEY key = importPlainKey(CALG_AES_256, raw, own);
                HCRYPTHASH hash = 0;
                ok = key && CryptCreateHash(own, CALG_SHA_256, 0, 0, &hash);
                Bytes data = plain;
                // 4096 is a multiple of 16, so padding adds a full block and the output is 4112
                // bytes.
                data.resize(plain.size() + 16);
                DWORD length = static_cast<DWORD>(plain.size());
                ok = ok && CryptEncrypt(key, hash, TRUE, 0, data.data(), &length, static_cast<DWORD>(data.size()));
                data.resize(length);
                BYTE value[32];
                DWORD size = sizeof value;
                ok = ok && data == expectedCipher && CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0) &&
                     Bytes(value, value + 32) == expectedHash;
                CryptDestroyHash(hash);
                CryptDestroyKey(key);
            }
            if (ok && CryptReleaseContext(own, 0))
                ++good;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 8);
}

} // namespace
