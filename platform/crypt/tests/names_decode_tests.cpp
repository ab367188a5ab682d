// Decoding of encoded structures and the texts of names.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <cstring>

#include "der.h"
#include "test_pki.h"
#include "win/text.h"
#include "win/wincrypt.h"

using namespace win;
using namespace crypttest;

namespace {

// One attribute of a name. The value is held as a std::string that is copied byte for byte into
// the encoding, so it can carry zero bytes. A literal with zeros must then be built with an
// explicit length, as the BMP case does with four bytes; without it the string would end at the
// leading zero and be empty.
struct Attr {
    const char* oid;
    BYTE tag;
    std::string value;
};

/// Encodes a name from RDNs of attributes (value bytes as given, for BMP the UTF-16BE bytes).
Bytes nameDer(const std::vector<std::vector<Attr>>& rdns)
{
    // Builds from the inside out, because a DER header needs the length of finished content. For
    // C=BE the attribute is 06 03 55 04 06 followed by 13 02 42 45, nine bytes, so the sequence
    // starts 30 09, the set around it 31 0B and the whole name 30 0D. Nothing is sorted: RDNs and
    // the attributes within one keep the order given, and the expected texts rely on that.
    Bytes seq;
    for (const auto& rdn : rdns) {
        Bytes set;
        for (const auto& a : rdn) {
            Bytes attr = der::concat({der::span(der::encodeOid(a.oid)),
                                      der::span(der::encode(a.tag, Bytes(a.value.begin(), a.value.end())))});
            Bytes enc = der::encode(der::TAG_SEQUENCE, attr);
            set.insert(set.end(), enc.begin(), enc.end());
        }
        Bytes enc = der::encode(der::TAG_SET, set);
        seq.insert(seq.end(), enc.begin(), enc.end());
    }
    return der::encode(der::TAG_SEQUENCE, seq);
}

// Converts in two calls: the first, without a buffer, gives the size including the terminator, and
// the second must report the same count. The terminator is then cut off, so the result compares
// directly with a plain string.
std::string nameToStr(const Bytes& name, DWORD type)
{
    // The blob borrows the bytes of the name, and the cast is there only because its pointer field
    // is not const.
    CERT_NAME_BLOB blob{static_cast<DWORD>(name.size()), const_cast<BYTE*>(name.data())};
    DWORD n = CertNameToStrA(X509_ASN_ENCODING, &blob, type, nullptr, 0);
    std::string s(n, '\0');
    EXPECT_EQ(n, CertNameToStrA(X509_ASN_ENCODING, &blob, type, s.data(), n));
    s.resize(n - 1);
    return s;
}

constexpr BYTE P = der::TAG_PRINTABLE_STRING;
constexpr BYTE U = der::TAG_UTF8_STRING;
constexpr BYTE I = der::TAG_IA5_STRING;

// One row of the table below. The type holds the text form with its flags combined into it, and
// the first field is printed when the row fails.
struct NameCase {
    const char* what;
    std::vector<std::vector<Attr>> name;
    DWORD type;
    std::string expected;
};

} // namespace

