// The host's utilities: base64 in its three layers, digest names, card ATRs, trimming and the
// certificate helpers against certificates made here with OpenSSL; the bound on XML nesting.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include "base64.h"
#include "utilities.h"
#include "vumo_exception.h"
#include "xml_depth.h"
#include "win/errors.h"

namespace {

// Taking ints lets callers write values above 0x7F without a narrowing error, and pushing them one
// at a time keeps zero bytes that a string literal passed as a C string would lose.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// The pointer refers to the string's own storage, so it holds only while that string lives
// unchanged. The length does not travel with it: callers pass size() separately, or a smaller
// number to present cut-off input.
const unsigned char* u(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Base64Test, DecodeBuffer)
{
    // The table separates 0 from -1. A bad character ends decoding but keeps the groups before it:
    // "TW!u" gives 0, while "TWFuT!==" gives the 3 bytes of "Man". A length that is no multiple of
    // four ("TWF", "TWFu\n") gives -1, as do data after a padded group ("TQ==TWFu"). A group of
    // padding alone after a full one adds nothing.
    struct Case {
        const char* text;
        int result;
        const char* decoded;
    } cases[] = {
        {"TWFu", 3, "Man"},      {"TWE=", 2, "Ma"},      {"TQ==", 1, "M"},  {"TQ=A", 0, ""},
        {"TWFuTQ==", 4, "ManM"}, {"TQ==TWFu", -1, ""},   {"TWF", -1, ""},   {"TW!u", 0, ""},
        {"TWFuT!==", 3, "Man"},  {"", 0, ""},            {"TWFu\n", -1, ""}, {"TW\x01u", 0, ""},
        {"TWFuTWFu", 6, "ManMan"}, {"TWFu====", 3, "Man"},
    };
    for (const auto& c : cases) {
        unsigned char out[64] = {};
        const int n = base64DecodeBuffer(c.text, static_cast<int>(strlen(c.text)), out, sizeof out);
        EXPECT_EQ(n, c.result) << c.text;
        // For 0 and -1 only the result is checked; what the buffer then holds is left open.
        if (n > 0)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)), c.decoded) << c.text;
    }
    // "TWFu" decodes to three bytes, one more than fits here, and the call must report that
    // instead of returning the first two.
    unsigned char small[2];
    EXPECT_EQ(base64DecodeBuffer("TWFu", 4, small, sizeof small), -1) << "full buffer";
}

TEST(Base64Test, EncodeBuffer)
{
    struct Case {
        std::string input;
        // The capacity told to the encoder, at most the 16 bytes that out really has. Three input
        // bytes need 4 characters, so "Man" fails with 3; the FF FE FD row succeeds with exactly
        // 4, which shows that no room is asked for a terminating zero.
        int size;
        int result;
        const char* encoded;
    } cases[] = {
        {"Ma", 16, 4, "TWE="}, {"M", 16, 4, "TQ=="}, {"Man", 16, 4, "TWFu"}, {"Man", 3, -1, ""},
        {"", 16, 0, ""},       {"ManM", 7, -1, ""},  {bytes({0xFF, 0xFE, 0xFD}), 4, 4, "//79"},
    };
    for (const auto& c : cases) {
        char out[16] = {};
        const int n = base64EncodeBuffer(u(c.input), static_cast<int>(c.input.size()), out, c.size);
        EXPECT_EQ(n, c.result) << c.input;
        if (n > 0)
            EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.encoded);
    }
}

