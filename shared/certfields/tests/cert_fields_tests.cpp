/*
 * Checks the certificate field helpers against certificates built in memory by testpki, where each
 * spec sets just the fields that the test is about. A shared cert() helper signs them all with one
 * key. Besides the plain successes, the tests fix the edges of each contract: outputs left alone
 * on failure, the exact buffer size that still fits, and extensions that are present but of the
 * wrong form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_pki.h"
#include "zorvak/cert_fields.h"

namespace {

testpki::Cert cert(testpki::CertSpec spec)
{
    // Made on the first call and kept for all later certificates; no test here needs two different
    // keys.
    static testpki::Key key = testpki::rsaKey(1024, 20);
    return testpki::makeCert(spec, key.get(), nullptr, nullptr);
}

TEST(CertFields, DecodesAndLogsWhatTheLibraryRefused)
{
    auto original = cert({.commonName = "Decoded"});
    auto der = testpki::der(original.get());
    X509* out = nullptr;
    ASSERT_EQ(DecodeCertificateLogged(der.data(), static_cast<win::DWORD>(der.size()), nullptr, &out), 1);
    EXPECT_EQ(X509_cmp(out, original.get()), 0);
    X509_free(out);

    std::vector<std::pair<int, std::string>> lines;
    // A lambda without captures converts to the plain function pointer of the handler, so the
    // vector has to travel through the user data pointer.
    GcLogHandler log{[](void* u, const char* t, int level) {
                         static_cast<std::vector<std::pair<int, std::string>>*>(u)->emplace_back(level, t);
                     },
                     &lines};
    // A marker that is never dereferenced: finding it unchanged after the failure proves that *out
    // was not written.
    out = reinterpret_cast<X509*>(0x1);
    // Ten bytes cut the certificate short, so d2i_X509 fails and leaves at least one error for the
    // second log line.
    ASSERT_EQ(DecodeCertificateLogged(der.data(), 10, &log, &out), 0);
    EXPECT_EQ(out, reinterpret_cast<X509*>(0x1));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(3, std::string("NULL pointer returned by d2i_X509")));
    EXPECT_EQ(lines[1].first, 3);
}

TEST(CertFields, FindsKeyPurposesKnownOrNot)
{
    auto none = cert({});
    auto some = cert({.extensions = {{"extendedKeyUsage", "clientAuth,1.3.6.1.4.1.32473.1.5"}}});
    auto other = cert({.extensions = {{"extendedKeyUsage", "serverAuth"}}});
    auto broken = cert({.extensions = {{"2.5.29.37", "", {0x04, 0x01, 0x00}}}});
    struct Case {
        X509* c;
        const char* oid;
        int expected;
    } cases[] = {
        {none.get(), "1.3.6.1.5.5.7.3.2", 1},
        {some.get(), "1.3.6.1.5.5.7.3.2", 0},       // known to the library as clientAuth
        {some.get(), "1.3.6.1.4.1.32473.1.5", 0},   // registered on first use
        {some.get(), "1.3.6.1.4.1.32473.1.5", 0},   // and found from then on
        {other.get(), "1.3.6.1.4.1.32473.1.5", 3},
        {broken.get(), "1.3.6.1.5.5.7.3.2", 3},
        {some.get(), "not an oid", 4},
    };
    // The order of the table counts: the second use of the private OID must come after the first
    // has registered it, so that both ways of finding it are run.
    for (const auto& c : cases) {
        EXPECT_EQ(CertHasKeyPurpose(c.c, c.oid), c.expected) << c.oid;
    }
}

TEST(CertFields, WritesTheSerialNumberWhenItFits)
{
    // 16 bytes give 32 digits, so 33 is the smallest size that fits and 32 the largest that does
    // not. The small bytes at the end show that leading zeros are kept.
    auto c = cert({.serialBytes = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                   0x07, 0x08, 0x09}});
    char out[40];
    SerialNumberToHex(c.get(), 33, out);
    EXPECT_STREQ(out, "1a2b3c4d5e6f70010203040506070809");
    SerialNumberToHex(c.get(), 32, out);
    EXPECT_STREQ(out, "");
}

TEST(CertFields, ReadsTheCardIdExtension)
{
    // The second value fails on its length byte, 13 instead of 12; the third has the right length
    // but the tag 0x0C.
    struct Case {
        testpki::Bytes value;
        int expected;
        const char* id;
    } cases[] = {
        {testpki::printableString("ABCDEF012345"), 0, "ABCDEF012345"},
        {testpki::printableString("ABCDEF0123456"), 2, nullptr}, // 13 characters
        {{0x0C, 0x0C, 'A', 'B', 'C', 'D', 'E', 'F', '0', '1', '2', '3', '4', '5'}, 2, nullptr}, // UTF8String
        {{}, 1, nullptr},
    };
    for (const auto& c : cases) {
        testpki::CertSpec spec;
        // An empty value stands for a certificate without the extension, which must give 1 and not
        // 2.
        if (!c.value.empty())
            spec.extensions = {{"2.5.4.5", "", c.value}};
        auto x = cert(spec);
        char out[13] = {};
        EXPECT_EQ(GetCardIdExtension(x.get(), out), c.expected);
        if (c.id != nullptr) {
            EXPECT_STREQ(out, c.id);
        }
    }
}

TEST(CertFields, ReadsTheCommonNameCutToTheOutput)
{
    auto c = cert({.commonName = "Card Holder Name"});
    char out[64];
    ASSERT_EQ(GetSubjectCommonName(c.get(), sizeof out, out), 1);
    EXPECT_STREQ(out, "Card Holder Name");
    // Five bytes hold four characters and the terminator.
    char small[5];
    ASSERT_EQ(GetSubjectCommonName(c.get(), sizeof small, small), 1);
    EXPECT_STREQ(small, "Card");
}

} // namespace