TEST(NameToStr, FormsSeparatorsAndQuoting)
{
    // Three RDNs of one attribute each, in encoded order. Rows that share this name differ only in
    // the type, so a difference in their text comes from the form or the flag. The reverse flag
    // turns the order of the RDNs and leaves the text of each one alone.
    const std::vector<std::vector<Attr>> basic = {
        {{"2.5.4.6", P, "BE"}}, {{"2.5.4.10", P, "Zorvak"}}, {{"2.5.4.3", U, "Root CA"}}};
    // A separator flag replaces the comma and blank between RDNs, while attributes inside one RDN
    // are joined by " + ", or by a single blank with the no-plus flag. A value is quoted when it
    // is empty, starts with a blank or holds one of the special characters, and a quote inside it
    // is doubled: a"b becomes "a""b". An attribute without a short name is written as OID. and its
    // dotted number.
    const NameCase cases[] = {
        {"x500", basic, CERT_X500_NAME_STR, "C=BE, O=Zorvak, CN=Root CA"},
        {"simple", basic, CERT_SIMPLE_NAME_STR, "BE, Zorvak, Root CA"},
        {"oid", basic, CERT_OID_NAME_STR, "2.5.4.6=BE, 2.5.4.10=Zorvak, 2.5.4.3=Root CA"},
        {"reverse", basic, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, "CN=Root CA, O=Zorvak, C=BE"},
        {"semicolon", basic, CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG, "C=BE; O=Zorvak; CN=Root CA"},
        {"crlf", basic, CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG, "C=BE\r\nO=Zorvak\r\nCN=Root CA"},
        {"comma quoted", {{{"2.5.4.3", U, "Smith, John"}}}, CERT_X500_NAME_STR, "CN=\"Smith, John\""},
        {"quote doubled", {{{"2.5.4.3", U, "a\"b"}}}, CERT_X500_NAME_STR, "CN=\"a\"\"b\""},
        {"leading blank", {{{"2.5.4.10", P, " x"}}}, CERT_X500_NAME_STR, "O=\" x\""},
        {"plus, equals, hash, semicolon",
         {{{"2.5.4.11", U, "a+b"}}, {{"2.5.4.11", U, "a=b"}}, {{"2.5.4.11", U, "#1"}}, {{"2.5.4.11", U, "x;y"}}},
         CERT_X500_NAME_STR,
         "OU=\"a+b\", OU=\"a=b\", OU=\"#1\", OU=\"x;y\""},
        {"empty value", {{{"2.5.4.3", U, ""}}}, CERT_X500_NAME_STR, "CN=\"\""},
        {"no quoting", {{{"2.5.4.3", U, "Smith, John"}}}, CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG,
         "CN=Smith, John"},
        {"multi-valued rdn", {{{"2.5.4.3", U, "A"}, {"2.5.4.5", P, "400000000039"}}}, CERT_X500_NAME_STR,
         "CN=A + SERIALNUMBER=400000000039"},
        {"no plus", {{{"2.5.4.3", U, "A"}, {"2.5.4.5", P, "1"}}}, CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG,
         "CN=A SERIALNUMBER=1"},
        {"short names",
         {{{"2.5.4.7", U, "Brussels"}}, {{"2.5.4.8", U, "BXL"}}, {{"1.2.840.113549.1.9.1", I, "a@b.be"}},
          {{"2.5.4.42", U, "Jan"}}, {{"2.5.4.4", U, "Peeters"}}, {{"2.5.4.12", U, "Dr"}}, {{"2.5.4.9", U, "Main 1"}}},
         CERT_X500_NAME_STR,
         "L=Brussels, S=BXL, E=a@b.be, G=Jan, SN=Peeters, T=Dr, STREET=Main 1"},
        {"unknown attribute", {{{"1.2.3.4", U, "x"}}}, CERT_X500_NAME_STR, "OID.1.2.3.4=x"},
        {"bmp value", {{{"2.5.4.3", der::TAG_BMP_STRING, std::string("\0A\0b", 4)}}}, CERT_X500_NAME_STR, "CN=Ab"},
    };
    // The rows are independent, so a failing one does not stop the rest.
    for (const auto& c : cases)
        EXPECT_EQ(nameToStr(nameDer(c.name), c.type), c.expected) << c.what;
}

TEST(NameToStr, SizeQueryCutBufferAndAnsiConversion)
{
    Bytes name = nameDer({{{"2.5.4.3", U, "Zo\xC3\xAB"}}}); // UTF-8 for "Zoë"
    CERT_NAME_BLOB blob{static_cast<DWORD>(name.size()), name.data()};
    // The size is counted in characters, not bytes: three for "CN=", three for the value and one
    // for the terminator. The two UTF-8 bytes of the last letter become a single wide character.
    EXPECT_EQ(7u, CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0));
    WCHAR wide[8];
    CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, wide, 8);
    EXPECT_EQ(WString(u"CN=Zo\u00EB"), WString(wide));
    char ansi[8];
    CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, ansi, 8);
    // The narrow text has one byte, EB, for the last letter, which shows that the value is
    // converted to the ANSI code page and not passed through as the UTF-8 bytes C3 AB.
    EXPECT_EQ(std::string("CN=Zo\xEB"), std::string(ansi)); // Windows-1252
    // With a buffer that is too small the text is cut and still terminated. Four bytes take "CN="
    // and the terminator, and the result is the count written, not the 7 that the whole text
    // needs.
    char small[4];
    EXPECT_EQ(4u, CertNameToStrA(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, small, 4));
    EXPECT_STREQ("CN=", small);
    // a name that does not decode gives an empty text
    BYTE junk[] = {0x30, 0x05, 0x31};
    // The header promises five content bytes and only one follows. The buffer still holds the text
    // of the earlier call, so the empty string shows that the terminator is written on failure
    // too; the result of 1 counts just that terminator.
    CERT_NAME_BLOB bad{sizeof junk, junk};
    EXPECT_EQ(1u, CertNameToStrA(X509_ASN_ENCODING, &bad, CERT_X500_NAME_STR, ansi, 8));
    EXPECT_STREQ("", ansi);
}

