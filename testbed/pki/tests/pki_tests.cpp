// The test PKI: the maker's extensions as the suite decodes them, chains that verify, and card
// profiles that belong to their CA.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "testbed/card/builder.h"
#include "testbed/card/profile.h"
#include "testbed/pki/pki.h"

namespace fs = std::filesystem;
using namespace testbed::pki;
using nlohmann::json;

namespace {

// Owns a new folder for one test and deletes it with its contents at the end of the scope, also
// when an assertion leaves the test early. It must not be copied, as each copy would delete the
// same folder.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "zorvak-pki-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, hence the writable buffer, and returns a
        // pointer into it. The path is copied into m_path before pattern goes away.
        char* made = mkdtemp(pattern.data());
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        m_path = made;
    }
    ~TempFolder()
    {
        std::error_code ec;
        // The overload with an error code keeps a failed clean-up from throwing out of the
        // destructor.
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A file that cannot be opened gives an empty string and no exception, so the caller notices only
// when it parses the text. Binary mode keeps DER bytes unchanged for readBytes.
std::string readText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Bytes readBytes(const fs::path& p)
{
    std::string t = readText(p);
    return Bytes(t.begin(), t.end());
}

/// The provider's reading of a container name's check digits: all characters digits, the given
/// length, and the number before the last two characters modulo 97 equal to those two (97
/// counting as 0).
bool checkDigitsHold(const std::string& text, std::size_t length)
{
    // Length and characters are tested before any conversion, so stoull sees nothing but digits
    // and cannot throw for the lengths of 12 and 13 used here. A number made of zeros alone is
    // refused.
    if (text.size() != length || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(text) == 0) {
        return false;
    }
    const unsigned long long check = std::stoull(text.substr(length - 2));
    // For "400000000039", 4000000000 modulo 97 is 39 and matches the last two digits. Endings of
    // 98 and 99 can never match, since a remainder is at most 96.
    return std::stoull(text.substr(0, length - 2)) % 97 == (check == 97 ? 0 : check);
}

/// Card ids: 12 characters starting with 4, 6, 7 or 8; user ids: 13 starting with 5.
bool isCardId(const std::string& id)
{
    // The test for an empty id must come first, because id[0] is read right after it.
    return !id.empty() && std::string("4678").find(id[0]) != std::string::npos && checkDigitsHold(id, 12);
}

bool isUserId(const std::string& id)
{
    return !id.empty() && id[0] == '5' && checkDigitsHold(id, 13);
}

// Lists the object identifiers of an extension in certificate order. Only NID_ext_key_usage takes
// the first branch; any other nid is decoded as certificate policies, so NID_certificate_policies
// is the one other value to pass. An absent extension gives an empty list.
std::vector<std::string> oidsOf(const Certificate& cert, int nid)
{
    std::vector<std::string> out;
    char text[128];
    if (nid == NID_ext_key_usage) {
        // OpenSSL returns a newly allocated structure that has to be freed here, or null when the
        // extension is absent or cannot be decoded. The loop condition and the free function both
        // cope with null.
        auto* ekus = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), nid, nullptr, nullptr));
        for (int i = 0; ekus != nullptr && i < sk_ASN1_OBJECT_num(ekus); ++i) {
            // The final 1 asks for the dotted number even where OpenSSL knows a name, so the text
            // can be compared with the kOid constants.
            OBJ_obj2txt(text, sizeof(text), sk_ASN1_OBJECT_value(ekus, i), 1);
            out.push_back(text);
        }
        EXTENDED_KEY_USAGE_free(ekus);
    } else {
        auto* policies = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(cert.get(), nid, nullptr, nullptr));
        for (int i = 0; policies != nullptr && i < sk_POLICYINFO_num(policies); ++i) {
            OBJ_obj2txt(text, sizeof(text), sk_POLICYINFO_value(policies, i)->policyid, 1);
            out.push_back(text);
        }
        CERTIFICATEPOLICIES_free(policies);
    }
    return out;
}

