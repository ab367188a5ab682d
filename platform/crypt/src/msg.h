// Signed messages (PKCS #7 signedData) as read by CryptQueryObject and the trust checks.
#pragma once

#include <optional>
#include <vector>

#include "der.h"
#include "win/wincrypt.h"

namespace win::detail {

struct SignerRef {
    der::Bytes whole;          // the encoded SignerInfo
    der::Bytes issuer;         // encoded issuer name
    der::Bytes serialBE;       // serial content bytes as encoded
    std::string digestOid;
    std::string signatureOid;  // digestEncryptionAlgorithm
    std::optional<der::Bytes> authAttrs; // the [0] element as encoded
    der::Bytes signature;
    der::Bytes unauthAttrs;    // content of [1], empty when none
};

struct SignedMessage {
    std::vector<std::string> digestAlgorithms; // the digestAlgorithms set, in order
    std::string contentType;                   // of the encapsulated content (detached or not)
    std::vector<der::Bytes> certificates;
    std::vector<SignerRef> signers;
    der::Bytes encoded;
};

/// Parses a ContentInfo of type signedData (throws der::Error, also for a digestAlgorithms set
/// that holds anything but algorithm identifiers).
SignedMessage parseSignedMessage(der::Span encoded);
/// Parses one SignerInfo (throws der::Error).
SignerRef parseSigner(der::Span encoded);
/// Value of the attribute with the OID in the attributes' content (the first value's whole
/// encoding), if any.
std::optional<der::Bytes> attributeValue(der::Span attrsContent, const std::string& oid);

/// Certificates of a PKCS #7 signed message blob.
bool pkcs7Certificates(der::Span blob, std::vector<der::Bytes>& out);
/// Certificates of an opened message handle.
bool msgCertificates(HCRYPTMSG msg, std::vector<der::Bytes>& out);
/// A new message handle (freed by CryptMsgClose).
HCRYPTMSG newMessage(SignedMessage message);

/// OpenSSL digest name of a digest algorithm OID (null when unknown).
const char* digestName(const std::string& oid);

/// Digest of `data` with the signer's digest algorithm; empty when the algorithm is unknown.
der::Bytes signerDigest(const SignerRef& signer, der::Span data);

/// Checks a signer against the digest of what it signs (`contentDigest`, taken with the signer's
/// digest algorithm) and the public key of its certificate: 0 when the signature verifies;
/// NTE_BAD_ALGID when the digest algorithm is unknown or the signature algorithm does not fit
/// the key (or names another digest); TRUST_E_BAD_DIGEST when the signed message digest differs;
/// NTE_BAD_SIGNATURE when the signature does not verify. Throws der::Error on malformed
/// attributes.
DWORD verifySigner(der::Span contentDigest, const SignerRef& signer, PCCERT_CONTEXT cert);

/// Checks that the message's content type is the one the signer signed (its contentType
/// attribute, required with signed attributes) and that the signer's digest algorithm is one of
/// the message's: 0, CRYPT_E_UNEXPECTED_MSG_TYPE or NTE_BAD_ALGID. Throws der::Error.
DWORD checkSignerAgainstMessage(const SignedMessage& msg, const SignerRef& signer);

} // namespace win::detail
