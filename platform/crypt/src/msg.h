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
    std::optional<der::Bytes> authAttrs; // the [0] element as encoded
    der::Bytes signature;
    der::Bytes unauthAttrs;    // content of [1], empty when none
};

struct SignedMessage {
    std::vector<der::Bytes> certificates;
    std::vector<SignerRef> signers;
    der::Bytes encoded;
};

/// Parses a ContentInfo of type signedData (throws der::Error).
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

} // namespace win::detail