TEST(Base64Test, StringFunctions)
{
    // Lengths 0 to 69 meet the three possible remainders modulo 3, thus all paddings, and reach 92
    // characters of text, long enough for inserted line breaks to show up as a wrong size.
    for (std::size_t length = 0; length < 70; ++length) {
        std::string data;
        // The pattern 11, 48, 85, 122, 159 and so on does not repeat within 70 bytes and soon
        // passes 127, so swapped bytes and sign errors both change the result.
        for (std::size_t i = 0; i < length; ++i)
            data.push_back(static_cast<char>(i * 37 + 11));
        const std::string text = utilities::base64Encode(u(data), data.size());
        EXPECT_EQ(text, utilities::base64EncodeSilent(u(data), data.size()));
        // Integer division rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups, so 8
        // characters.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        // Length 0 is left out because decoding an empty text throws, as the loop below expects.
        if (length > 0)
            EXPECT_EQ(utilities::base64Decode(text), data);
    }
    // The string function makes no difference between the buffer function's two outcomes without
    // data: "" and "TW!u" (0 there) throw the same code and message as "TQ==TWFu" and "TWF" (-1
    // there).
    for (const char* bad : {"", "TW!u", "TQ==TWFu", "TWF"}) {
        try {
            utilities::base64Decode(bad);
            // Reached only when nothing was thrown. It records the failure without throwing, so
            // the remaining texts are still tried.
            ADD_FAILURE() << bad;
        } catch (const VumoException& e) {
            EXPECT_EQ(e.code(), -1);
            EXPECT_EQ(e.message(), "Unable to base64 decode string");
        }
    }
}

TEST(DigestNameTest, Tables)
{
    // The numbers are OpenSSL's NIDs for these digests, written out so that the test does not
    // depend on the same constants as the code it checks.
    const std::pair<const char*, int> nids[] = {{"SHA-1", 64}, {"SHA-256", 672}, {"SHA-384", 673}, {"SHA-512", 674}};
    for (const auto& [name, nid] : nids) {
        int out = 0;
        EXPECT_TRUE(utilities::hashNameToNid(name, out));
        EXPECT_EQ(out, nid);
    }
    // One variable serves all refused names: a lookup that fails must leave the caller's value
    // alone, so it has to be 5 still after the last of them.
    int unchanged = 5;
    for (const char* name : {"sha-256", "SHA-256x", "SHA256", ""}) {
        EXPECT_FALSE(utilities::hashNameToNid(name, unchanged)) << name;
        EXPECT_EQ(unchanged, 5);
    }
    // This lookup is looser at the end of the name than hashNameToNid: "SHA-1x" still gives sha1,
    // whereas "SHA-256x" is refused above. Case counts in both. An unmatched name gives "unknown",
    // not an error.
    const std::pair<const char*, const char*> names[] = {
        {"SHA-1", "sha1"},   {"SHA-1x", "sha1"},      {"SHA-256", "sha256"}, {"SHA-384", "sha384"},
        {"SHA-512", "sha512"}, {"sha-1", "unknown"}, {"MD5", "unknown"},     {"", "unknown"}};
    for (const auto& [given, expected] : names)
        EXPECT_EQ(utilities::toDigestName(given), expected) << given;
}

TEST(AtrTest, EidAndMakerCards)
{
    const std::string rsaVariant = bytes({0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11});
    // Differs from rsaVariant in the last byte only, 0x21 for 0x11, so a comparison that stops
    // early would accept it.
    const std::string rsaWrong = bytes({0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x21});
    std::string ecc = bytes({0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                             0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00});
    std::string eccWrong = ecc;
    // Index 19 is the last of the 20 bytes; the rest stays a valid ECC card's ATR.
    eccWrong[19] = 0x01;
    EXPECT_TRUE(utilities::isEidAtr(u(rsaVariant), rsaVariant.size()));
    EXPECT_FALSE(utilities::isEidAtr(u(rsaWrong), rsaWrong.size()));
    EXPECT_TRUE(utilities::isEidAtr(u(ecc), ecc.size()));
    EXPECT_FALSE(utilities::isEidAtr(u(eccWrong), eccWrong.size()));
    // The first 12 of 20 bytes are all correct, so this fails only if the length is taken into
    // account.
    EXPECT_FALSE(utilities::isEidAtr(u(ecc), 12));

    const std::string cardos = bytes({0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C});
    const std::string cardos68k = bytes({0x3B, 0xD2, 0x18, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x0D, 0x51});
    // CardOS V5.3 as the cards answer: the check byte is the exclusive or of the bytes after 3B.
    const std::string v53 = bytes({0x3B, 0xDA, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x03}) + "ZORVAK01" + bytes({0x04});
    unsigned char check = 0;
    // Runs over indexes 1 to 17 of the 19 bytes, leaving out the leading 3B and the check byte
    // itself. This proves the sample consistent before the card type function is judged by it.
    for (std::size_t i = 1; i + 1 < v53.size(); ++i)
        check ^= static_cast<unsigned char>(v53[i]);
    EXPECT_EQ(check, 0x04);
    // Keeps the first 18 bytes and replaces only the check byte, 0x0F for 0x04. The type then
    // drops from 3 to 4, the value that the eID card and the cut-off ATR below get too.
    const std::string v53BadCheck = v53.substr(0, 18) + bytes({0x0F});
    EXPECT_EQ(utilities::getZorvakCardType(u(v53BadCheck), v53BadCheck.size()), 4);
    EXPECT_EQ(utilities::getZorvakCardType(u(cardos), cardos.size()), 1);
    EXPECT_EQ(utilities::getZorvakCardType(u(cardos68k), cardos68k.size()), 2);
    EXPECT_EQ(utilities::getZorvakCardType(u(v53), v53.size()), 3);
    EXPECT_EQ(utilities::getZorvakCardType(u(rsaVariant), rsaVariant.size()), 4);
    EXPECT_EQ(utilities::getZorvakCardType(u(v53), 12), 4);
}

