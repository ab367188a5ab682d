/*
 * Checks how a reply made of bracketed sections is read and how the signature over its tail is
 * verified. Test data flows from ReplyParts through build, which joins the sections, signs the
 * part that starts at [SECURITY_INFO], and lets a case alter the finished text. GCReadReply then
 * fills a GCReply, GCVerifyReplySignature works on that same object, and GCReleaseReply comes
 * last, after failed reads too. The closing test calls the section and value search directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "test_pki.h"
#include "zorvak/gc_message.h"
#include "zorvak/regclient_utils.h"

using namespace win;

namespace {

std::string b64(const void* data, size_t length)
{
    // Base64 writes four characters for each three bytes begun, so this leaves room: 20 digest
    // bytes give 28 characters in a buffer of 44.
    std::string out(length * 2 + 4, '\0');
    int n = sec_b64_encode_buff(static_cast<const unsigned char*>(data), static_cast<int>(length), out.data(),
                                static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // Skips what was just put in, so replacing "\n" by "\r\n" does not find its own output again
    // and loop for ever. An empty from would never end either, so it must hold something.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A reply as the service writes it; every part can be changed before it is put together and signed.
struct ReplyParts {
    std::string result = "STATUS=0\nVERSION=2\nURL_INFO=https://info.example/page";
    std::string info;
    std::string data;
    std::string krn = "ParamList=abc\nParamSignature=xyz";
    // Moves [DATA] into the head, in front of [SECURITY_INFO] and so outside the signed part.
    bool dataBeforeInfo = false;
    bool resultInside = false;
    // Replaces each "\n" of the head and the signed part, the latter before it is hashed; trailing
    // is added as it stands.
    std::string eol = "\n";
    std::string trailing;
    // Gets the finished text, so hash and signature no longer fit a changed signed part unless the
    // function renews them.
    std::function<void(std::string&)> afterSigning;
};

class ReplyReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The key is cached by size and number, so tests in one process share it instead of each
        // generating its own.
        signerKey = testpki::rsaKey(2048, 3);
        auto signer = testpki::makeCert({.commonName = "Signer"}, signerKey.get(), nullptr, nullptr);
        signerDer = testpki::der(signer.get());
        // Short byte strings serve as user and CA certificate, since the tests compare them byte
        // for byte; the differing last byte would show up a swap of the two.
        userDer = {0x30, 0x03, 0x02, 0x01, 0x05};
        caDer = {0x30, 0x03, 0x02, 0x01, 0x07};
    }

    ReplyParts parts()
    {
        ReplyParts p;
        p.info = "SIGNER_CERT=" + b64(signerDer.data(), signerDer.size()) +
                 "\nSIGNER_OCSP=" + b64("ocsp", 4) + "\nALGO_ASCII=A01\nALGO_HASH=H01\nALGO_SIGN=S02";
        // CA_CRL is empty but has to be there: the case that renames the key expects
        // GC_ERR_NO_KEY. USERID equals the id passed to GCReadReply along with these parts.
        p.data = "ALGO_ASCII=A01\nUSER_CERT=" + b64(userDer.data(), userDer.size()) +
                 "\nCA_CERT=" + b64(caDer.data(), caDer.size()) + "\nCA_CRL=\nUSERID=1234567890123";
        return p;
    }

    std::string build(const ReplyParts& p)
    {
        std::string info = "[SECURITY_INFO]\n" + p.info;
        std::string data = "[DATA]\n" + p.data;
        std::string result = "[RESULT]\n" + p.result;
        std::string signedPart = p.dataBeforeInfo ? info : info + "\n" + data;
        if (p.resultInside)
            signedPart += "\n" + result;
        signedPart += "\n[KRN]\n" + p.krn;
        // Line ends are changed before hashing, so a CR LF reply carries a correct hash and
        // signature and is refused for its grammar alone.
        signedPart = replaceAll(signedPart, "\n", p.eol);
        unsigned char digest[20];
        SHA1(reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), digest);
        auto sig = testpki::sign(signerKey.get(), EVP_sha1(), signedPart.data(), signedPart.size());
        std::string head;
        if (!p.resultInside)
            head += result + "\n";
        head += "[SECURITY]\nRES_HASH=" + b64(digest, 20) + "\nRES_SIGN=" + b64(sig.data(), sig.size()) + "\n";
        if (p.dataBeforeInfo)
            head += data + "\n";
        // trailing is added after signing and is not covered by the signature, yet the first test
        // expects such a reply to verify.
        std::string text = replaceAll(head, "\n", p.eol) + signedPart + p.trailing;
        if (p.afterSigning)
            p.afterSigning(text);
        return text;
    }

    testpki::Key signerKey;
    testpki::Bytes signerDer, userDer, caDer;
};

TEST_F(ReplyReader, ReadsAGoodReplyAndVerifiesItsSignedPart)
{
    for (std::string trailing : {"", "\n", " \r\n\n  "}) {
        ReplyParts p = parts();
        p.trailing = trailing;
        std::string text = build(p);
        GCReply reply;
        ASSERT_EQ(GCReadReply(text.data(), text.size(), "1234567890123", true, nullptr, &reply), 0);
        EXPECT_EQ(reply.status, 0);
        EXPECT_STREQ(reply.address, "https://info.example/page");
        EXPECT_EQ(testpki::Bytes(reply.userCert, reply.userCert + reply.userCertLength), userDer);
        EXPECT_EQ(testpki::Bytes(reply.caCert, reply.caCert + reply.caCertLength), caDer);
        EXPECT_EQ(testpki::Bytes(reply.signerCert, reply.signerCert + reply.signerCertLength), signerDer);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.signerOcsp), reply.signerOcspLength), "ocsp");
        // the last section runs to the end of the text, trailing line ends included
        EXPECT_EQ(std::string(reply.krn), "ParamList=abc\nParamSignature=xyz" + trailing);
        EXPECT_STREQ(reply.userId, "1234567890123");
        EXPECT_FALSE(reply.statusSigned);
        // Reading does not verify; the flag turns true with the separate call below.
        EXPECT_FALSE(reply.signatureVerified);
        EXPECT_EQ(GCVerifyReplySignature(&reply, signerKey.get(), nullptr), 0);
        EXPECT_TRUE(reply.signatureVerified);
        GCReleaseReply(&reply);
    }
}

// One altered reply and what reading it must give. expected is the return code, and status is the
// value left in the reply, which can differ from the text: a written -4 may come out as -20.
struct ReplyCase {
    const char* name;
    std::function<void(ReplyParts&)> change;
    int expected;
    int status;
    const char* line; // a line the reader must have logged, or none
};

TEST_F(ReplyReader, RefusesWhatTheGrammarDoesNotAllow)
{
    // A value runs from right after = to the next "\n" with nothing trimmed. With CR LF,
    // "STATUS=0\r\n" therefore yields "0\r", and "STATUS= 0" yields " 0"; neither passes as a
    // status. Blanks between key and = are skipped, so "STATUS   =0" is read as 0.
    const ReplyCase cases[] = {
        {"CR LF line ends", [](ReplyParts& p) { p.eol = "\r\n"; }, GC_ERR_STATUS, 0, "Incorrect status: 0\r"},
        {"[DATA] before [SECURITY_INFO]", [](ReplyParts& p) { p.dataBeforeInfo = true; }, GC_ERR_NO_SECTION, 0,
         "GCParser_GetSection(DATA) returned -2068"},
        {"blanks before =", [](ReplyParts& p) { p.result = "STATUS   =0\nVERSION \t=2"; }, 0, 0, nullptr},
        {"blank after =", [](ReplyParts& p) { p.result = "STATUS= 0\nVERSION=2"; }, GC_ERR_STATUS, 0,
         "Incorrect status:  0"},
        {"empty status", [](ReplyParts& p) { p.result = "STATUS=\nVERSION=2"; }, GC_ERR_STATUS, 0, nullptr},
        {"status of blanks only", [](ReplyParts& p) { p.result = "STATUS   \nVERSION=2"; }, GC_ERR_EMPTY_VALUE, 0,
         "GCParser_GetValue(STATUS) returned -2092"},
        {"status without =", [](ReplyParts& p) { p.result = "STATUS:0\nVERSION=2"; }, GC_ERR_NO_KEY, 0,
         "GCParser_GetValue(STATUS) returned -2069"},
        {"no status", [](ReplyParts& p) { p.result = "VERSION=2"; }, GC_ERR_NO_KEY, 0, nullptr},
        {"no [RESULT]", [](ReplyParts& p) { p.afterSigning = [](std::string& t) { t.replace(0, 8, "[RESULX]"); }; },
         GC_ERR_NO_SECTION, 0, "GCParser_GetSection(RESULT) returned -2068"},
        {"version 3", [](ReplyParts& p) { p.result = "STATUS=0\nVERSION=3"; }, GC_ERR_VERSION, 0,
         "Version mismatch: 3 <-> 2"},
        {"no version", [](ReplyParts& p) { p.result = "STATUS=0"; }, GC_ERR_NO_KEY, 0,
         "GCParser_GetValue(VERSION) returned -2069"},
        {"status -4 outside the validity window",
         [](ReplyParts& p) {
             // It takes both this status and this reason to get -20; the next two cases keep -5
             // with the same reason and -4 with another.
             p.result = "STATUS=-4\nFAILURE_REASON=signature outside SignValidPeriod\nURL_ERROR=https://err/";
         },
         GC_ERR_STATUS, -20, "Failure reason available at URL https://err/"},
        {"status -5 with that reason",
         [](ReplyParts& p) { p.result = "STATUS=-5\nFAILURE_REASON=signature outside SignValidPeriod"; },
         GC_ERR_STATUS, -5, "Failure reason: signature outside SignValidPeriod"},
        {"status -4 with another reason", [](ReplyParts& p) { p.result = "STATUS=-4\nFAILURE_REASON=blocked"; },
         GC_ERR_STATUS, -4, nullptr},
        {"unknown hash code", [](ReplyParts& p) { p.info = replaceAll(p.info, "H01", "H02"); }, GC_ERR_ALGO, 0,
         "Algorithm not supported: H02"},
        {"unknown signature code", [](ReplyParts& p) { p.info = replaceAll(p.info, "S02", "S03"); }, GC_ERR_ALGO, 0,
         nullptr},
        {"user certificate not Base64", [](ReplyParts& p) { p.data = replaceAll(p.data, "USER_CERT=", "USER_CERT=*"); },
         GC_ERR_DERADIX, 0, "Unable to deradix UserCert"},
        {"no CA_CRL", [](ReplyParts& p) { p.data = replaceAll(p.data, "CA_CRL=", "CA_CRX="); }, GC_ERR_NO_KEY, 0,
         "GCParser_GetValue(CA_CRL) returned -2069"},
        {"other user id", [](ReplyParts& p) { p.data = replaceAll(p.data, "USERID=1234567890123", "USERID=X"); },
         GC_ERR_USERID_MISMATCH, 0, "User ID mismatch: X <-> 1234567890123"},
        {"user id too long",
         [](ReplyParts& p) { p.data = replaceAll(p.data, "USERID=1234567890123", "USERID=12345678901234567890"); },
         GC_ERR_USERID_MISMATCH, 0, nullptr},
        {"no signer OCSP", [](ReplyParts& p) { p.info = replaceAll(p.info, "SIGNER_OCSP", "SIGNER_OCSX"); },
         GC_ERR_NO_KEY, 0, "GCParser_GetValue(SIGNER_OCSP) returned -2069"},
        {"no [KRN] is fine", [](ReplyParts& p) { p.krn = ""; p.afterSigning = [](std::string& t) {
             // Renamed after signing, so the signature no longer fits, but this test just reads,
             // and a reply without the section is no error.
             t = replaceAll(t, "[KRN]", "[XYZ]"); }; }, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        ReplyParts p = parts();
        c.change(p);
        std::string text = build(p);
        std::vector<std::string> lines;
        GcLogHandler log{[](void* u, const char* t, int) { static_cast<std::vector<std::string>*>(u)->push_back(t); },
                         &lines};
        GCReply reply;
        EXPECT_EQ(GCReadReply(text.data(), text.size(), "1234567890123", true, &log, &reply), c.expected) << c.name;
        // Checked after refusals too, so a refused read must also leave a defined status.
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.line != nullptr) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
        }
        GCReleaseReply(&reply);
    }
}

// Reading succeeds for both texts, since it does not compare the hash; the change comes out in
// GCVerifyReplySignature, which tells a wrong hash from a wrong signature.
TEST_F(ReplyReader, ReportsATamperedSignedPartAsFailingItsSignature)
{
    struct Case {
        const char* name;
        std::function<void(std::string&)> tamper;
        int expected;
    } cases[] = {
        {"changed certificate, old hash",
         [](std::string& t) { t = replaceAll(t, "CA_CRL=", "CA_CRL=x"); }, GC_ERR_HASH_MISMATCH},
        {"changed parameters with a fresh hash",
         [](std::string& t) {
             std::string body = t.substr(t.find("[SECURITY_INFO]"));
             body = replaceAll(body, "ParamList=abc", "ParamList=abd");
             unsigned char digest[20];
             SHA1(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
             // 9 is the length of "RES_HASH=", so at points to the value, which is replaced up to
             // its line end. RES_SIGN keeps its old value, which leaves the signature as the check
             // that fails.
             size_t at = t.find("RES_HASH=") + 9;
             t.replace(at, t.find('\n', at) - at, b64(digest, 20));
             t = t.substr(0, t.find("[SECURITY_INFO]")) + body;
         },
         GC_ERR_BAD_SIGNATURE},
    };
    for (const auto& c : cases) {
        ReplyParts p = parts();
        p.afterSigning = c.tamper;
        std::string text = build(p);
        GCReply reply;
        ASSERT_EQ(GCReadReply(text.data(), text.size(), "1234567890123", true, nullptr, &reply), 0) << c.name;
        EXPECT_EQ(GCVerifyReplySignature(&reply, signerKey.get(), nullptr), c.expected) << c.name;
        EXPECT_FALSE(reply.signatureVerified) << c.name;
        GCReleaseReply(&reply);
    }
}

TEST_F(ReplyReader, TellsWhetherAFailedStatusWasSigned)
{
    // With false, [RESULT] precedes [SECURITY]; with true, it lies between [DATA] and [KRN] and is
    // covered by the signature. statusSigned has to tell the two apart, though the signature
    // verifies both times.
    for (bool inside : {false, true}) {
        ReplyParts p = parts();
        p.result = "STATUS=-14\nFAILURE_REASON=card revoked";
        p.resultInside = inside;
        std::string text = build(p);
        GCReply reply;
        // A failed status still fills the reply, so its reason can be shown and its signature
        // verified afterwards.
        ASSERT_EQ(GCReadReply(text.data(), text.size(), "1234567890123", false, nullptr, &reply), GC_ERR_STATUS);
        EXPECT_EQ(reply.status, -14);
        EXPECT_STREQ(reply.failureReason, "card revoked");
        EXPECT_EQ(reply.statusSigned, inside);
        EXPECT_EQ(GCVerifyReplySignature(&reply, signerKey.get(), nullptr), 0);
        EXPECT_TRUE(reply.signatureVerified);
        GCReleaseReply(&reply);
    }
    // a failed status without any envelope cannot be verified
    std::string bare = "[RESULT]\nSTATUS=-6\n";
    GCReply reply;
    ASSERT_EQ(GCReadReply(bare.data(), bare.size(), "", false, nullptr, &reply), GC_ERR_STATUS);
    EXPECT_NE(GCVerifyReplySignature(&reply, signerKey.get(), nullptr), 0);
    EXPECT_FALSE(reply.signatureVerified);
    GCReleaseReply(&reply);
}

// Makes no claim about return codes; the test passes when 3000 damaged texts go through reading
// and release, and some through verifying, without a crash.
TEST_F(ReplyReader, SurvivesDamagedReplies)
{
    const std::string good = build(parts());
    std::mt19937 random(7); // fixed: every run reads the same damaged replies
    for (int i = 0; i < 3000; ++i) {
        std::string text = good;
        for (int k = 1 + static_cast<int>(random() % 6); k > 0; --k) {
            // The added 1 allows a position right at the end, where inserting works, and keeps the
            // divisor above zero once a truncation has emptied the text.
            size_t at = random() % (text.size() + 1);
            switch (random() % 4) {
            case 0:
                // The literal holds nine characters plus its closing NUL, so all ten indexes are
                // valid and NUL is drawn twice as often as the others. At the end of the text
                // there is no character to overwrite.
                if (at < text.size())
                    text[at] = "[]=\n\r \0AZ"[random() % 10];
                break;
            case 1:
                text.insert(at, 1, "[]=\n"[random() % 4]);
                break;
            case 2:
                if (at < text.size())
                    text.erase(at, 1 + random() % 40);
                break;
            default:
                text.resize(at);
                break;
            }
        }
        GCReply reply;
        int rc = GCReadReply(text.data(), text.size(), "1234567890123", true, nullptr, &reply);
        if (rc == 0 || rc == GC_ERR_STATUS)
            GCVerifyReplySignature(&reply, signerKey.get(), nullptr);
        GCReleaseReply(&reply);
    }
}

TEST(ReplyGrammar, FindsSectionsAndValuesByPlainSearch)
{
    char* out = nullptr;
    // The line end before the next header is not part of the section: the result is "X=1", not
    // "X=1\n".
    ASSERT_EQ(GCParser_GetSection("[A]\nX=1\n[B]\nY=2", "A", &out), 0);
    EXPECT_STREQ(out, "X=1");
    std::free(out);
    ASSERT_EQ(GCParser_GetSection("[A]\nX=1\n[B]\nY=2", "B", &out), 0);
    EXPECT_STREQ(out, "Y=2");
    std::free(out);
    ASSERT_EQ(GCParser_GetSection("[A]", "A", &out), 0);
    EXPECT_STREQ(out, "");
    std::free(out);
    // The brackets belong to what is searched, so "[AB]" does not count as "[A]".
    EXPECT_EQ(GCParser_GetSection("[AB]\n", "A", &out), GC_ERR_NO_SECTION);

    // "K=" has an empty value and succeeds, while "K  " without any = gives GC_ERR_EMPTY_VALUE.
    // Another character between key and =, as in "K x=1", counts as no key.
    struct {
        const char* section;
        const char* key;
        int rc;
        const char* value;
    } cases[] = {
        {"K=v", "K", 0, "v"},
        {"K =  v \nL=1", "K", 0, "  v "},
        {"K=", "K", 0, ""},
        {"K  ", "K", GC_ERR_EMPTY_VALUE, nullptr},
        {"K  \nL=1", "K", GC_ERR_EMPTY_VALUE, nullptr},
        {"K x=1", "K", GC_ERR_NO_KEY, nullptr},
        {"L=1", "K", GC_ERR_NO_KEY, nullptr},
        {"XK=early\nK=late", "K", 0, "early"}, // a key is found inside another key
    };
    for (const auto& c : cases) {
        // Starts as null because the failing cases yield no value, and std::free on null does
        // nothing.
        char* v = nullptr;
        EXPECT_EQ(GCParser_GetValue(c.section, c.key, &v), c.rc) << c.section;
        if (c.value != nullptr) {
            EXPECT_STREQ(v, c.value) << c.section;
        }
        std::free(v);
    }
}

} // namespace
