/*
 * Carries out signing, challenge responses, decryption and certificate queries through a
 * CSPService that lives for one call, so this code keeps no card state between calls. Failures
 * arrive as VumoException, and the methods with an int result return its code, or 0 for success.
 * An authentication challenge takes the longest path: check the server's signature and
 * certificate, build and sign a response, verify that signature against the card's certificate,
 * then hand out the message. The setup version comes from the registry instead.
 */
#include "signing_interface.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>

#include "authentication_response.h"
#include "challenges.h"
#include "csp_service.h"
#include "log.h"
#include "registry_readers.h"
#include "utilities.h"
#include "vumo_exception.h"

using namespace win;

DottedVersion::DottedVersion(const std::string& text)
{
    long values[4] = {0, 0, 0, 0};
    std::sscanf(text.c_str(), "%ld.%ld.%ld.%ld", &values[0], &values[1], &values[2], &values[3]);
    for (int i = 0; i < 4; ++i)
        part[i] = static_cast<std::uint32_t>(values[i]);
}

// The first part that differs decides, giving -1 or 1. Numbers are compared, so 5.10 is above 5.9,
// which a comparison of the texts would turn round.
int DottedVersion::compare(const DottedVersion& other) const
{
    for (int i = 0; i < 4; ++i) {
        if (part[i] != other.part[i])
            return part[i] < other.part[i] ? -1 : 1;
    }
    return 0;
}

int SigningInterface::calculateHashAndSignData(const unsigned char* data, std::uint32_t length, Bytes& signature)
{
    try {
        CSPService service;
        VUMO_LOG(trace) << "Calculate Hash and Sign Data";
        // SHA-1 is fixed on this path; in signAuthenticationChallenge the challenge names the
        // algorithm.
        service.signHash("", "SHA-1", data, length);
        VUMO_LOG(trace) << "calloc(" << service.getSignatureLength() << ") for *signature";
        VUMO_LOG(trace) << "copy signature";
        // The bytes are copied into the caller's vector because the service ends with this block.
        signature.assign(service.getSignature(), service.getSignature() + service.getSignatureLength());
        return 0;
    } catch (const VumoException& e) {
        return e.code();
    }
}

// The order is the rule here: the server's signature over the challenge and then its certificate
// are checked before the card signs. A VumoException from either check ends the call with its
// code, and `out` is left as it was.
int SigningInterface::signAuthenticationChallenge(const unsigned char* bytes, std::uint32_t length, Bytes& out)
{
    try {
        CSPService service;
        AuthenticationChallenge challenge(bytes, length);
        service.verifySignature(challenge.getHashAlgorithm().c_str(), challenge.getSignedContent(),
                                static_cast<std::uint32_t>(challenge.getSignedContentLength()), challenge.getSignature(),
                                challenge.getSignatureLength(), challenge.getServerCertificate(),
                                challenge.getServerCertificateLength());
        service.verifyCertificate(challenge.getServerCertificate(),
                                  static_cast<int>(challenge.getServerCertificateLength()), 0);
        VUMO_LOG(trace) << "Skip ssl_verify_host in SigningInterface (" << challenge.getOrigin() << ")";

        AuthenticationResponse response;
        // Each round reads the certificate chain again and refills the response, since after a
        // card change the signed bytes must name the new card. With 3 attempts, WRONG_CARD in
        // rounds 1 and 2 starts another round and in round 3 is returned; a different code is
        // returned at once.
        for (int attempt = 1;; ++attempt) {
            service.clearCertificateChain();
            response.setReference(challenge.getReference());
            response.setClientCertificate(service.getCertificateChain(), service.getCertificateChainLength());
            response.setFlagByte(0);
            response.setSerialNumberDestination(service.getServerSerialNumber(), service.getServerSerialNumberLength());
            response.setChallengeSignature(challenge.getSignature(), challenge.getSignatureLength());
            response.setChallengeTimestamp(challenge.getTimestamp());
            // 14 digits from year to second (UTC) and a fixed 00 make 16 characters; the 17th byte
            // takes the terminator strftime writes.
            char now[17] = {};
            const std::time_t seconds = std::time(nullptr);
            std::tm utc{};
            gmtime_r(&seconds, &utc);
            std::strftime(now, sizeof now, "%Y%m%d%H%M%S00", &utc);
            response.setTimestamp(reinterpret_cast<const unsigned char*>(now));
            response.setHashAlgorithm(challenge.getHashAlgorithm());
            try {
                service.signHash(service.getCardId(), challenge.getHashAlgorithm(), response.getToBeSigned(),
                                 static_cast<std::uint32_t>(response.getToBeSignedLength()));
                break;
            } catch (const VumoException& e) {
                VUMO_LOG(fatal) << "signature failed.";
                // Another card than the certificate's: read certificate and identity again and
                // sign once more, a bounded number of times.
                if (e.code() != zorvak_param::WRONG_CARD || attempt >= kWrongCardAttempts)
                    return e.code();
            }
        }

        // The provider delivers the signature least significant byte first, while OpenSSL wants
        // the most significant first. Just this copy is reversed for the check; the response gets
        // the provider's order.
        Bytes bigEndian(service.getSignature(), service.getSignature() + service.getSignatureLength());
        utilities::reverseBytes(bigEndian.data(), bigEndian.size());
        // Signing can succeed with a key that does not belong to the certificate read before, when
        // the card was changed in between. The signature then fails against that certificate and
        // the call returns -32 without a message.
        if (utilities::verifySignature(bigEndian.data(), bigEndian.size(), response.getToBeSigned(),
                                       response.getToBeSignedLength(), service.getCertificate(),
                                       service.getCertificateLength(),
                                       utilities::toDigestName(challenge.getHashAlgorithm())) != 0) {
            VUMO_LOG(error) << "card is switched";
            return -32;
        }
        VUMO_LOG(trace) << "copy signature";
        // The signature has to be set before the message is taken, and it could not be set earlier
        // because it covers the response's other fields.
        response.setSignature(service.getSignature(), service.getSignatureLength());
        VUMO_LOG(trace) << "calloc(" << response.getMessageLength() << ") for *signature";
        out.assign(response.getMessage(), response.getMessage() + response.getMessageLength());
        return 0;
    } catch (const VumoException& e) {
        return e.code();
    }
}

