// The eID service and its file parsers: the identity and address files (lengths, unknown tags,
// truncated files), the service against an eID-like SoftHSM2 token (certificates, chains, data
// objects, serial numbers, signatures checked with the token's certificates) and against the
// scripted module (the failures a real token cannot be made to give).
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "eid_files.h"
#include "eid_fixture.h"
#include "eid_service.h"
#include "utilities.h"
#include "vumo_exception.h"
#include "win/testing/private_machine.h"

using namespace eid_test;

namespace {

// ---- identity and address files -----------------------------------------------------------------

Bytes el(unsigned tag, const std::string& value)
{
    // The tag and the length take one byte each, so a value may hold at most 255 bytes. For
    // example, el(2, "1000") gives 02 04 followed by the four characters.
    Bytes b = {static_cast<unsigned char>(tag), static_cast<unsigned char>(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// Used where the length matters and the content does not: el(6, 10) is tag 6, length 10 and ten
// 'x' characters.
Bytes el(unsigned tag, std::size_t length)
{
    return el(tag, std::string(length, 'x'));
}

// Elements are laid end to end with no separator, so a parser finds the next one only through the
// length byte of the one before.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The two values with a length rule in the table below fit it here: the national number and the
// birth date both have 11 characters.
const Bytes kMandatory = join({el(1, "592123456789"), el(3, "01.02.2024"), el(4, "01.02.2034"), el(6, "85073003328"),
                               el(7, "Specimen"), el(8, "Alice Marie"), el(12, "30 JUL 1985"), el(13, "F")});

// One row of the parser table. The row either names the error expected from the constructor or
// parses, and then check, if set, looks at the result.
struct FileCase {
    const char* name;
    bool address;
    Bytes file;
    const char* error; // nullptr: parses
    // Receives a pointer for the kind of file the row holds and nullptr for the other, so a check
    // may use only the argument that matches `address`.
    std::function<void(const EidIdentity*, const EidAddress*)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FileCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

// Rows come in pairs around a limit where there is one: a picture hash of 32 bytes parses and one
// of 33 is refused. A cut-off element is an error even when its tag is unknown, as with tag 22
// announcing 200 bytes and holding one. The lone tag byte is judged by the kind of file: an
// identity file ending in a bare 8 is refused, while an address file of one byte parses with no
// street.
std::vector<FileCase> fileCases()
{
    // The four elements take 3 + 18 + 6 + 11 = 38 bytes, so 79 zero bytes follow. Read as tag and
    // length pairs these are 39 empty elements with tag 0 and one single byte left over, and the
    // file must still parse.
    Bytes padded = join({el(0, "\x01"), el(1, "Rue de la Loi 16"), el(2, "1000"), el(3, "Bruxelles")});
    padded.resize(117, 0);
    return {
        {"MandatoryFieldsOnly", false, kMandatory, nullptr,
         [](const EidIdentity* i, const EidAddress*) {
             EXPECT_STREQ(i->getCardNumber(), "592123456789");
             EXPECT_STREQ(i->getValidityBeginDate(), "01.02.2024");
             EXPECT_STREQ(i->getNationalNumber(), "85073003328");
             EXPECT_STREQ(i->getBirthDate(), "30 JUL 1985");
             EXPECT_STREQ(i->getGender(), "F");
             // A missing element reads as nullptr, not as an empty string. The row with an empty
             // tag 19 holds the other half of this rule: an element that is present with length 0
             // gives "".
             EXPECT_EQ(i->getSpecialStatus(), nullptr);
             EXPECT_EQ(i->getDuplicate(), nullptr);
             EXPECT_EQ(i->getSpecialOrganisation(), nullptr);
             EXPECT_EQ(i->getDateAndCountryOfProtection(), nullptr);
         }},
        {"EmptyFile", false, {}, nullptr, [](const EidIdentity* i, const EidAddress*) { EXPECT_EQ(i->getSurname(), nullptr); }},
        {"NationalNumberOf10", false, el(6, 10), "Invalid length for NATIONAL_NUMBER", nullptr},
        {"BirthDateOf12", false, el(12, 12), nullptr,
         [](const EidIdentity* i, const EidAddress*) { EXPECT_EQ(std::strlen(i->getBirthDate()), 12u); }},
        {"BirthDateOf10", false, el(12, 10), "Invalid length for BIRTH_DATE", nullptr},
        {"HashPictureOf32", false, el(17, 32), nullptr, nullptr},
        {"HashPictureOf33", false, el(17, 33), "Invalid length for HASH_PICTURE", nullptr},
        {"MunicipalityOf81", false, el(5, 81), "Invalid length for CARD_DELIVIRY_MUNICIPALITY", nullptr},
        {"EmptySpecialOrganisationIsPresent", false, el(19, ""), nullptr,
         [](const EidIdentity* i, const EidAddress*) { EXPECT_STREQ(i->getSpecialOrganisation(), ""); }},
        {"MemberOfFamilyAndUnknownTagSkipped", false, join({el(20, 4), el(22, "abc"), el(7, "Name")}), nullptr,
         [](const EidIdentity* i, const EidAddress*) { EXPECT_STREQ(i->getSurname(), "Name"); }},
        {"LaterElementReplaces", false, join({el(7, "First"), el(7, "Second")}), nullptr,
         [](const EidIdentity* i, const EidAddress*) { EXPECT_STREQ(i->getSurname(), "Second"); }},
        {"ValueCutShort", false, join({el(7, "Name"), Bytes{8, 20, 'A', 'l'}}), "Truncated element with tag 8", nullptr},
        {"LengthByteMissing", false, join({el(7, "Name"), Bytes{8}}), "Truncated element with tag 8", nullptr},
        {"UnknownTagCutShort", false, Bytes{22, 200, 0}, "Truncated element with tag 22", nullptr},
        {"PaddedAddress", true, padded, nullptr,
         [](const EidIdentity*, const EidAddress* a) {
             // The padding after the last element must not replace or lengthen the values read
             // before it.
             EXPECT_STREQ(a->getStreetAndNumber(), "Rue de la Loi 16");
             EXPECT_STREQ(a->getZipCode(), "1000");
             EXPECT_STREQ(a->getMunicipality(), "Bruxelles");
         }},
        {"ZipCodeOf7", true, el(2, 7), "Invalid length for ZIP_CODE", nullptr},
        {"AddressUnknownTagSkipped", true, join({el(5, "zz"), el(2, "1000")}), nullptr,
         [](const EidIdentity*, const EidAddress* a) { EXPECT_STREQ(a->getZipCode(), "1000"); }},
        {"AddressOfOneByte", true, Bytes{1}, nullptr,
         [](const EidIdentity*, const EidAddress* a) { EXPECT_EQ(a->getStreetAndNumber(), nullptr); }},
        {"AddressValueCutShort", true, join({el(2, "1000"), Bytes{3, 67, 'B'}}), "Truncated element with tag 3", nullptr},
    };
}

class EidFileTest : public ::testing::TestWithParam<FileCase> {};

// The constructors do the parsing, so a row is decided by whether building the object throws. A
// VumoException is compared with the row's error; any other exception leaves the test and fails
// it.
TEST_P(EidFileTest, ParsesOrRejects)
{
    const FileCase& c = GetParam();
    // An exact-size heap copy: a read past the end is caught by the address sanitizer.
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[c.file.size() ? c.file.size() : 1]);
    // The size is tested because data() of an empty vector may be null, and memcpy must not be
    // given a null pointer even for zero bytes.
    if (!c.file.empty())
        std::memcpy(bytes.get(), c.file.data(), c.file.size());
    try {
        if (c.address) {
            EidAddress address(bytes.get(), c.file.size());
            // Getting here means the parser accepted the file. ASSERT leaves the test at once, so
            // a row that should have failed never reaches its check.
            ASSERT_EQ(c.error, nullptr) << "parsed";
            if (c.check)
                c.check(nullptr, &address);
        } else {
            EidIdentity identity(bytes.get(), c.file.size());
            ASSERT_EQ(c.error, nullptr) << "parsed";
            if (c.check)
                c.check(&identity, nullptr);
        }
    } catch (const VumoException& e) {
        // The opposite case: a row meant to parse was refused, and the parser's own text is shown
        // as the reason.
        ASSERT_NE(c.error, nullptr) << e.what();
        EXPECT_EQ(e.message(), c.error);
        // The file parsers share the single code -1, so the message is what tells one error from
        // another.
        EXPECT_EQ(e.code(), -1);
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EidFileTest, ::testing::ValuesIn(fileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the service against a SoftHSM2 token ------------------------------------------------------

int expectCode(const std::function<void()>& body)
{
    // Only VumoException is turned into a code. Other exceptions pass through and fail the calling
    // test, so they cannot be mistaken for an expected error.
    try {
        body();
    } catch (const VumoException& e) {
        return e.code();
    }
    // 0 stands for "nothing was thrown", which lets tables list successes and failures in the same
    // column.
    return 0;
}

// The counterpart of expectCode for cases told apart by text. The fixed string returned on success
// makes a missing exception show up in the comparison.
std::string throwMessage(const std::function<void()>& body)
{
    try {
        body();
    } catch (const VumoException& e) {
        return e.message();
    }
    return "(no exception)";
}

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};

// d2i_X509 moves the pointer it is given past the bytes it reads, so it gets a local one. Bytes
// that do not parse give an empty pointer.
std::unique_ptr<X509, X509Free> parse(const Bytes& der)
{
    const unsigned char* p = der.data();
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

/// Verifies with the certificate's key (PKCS #1 v1.5 for RSA, a raw r||s pair for EC) over the
/// digest of `data`.
bool verifies(const Bytes& certificate, const char* digest, const Bytes& data, Bytes signature)
{
    auto cert = parse(certificate);
    // The key is borrowed from the certificate and must not be freed; cert has to live until the
    // verification is done.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (EVP_PKEY_base_id(key) == EVP_PKEY_EC) {
        // r and s have equal width, so the middle of the signature separates them: 96 bytes for a
        // 384-bit curve are 48 for r and 48 for s.
        const std::size_t half = signature.size() / 2;
        ECDSA_SIG* sig = ECDSA_SIG_new();
        // ECDSA_SIG_set0 takes over both numbers, so the one ECDSA_SIG_free below releases them
        // too.
        ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                       BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
        unsigned char* der = nullptr;
        // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free.
        // The DER form replaces the raw pair because EVP_DigestVerify expects it; signature is a
        // copy, so the caller's bytes stay as they were.
        const int n = i2d_ECDSA_SIG(sig, &der);
        ECDSA_SIG_free(sig);
        signature.assign(der, der + n);
        OPENSSL_free(der);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest is computed here from the data, so callers pass the original data even when the
    // service was given only its hash. Failure can be 0 or negative, which is why both results are
    // compared with 1.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_get_digestbyname(digest), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

Bytes digestOf(const char* name, const Bytes& data)
{
    // The buffer starts at the largest digest size and is cut to what was written, such as 32
    // bytes for SHA256 or 48 for SHA384.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

Bytes signatureOf(const EidService& service)
{
    // Copies the bytes out, so a test can reverse or alter them without touching what the service
    // holds.
    return Bytes(service.getSignature(), service.getSignature() + service.getSignatureLength());
}

// Fixture for tests with a token made for the occasion. The folder of the token also holds the
// files with the expected contents, which the tests read back and compare with what the service
// returns.
class EidTokenTest : public win::testing::MachineTest {
protected:
    // Must run before an EidService is constructed, since it creates the token and selects the
    // module the service will load. The kind, "rsa" or "ec", decides the key type.
    void make(const std::string& kind)
    {
        token = machineRootPath() / "token";
        makeToken(token, kind);
        useModule(softhsmModule());
    }
    std::filesystem::path token;
};

TEST_F(EidTokenTest, CertificatesChainsAndFilesAreTheTokens)
{
    make("rsa");
    EidService service;
    EXPECT_EQ(service.getKeyType(), 0u); // CKK_RSA
    const std::pair<const char*, const char*> certificates[] = {
        {"Authentication", "authentication.der"}, {"Signature", "signature.der"}, {"CA", "ca.der"}, {"Root", "root.der"}};
    for (const auto& [identifier, file] : certificates) {
        // The length first: it reads the item, and the bytes come from the same read.
        const std::uint32_t length = service.getCertificateLength(identifier);
        // The two calls form one range, so they must return the same buffer; a fresh buffer for
        // the second call would make the iterators unrelated.
        EXPECT_EQ(Bytes(service.getCertificate(identifier), service.getCertificate(identifier) + length),
                  readFile(token / file))
            << identifier;
    }
    const Bytes auth = readFile(token / "authentication.der");
    const Bytes ca = readFile(token / "ca.der");
    // The expected chain is PEM text, the leaf first and then the CA. The root is left out
    // although the token has it.
    const std::string chain = utilities::convertDerToPem(auth.data(), auth.size()) +
                              utilities::convertDerToPem(ca.data(), ca.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(service.getCertificateChain("Authentication")),
                          service.getCertificateChainLength("Authentication")),
              chain);

    // Lambdas put off the reads until the loop below, so the files are fetched one after another
    // in table order.
    const std::pair<std::function<Bytes()>, Bytes> files[] = {
        {[&] { return Bytes(service.getIdentityFile(), service.getIdentityFile() + service.getIdentityFileLength()); },
         readFile(token / "identity.bin")},
        {[&] { return Bytes(service.getAddressFile(), service.getAddressFile() + service.getAddressFileLength()); },
         readFile(token / "address.bin")},
        {[&] { return Bytes(service.getPhotoFile(), service.getPhotoFile() + service.getPhotoFileLength()); },
         readFile(token / "photo.bin")},
        {[&] {
             return Bytes(service.getRrnCertificateFile(),
                          service.getRrnCertificateFile() + service.getRrnCertificateFileLength());
         },
         readFile(token / "rrn.der")},
    };
    for (const auto& [read, expected] : files)
        EXPECT_EQ(read(), expected);
    // For the two signature files only the length is checked, not the content.
    EXPECT_EQ(service.getIdentitySignatureFileLength(), 32u);
    EXPECT_EQ(service.getAddressSignatureFileLength(), 32u);
}

TEST_F(EidTokenTest, IdentifiersAreExactAndSerialNumberIsTheFirstOne)
{
    make("rsa");
    const Bytes notACertificate = {0x30, 0x03, 0x02, 0x01, 0x05};
    {
        // The failing call gets a service of its own, destroyed before the next one is made, so
        // the checks below start from a service that has seen no certificate.
        EidService fresh;
        EXPECT_EQ(expectCode([&] { fresh.getSerialNumber(notACertificate.data(), 5); }), -114);
    }
    EidService service;
    // Names are matched exactly, case included; an empty name is as unknown as a misspelt one.
    for (const char* identifier : {"authentication", "", "AUTHENTICATION"})
        EXPECT_EQ(expectCode([&] { service.getCertificate(identifier); }), -62) << identifier;
    // CA and Root are valid names for getCertificate but not for a chain, which is refused with
    // the same code as an unknown name.
    EXPECT_EQ(throwMessage([&] { service.getCertificateChain("CA"); }), "Unknown certificate identifier");
    EXPECT_EQ(expectCode([&] { service.getCertificateChain("Root"); }), -62);
    const Bytes auth = readFile(token / "authentication.der");  // serial 00 C3 in DER
    const Bytes sign = readFile(token / "signature.der");
    // A DER integer is signed, so C3, with its top bit set, is stored with a leading 00. The
    // service leaves that byte out: length 1, value C3.
    EXPECT_EQ(service.getSerialNumberLength(auth.data(), static_cast<std::uint32_t>(auth.size())), 1u);
    EXPECT_EQ(service.getSerialNumber(auth.data(), static_cast<std::uint32_t>(auth.size()))[0], 0xC3);
    EXPECT_EQ(service.getSerialNumberLength(sign.data(), static_cast<std::uint32_t>(sign.size())), 1u);
}

// Covers signData, signHash and verifySignature with an RSA key. The byte order differs between
// the first two, and the test pins that down by verifying with OpenSSL independently of the
// service.
TEST_F(EidTokenTest, RsaSignaturesVerifyWithTheTokensCertificates)
{
    make("rsa");
    EidService service;
    const Bytes data = {'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
    const Bytes auth = readFile(token / "authentication.der");
    const std::pair<const char*, const char*> hashes[] = {
        {"SHA-1", "SHA1"}, {"SHA-256", "SHA256"}, {"SHA-384", "SHA384"}, {"SHA-512", "SHA512"}};
    // The service and OpenSSL spell the digests differently, so each row carries both names.
    for (const auto& [name, openssl] : hashes) {
        service.signData("Authentication", name, data.data(), static_cast<std::uint32_t>(data.size()));
        Bytes signature = signatureOf(service);
        // 256 bytes is the size for a 2048-bit key. ASSERT is used because the steps below go on
        // to use the bytes.
        ASSERT_EQ(signature.size(), 256u) << name;
        // The service hands the bytes out least significant first.
        EXPECT_FALSE(verifies(auth, openssl, data, signature)) << name;
        Bytes reversed(signature.rbegin(), signature.rend());
        EXPECT_TRUE(verifies(auth, openssl, data, reversed)) << name;
        // The check accepts both orders and gives the caller's buffer back as it came.
        for (Bytes* order : {&signature, &reversed}) {
            const Bytes before = *order;
            // There is no result to look at: verifySignature reports a bad signature by throwing,
            // so returning is the success.
            EidService::verifySignature(name, data.data(), static_cast<std::uint32_t>(data.size()), order->data(),
                                        static_cast<std::uint32_t>(order->size()), auth.data(),
                                        static_cast<std::uint32_t>(auth.size()));
            EXPECT_EQ(*order, before);
        }
    }
    // The service still holds the last signature of the loop, the SHA-512 one, so the check below
    // must name SHA-512 for the flipped bit to be the only thing wrong.
    Bytes tampered = signatureOf(service);
    tampered[100] ^= 1;
    EXPECT_EQ(expectCode([&] {
                  EidService::verifySignature("SHA-512", data.data(), 9, tampered.data(), 256, auth.data(),
                                              static_cast<std::uint32_t>(auth.size()));
              }),
              -28);
    EXPECT_EQ(expectCode([&] {
                  // Here the data stands in the certificate's place. The code is -112 rather than
                  // the -28 of a wrong signature, so callers can tell the two apart.
                  EidService::verifySignature("SHA-256", data.data(), 9, tampered.data(), 256, data.data(), 9);
              }),
              -112);

    const Bytes sign = readFile(token / "signature.der");
    const Bytes hash = digestOf("SHA256", data);
    service.signHash("Signature", "SHA-256", hash.data(), 32);
    // Unlike signData, signHash gives the bytes in normal order, so this verifies without
    // reversing.
    EXPECT_TRUE(verifies(sign, "SHA256", data, signatureOf(service)));
    // The hash length must fit the named digest: SHA-256 needs 32 bytes, and 20 are refused.
    EXPECT_EQ(expectCode([&] { service.signHash("Signature", "SHA-256", hash.data(), 20); }), -115);
    // An unknown name gives -113 when signing, not the -62 that getCertificate gives.
    EXPECT_EQ(expectCode([&] { service.signData("Nothing", "SHA-256", data.data(), 9); }), -113);
}

TEST_F(EidTokenTest, EcTokenSignsHashesAndRefusesSha384Data)
{
    make("ec");
    EidService service;
    EXPECT_EQ(service.getKeyType(), 3u); // CKK_EC
    const Bytes data = {'d', 'o', 'c'};
    // On an EC token signData depends on the digest: SHA-384 and SHA-1 are refused, while the
    // scripted cases below show SHA-256 accepted.
    EXPECT_EQ(throwMessage([&] { service.signData("Authentication", "SHA-384", data.data(), 3); }),
              "Unknown mechanism");
    EXPECT_EQ(expectCode([&] { service.signData("Authentication", "SHA-1", data.data(), 3); }), -110);
    const Bytes hash = digestOf("SHA384", data);
    // The same digest that signData refuses works here, because the caller has done the hashing
    // and passes the 48 bytes.
    service.signHash("Signature", "SHA-384", hash.data(), 48);
    EXPECT_TRUE(verifies(readFile(token / "signature.der"), "SHA384", data, signatureOf(service)));
    // A server certificate must hold an RSA key.
    const Bytes ec = readFile(token / "signature.der");
    Bytes signature = signatureOf(service);
    // The line above has just shown that this signature fits this certificate, so the refusal is
    // due to the kind of key.
    EXPECT_EQ(expectCode([&] {
                  EidService::verifySignature("SHA-384", data.data(), 3, signature.data(),
                                              static_cast<std::uint32_t>(signature.size()), ec.data(),
                                              static_cast<std::uint32_t>(ec.size()));
              }),
              -28);
}

// ---- the service against the scripted module ---------------------------------------------------

enum class Step { Construct, SignDataSha256, SignHashSha256 };

// One row of the scripted table: the script sets how the module behaves, step says how far the
// test goes, and code and message say what comes out.
struct ScriptCase {
    const char* name;
    std::vector<std::string> script;
    // Construct stops after the constructor; the other two also sign, through signData or
    // signHash.
    Step step;
    int code;            // 0: succeeds
    const char* message; // expected message when it fails
    // Runs on successes and failures alike, with the calls the module recorded, to check what the
    // error code cannot show, such as the number of retries.
    std::function<void(const std::vector<std::string>& trace)> check;
};

void PrintTo(const ScriptCase& c, std::ostream* os)
{
    *os << c.name;
}

// A line counts if it is the call alone or the call followed by a space. So "C_Sign" does not
// count C_SignInit or C_SignFinal, and a call may be given with its first argument, as in
// "C_SignInit mechanism=0x1044".
int count(const std::vector<std::string>& trace, const std::string& call)
{
    int n = 0;
    for (const auto& line : trace)
        if (line == call || line.rfind(call + " ", 0) == 0)
            ++n;
    return n;
}

// Construction failures come first, then signData, then signHash, then the EC card. The numbers
// after "sign" are hexadecimal PKCS #11 results handed out one per signing attempt; once they run
// out, signing succeeds.
std::vector<ScriptCase> scriptCases()
{
    // With this ATR the service takes the EC path. The row that differs from it in the last digit
    // finds no card, so the whole value has to match.
    const std::string eccAtr = "atr 3B7F96000080318065B085040120120FFF829000";
    return {
        {"NoSlots", {"slots 0"}, Step::Construct, -101, "No slots found", nullptr},
        {"InitializeRefused", {"initialize 5"}, Step::Construct, -102, "C_Initialize failed", nullptr},
        {"MakerCardAtr", {"atr 3BE200FFC11031FE55C8029C"}, Step::Construct, -61, "No eid cards found", nullptr},
        {"EccAtrOneByteOff", {"atr 3B7F96000080318065B085040120120FFF829001"}, Step::Construct, -61,
         "No eid cards found", nullptr},
        {"OverlongAtrObject", {"atr " + std::string(66, 'A')}, Step::Construct, -61, "No eid cards found", nullptr},
        {"TokenGoneDuringSlotSearch", {"removed C_FindObjects"}, Step::Construct, -61, "No eid cards found", nullptr},
        {"EverySlotSearched", {"slots 2", "removed C_GetAttributeValue"}, Step::Construct, -61, "No eid cards found",
         [](const std::vector<std::string>& t) { EXPECT_EQ(count(t, "C_OpenSession"), 2); }},
        {"PinIncorrect", {"sign a0"}, Step::SignDataSha256, -18, "C_SignUpdate failed: PIN incorrect", nullptr},
        {"PinLocked", {"sign a4"}, Step::SignDataSha256, -35, "C_SignFinal failed with PIN blocked", nullptr},
        {"CancelOnTheReader", {"sign 50"}, Step::SignDataSha256, -18, "C_SignFinal failed with cancelled action",
         nullptr},
        {"OtherSignFinalError", {"sign 101"}, Step::SignDataSha256, -107, "C_SignFinal failed", nullptr},
        {"GeneralErrorOnceThenSigned", {"sign 5"}, Step::SignDataSha256, 0, nullptr,
         [](const std::vector<std::string>& t) {
             // The slot search opens one session; the signing two (a new one after the error).
             EXPECT_EQ(count(t, "C_OpenSession"), 3);
             // The first call fails with 5 and the second, in the new session, succeeds.
             EXPECT_EQ(count(t, "C_SignFinal"), 2);
         }},
        {"GeneralErrorsAreCapped", {"sign 5 6 5 6 5 6 5 6 5 6"}, Step::SignDataSha256, -107, "C_SignFinal failed",
         [](const std::vector<std::string>& t) {
             // The first attempt plus the allowed retries. The script must hold at least that many
             // errors, or the signing would succeed before the cap is reached; the eight errors of
             // the signHash row set the tighter limit.
             EXPECT_EQ(count(t, "C_SignFinal"), EidService::kGeneralErrorRetries + 1);
         }},
        {"TokenRemovedWhileSigning", {"removed C_SignFinal"}, Step::SignDataSha256, -107, "C_SignFinal failed", nullptr},
        {"TokenRemovedBeforeSigning", {"removed C_SignInit"}, Step::SignDataSha256, -105, "C_SignInit failed",
         nullptr},
        {"SignHashPinIncorrect", {"sign a0"}, Step::SignHashSha256, -18, "C_Sign failed", nullptr},
        {"SignHashPinLocked", {"sign a4"}, Step::SignHashSha256, -35, "C_Sign failed with PIN blocked", nullptr},
        {"SignHashCancelled", {"sign 50"}, Step::SignHashSha256, -18, "C_SignFinal failed with cancelled action",
         nullptr},
        {"SignHashGeneralErrorSameSession", {"sign 6 5"}, Step::SignHashSha256, 0, nullptr,
         [](const std::vector<std::string>& t) {
             // One session for the slot search and one for signing: signHash repeats C_Sign in the
             // session it has, where signData opens a new one.
             EXPECT_EQ(count(t, "C_OpenSession"), 2);
             // Two failures, 6 and 5, and then the call that succeeds.
             EXPECT_EQ(count(t, "C_Sign"), 3);
             // An RSA key signs the DigestInfo of the hash.
             bool block = false;
             // Compares the start of the line only: the 19 bytes that name SHA-256 and announce 32
             // bytes, after which the hash itself follows.
             for (const auto& line : t)
                 block = block || line.rfind("C_Sign 3031300d060960864801650304020105000420", 0) == 0;
             EXPECT_TRUE(block);
         }},
        {"SignHashGeneralErrorsAreCapped", {"sign 5 5 5 5 5 5 5 5"}, Step::SignHashSha256, -106, "C_Sign failed",
         [](const std::vector<std::string>& t) { EXPECT_EQ(count(t, "C_Sign"), EidService::kGeneralErrorRetries + 1); }},
        {"EcDataUsesEcdsaSha256", {eccAtr}, Step::SignDataSha256, 0, nullptr,
         [](const std::vector<std::string>& t) { EXPECT_EQ(count(t, "C_SignInit mechanism=0x1044"), 1); }},
        {"EcHashIsSignedAsItIs", {eccAtr}, Step::SignHashSha256, 0, nullptr,
         [](const std::vector<std::string>& t) {
             // 0x1041 is plain ECDSA, which signs the value given. The signData row expects
             // 0x1044, where the token does the SHA-256 as well.
             EXPECT_EQ(count(t, "C_SignInit mechanism=0x1041"), 1);
             bool plain = false;
             // The test's hash is 32 bytes of AA, traced as 64 letters 'a'. Comparing the whole
             // line proves that nothing was put in front of it.
             for (const auto& line : t)
                 plain = plain || line == "C_Sign " + std::string(64, 'a');
             EXPECT_TRUE(plain);
         }},
    };
}

// MachineTest is not a parameterized fixture, so the parameter comes in through
// WithParamInterface.
class EidScriptTest : public win::testing::MachineTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(EidScriptTest, FailuresGiveTheirCodes)
{
    const ScriptCase& c = GetParam();
    const auto dir = machineRootPath() / "script";
    // The script and the module setting must be in place before the service exists, because its
    // constructor already calls the module.
    useScript(dir, c.script);
    useModule(scriptedModule());
    const Bytes hash(32, 0xAA);
    int code = 0;
    std::string message = "(no exception)";
    try {
        EidService service;
        if (c.step == Step::SignDataSha256) {
            service.signData("Authentication", "SHA-256", hash.data(), 32);
            EXPECT_EQ(service.getSignatureLength(), 64u);
            // The same scripted signature begins with 64 here and with 1 in the signHash branch,
            // which shows that only signData reverses it.
            EXPECT_EQ(service.getSignature()[0], 64); // reversed
        } else if (c.step == Step::SignHashSha256) {
            service.signHash("Signature", "SHA-256", hash.data(), 32);
            EXPECT_EQ(service.getSignature()[0], 1);
        }
    } catch (const VumoException& e) {
        // Code and message keep their starting values if nothing is thrown, so successes and
        // failures share the comparisons below.
        code = e.code();
        message = e.message();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message ? c.message : "(no exception)");
    // The service went out of scope with the try block, so the trace also covers its teardown.
    if (c.check)
        c.check(scriptTrace(dir));
}

INSTANTIATE_TEST_SUITE_P(Table, EidScriptTest, ::testing::ValuesIn(scriptCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses this fixture for its machine only: no token is made, and the module is the scripted one.
TEST_F(EidTokenTest, ModuleSettingAndTeardown)
{
    const auto dir = machineRootPath() / "script";
    useScript(dir, {"finalize 6"});
    // The working path comes last so that the setting stays in force for the checks after the
    // loop. A relative path is refused with the same code as a missing file.
    const std::pair<std::string, int> settings[] = {
        {"/nonexistent/eid/module.so", -60}, {"relative/module.so", -60}, {scriptedModule(), 0}};
    for (const auto& [path, code] : settings) {
        useModule(path);
        // The service is destroyed inside the lambda too, while the script makes C_Finalize fail,
        // and still no exception may come out.
        EXPECT_EQ(expectCode([] { EidService service; }), code) << path;
    }
    EXPECT_EQ(throwMessage([] { EidService service; }), "(no exception)");
    EidService service;
    // An explicit finalize() does report the failure that the destructor must keep to itself.
    EXPECT_EQ(throwMessage([&] { service.finalize(); }), "C_Finalize failed");
}

} // namespace