TEST(NameDecode, FindRdnAttrAndValueText)
{
    Bytes name = nameDer({{{"2.5.4.6", P, "BE"}}, {{"2.5.4.3", U, "Card 400000000039"}}});
    CERT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    // The type is qualified because OpenSSL declares a global X509_NAME as well. With the
    // allocation flag the decoder allocates the structure itself and stores its address in info,
    // so the address of the pointer is passed.
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, win::X509_NAME, name.data(), static_cast<DWORD>(name.size()),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size));
    ASSERT_EQ(2u, info->cRDN);
    // The attributes found here point into the decoded structure, so it can be freed only after
    // the last look at them.
    PCERT_RDN_ATTR cn = CertFindRDNAttr(szOID_COMMON_NAME, info);
    ASSERT_NE(nullptr, cn);
    EXPECT_EQ(CERT_RDN_UTF8_STRING, cn->dwValueType);
    char text[64];
    // Seventeen characters and the terminator.
    EXPECT_EQ(18u, CertRDNValueToStrA(cn->dwValueType, &cn->Value, text, sizeof text));
    EXPECT_STREQ("Card 400000000039", text);
    PCERT_RDN_ATTR c = CertFindRDNAttr(szOID_COUNTRY_NAME, info);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(CERT_RDN_PRINTABLE_STRING, c->dwValueType);
    // The length of the raw value is that of its content, with no terminator counted, unlike the
    // length of the converted text above.
    EXPECT_EQ(2u, c->Value.cbData);
    // An attribute that the name does not have is reported as a null pointer.
    EXPECT_EQ(nullptr, CertFindRDNAttr(szOID_LOCALITY_NAME, info));
    LocalFree(info);
}

TEST(Decode, SizeQueryMoreDataAndAllocation)
{
    BYTE integer[] = {0x02, 0x03, 0x01, 0x00, 0x01};
    DWORD size = 0;
    // A call without an output buffer only asks for the size. The check after it allows a size
    // larger than an int, so callers must take the size from the query and not assume it.
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_INTEGER, integer, sizeof integer, 0, nullptr, &size));
    EXPECT_GE(size, sizeof(int));
    int value = 0;
    // One byte is too little for any integer. The call must fail and put the required size in its
    // place, the same one that the query gave, so a caller can retry with it.
    DWORD small = 1;
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, X509_INTEGER, integer, sizeof integer, 0, &value, &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(size, small);
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_INTEGER, integer, sizeof integer, 0, &value, &size));
    EXPECT_EQ(65537, value);

    // The single content byte FF has its top bit set, so it must be extended with ones to the full
    // width of an int. Filling with zeros would give 255.
    BYTE negative[] = {0x02, 0x01, 0xFF};
    // The size is both input and output, so it is set again to the room available before the next
    // call.
    size = sizeof value;
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_INTEGER, negative, sizeof negative, 0, &value, &size));
    EXPECT_EQ(-1, value);

    // the multi-byte form keeps every content byte, least significant first
    BYTE big[] = {0x02, 0x03, 0x00, 0x8F, 0x01};
    CRYPT_INTEGER_BLOB* blob = nullptr;
    // The no-copy flag permits the result to point into the input, so the input array has to
    // outlive the blob. The leading 00 is only there to keep 8F from reading as a sign, yet it is
    // counted and comes last in the reversed bytes 01 8F 00.
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_MULTI_BYTE_INTEGER, big, sizeof big,
                                    CRYPT_DECODE_ALLOC_FLAG | CRYPT_DECODE_NOCOPY_FLAG, nullptr, &blob, &size));
    ASSERT_EQ(3u, blob->cbData);
    EXPECT_EQ(0x01, blob->pbData[0]);
    EXPECT_EQ(0x8F, blob->pbData[1]);
    EXPECT_EQ(0x00, blob->pbData[2]);
    LocalFree(blob);
}

