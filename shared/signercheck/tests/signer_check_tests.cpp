// The countersignature check on real signed files: a countersigner that holds, one whose chain
// ends in an untrusted root, and a countersignature carried over from another file, each with
// the call the caller is told about.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "test_pki.h"
#include "win/codesign.h"
#include "win/errors.h"
#include "win/testing/private_machine.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "zorvak/signer_check.h"

using namespace win;
using namespace zorvak::signercheck;
namespace fs = std::filesystem;

namespace {

// Describes a certificate for the tests. Serials must differ under one issuer, because a signer is
// looked up by issuer and serial number.
crypttest::CertSpec spec(const std::string& cn, bool ca, long serial)
{
    crypttest::CertSpec s;
    s.subject = {{"C", "BE"}, {"O", "Zorvak"}, {"CN", cn}};
    s.ca = ca;
    s.serial = serial;
    // Both usages on every end certificate let the same helper serve signers and stamps.
    if (!ca)
        s.eku = {"codeSigning", "timeStamping"};
    return s;
}

// A signed file's message and certificates.
struct Opened {
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    explicit Opened(const fs::path& file)
    {
        const WString path = utf8ToWide(file.string());
        DWORD encoding = 0, contentType = 0, formatType = 0;
        // EXPECT and not ASSERT, since a constructor cannot use the return inside ASSERT. On
        // failure the test is marked as failed but runs on.
        EXPECT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                     CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store,
                                     &msg, nullptr));
    }
    ~Opened()
    {
        CryptMsgClose(msg);
        CertCloseStore(store, 0);
    }
};

// Prepares two roots and three end certificates: "signer" and "stamp" under the trusted root,
// "strange" under the other one. The tests then name them by the file names used here.
class SignerCheck : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        dir = machineRootPath();
        trusted = crypttest::makeRoot(spec("Trusted Code Root", true, 1));
        crypttest::addToStore(trusted, "ROOT");
        // known to the machine as a certificate, not trusted as a root
        const crypttest::Cert strange = crypttest::makeRoot(spec("Strange Code Root", true, 2));
        // With this root at hand the chain can be built to its end, so the expected error is an
        // untrusted root and not an incomplete chain.
        crypttest::addToStore(strange, "CA");
        write(crypttest::issue(trusted, spec("Signer", false, 10)), "signer");
        write(crypttest::issue(trusted, spec("Stamp", false, 11)), "stamp");
        write(crypttest::issue(strange, spec("Strange Stamp", false, 12)), "strange");
    }
    void write(const crypttest::Cert& cert, const std::string& name)
    {
        // The certificate goes to name.pem and its key to name.key, the names signedFile puts
        // together again.
        cert.writePem(dir / (name + ".pem"), dir / (name + ".key"));
    }
    // Makes a file signed by "signer" and, when countersigner is not null, stamped with that
    // certificate.
    fs::path signedFile(const std::string& name, const char* countersigner)
    {
        const fs::path file = dir / name;
        // The name is part of the content, so two files get different signatures. The temporary
        // stream truncates an earlier file and is closed at the end of this statement, before the
        // signing reads it.
        std::ofstream(file, std::ios::binary) << "content of " << name;
        std::string error;
        EXPECT_EQ(codesign::signFile(file, dir / "signer.key", dir / "signer.pem", {}, &error), ERROR_SUCCESS) << error;
        if (countersigner != nullptr) {
            const std::string who = countersigner;
            // Has to follow the signing, as the countersignature covers the signature made above.
            EXPECT_EQ(codesign::countersignFile(file, dir / (who + ".key"), dir / (who + ".pem"), &error),
                      ERROR_SUCCESS)
                << error;
        }
        return file;
    }
    fs::path dir;
    crypttest::Cert trusted;
};

