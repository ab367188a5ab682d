// Payment messages: the parsed form of a payment message from the bank's server, the checks of
// its server signature and certificate, and the layout of the signed response.
#pragma once

#include <vector>

#include "win/types.h"
#include "win/wincrypt_base.h"
#include "zorvak/chain_check.h"

struct ProviderRecord;

inline constexpr win::DWORD PAYMENT_VERSION_1 = 256;
inline constexpr win::DWORD PAYMENT_VERSION_2 = 512;
inline constexpr win::DWORD PAYMENT_MAX_PAYMENTS = 30;
inline constexpr win::DWORD PAYMENT_REFERENCE_LENGTH = 20;
inline constexpr win::DWORD PAYMENT_CA_ID_LENGTH = 20;
inline constexpr win::DWORD PAYMENT_TIMESTAMP_LENGTH = 16;
inline constexpr win::DWORD PAYMENT_SERIAL_TEXT_LENGTH = 12;
inline constexpr win::DWORD PAYMENT_MAX_USER_CERTIFICATE = 8192;

/// One payment inside the message (pointers into the message).
struct PaymentEntry {
    const char* hashAlgorithm = nullptr; // version 2: zero-terminated name; version 1: "SHA-1"
    const win::BYTE* hash = nullptr;
    win::DWORD hashLength = 0;
    const win::BYTE* data = nullptr; // what the dialog shows (a JPEG picture)
    win::DWORD dataLength = 0;
    const char* url = nullptr;       // zero-terminated
};

/// The parsed message; it points into the caller's bytes, which must outlive it.
struct PaymentMessage {
    const win::BYTE* message = nullptr;
    win::DWORD length = 0;
    win::DWORD version = 0;
    const win::BYTE* versionField = nullptr;
    const win::BYTE* reference = nullptr; // 20 bytes
    const win::BYTE* serverCertificate = nullptr;
    win::DWORD serverCertificateLength = 0;
    const win::BYTE* serverTime = nullptr; // 16 digits
    const win::BYTE* userId = nullptr;
    win::DWORD userIdLength = 0;
    const win::BYTE* caId = nullptr; // 20 bytes
    std::vector<PaymentEntry> payments;
    /// Offset of the end of the payment list (version 1: the twenty zero bytes; version 2: the
    /// signature hash algorithm name): the server's signature covers bytes 32 up to here.
    win::DWORD listEnd = 0;
    const char* signatureAlgorithm = nullptr;
    const win::BYTE* serverSignature = nullptr;
    win::DWORD serverSignatureLength = 0;
};

/// CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512 for their names, 0 for any other.
win::ALG_ID PaymentHashAlgorithm(const char* name);
/// The digest length of those algorithms, 0 for any other.
win::DWORD PaymentHashLength(win::ALG_ID algId);

/// Walks the message: 0, NTE_BAD_DATA (with its trace line; "WrongTime" for a server time more
/// than 15 minutes away from the computer's) or NTE_NO_MEMORY. `record` may be null (no help
/// page).
win::DWORD ParsePaymentMessage(const win::BYTE* data, win::DWORD length, ProviderRecord* record,
                               PaymentMessage* message);

/// The size a caller must offer before signing (an upper bound of the response).
win::DWORD PaymentResponseSizeToAsk(const PaymentMessage& message);
/// The exact response length for a user certificate of `certificateLength`, payment signatures
/// of `signatureLength` each and a second signature of the same length.
win::DWORD PaymentResponseLength(const PaymentMessage& message, win::DWORD certificateLength,
                                 win::DWORD signatureLength);

/// Whether the server certificate carries one of the payment server policies of the machine's
/// environment: 1 when the check ran (*accepted tells the answer), 0 when it could not run.
int CheckServerCertificatePolicy(const win::BYTE* der, win::DWORD length, int* accepted);

/// Chain up to the card CA's key, ZorInfo everywhere, user type D, the policy, and the server's
/// signature over the message: 0, NTE_BAD_HASH, NTE_FAIL or a CryptoAPI error. `serialText`
/// (13 bytes) receives the first 12 characters of the server certificate's serial number text.
win::DWORD VerifyPaymentServerSignature(win::HCRYPTPROV subProvider, const RsaPublicKeyRecord* caKey,
                                        const PaymentMessage& message, char* serialText);

/// The client time stamp YYYYMMDDhhmmsscc of the current universal time (17 bytes).
void FormatUtcTimestamp16(char* out17);