TEST(Decode, MalformedInputIsRefused)
{
    // The type belongs to the row because the same bytes can be well formed for one decoder and
    // wrong for another.
    struct Case {
        const char* what;
        LPCSTR type;
        Bytes bytes;
    };
    // The first row promises five bytes and has two. The overflow row declares 4294967295 content
    // bytes; adding its six header bytes in 32 bits would wrap to 5 and seem to fit. The wide
    // integer has five content bytes where an int has four. The trailing row is a complete octet
    // string with a 00 after it. In the last row 81 has its continuation bit set, but no further
    // byte of the identifier follows.
    const Case cases[] = {
        {"truncated", X509_SEQUENCE_OF_ANY, {0x30, 0x05, 0x04, 0x01}},
        {"wrong tag", X509_OCTET_STRING, {0x02, 0x01, 0x01}},
        {"length overflow", win::X509_NAME, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"integer too wide", X509_INTEGER, {0x02, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}},
        {"trailing bytes", X509_OCTET_STRING, {0x04, 0x01, 0x01, 0x00}},
        {"bad oid", X509_ENHANCED_KEY_USAGE, {0x30, 0x03, 0x06, 0x01, 0x81}},
    };
    for (const auto& c : cases) {
        DWORD size = 0;
        // Clears the error first, so that one left over from an earlier row cannot satisfy the
        // check below.
        SetLastError(0);
        // No output is asked for, so bad input has to be refused while the size is still being
        // worked out, before a caller would allocate anything.
        EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size()),
                                         0, nullptr, nullptr, &size))
            << c.what;
        DWORD err = GetLastError();
        // Either code is accepted for every row, so the table does not fix which of the two a
        // given defect produces.
        EXPECT_TRUE(err == CRYPT_E_ASN1_ERROR || err == CRYPT_E_ASN1_BADTAG) << c.what << " " << std::hex << err;
    }
    // A certificate is a sequence and starts with 30, so these bytes fail at the first one and no
    // context is made.
    BYTE junk[] = {1, 2, 3};
    EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, junk, sizeof junk));
}

TEST(Decode, SequenceElementsReadThroughTheOctetStringTag)
{
    // the way the suite reads the elements of its private extension, whatever their tags
    Bytes value = der::encode(der::TAG_SEQUENCE, der::concat({der::span(der::encode(0x80, Bytes{'N', 'k'})),
                                                              der::span(der::encode(0x81, Bytes{'9'})),
                                                              der::span(der::encode(0x82, Bytes{'5', '1', '2'}))}));
    CRYPT_SEQUENCE_OF_ANY* seq = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_SEQUENCE_OF_ANY, value.data(),
                                    static_cast<DWORD>(value.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &seq, &size));
    ASSERT_EQ(3u, seq->cValue);
    // An element of the sequence is its whole encoding, header included. The third one is 82 03 35
    // 31 32, so its tag is the first byte and its length is 5.
    BYTE* element = seq->rgValue[2].pbData;
    BYTE tag = element[0];
    // The octet string decoder refuses other tags, as the wrong-tag row above shows. Changing only
    // the tag leaves length and content as they were, so the element decodes as three plain bytes.
    element[0] = der::TAG_OCTET_STRING;
    CRYPT_DATA_BLOB* octets = nullptr;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OCTET_STRING, element, seq->rgValue[2].cbData,
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &octets, &size));
    // Puts the tag back once the decoder has run, so the element reads as it did before.
    element[0] = tag;
    // The content has no terminator, so the string is built from pointer and length.
    EXPECT_EQ("512", std::string(reinterpret_cast<char*>(octets->pbData), octets->cbData));
    LocalFree(octets);
    LocalFree(seq);
}