int SigningInterface::decrypt(std::string dataAlgorithmOid, std::string keyAlgorithmOid,
                              const unsigned char* encryptedKey, int encryptedKeyLength,
                              const unsigned char* encryptedData, int encryptedDataLength, Bytes& decrypted)
{
    // This OID stands for RSA with OAEP padding, the one way of wrapping the session key that is
    // accepted. Both OID checks come before the service is created, so a refused request does not
    // reach the provider.
    if (keyAlgorithmOid != "1.2.840.113549.1.1.7") {
        VUMO_LOG(error) << "Invalid session key encryption algorithm (OID " << keyAlgorithmOid
                        << ") passed to the decrypt function";
        return -666;
    }
    ALG_ID algorithm = 0;
    // The first two OIDs are the standard ones of AES-256 and triple DES, both in CBC mode.
    if (dataAlgorithmOid == "2.16.840.1.101.3.4.1.42")
        algorithm = CALG_AES_256;
    else if (dataAlgorithmOid == "1.2.840.113549.3.7")
        algorithm = CALG_3DES;
    else if (dataAlgorithmOid == "2.16.56.1.4.3.1")
        algorithm = CALG_DES;
    else {
        VUMO_LOG(error) << "Invalid data encryption algorithm (OID " << dataAlgorithmOid
                        << ") passed to the decrypt function";
        return -666;
    }
    try {
        CSPService service;
        return service.decrypt(algorithm, CALG_RSA_KEYX, encryptedKey, encryptedKeyLength, encryptedData,
                               encryptedDataLength, decrypted);
    } catch (const VumoException& e) {
        return e.code();
    }
}

int SigningInterface::getCaCertificate(Bytes& certificate)
{
    try {
        CSPService service;
        const unsigned char* der = service.getCaCertificate();
        const std::uint32_t length = service.getCaCertificateLength();
        // Without a certificate the result is -666 and the caller's vector stays unchanged.
        if (!der || length == 0) {
            VUMO_LOG(error) << "Error getting the CA certificate corresponding to the card";
            return -666;
        }
        certificate.assign(der, der + length);
        return 0;
    } catch (const VumoException& e) {
        return e.code();
    }
}

std::string SigningInterface::getSetupVersion()
{
    std::string setup;
    std::string gresk;
    const bool haveSetup = readRegistryString(HKEY_LOCAL_MACHINE, kSuiteKey, "Setup Version", setup, nullptr);
    const bool haveGresk = readRegistryString(HKEY_LOCAL_MACHINE, kSuiteKey, "Setup version GRESK", gresk, nullptr);
    if (haveSetup && haveGresk)
        return DottedVersion(gresk).compare(DottedVersion(setup)) > 0 ? gresk : setup;
    if (haveSetup)
        return setup;
    if (haveGresk)
        return gresk;
    return {};
}

// There is no handler here: a VumoException from the service reaches the caller, who must be ready
// for it. A status of 0 or below counts as not valid.
bool SigningInterface::isCertificateValid()
{
    CSPService service;
    return service.getCertificateStatus() > 0;
}

// Success is the absence of an exception; the code of a VumoException becomes the result.
int VerificationInterface::verify_certificate(const unsigned char* certificate, std::uint32_t length)
{
    try {
        CSPService service;
        service.verifyCertificate(certificate, static_cast<int>(length), 1);
        return 0;
    } catch (const VumoException& e) {
        return e.code();
    }
}
