// eID challenge signing: challenges made and signed here by a server key, answered on an
// eID-like SoftHSM2 token (signatures checked with the token's certificates) or on the scripted
// module (to see that nothing reaches the card when the server's proof fails).
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "eid_fixture.h"
#include "eid_service.h"
#include "eid_signing.h"
#include "signing_interface.h"
#include "utilities.h"
#include "win/testing/private_machine.h"

using namespace eid_test;

namespace {

/// Stands in for the check of the server certificate against the service's CAs.
class FixedVerification : public VerificationInterface {
public:
    // Gives the same result for whatever certificate it is shown; `calls` lets a test see how
    // often it was asked.
    explicit FixedVerification(int result) : m_result(result) {}
    int verify_certificate(const unsigned char*, std::uint32_t) override
    {
        ++calls;
        return m_result;
    }
    int calls = 0;

private:
    int m_result;
};

// Appends the value least significant byte first: 256 becomes 00 01 00 00.
void put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Texts carry no length; the zero byte marks their end.
void putText(Bytes& b, const std::string& text)
{
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
}

/// A server: an RSA key and a self-signed certificate.
struct Server {
    // Made before the constructor's body runs, which needs it to sign the certificate. The
    // destructor frees it, so a Server has to be passed by reference: a copy would free the same
    // key again.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    Bytes certificate;
    Server()
    {
        // Version 2 is the encoded value for X.509 v3. The validity starts a minute in the past,
        // so the certificate is already valid when it is used.
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x5E5E);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Zorvak test signing server"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        unsigned char* der = nullptr;
        // With a null `der` the call allocates the buffer itself, which is why it is released with
        // OPENSSL_free once the bytes are copied.
        const int n = i2d_X509(cert, &der);
        certificate.assign(der, der + n);
        OPENSSL_free(der);
        X509_free(cert);
    }
    ~Server() { EVP_PKEY_free(key); }

    /// The signature over `content`, least significant byte first.
    Bytes sign(const std::string& hash, const Bytes& content) const
    {
        // A name that is not listed here falls back to SHA-256.
        const char* md = hash == "SHA-1" ? "SHA1" : hash == "SHA-384" ? "SHA384" : hash == "SHA-512" ? "SHA512" : "SHA256";
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, EVP_get_digestbyname(md), nullptr, key);
        std::size_t size = 0;
        // The first call only asks for the size, 256 bytes with this 2048-bit key, and the second
        // one signs. OpenSSL puts the most significant byte first, so the return below turns the
        // result round.
        EVP_DigestSign(ctx, nullptr, &size, content.data(), content.size());
        Bytes signature(size);
        EVP_DigestSign(ctx, signature.data(), &size, content.data(), content.size());
        EVP_MD_CTX_free(ctx);
        return Bytes(signature.rbegin(), signature.rend());
    }

    // The version is part of the signed content, so a message made with another version still has
    // a valid signature and can only be refused for the version itself.
    Bytes authentication(const std::string& hash, bool tamper = false, std::uint32_t version = 256) const
    {
        Bytes m(reinterpret_cast<const unsigned char*>("Zorvak_e-authent"),
                reinterpret_cast<const unsigned char*>("Zorvak_e-authent") + 16);
        put32(m, version);
        for (int i = 0; i < 20; ++i)
            m.push_back(static_cast<unsigned char>(0xA0 + i));
        put32(m, static_cast<std::uint32_t>(certificate.size()));
        m.insert(m.end(), certificate.begin(), certificate.end());
        putText(m, "https://bank.example");
        m.insert(m.end(), 32, 0x11);
        m.insert(m.end(), 16, 0x22);
        // Covers all that was appended so far. The hash name, the signature's length and the
        // signature follow outside the signed part.
        Bytes signature = sign(hash, m);
        // Flips one bit after signing: lengths and layout stay correct, so only the check of the
        // signature can notice it.
        if (tamper)
            signature[5] ^= 1;
        putText(m, hash);
        put32(m, static_cast<std::uint32_t>(signature.size()));
        m.insert(m.end(), signature.begin(), signature.end());
        return m;
    }

    // Two hashes are in play: `signingHash` names the one that produced `tbs`, the value the card
    // is to sign, and `hash` is the one for the server's own signature over the message.
    Bytes eSigning(const std::string& signingHash, const Bytes& tbs, const std::string& hash) const
    {
        Bytes m(reinterpret_cast<const unsigned char*>("eIdSig_e-signing"),
                reinterpret_cast<const unsigned char*>("eIdSig_e-signing") + 16);
        put32(m, 256);
        putText(m, signingHash);
        put32(m, static_cast<std::uint32_t>(tbs.size()));
        m.insert(m.end(), tbs.begin(), tbs.end());
        put32(m, static_cast<std::uint32_t>(certificate.size()));
        m.insert(m.end(), certificate.begin(), certificate.end());
        m.insert(m.end(), 16, 0x33);
        const Bytes signature = sign(hash, m);
        putText(m, hash);
        put32(m, static_cast<std::uint32_t>(signature.size()));
        m.insert(m.end(), signature.begin(), signature.end());
        return m;
    }
};

struct Answer {
    int code = 0;
    Bytes bytes;
};

