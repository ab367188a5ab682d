/*
 * Tests ocsp_one and Ocsp_crypto_callback with OCSP answers built on the spot from a small test
 * PKI and OpenSSL. The OcspCheck tests alter a default Response, or its encoded bytes, and compare
 * the code that check returns. The OcspRequest tests run the whole exchange: ask calls ocsp_one,
 * whose transport call-back parses the request, lets the Responder's answer function build a reply
 * and hands back the bytes. The Responder carries the prepared behaviour in and the recorded
 * address and request out. The OcspCryptoCallback tests call the crypto call-back directly,
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "ocsp_fixture.h"
#include "test_pki.h"
#include "win/time.h"
#include "zorvak/gc_log.h"
#include "zorvak/ocsp_crypto.h"
#include "zorvak/ocsp_one.h"

using namespace win;
using testpki::Bytes;

namespace {

using namespace ocsp_test;

TEST_F(OcspCheck, GivenResponsesGiveTheirCodes)
{
    auto otherCaKey = testpki::rsaKey(2048, 13);
    auto otherCa = testpki::makeCert({.commonName = "Other CA"}, otherCaKey.get(), nullptr, nullptr);
    // This certificate has no extendedKeyUsage at all, while serverEku has one that lacks
    // OCSPSigning. The two lead to different codes, so an absent extension and a wrong purpose
    // must stay distinguishable.
    auto noEku = makeResponder({{"keyUsage", "digitalSignature"}});
    auto serverEku = makeResponder({{"extendedKeyUsage", "serverAuth"}});
    // The validity runs from ten days ago to one day ago, 86400 seconds being a day; notYet
    // mirrors it into the future. Both ends share the code OCSP_E_RESPONDER_VALIDITY.
    auto expired = makeResponder({{"extendedKeyUsage", "OCSPSigning"}}, now - 10 * 86400, now - 86400);
    auto notYet = makeResponder({{"extendedKeyUsage", "OCSPSigning"}}, now + 86400, now + 10 * 86400);
    // Both the issuer name and the signing key are wrong here, yet OCSP_E_RESPONDER_ISSUER is
    // expected: the name mismatch has to be reported ahead of the bad signature.
    auto foreign = makeResponder({{"extendedKeyUsage", "OCSPSigning"}}, 0, 0, otherCa.get(), otherCaKey.get());
    // a CA of the same name as ours with a key of its own: its responder names our CA as issuer
    auto impostorCa = testpki::makeCert({.commonName = "Test CA"}, otherCaKey.get(), nullptr, nullptr);
    // The issuer name matches, so the name comparison cannot refuse this responder and the
    // verification under our CA's key has to.
    auto impostor =
        makeResponder({{"extendedKeyUsage", "OCSPSigning"}}, 0, 0, impostorCa.get(), otherCaKey.get());
    // Issued by the same CA, so the issuer name hash and key hash of its CertID equal those of the
    // checked certificate. The serial number is what makes the answer one about another
    // certificate.
    auto otherCert = testpki::makeCert({.commonName = "Other", .serial = 0x4321}, signerKey.get(), ca.get(),
                                       caKey.get());

    // The rows keep raw pointers to the certificates above, reached through reference captures, so
    // those owners must live until the loop has finished.
    struct Case {
        const char* name;
        std::function<void(Response&)> change;
        int expected;
    } cases[] = {
        {"good", [](Response&) {}, OCSP_GOOD},
        {"good, SHA-1 signature", [](Response& r) { r.md = EVP_sha1(); }, OCSP_GOOD},
        {"good without nextUpdate", [](Response& r) { r.withNextUpdate = false; }, OCSP_GOOD},
        {"revoked", [](Response& r) { r.status = V_OCSP_CERTSTATUS_REVOKED; }, OCSP_REVOKED},
        {"unknown", [](Response& r) { r.status = V_OCSP_CERTSTATUS_UNKNOWN; }, OCSP_UNKNOWN},
        {"two responses", [](Response& r) { r.count = 2; }, OCSP_E_BASIC_RESPONSE},
        {"no certificates", [](Response& r) { r.withCerts = false; }, OCSP_E_NO_RESPONDER},
        {"responder without extended key usage", [&](Response& r) { r.responder = noEku.get(); },
         OCSP_E_RESPONDER_NO_EKU},
        {"responder without the OCSP purpose", [&](Response& r) { r.responder = serverEku.get(); },
         OCSP_E_RESPONDER_NOT_OCSP},
        {"expired responder", [&](Response& r) { r.responder = expired.get(); }, OCSP_E_RESPONDER_VALIDITY},
        {"responder not yet valid", [&](Response& r) { r.responder = notYet.get(); }, OCSP_E_RESPONDER_VALIDITY},
        {"responder of another CA", [&](Response& r) { r.responder = foreign.get(); }, OCSP_E_RESPONDER_ISSUER},
        {"responder under our CA's name, not signed by it", [&](Response& r) { r.responder = impostor.get(); },
         OCSP_E_RESPONDER_SIGNATURE},
        {"answer about another certificate", [&](Response& r) { r.about = otherCert.get(); }, OCSP_E_CERT_ID},
        {"stale nextUpdate",
         [](Response& r) {
             // Both times move back, two days and one day, so that thisUpdate still precedes
             // nextUpdate and staleness is the one fault. The next row is only 60 seconds past
             // nextUpdate and still good, so the tolerance lies between a minute and a day.
             r.thisUpdate = -2 * 86400;
             r.nextUpdate = -86400;
         },
         OCSP_E_RESPONSE_NOT_CURRENT},
        {"nextUpdate within the skew", [](Response& r) { r.nextUpdate = -60; }, OCSP_GOOD},
        {"thisUpdate ahead of now", [](Response& r) { r.thisUpdate = 3600; }, OCSP_E_RESPONSE_NOT_CURRENT},
        {"thisUpdate with fractional seconds", [](Response& r) { r.fractionalThisUpdate = true; }, OCSP_GOOD},
        {"thisUpdate with fractional seconds ahead of now",
         [](Response& r) {
             // Counterpart of the row before: a check that accepted fractional times without
             // reading them would pass that row but fail this one, an hour ahead of now.
             r.fractionalThisUpdate = true;
             r.thisUpdate = 3600;
         },
         OCSP_E_RESPONSE_NOT_CURRENT},
    };
    const Bytes cert = testpki::der(signer.get());
    const Bytes issuer = testpki::der(ca.get());
    for (const auto& c : cases) {
        // A fresh Response for each row keeps one row's change from leaking into the next.
        Response r;
        c.change(r);
        EXPECT_EQ(check(basicDer(r), cert, issuer), c.expected) << c.name;
    }
}

TEST_F(OcspCheck, RefusesBrokenInputs)
{
    const Bytes good = basicDer({});
    const Bytes cert = testpki::der(signer.get());
    const Bytes issuer = testpki::der(ca.get());

    // the signed part changed: producedAt is the first GeneralizedTime of the response
    Bytes tampered = good;
    // Looks for tag 0x18 with length 0x0F, the 15 characters YYYYMMDDHHMMSSZ. The bound i + 16
    // keeps the whole 17-byte element inside the buffer, and writing it as a sum avoids an
    // unsigned underflow on short input.
    for (size_t i = 0; i + 16 < tampered.size(); ++i)
        if (tampered[i] == 0x18 && tampered[i + 1] == 0x0F) {
            // Offset 14 is two header bytes plus character 12, the tens digit of the seconds.
            // Swapping it for '0' or '1' leaves a valid time of the same length, 20 seconds
            // becoming 00 for example, so the answer still parses and the signature is what fails.
            tampered[i + 14] = tampered[i + 14] == '0' ? '1' : '0';
            break;
        }
    EXPECT_EQ(check(tampered, cert, issuer), OCSP_E_RESPONSE_SIGNATURE);

    // an issuer whose public-key BIT STRING does not start with a zero unused-bits byte
    Bytes badIssuer = issuer;
    // Header of the key's BIT STRING: length 0x010F is 271, one unused-bits byte and 270 bytes of
    // RSAPublicKey for a 2048-bit modulus with exponent 65537. The certificate's own 2048-bit
    // signature has length 0x0101 and does not match. A CA key of another size needs another
    // pattern.
    const Bytes spkiBits = {0x03, 0x82, 0x01, 0x0F, 0x00};
    auto at = std::search(badIssuer.begin(), badIssuer.end(), spkiBits.begin(), spkiBits.end());
    // Must stop the test here, because at[4] below would otherwise write past the end of the
    // buffer.
    ASSERT_NE(at, badIssuer.end());
    at[4] = 0x01;
    EXPECT_EQ(check(good, cert, badIssuer), OCSP_E_ISSUER);

    EXPECT_EQ(check(good, cert, {}), OCSP_E_NO_ISSUER);
    EXPECT_EQ(check(good, {}, issuer), OCSP_E_NO_CERTIFICATE);
    // A well-formed SEQUENCE holding just the INTEGER 1: it decodes as DER but is no certificate,
    // which has a code apart from that of an empty input.
    EXPECT_EQ(check(good, {0x30, 0x03, 0x02, 0x01, 0x01}, issuer), OCSP_E_CERTIFICATE);
    EXPECT_EQ(check({0x30, 0x00}, cert, issuer), OCSP_E_BASIC_RESPONSE);
    // Half of a good answer: the outer length now promises more bytes than follow.
    Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    EXPECT_EQ(check(cut, cert, issuer), OCSP_E_BASIC_RESPONSE);
}

// A responder on the other side of the transport call-back.
struct Responder {
    OcspCheck* test = nullptr;
    // Receives the parsed request, which may be null when it did not decode and is freed as soon
    // as the function returns, so nothing pointing into it may be kept. An empty result stands for
    // an empty answer.
    std::function<Bytes(OCSP_REQUEST*)> answer;
    std::string address;
    Bytes request;
    // Any value but 0 makes transport return it at once, without calling answer.
    int transportResult = 0;
};

class OcspRequest : public OcspCheck {
public:
    // The context is the &r that ask passes to ocsp_one just before this function.
    static int transport(void* context, const char* address, const BYTE* request, int length, BYTE** out,
                         int* outLength)
    {
        auto* r = static_cast<Responder*>(context);
        // Address and request are recorded before the failure exit, so a test can inspect them
        // even when the transport is made to fail.
        r->address = address;
        r->request.assign(request, request + length);
        *out = nullptr;
        *outLength = 0;
        if (r->transportResult != 0)
            return r->transportResult;
        const unsigned char* p = request;
        // d2i_OCSP_REQUEST advances the pointer it is given, hence the copy p.
        OCSP_REQUEST* parsed = d2i_OCSP_REQUEST(nullptr, &p, length);
        Bytes answer = r->answer(parsed);
        OCSP_REQUEST_free(parsed);
        if (!answer.empty()) {
            *out = static_cast<BYTE*>(std::malloc(answer.size()));
            // The buffer is not released on the test's side; it goes to ocsp_one together with its
            // length.
            std::memcpy(*out, answer.data(), answer.size());
            *outLength = static_cast<int>(answer.size());
        }
        return 0;
    }

    // Takes ownership of bs and frees it, so callers can pass the result of basic straight in. For
    // an error status bs is null: the reply then has no response bytes, and freeing null does
    // nothing.
    Bytes wrap(int status, OCSP_BASICRESP* bs)
    {
        OCSP_RESPONSE* response = OCSP_response_create(status, bs);
        // Starting from null makes i2d_OCSP_RESPONSE allocate the buffer itself, which is why
        // OPENSSL_free has to release it.
        unsigned char* out = nullptr;
        int length = i2d_OCSP_RESPONSE(response, &out);
        Bytes der(out, out + length);
        OPENSSL_free(out);
        OCSP_RESPONSE_free(response);
        OCSP_BASICRESP_free(bs);
        return der;
    }

    // Null for about or issuedBy selects the fixture's signer or ca. A null address leaves
    // ocsp_one to take the one in the certificate. The requestor certificate is passed as null and
    // 0, so no request signature is asked for.
    int ask(Responder& r, const char* address = nullptr, int options = 0, X509* about = nullptr,
            X509* issuedBy = nullptr)
    {
        r.test = this;
        const Bytes cert = testpki::der(about ? about : signer.get());
        const Bytes issuer = testpki::der(issuedBy ? issuedBy : ca.get());
        return ocsp_one(cert.data(), static_cast<int>(cert.size()), nullptr, 0, issuer.data(),
                        static_cast<int>(issuer.size()), nullptr, 0, &log, Ocsp_crypto_callback, address, &r,
                        transport, nullptr, options);
    }
};

TEST_F(OcspRequest, BuildsARequestThatTheResponderUnderstands)
{
    Responder r;
    // Stays false unless the call-back sees a request that decodes, has exactly one entry, names
    // the right certificate and carries a nonce.
    bool understood = false;
    r.answer = [&](OCSP_REQUEST* request) {
        if (request != nullptr && OCSP_request_onereq_count(request) == 1) {
            // OCSP_cert_to_id allocates a new id that must be freed here, whereas the id taken
            // from the request with get0 is borrowed. OCSP_id_cmp returns 0 for equal.
            OCSP_CERTID* expected = OCSP_cert_to_id(EVP_sha1(), signer.get(), ca.get());
            understood = OCSP_id_cmp(OCSP_onereq_get0_id(OCSP_request_onereq_get0(request, 0)), expected) == 0 &&
                         OCSP_REQUEST_get_ext_by_NID(request, NID_id_pkix_OCSP_Nonce, -1) >= 0;
            OCSP_CERTID_free(expected);
        }
        Response response;
        // Gives the fixture the request whose nonce the answer must echo; a default Response
        // without it ends in OCSP_E_NONCE, as a later table shows.
        response.request = request;
        return wrap(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic(response));
    };
    EXPECT_EQ(ask(r), OCSP_GOOD);
    // Checked before the second ask, which assigns understood anew.
    EXPECT_TRUE(understood);
    EXPECT_EQ(r.address, "https://ocsp.test/check"); // from the certificate
    // This address wins over the one in the certificate.
    EXPECT_EQ(ask(r, "https://given.test/"), OCSP_GOOD);
    EXPECT_EQ(r.address, "https://given.test/");
}

// DER of a value with a context tag around the given encoding.
Bytes tagged(BYTE tag, const Bytes& content)
{
    Bytes out{tag};
    // Short form below 128, else 0x82 and two length bytes, high byte first: 300 is 0x012C and
    // becomes 82 01 2C.
    if (content.size() < 0x80) {
        out.push_back(static_cast<BYTE>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(content.size() >> 8));
        out.push_back(static_cast<BYTE>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

bool contains(const Bytes& haystack, const Bytes& needle)
{
    // Compares raw bytes without parsing, so it shows that the encoding occurs somewhere, not in
    // which field.
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST_F(OcspRequest, PutsTheCertificateAndTheRequestorNameInWhenAsked)
{
    // requestorName: [1] { GeneralName [4] { the checked certificate's subject Name } }
    unsigned char* nameDer = nullptr;
    const int nameLength = i2d_X509_NAME(X509_get_subject_name(signer.get()), &nameDer);
    ASSERT_GT(nameLength, 0);
    // 0xA4 is context class 0x80 plus constructed 0x20 plus tag number 4, and 0xA1 the same with
    // 1. The inner tag wraps the complete Name, whose own SEQUENCE header stays in place.
    const Bytes requestorName = tagged(0xA1, tagged(0xA4, Bytes(nameDer, nameDer + nameLength)));
    OPENSSL_free(nameDer);
    const Bytes cert = testpki::der(signer.get());

    // Covers the four combinations of the two options, so that neither may bring in the other's
    // data.
    struct Case {
        int options;
        bool withCertificate;
        bool withName;
    } cases[] = {
        {0, false, false},
        {OCSP_OPTION_SEND_CERTIFICATE, true, false},
        {OCSP_OPTION_NAME_REQUESTOR, false, true},
        {OCSP_OPTION_SEND_CERTIFICATE | OCSP_OPTION_NAME_REQUESTOR, true, true},
    };
    for (const auto& c : cases) {
        Responder r;
        // Starts at -1 so that a request that never decoded cannot pass for one with 0 extensions.
        int singleExtensions = -1;
        r.answer = [&](OCSP_REQUEST* request) {
            if (request != nullptr)
                singleExtensions = OCSP_ONEREQ_get_ext_count(OCSP_request_onereq_get0(request, 0));
            Response response;
            response.request = request;
            return wrap(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic(response));
        };
        EXPECT_EQ(ask(r, nullptr, c.options), OCSP_GOOD) << c.options;
        // The certificate accounts for the one extension of the single request; the requestor name
        // adds none there.
        EXPECT_EQ(singleExtensions, c.withCertificate ? 1 : 0) << c.options;
        // the checked certificate travels inside the request
        EXPECT_EQ(contains(r.request, cert), c.withCertificate) << c.options;
        EXPECT_EQ(contains(r.request, requestorName), c.withName) << c.options;
    }
}

TEST_F(OcspRequest, AsksWithTheAuthorityKeyIdentifierAsIssuerKeyHash)
{
    // a CA whose key identifier is not the SHA-1 of its key
    const Bytes keyId = {0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                         0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13};
    // The subjectKeyIdentifier setting takes hex text, so the bytes become "5A0102" and so on; hex
    // holds two digits and the terminator.
    std::string keyIdText;
    for (BYTE b : keyId) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        keyIdText += hex;
    }
    auto hintedCa = testpki::makeCert(
        {.commonName = "Hinted CA",
         .extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"subjectKeyIdentifier", keyIdText}}},
        caKey.get(), nullptr, nullptr);
    auto about = testpki::makeCert(
        {.commonName = "Hinted signer",
         .serial = 0x2345,
         .extensions = {{"2.5.4.5", "", testpki::printableString("ABCDEF012345")},
                        {"authorityKeyIdentifier", "keyid:always"},
                        {"authorityInfoAccess", "OCSP;URI:https://ocsp.test/check"}}},
        signerKey.get(), hintedCa.get(), caKey.get());
    // The responder has to come from the CA of the certificate in question, so one issued under
    // "Hinted CA" replaces the fixture's own.
    auto hintedResponder = makeResponder({{"extendedKeyUsage", "OCSPSigning"}}, 0, 0, hintedCa.get(), caKey.get());

    unsigned char keySha1[20];
    unsigned int keySha1Length = 0;
    // X509_pubkey_digest hashes the key's bits without the BIT STRING header, the same value that
    // a CertID normally carries as issuer key hash. Were it equal to keyId, the test could not
    // tell the two sources apart.
    ASSERT_EQ(X509_pubkey_digest(hintedCa.get(), EVP_sha1(), keySha1, &keySha1Length), 1);
    ASSERT_NE(Bytes(keySha1, keySha1 + keySha1Length), keyId) << "the fixture needs an identifier of its own";

    Bytes askedKeyHash;
    Responder r;
    r.answer = [&](OCSP_REQUEST* request) {
        OCSP_CERTID* asked = OCSP_onereq_get0_id(OCSP_request_onereq_get0(request, 0));
        ASN1_OCTET_STRING* keyHash = nullptr;
        OCSP_id_get0_info(nullptr, nullptr, &keyHash, nullptr, asked);
        // keyHash points into the request, which transport frees once the answer is returned, so
        // the bytes are copied.
        askedKeyHash.assign(keyHash->data, keyHash->data + keyHash->length);
        Response response;
        response.request = request;
        response.responder = hintedResponder.get();
        // Repeats the asked id as it stands; an id computed from the CA's key would carry the
        // other hash.
        response.id = asked;
        return wrap(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic(response));
    };
    EXPECT_EQ(ask(r, nullptr, 0, about.get(), hintedCa.get()), OCSP_GOOD);
    EXPECT_EQ(askedKeyHash, keyId);

    // an answer about the SHA-1 of the key is not an answer to what was asked
    r.answer = [&](OCSP_REQUEST* request) {
        // Issuer name and serial agree with the question and only the key hash differs, so the
        // mismatch in that one field must be enough for OCSP_E_CERT_ID.
        OCSP_CERTID* byKey = OCSP_cert_to_id(EVP_sha1(), about.get(), hintedCa.get());
        Response response;
        response.request = request;
        response.responder = hintedResponder.get();
        response.id = byKey;
        Bytes answer = wrap(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic(response));
        // Freed only after basic and wrap have encoded the answer, since response.id points to it
        // until then.
        OCSP_CERTID_free(byKey);
        return answer;
    };
    EXPECT_EQ(ask(r, nullptr, 0, about.get(), hintedCa.get()), OCSP_E_CERT_ID);
}

TEST_F(OcspRequest, TellsWhatWentWrongWithTheAnswer)
{
    // The lambdas capture nothing and get the fixture as an argument, through which they reach
    // wrap and basic.
    struct Case {
        const char* name;
        std::function<Bytes(OcspRequest*, OCSP_REQUEST*)> answer;
        int transportResult;
        // An error status of the responder comes back negated: tryLater is 3 and gives -3,
        // unauthorized is 6 and gives -6. A transport code such as -39 comes back unchanged.
        int expected;
    } cases[] = {
        {"empty answer", [](OcspRequest*, OCSP_REQUEST*) { return Bytes{}; }, 0, OCSP_E_RESPONSE},
        {"try later",
         [](OcspRequest* t, OCSP_REQUEST*) { return t->wrap(OCSP_RESPONSE_STATUS_TRYLATER, nullptr); }, 0, -3},
        {"unauthorized",
         [](OcspRequest* t, OCSP_REQUEST*) { return t->wrap(OCSP_RESPONSE_STATUS_UNAUTHORIZED, nullptr); }, 0, -6},
        {"nonce not echoed",
         [](OcspRequest* t, OCSP_REQUEST*) { return t->wrap(OCSP_RESPONSE_STATUS_SUCCESSFUL, t->basic({})); }, 0,
         OCSP_E_NONCE},
        {"transport failure", [](OcspRequest*, OCSP_REQUEST*) { return Bytes{}; }, -39, -39},
        {"revoked",
         [](OcspRequest* t, OCSP_REQUEST* request) {
             Response response;
             response.request = request;
             response.status = V_OCSP_CERTSTATUS_REVOKED;
             return t->wrap(OCSP_RESPONSE_STATUS_SUCCESSFUL, t->basic(response));
         },
         0, OCSP_REVOKED},
    };
    for (const auto& c : cases) {
        Responder r;
        r.transportResult = c.transportResult;
        r.answer = [&](OCSP_REQUEST* request) { return c.answer(this, request); };
        EXPECT_EQ(ask(r), c.expected) << c.name;
    }
}

TEST_F(OcspRequest, NeedsAnAddressAndASignableRequest)
{
    // a certificate without an OCSP address and no address from the caller
    auto bare = testpki::makeCert(
        {.commonName = "Bare", .serial = 5, .extensions = {{"2.5.4.5", "", testpki::printableString("ABCDEF012345")}}},
        signerKey.get(), ca.get(), caKey.get());
    const Bytes cert = testpki::der(bare.get());
    const Bytes issuer = testpki::der(ca.get());
    Responder r;
    // An exchange that got as far as this empty answer would end in OCSP_E_RESPONSE, so the codes
    // expected below show that each call stopped for its own reason.
    r.answer = [](OCSP_REQUEST*) { return Bytes{}; };
    EXPECT_EQ(ocsp_one(cert.data(), static_cast<int>(cert.size()), nullptr, 0, issuer.data(),
                       static_cast<int>(issuer.size()), nullptr, 0, &log, Ocsp_crypto_callback, nullptr, &r,
                       transport, nullptr, 0),
              OCSP_E_NO_ADDRESS);

    // neither ZorInfo nor the card id
    auto plain = testpki::makeCert({.commonName = "Plain", .serial = 6}, signerKey.get(), ca.get(), caKey.get());
    const Bytes plainDer = testpki::der(plain.get());
    // An address is supplied here so that the missing certificate data, not a missing address,
    // decides the result.
    EXPECT_EQ(ocsp_one(plainDer.data(), static_cast<int>(plainDer.size()), nullptr, 0, issuer.data(),
                       static_cast<int>(issuer.size()), nullptr, 0, &log, Ocsp_crypto_callback, "https://x/", &r,
                       transport, nullptr, 0),
              OCSP_E_CERTIFICATE);

    // a requestor certificate asks for a signature, which the crypto-library call-back refuses
    const Bytes requestor = testpki::der(responder.get());
    const Bytes signerDer = testpki::der(signer.get());
    // The third and fourth arguments carry the requestor certificate that ask leaves out.
    // Ocsp_crypto_callback returns 0 for OCSP_CRYPTO_SIGN, which ocsp_one has to report instead of
    // sending the request unsigned.
    EXPECT_EQ(ocsp_one(signerDer.data(), static_cast<int>(signerDer.size()), requestor.data(),
                       static_cast<int>(requestor.size()), issuer.data(), static_cast<int>(issuer.size()), nullptr, 0,
                       &log, Ocsp_crypto_callback, "https://x/", &r, transport, nullptr, 0),
              OCSP_E_REQUEST_SIGNATURE);
}

} // namespace

namespace {

TEST(OcspCryptoCallback, HashesDrawsRandomBytesAndRefusesTheRest)
{
    std::vector<std::string> lines;
    // The lambda captures nothing and reaches the vector through the user data pointer, so lines
    // must outlive the handler's use.
    GcLogHandler log{[](void* u, const char* t, int) { static_cast<std::vector<std::string>*>(u)->push_back(t); },
                     &lines};
    BYTE out[64] = {};
    const BYTE abc[] = {'a', 'b', 'c'};
    // The result is the number of bytes written. ASSERT is used because the next checks read the
    // digest from out.
    ASSERT_EQ(Ocsp_crypto_callback(&log, OCSP_CRYPTO_SHA1, abc, 3, out, 20, nullptr, 0), 20);
    EXPECT_EQ(out[0], 0xA9); // SHA-1("abc") = a9993e36...
    EXPECT_EQ(out[19], 0x9D);
    // One byte too small for a SHA-1 digest gives 0, not a truncated hash.
    EXPECT_EQ(Ocsp_crypto_callback(&log, OCSP_CRYPTO_SHA1, abc, 3, out, 19, nullptr, 0), 0);
    // The result depends on the room offered: 8 bytes are refused, 16 are filled completely, and
    // of 64 only 32 are filled. A caller must use the returned count, not the buffer size.
    EXPECT_EQ(Ocsp_crypto_callback(&log, OCSP_CRYPTO_RANDOM, nullptr, 0, out, 8, nullptr, 0), 0);
    EXPECT_EQ(Ocsp_crypto_callback(&log, OCSP_CRYPTO_RANDOM, nullptr, 0, out, 64, nullptr, 0), 32);
    EXPECT_EQ(Ocsp_crypto_callback(&log, OCSP_CRYPTO_RANDOM, nullptr, 0, out, 16, nullptr, 0), 16);
    // Refusals for lack of room are silent; the log line is kept for operations that the call-back
    // does not serve, as the two calls below show.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(Ocsp_crypto_callback(&log, OCSP_CRYPTO_SIGN, abc, 3, out, 64, nullptr, 0), 0);
    EXPECT_EQ(Ocsp_crypto_callback(&log, 7, abc, 3, out, 64, nullptr, 0), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"Unexpected call to Ocsp_crypto_callback",
                                               "Unexpected call to Ocsp_crypto_callback"}));
}

// For the verify operations the output buffer and its size carry the signature in, and the last
// two arguments carry the certificate whose key checks it. The result is 1 for a match and 0
// otherwise.
TEST(OcspCryptoCallback, VerifiesWithTheCertificatesKey)
{
    auto key = testpki::rsaKey(2048, 30);
    auto cert = testpki::makeCert({.commonName = "Verifier"}, key.get(), nullptr, nullptr);
    const Bytes der = testpki::der(cert.get());
    const std::string data = "to be signed";
    struct Case {
        int operation;
        const EVP_MD* md;
    } cases[] = {{OCSP_CRYPTO_VERIFY_SHA1, EVP_sha1()}, {OCSP_CRYPTO_VERIFY_SHA256, EVP_sha256()}};
    for (const auto& c : cases) {
        Bytes sig = testpki::sign(key.get(), c.md, data.data(), data.size());
        auto* in = reinterpret_cast<const BYTE*>(data.data());
        EXPECT_EQ(Ocsp_crypto_callback(nullptr, c.operation, in, static_cast<int>(data.size()), sig.data(),
                                       static_cast<int>(sig.size()), der.data(), static_cast<int>(der.size())),
                  1);
        // The signature is still intact here, so the 0 comes from the operation code alone.
        EXPECT_EQ(Ocsp_crypto_callback(nullptr, OCSP_CRYPTO_VERIFY_UNKNOWN, in, static_cast<int>(data.size()),
                                       sig.data(), static_cast<int>(sig.size()), der.data(),
                                       static_cast<int>(der.size())),
                  0);
        // Flipping one bit spoils the signature for good, so this must follow the two calls that
        // need it whole; the next row signs afresh.
        sig[5] ^= 0x40;
        EXPECT_EQ(Ocsp_crypto_callback(nullptr, c.operation, in, static_cast<int>(data.size()), sig.data(),
                                       static_cast<int>(sig.size()), der.data(), static_cast<int>(der.size())),
                  0);
    }
}

} // namespace