TEST(Decode, CertificateFieldsAndExtensions)
{
    CertSpec rootSpec;
    rootSpec.subject = {{"C", "BE"}, {"O", "Zorvak"}, {"CN", "Test Root"}};
    rootSpec.ca = true;
    rootSpec.pathLen = 1;
    Cert root = makeRoot(rootSpec);
    CertSpec leafSpec;
    leafSpec.subject = {{"CN", "Leaf"}};
    // The top bit of 8F is set, so DER needs a 00 in front to keep the serial positive. That is
    // why three bytes are expected below for a two-byte number.
    leafSpec.serial = 0x8F01;
    leafSpec.notBefore = utc(2024, 3, 1);
    // One usage is given by name and one by dotted number; both come back as dotted numbers, in
    // this order.
    leafSpec.eku = {"clientAuth", "1.2.3.4"};
    leafSpec.extensions = {{"2.999.1.8.2", der::encode(der::TAG_IA5_STRING, Bytes{'A', 'B', 'C'})}};
    Cert leaf = issue(root, leafSpec);

    PCCERT_CONTEXT c = leaf.context();
    ASSERT_NE(nullptr, c);
    // The info and the extensions found through it belong to the context, so the context is freed
    // at the very end of the test.
    PCERT_INFO info = c->pCertInfo;
    EXPECT_EQ(CERT_V3, info->dwVersion);
    ASSERT_EQ(3u, info->SerialNumber.cbData); // 00 8F 01 kept least significant first
    EXPECT_EQ(0x01, info->SerialNumber.pbData[0]);
    EXPECT_EQ(0x8F, info->SerialNumber.pbData[1]);
    EXPECT_EQ(0x00, info->SerialNumber.pbData[2]);
    FILETIME nb = fileTime(2024, 3, 1);
    EXPECT_EQ(0, CompareFileTime(&nb, &info->NotBefore));
    EXPECT_STREQ(szOID_RSA_SHA256RSA, info->SignatureAlgorithm.pszObjId);
    EXPECT_STREQ(szOID_RSA_RSA, info->SubjectPublicKeyInfo.Algorithm.pszObjId);
    EXPECT_EQ(1024u, CertGetPublicKeyLength(X509_ASN_ENCODING, &info->SubjectPublicKeyInfo));

    PCERT_EXTENSION ct = CertFindExtension("2.999.1.8.2", info->cExtension, info->rgExtension);
    ASSERT_NE(nullptr, ct);
    // The extension value starts with the tag of the inner string, so the octet string that wraps
    // it in the certificate has already been removed.
    EXPECT_EQ(der::TAG_IA5_STRING, ct->Value.pbData[0]);
    PCERT_EXTENSION eku = CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension);
    ASSERT_NE(nullptr, eku);
    CERT_ENHKEY_USAGE* usage = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, eku->Value.pbData, eku->Value.cbData,
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &usage, &size));
    ASSERT_EQ(2u, usage->cUsageIdentifier);
    EXPECT_STREQ(szOID_PKIX_KP_CLIENT_AUTH, usage->rgpszUsageIdentifier[0]);
    EXPECT_STREQ("1.2.3.4", usage->rgpszUsageIdentifier[1]);
    LocalFree(usage);
    // The leaf was not made as a CA, so it carries no basic constraints; the root below does.
    EXPECT_EQ(nullptr, CertFindExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension));

    PCCERT_CONTEXT r = root.context();
    PCERT_EXTENSION bcExt =
        CertFindExtension(szOID_BASIC_CONSTRAINTS2, r->pCertInfo->cExtension, r->pCertInfo->rgExtension);
    ASSERT_NE(nullptr, bcExt);
    EXPECT_TRUE(bcExt->fCritical);
    // This structure holds no pointers, so it can be decoded straight into a local variable, with
    // nothing to free afterwards.
    CERT_BASIC_CONSTRAINTS2_INFO bc{};
    size = sizeof bc;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, szOID_BASIC_CONSTRAINTS2, bcExt->Value.pbData,
                                    bcExt->Value.cbData, 0, nullptr, &bc, &size));
    EXPECT_TRUE(bc.fCA);
    EXPECT_TRUE(bc.fPathLenConstraint);
    EXPECT_EQ(1u, bc.dwPathLenConstraint);

    // the public key as a CryptoAPI key blob: modulus least significant byte first
    BYTE* blob = nullptr;
    // The input is the content of the public key bit string, not the whole key info. The result is
    // a header, the RSA fields and then the modulus, in one block, which is why the later parts
    // are reached by adding structure sizes.
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, info->SubjectPublicKeyInfo.PublicKey.pbData,
                                    info->SubjectPublicKeyInfo.PublicKey.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                                    &blob, &size));
    auto* header = reinterpret_cast<BLOBHEADER*>(blob);
    auto* rsa = reinterpret_cast<RSAPUBKEY*>(blob + sizeof(BLOBHEADER));
    EXPECT_EQ(PUBLICKEYBLOB, header->bType);
    EXPECT_EQ(CALG_RSA_KEYX, header->aiKeyAlg);
    EXPECT_EQ(RSA1_MAGIC, rsa->magic);
    EXPECT_EQ(1024u, rsa->bitlen);
    EXPECT_EQ(65537u, rsa->pubexp);
    // OpenSSL allocates the number when the pointer is null on entry, so it is freed here after
    // use.
    BIGNUM* n = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(leaf.key.get(), OSSL_PKEY_PARAM_RSA_N, &n));
    Bytes modulus(128);
    // Pads to the full 128 bytes with the most significant byte first. The loop below therefore
    // compares in opposite directions: byte 127 of this array with byte 0 of the blob.
    BN_bn2binpad(n, modulus.data(), 128);
    BN_free(n);
    const BYTE* le = blob + sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(modulus[127 - i], le[i]) << i;
    LocalFree(blob);

    // the body decodes on its own too
    CERT_INFO* body = nullptr;
    // The whole certificate is passed in, signature included, and the decoder still yields the
    // body. The comparison then checks it against the info of the context.
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, c->pbCertEncoded, c->cbCertEncoded,
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &body, &size));
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, body, info));
    LocalFree(body);
    CertFreeCertificateContext(c);
    CertFreeCertificateContext(r);
}

