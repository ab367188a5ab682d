/*
 * Tests the provider's RSA side against OpenSSL: key pairs, key blobs, wrapped session keys and
 * signatures. Keys and signatures pass between the two as blobs or raw bytes, so one side checks
 * what the other produced. CryptoAPI stores RSA numbers with the low byte first and OpenSSL with
 * the high byte first, so results are reversed where they cross over. Tests that call
 * `makeExchangePair` get a key pair in `pair` and OpenSSL's copy of the public half in
 * `publicKey`, and must call it before they use either.
 */
#include "openssl_reference.h"
#include "soft_provider_fixture.h"

using namespace win;
using namespace softcsp_test;

namespace {

// Lets unique_ptr release OpenSSL keys, so a test that stops at a failed ASSERT does not leak
// them.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Exports in two calls, one for the size and one for the bytes. `wrap` is 0 for public and private
// key blobs and names the RSA key that encrypts a SIMPLEBLOB.
Bytes exportBlob(HCRYPTKEY key, DWORD type, HCRYPTKEY wrap = 0, DWORD flags = 0)
{
    DWORD size = 0;
    EXPECT_TRUE(CryptExportKey(key, wrap, type, flags, nullptr, &size)) << std::hex << GetLastError();
    Bytes blob(size);
    EXPECT_TRUE(CryptExportKey(key, wrap, type, flags, blob.data(), &size)) << std::hex << GetLastError();
    blob.resize(size);
    return blob;
}

// Builds a wrapped session key blob: 8 bytes of header, 4 bytes naming the wrapping algorithm,
// then the RSA result turned to little-endian. For a 1024-bit key that is 8 + 4 + 128 = 140 bytes.
Bytes simpleBlob(ALG_ID sessionAlg, ALG_ID wrapAlg, const Bytes& bigEndianCipher)
{
    BLOBHEADER header{SIMPLEBLOB, CUR_BLOB_VERSION, 0, sessionAlg};
    Bytes blob(reinterpret_cast<unsigned char*>(&header), reinterpret_cast<unsigned char*>(&header) + 8);
    blob.insert(blob.end(), reinterpret_cast<unsigned char*>(&wrapAlg), reinterpret_cast<unsigned char*>(&wrapAlg) + 4);
    Bytes little = reference::reversed(bigEndianCipher);
    blob.insert(blob.end(), little.begin(), little.end());
    return blob;
}

class RsaTest : public SoftProviderTest {
protected:
    /// An exchange key pair of the context and OpenSSL's view of its public half.
    void makeExchangePair(DWORD bits)
    {
        // The upper 16 bits of the flags carry the key length and the lower ones the options, so
        // 2048 becomes 2048 << 16. CRYPT_EXPORTABLE is needed by the tests that export the private
        // half.
        ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, (bits << 16) | CRYPT_EXPORTABLE, &pair))
            << std::hex << GetLastError();
        // OpenSSL's key is built from the exported blob, so whatever is encrypted with it later
        // also depends on that blob being right.
        publicKey.reset(reference::fromPublicKeyBlob(exportBlob(pair, PUBLICKEYBLOB)));
        ASSERT_TRUE(publicKey);
    }

    HCRYPTKEY pair = 0;
    Pkey publicKey;
};

TEST_F(RsaTest, GeneratedPairHasTheAskedLengthAndItsPublicBlob)
{
    makeExchangePair(2048);
    DWORD bits = 0, size = sizeof bits;
    ASSERT_TRUE(CryptGetKeyParam(pair, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0));
    EXPECT_EQ(bits, 2048u);
    Bytes blob = exportBlob(pair, PUBLICKEYBLOB);
    // 8 bytes of header and 12 of RSAPUBKEY come before the modulus of 2048 / 8 = 256 bytes.
    ASSERT_EQ(blob.size(), 20u + 256u);
    BLOBHEADER header;
    RSAPUBKEY rsa;
    std::memcpy(&header, blob.data(), 8);
    std::memcpy(&rsa, blob.data() + 8, 12);
    EXPECT_EQ(header.bType, PUBLICKEYBLOB);
    EXPECT_EQ(header.aiKeyAlg, CALG_RSA_KEYX);
    EXPECT_EQ(rsa.magic, RSA1_MAGIC);
    EXPECT_EQ(rsa.bitlen, 2048u);
    EXPECT_EQ(rsa.pubexp, 65537u);
    EXPECT_EQ(EVP_PKEY_get_bits(publicKey.get()), 2048);
}

