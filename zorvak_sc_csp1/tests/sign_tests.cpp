// Signing on the card through the CryptoAPI front end: the PIN entered on the scripted PIN pad,
// the card computing the signature, the result checked by OpenSSL with the card's certificate.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "card_fixture.h"
#include "win/capi.h"
#include <QWidget>

#include "win/dialoghost.h"
#include "win/errors.h"
#include "win/registry.h"

using namespace win;
using namespace csp_test;

namespace {

// Hashes data through CryptoAPI calls, has the card sign while a scripted pad answers the PIN
// prompt, and compares the outcome with OpenSSL or with an expected error code. The hash handle
// goes to the provider, while digestOf computes the same digest on its own, so a wrong hash on the
// provider's side cannot confirm itself. Where a PIN is needed, the script is set before signHash,
// because the prompt comes up inside that call. Hash handles are destroyed by the test that asked
// for them.
struct Algorithm {
    ALG_ID algId;
    const char* digestName;
};

// The id selects the provider's hash and the name selects OpenSSL's, so both halves of a pair must
// mean the same digest; a mismatch would show up as a signature that does not verify.
constexpr Algorithm kAlgorithms[] = {{CALG_SHA1, "SHA1"}, {CALG_SHA_256, "SHA256"}, {CALG_SHA_512, "SHA512"}};

// The buffer starts at OpenSSL's largest digest size and is cut to the length EVP_Digest reports,
// so SHA1 gives 20 bytes and SHA512 gives 64. The name must be one that EVP_get_digestbyname
// knows.
Bytes digestOf(const char* name, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_get_digestbyname(name), nullptr);
    out.resize(length);
    return out;
}

class Signing : public CardTest {
protected:
    // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. A failure here
    // is therefore recorded and the caller carries on with whatever handle came back. The caller
    // owns the handle and ends it with CryptDestroyHash.
    HCRYPTHASH hashOf(HCRYPTPROV prov, ALG_ID algId, const Bytes& data)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(prov, algId, 0, 0, &hash)) << std::hex << GetLastError();
        EXPECT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
        return hash;
    }
};

// Adds the key size in bits as a test parameter, read with GetParam, on top of the helpers of
// Signing.
class SigningWithKeySize : public Signing, public ::testing::WithParamInterface<int> {};

