// The payment server's side for tests: payment messages (versions 1 and 2) signed by a server
// certificate of the test PKI, with the faults a client must refuse, JPEG pages to show, and a
// checker of the signed response a card holder sends back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testbed/pki/pki.h"

namespace testbed::payment {

using Bytes = std::vector<std::uint8_t>;

/// The 32 bytes a payment message starts with.
const Bytes& marker();

struct Payment {
    std::string hashAlgorithm = "SHA-256"; // version 2 only; version 1 is SHA-1
    Bytes hash;                            // empty: the digest of `data` with the algorithm
    Bytes data;                            // what the user is shown (a JPEG page)
    std::string url;
};

struct MessageSpec {
    int version = 2;
    Bytes reference;              // 20 bytes; empty: a fixed pattern
    testbed::pki::Certificate serverCertificate;
    testbed::pki::Key serverKey;
    long long timeOffsetSeconds = 0; // server time = now + offset
    std::string serverTime;          // 16 characters, used as given when not empty
    std::string userId;              // the expected signer's UID
    Bytes caId;                      // SHA-1 of the card CA's key
    std::vector<Payment> payments;
    std::string signatureAlgorithm = "SHA-256"; // version 2 only
    // faults
    std::optional<std::uint32_t> announcedCount;   // version 2: count written instead of the real one
    std::optional<std::uint32_t> certificateLength; // written instead of the real length
    std::optional<std::uint32_t> dataLength;        // written instead of the first payment's
    std::optional<std::uint32_t> hashLength;        // version 2: written instead of the first payment's
    std::optional<std::uint32_t> userIdLength;      // written instead of the user id's
    std::optional<std::uint32_t> signatureLength;   // written instead of the server signature's
    bool omitEndMarker = false;                     // version 1: no twenty zero bytes
    bool trailingByte = false;
    bool corruptSignature = false;
};

struct Message {
    Bytes bytes;
    Bytes serverSignature; // as written (little-endian)
};

/// Builds and signs the message (the server signature: the service's algorithm over bytes 32 up to
/// the end of the payment list, then the marker; written little-endian). Throws on bad input.
Message build(const MessageSpec& spec);

/// A JPEG page of `width` x `height` with coloured bands that differ per `seed`.
Bytes jpegPage(int width, int height, int seed);

/// The digest of data by the names "SHA-1", "SHA-256", "SHA-384", "SHA-512".
Bytes digest(const std::string& algorithm, const Bytes& data);

struct Response {
    std::uint32_t version = 0;
    Bytes reference;
    Bytes userCertificate;
    std::string serialText; // 12 characters
    int revocationChecked = -1;
    std::string clientTime;
    std::vector<Bytes> paymentSignatures;
    Bytes secondSignature;
};

/// Reads the response and checks it against the message it answers: every field in place, each
/// payment signature and the second signature verified with the certificate in the response,
/// which must be `holder`. Empty text when it holds, else what is wrong.
std::string checkResponse(const Bytes& response, const MessageSpec& spec, const Message& message,
                          const testbed::pki::Certificate& holder, Response* parsed = nullptr);

} // namespace testbed::payment