TEST_F(RsaTest, SimpleBlobsWrappedByOpenSslGiveTheSessionKeyBack)
{
    makeExchangePair(1024);
    // 32 bytes is the key length of AES-256, the algorithm named in the blob below.
    Bytes sessionKey = pattern(32, 40);
    for (bool oaep : {true, false}) {
        SCOPED_TRACE(oaep ? "OAEP" : "PKCS#1 v1.5");
        // The padding chosen here has to match the CRYPT_OAEP flag of the import: with the flag
        // for OAEP, without it for PKCS#1 v1.5.
        Bytes cipher = reference::rsaEncrypt(publicKey.get(), sessionKey,
                                             oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING);
        Bytes blob = simpleBlob(CALG_AES_256, CALG_RSA_KEYX, cipher);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), pair,
                                   (oaep ? CRYPT_OAEP : 0) | CRYPT_EXPORTABLE, &key))
            << std::hex << GetLastError();
        EXPECT_EQ(plainKey(key), sessionKey);
        CryptDestroyKey(key);

        // Unwrapped with the other padding, the blob does not open.
        EXPECT_FALSE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), pair,
                                    oaep ? 0 : CRYPT_OAEP, &key));
        EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    }
}

TEST_F(RsaTest, SimpleBlobExportedHereOpensInAnotherContext)
{
    makeExchangePair(1024);
    HCRYPTPROV other = 0;
    ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    // Moving the private half needs an exportable pair, which `makeExchangePair` asks for. The
    // copy in `other` is imported without that flag, and unwrapping with it works all the same.
    Bytes privateBlob = exportBlob(pair, PRIVATEKEYBLOB);
    HCRYPTKEY otherPair = 0;
    ASSERT_TRUE(CryptImportKey(other, privateBlob.data(), static_cast<DWORD>(privateBlob.size()), 0, 0, &otherPair));

    HCRYPTKEY session = importPlainKey(CALG_3DES, pattern(24, 8));
    Bytes blob = exportBlob(session, SIMPLEBLOB, pair, CRYPT_OAEP);
    // The RSA result is as long as the modulus whatever the length of the wrapped key, so 24 bytes
    // of 3DES key become 128 after the 12 bytes in front.
    ASSERT_EQ(blob.size(), 12u + 128u);
    HCRYPTKEY unwrapped = 0;
    ASSERT_TRUE(CryptImportKey(other, blob.data(), static_cast<DWORD>(blob.size()), otherPair,
                               CRYPT_OAEP | CRYPT_EXPORTABLE, &unwrapped))
        << std::hex << GetLastError();
    EXPECT_EQ(plainKey(unwrapped), pattern(24, 8));
    // `otherPair` and `unwrapped` belong to this context and end with it.
    EXPECT_TRUE(CryptReleaseContext(other, 0));
}

TEST_F(RsaTest, ReimportUnderATemporaryPairAsTheCardProviderDoesIt)
{
    // A plain session key encrypted with a temporary pair and imported from there.
    Bytes sessionKey = pattern(16, 50);
    HCRYPTKEY temporary = 0;
    ASSERT_TRUE(CryptGenKey(prov, CALG_RSA_KEYX, 1024u << 16, &temporary));
    // CryptEncrypt works in place and the result is longer than the input: 16 bytes go in and 128
    // come out, so the buffer must be larger than the session key.
    Bytes buffer(256);
    std::copy(sessionKey.begin(), sessionKey.end(), buffer.begin());
    DWORD length = 16;
    ASSERT_TRUE(CryptEncrypt(temporary, 0, TRUE, 0, buffer.data(), &length, 256)) << std::hex << GetLastError();
    ASSERT_EQ(length, 128u);
    BLOBHEADER header{SIMPLEBLOB, CUR_BLOB_VERSION, 0, CALG_AES_128};
    ALG_ID wrapAlg = CALG_RSA_SIGN; // as the peer's blob said; the unwrapping key is what counts
    Bytes blob(reinterpret_cast<unsigned char*>(&header), reinterpret_cast<unsigned char*>(&header) + 8);
    blob.insert(blob.end(), reinterpret_cast<unsigned char*>(&wrapAlg), reinterpret_cast<unsigned char*>(&wrapAlg) + 4);
    // The result of CryptEncrypt is already little-endian, so it is appended as it is, while
    // `simpleBlob` has to reverse what OpenSSL returns.
    blob.insert(blob.end(), buffer.begin(), buffer.begin() + length);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), temporary, 0, &key))
        << std::hex << GetLastError();
    // The session key must go on working without the pair that unwrapped it; the decryption below
    // runs after the pair is gone.
    CryptDestroyKey(temporary);

    Bytes iv = pattern(16, 51);
    Bytes plain = pattern(70, 52);
    // 70 bytes are padded with 10 more to 80, five AES blocks.
    Bytes cipher = reference::cipher(EVP_aes_128_cbc(), sessionKey, iv, plain, true);
    ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
    DWORD size = static_cast<DWORD>(cipher.size());
    // TRUE marks the last part of the message, so the padding is checked and removed and `size`
    // drops from 80 to 70.
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, cipher.data(), &size));
    cipher.resize(size);
    EXPECT_EQ(cipher, plain);
}