TEST_P(SigningWithKeySize, EveryHashIsSignedOnThePinPadAndVerifiesWithTheCertificate)
{
    makeCard(GetParam());
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u) << std::hex << GetLastError();
    for (const Algorithm& a : kAlgorithms) {
        SCOPED_TRACE(a.digestName);
        const Bytes data = pattern(1000, a.algId);
        HCRYPTHASH hash = hashOf(prov, a.algId, data);
        // Scripted once per signature: the loop stays on one context, yet every round supplies the
        // PIN again.
        keypad("pin 123456");
        Bytes signature;
        ASSERT_EQ(signHash(hash, signature), 0u);
        // An RSA signature is as long as the modulus: 1024 / 8 = 128 bytes, 2048 / 8 = 256 bytes.
        EXPECT_EQ(signature.size(), static_cast<std::size_t>(GetParam() / 8));
        EXPECT_TRUE(opensslVerifies(signature, digestOf(a.digestName, data), a.digestName));
        CryptDestroyHash(hash);
    }
    // Each signature was checked against the card's certificate before it was handed out.
    EXPECT_NE(readTrace().find("No need to refresh the client certificate"), std::string::npos);
    // A missing failure line would also be seen if the check had never run, which is why it is
    // paired with the expectation above that the certificate step left its line.
    EXPECT_EQ(readTrace().find("Auto-verif of output signature failed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cards, SigningWithKeySize, ::testing::Values(1024, 2048));

TEST_F(Signing, EveryListedHashGetsItsDigestInfoAndShaMd5NoPrefix)
{
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    struct Case {
        ALG_ID algId;
        std::size_t length;
        Bytes prefix;
    } cases[] = {
        {CALG_MD5, 16, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00,
                        0x04, 0x10}},
        {CALG_SHA_384, 48, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
                            0x05, 0x00, 0x04, 0x30}},
        {CALG_SSL3_SHAMD5, 36, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algId);
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(prov, c.algId, 0, 0, &hash)) << std::hex << GetLastError();
        const Bytes value = pattern(c.length, c.algId);
        // The call takes no length: the number of bytes read follows from the hash's algorithm, so
        // c.length must be exactly that digest size. Setting the value directly, without hashing
        // data, makes the signed block predictable byte by byte.
        ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, value.data(), 0)) << std::hex << GetLastError();
        keypad("pin 123456");
        Bytes signature;
        ASSERT_EQ(signHash(hash, signature), 0u);
        // The card's result, opened with the public key: 00 01 FF .. FF 00 prefix value.
        Bytes block(signature.rbegin(), signature.rend());
        Bytes opened(128);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_userKey.get(), nullptr);
        size_t openedLength = opened.size();
        ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
        // Without padding removal OpenSSL hands back the whole 128-byte block, so the padding
        // itself can be compared. The mode can only be set after the init call above.
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
        // block holds the signature back to front, because CryptoAPI delivers it with the lowest
        // byte first and OpenSSL reads the highest byte first.
        ASSERT_EQ(EVP_PKEY_verify_recover(ctx, opened.data(), &openedLength, block.data(), block.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        Bytes expected(128, 0xFF);
        expected[0] = 0x00;
        expected[1] = 0x01;
        const std::size_t tail = c.prefix.size() + c.length;
        // The zero byte sits right before the prefix. For MD5 the tail is 18 + 16 = 34, so it
        // lands at index 93; for SHA-384 it is 19 + 48 = 67, index 60; for the bare 36-byte value
        // it is index 91. The bytes from index 2 up to there stay 0xFF.
        expected[128 - tail - 1] = 0x00;
        std::copy(c.prefix.begin(), c.prefix.end(), expected.end() - tail);
        std::copy(value.begin(), value.end(), expected.end() - c.length);
        EXPECT_EQ(opened, expected);
        CryptDestroyHash(hash);
    }
}

TEST_F(Signing, TheDialogWaitsForTheCardToBeInserted)
{
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    // The context is acquired with the card present and outlives its removal, so signing starts on
    // an empty reader.
    removeCard();
    const Bytes data = pattern(50);
    HCRYPTHASH hash = hashOf(prov, CALG_SHA1, data);
    keypad("pin 123456");
    // The user inserts the card once the PIN dialog asks for it.
    ui::setShownHook([this](QWidget* w) {
        // Other widgets may be shown too, so the object name picks out the dialog that triggers
        // the insertion. It has to happen in the hook, since the test is held inside signHash at
        // that time.
        if (w->objectName() == "Auth_DlgBox") {
            processWorld().insertCard(m_reader, processWorld().cardPath("card"));
            m_inserted = true;
        }
    });
    Bytes signature;
    // EXPECT rather than ASSERT: an early return would skip the reset below and leave a hook that
    // captured this fixture.
    EXPECT_EQ(signHash(hash, signature), 0u);
    ui::setShownHook(nullptr);
    EXPECT_TRUE(opensslVerifies(signature, digestOf("SHA1", data), "SHA1"));
    CryptDestroyHash(hash);
}

