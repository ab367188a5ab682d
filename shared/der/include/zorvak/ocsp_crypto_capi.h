// The crypto call-back of the OCSP check on the CryptoAPI (the context is the handle of a
// provider able to hash and verify, passed as the pointer value).
#pragma once

#include "win/types.h"

/// 0: SHA-1 into the output (20, or 0 when it does not fit); 1: refused (-1); 2: random bytes
/// (the length cut to 32; below 16 none); 3 and 4: RSA PKCS#1 v1.5 SHA-1 / SHA-256 verification
/// of a big-endian signature under the certificate's key (non-zero valid); anything else 0.
int OcspCryptoCallbackCapi(void* context, int operation, const win::BYTE* input, int inputLength,
                           win::BYTE* output, int outputLength, const win::BYTE* certificate, int certificateLength);
