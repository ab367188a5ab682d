/*
 * Checks the signed request text that BuildGetCertRequest produces, character for character, and
 * the code and log line of its failures. The fixture supplies a fixed clock, a zeroed card with a
 * CA certificate and a signing key, while callbacks supply the signature and the [VKT] text.
 * checkEnvelope recomputes the hash over the expected body and verifies the signature with the
 * same key. Two tests call BuildSecurityInfo alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <string>

#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "test_pki.h"
#include "win/time.h"
#include "zorvak/gc_message.h"
#include "zorvak/regclient_utils.h"

using namespace win;

namespace {

std::string b64(const void* data, size_t length)
{
    std::string out(length * 2 + 4, '\0');
    int n = sec_b64_encode_buff(static_cast<const unsigned char*>(data), static_cast<int>(length), out.data(),
                                static_cast<int>(out.size()));
    // A negative result would become a huge size and make resize throw, so a failed encoding
    // cannot pass as text.
    out.resize(static_cast<size_t>(n));
    return out;
}

// Signs the digest as PKCS#1 v1.5 with the SHA-1 DigestInfo, the way the card does.
bool signWithKey(void* context, const BYTE* digest, DWORD length, const GcLogHandler*, BYTE** out, DWORD* outLength)
{
    auto* key = static_cast<EVP_PKEY*>(context);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t sigLength = 0;
    // Setting SHA-1 as the signature digest makes OpenSSL wrap the 20 bytes in a DigestInfo;
    // without it the bare digest would be padded and the verification in checkEnvelope would fail.
    // The call with a null buffer just asks for the size.
    bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
              EVP_PKEY_sign(ctx, nullptr, &sigLength, digest, length) == 1;
    *out = static_cast<BYTE*>(std::malloc(sigLength));
    // Runs only after a good setup, because sigLength is otherwise not a usable size. The buffer
    // passes to the code that called back.
    ok = ok && EVP_PKEY_sign(ctx, *out, &sigLength, digest, length) == 1;
    *outLength = static_cast<DWORD>(sigLength);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Leaves both outputs untouched, so the builder cannot rely on them after false.
bool failingSign(void*, const BYTE*, DWORD, const GcLogHandler*, BYTE**, DWORD*) { return false; }

// The context is the [VKT] text itself; it is copied because the receiver could not free a string
// literal.
int vktBuilder(void* context, const GCCardDataStruct*, const GcLogHandler*, char** out)
{
    *out = strdup(static_cast<const char*>(context));
    return 0;
}

// The code has to come through unchanged: BuildGetCertRequest is expected to return -2055 as well.
int failingVktBuilder(void*, const GCCardDataStruct*, const GcLogHandler*, char** out)
{
    *out = nullptr;
    return -2055;
}

class RequestWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The third field is the day of the week, so the date 2026, 3, 4 and the time 5, 6, 7 give
        // DATE_SIGNED=20260304050607.
        SYSTEMTIME t{2026, 3, 0, 4, 5, 6, 7, 0};
        clock.set(t);
        setClock(&clock);
        // Has to come before the certificate is stored. Zeroing leaves the ids empty and the
        // modulus length 0, which the anonymous request builds on.
        std::memset(&card, 0, sizeof card);
        caKey = testpki::rsaKey(2048, 1);
        // release() gives the certificate to the card, and TearDown frees it through
        // ReleaseGCCardDataStruct.
        card.caCertificate = testpki::makeCert({.commonName = "Card CA"}, caKey.get(), nullptr, nullptr).release();
        // 1024 bits make a signature of 128 bytes, the length that checkEnvelope demands.
        signingKey = testpki::rsaKey(1024, 2);
    }
    void TearDown() override
    {
        ReleaseGCCardDataStruct(&card);
        // The clock is a member of the fixture, so the pointer to it has to go before the fixture
        // is destroyed.
        setClock(nullptr);
    }

    std::string caCertBase64()
    {
        auto der = testpki::der(card.caCertificate);
        return b64(der.data(), der.size());
    }

    // Splits the request into envelope values and body, checking the envelope's own layout.
    void checkEnvelope(const std::string& request, const std::string& body)
    {
        unsigned char digest[20];
        SHA1(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
        const std::string head = "[SECURITY]\r\nRES_HASH=" + b64(digest, 20) + "\r\nRES_SIGN=";
        // An ASSERT that fails here leaves only this helper; the calling test goes on.
        ASSERT_EQ(request.compare(0, head.size(), head), 0) << request;
        // The first blank line after the head ends the signature; the 4 skipped below are its two
        // CR LF pairs.
        size_t sigEnd = request.find("\r\n\r\n", head.size());
        ASSERT_NE(sigEnd, std::string::npos);
        EXPECT_EQ(request.substr(sigEnd + 4), body);
        std::string sigText = request.substr(head.size(), sigEnd - head.size());
        unsigned char sig[512];
        int sigLength = sec_b64_decode_buff(sigText.data(), static_cast<int>(sigText.size()), sig, sizeof sig);
        ASSERT_EQ(sigLength, 128);
        // the signature verifies as an RSA SHA-1 signature of the body
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, signingKey.get());
        EXPECT_EQ(EVP_DigestVerify(ctx, sig, static_cast<size_t>(sigLength),
                                   reinterpret_cast<const unsigned char*>(body.data()), body.size()),
                  1);
        EVP_MD_CTX_free(ctx);
    }

    ManualClock clock;
    GCCardDataStruct card;
    testpki::Key caKey;
    testpki::Key signingKey;
};

TEST_F(RequestWriter, CardRequestHasTheExactLayout)
{
    std::strcpy(card.userId, "1234567890123");
    std::strcpy(card.cardId, "ABCDEF012345");
    // Written as PK_MOD=0AFF007B: two upper-case digits per byte, with the leading zero of 0A and
    // the whole 00 byte kept.
    card.cardModulusLength = 4;
    card.cardModulus[0] = 0x0A;
    card.cardModulus[1] = 0xFF;
    card.cardModulus[2] = 0x00;
    card.cardModulus[3] = 0x7b;
    GcInfoBuilder info{vktBuilder, const_cast<char*>("OSDETAILS=Linux\r\nCOMPUTERNAME=HOST")};
    char* request = nullptr;
    size_t length = 0;
    ASSERT_EQ(BuildGetCertRequest(&card, &info, "A01", "H01", "S02", true, 1, signWithKey, signingKey.get(), nullptr,
                                  &request, &length),
              0);
    std::string text(request, length);
    // Proves that the text ends with a NUL that length does not count, and that none lies inside
    // it.
    EXPECT_EQ(std::strlen(request), length);
    std::free(request);

    // Sections are parted by one blank line, and the text ends without a line end.
    const std::string body = "[SECURITY_INFO]\r\n"
                             "VERSION=2\r\n"
                             "ALGO_ASCII=A01\r\n"
                             "ALGO_HASH=H01\r\n"
                             "ALGO_SIGN=S02\r\n"
                             "SIGN_USERID=1234567890123\r\n"
                             "SIGN_TOKENID=ABCDEF012345\r\n"
                             "DATE_SIGNED=20260304050607\r\n"
                             "CA_CERT=" +
                             caCertBase64() +
                             "\r\n"
                             "PK_MOD=0AFF007B\r\n"
                             "\r\n"
                             "[REQUEST]\r\n"
                             "CERTIFICATE=1\r\n"
                             "EMERGENCY=1\r\n"
                             "\r\n"
                             "[VKT]\r\n"
                             "OSDETAILS=Linux\r\n"
                             "COMPUTERNAME=HOST";
    checkEnvelope(text, body);
}

TEST_F(RequestWriter, AnonymousRequestHasNoUserIdNorModulus)
{
    std::strcpy(card.cardId, "ABCDEF012345");
    // The same card is used twice, so building must not change what is written from it.
    for (bool withInfo : {true, false}) {
        GcInfoBuilder info{vktBuilder, const_cast<char*>("OSDETAILS=Linux")};
        char* request = nullptr;
        size_t length = 0;
        ASSERT_EQ(BuildGetCertRequest(&card, &info, "A01", "H01", "S02", withInfo, 0, signWithKey, signingKey.get(),
                                      nullptr, &request, &length),
                  0);
        std::string text(request, length);
        std::free(request);
        std::string body = "[SECURITY_INFO]\r\nVERSION=2\r\nALGO_ASCII=A01\r\nALGO_HASH=H01\r\nALGO_SIGN=S02\r\n"
                           "SIGN_TOKENID=ABCDEF012345\r\nDATE_SIGNED=20260304050607\r\nCA_CERT=" +
                           caCertBase64() + "\r\n\r\n[REQUEST]\r\nCERTIFICATE=1\r\nEMERGENCY=0";
        // Without the facts, the blank line that would precede [VKT] goes as well.
        if (withInfo)
            body += "\r\n\r\n[VKT]\r\nOSDETAILS=Linux";
        checkEnvelope(text, body);
    }
}

TEST_F(RequestWriter, MissingCaCertificateIsWrittenAsUnknown)
{
    X509_free(card.caCertificate);
    // Stops TearDown from freeing the certificate a second time.
    card.caCertificate = nullptr;
    char* info = nullptr;
    ASSERT_EQ(BuildSecurityInfo(&card, "A01", "H01", "S02", nullptr, &info), 0);
    EXPECT_STREQ(info, "VERSION=2\r\nALGO_ASCII=A01\r\nALGO_HASH=H01\r\nALGO_SIGN=S02\r\n"
                       "DATE_SIGNED=20260304050607\r\nCA_CERT=UNKNOWN");
    std::free(info);
}

TEST_F(RequestWriter, RefusesASecurityInformationTooLongForItsBuffer)
{
    X509_free(card.caCertificate);
    testpki::CertSpec spec;
    spec.commonName = "Card CA";
    testpki::Bytes big = {0x04, 0x82, 0x1B, 0x58}; // an OCTET STRING of 7000 bytes
    // The count has to match the length in the header, 0x1B58 = 7000. Base64 turns these bytes
    // into more than 9300 characters.
    big.resize(big.size() + 7000, 0x41);
    spec.extensions = {{"1.2.3.4", "", big}};
    card.caCertificate = testpki::makeCert(spec, caKey.get(), nullptr, nullptr).release();
    // A non-null start value shows whether the failing call really sets the pointer to null.
    char* info = reinterpret_cast<char*>(1);
    EXPECT_EQ(BuildSecurityInfo(&card, "A01", "H01", "S02", nullptr, &info), GC_ERR_CA_ENCODE);
    EXPECT_EQ(info, nullptr);
}

struct FailureCase {
    const char* name;
    const char* hashCode;
    const char* signCode;
    GcSignCallback sign;
    int (*vkt)(void*, const GCCardDataStruct*, const GcLogHandler*, char**);
    int expected;
    const char* line;
};

TEST_F(RequestWriter, FailuresReturnTheirCodeAndNoText)
{
    const FailureCase cases[] = {
        {"unknown hash", "H02", "S02", signWithKey, vktBuilder, GC_ERR_ALGO, "Algorithm not supported. H02"},
        {"md5 hash", "H??", "S02", signWithKey, vktBuilder, GC_ERR_HASH, "Error -2147467263 from LibeayHashInit."},
        {"unknown signature", "H01", "S01", signWithKey, vktBuilder, GC_ERR_ALGO, "Algorithm not supported: S01"},
        {"signing fails", "H01", "S02", failingSign, vktBuilder, GC_ERR_SIGN_CALLBACK,
         "The GetCert signature callback function has failed"},
        {"facts fail", "H01", "S02", signWithKey, failingVktBuilder, -2055, "BuildInfo returned -2055"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        GcLogHandler log{[](void* u, const char* t, int) { static_cast<std::vector<std::string>*>(u)->push_back(t); },
                         &lines};
        GcInfoBuilder info{c.vkt, const_cast<char*>("A=1")};
        char* request = reinterpret_cast<char*>(1);
        EXPECT_EQ(BuildGetCertRequest(&card, &info, "A01", c.hashCode, c.signCode, true, 0, c.sign, signingKey.get(),
                                      &log, &request, nullptr),
                  c.expected)
            << c.name;
        EXPECT_EQ(request, nullptr) << c.name;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
    }
}

} // namespace
