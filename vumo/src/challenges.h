// The binary challenges of the service's web pages: the authentication challenge and the
// e-signing challenge, parsed field by field, with the content the server signed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Limits the whole message in both formats and, in the authentication challenge, the certificate
// length as well.
inline constexpr std::size_t kMaxChallengeLength = 8192;
// Exactly 16 characters: the parser compares and copies 16 bytes and leaves out the terminating
// zero.
inline constexpr char kAuthenticationTag[] = "Zorvak_e-authent";
inline constexpr char kPaymentTag[] = "Zorvak_e-payment";
inline constexpr char kESigningTag[] = "eIdSig_e-signing";

/// Whether `name` is one of "SHA-1", "SHA-256", "SHA-384", "SHA-512" (exact).
bool isChallengeHashName(const std::string& name);

// Either fully parsed or not constructed at all. The pointers it hands out lead into its own
// members, so they are valid no longer than the object is.
class AuthenticationChallenge {
public:
    /// Parses; a malformed message throws VumoException -1 with the failing field's text.
    AuthenticationChallenge(const unsigned char* bytes, std::size_t length);

    const std::string& getTag() const { return m_tag; }
    std::uint32_t getVersion() const { return m_version; }
    const unsigned char* getReference() const { return m_reference; }
    const unsigned char* getServerCertificate() const { return m_serverCertificate.data(); }
    std::uint32_t getServerCertificateLength() const { return static_cast<std::uint32_t>(m_serverCertificate.size()); }
    const std::string& getOrigin() const { return m_origin; }
    const unsigned char* getOriginCertificateHash() const { return m_originCertificateHash; }
    const unsigned char* getTimestamp() const { return m_timestamp; }
    const std::string& getHashAlgorithm() const { return m_hashAlgorithm; }
    const unsigned char* getSignature() const { return m_signature.data(); }
    std::uint32_t getSignatureLength() const { return static_cast<std::uint32_t>(m_signature.size()); }
    // Not const, because the first call builds the bytes and stores them in m_signedContent; later
    // calls return the same buffer.
    const unsigned char* getSignedContent();
    std::size_t getSignedContentLength();

private:
    std::string m_tag;
    std::uint32_t m_version = 0;
    unsigned char m_reference[20] = {};
    Bytes m_serverCertificate;
    std::string m_origin;
    unsigned char m_originCertificateHash[32] = {};
    unsigned char m_timestamp[16] = {};
    // Read after the timestamp and therefore not among the signed bytes.
    std::string m_hashAlgorithm;
    Bytes m_signature;
    Bytes m_signedContent;
};

// Carries two hash names: m_signingHashAlgorithm comes before the block in m_tbsSigningHash and is
// part of the signed content, while m_hashAlgorithm comes before the signature and is not. A
// malformed message throws VumoException -1 here too.
class ESigningChallenge {
public:
    ESigningChallenge(const unsigned char* bytes, std::size_t length);

    const std::string& getTag() const { return m_tag; }
    std::uint32_t getVersion() const { return m_version; }
    const std::string& getSigningHashAlgorithm() const { return m_signingHashAlgorithm; }
    const Bytes& getTbsSigningHash() const { return m_tbsSigningHash; }
    const Bytes& getServerCertificate() const { return m_serverCertificate; }
    const unsigned char* getTimestamp() const { return m_timestamp; }
    const std::string& getHashAlgorithm() const { return m_hashAlgorithm; }
    const Bytes& getSignature() const { return m_signature; }
    const unsigned char* getSignedContent();
    std::size_t getSignedContentLength();

private:
    std::string m_tag;
    std::uint32_t m_version = 0;
    std::string m_signingHashAlgorithm;
    Bytes m_tbsSigningHash;
    Bytes m_serverCertificate;
    unsigned char m_timestamp[16] = {};
    std::string m_hashAlgorithm;
    Bytes m_signature;
    // Empty until getSignedContent is first called; being empty is the mark for not yet built.
    Bytes m_signedContent;
};