TEST(TestPkiExtensions, ZorInfoIsASequenceOfImplicitlyTaggedStrings)
{
    struct Case {
        ZorInfo info;
        Bytes der;
    };
    // The three optional fields use the tags 0x80, 0x81 and 0x82, and an unset field is left out
    // entirely. In the first case the elements take 2+9, 2+2 and 2+2 bytes, 19 together, which is
    // the 0x13 after the sequence tag. With no field set, an empty sequence remains.
    const Case cases[] = {
        {{"V:2:C:1:R", "CA", "U1"},
         {0x30, 0x13, 0x80, 0x09, 'V', ':', '2', ':', 'C', ':', '1', ':', 'R', 0x81, 0x02, 'C', 'A', 0x82, 0x02, 'U',
          '1'}},
        {{std::nullopt, std::nullopt, "UTEST00000001"},
         {0x30, 0x0F, 0x82, 0x0D, 'U', 'T', 'E', 'S', 'T', '0', '0', '0', '0', '0', '0', '0', '1'}},
        {{}, {0x30, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeZorInfo(c.info), c.der);
        auto back = decodeZorInfo(c.der);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.info);
    }
    // Long texts take the long length form.
    ZorInfo longInfo{std::string(200, 'x'), std::nullopt, std::nullopt};
    // The 200 characters need the length bytes 0x81 0xC8, which makes the element 203 bytes long.
    // The sequence length therefore takes the long form as well, and the element's tag moves to
    // index 3.
    Bytes der = encodeZorInfo(longInfo);
    EXPECT_EQ(der[1], 0x81);
    EXPECT_EQ(der[3], 0x80);
    EXPECT_EQ(der[4], 0x81);
    EXPECT_EQ(decodeZorInfo(der), longInfo);

    const Bytes bad[] = {
        {0x31, 0x00},                        // not a sequence
        {0x30, 0x04, 0x80, 0x05, 'a', 'b'},  // element longer than its sequence
        {0x30, 0x06, 0x81, 0x01, 'a', 0x80, 0x01, 'b'}, // out of order
        {0x30, 0x03, 0x83, 0x01, 'a'},       // no fourth field
        {0x30, 0x02, 0x80, 0x00, 0x00},      // trailing bytes
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(decodeZorInfo(b).has_value());
    }
    EXPECT_EQ(ownerAlgoParam('R', '2', 'X', '1', "REST"), "R:2:X:1:REST");
    // 0x16 is the DER tag of an IA5String. The card id below uses 0x13, a PrintableString,
    // followed by its length of 12.
    EXPECT_EQ(encodeContractType("ABC-DE 1.0")[0], 0x16);
    EXPECT_EQ(encodeCardId("100000000001"),
              (Bytes{0x13, 0x0C, '1', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'}));
    EXPECT_THROW(encodeCardId("short"), std::runtime_error);
}

TEST(TestPkiCertificates, IssuedCertificatesCarryWhatWasAsked)
{
    Key rootKey = Key::generateRsa(2048);
    CertSpec rootSpec;
    rootSpec.commonName = "Root";
    rootSpec.ca = true;
    rootSpec.zorInfo = ZorInfo{ownerAlgoParam('V', '2', 'C', '1', "R"), "CA", "CA"};
    Certificate root = issue(rootSpec, rootKey);

    Key userKey = Key::generateRsa(1024);
    CertSpec spec;
    spec.commonName = "User";
    // This id starts with 1, which isCardId would refuse. Issuing does not apply the provider's
    // rule, so a caller that needs usable container names must choose the ids accordingly.
    spec.cardId = "100000000042";
    spec.contractType = "ABC-DE 1.0";
    spec.zorInfo = ZorInfo{ownerAlgoParam('V', '2', 'U', '1', "X"), "CA", "UTEST00000042"};
    spec.extendedKeyUsages = {kOidCrsSigner, kOidOcspSigning};
    spec.policies = kProductionServerPolicies;
    spec.dnsNames = {"localhost"};
    spec.ipAddresses = {"127.0.0.1"};
    spec.ocspUrl = "http://127.0.0.1:1/ocsp";
    Certificate user = issue(spec, userKey, &root, &rootKey);

    // Round trip through DER, as a reader of the file sees it.
    Certificate parsed = Certificate::fromDer(user.der());
    EXPECT_EQ(decodeZorInfo(*parsed.extension(kOidZorInfo)), spec.zorInfo);
    EXPECT_EQ(*parsed.extension(kOidContractType), encodeContractType("ABC-DE 1.0"));
    EXPECT_EQ(*parsed.extension(kOidCardId), encodeCardId("100000000042"));
    // The card id is also placed in the subject name as its serialNumber attribute, which is
    // separate from the serial number of the certificate itself.
    char serial[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(parsed.get()), NID_serialNumber, serial, sizeof(serial));
    EXPECT_STREQ(serial, "100000000042");
    EXPECT_EQ(oidsOf(parsed, NID_ext_key_usage), spec.extendedKeyUsages);
    EXPECT_EQ(oidsOf(parsed, NID_certificate_policies), kProductionServerPolicies);
    EXPECT_EQ(X509_check_host(parsed.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(parsed.get(), "127.0.0.1", 0), 1);
    // This is the authority information access extension, which carries the OCSP address.
    EXPECT_TRUE(parsed.extension("1.3.6.1.5.5.7.1.1").has_value());
    EXPECT_TRUE(parsed.extension("2.5.29.35").has_value()) << "authority key identifier";
    // X.509 counts versions from 0, so 2 means version 3, the one that allows extensions.
    EXPECT_EQ(X509_get_version(parsed.get()), 2);

    // An empty string means that the chain verified; otherwise the result is not empty.
    EXPECT_EQ(verifyChain(parsed, {root}), "");
    Key otherKey = Key::generateRsa(1024);
    // Made from the same specification as the real root and so with the same name, but with
    // another key. The check must fail because of the key, not because no issuer of that name was
    // found.
    Certificate other = issue(rootSpec, otherKey);
    EXPECT_NE(verifyChain(parsed, {other}), "");

    // The CA key hash agrees with the card emulator's.
    testbed::card::Bytes modulus;
    testbed::card::Bytes exponent3;
    testbed::card::rsaPublicParts(rootKey.publicPem(), modulus, exponent3);
    // The PKI code and the card emulator each compute this hash, and a card accepts its CA only if
    // both agree.
    EXPECT_EQ(rootKey.caKeyHash(), testbed::card::caKeyHash(modulus, exponent3));
    EXPECT_EQ(Key::fromPem(userKey.privatePem()).modulus(), userKey.modulus());
}

// Checks a world purely from its files, starting at the manifest, so it serves the library call
// and the command line tool alike. It has to return void because ASSERT macros leave the function
// with a plain return. The users need card profiles, as every entry's "profile" is loaded.
void checkWorld(const fs::path& folder, bool with4096)
{
    json manifest = json::parse(readText(folder / "manifest.json"));
    EXPECT_EQ(manifest["format"], "zorvak-testbed-pki");

    std::map<std::string, Certificate> cas;
    for (auto& [name, ca] : manifest["cas"].items()) {
        cas[name] = Certificate::fromPem(readText(folder / ca["cert"].get<std::string>()));
        // The PEM and DER files must hold the same certificate, so both are compared in DER form.
        EXPECT_EQ(Certificate::fromDer(readBytes(folder / ca["certDer"].get<std::string>())).der(), cas[name].der());
        auto perms = fs::status(folder / ca["key"].get<std::string>()).permissions();
        // Any single permission bit for group or others fails the test; mode 0600 leaves none.
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << name;
    }
    ASSERT_EQ(cas.count("card-ca-4096"), with4096 ? 1u : 0u);
    if (with4096) {
        EXPECT_EQ(manifest["cas"]["card-ca-4096"]["bits"], 4096);
    }
    auto root2048 = cas.at("card-ca-2048");
    EXPECT_EQ(decodeZorInfo(*root2048.extension(kOidZorInfo))->ownerAlgoParam->substr(0, 6), "V:2:C:");
    // Index 4 of "V:2:X:..." is the user type, after two one-letter parts and their colons.
    EXPECT_EQ(decodeZorInfo(*cas.at("issuing-ca").extension(kOidZorInfo))->ownerAlgoParam->substr(4, 1), "X");
    // The issuing CA is left out of the trusted roots and passed to verifyChain separately as an
    // intermediate. A user below it therefore verifies only through its link to the card CA.
    std::vector<Certificate> roots;
    for (auto& [name, c] : cas) {
        if (name != "issuing-ca") {
            roots.push_back(c);
        }
    }

    for (auto& [name, user] : manifest["users"].items()) {
        SCOPED_TRACE(name);
        Certificate cert = Certificate::fromPem(readText(folder / user["cert"].get<std::string>()));
        EXPECT_EQ(verifyChain(cert, roots, {cas.at("issuing-ca")}), "");
        auto info = decodeZorInfo(*cert.extension(kOidZorInfo));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->subjectUserId, user["uid"].get<std::string>());
        EXPECT_EQ(info->ownerAlgoParam->substr(0, 1), user["status"].get<std::string>());
        EXPECT_EQ(*cert.extension(kOidCardId), encodeCardId(user["cardId"]));
        // Ids the provider accepts as container names.
        EXPECT_TRUE(isCardId(user["cardId"])) << user["cardId"];
        EXPECT_TRUE(isUserId(user["uid"])) << user["uid"];
        EXPECT_EQ(*cert.extension(kOidContractType), encodeContractType(manifest["contractType"]));
        EXPECT_TRUE(cert.extension("1.3.6.1.5.5.7.1.1").has_value());

        // The card carries the user key and its CA's key hash.
        auto profile = testbed::card::loadProfile(folder / user["profile"].get<std::string>());
        Key userKey = Key::fromPem(readText(folder / user["key"].get<std::string>()));
        EXPECT_EQ(Key::fromPem(profile.keys.at(0)).modulus(), userKey.modulus());
        // In this card file, bytes 2 to 21 hold the CA key hash and bytes 22 to 33 the card id.
        // Byte 35 is 1 for a 2048-bit user key, and byte 36 is 1 when the CA key has 4096 bits.
        const auto& fpb = profile.file(testbed::card::paths::Fpb)->data;
        // The manifest's "ca" names the root, so user-cardos is compared with the hash of
        // card-ca-2048 although the issuing CA signed its certificate.
        std::string caName = user["ca"];
        EXPECT_EQ(Bytes(fpb.begin() + 2, fpb.begin() + 22),
                  Key::fromPem(readText(folder / manifest["cas"][caName]["key"].get<std::string>())).caKeyHash());
        EXPECT_EQ(manifest["cas"][caName]["keyHash"].get<std::string>().size(), 40u);
        EXPECT_EQ(std::string(fpb.begin() + 22, fpb.begin() + 34), user["cardId"].get<std::string>());
        EXPECT_EQ(fpb[36], caName == "card-ca-4096" ? 1 : 0);
        EXPECT_EQ(fpb[35], user["bits"] == 2048 ? 1 : 0);
    }

    struct Expect {
        std::string signer;
        std::vector<std::string> ekus;
    };
    // The payment server's empty list means that no extended key usage is found in its
    // certificate; its policies are compared after the loop.
    const Expect expected[] = {
        {"crs-signer", {kOidCrsSigner}},
        {"parameter-signer", {kOidParameterSigner}},
        {"pin-data-signer", {kOidPinDataSigner}},
        {"ocsp-responder", {kOidOcspSigning}},
        {"payment-server", {}},
    };
    for (auto& [caName, set] : manifest["signers"].items()) {
        for (const auto& e : expected) {
            SCOPED_TRACE(caName + "/" + e.signer);
            Certificate cert = Certificate::fromPem(readText(folder / set[e.signer]["cert"].get<std::string>()));
            // Only the CA the signer is filed under is trusted here, so a certificate placed under
            // the wrong CA fails.
            EXPECT_EQ(verifyChain(cert, {cas.at(caName)}), "");
            EXPECT_EQ(oidsOf(cert, NID_ext_key_usage), e.ekus);
            EXPECT_EQ(decodeZorInfo(*cert.extension(kOidZorInfo))->ownerAlgoParam->substr(4, 1), "D");
        }
        Certificate payment =
            Certificate::fromPem(readText(folder / set["payment-server"]["cert"].get<std::string>()));
        EXPECT_EQ(oidsOf(payment, NID_certificate_policies), kProductionServerPolicies);

        Certificate tls =
            Certificate::fromPem(readText(folder / manifest["tls"][caName]["localhost"]["cert"].get<std::string>()));
        EXPECT_EQ(verifyChain(tls, {cas.at(caName)}), "");
        EXPECT_EQ(X509_check_host(tls.get(), "localhost", 0, 0, nullptr), 1);
        EXPECT_EQ(X509_check_ip_asc(tls.get(), "127.0.0.1", 0), 1);
        EXPECT_EQ(oidsOf(tls, NID_ext_key_usage), std::vector<std::string>{kOidServerAuth});
    }

    for (const char* environment : {"DEV", "ACC", "BETA", "PROD"}) {
        auto entry = manifest["requestSigningKeys"][environment];
        EXPECT_EQ(entry["setting"], std::string("IDR_RC_") + environment + "_KEY");
        EXPECT_EQ(Key::fromPem(readText(folder / entry["key"].get<std::string>())).bits(), 1024);
    }
}

TEST(TestPkiIds, CheckDigitsAreTheNumberModulo97)
{
    struct Case {
        const char* digits;
        const char* id;
    };
    // The remainder is padded to two digits: 7 modulo 97 is 7, which gives "707". The last case
    // has 16 digits, the longest input accepted here, while the 17-digit one below throws.
    const Case cases[] = {
        {"4000000000", "400000000039"},  // 4000000000 mod 97 = 39
        {"4000000058", "400000005800"},  // a remainder of 0
        {"51234567890", "5123456789053"},
        {"7", "707"},
        {"9999999999999999", "999999999999999961"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withCheckDigits(c.digits), c.id) << c.digits;
    }
    EXPECT_TRUE(isCardId(withCheckDigits("4000000000")));
    EXPECT_TRUE(isCardId("400000005897")); // 97 reads as 0
    // The right ending would be 39. The next id fails on its first digit, and the user id further
    // down fails because it contains letters.
    EXPECT_FALSE(isCardId("400000000038"));
    EXPECT_FALSE(isCardId("100000000001"));
    EXPECT_TRUE(isUserId(withCheckDigits("51234567890")));
    EXPECT_FALSE(isUserId("UTEST00000001"));
    for (const char* bad : {"", "12a4", "12345678901234567"}) {
        EXPECT_THROW(withCheckDigits(bad), std::invalid_argument) << bad;
    }
}

TEST(TestPkiWorld, EverythingVerifiesAndCardsBelongToTheirCa)
{
    TempFolder folder;
    // Runs with the default options, which must include the 4096-bit CA and the card profiles for
    // checkWorld to pass.
    generateWorld(folder.path());
    checkWorld(folder.path(), true);
}

TEST(TestPkiWorld, ToolWritesTheWorldIntoTheFolderGiven)
{
    TempFolder folder;
    // This subfolder does not exist yet, so the tool has to create it.
    fs::path out = folder.path() / "pki";
    std::string command = std::string(ZORVAK_TESTPKI) + " --out " + out.string() + " --no-4096 >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    checkWorld(out, false);
    // An unknown option must end the tool with a non-zero exit status, so that scripts notice the
    // mistake.
    EXPECT_NE(std::system((std::string(ZORVAK_TESTPKI) + " --bogus 2>/dev/null").c_str()), 0);
}

} // namespace
