/*
 * Feeds hand-written byte strings and one freshly made certificate to the DER reader and checks
 * what is accepted and what comes out. The tests climb through its layers: a header read from a
 * cursor, a template parsed into an array of nodes, a walk that hands list elements to a
 * call-back, and last the text inside single values. Refusals carry as much weight as results,
 * because a length in the input may reach beyond the buffer or the enclosing element. Table rows
 * are printed on failure, so a broken case can be told from its neighbours.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "test_pki.h"
#include "zorvak/der.h"

using namespace win;
using Bytes = std::vector<BYTE>;

namespace {

// An accepted header leaves its content length in the cursor, with -1 for the indefinite form,
// which a constructed tag (0x30) may use and a primitive one (0x04) may not. Of the two large
// lengths, 0x7FFFFFFF is a positive 32-bit number far beyond the one byte left, while 0x80000000
// would turn negative in a signed 32-bit field and could slip under a plain comparison.
TEST(DerHeader, ReadsLengthsAndRefusesWhatDoesNotFit)
{
    struct Case {
        const char* name;
        Bytes input;
        bool ok;
        long length;
    } cases[] = {
        {"short form", {0x04, 0x02, 0xAA, 0xBB}, true, 2},
        {"long form", {0x04, 0x81, 0x02, 0xAA, 0xBB}, true, 2},
        {"leading zero length bytes", {0x04, 0x83, 0x00, 0x00, 0x01, 0xAA}, true, 1},
        {"indefinite constructed", {0x30, 0x80, 0x00, 0x00}, true, -1},
        {"indefinite primitive", {0x04, 0x80, 0x00, 0x00}, false, 0},
        {"length beyond the input", {0x04, 0x05, 0xAA}, false, 0},
        {"long length beyond the input", {0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0xAA}, false, 0},
        {"length of 2^31", {0x04, 0x84, 0x80, 0x00, 0x00, 0x00}, false, 0},
        {"length bytes missing", {0x04, 0x82, 0x01}, false, 0},
        {"one byte only", {0x04}, false, 0},
        {"high tag number", {0x1F, 0x01, 0x00}, false, 0},
    };
    for (const auto& c : cases) {
        // Reading a bare header needs no template node, so the cursor is made with a null one.
        DerCursor cursor = DerMakeCursor(nullptr, c.input.data(), c.input.size());
        EXPECT_EQ(DerReadHeader(&cursor), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(cursor.length, c.length) << c.name;
        }
    }
}

// The refused rows have enough bytes in the whole input, so a check against the input alone would
// let them through. In "key id past the sequence" the SEQUENCE holds 3 bytes, of which 80 05 takes
// two; one byte remains for a key id of 5, although five bytes follow in the buffer. In the
// indefinite row the closing 00 00 lies just after the 4 bytes of the SEQUENCE.
TEST(DerParse, InnerLengthMustFitItsEnclosingElement)
{
    // SEQUENCE { [0] key id, [1] issuer (raw), [2] serial }: every inner length is checked
    // against what remains of the SEQUENCE, not of the whole input.
    struct Case {
        const char* name;
        Bytes input;
        bool ok;
    } cases[] = {
        {"fits", {0x30, 0x07, 0x80, 0x05, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, true},
        {"key id past the sequence", {0x30, 0x03, 0x80, 0x05, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, false},
        {"raw element past the sequence", {0x30, 0x04, 0xA1, 0x04, 0x04, 0x02, 0xAA, 0xBB, 0x00}, false},
        {"indefinite raw element ends past the sequence",
         {0x30, 0x04, 0xA1, 0x80, 0x04, 0x00, 0x00, 0x00, 0x00}, false},
        {"long-form length past the sequence", {0x30, 0x04, 0x82, 0x81, 0x04, 0xAA, 0xBB, 0xCC, 0xDD}, false},
    };
    for (const auto& c : cases) {
        DerNode area[AKI_NODES];
        EXPECT_EQ(ParseAuthorityKeyId(area, c.input.data(), c.input.size()), c.ok) << c.name;
    }
}

TEST(DerParse, BoundsNestingDepth)
{
    // a raw capture of 10000 nested indefinite-length SEQUENCEs
    Bytes deep;
    for (int i = 0; i < 10000; ++i) {
        deep.push_back(0x30);
        deep.push_back(0x80);
    }
    // Each opened level is closed again, so the input is well formed and depth is the reason left
    // for refusing it.
    for (int i = 0; i < 10000; ++i) {
        deep.push_back(0x00);
        deep.push_back(0x00);
    }
    DerNode node{0x30 | DER_RAW, 0, nullptr};
    DerCursor cursor = DerMakeCursor(&node, deep.data(), deep.size());
    EXPECT_FALSE(DerParse(&cursor, &node));

    // a few levels are fine
    Bytes shallow = {0x30, 0x80, 0x30, 0x80, 0x04, 0x01, 0x07, 0x00, 0x00, 0x00, 0x00};
    cursor = DerMakeCursor(&node, shallow.data(), shallow.size());
    ASSERT_TRUE(DerParse(&cursor, &node));
    // A raw node spans the whole element with its header and end markers: 11 bytes here, although
    // the outer header gives no length.
    EXPECT_EQ(node.length, static_cast<std::int32_t>(shallow.size()));
}

TEST(DerParse, ReadsACertificateAndEncodesItBackByteForByte)
{
    auto key = testpki::rsaKey();
    testpki::CertSpec spec;
    spec.commonName = "Walker";
    // 0x81 has its top bit set, so the INTEGER needs the leading zero to stay positive. The parsed
    // serial must keep that byte, or comparing and encoding it again would give another number.
    spec.serialBytes = {0x00, 0x81, 0x02, 0x03};
    spec.extensions = {{"keyUsage", "critical,digitalSignature"},
                       {"2.5.4.5", "", testpki::printableString("ABCDEF012345")},
                       {"authorityInfoAccess", "OCSP;URI:https://ocsp.test/x"}};
    auto cert = testpki::makeCert(spec, key.get(), nullptr, nullptr);
    Bytes der = testpki::der(cert.get());

    DerNode t[CERT_NODES];
    ASSERT_TRUE(ParseCertificate(t, der.data(), der.size()));
    EXPECT_EQ(Bytes(DerBytes(t[CERT_SERIAL]), DerBytes(t[CERT_SERIAL]) + t[CERT_SERIAL].length),
              (Bytes{0x00, 0x81, 0x02, 0x03}));
    EXPECT_TRUE(DerPresent(t[CERT_VERSION_X]));
    // The two forms of the end date are alternatives with a node each; the one that was not in the
    // input stays absent, and code reading the date has to ask which is present.
    EXPECT_TRUE(DerPresent(t[CERT_NOT_AFTER_UTC]));
    EXPECT_FALSE(DerPresent(t[CERT_NOT_AFTER_GEN]));
    // The content of a BIT STRING starts with the count of unused bits, which is 0 for a key made
    // of whole bytes.
    EXPECT_EQ(DerBytes(t[CERT_PUBLIC_KEY])[0], 0);

    // Encoding takes two passes: a null output only measures, then the second call gets the end of
    // the buffer, because the bytes are written from the back to the front.
    long length = DerEncode(t, &t[CERT_ROOT], nullptr);
    ASSERT_EQ(length, static_cast<long>(der.size()));
    Bytes again(static_cast<size_t>(length));
    ASSERT_EQ(DerEncode(t, &t[CERT_ROOT], again.data() + again.size()), length);
    EXPECT_EQ(again, der);

    CertExtensionSummary summary{};
    DerNode area[EXT_NODES];
    ASSERT_TRUE(DerForEachElement(&t[CERT_EXTENSIONS], area, kDerExtensionTemplate, EXT_NODES, CollectCertExtensions,
                                  &summary));
    ASSERT_NE(summary.cardId.data, nullptr);
    // The card id value still has its PrintableString header, so two bytes (tag and a short length
    // of 12) are skipped before the text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(summary.cardId.data) + 2, 12), "ABCDEF012345");
    ASSERT_NE(summary.authorityInfoAccess.data, nullptr);
    EXPECT_EQ(summary.zorInfo.data, nullptr);

    DerValue address{};
    // The extension value is itself a SEQUENCE, so it is wrapped as a raw node and walked by the
    // same function with another template. Unlike the card id, the address found there comes
    // without a header and can be compared directly.
    DerNode list = DerRawNode(summary.authorityInfoAccess.data, summary.authorityInfoAccess.length);
    DerNode adArea[AD_NODES];
    ASSERT_TRUE(DerForEachElement(&list, adArea, kDerAccessDescriptionTemplate, AD_NODES, FindOcspAccessLocation,
                                  &address));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(address.data), address.length), "https://ocsp.test/x");

    // every cut of the encoding is refused without reading past it
    for (size_t cut = 0; cut < der.size(); cut += 7) {
        // The cuts start with empty input. Copying the kept bytes into their own vector, rather
        // than passing a smaller size over the full encoding, lets a memory checker notice a read
        // beyond the cut.
        Bytes shortened(der.begin(), der.begin() + static_cast<long>(cut));
        EXPECT_FALSE(ParseCertificate(t, shortened.data(), shortened.size())) << cut;
    }
}

TEST(DerForEachElement, WalksEveryElementAndStopsOnRefusal)
{
    Bytes list = {0x30, 0x06, 0x06, 0x01, 0x2A, 0x06, 0x01, 0x2B};
    DerNode node = DerRawNode(list.data(), list.size());
    DerNode area[PURPOSE_NODES];
    int count = 0;
    ASSERT_TRUE(DerForEachElement(&node, area, kDerPurposeTemplate, PURPOSE_NODES,
                                  [](void* u, DerNode*) { return ++*static_cast<int*>(u), 1; }, &count));
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(DerForEachElement(&node, area, kDerPurposeTemplate, PURPOSE_NODES,
                                   [](void*, DerNode*) { return 0; }, nullptr));
    Bytes wrong = {0x30, 0x05, 0x06, 0x01, 0x2A, 0x04, 0x00}; // an element that is no OID
    node = DerRawNode(wrong.data(), wrong.size());
    // The call-back accepts what it is given, so the failure has to come from the second element
    // not matching the template.
    EXPECT_FALSE(DerForEachElement(&node, area, kDerPurposeTemplate, PURPOSE_NODES,
                                   [](void*, DerNode*) { return 1; }, nullptr));
    Bytes notASequence = {0x31, 0x00};
    node = DerRawNode(notASequence.data(), notASequence.size());
    EXPECT_FALSE(DerForEachElement(&node, area, kDerPurposeTemplate, PURPOSE_NODES,
                                   [](void*, DerNode*) { return 1; }, nullptr));
    // An absent list counts as an empty one. The call-back would refuse if it were called, so a
    // true result also shows that it was not.
    DerNode absent{0x30 | DER_RAW, 0, nullptr};
    EXPECT_TRUE(DerForEachElement(&absent, area, kDerPurposeTemplate, PURPOSE_NODES,
                                  [](void*, DerNode*) { return 0; }, nullptr));
}

// Two-digit years up to 49 belong to 2000 and those from 50 to 1900, hence the negative result for
// 1950. Refused text gives 0, which is also the value of the first instant of 1970, so a caller
// cannot tell these two apart by the result.
TEST(DerTime, ReadsUtcAndGeneralizedTimes)
{
    struct Case {
        const char* text;
        bool twoDigitYear;
        std::int64_t seconds;
    } cases[] = {
        {"700101000000Z", true, 0},
        {"490101000000Z", true, 2493072000},   // 2049
        {"500101000000Z", true, -631152000},   // 1950
        {"20500101000000Z", false, 2524608000}, // GeneralizedTime in 2050
        {"20240229123456Z", false, 1709210096},
        {"20240229123456.5Z", false, 1709210096},         // fractions of a second are dropped
        {"20240229123456.123456789Z", false, 1709210096},
        {"20240229123456+0100", false, 1709210096},       // an offset is ignored
        {"2024022912", false, 0},        // too short
        {"20241329123456Z", false, 0},   // month 13
        {"2024A229123456Z", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DerTimeToSeconds(c.text, std::strlen(c.text), c.twoDigitYear), c.seconds) << c.text;
    }
}

// Wraps the text as SEQUENCE { [0] text }. Both lengths are single short-form bytes, so the text
// may have at most 125 characters: with its two header bytes it then reaches 127.
Bytes zorInfo(const std::string& ownerAlgoParam)
{
    Bytes inner = {0x80, static_cast<BYTE>(ownerAlgoParam.size())};
    inner.insert(inner.end(), ownerAlgoParam.begin(), ownerAlgoParam.end());
    Bytes out = {0x30, static_cast<BYTE>(inner.size())};
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// The result is the last character of one field and the first of the next. After V these are the
// fields right behind it, so AB and CD give B and C; after R two fields are skipped, so PQ and RS
// give Q and R. A missing or empty field is refused, as is another leading letter.
TEST(ZorInfo, TakesTheUserTypeCharacters)
{
    struct Case {
        std::string text;
        bool ok;
        char first, second;
    } cases[] = {
        {"V:AB:CD", true, 'B', 'C'},
        {"R:x:y:PQ:RS", true, 'Q', 'R'},
        {"V:AB", false, 0, 0},
        {"V::CD", false, 0, 0},
        {"X:AB:CD", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        Bytes value = zorInfo(c.text);
        char first = 0, second = 0;
        EXPECT_EQ(GetZorInfoUserTypeChars(value.data(), value.size(), &first, &second), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(first, c.first) << c.text;
            EXPECT_EQ(second, c.second) << c.text;
        }
    }
}

} // namespace
