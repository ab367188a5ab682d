// The card services' own logic, without a card: challenge parsing and signed content, the
// authentication response, digests, hexadecimal text and setup versions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "authentication_response.h"
#include "challenges.h"
#include "csp_service.h"
#include "hash_calculator.h"
#include "signing_handler.h"
#include "signing_interface.h"
#include "vumo_exception.h"

namespace {

// Writes the low byte first, whatever the machine's byte order: 256 becomes 00 01 00 00.
void put32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The tag is written without a NUL because its length is fixed; origin and hash name need one to
// mark their end.
void putText(Bytes& out, const std::string& text, bool terminate = true)
{
    out.insert(out.end(), text.begin(), text.end());
    if (terminate)
        out.push_back(0);
}

// Byte i is seed + 7i modulo 256. As 7 is odd, 256 bytes in a row are all different, so a field
// copied from a wrong offset shows up. Such a run also contains a zero byte, which matters to the
// cases about a missing NUL.
Bytes filled(std::size_t n, unsigned char seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

// The fields of an authentication challenge, changed by each case before it is serialised.
struct AuthFields {
    // The defaults build a valid message. Lengths are kept apart from the bytes they describe, so
    // a case can state a false length without changing the data.
    std::string tag = kAuthenticationTag;
    std::uint32_t version = 256;
    Bytes reference = filled(20, 1);
    std::uint32_t certificateLength = 1000;
    Bytes certificate = filled(1000, 2);
    std::string origin = "https://x.y";
    bool originTerminated = true;
    Bytes originHash = filled(32, 3);
    Bytes timestamp = filled(16, 4);
    std::string hash = "SHA-256";
    bool hashTerminated = true;
    std::uint32_t signatureLength = 256;
    Bytes signature = filled(256, 5);
    Bytes trailer;

    // The order of these calls is the message layout. With the defaults the version is at 16, the
    // reference at 20, the certificate length at 40, the certificate at 44, the origin at 1044,
    // its hash at 1056, the timestamp at 1088, the hash name at 1104, the signature length at 1112
    // and the signature at 1116, ending at 1372.
    Bytes build() const
    {
        Bytes m;
        putText(m, tag, false);
        put32(m, version);
        m.insert(m.end(), reference.begin(), reference.end());
        put32(m, certificateLength);
        m.insert(m.end(), certificate.begin(), certificate.end());
        putText(m, origin, originTerminated);
        m.insert(m.end(), originHash.begin(), originHash.end());
        m.insert(m.end(), timestamp.begin(), timestamp.end());
        putText(m, hash, hashTerminated);
        put32(m, signatureLength);
        m.insert(m.end(), signature.begin(), signature.end());
        m.insert(m.end(), trailer.begin(), trailer.end());
        return m;
    }
};

std::string parseError(const Bytes& m, bool eSigning = false)
{
    // Gives the exception's text, or "" if the constructor accepts the message. Only VumoException
    // is caught, so another exception type fails the test.
    try {
        if (eSigning)
            ESigningChallenge c(m.data(), m.size());
        else
            AuthenticationChallenge c(m.data(), m.size());
    } catch (const VumoException& e) {
        EXPECT_EQ(e.code(), -1);
        return e.message();
    }
    return "";
}

struct AuthCase {
    const char* name;
    std::function<Bytes()> message;
    std::string error; // "" parses
};

TEST(ChallengeTest, AuthenticationParserTable)
{
    // Returns a function that starts from fresh defaults when it is called, so no case sees
    // another's changes.
    auto with = [](std::function<void(AuthFields&)> change) {
        return [change] {
            AuthFields f;
            change(f);
            return f.build();
        };
    };
    // Cuts a valid message to its first n bytes. Most cuts stop one byte short of a field's end:
    // 19 is 16 for the tag plus 3 of the version's 4 bytes.
    auto truncated = [](std::size_t n) {
        return [n] {
            Bytes m = AuthFields().build();
            m.resize(n);
            return m;
        };
    };
    // 1372 bytes, so trailers of 6820 and 6821 bytes bring the message to the limit of 8192 and
    // one past it.
    const std::size_t full = AuthFields().build().size();
    // The total size is checked before the tag, as the message of 8193 x's shows. The huge lengths
    // aim at sums that wrap: 0xFFFFFFD4 plus the 44 bytes before the certificate is 2^32, which is
    // 0 in 32 bits and would pass a check on the sum. They must be refused by comparing with what
    // is left of the message.
    const std::vector<AuthCase> cases = {
        {"Valid", with([](AuthFields&) {}), ""},
        {"PaddedTo8192", with([full](AuthFields& f) { f.trailer.assign(8192 - full, 0xEE); }), ""},
        {"Total8193", with([full](AuthFields& f) { f.trailer.assign(8193 - full, 0xEE); }),
         "Invalid message length (Total message)"},
        {"Total8193WrongTag", [] { return Bytes(8193, 'x'); }, "Invalid message length (Total message)"},
        {"Fifteen", truncated(15), "Invalid message length (TAG)"},
        {"PaymentTag", with([](AuthFields& f) { f.tag = kPaymentTag; }), "Invalid message content (TAG)"},
        {"ESigningTag", with([](AuthFields& f) { f.tag = kESigningTag; }), "Invalid message content (TAG)"},
        {"NoVersion", truncated(19), "Invalid message length (VERSION)"},
        {"VersionBigEndian", with([](AuthFields& f) { f.version = 0x00010000; }), "Invalid message content (VERSION)"},
        {"ShortReference", truncated(39), "Invalid message length (REFERENCE)"},
        {"NoCertificateLength", truncated(43), "Invalid message length (SERVER CERTIFICATE:LENGTH)"},
        {"Certificate8192", with([](AuthFields& f) { f.certificateLength = 8192; f.certificate = filled(8192, 9); }),
         "Invalid message length (Total message)"},
        {"CertificateLength8193", with([](AuthFields& f) { f.certificateLength = 8193; }),
         "Invalid message length (SERVER CERTIFICATE LENGTH)"},
        {"CertificateLengthBeyondMessage", with([](AuthFields& f) { f.certificateLength = 4000; }),
         "Invalid message length (SERVER CERTIFICATE LENGTH)"},
        {"CertificateLengthNear2To32", with([](AuthFields& f) { f.certificateLength = 0xFFFFFFFFu; }),
         "Invalid message length (SERVER CERTIFICATE LENGTH)"},
        {"CertificateLengthWrapsTo44", with([](AuthFields& f) { f.certificateLength = 0xFFFFFFD4u; }),
         "Invalid message length (SERVER CERTIFICATE LENGTH)"},
        {"EndsAfterCertificate", truncated(44 + 1000), "Invalid message length (ORIGIN)"},
        {"OriginWithoutNul", [] {
             // Assembled by hand so that the message ends right after the origin; the fields that
             // normally follow could supply a zero byte and end the text.
             AuthFields f;
             Bytes m;
             putText(m, f.tag, false);
             put32(m, 256);
             m.insert(m.end(), f.reference.begin(), f.reference.end());
             put32(m, 10);
             Bytes cert = filled(10, 1);
             for (auto& b : cert)
                 b |= 1; // no zero byte anywhere after the certificate either
             m.insert(m.end(), cert.begin(), cert.end());
             putText(m, "https://no-end", false);
             return m;
         }, "Invalid message length (ORIGIN)"},
        {"EmptyOrigin", with([](AuthFields& f) { f.origin = ""; }), ""},
        {"ShortOriginHash", truncated(44 + 1000 + 12 + 31), "Invalid message length (ORIGIN_CERTIFICATE_HASH)"},
        {"ShortTimestamp", truncated(44 + 1000 + 12 + 32 + 15), "Invalid message length (TIMESTAMP)"},
        {"HashWithoutNul", with([](AuthFields& f) {
             // Nothing after the name may be zero, or it would serve as the terminator. Hence a
             // length made of four 01 bytes and no signature.
             f.hashTerminated = false;
             f.signatureLength = 0x01010101;
             f.signature.clear();
         }), "Invalid message length (HASH)"},
        {"HashLowerCase", with([](AuthFields& f) { f.hash = "sha-256"; }), "Invalid message content (HASH)"},
        {"HashWithoutHyphen", with([](AuthFields& f) { f.hash = "SHA256"; }), "Invalid message content (HASH)"},
        {"Sha384", with([](AuthFields& f) { f.hash = "SHA-384"; }), ""},
        {"NoSignatureLength", truncated(44 + 1000 + 12 + 48 + 8 + 3), "Invalid message length (SIGNATURE:LENGTH)"},
        {"Signature1024", with([](AuthFields& f) { f.signatureLength = 1024; f.signature = filled(1024, 6); }), ""},
        {"Signature1025", with([](AuthFields& f) { f.signatureLength = 1025; f.signature = filled(1025, 6); }),
         "Invalid message length (SIGNATURE LENGTH)"},
        {"SignatureBeyondMessage", with([](AuthFields& f) { f.signatureLength = 300; }),
         "Invalid message length (SIGNATURE LENGTH)"},
        {"SignatureLengthNear2To32", with([](AuthFields& f) { f.signatureLength = 0xFFFFFFFBu; }),
         "Invalid message length (SIGNATURE LENGTH)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseError(c.message()), c.error) << c.name;
}

TEST(ChallengeTest, SignedContentIsTheMessageUpToTheTimestamp)
{
    AuthFields fields;
    // Bytes after the signature are accepted and stay outside the signed content.
    fields.trailer = {1, 2, 3};
    const Bytes m = fields.build();
    AuthenticationChallenge challenge(m.data(), m.size());
    // The 92 fixed bytes are tag 16, version 4, reference 20, certificate length 4, origin hash 32
    // and timestamp 16. The origin's 12 include its NUL. The timestamp itself is signed; the hash
    // name and what follows are not.
    ASSERT_EQ(challenge.getSignedContentLength(), 1104u); // 92 + 1000 + 12
    EXPECT_EQ(Bytes(challenge.getSignedContent(), challenge.getSignedContent() + 1104), Bytes(m.begin(), m.begin() + 1104));
    EXPECT_EQ(challenge.getOrigin(), "https://x.y");
    EXPECT_EQ(challenge.getHashAlgorithm(), "SHA-256");
    EXPECT_EQ(Bytes(challenge.getSignature(), challenge.getSignature() + 256), fields.signature);
    EXPECT_EQ(Bytes(challenge.getTimestamp(), challenge.getTimestamp() + 16), fields.timestamp);

    AuthFields empty;
    empty.origin = "";
    const Bytes e = empty.build();
    AuthenticationChallenge noOrigin(e.data(), e.size());
    EXPECT_EQ(noOrigin.getOrigin(), "");
    // An empty origin still takes one byte, its NUL, so the content is 1093 bytes long.
    EXPECT_EQ(noOrigin.getSignedContentLength(), 92u + 1000 + 1);
}

// Takes each stated length apart from the number of bytes really written, so a case can make the
// two disagree at one field.
Bytes eSigning(std::uint32_t tbsLength, std::size_t tbsActual, std::uint32_t certLength, std::size_t certActual,
               std::uint32_t sigLength, std::size_t sigActual, const std::string& signingHash = "SHA-256")
{
    Bytes m;
    putText(m, kESigningTag, false);
    put32(m, 256);
    putText(m, signingHash);
    put32(m, tbsLength);
    Bytes tbs = filled(tbsActual, 1);
    m.insert(m.end(), tbs.begin(), tbs.end());
    put32(m, certLength);
    Bytes cert = filled(certActual, 2);
    m.insert(m.end(), cert.begin(), cert.end());
    Bytes ts = filled(16, 3);
    m.insert(m.end(), ts.begin(), ts.end());
    putText(m, "SHA-256");
    put32(m, sigLength);
    Bytes sig = filled(sigActual, 4);
    m.insert(m.end(), sig.begin(), sig.end());
    return m;
}

TEST(ChallengeTest, ESigningParserTable)
{
    // The data to sign starts at offset 32, so 0xFFFFFFF0 added to it would wrap to 16 in 32 bits
    // and look as if it fitted. The certificate and signature cases do the same further on. A
    // signature of 2000 bytes is accepted here, while an authentication challenge stops at 1024.
    struct Case {
        const char* name;
        Bytes message;
        std::string error;
    } cases[] = {
        {"Valid", eSigning(32, 32, 500, 500, 256, 256), ""},
        {"Signature2000", eSigning(32, 32, 500, 500, 2000, 2000), ""},
        {"TbsNear2To32", eSigning(0xFFFFFFF0u, 32, 500, 500, 256, 256), "Invalid message length (TBS SIGNING HASH)"},
        {"TbsMax", eSigning(0xFFFFFFFFu, 32, 500, 500, 256, 256), "Invalid message length (TBS SIGNING HASH)"},
        {"CertificateNear2To32", eSigning(32, 32, 0xFFFFFFFEu, 500, 256, 256),
         "Invalid message length (SERVER CERTIFICATE LENGTH)"},
        {"SignatureNear2To32", eSigning(32, 32, 500, 500, 0xFFFFFFFCu, 256), "Invalid message length (SIGNATURE LENGTH)"},
        {"SigningHashLowerCase", eSigning(32, 32, 500, 500, 256, 256, "sha-1"), "Invalid message content (SIGNINGHASH)"},
        {"AuthenticationTag", AuthFields().build(), "Invalid message content (TAG)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseError(c.message, true), c.error) << c.name;

    Bytes m = eSigning(32, 32, 500, 500, 256, 256);
    ESigningChallenge challenge(m.data(), m.size());
    // The 44 fixed bytes are tag 16, version 4, two length fields of 4 and the timestamp's 16; the
    // signing hash name adds 8 with its NUL. The total is 584.
    ASSERT_EQ(challenge.getSignedContentLength(), 44u + 8 + 32 + 500);
    EXPECT_EQ(Bytes(challenge.getSignedContent(), challenge.getSignedContent() + challenge.getSignedContentLength()),
              Bytes(m.begin(), m.begin() + 44 + 8 + 32 + 500));
}

TEST(AuthenticationResponseTest, BlockAndMessageLayout)
{
    AuthenticationResponse response;
    const Bytes reference = filled(20, 1), challengeSignature = filled(256, 2), certificate = filled(2000, 3),
                serial = filled(16, 4), signature = filled(256, 5), ts = filled(16, 6), challengeTs = filled(16, 7);
    response.setReference(reference.data());
    response.setClientCertificate(certificate.data(), certificate.size());
    response.setSerialNumberDestination(serial.data(), serial.size());
    // Set twice on purpose: the second value must replace the first in content and length, or the
    // block would not come to 2341 bytes.
    response.setChallengeSignature(filled(10, 9).data(), 10);
    response.setChallengeSignature(challengeSignature.data(), challengeSignature.size());
    response.setChallengeTimestamp(challengeTs.data());
    response.setTimestamp(ts.data());
    // The variable fields are 256 + 2000 + 16 = 2272 bytes, and the fixed parts add 69.
    ASSERT_EQ(response.getToBeSignedLength(), 2341u);
    const unsigned char* block = response.getToBeSigned();
    EXPECT_EQ(Bytes(block + 260, block + 264), Bytes({0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(Bytes(block + 4, block + 260), challengeSignature);
    // The flag is at 2308, leaving 32 bytes behind it for the two timestamps, with the challenge's
    // own one last.
    EXPECT_EQ(block[36 + 256 + 2000 + 16], 0); // the flag byte, never set
    EXPECT_EQ(Bytes(block + 2341 - 16, block + 2341), challengeTs);

    // Hash name and signature are both missing here, and the error names the hash, so that is
    // checked first. The block was already read above, as a caller must do in order to sign it.
    try {
        response.getMessage();
        ADD_FAILURE() << "a message without hash algorithm";
    } catch (const VumoException& e) {
        EXPECT_EQ(e.message(), "critical data missing (HASH ALGORITHM)");
    }
    response.setHashAlgorithm("SHA-256");
    try {
        response.getMessage();
        ADD_FAILURE() << "a message without signature";
    } catch (const VumoException& e) {
        EXPECT_EQ(e.message(), "critical data missing (SIGNATURE)");
    }
    response.setSignature(signature.data(), signature.size());
    // The message is the signed block followed by the hash name with its NUL, a four-byte length
    // and the signature: 2609 bytes.
    ASSERT_EQ(response.getMessageLength(), 2341u + 8 + 4 + 256);
    const unsigned char* message = response.getMessage();
    // The count of 8 brings the terminating NUL into the comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message + 2341), 8), std::string("SHA-256\0", 8));
    EXPECT_EQ(Bytes(message + 2349, message + 2353), Bytes({0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(Bytes(message + 2353, message + 2353 + 256), signature);
}

TEST(AuthenticationResponseTest, MissingFieldsOfTheBlock)
{
    const Bytes some = filled(8, 1);
    // Each case leaves out exactly one field, so the error must name that one, and it comes when
    // the block is asked for and not when the fields are set.
    struct Case {
        bool challengeSignature, certificate, serial;
        const char* error;
    } cases[] = {
        {false, true, true, "critical data missing (CHALLENGE SIGNATURE)"},
        {true, false, true, "critical data missing (CLIENT CERTIFICATE)"},
        {true, true, false, "critical data missing (SERIAL NUMBER DESTINATION)"},
    };
    for (const auto& c : cases) {
        AuthenticationResponse response;
        if (c.challengeSignature)
            response.setChallengeSignature(some.data(), some.size());
        if (c.certificate)
            response.setClientCertificate(some.data(), some.size());
        if (c.serial)
            response.setSerialNumberDestination(some.data(), some.size());
        try {
            response.getToBeSigned();
            ADD_FAILURE() << c.error;
        } catch (const VumoException& e) {
            EXPECT_EQ(e.message(), c.error);
            EXPECT_EQ(e.code(), -1);
        }
    }
}

TEST(HashCalculatorTest, DigestsAndNames)
{
    HashCalculator abc("SHA-256");
    abc.hashData(reinterpret_cast<const unsigned char*>("abc"), 3);
    ASSERT_EQ(abc.getHashLength(), 32u);
    // The well-known SHA-256 test vector for "abc", so the result is checked against a value from
    // outside the program.
    const Bytes expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                            0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(Bytes(abc.getHash(), abc.getHash() + 32), expected);
    EXPECT_EQ(Bytes(abc.getHash(), abc.getHash() + 32), expected); // read twice
    // Reading the digest finishes the calculation: it can be read again, but adding data
    // afterwards throws.
    EXPECT_THROW(abc.hashData(reinterpret_cast<const unsigned char*>("d"), 1), VumoException);

    const std::pair<const char*, std::size_t> sizes[] = {{"SHA-1", 20}, {"SHA-384", 48}, {"SHA-512", 64}};
    for (const auto& [name, size] : sizes)
        EXPECT_EQ(HashCalculator(name).getHashLength(), size) << name;
    // Names are matched exactly, hyphen and capitals included; an empty name is refused like an
    // unknown one.
    for (const char* bad : {"sha-256", "SHA256", "MD5", ""}) {
        try {
            HashCalculator h(bad);
            ADD_FAILURE() << bad;
        } catch (const VumoException& e) {
            EXPECT_EQ(e.message(), "CSP Unknown hash");
            EXPECT_EQ(e.code(), -4);
        }
    }
}

TEST(HexTextTest, Table)
{
    // Digits of either case are accepted. An odd count or a character that is not hexadecimal is
    // refused, while empty text is valid and gives no bytes.
    struct Case {
        const char* text;
        bool ok;
        Bytes bytes;
    } cases[] = {
        {"0A1b", true, {0x0A, 0x1B}}, {"00ff", true, {0x00, 0xFF}}, {"0A1", false, {}},
        {"0G", false, {}},            {"", true, {}},
    };
    for (const auto& c : cases) {
        unsigned char out[8] = {};
        std::size_t length = 0;
        EXPECT_EQ(hexToBinary(c.text, std::strlen(c.text), out, &length), c.ok) << c.text;
        // The output is compared only on success; its content after a refusal is left open.
        if (c.ok)
            EXPECT_EQ(Bytes(out, out + length), c.bytes) << c.text;
    }
}

TEST(DottedVersionTest, ComparedAsNumbers)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"5.10", "5.9", 1}, {"5.2", "5.2.0.0", 0}, {"abc", "0.0.0.0", 0}, {"2.10.0.1", "2.9.5.0", 1},
        {"1.2.3.4", "1.2.3.5", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DottedVersion(c.a).compare(DottedVersion(c.b)), c.order) << c.a << " " << c.b;
}

TEST(CardCodeTest, DigitsFromTheDigest)
{
    // SHA-256("400000000039" + "WXYZ") computed independently: its first 8 bytes' last decimal digits.
    unsigned char filler[16];
    // Only the last four of the 16 bytes enter the digest. The twelve F's would change the code if
    // the function hashed more than it should.
    std::memset(filler, 'F', 12);
    std::memcpy(filler + 12, "WXYZ", 4);
    // Eight digits without a terminating NUL, so this must not be treated as a C string.
    char code[8];
    ASSERT_EQ(computeCardCode("400000000039", filler, code), 0);
    HashCalculator reference("SHA-256");
    reference.hashData(reinterpret_cast<const unsigned char*>("400000000039WXYZ"), 16);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(code[i], '0' + reference.getHash()[i] % 10) << i;
}

} // namespace
