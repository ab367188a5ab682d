#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "agent_test_support.h"
#include "zorcertupdate/zorvakcertificate.h"

using namespace agent_test;
namespace pki = testbed::pki;

namespace {

struct Issued {
    pki::Certificate cert;
    pki::Key key;
};

Issued makeCa(int bits = 2048)
{
    Issued ca{{}, pki::Key::generateRsa(bits)};
    pki::CertSpec fields;
    fields.country = "BE";
    fields.locality = "ZORVAK";
    fields.organization = "CA";
    fields.commonName = "Zorvak Certification Authority";
    fields.ca = true;
    ca.cert = pki::issue(fields, ca.key);
    return ca;
}

std::vector<std::uint8_t> sha1(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> d(SHA_DIGEST_LENGTH);
    SHA1(bytes.data(), bytes.size(), d.data());
    return d;
}

// The SHA-1 of the key's standard DER form (RSAPublicKey); for a 2048-bit key with exponent 65537
// it is the layout the wrapper builds.
std::vector<std::uint8_t> standardKeyHash(const pki::Key& key)
{
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(key.get(), &der);
    std::vector<std::uint8_t> bytes(der, der + n);
    OPENSSL_free(der);
    return sha1(bytes);
}

struct Facts {
    bool serialOk;
    std::string serial;
    bool cardIdOk;
    std::string cardId;
    std::string issuer;
    bool commonNameOk;
    std::string commonName;
    bool zorInfoOk;
    std::string ownerAlgoParam, caUserid, subjectUserid; // appended to "<" each
    bool validNow, valid30Days;
    int keySize;
};

void expectFacts(const ZorvakCertificate& c, const Facts& f)
{
    std::string serial, cardId, issuer, cn;
    EXPECT_EQ(c.getCertificateSerialNumber(serial), f.serialOk);
    EXPECT_EQ(serial, f.serial);
    EXPECT_EQ(c.getCertificateSerialNumberExtension(cardId), f.cardIdOk);
    EXPECT_EQ(cardId, f.cardId);
    EXPECT_EQ(c.getIssuerName(issuer), !f.issuer.empty());
    EXPECT_EQ(issuer, f.issuer);
    EXPECT_EQ(c.getCommonName(cn), f.commonNameOk);
    EXPECT_EQ(cn, f.commonName);
    std::string oap = "<", ca = "<", subject = "<";
    EXPECT_EQ(c.getZorvakExtensions(oap, ca, subject), f.zorInfoOk);
    EXPECT_EQ(oap, "<" + f.ownerAlgoParam);
    EXPECT_EQ(ca, "<" + f.caUserid);
    EXPECT_EQ(subject, "<" + f.subjectUserid);
    EXPECT_EQ(c.checkValidityPeriod(0), f.validNow);
    EXPECT_EQ(c.checkValidityPeriod(30), f.valid30Days);
    EXPECT_EQ(c.getPublicKeySize(), f.keySize);
}

TEST(CertificateWrapper, FactsOfTestPkiCertificates)
{
    const Issued ca = makeCa();
    const std::string caName = "/C=BE/L=ZORVAK/O=CA/CN=Zorvak Certification Authority";
    const pki::Key userKey = pki::Key::generateRsa(1024);
    struct Case {
        const char* what;
        pki::CertSpec fields;
        Facts facts;
    };
    std::vector<Case> cases;
    {
        pki::CertSpec s;
        s.commonName = "Jan Peeters";
        s.cardId = "800044906331";
        s.serial = 0x8f01; // content bytes 00 8f 01
        s.zorInfo = pki::ZorInfo{"VDU", "CA-UID-1", "1234567890123"};
        cases.push_back({"card user", s,
                         {true, "8f01", true, "800044906331", caName, true, "Jan Peeters", true, "VDU", "CA-UID-1",
                          "1234567890123", true, true, 128}});
    }
    {
        pki::CertSpec s;
        s.commonName = "Zo\xc3\xab M\xc3\xbcller"; // UTF-8
        s.serial = 0x0102;
        s.zorInfo = pki::ZorInfo{std::nullopt, std::nullopt, "9876543210987"};
        s.notAfter = 10 * 86400;
        cases.push_back({"only subjectUserid, no card id, ten days left", s,
                         {true, "0102", false, "", caName, true, "Zo\xc3\xab M\xc3\xbcller", true, "", "",
                          "9876543210987", true, false, 128}});
    }
    {
        pki::CertSpec s;
        s.commonName = "";
        s.organization = "No Name Ltd";
        s.serial = 0x7fffffff;
        s.notBefore = -40 * 86400;
        s.notAfter = -86400;
        cases.push_back({"no CommonName, no ZorInfo, expired", s,
                         {true, "7fffffff", false, "", caName, false, "", false, "", "", "", false, false, 128}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ZorvakCertificate cert = wrap(pki::issue(c.fields, userKey, &ca.cert, &ca.key));
        expectFacts(cert, c.facts);
        // Copies and assignments carry the same facts and outlive their source.
        ZorvakCertificate copy(cert);
        ZorvakCertificate assigned;
        assigned = copy;
        copy = ZorvakCertificate();
        expectFacts(assigned, c.facts);
    }
}

TEST(CertificateWrapper, BytesThatAreNoCertificateLeaveItEmpty)
{
    const std::vector<std::uint8_t> cases[] = {
        {0x30, 0x03, 0x02, 0x01, 0x01},
        {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'},
    };
    const Issued ca = makeCa();
    for (const auto& bytes : cases) {
        ZorvakCertificate c;
        ASSERT_TRUE(c.setRawData(ca.cert.der().data(), ca.cert.der().size()));
        ASSERT_FALSE(c.isEmpty());
        EXPECT_TRUE(c.setRawData(bytes.data(), bytes.size())); // replaces the decoded certificate
        EXPECT_TRUE(c.isEmpty());
        expectFacts(c, {false, "", false, "", "", false, "", false, "", "", "", false, false, 0});
        EXPECT_FALSE(c.checkPKHash(std::vector<std::uint8_t>(20, 0)));
    }
    ZorvakCertificate c;
    EXPECT_FALSE(c.setRawData(nullptr, 0));
    // A certificate followed by more bytes is not one certificate.
    std::vector<std::uint8_t> trailing = ca.cert.der();
    trailing.push_back(0);
    EXPECT_TRUE(c.setRawData(trailing.data(), trailing.size()));
    EXPECT_TRUE(c.isEmpty());
}

TEST(CertificateWrapper, PublicKeyHashUsesTwoByteLengthsWhateverTheKeySize)
{
    // The layout itself: a 1024-bit key gives 142 bytes starting 30 82 00 8a.
    const std::vector<std::uint8_t> modulus(128, 0xC5);
    const std::vector<std::uint8_t> input = publicKeyHashInput(modulus, 128, {0x01, 0x00, 0x01});
    ASSERT_EQ(input.size(), 142u);
    EXPECT_EQ(std::vector<std::uint8_t>(input.begin(), input.begin() + 9),
              (std::vector<std::uint8_t>{0x30, 0x82, 0x00, 0x8a, 0x02, 0x82, 0x00, 0x81, 0x00}));
    EXPECT_EQ(std::vector<std::uint8_t>(input.end() - 5, input.end()),
              (std::vector<std::uint8_t>{0x02, 0x03, 0x01, 0x00, 0x01}));
    EXPECT_EQ(publicKeyHashInput(modulus, 128, {0x03}).back(), 0x03); // small exponents take three bytes
    EXPECT_TRUE(publicKeyHashInput(modulus, 128, {0x01, 0x00, 0x00, 0x01}).empty());

    struct Case {
        int bits;
    };
    for (const Case& k : {Case{2048}, Case{1024}}) {
        SCOPED_TRACE(k.bits);
        const pki::Key key = pki::Key::generateRsa(k.bits);
        pki::CertSpec fields;
        fields.commonName = "hash";
        const ZorvakCertificate cert = wrap(pki::issue(fields, key));
        EXPECT_EQ(cert.getPublicKeySize(), k.bits / 8);
        const std::vector<std::uint8_t> expected =
            sha1(publicKeyHashInput(key.modulus(), k.bits / 8, key.exponent()));
        EXPECT_TRUE(cert.checkPKHash(expected));
        if (k.bits == 2048)
            EXPECT_EQ(expected, standardKeyHash(key)); // the standard DER form at this size
        else
            EXPECT_NE(expected, standardKeyHash(key)); // short-form lengths differ below 2048 bits
        std::vector<std::uint8_t> wrong = expected;
        wrong[19] ^= 1;
        EXPECT_FALSE(cert.checkPKHash(wrong));
        EXPECT_FALSE(cert.checkPKHash(std::vector<std::uint8_t>(expected.begin(), expected.end() - 1)));
    }
}

TEST(CertificateWrapper, IssuedByNeedsTheNameAndTheSignature)
{
    const Issued ca = makeCa();
    const Issued lookAlike = makeCa(); // same name, another key
    pki::CertSpec fields;
    fields.commonName = "Jan Peeters";
    fields.cardId = "800044906331";
    const pki::Key key = pki::Key::generateRsa(1024);
    const ZorvakCertificate user = wrap(pki::issue(fields, key, &ca.cert, &ca.key));
    EXPECT_TRUE(user.isIssuedBy(wrap(ca.cert)));
    EXPECT_FALSE(user.isIssuedBy(wrap(lookAlike.cert)));
    EXPECT_FALSE(wrap(ca.cert).isIssuedBy(user));
    EXPECT_TRUE(wrap(ca.cert).isIssuedBy(wrap(ca.cert))); // a root issues itself
}

} // namespace