// The three rows end at different points of the check: one passes, one fails at the chain policy,
// and one already fails at the signature.
TEST_F(SignerCheck, ACountersignatureHoldsOnlyOverItsOwnSignatureAndUnderATrustedRoot)
{
    struct Case {
        const char* label;
        const char* countersigner;
        bool fromAnotherFile;
        const char* failedCall; // nullptr: it holds
        DWORD code;
    } const cases[] = {
        {"a stamp under the trusted root", "stamp", false, nullptr, 0},
        {"a stamp under a root nobody trusts", "strange", false, "CertVerifyCertificateChainPolicy",
         CERT_E_UNTRUSTEDROOT},
        {"the stamp of another file", "stamp", true, "CryptMsgVerifyCountersignatureEncoded", CRYPT_E_HASH_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = signedFile("file.bin", c.countersigner);
        // In the last row both files are stamped by the same certificate, so the certificate is
        // good and only the signature underneath is wrong.
        const fs::path stampSource = c.fromAnotherFile ? signedFile("other.bin", c.countersigner) : file;
        Opened signedOne(file);
        Opened stamped(stampSource);
        std::vector<BYTE> signerInfo;
        // Comes from the file under test, while the countersignature, its certificate and the
        // store come from stampSource.
        ASSERT_TRUE(MessageParam(signedOne.msg, CMSG_ENCODED_SIGNER, signerInfo));
        std::vector<BYTE> stampedSigner;
        ASSERT_TRUE(MessageParam(stamped.msg, CMSG_ENCODED_SIGNER, stampedSigner));
        std::vector<BYTE> countersignature, decoded;
        CERT_INFO stampId{};
        ASSERT_TRUE(NextCountersigner(stampedSigner, countersignature, decoded, stampId));
        // This search compares issuer and serial number, the two fields NextCountersigner fills
        // in. Both point into decoded, which must still be unchanged here.
        PCCERT_CONTEXT stampCert = CertFindCertificateInStore(stamped.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                              0, CERT_FIND_SUBJECT_CERT, &stampId, nullptr);
        ASSERT_NE(stampCert, nullptr);
        // Declared after the opened files, so the certificate is released before its store is
        // closed.
        std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> holder(stampCert,
                                                                                          &CertFreeCertificateContext);
        FailedCall failed;
        EXPECT_EQ(CountersignatureHolds(signerInfo, countersignature, stampCert, stamped.store, &failed),
                  c.failedCall == nullptr);
        if (c.failedCall == nullptr) {
            // A countersignature that holds leaves failed as it was constructed.
            EXPECT_EQ(failed.call, nullptr);
        } else {
            ASSERT_NE(failed.call, nullptr);
            EXPECT_STREQ(failed.call, c.failedCall);
            EXPECT_EQ(failed.code, c.code);
        }
        // without a place for the failure the answer is the same
        EXPECT_EQ(CountersignatureHolds(signerInfo, countersignature, stampCert, stamped.store), c.failedCall == nullptr);
    }
}

// The file is signed but not stamped, so its signer can be read while the search for a
// countersignature comes up empty.
TEST_F(SignerCheck, ASignerWithoutCountersignatureHasNoNextOne)
{
    const fs::path file = signedFile("plain.bin", nullptr);
    Opened opened(file);
    std::vector<BYTE> signerInfo;
    ASSERT_TRUE(MessageParam(opened.msg, CMSG_ENCODED_SIGNER, signerInfo));
    std::vector<BYTE> countersignature, decoded;
    CERT_INFO id{};
    EXPECT_FALSE(NextCountersigner(signerInfo, countersignature, decoded, id));
    // Asked directly as well, to show that the search itself fails and not the decoding of
    // something it found.
    EXPECT_FALSE(CountersignatureOf(signerInfo, countersignature));
    // a parameter the message does not have
    std::vector<BYTE> none;
    EXPECT_FALSE(MessageParam(opened.msg, 0xFFFF, none));
}

// Needs no signed file, so it runs without the fixture. Four bytes must give eight digits, leading
// zeros included, and a count of 0 gives an empty text.
TEST(SignerText, SerialAndBytesAsUpperCaseHexadecimal)
{
    const BYTE bytes[] = {0x00, 0x0A, 0xBC, 0xFF};
    EXPECT_EQ(HexUpper(bytes, sizeof bytes), "000ABCFF");
    EXPECT_EQ(HexUpper(bytes, 0), "");
    // Three different bytes that are no mirror image of themselves: without the reversal the text
    // would be "AB3412".
    crypttest::CertSpec s = spec("Serial", true, 0x1234AB);
    const crypttest::Cert cert = crypttest::makeRoot(s);
    PCCERT_CONTEXT context = cert.context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(SerialText(context), "1234AB");
    CertFreeCertificateContext(context);
}

} // namespace
