// OCSP (RFC 6960) check of one certificate on the DER walker: either a response the caller
// holds, or a request built here, sent through the caller's transport and its answer checked.
// All cryptography and all transport are the caller's call-backs.
#pragma once

#include "win/types.h"

// crypto call-back operations
inline constexpr int OCSP_CRYPTO_SHA1 = 0;
inline constexpr int OCSP_CRYPTO_SIGN = 1;
inline constexpr int OCSP_CRYPTO_RANDOM = 2;
inline constexpr int OCSP_CRYPTO_VERIFY_SHA1 = 3;
inline constexpr int OCSP_CRYPTO_VERIFY_SHA256 = 4;
inline constexpr int OCSP_CRYPTO_VERIFY_UNKNOWN = -1;

/// (context, operation, input, input length, output or signature, its length, certificate DER,
/// certificate length). See the operations above; for the verify operations non-zero is valid.
using OcspCryptoFn = int (*)(void* context, int operation, const win::BYTE* input, int inputLength,
                             win::BYTE* output, int outputLength, const win::BYTE* certificate,
                             int certificateLength);

/// (context, responder address, request DER, length, out response (malloc), out length): 0 when
/// a response, possibly empty, was received; ocsp_one frees the response.
using OcspTransportFn = int (*)(void* context, const char* address, const win::BYTE* request, int requestLength,
                                win::BYTE** outResponse, int* outResponseLength);

// options
inline constexpr int OCSP_OPTION_SEND_CERTIFICATE = 2; // the checked certificate as a single-request extension
inline constexpr int OCSP_OPTION_NAME_REQUESTOR = 4;   // requestorName = the checked certificate's subject

// results
inline constexpr int OCSP_GOOD = 0;
inline constexpr int OCSP_REVOKED = 1;
inline constexpr int OCSP_UNKNOWN = 2;
inline constexpr int OCSP_E_REQUESTOR = -10;
inline constexpr int OCSP_E_NO_ADDRESS = -12;
inline constexpr int OCSP_E_NO_MEMORY = -13;
inline constexpr int OCSP_E_NO_CERTIFICATE = -14;
inline constexpr int OCSP_E_CERTIFICATE = -15;
inline constexpr int OCSP_E_NAME_HASH = -16;
inline constexpr int OCSP_E_NO_ISSUER = -17;
inline constexpr int OCSP_E_ISSUER = -18;
inline constexpr int OCSP_E_KEY_HASH = -19;
inline constexpr int OCSP_E_REQUEST_SIGNATURE = -20;
inline constexpr int OCSP_E_RESPONSE = -22;
inline constexpr int OCSP_E_RESPONSE_TYPE = -23;
inline constexpr int OCSP_E_BASIC_RESPONSE = -24;
inline constexpr int OCSP_E_NO_RESPONDER = -25;
inline constexpr int OCSP_E_RESPONSE_SIGNATURE = -26;
inline constexpr int OCSP_E_SIGNATURE_BITS = -27;
inline constexpr int OCSP_E_RESPONDER = -28;
inline constexpr int OCSP_E_RESPONDER_NO_EKU = -29;
inline constexpr int OCSP_E_RESPONDER_NOT_OCSP = -30;
inline constexpr int OCSP_E_NONCE = -31;
inline constexpr int OCSP_E_CERT_ID = -32;
inline constexpr int OCSP_E_RESPONDER_ISSUER = -33;
inline constexpr int OCSP_E_RESPONDER_SIGNATURE = -34;
inline constexpr int OCSP_E_RESPONDER_VALIDITY = -35;
/// The response is not current: its thisUpdate lies ahead of now, or its nextUpdate has passed
/// (each beyond OCSP_TIME_SKEW_SECONDS).
inline constexpr int OCSP_E_RESPONSE_NOT_CURRENT = -36;

inline constexpr long OCSP_TIME_SKEW_SECONDS = 300;

/// 0 good, 1 revoked, 2 unknown, or a negative code (above), or the transport's non-zero answer.
/// The result record is not used (no caller passes one).
int ocsp_one(const win::BYTE* certificate, int certificateLength, const win::BYTE* requestor, int requestorLength,
             const win::BYTE* issuer, int issuerLength, const win::BYTE* response, int responseLength,
             void* cryptoContext, OcspCryptoFn crypto, const char* responderAddress, void* transportContext,
             OcspTransportFn transport, void* resultRecord, int options);
