// A CA, a certificate to check and its OCSP responder made at test time, and OCSP responses
// about it made with OpenSSL.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "test_pki.h"
#include "win/time.h"
#include "zorvak/gc_log.h"
#include "zorvak/ocsp_crypto.h"
#include "zorvak/ocsp_one.h"

namespace ocsp_test {

using namespace win;
using testpki::Bytes;

// One CA, the certificate to check, and its responder; the clock stands at the real time the
// certificates were made at.
class OcspCheck : public ::testing::Test {
public:
    void SetUp() override
    {
        // Read once and used both for the clock and for the times in the responses, so a slow test
        // run cannot shift one against the other.
        now = std::time(nullptr);
        clock.setFileTime(unixToFileTime(now));
        // The clock is installed by address, so TearDown has to take it out again before this
        // fixture and its clock member are destroyed.
        setClock(&clock);
        caKey = testpki::rsaKey(2048, 10);
        // With no issuer given, the CA signs itself. Its subjectKeyIdentifier is needed because
        // the next certificate asks for "keyid:always", which OpenSSL can only fill from the
        // issuer's key identifier.
        ca = testpki::makeCert({.commonName = "Test CA", .extensions = {{"basicConstraints", "critical,CA:TRUE"},
                                                                       {"subjectKeyIdentifier", "hash"}}},
                               caKey.get(), nullptr, nullptr);
        signerKey = testpki::rsaKey(2048, 11);
        // This is the certificate whose status is asked; despite its name it does not sign the
        // OCSP responses.
        signer = testpki::makeCert(
            {.commonName = "Reply signer",
             .serial = 0x1234,
             .extensions = {{"2.5.4.5", "", testpki::printableString("ABCDEF012345")},
                            {"authorityKeyIdentifier", "keyid:always"},
                            {"authorityInfoAccess", "OCSP;URI:https://ocsp.test/check"}}},
            signerKey.get(), ca.get(), caKey.get());
        // The key has to exist before makeResponder runs, which reads it from the member.
        responderKey = testpki::rsaKey(2048, 12);
        responder = makeResponder({{"extendedKeyUsage", "OCSPSigning"}});
    }
    void TearDown() override { setClock(nullptr); }

    // Responder certificates made here share responderKey, so basic() can sign with that one key
    // whichever of them a test selects. Issuer and issuer key fall back to the CA separately; a
    // test naming another issuer must pass its key too, or the CA's key signs under the wrong
    // name.
    testpki::Cert makeResponder(std::vector<testpki::Extension> extensions, std::time_t notBefore = 0,
                                std::time_t notAfter = 0, X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr)
    {
        return testpki::makeCert({.commonName = "Responder",
                                  .serial = 77,
                                  .notBefore = notBefore,
                                  .notAfter = notAfter,
                                  .extensions = std::move(extensions)},
                                 responderKey.get(), issuer ? issuer : ca.get(), issuerKey ? issuerKey : caKey.get());
    }

    // The defaults describe a response that passes: one good answer about the signer certificate,
    // issued a minute ago, valid for another hour, signed with SHA-256 and carrying the responder
    // certificate. A test changes just the field it is about. The pointers are borrowed and stay
    // with the test.
    struct Response {
        int status = V_OCSP_CERTSTATUS_GOOD;
        // The same answer is added this many times; 0 gives a signed response without answers.
        int count = 1;
        bool withCerts = true;
        // Null selects the fixture's responder. Another certificate must hold the public half of
        // responderKey, or OpenSSL refuses to sign.
        X509* responder = nullptr;
        // The certificate the answer names, null for the signer; it has no effect when id is set.
        X509* about = nullptr;
        // This and nextUpdate are seconds relative to now, so negative values lie in the past.
        long thisUpdate = -60;
        bool withNextUpdate = true;
        long nextUpdate = 3600;
        const EVP_MD* md = nullptr;
        OCSP_REQUEST* request = nullptr; // the nonce of the request is copied
        OCSP_CERTID* id = nullptr;       // when set, the CertID answered (else one made with OpenSSL)
        bool fractionalThisUpdate = false; // thisUpdate written with fractional seconds
    };