TEST_F(RsaTest, VerifiesOpenSslSignaturesGivenLittleEndian)
{
    Pkey signer(reference::generateRsa(2048));
    // The pair stays with OpenSSL, and the provider receives just the public half, marked as a
    // signature key.
    Bytes publicBlob = reference::publicKeyBlob(signer.get(), CALG_RSA_SIGN);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportKey(prov, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), 0, 0, &key))
        << std::hex << GetLastError();
    Bytes message = pattern(300, 60);
    struct Case {
        ALG_ID alg;
        const EVP_MD* (*md)();
    } cases[] = {{CALG_SHA_256, &EVP_sha256}, {CALG_SHA1, &EVP_sha1}, {CALG_SHA_384, &EVP_sha384},
                 {CALG_SHA_512, &EVP_sha512}, {CALG_MD5, &EVP_md5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        // OpenSSL signs with the high byte first and CryptVerifySignature expects the low byte
        // first.
        Bytes signature = reference::reversed(reference::rsaSign(signer.get(), c.md(), message));
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(prov, c.alg, 0, 0, &hash));
        ASSERT_TRUE(CryptHashData(hash, message.data(), static_cast<DWORD>(message.size()), 0));
        EXPECT_TRUE(CryptVerifySignatureA(hash, signature.data(), static_cast<DWORD>(signature.size()), key, nullptr, 0))
            << std::hex << GetLastError();
        // One flipped bit must be enough for a refusal. The same hash handle serves several
        // verifications, so verifying has to leave its value usable.
        signature[10] ^= 1;
        EXPECT_FALSE(CryptVerifySignatureA(hash, signature.data(), static_cast<DWORD>(signature.size()), key, nullptr, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
        EXPECT_FALSE(CryptVerifySignatureA(hash, signature.data(), 255, key, nullptr, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
        CryptDestroyHash(hash);
    }

    // Without the hash OID the signature carries the bare hash value.
    Bytes value = reference::digest(EVP_sha1(), message);
    // With a null digest, rsaSign pads the 20 bytes of the SHA-1 value without the algorithm
    // identifier in front.
    Bytes signature = reference::reversed(reference::rsaSign(signer.get(), nullptr, value));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    // The value is set directly and no data is hashed, so the verification works on exactly the
    // bytes that were signed.
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, value.data(), 0));
    EXPECT_TRUE(CryptVerifySignatureW(hash, signature.data(), 256, key, nullptr, CRYPT_NOHASHOID));
    // The same signature fails without CRYPT_NOHASHOID, because the identifier is then expected in
    // the padding and is not there.
    EXPECT_FALSE(CryptVerifySignatureW(hash, signature.data(), 256, key, nullptr, 0));
    CryptDestroyHash(hash);
}

TEST_F(RsaTest, SignsWithItsPairAndOpenSslAgrees)
{
    Bytes message = pattern(500, 70);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, message.data(), 500, 0));
    DWORD size = 0;
    // The context has no signature pair yet, so even asking for the size fails.
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);

    HCRYPTKEY signingPair = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &signingPair));
    // With a pair present the size query succeeds and gives the modulus length, 1024 / 8 = 128.
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &size));
    EXPECT_EQ(size, 128u);
    Bytes signature(size);
    // A separate variable takes the short length, because the failing call overwrites it with 128.
    // `size` keeps its value for the real call.
    DWORD small = 100;
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature.data(), &small));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(small, 128u);
    // The description does not enter the signature: it verifies below with no description given,
    // and OpenSSL accepts it over the message alone.
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, "description", 0, signature.data(), &size))
        << std::hex << GetLastError();

    HCRYPTKEY userKey = 0;
    // This handle comes from the context and not from `signingPair`, so the checks below show that
    // both lead to the same pair.
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &userKey));
    EXPECT_TRUE(CryptVerifySignatureA(hash, signature.data(), size, userKey, nullptr, 0));
    Pkey publicKey(reference::fromPublicKeyBlob(exportBlob(userKey, PUBLICKEYBLOB)));
    EXPECT_TRUE(reference::rsaVerify(publicKey.get(), EVP_sha256(), message, reference::reversed(signature)));
    CryptDestroyHash(hash);
}