TEST(CertNameString, DisplayEmailDnsAndAttributes)
{
    CertSpec rootSpec;
    rootSpec.subject = {{"C", "BE"}, {"O", "Zorvak"}, {"CN", "Zorvak Certification Authority"}};
    rootSpec.ca = true;
    Cert root = makeRoot(rootSpec);
    CertSpec leafSpec;
    // There is no common name on purpose: the display name has to fall back to another attribute,
    // and asking for the common name itself must give an empty text.
    leafSpec.subject = {{"O", "Bank"}, {"OU", "Payments"}};
    leafSpec.dnsNames = {"www.example.be"};
    leafSpec.email = "pay@example.be";
    Cert leaf = issue(root, leafSpec);
    PCCERT_CONTEXT c = leaf.context();
    // Checks on every call that the result counts the terminator. For a missing attribute this
    // means a result of 1 with an empty string, so absence cannot be told from an empty value.
    auto get = [&](DWORD type, DWORD flags, void* para) {
        char buf[256];
        DWORD n = CertGetNameStringA(c, type, flags, para, buf, sizeof buf);
        EXPECT_EQ(std::strlen(buf) + 1, n);
        return std::string(buf);
    };
    EXPECT_EQ("Payments", get(CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr)); // no CN: OU comes next
    EXPECT_EQ("Zorvak Certification Authority", get(CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr));
    EXPECT_EQ("pay@example.be", get(CERT_NAME_EMAIL_TYPE, 0, nullptr));
    EXPECT_EQ("www.example.be", get(CERT_NAME_DNS_TYPE, 0, nullptr));
    EXPECT_EQ("BE", get(CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, const_cast<char*>(szOID_COUNTRY_NAME)));
    EXPECT_EQ("", get(CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME)));
    // For this type the parameter is a pointer to the form of the text, whereas the attribute type
    // takes an identifier string in the same place.
    DWORD strType = CERT_X500_NAME_STR;
    EXPECT_EQ("O=Bank, OU=Payments", get(CERT_NAME_RDN_TYPE, 0, &strType));
    EXPECT_EQ(1u, CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_LOCALITY_NAME), nullptr, 0));

    BYTE hash[20];
    DWORD size = sizeof hash;
    ASSERT_TRUE(CryptHashCertificate2(u"SHA1", 0, nullptr, c->pbCertEncoded, c->cbCertEncoded, hash, &size));
    BYTE prop[20];
    DWORD propSize = sizeof prop;
    // The thumbprint was never set on the context, so it is derived from the encoding and must
    // equal the hash computed over the same bytes.
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, prop, &propSize));
    EXPECT_EQ(0, std::memcmp(hash, prop, 20));
    // The array has 20 bytes and SHA-256 needs 32, so the stated size of 1 must make the call
    // refuse instead of write. The size then tells what is needed.
    size = 1;
    EXPECT_FALSE(CryptHashCertificate(0, CALG_SHA_256, 0, c->pbCertEncoded, c->cbCertEncoded, hash, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(32u, size);
    CertFreeCertificateContext(c);
}

TEST(Encode, RsaPublicKeyFromAKeyBlobFindsTheCertificate)
{
    CertSpec spec;
    spec.subject = {{"CN", "Card Holder"}};
    spec.ca = true;
    Cert holder = makeRoot(spec);
    PCCERT_CONTEXT c = holder.context();
    // A reference into the context, which must therefore live until the comparison with the
    // encoded bytes is done.
    const CRYPT_BIT_BLOB& bits = c->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    BYTE* blob = nullptr;
    DWORD blobSize = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, bits.pbData, bits.cbData,
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blobSize));
    DWORD size = 0;
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob, nullptr, &size));
    Bytes encoded(size);
    // One byte short of the need. A separate variable is passed, so the size from the query is
    // untouched for the call that succeeds.
    DWORD small = size - 1;
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob, encoded.data(), &small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, blob, encoded.data(), &size));
    LocalFree(blob);
    // Decoding to a key blob and encoding again must give the very bytes of the certificate,
    // otherwise a search by public key could not match.
    EXPECT_EQ(Bytes(bits.pbData, bits.pbData + bits.cbData), encoded);

    // a key info built from it finds the certificate in a store
    CERT_PUBLIC_KEY_INFO key{};
    key.Algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
    // Borrows the encoded bytes, with no unused bits at the end. The algorithm has only its
    // identifier set; the search must find the certificate without parameters being filled in.
    key.PublicKey = {size, encoded.data(), 0};
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr));
    PCCERT_CONTEXT found = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_PUBLIC_KEY, &key, nullptr);
    EXPECT_NE(nullptr, found);
    CertFreeCertificateContext(found);
    CertCloseStore(s, 0);
    CertFreeCertificateContext(c);
}