TEST(TextTest, TrimReverseAndLastError)
{
    // Trailing matches are removed as a run, down to an empty string if nothing else is there; a
    // match inside the text stays.
    EXPECT_EQ(utilities::trimRight("abc\n\n", '\n'), "abc");
    EXPECT_EQ(utilities::trimRight("\n", '\n'), "");
    EXPECT_EQ(utilities::trimRight("a\nb", '\n'), "a\nb");
    EXPECT_EQ(utilities::trimRight("", '\n'), "");

    for (std::string s : {"", "a", "ab", "abc", "abcd"}) {
        // The reversal works in place, so it gets a copy and s remains to compare with. The
        // samples cover no bytes, odd lengths with a middle byte, and even ones.
        std::string r = s;
        utilities::reverseBytes(reinterpret_cast<unsigned char*>(r.data()), r.size());
        EXPECT_EQ(r, std::string(s.rbegin(), s.rend()));
    }

    // Set directly before the read, as another call in between could replace the last error. The
    // wording is not pinned, only that there is some and that it has no line break.
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    const std::string text = utilities::getLastErrorText();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);

    utilities::TickTime tick{};
    utilities::getTickTime(tick);
    EXPECT_LT(tick.remainder, 1'000'000u);
}

// ---- certificates -------------------------------------------------------------------------------

struct Pkey {
    // Constructing a Pkey generates a new 2048-bit RSA key, which is slow, and the Pkey owns it.
    // Callers borrow the raw pointer through get() and must not free it.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), &EVP_PKEY_free};
};

// Returns the certificate as DER bytes. The days count from now and may be negative: -30 and -1
// make one that ended yesterday. Passing the same key and name for subject and issuer makes it
// self-signed; a null extendedKeyUsage leaves that extension out.
std::string makeCertificate(EVP_PKEY* subjectKey, const char* subject, EVP_PKEY* issuerKey, const char* issuer,
                            long notBeforeDays, long notAfterDays, const char* extendedKeyUsage, bool ca)
{
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterDays * 86400);
    // The name belongs to the certificate and is edited in place, so it is not freed here; the
    // same holds for the issuer's name below.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
    X509_NAME* issuerName = X509_get_issuer_name(cert.get());
    X509_NAME_add_entry_by_txt(issuerName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(issuer), -1, -1,
                               0);
    X509_set_pubkey(cert.get(), subjectKey);
    X509V3_CTX ctx;
    // The context starts uninitialised; these two calls fill it before the extension code reads
    // it. The certificate stands in for its issuer too, which does no harm as neither extension
    // below is derived from the issuer.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (ca) {
        // Marks the certificate as one that may issue others, which chain verification asks of a
        // CA.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(cert.get(), ext, -1);
        // X509_add_ext stores a copy, so the original must still be freed here.
        X509_EXTENSION_free(ext);
    }
    if (extendedKeyUsage) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, extendedKeyUsage);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // change after it would make the certificate invalid.
    X509_sign(cert.get(), issuerKey, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself. It is copied into the string and
    // then released with OPENSSL_free, the counterpart of that allocation.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

std::string sign(EVP_PKEY* key, const EVP_MD* md, const std::string& data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key);
    std::size_t length = 0;
    // Without an output buffer this call only reports the largest possible signature size. The
    // second call signs and sets the true length, to which the string is then cut.
    EVP_DigestSign(ctx.get(), nullptr, &length, u(data), data.size());
    std::string signature(length, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, u(data), data.size());
    signature.resize(length);
    return signature;
}

