// The handlers' face of the maker's card: signing, answering authentication challenges,
// decryption, the card CA's certificate, the setup version and the certificate status, each on a
// fresh CSPService. VerificationInterface checks a server certificate for the eID side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// Four numbers read from "major.minor.build.revision" (missing parts 0), compared part by part.
struct DottedVersion {
    std::uint32_t part[4] = {0, 0, 0, 0};
    explicit DottedVersion(const std::string& text);
    int compare(const DottedVersion& other) const;
};

class SigningInterface {
public:
    using Bytes = std::vector<unsigned char>;

    /// How often an authentication response is signed again after the provider found another card
    /// than the one its certificate names (-204) before the operation gives up with -204.
    static constexpr int kWrongCardAttempts = 3;

    virtual int calculateHashAndSignData(const unsigned char* data, std::uint32_t length, Bytes& signature);
    virtual int signAuthenticationChallenge(const unsigned char* challenge, std::uint32_t length, Bytes& response);
    virtual int decrypt(std::string dataAlgorithmOid, std::string keyAlgorithmOid, const unsigned char* encryptedKey,
                        int encryptedKeyLength, const unsigned char* encryptedData, int encryptedDataLength,
                        Bytes& decrypted);
    virtual int getCaCertificate(Bytes& certificate);
    virtual std::string getSetupVersion();
    virtual bool isCertificateValid();
    virtual ~SigningInterface() = default;
};

class VerificationInterface {
public:
    virtual int verify_certificate(const unsigned char* certificate, std::uint32_t length);
    virtual ~VerificationInterface() = default;
};
