// The answer to an authentication challenge: the to-be-signed block that binds the server's
// challenge to the card holder's certificate, and the final message with the card's signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class AuthenticationResponse {
public:
    using Bytes = std::vector<unsigned char>;

    AuthenticationResponse() = default;

    void setChallengeSignature(const unsigned char* bytes, std::size_t length);
    void setReference(const unsigned char* bytes20);
    void setClientCertificate(const unsigned char* bytes, std::size_t length);
    void setSerialNumberDestination(const unsigned char* bytes, std::size_t length);
    void setFlagByte(unsigned char flag);
    void setTimestamp(const unsigned char* bytes16);
    void setChallengeTimestamp(const unsigned char* bytes16);
    void setHashAlgorithm(const std::string& name);
    void setSignature(const unsigned char* bytes, std::size_t length);

    /// VumoException -1 "critical data missing (...)" when a required field was never set.
    const unsigned char* getToBeSigned();
    std::size_t getToBeSignedLength();
    const unsigned char* getMessage();
    std::size_t getMessageLength();

private:
    void dropBlocks();
    void buildToBeSigned();
    void buildMessage();

    std::optional<Bytes> m_challengeSignature;
    std::uint32_t m_version = 256;
    unsigned char m_reference[20] = {};
    std::optional<Bytes> m_clientCertificate;
    std::optional<Bytes> m_serialNumberDestination;
    unsigned char m_flagByte = 0;
    unsigned char m_timestamp[16] = {};
    unsigned char m_challengeTimestamp[16] = {};
    std::optional<std::string> m_hashAlgorithm;
    std::optional<Bytes> m_signature;
    Bytes m_toBeSigned;
    Bytes m_message;
    bool m_toBeSignedBuilt = false;
    bool m_messageBuilt = false;
};