    // Rewrites a GeneralizedTime as `offset` seconds from now with fractional seconds (OpenSSL
    // drops fractions when it builds a single response itself).
    void setFractionalTime(ASN1_GENERALIZEDTIME* time, long offset)
    {
        const std::time_t when = now + offset;
        std::tm utc{};
        gmtime_r(&when, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d%H%M%S.250Z", &utc);
        // The object is changed in place, so the caller's structure keeps the new text. A failure
        // is recorded without ending the test.
        if (time == nullptr || ASN1_GENERALIZEDTIME_set_string(time, text) != 1)
            ADD_FAILURE() << "OpenSSL refused " << text;
    }

    // Builds the structure in the order the signature demands: answers, rewritten times and nonce
    // first, signing last, because the signature covers them. The caller owns the result and frees
    // it with OCSP_BASICRESP_free.
    OCSP_BASICRESP* basic(const Response& r)
    {
        OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
        for (int i = 0; i < r.count; ++i) {
            OCSP_CERTID* id = r.id ? OCSP_CERTID_dup(r.id)
                                   : OCSP_cert_to_id(EVP_sha1(), r.about ? r.about : signer.get(), ca.get());
            ASN1_GENERALIZEDTIME* thisUpdate = ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, r.thisUpdate);
            ASN1_GENERALIZEDTIME* nextUpdate =
                r.withNextUpdate ? ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, r.nextUpdate) : nullptr;
            // One day before now. It is made for each answer but handed over only for the revoked
            // status, where OpenSSL requires a time.
            ASN1_GENERALIZEDTIME* revoked = ASN1_GENERALIZEDTIME_adj(nullptr, now, -1, 0);
            OCSP_SINGLERESP* single = OCSP_basic_add1_status(bs, id, r.status, OCSP_REVOKED_STATUS_KEYCOMPROMISE,
                                   r.status == V_OCSP_CERTSTATUS_REVOKED ? revoked : nullptr, thisUpdate,
                                   nextUpdate);
            if (r.fractionalThisUpdate) {
                ASN1_GENERALIZEDTIME* written = nullptr;
                // A get0 call returns a pointer into the answer itself, so writing through it
                // changes the response, and the pointer must not be freed.
                OCSP_single_get0_status(single, nullptr, nullptr, &written, nullptr);
                setFractionalTime(written, r.thisUpdate);
            }
            // OpenSSL put its own copies into the answer, so these originals are freed here.
            // Freeing a null nextUpdate does nothing.
            OCSP_CERTID_free(id);
            ASN1_TIME_free(thisUpdate);
            ASN1_TIME_free(nextUpdate);
            ASN1_TIME_free(revoked);
        }
        if (r.request != nullptr)
            OCSP_copy_nonce(bs, r.request);
        OCSP_basic_sign(bs, r.responder ? r.responder : responder.get(), responderKey.get(),
                        r.md ? r.md : EVP_sha256(), nullptr, r.withCerts ? 0 : OCSP_NOCERTS);
        return bs;
    }

    Bytes basicDer(const Response& r)
    {
        OCSP_BASICRESP* bs = basic(r);
        unsigned char* out = nullptr;
        // With a null output pointer OpenSSL allocates the buffer itself, so the bytes are copied
        // out before it is given back with OPENSSL_free.
        int length = i2d_OCSP_BASICRESP(bs, &out);
        Bytes der(out, out + length);
        OPENSSL_free(out);
        OCSP_BASICRESP_free(bs);
        return der;
    }

    // Empty cert or issuer vectors are passed as null with length 0, which lets a test leave
    // either out. The context and call-back are read from members at each call, so a derived
    // fixture can replace them in its SetUp.
    int check(const Bytes& response, const Bytes& cert, const Bytes& issuer)
    {
        return ocsp_one(cert.empty() ? nullptr : cert.data(), static_cast<int>(cert.size()), nullptr, 0,
                        issuer.empty() ? nullptr : issuer.data(), static_cast<int>(issuer.size()), response.data(),
                        static_cast<int>(response.size()), cryptoContext, crypto, nullptr, nullptr, nullptr,
                        nullptr, 0);
    }

    // Only the address of log is taken here, so it does not matter that log is declared, and thus
    // constructed, later.
    void* cryptoContext = &log;
    OcspCryptoFn crypto = Ocsp_crypto_callback;

    std::time_t now = 0;
    ManualClock clock;
    GcLogHandler log{nullptr, nullptr};
    testpki::Key caKey, signerKey, responderKey;
    testpki::Cert ca, signer, responder;
};

} // namespace ocsp_test