// Key generation is slow, so the three keys are made once for the suite and shared. Tests must
// only read them, since a change would reach the tests that run later.
class CertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        caKey = new Pkey();
        otherKey = new Pkey();
        userKey = new Pkey();
    }
    static void TearDownTestSuite()
    {
        delete caKey;
        delete otherKey;
        delete userKey;
    }
    static inline Pkey* caKey = nullptr;
    static inline Pkey* otherKey = nullptr;
    static inline Pkey* userKey = nullptr;
};

TEST_F(CertificateTest, VerifyWithCa)
{
    const std::string ca = makeCertificate(caKey->key.get(), "Card CA", caKey->key.get(), "Card CA", -1, 365, nullptr, true);
    const std::string other =
        makeCertificate(otherKey->key.get(), "Other CA", otherKey->key.get(), "Other CA", -1, 365, nullptr, true);
    const std::string good =
        makeCertificate(userKey->key.get(), "Signer", caKey->key.get(), "Card CA", -1, 30, nullptr, false);
    // Same key, names and issuer as the good certificate; only the validity differs, so the
    // refusal below can come only from the dates.
    const std::string expired =
        makeCertificate(userKey->key.get(), "Signer", caKey->key.get(), "Card CA", -30, -1, nullptr, false);

    EXPECT_EQ(utilities::verifyCertificateWithCa(u(good), good.size(), u(ca), ca.size()), 0);
    EXPECT_EQ(utilities::verifyCertificateWithCa(u(good), good.size(), u(other), other.size()), -1);
    EXPECT_EQ(utilities::verifyCertificateWithCa(u(expired), expired.size(), u(ca), ca.size()), -1);
    // Five bytes cannot hold a certificate. Unreadable input, on either side, gives the same -1 as
    // a failed verification.
    EXPECT_EQ(utilities::verifyCertificateWithCa(u(good), good.size(), u(good), 5), -1);
    EXPECT_EQ(utilities::verifyCertificateWithCa(u(good), 5, u(ca), ca.size()), -1);
}

TEST_F(CertificateTest, SignaturesAndDigestNames)
{
    const std::string cert =
        makeCertificate(userKey->key.get(), "Signer", userKey->key.get(), "Signer", -1, 30, nullptr, false);
    const std::string data = "<PinData><Pin>1234</Pin></PinData>";
    const std::string sha256 = sign(userKey->key.get(), EVP_sha256(), data);
    const std::string sha1 = sign(userKey->key.get(), EVP_sha1(), data);
    // The digest name is accepted with or without the hyphen and in both cases. A real signature
    // then fails for three separate reasons: checked under another digest, over changed data, or
    // with an unknown digest name.
    struct Case {
        const std::string* signature;
        const char* digest;
        std::string data;
        int result;
    } cases[] = {
        {&sha256, "SHA-256", data, 0},
        {&sha256, "sha256", data, 0},
        {&sha256, "SHA256", data, 0},
        {&sha1, "SHA1", data, 0},
        {&sha1, "sha256", data, -1},
        {&sha256, "sha256", data + "x", -1},
        {&sha256, "nodigest", data, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utilities::verifySignature(u(*c.signature), c.signature->size(), u(c.data), c.data.size(), u(cert),
                                             cert.size(), c.digest),
                  c.result)
            << c.digest;
    }
    EXPECT_EQ(utilities::verifySignature(u(sha256), sha256.size(), u(data), data.size(), u(cert), 5, "sha256"), -1);
}