// Uses a new EidSigning for each challenge. The answer's buffer comes from the C heap and belongs
// to the caller, so it is copied and then freed; when there is no answer, `out` stays null and
// free does nothing.
Answer run(bool eSign, const Bytes& challenge, VerificationInterface& verification)
{
    EidSigning signing(&verification);
    unsigned char* out = nullptr;
    std::uint32_t length = 0;
    Answer answer;
    answer.code = eSign ? signing.eSign(challenge.data(), static_cast<std::uint32_t>(challenge.size()), &out, &length)
                        : signing.authenticate(challenge.data(), static_cast<std::uint32_t>(challenge.size()), &out,
                                               &length);
    if (out)
        answer.bytes.assign(out, out + length);
    std::free(out);
    return answer;
}

Bytes sha256(const Bytes& data)
{
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// GoogleTest builds the fixture anew for each test, so each has a server key and certificate of
// its own.
class EidSigningTest : public win::testing::MachineTest {
protected:
    Server server;
};

TEST_F(EidSigningTest, TokenAnswersBothChallengeKinds)
{
    const auto token = machineRootPath() / "token";
    makeToken(token, "rsa");
    useModule(softhsmModule());
    FixedVerification verification(0);

    // e-signing: the bare signature over the document hash, checked with the "Signature" key.
    const Bytes document = {'d', 'o', 'c'};
    // The challenge carries the hash of the document, while the verification below gets the
    // document and hashes it itself. It succeeds only if the card signed the given hash as it is,
    // without hashing it a second time.
    const Answer signature = run(true, server.eSigning("SHA-256", sha256(document), "SHA-256"), verification);
    ASSERT_EQ(signature.code, 0);
    {
        const Bytes der = readFile(token / "signature.der");
        // d2i_X509 moves the pointer it is given past the data it has read, so it gets a copy.
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert));
        // The bytes go to OpenSSL unchanged, so the card's signature is expected most significant
        // byte first, the reverse of the server's in the challenge.
        EXPECT_EQ(EVP_DigestVerify(ctx, signature.bytes.data(), signature.bytes.size(), document.data(), document.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        X509_free(cert);
    }

    // authentication: the response carries the authentication chain and the card's signature.
    const Answer response = run(false, server.authentication("SHA-256"), verification);
    ASSERT_EQ(response.code, 0);
    const Bytes auth = readFile(token / "authentication.der");
    const Bytes ca = readFile(token / "ca.der");
    const std::string chain =
        utilities::convertDerToPem(auth.data(), auth.size()) + utilities::convertDerToPem(ca.data(), ca.size());
    const std::string text(response.bytes.begin(), response.bytes.end());
    // Searched for in one piece: the two PEM blocks must follow each other directly, the
    // authentication certificate first.
    EXPECT_NE(text.find(chain), std::string::npos);
    // One certificate check for each of the two challenges.
    EXPECT_EQ(verification.calls, 2);
}

struct RefusalCase {
    const char* name;
    bool eSign;
    int verification; // what the certificate check answers
    // A function and not finished bytes, because the server that has to sign the challenge exists
    // only once the fixture is built.
    std::function<Bytes(const Server&)> challenge;
    int code;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class EidSigningRefusalTest : public EidSigningTest, public ::testing::WithParamInterface<RefusalCase> {};

// The scripted module records its calls, so the trace shows whether a signature was ever started.
// If the module was not called at all, there are no lines and the loop passes, which is right as
// well.
TEST_P(EidSigningRefusalTest, NothingReachesTheCard)
{
    const RefusalCase& c = GetParam();
    const auto dir = machineRootPath() / "script";
    useScript(dir, {});
    useModule(scriptedModule());
    FixedVerification verification(c.verification);
    EXPECT_EQ(run(c.eSign, c.challenge(server), verification).code, c.code);
    // Searching backwards from position 0 matches only at the start of the line, so whatever
    // follows the function's name does not matter.
    for (const auto& line : scriptTrace(dir))
        EXPECT_EQ(line.rfind("C_SignInit", 0), std::string::npos) << line;
}

// The codes -26 and -8 from the certificate check must come out unchanged. In the other two rows
// that check accepts, so the refusal has to come from the broken signature (-28) or from version
// 257 in place of 256 (-1).
INSTANTIATE_TEST_SUITE_P(
    Table, EidSigningRefusalTest,
    ::testing::Values(
        RefusalCase{"ServerSignatureBroken", false, 0, [](const Server& s) { return s.authentication("SHA-256", true); },
                    -28},
        RefusalCase{"ServerCertificateRefused", false, -26, [](const Server& s) { return s.authentication("SHA-256"); },
                    -26},
        RefusalCase{"ESigningServerCertificateRefused", true, -8,
                    [](const Server& s) { return s.eSigning("SHA-256", Bytes(32, 1), "SHA-256"); }, -8},
        RefusalCase{"WrongVersion", false, 0, [](const Server& s) { return s.authentication("SHA-256", false, 257); },
                    -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The server's signature is valid and its certificate accepted, so the refusal is about the hash
// together with the EC token.
TEST_F(EidSigningTest, EcTokenRefusesSha384Authentication)
{
    makeToken(machineRootPath() / "token", "ec");
    useModule(softhsmModule());
    FixedVerification verification(0);
    EXPECT_EQ(run(false, server.authentication("SHA-384"), verification).code, -110);
}

} // namespace
