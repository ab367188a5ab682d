// CA file names per environment and folder, the 4096-byte read, and the CA key-hash check.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <vector>

#include "get_cert_configurator.h"
#include "testbed/pki/pki.h"

using zorvak::GetCertConfigurator;

namespace {

TEST(KindlerCaFilePath, FollowsEnvironmentAndFolder)
{
    struct {
        const char* folder;
        const char* environment;
        bool fourK;
        const char* path;
    } rows[] = {
        {"/etc/zorvak", "PROD", false, "/etc/zorvak/ca.cer"},
        {"/etc/zorvak/", "PROD", true, "/etc/zorvak/ca2.cer"},
        {"/etc/zorvak", "prod", true, "/etc/zorvak/ca2.cer"},
        {"/etc/zorvak", "Beta", false, "/etc/zorvak/ca_Beta.cer"},
        {"/etc/zorvak/", "Beta", true, "/etc/zorvak/ca2_Beta.cer"},
        {"Z:\\etc\\zorvak\\", "acc", false, "/etc/zorvak/ca_acc.cer"}, // as the installer writes it
        {"", "acc", true, "ca2_acc.cer"},
        {"", "", false, "ca_.cer"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(GetCertConfigurator::caFilePath(r.folder, r.environment, r.fourK).toStdString(), r.path)
            << r.folder << " " << r.environment;
    }
}

using Bytes = std::vector<unsigned char>;

Bytes derOf(const testbed::pki::Certificate& c)
{
    auto d = c.der();
    return Bytes(d.begin(), d.end());
}

// The expected hash comes from the key by the PKI helper, so it does not depend on the certificate
// class under test.
TEST(KindlerCertificate, KeyHashMatchesOnlyTheCardsForm)
{
    for (int bits : {1024, 2048, 4096}) {
        auto key = testbed::pki::Key::generateRsa(bits);
        testbed::pki::CertSpec spec;
        spec.commonName = "Zorvak Test CA";
        spec.ca = true;
        auto cert = testbed::pki::issue(spec, key);
        ZorvakCertificate z;
        Bytes der = derOf(cert);
        ASSERT_TRUE(z.setDer(der.data(), der.size()));

        auto expected = key.caKeyHash();
        Bytes hash(expected.begin(), expected.end());
        EXPECT_TRUE(z.checkPKHash(hash)) << bits;
        // A hash cut to its first 19 bytes must fail, so comparing only the bytes given would not
        // do.
        EXPECT_FALSE(z.checkPKHash(Bytes(hash.begin(), hash.begin() + 19))) << bits;
        Bytes other = hash;
        // One flipped bit in the middle is enough for a mismatch.
        other[7] ^= 0x01;
        EXPECT_FALSE(z.checkPKHash(other)) << bits;
    }
}

TEST(KindlerCertificate, BytesThatDoNotDecodeLeaveItEmpty)
{
    ZorvakCertificate z;
    // 0x30 is the DER tag of a sequence, so the bytes begin plausibly and fail only further in.
    Bytes junk(100, 0x30);
    EXPECT_FALSE(z.setDer(junk.data(), junk.size()));
    EXPECT_TRUE(z.isEmpty());
    EXPECT_FALSE(z.setDer(junk.data(), 0));
    Bytes out;
    std::size_t n = 0;
    EXPECT_FALSE(z.getDer(out, n));
    // After a failed load no hash may match, so a caller that ignores the result of setDer() still
    // gets a refusal.
    EXPECT_FALSE(z.checkPKHash(Bytes(20, 0)));
}

TEST(KindlerBytes, Base64AndSha1)
{
    struct {
        const char* text;
        bool ok;
        std::string bytes;
    } rows[] = {{"aGVsbG8=", true, "hello"}, {"", true, ""}, {"AAEC", true, std::string("\x00\x01\x02", 3)}};
    // The last row needs the explicit length 3, because its first byte is a zero that would end a
    // C string.
    for (const auto& r : rows) {
        // Starts with a stray byte to show that decoding replaces the old content, even when the
        // text is empty.
        Bytes out{0xEE};
        EXPECT_EQ(decodeBase64String(r.text, out), r.ok) << r.text;
        EXPECT_EQ(std::string(out.begin(), out.end()), r.bytes) << r.text;
    }
    Bytes digest;
    // The well-known SHA-1 test value for abc.
    sha1OfBytes(Bytes{'a', 'b', 'c'}, digest);
    const Bytes abc = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                       0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(digest, abc);
}

} // namespace