TEST_F(CertificateTest, PemAndExtensionText)
{
    const std::string pinSigner = makeCertificate(userKey->key.get(), "QDRN", caKey->key.get(), "Card CA", -1, 30,
                                                  "1.3.6.1.4.1.32473.1.12", false);
    const std::string twoPurposes = makeCertificate(userKey->key.get(), "QDRN", caKey->key.get(), "Card CA", -1, 30,
                                                    "1.3.6.1.4.1.32473.1.12,clientAuth", false);
    // OpenSSL has no name for the first purpose and prints its number, while clientAuth appears
    // under its long name; several purposes are joined by a comma and a space.
    EXPECT_EQ(utilities::getCertificateExtensionText(u(pinSigner), pinSigner.size(), "2.5.29.37"),
              "1.3.6.1.4.1.32473.1.12");
    EXPECT_EQ(utilities::getCertificateExtensionText(u(twoPurposes), twoPurposes.size(), "2.5.29.37"),
              "1.3.6.1.4.1.32473.1.12, TLS Web Client Authentication");
    // An empty text covers three situations: the extension is absent (no basic constraints without
    // ca), it is asked for by name instead of by number, or the certificate cannot be read.
    EXPECT_EQ(utilities::getCertificateExtensionText(u(pinSigner), pinSigner.size(), "2.5.29.19"), "");
    EXPECT_EQ(utilities::getCertificateExtensionText(u(pinSigner), pinSigner.size(), "extendedKeyUsage"), "");
    EXPECT_EQ(utilities::getCertificateExtensionText(u(pinSigner), 5, "2.5.29.37"), "");

    const std::string pem = utilities::convertDerToPem(u(pinSigner), pinSigner.size());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    // The closing line is 25 characters plus its line break, hence 26.
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
    // Unlike the extension lookup, the conversion reports unreadable DER by throwing.
    try {
        const std::string garbage = bytes({1, 2, 3, 4, 5});
        utilities::convertDerToPem(u(garbage), garbage.size());
        ADD_FAILURE();
    } catch (const VumoException& e) {
        EXPECT_EQ(e.code(), -114);
        EXPECT_EQ(e.message(), "d2i_X509() failed");
    }
}

// ---- the bound on XML nesting -------------------------------------------------------------------

// The element depth of a tree the XML reader built (attributes and comments are not levels).
int elementDepth(const boost::property_tree::ptree& tree)
{
    // An empty tree has depth 0, and an element counts one more than its deepest child:
    // <a><b/></a> gives 2. The reader files attributes and comments under keys such as
    // "<xmlattr>", which the prefix test leaves out.
    int deepest = 0;
    for (const auto& [key, child] : tree)
        if (key.rfind("<xml", 0) != 0)
            deepest = std::max(deepest, 1 + elementDepth(child));
    return deepest;
}

// How deep the reader that the bound protects reads `text` (as the host calls it), or -1 when it
// refuses the text. Only for texts a few levels deep.
int readerDepth(const std::string& text)
{
    try {
        std::istringstream stream(text);
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(stream, tree);
        return elementDepth(tree);
    } catch (const boost::property_tree::xml_parser_error&) {
        // Kept apart from 0, the depth of a text without elements that the reader accepts.
        return -1;
    }
}

// The bound and the reader must read the same markup: whatever the bound lets through is read
// no deeper than the bound allows, and whatever the reader reads within the bound is let through.
void expectSameViewAsTheReader(const std::string& text, std::size_t limit)
{
    // Two disagreements fail: let through but read deeper than the limit, and refused although
    // read within it. If the reader refuses the text, its -1 passes on either branch, so the bound
    // may be stricter or laxer there.
    const bool within = xmlDepthWithin(text, limit);
    const int depth = readerDepth(text);
    if (within)
        EXPECT_LE(depth, static_cast<int>(limit)) << "let through, read " << depth << " deep: " << text;
    else if (depth >= 0)
        EXPECT_GT(depth, static_cast<int>(limit)) << "refused, read " << depth << " deep: " << text;
}

