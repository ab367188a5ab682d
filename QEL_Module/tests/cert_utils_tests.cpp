// Certificate utilities: the maker's user id, the card's serial number, files, dates and BMP text.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "cert_utils.h"
#include "testbed/pki/pki.h"
#include "win/testing/private_machine.h"

namespace qel {
namespace {
namespace pki = testbed::pki;

const pki::Key& key()
{
    static pki::Key k = pki::Key::generateRsa(2048);
    return k;
}

pki::Certificate certificate(std::optional<pki::ZorInfo> info, std::optional<std::string> cardId)
{
    pki::CertSpec spec;
    spec.commonName = "Card User";
    spec.cardIdInSubject = false;
    spec.zorInfo = std::move(info);
    spec.cardId = std::move(cardId);
    return pki::issue(spec, key());
}

TEST(CertUtilsTest, UserIdOfTheMakersExtension)
{
    const std::string userId = pki::withCheckDigits("51234567890");
    struct Case {
        const char* label;
        std::optional<pki::ZorInfo> info;
        int rc;
        std::string text;
    } const cases[] = {
        {"all three elements", pki::ZorInfo {"R:1:C:v:x", "CA0000000001", userId}, 0, userId},
        {"only the user id", pki::ZorInfo {std::nullopt, std::nullopt, userId}, 0, userId},
        {"a user id of another length", pki::ZorInfo {std::nullopt, std::nullopt, "123"}, 1, "No userid in certificate"},
        {"no extension", std::nullopt, 1, "No userid in certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        pki::Certificate cert = certificate(c.info, std::nullopt);
        std::string id;
        EXPECT_EQ(getZorInfoUserId(cert.get(), id), c.rc);
        EXPECT_EQ(zorInfoUserIdText(cert.get()), c.text);
    }
}

TEST(CertUtilsTest, SerialNumberOfTheCard)
{
    std::string out;
    EXPECT_EQ(getSerialNumberText(certificate(std::nullopt, "412345678901").get(), out), 0);
    EXPECT_EQ(out, "412345678901");
    EXPECT_EQ(getSerialNumberText(certificate(std::nullopt, std::nullopt).get(), out), -1);
    // The same extension holding an IA5String: of another form.
    pki::Certificate plain = certificate(std::nullopt, std::nullopt);
    X509* other = X509_dup(plain.get());
    const unsigned char ia5[] = {0x16, 0x0c, '4', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1'};
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, ia5, sizeof ia5);
    ASN1_OBJECT* oid = OBJ_txt2obj("2.5.4.5", 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    X509_add_ext(other, ext, -1);
    EXPECT_EQ(getSerialNumberText(other, out), -2);
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(value);
    X509_free(other);
}

TEST(CertUtilsTest, DatesOfBothTimeTypes)
{
    struct Case {
        int type;
        const char* text;
        const char* date; // null: not filled
    } const cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", "31/12/2049"},
        {V_ASN1_UTCTIME, "500101000000Z", "01/01/1950"},
        {V_ASN1_GENERALIZEDTIME, "20240104122817Z", "04/01/2024"},
        {V_ASN1_UTCTIME, "4912312359", nullptr},
        {V_ASN1_GENERALIZEDTIME, "202401041228", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASN1_TIME* t = ASN1_STRING_type_new(c.type);
        ASN1_STRING_set(t, c.text, -1);
        char out[11] = {};
        EXPECT_EQ(formatAsn1Date(t, out), c.date ? 1 : 0);
        if (c.date) {
            EXPECT_STREQ(out, c.date);
        }
        ASN1_TIME_free(t);
    }
}

class CertFileTest : public win::testing::MachineTest {};

TEST_F(CertFileTest, FilesInDerOrPem)
{
    pki::Certificate cert = certificate(std::nullopt, std::nullopt);
    auto der = cert.der();
    const auto root = machineRootPath();
    std::ofstream(root / "c.der", std::ios::binary).write(reinterpret_cast<const char*>(der.data()), long(der.size()));
    std::ofstream(root / "c.pem") << cert.pem();
    std::ofstream(root / "junk.pem") << "junk";
    for (const char* name : {"c.der", "c.pem"}) {
        std::string message;
        X509* x = loadCertificateFile((root / name).string(), message);
        ASSERT_NE(x, nullptr) << name;
        EXPECT_EQ(X509_cmp(x, cert.get()), 0);
        X509_free(x);
    }
    std::string message;
    EXPECT_EQ(loadCertificateFile((root / "junk.pem").string(), message), nullptr);
    EXPECT_EQ(message, "[!] Malloc error when decoding " + (root / "junk.pem").string() + " file\n");
    EXPECT_EQ(loadCertificateFile((root / "none").string(), message), nullptr);
    EXPECT_EQ(message, "ERRNO=2 (No such file or directory).\n");
}

TEST(CertUtilsTest, BmpStringsAsUtf8)
{
    const unsigned char text[] = {0x00, 'B', 0x00, 0xe9, 0x20, 0xac};
    testing::internal::CaptureStdout();
    printBmpString(text, sizeof text);
    printBmpString(text, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "B\xc3\xa9\xe2\x82\xac** Invalid BMP string (odd length) **");
}

} // namespace
} // namespace qel