TEST_F(Signing, SizeQueriesAndShortBuffersNeedNoDialogAndNoCard)
{
    struct Case {
        DWORD flags;
        bool buffer;
        DWORD bufferLength;
        DWORD error; // 0: TRUE
        DWORD length;
    } cases[] = {
        {0, false, 0, 0, 256},                              // size query
        {CRYPT_SILENT, false, 0, 0, 256},                   // also on a silent context
        {0, true, 255, ERROR_MORE_DATA, 256},               // a buffer one byte short
        {CRYPT_SILENT, true, 256, NTE_SILENT_CONTEXT, 0},   // a signature would need the PIN
    };
    // Only a certificate is installed and no card is made, so the 256 bytes reported must be found
    // without reading one.
    installContainerCertificate(kCardId, kCardId, "5000000000001");
    for (const Case& c : cases) {
        HCRYPTPROV prov = acquireCard(c.flags);
        ASSERT_NE(prov, 0u) << std::hex << GetLastError();
        HCRYPTHASH hash = hashOf(prov, CALG_SHA_256, pattern(10));
        // Larger than any length the cases claim, so the 255-byte case tests the stated length
        // while the memory behind it would still hold a full signature.
        Bytes buffer(300, 0);
        DWORD length = c.bufferLength;
        BOOL ok = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, c.buffer ? buffer.data() : nullptr, &length);
        EXPECT_EQ(ok, c.error == 0 ? TRUE : FALSE);
        // The last error means something only after a failure, so the successful size queries
        // leave it unchecked.
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(length, c.length);
        CryptDestroyHash(hash);
    }
}

TEST_F(Signing, AVerifyOnlyContextHasNoKeyToSignWith)
{
    HCRYPTPROV prov = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(prov, 0u);
    HCRYPTHASH hash = hashOf(prov, CALG_SHA1, pattern(10));
    Bytes signature;
    // No PIN was scripted: the refusal has to come without one. Hashing on the same context still
    // works.
    EXPECT_EQ(signHash(hash, signature), static_cast<DWORD>(NTE_NO_KEY));
    CryptDestroyHash(hash);
}

TEST_F(Signing, CancelOnThePinPadGivesErrorCancelled)
{
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    HCRYPTHASH hash = hashOf(prov, CALG_SHA1, pattern(10));
    keypad("cancel");
    Bytes signature;
    EXPECT_EQ(signHash(hash, signature), static_cast<DWORD>(ERROR_CANCELLED));
    CryptDestroyHash(hash);
}

TEST_F(Signing, AWrongPinIsRefusedAndTheNextTryWithTheRightOneSigns)
{
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const Bytes data = pattern(64);
    HCRYPTHASH hash = hashOf(prov, CALG_SHA_256, data);
    // The dialog keeps asking after a wrong PIN: the user then types the right one.
    keypad("pin 999999");
    // Both entries are queued before the single signHash below, so its success shows that the
    // retry happens within one call and the caller never sees the wrong PIN.
    keypad("pin 123456");
    Bytes signature;
    ASSERT_EQ(signHash(hash, signature), 0u);
    EXPECT_TRUE(opensslVerifies(signature, digestOf("SHA256", data), "SHA256"));
    EXPECT_NE(readTrace().find("PIN successfully verified"), std::string::npos);
    // The card counted the wrong PIN: four tries left.
    EXPECT_NE(readTrace().find("SW bytes are 0x63 C4"), std::string::npos);
    CryptDestroyHash(hash);
}

TEST_F(Signing, NoAutoGetCertTurnsTheCertificateStepAndTheCheckOff)
{
    HKEY key = nullptr;
    // The setting is written before the card is made and the context acquired, so it is in place
    // for everything the provider does in this test.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(key, "NoAutoGetCert", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    RegCloseKey(key);
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const Bytes data = pattern(20);
    HCRYPTHASH hash = hashOf(prov, CALG_SHA1, data);
    keypad("pin 123456");
    Bytes signature;
    ASSERT_EQ(signHash(hash, signature), 0u);
    EXPECT_TRUE(opensslVerifies(signature, digestOf("SHA1", data), "SHA1"));
    // The text leaves out the leading "No need to", so it would match that line as well as one
    // reporting an actual refresh; neither may appear.
    EXPECT_EQ(readTrace().find("refresh the client certificate"), std::string::npos);
    CryptDestroyHash(hash);
}

} // namespace
