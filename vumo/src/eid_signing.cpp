/*
 * Answers the two kinds of server challenge with the eID card. Both entry points open the card
 * service first, then parse the challenge, check the server's signature and certificate, and only
 * then let the card sign. An authentication yields a whole response message, an e-signing the bare
 * signature. The result is copied to a calloc'ed buffer, because the service and response objects
 * end with the call. Steps that fail throw VumoException, whose code becomes the return value.
 */
#include "eid_signing.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "authentication_response.h"
#include "challenges.h"
#include "eid_service.h"
#include "log.h"
#include "signing_interface.h"
#include "vumo_exception.h"

namespace {

/// The server's signature over the challenge, checked with the certificate the challenge
/// carries, then that certificate itself: both before any PIN is asked for.
void checkServer(VerificationInterface* verification, const std::string& hashName, const unsigned char* content,
                 std::size_t contentLength, const unsigned char* signature, std::size_t signatureLength,
                 const unsigned char* certificate, std::size_t certificateLength)
{
    // verifySignature takes the signature through a non-const pointer, so it gets a private copy
    // and the challenge's own bytes stay as received.
    std::vector<unsigned char> copy(signature, signature + signatureLength);
    EidService::verifySignature(hashName, content, static_cast<std::uint32_t>(contentLength), copy.data(),
                                static_cast<std::uint32_t>(copy.size()), certificate,
                                static_cast<std::uint32_t>(certificateLength));
    // Any result other than 0 is a refusal; it travels as the exception's code and so becomes the
    // return value of authenticate or eSign.
    const int result = verification->verify_certificate(certificate, static_cast<std::uint32_t>(certificateLength));
    if (result != 0) {
        VUMO_LOG(fatal) << "verify_certificate(server) failed [" << result << "]";
        throw VumoException("verify_certificate(server) failed", result);
    }
}

// Hands a result to the caller in memory that std::free can release. On failure it throws with
// *out null, but *outLength has already been set, so the length means something only after
// success.
void copyOut(const unsigned char* bytes, std::uint32_t length, unsigned char** out, std::uint32_t* outLength,
             const char* name)
{
    *outLength = length;
    VUMO_LOG(trace) << "calloc(" << length << ") for *" << name;
    *out = static_cast<unsigned char*>(std::calloc(length ? length : 1, 1));
    if (!*out) {
        VUMO_LOG(fatal) << "calloc(*" << (std::strcmp(name, "signature") == 0 ? "authentication" : name)
                        << ") failed.";
        throw VumoException("calloc failed", -1);
    }
    if (length)
        std::memcpy(*out, bytes, length);
}

} // namespace

// The pointer is only borrowed, so the verification object must outlive this one.
EidSigning::EidSigning(VerificationInterface* verification) : m_verification(verification) {}

// Only VumoException is turned into a return code here; other exceptions, such as std::bad_alloc
// from the signature copy, pass on to the caller.
int EidSigning::authenticate(const unsigned char* bytes, std::uint32_t length, unsigned char** out,
                             std::uint32_t* outLength)
{
    try {
        EidService service;
        AuthenticationChallenge challenge(bytes, length);
        const unsigned char* content = challenge.getSignedContent();
        checkServer(m_verification, challenge.getHashAlgorithm(), content, challenge.getSignedContentLength(),
                    challenge.getSignature(), challenge.getSignatureLength(), challenge.getServerCertificate(),
                    challenge.getServerCertificateLength());
        VUMO_LOG(trace) << "Skip ssl_verify_host in EidSigning (" << challenge.getOrigin() << ")";

        AuthenticationResponse response;
        response.setReference(challenge.getReference());
        // The length is fetched in its own statement because C++ leaves the evaluation order of
        // call arguments open; this way it is always asked for before the bytes.
        const std::uint32_t chainLength = service.getCertificateChainLength("Authentication");
        response.setClientCertificate(service.getCertificateChain("Authentication"), chainLength);
        response.setFlagByte(0);
        // The service keeps the serial number of the first certificate it is handed, so the
        // server's certificate must be the first one given to this fresh instance.
        const std::uint32_t serialLength =
            service.getSerialNumberLength(challenge.getServerCertificate(), challenge.getServerCertificateLength());
        response.setSerialNumberDestination(
            service.getSerialNumber(challenge.getServerCertificate(), challenge.getServerCertificateLength()),
            serialLength);
        response.setChallengeSignature(challenge.getSignature(), challenge.getSignatureLength());
        response.setChallengeTimestamp(challenge.getTimestamp());
        char now[32] = {};
        const std::time_t seconds = std::time(nullptr);
        std::tm utc = {};
        gmtime_r(&seconds, &utc);
        // UTC time as 14 digits followed by a literal "00": 5 March 2024, 07:08:09 becomes
        // "2024030507080900". These 16 characters and the terminator fit in the 32 bytes.
        std::strftime(now, sizeof now, "%Y%m%d%H%M%S00", &utc);
        response.setTimestamp(reinterpret_cast<const unsigned char*>(now));
        response.setHashAlgorithm(challenge.getHashAlgorithm());

        // The response fields above must be set before this point, as the card signs what
        // getToBeSigned returns now. The signature itself can only be added afterwards, and
        // getMessage is called last so that it is included.
        service.signData("Authentication", challenge.getHashAlgorithm(), response.getToBeSigned(),
                         static_cast<std::uint32_t>(response.getToBeSignedLength()));
        VUMO_LOG(trace) << "copy signature";
        response.setSignature(service.getSignature(), service.getSignatureLength());
        copyOut(response.getMessage(), static_cast<std::uint32_t>(response.getMessageLength()), out, outLength,
                "signature");
        return 0;
    } catch (const VumoException& e) {
        return e.code();
    }
}

int EidSigning::eSign(const unsigned char* bytes, std::uint32_t length, unsigned char** out, std::uint32_t* outLength)
{
    try {
        EidService service;
        ESigningChallenge challenge(bytes, length);
        const unsigned char* content = challenge.getSignedContent();
        checkServer(m_verification, challenge.getHashAlgorithm(), content, challenge.getSignedContentLength(),
                    challenge.getSignature().data(), challenge.getSignature().size(),
                    challenge.getServerCertificate().data(), challenge.getServerCertificate().size());
        // Here the card signs a finished document hash, not data. Its algorithm is separate from
        // the one used for the server's signature above, so the two must not be swapped.
        const auto& hash = challenge.getTbsSigningHash();
        service.signHash("Signature", challenge.getSigningHashAlgorithm(), hash.data(),
                         static_cast<std::uint32_t>(hash.size()));
        VUMO_LOG(trace) << "copy signature";
        copyOut(service.getSignature(), service.getSignatureLength(), out, outLength, "pdf_signature");
        return 0;
    } catch (const VumoException& e) {
        return e.code();
    }
}
