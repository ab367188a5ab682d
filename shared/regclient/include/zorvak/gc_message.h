// The certificate registration message: the signed request text that the client writes and
// the signed reply text that it reads.
//
// Request lines end with CR LF; reply lines end with LF alone (a value runs to the next LF).
#pragma once

#include <cstddef>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "win/types.h"
#include "zorvak/gc_log.h"

// ---- codes of the format layer ----------------------------------------------------------------
inline constexpr int GC_ERR_USERID_MISMATCH = -2052;
inline constexpr int GC_ERR_ALGO = -2053;
inline constexpr int GC_ERR_NO_MEMORY = -2054;
inline constexpr int GC_ERR_HASH = -2062;
inline constexpr int GC_ERR_DERADIX = -2063;
inline constexpr int GC_ERR_SIGN_CALLBACK = -2064;
inline constexpr int GC_ERR_NO_SECTION = -2068;
inline constexpr int GC_ERR_NO_KEY = -2069;
inline constexpr int GC_ERR_STATUS = -2070;
inline constexpr int GC_ERR_BAD_SIGNATURE = -2071;
inline constexpr int GC_ERR_CA_ENCODE = -2073;
inline constexpr int GC_ERR_HASH_MISMATCH = -2076;
inline constexpr int GC_ERR_VERSION = -2081;
inline constexpr int GC_ERR_EMPTY_VALUE = -2092;

/// The card data record of one exchange (zeroed before each use).
struct GCCardDataStruct {
    char userId[14];
    win::BYTE caModulus[512];
    win::DWORD caModulusLength;
    win::BYTE caExponent[512];
    win::DWORD caExponentLength;
    X509* caCertificate;   // owned
    EVP_PKEY* caPublicKey; // owned
    win::BYTE cardBytes[2];
    char cardSerial[7];
    char cardId[13];
    char readerName[129];
    char readerFirmware[17];
    char readerSerial[17];
    win::BYTE cardModulus[256];
    win::DWORD cardModulusLength;
};

/// Frees the CA certificate and key of the record and zeroes it.
void ReleaseGCCardDataStruct(GCCardDataStruct* record);

/// Signs the 20 digest bytes: true with a new (malloc) big-endian signature and its length.
using GcSignCallback = bool (*)(void* context, const win::BYTE* digest, win::DWORD digestLength,
                                const GcLogHandler* log, win::BYTE** outSignature, win::DWORD* outLength);

/// Writes the [VKT] items of a request (the machine and card facts): 0 with a new (malloc)
/// text whose last item has no line end, or a negative code. The builder's context carries what
/// it needs beside the card data (the certificate-serial list and the signed parameter set).
struct GcInfoBuilder {
    int (*build)(void* context, const GCCardDataStruct* card, const GcLogHandler* log, char** outText);
    void* context;
};

/// Writes the [SECURITY_INFO] items (without the header, the last one without line end) into a
/// new text. 0 or a negative code.
int BuildSecurityInfo(const GCCardDataStruct* card, const char* textCode, const char* hashCode,
                      const char* signCode, const GcLogHandler* log, char** outText);

/// Writes the whole signed request. withInfo asks for the [VKT] section through info.
/// 0 with a new (malloc) text and its length, or a negative code.
int BuildGetCertRequest(const GCCardDataStruct* card, const GcInfoBuilder* info, const char* textCode,
                        const char* hashCode, const char* signCode, bool withInfo, int urgency,
                        GcSignCallback sign, void* signContext, const GcLogHandler* log, char** outRequest,
                        size_t* outLength);

/// The Base64 digest text of the body (new text). 0 or a negative code.
int CalculateHash(const char* body, size_t length, const char* hashCode, const GcLogHandler* log,
                  char** outDigest);
/// Decodes the digest, has it signed by the callback and gives the Base64 signature (new text).
int CalculateSignature(const char* digestBase64, const char* textCode, const char* hashCode,
                       const char* signCode, GcSignCallback sign, void* signContext,
                       const GcLogHandler* log, char** outSignature);

// ---- reply grammar ------------------------------------------------------------------------------

/// A new copy of the named section's body. 0, -2068 (missing) or -2054.
int GCParser_GetSection(const char* text, const char* name, char** outBody);
/// A new copy of the key's value in a section body. 0, -2069, -2092 or -2054.
int GCParser_GetValue(const char* section, const char* key, char** outValue);

/// True for the algorithm codes a reply may name ("A01", "H01", "H??", "S02" by kind).
bool GcIsKnownHashCode(const char* code);
bool GcIsKnownSignCode(const char* code);

/// What a reply says, read in the order the protocol gives.
struct GCReply {
    int status;           // the STATUS number (after the -4 to -20 refinement); 0 on success
    char* address;        // URL_INFO of a successful reply, URL_ERROR of a failed one, or none
    char* failureReason;  // FAILURE_REASON of a failed reply, or none
    win::BYTE* userCert;  // [DATA] USER_CERT, decoded
    win::DWORD userCertLength;
    win::BYTE* caCert; // [DATA] CA_CERT, decoded
    win::DWORD caCertLength;
    char* userId;        // [DATA] USERID, or none
    char* krn;           // body of [KRN] when asked for and present
    char hashCode[4];    // [SECURITY_INFO] ALGO_HASH
    char signCode[4];    // [SECURITY_INFO] ALGO_SIGN
    win::BYTE* resHash;  // [SECURITY] RES_HASH, decoded
    win::DWORD resHashLength;
    win::BYTE* resSign;  // [SECURITY] RES_SIGN, decoded
    win::DWORD resSignLength;
    win::BYTE* signerCert; // [SECURITY_INFO] SIGNER_CERT, decoded
    win::DWORD signerCertLength;
    win::BYTE* signerOcsp; // [SECURITY_INFO] SIGNER_OCSP, decoded
    win::DWORD signerOcspLength;
    char* signedBody;      // copy of the signed body: "[SECURITY_INFO]" to the end, trailing
    size_t signedBodyLength; // CR, LF and blanks removed
    /// True when the STATUS line lies inside the signed body (the protocol lets [RESULT] stand
    /// before it, outside the signature).
    bool statusSigned;
    /// True only after GCVerifyReplySignature found the hash and the signature of the signed
    /// body right. Nothing destructive may be done on a reply without it.
    bool signatureVerified;
};

/// Reads a reply: [RESULT], [SECURITY_INFO], [DATA], the envelope values, USERID and, when asked,
/// [KRN]. expectedUserId is the request's user id (may be empty). On -2070 the status number,
/// failure reason and address are set, and the envelope values are still collected when the
/// reply holds them, so that the signature can be checked. 0 or a negative code; the record is
/// filled as far as the reading went and is released with GCReleaseReply either way.
int GCReadReply(const char* text, size_t length, const char* expectedUserId, bool wantKrn,
                const GcLogHandler* log, GCReply* out);

/// Checks RES_HASH (SHA-1 of the signed body) and RES_SIGN (RSA PKCS#1 v1.5 SHA-1) under the
/// signer's key and sets signatureVerified. 0, -2053 (hash code not supported), -2062, -2063
/// (envelope values missing), -2076 (hash differs) or -2071 (signature does not verify).
int GCVerifyReplySignature(GCReply* reply, EVP_PKEY* signerKey, const GcLogHandler* log);

void GCReleaseReply(GCReply* reply);