TEST(Encode, IntegersRoundTrip)
{
    // The values lie around the points where the encoding changes length: 127 fits in one byte,
    // 128 needs 00 80, -128 is the single byte 80 and -129 needs FF 7F. The largest int covers the
    // full width.
    for (int v : {0, 1, 127, 128, 255, 65537, -1, -128, -129, 0x7FFFFFFF}) {
        BYTE buf[16];
        DWORD size = sizeof buf;
        ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_INTEGER, &v, buf, &size)) << v;
        int back = 0;
        DWORD backSize = sizeof back;
        // Passes the encoded size and not that of the array, since bytes after the value would be
        // refused.
        ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_INTEGER, buf, size, 0, &back, &backSize)) << v;
        EXPECT_EQ(v, back);
    }
    BYTE le[] = {0x01, 0x8F}; // 0x8F01 as an unsigned value needs a sign byte
    CRYPT_INTEGER_BLOB blob{sizeof le, le};
    BYTE buf[8];
    DWORD size = sizeof buf;
    // The unsigned form reverses the bytes to 8F 01 and puts 00 in front because the top bit is
    // set. Without it the number would read back as negative.
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_MULTI_BYTE_UINT, &blob, buf, &size));
    EXPECT_EQ((Bytes{0x02, 0x03, 0x00, 0x8F, 0x01}), Bytes(buf, buf + size));
}
