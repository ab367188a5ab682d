// The crypto call-back of the OCSP check on the crypto library (the context is the exchange's
// GcLogHandler, or none).
#pragma once

#include "win/types.h"

/// 0: SHA-1 into the output (20, or 0 when it does not fit); 2: random bytes (the length cut to
/// 32; below 16 none); 3 and 4: RSA PKCS#1 v1.5 SHA-1 / SHA-256 verification under the
/// certificate's key (1 valid, 0 not); anything else (signing included) is refused with 0.
int Ocsp_crypto_callback(void* context, int operation, const win::BYTE* input, int inputLength, win::BYTE* output,
                         int outputLength, const win::BYTE* certificate, int certificateLength);
