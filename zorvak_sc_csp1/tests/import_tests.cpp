// Key import and decryption on the card through the CryptoAPI front end: SIMPLEBLOBs made by
// OpenSSL with the card's public key, deciphered on the card after the PIN pad entry, then data
// decrypted with the imported AES-256 key.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "card_fixture.h"
#include "win/capi.h"
#include "win/errors.h"

using namespace win;
using namespace csp_test;

namespace {

// Wraps AES keys or handmade blocks in SIMPLEBLOBs, imports them under the card's exchange key and
// checks the decrypted data or the exact error. encryptForCard makes the ciphertext, simpleBlob
// puts a 12-byte header before it and reverses it, since OpenSSL writes big-endian and CryptoAPI
// expects little-endian, and import hands the blob to the provider. Imports that get as far as the
// card need a keypad entry queued beforehand.
Bytes simpleBlob(const Bytes& bigEndianCipher, ALG_ID sessionAlgId = CALG_AES_256, ALG_ID encryptingAlgId = CALG_RSA_KEYX)
{
    Bytes blob = {SIMPLEBLOB, 2, 0, 0};
    blob.resize(12);
    std::memcpy(blob.data() + 4, &sessionAlgId, 4);
    std::memcpy(blob.data() + 8, &encryptingAlgId, 4);
    blob.insert(blob.end(), bigEndianCipher.rbegin(), bigEndianCipher.rend());
    return blob;
}

class KeyImport : public CardTest {
protected:
    /// RSA encryption with the card's public key (RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING or
    /// RSA_NO_PADDING for a block of our own).
    Bytes encryptForCard(const Bytes& data, int padding)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_userKey.get(), nullptr);
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        // With RSA_NO_PADDING the data must be exactly as long as the modulus, 128 bytes for a
        // 1024-bit key.
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, padding), 1);
        size_t length = 0;
        // The null output only asks for the size; the second call encrypts.
        EVP_PKEY_encrypt(ctx, nullptr, &length, data.data(), data.size());
        Bytes out(length);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &length, data.data(), data.size()), 1);
        out.resize(length);
        EVP_PKEY_CTX_free(ctx);
        return out;
    }

    /// Imports the blob under the card's exchange key: 0 and the key, or the error.
    DWORD import(HCRYPTPROV prov, const Bytes& blob, DWORD flags, HCRYPTKEY* key)
    {
        HCRYPTKEY userKey = 0;
        EXPECT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &userKey));
        // The error is read before the key handle is destroyed, because CryptDestroyKey could
        // overwrite it.
        DWORD rc = CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), userKey, flags, key)
                       ? 0
                       : GetLastError();
        CryptDestroyKey(userKey);
        return rc;
    }
};

Bytes aesCbcEncrypt(const Bytes& key, const Bytes& plain)
{
    // The IV is zero because the tests set no KP_IV on the imported key, and CryptoAPI starts such
    // a key with a zero IV.
    unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
    // CBC padding adds 1 to 16 bytes, so one spare block is enough: 100 bytes become 112.
    Bytes out(plain.size() + 16);
    int length = 0;
    int last = 0;
    EVP_EncryptUpdate(ctx, out.data(), &length, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + length, &last);
    out.resize(static_cast<std::size_t>(length + last));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

struct Padding {
    const char* name;
    int opensslPadding;
    DWORD flags;
};

// Runs the same import once for each padding; the flags have to name the padding that OpenSSL
// used.
class KeyImportWithPadding : public KeyImport, public ::testing::WithParamInterface<Padding> {};

TEST_P(KeyImportWithPadding, TheImportedKeyDecryptsAes256Data)
{
    makeCard(2048);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u) << std::hex << GetLastError();
    Bytes aesKey(32);
    RAND_bytes(aesKey.data(), 32);
    const Bytes plain = pattern(100);
    Bytes data = aesCbcEncrypt(aesKey, plain);

    // Queued before the import, which asks for the PIN while it runs.
    keypad("pin 123456");
    HCRYPTKEY key = 0;
    ASSERT_EQ(import(prov, simpleBlob(encryptForCard(aesKey, GetParam().opensslPadding)), GetParam().flags, &key), 0u);
    DWORD length = static_cast<DWORD>(data.size());
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, data.data(), &length)) << std::hex << GetLastError();
    data.resize(length);
    EXPECT_EQ(data, plain);
    EXPECT_NE(readTrace().find("Decrypted key is 32 bytes long"), std::string::npos);
    CryptDestroyKey(key);
}