TEST_F(RsaTest, PrivateBlobRoundTripAndExportRules)
{
    HCRYPTKEY fixed = 0;
    // Generated without CRYPT_EXPORTABLE, so the private half must not leave the provider, not
    // even as a size query.
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &fixed));
    DWORD size = 0;
    EXPECT_FALSE(CryptExportKey(fixed, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);

    makeExchangePair(1024);
    Bytes blob = exportBlob(pair, PRIVATEKEYBLOB);
    // After the 20 bytes in front come the modulus with 128 bytes, five numbers of half that
    // length (the two primes, their two exponents and the coefficient) and the private exponent
    // with 128, 596 bytes in total.
    EXPECT_EQ(blob.size(), 20u + 128u + 5u * 64u + 128u);
    HCRYPTPROV other = 0;
    ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(CryptImportKey(other, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE, &imported));
    // Equal bytes mean that none of the numbers changed on the way in and out. The import asked
    // for CRYPT_EXPORTABLE, without which this second export would be refused.
    EXPECT_EQ(exportBlob(imported, PRIVATEKEYBLOB), blob);

    // What OpenSSL wraps for the pair opens with the copy.
    Bytes cipher = reference::rsaEncrypt(publicKey.get(), pattern(16, 3), RSA_PKCS1_PADDING);
    Bytes simple = simpleBlob(CALG_AES_128, CALG_RSA_KEYX, cipher);
    HCRYPTKEY session = 0;
    // No unwrapping key is named, so the context's own exchange pair is used, which is the one
    // just imported.
    ASSERT_TRUE(CryptImportKey(other, simple.data(), static_cast<DWORD>(simple.size()), 0, CRYPT_EXPORTABLE, &session))
        << std::hex << GetLastError();
    EXPECT_EQ(plainKey(session), pattern(16, 3));
    EXPECT_TRUE(CryptReleaseContext(other, 0));
}

TEST_F(RsaTest, MalformedBlobsAreRefused)
{
    makeExchangePair(1024);
    Bytes good = simpleBlob(CALG_AES_256, CALG_RSA_KEYX,
                            reference::rsaEncrypt(publicKey.get(), pattern(32), RSA_PKCS1_PADDING));
    // A case overwrites one byte of a valid blob. Offset 0 is the blob type and 1 the version; 4
    // is the low byte of the session algorithm, and 9 lies in the wrapping algorithm that starts
    // at 8.
    struct Case {
        const char* what;
        size_t offset;
        unsigned char value;
        DWORD error;
    } cases[] = {
        {"version", 1, 3, NTE_BAD_VER},
        {"blob type", 0, 3, NTE_BAD_TYPE},
        {"session algorithm", 4, 0x20, NTE_BAD_ALGID},
        {"wrapping algorithm", 9, 0x11, NTE_BAD_ALGID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps the damage to one byte, so the error code belongs to
        // that field.
        Bytes blob = good;
        blob[c.offset] = c.value;
        HCRYPTKEY key = 0;
        EXPECT_FALSE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), pair, 0, &key));
        EXPECT_EQ(GetLastError(), c.error);
    }
    HCRYPTKEY key = 0;
    // One byte is missing from the 128 of the RSA result. The next call passes 5 bytes, less than
    // the header alone.
    EXPECT_FALSE(CryptImportKey(prov, good.data(), static_cast<DWORD>(good.size() - 1), pair, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    EXPECT_FALSE(CryptImportKey(prov, good.data(), 5, pair, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    // A session key of the wrong length for its algorithm.
    Bytes shortKey = simpleBlob(CALG_AES_256, CALG_RSA_KEYX,
                                reference::rsaEncrypt(publicKey.get(), pattern(16), RSA_PKCS1_PADDING));
    EXPECT_FALSE(CryptImportKey(prov, shortKey.data(), static_cast<DWORD>(shortKey.size()), pair, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
}

} // namespace
