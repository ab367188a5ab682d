// Challenges of the service's web pages signed with the eID card: an authentication challenge
// answered with an authentication response signed by the "Authentication" key, an e-signing
// challenge answered with the "Signature" key's signature over its document hash. The server's
// signature and certificate are checked before the card is used.
#pragma once

#include <cstdint>

class VerificationInterface;

class EidSigning {
public:
    /// `verification` stays owned by the caller.
    explicit EidSigning(VerificationInterface* verification);

    /// 0 with the whole response message in `*out` (calloc'ed; the caller frees it), or the
    /// failure code.
    int authenticate(const unsigned char* challenge, std::uint32_t length, unsigned char** out,
                     std::uint32_t* outLength);
    /// 0 with the bare signature in `*out` (calloc'ed), or the failure code.
    int eSign(const unsigned char* challenge, std::uint32_t length, unsigned char** out, std::uint32_t* outLength);

private:
    VerificationInterface* m_verification;
};