// The attribute makes the bound step over a quoted value at each level. The inner text lands in
// the innermost element, so nested(2, x) puts x two levels down.
std::string nested(int levels, const std::string& inner = "")
{
    std::string t;
    for (int i = 0; i < levels; ++i)
        t += "<a x='1'>";
    t += inner;
    for (int i = 0; i < levels; ++i)
        t += "</a>";
    return t;
}

// What the bound counts as a level, what it steps over, and what it refuses because it cannot
// read it to its end the way the reader reads it.
TEST(XmlDepthTest, LevelsSteppedOverAndRefused)
{
    // Four levels alone exceed the limit of 3. Put after an odd opening, they reveal a bound that
    // wrongly skips them as part of a value or declaration, because it would then let the text
    // through.
    const std::string four = "<b><c><d><e></e></d></c></b>"; // four levels the reader reads
    struct Case {
        const char* name;
        // A std::string, not a C string, so that a row can carry a zero byte and the markup after
        // it.
        std::string text;
        // False stands for both too deep and unreadable, as the bound gives one answer for the
        // two.
        bool within3; // limit 3
    } cases[] = {
        // Documents within the bound.
        {"ThreeLevels", "<?xml version='1.0'?><EncData Alg=\"1\"><B64Data><x/></B64Data></EncData>", true},
        {"SiblingsDoNotAdd", "<a><b></b><b></b><b><c/></b></a>", true},
        {"SelfClosedDoNotAdd", "<a><b><c/><c x='1' y=\"/>\"/><c\tx = '>' /></b></a>", true},
        {"SpacesAroundEquals", "<a\n v = '1'\r\nw=\"2\" ><b/></a >", true},
        {"ValuesWithoutSpaceBetween", "<a v='1'w=\"2\"><b/></a>", true},
        {"QuotedValueStepped", "<a v='<b><c><d>' w=\"<e>\"><b/></a>", true},
        {"OtherQuoteInValue", "<a v=\"'<b><c><d>\" w='\"<e>'><b/></a>", true},
        {"CommentStepped", "<a><!-- <b><c><d> \" ' --></a>", true},
        {"CdataStepped", nested(2, "<![CDATA[<b><c><d>\"]]>"), true},
        {"InstructionStepped", nested(2, "<?pi <b><c><d>'?>"), true},
        {"DoctypeStepped", "<!DOCTYPE a [<!ELEMENT a ANY><!ATTLIST a v CDATA '>'>]>" + nested(3), true},
        {"DoctypeNestedBrackets", "<!DOCTYPE a [ [<b><c><d>] > ]>" + nested(3), true},
        {"OtherDeclarationStepped", "<!ELEMENT x ANY>" + nested(3), true},
        {"ReferencesAreText", "<a>&lt;b&gt;&lt;c&gt;&#60;d&#62;&#x3c;e></a>", true},
        {"EndTagNamesNotMatched", "<a><b><c></x></y></z>", true},
        {"ZeroByteEndsTheText", std::string("<a></a>") + '\0' + four, true},
        {"Empty", "", true},
        // Too deep.
        {"FourLevels", nested(4), false},
        {"ZeroByteInsideTooDeep", std::string("<b><c><d><e>") + '\0' + "</e></d></c></b>", false},
        // A quote opens a value only after "=": right after the name it belongs to the name.
        {"QuoteInName", "<a\"" + four, false},
        {"ApostropheInName", "<a'" + four, false},
        {"EqualsAndQuoteInName", "<a=\"<b><c><d><e></e></d></c></b>", false},
        {"QuoteAsAttributeName", "<a \"" + four + "</a>", false},
        // The reader ends a document type at '>' whatever the quotes, and other declarations at
        // the next '>' whatever the brackets.
        {"DoctypeQuoteNotSpecial", "<!DOCTYPE a \">" + four, false},
        {"DeclarationBracketNotSpecial", "<!x [>" + four + "]>", false},
        {"DoctypeWithoutSpaceIsDeclaration", "<!DOCTYPE[<b><c><d><e><f>]></f></e></d></c></b>", false},
        // Markup the text ends inside.
        {"UnterminatedComment", "<a><!-- <b>", false},
        {"UnterminatedCdata", "<a><![CDATA[ <b>", false},
        {"UnterminatedInstruction", "<a><?pi <b>", false},
        {"UnterminatedXmlDeclaration", "<?xml version='1.0'", false},
        {"UnterminatedDoctype", "<!DOCTYPE a", false},
        {"UnterminatedDoctypeSubset", "<!DOCTYPE a [ [ ] >" + nested(1), false},
        {"UnterminatedDeclaration", "<a><!x", false},
        {"UnterminatedValue", "<a v='1><b><c><d>", false},
        {"CutOffStartTag", "<a><b", false},
        {"CutOffEndTag", "<a></a", false},
        {"LoneLessThan", "<a><", false},
        // Tags the reader refuses.
        {"NoName", "<a>< b></a>", false},
        {"ValueWithoutQuotes", "<a v=1></a>", false},
        {"NameWithoutValue", "<a v></a>", false},
        {"EndTagWithAttribute", "<a></a v='1'>", false},
        {"SlashWithoutGreaterThan", "<a/ >", false},
        {"EndTagOutsideElements", "</a>" + nested(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xmlDepthWithin(c.text, 3), c.within3);
        expectSameViewAsTheReader(c.text, 3);
    }
}

// The limit of the host (64 levels) against texts far deeper, as a page sends them.
TEST(XmlDepthTest, DeepTextsAreRefused)
{
    // The front is never closed; the tags simply follow it, so that an opening quote, bracket or
    // comment has 30000 levels to hide. The comparison with the reader is left out, as it suits
    // only shallow texts.
    auto deep = [](const std::string& front, int levels) {
        std::string t = front;
        for (int i = 0; i < levels; ++i)
            t += "<a>";
        for (int i = 0; i < levels; ++i)
            t += "</a>";
        return t;
    };
    // The limit itself is allowed: 64 levels pass and 65 do not.
    EXPECT_TRUE(xmlDepthWithin(nested(64), 64));
    EXPECT_FALSE(xmlDepthWithin(nested(65), 64));
    for (const char* front : {"", "<a\"", "<a'", "<a \"", "<!DOCTYPE a \">", "<!x [>", "<a><!--", "<a><![CDATA[",
                              "<a><?pi", "<a v='"}) {
        SCOPED_TRACE(front);
        EXPECT_FALSE(xmlDepthWithin(deep(front, 30000), 64));
    }
}

// Random texts of the pieces markup is made of, read by the bound and by the reader.
TEST(XmlDepthTest, RandomMarkupIsSeenAsTheReaderSeesIt)
{
    // The last piece is built by count because a "\0" literal would convert to an empty string.
    const std::string pieces[] = {"<a>", "</a>", "<a/>", "<a", "<", ">", "/>", "/", "\"", "'", "=", " ", "x",
                                  "<!--", "-->", "<![CDATA[", "]]>", "<?", "?>", "<?xml ", "<!DOCTYPE ", "<!",
                                  "[", "]", "&lt;", "&#60;", std::string(1, '\0')};
    std::mt19937 random(4711); // fixed: every run tries the same texts
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        // Between 1 and 24 pieces, few enough for readerDepth. The plain remainder keeps the texts
        // the same with any standard library, since the generator's sequence is standardised but
        // the distributions' results are not.
        const int count = 1 + static_cast<int>(random() % 24);
        for (int k = 0; k < count; ++k) {
            text += pieces[random() % std::size(pieces)];
        }
        // With a limit as low as 2, short random texts fall on both sides of it.
        expectSameViewAsTheReader(text, 2);
        // An EXPECT does not end the loop, so without this one cause could be reported for
        // thousands of texts.
        if (HasFailure())
            return;
    }
}

} // namespace