INSTANTIATE_TEST_SUITE_P(Blobs, KeyImportWithPadding,
                         ::testing::Values(Padding{"Pkcs1", RSA_PKCS1_PADDING, 0},
                                           Padding{"Oaep", RSA_PKCS1_OAEP_PADDING, CRYPT_OAEP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyImport, DecryptedBlocksWithBadPaddingAreRefused)
{
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const DWORD k = 128;
    // The filler 0x5A is not zero, so the only zero after the type byte is the separator. A
    // separator of 0 means none. The leading zero keeps the block numerically below the modulus,
    // which raw RSA requires.
    auto block = [&](BYTE type, DWORD separator) {
        Bytes b(k, 0x5A);
        b[0] = 0x00;
        b[1] = type;
        if (separator)
            b[separator] = 0x00;
        return b;
    };
    // With k = 128, a separator at k - 33 = 95 leaves bytes 96 to 127, a 32-byte key. Index 9 is
    // the last of the first eight padding bytes, and k - 4 = 124 would leave only three bytes of
    // message.
    struct Case {
        const char* name;
        Bytes em;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"valid: eight padding bytes, then a 32-byte key", block(2, k - 33), 0, 0},
        {"block type 1", block(1, k - 33), 0, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"a zero among the first eight padding bytes", block(2, 9), 0, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"no separator", block(2, 0), 0, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"separator too late", block(2, k - 4), 0, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"OAEP asked, block not OAEP", block(2, k - 33), CRYPT_OAEP, static_cast<DWORD>(NTE_BAD_ALGID)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The padding shows only after the card has deciphered the block, so the refused cases
        // need a PIN entry too.
        keypad("pin 123456");
        HCRYPTKEY key = 0;
        EXPECT_EQ(import(prov, simpleBlob(encryptForCard(c.em, RSA_NO_PADDING)), c.flags, &key), c.error);
        if (key)
            CryptDestroyKey(key);
    }
    // Every refusal returns NTE_BAD_ALGID, so only the trace tells which of the two checks was at
    // work.
    EXPECT_NE(readTrace().find("Decrypted block is not of PKCS#1 block type 2"), std::string::npos);
    EXPECT_NE(readTrace().find("KER_check_PKCS1_OAEP"), std::string::npos);
}

TEST_F(KeyImport, BlobsAreCheckedBeforeTheCardIsAsked)
{
    installContainerCertificate(kCardId, kCardId, "5000000000001");
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    // 12 bytes of header and 128 of ciphertext make the 140 bytes expected here. The ciphertext is
    // filler, as no case gets as far as deciphering it.
    Bytes good = simpleBlob(Bytes(128, 0x11));
    // Offset 0 is the blob type, 1 the version, and 9 lies in the encrypting algorithm, where 0x66
    // turns 0xA400 into 0x6600.
    auto changed = [&](std::size_t offset, BYTE value) {
        Bytes b = good;
        b[offset] = value;
        return b;
    };
    Bytes longer = good;
    longer.push_back(0);
    Bytes shorter(good.begin(), good.end() - 1);
    struct Case {
        const char* name;
        Bytes blob;
        DWORD error;
    } cases[] = {
        {"141 bytes", longer, static_cast<DWORD>(NTE_FAIL)},
        {"139 bytes", shorter, static_cast<DWORD>(NTE_FAIL)},
        {"only a part of the header", Bytes(good.begin(), good.begin() + 6), static_cast<DWORD>(NTE_FAIL)},
        {"version 3", changed(1, 3), static_cast<DWORD>(NTE_BAD_VER)},
        {"PUBLICKEYBLOB", changed(0, PUBLICKEYBLOB), static_cast<DWORD>(E_NOTIMPL)},
        {"type 3", changed(0, 3), static_cast<DWORD>(NTE_BAD_TYPE)},
        {"encrypted by another algorithm", changed(9, 0x66), static_cast<DWORD>(NTE_BAD_ALGID)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HCRYPTKEY key = 0;
        EXPECT_EQ(import(prov, c.blob, 0, &key), c.error);
    }
    EXPECT_NE(readTrace().find("Blob type 0x06 is not supported"), std::string::npos);

    // A session key is no import key.
    HCRYPTKEY session = 0;
    ASSERT_TRUE(CryptGenKey(prov, CALG_AES_256, 0, &session));
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportKey(prov, good.data(), static_cast<DWORD>(good.size()), session, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY));
    CryptDestroyKey(session);

    // A silent context cannot ask for the PIN.
    HCRYPTPROV silent = acquireCard(CRYPT_SILENT);
    ASSERT_NE(silent, 0u);
    // The blob is well formed, so it passes the checks above and stops only where the PIN would be
    // asked for.
    EXPECT_EQ(import(silent, good, 0, &key), static_cast<DWORD>(NTE_SILENT_CONTEXT));
}

} // namespace
