/*
 * Packs an RSA public key, given with its most significant byte first, into a CryptoAPI
 * PUBLICKEYBLOB: 8 bytes of BLOBHEADER, 12 of RSAPUBKEY, then the modulus. Every check comes
 * before the first write, so a refused key leaves the buffer untouched.
 */
#include "zorvak/csp/public_key_blob.h"

#include <cstring>

#include "win/errors.h"
#include "win/wincrypt_base.h"
#include "zorvak/trace.h"

using namespace win;

DWORD BuildPublicKeyBlob(DWORD keySpec, const BYTE* modulus, DWORD modulusLength, const BYTE* exponent,
                         DWORD exponentLength, BYTE* blob, DWORD* blobLength)
{
    if (exponentLength > 4) {
        TraceError("The user public key exponent can't fit within the legal public key blob");
        return NTE_BAD_KEY;
    }
    DWORD value = 0;
    // The first byte is the most significant: 01 00 01 gives 65537.
    for (DWORD i = 0; i < exponentLength; ++i)
        value = (value << 8) | exponent[i];
    if (exponentLength == 0 || value == 0) {
        TraceError("The user public key exponent is 0");
        return NTE_BAD_KEY;
    }
    if (modulusLength != 128 && modulusLength != 256) {
        TraceError("The user public key modulus length is not 1024 or 2048 bits");
        return NTE_BAD_KEY;
    }
    // The 20 bytes are the two headers: a 1024-bit key takes 128 + 20 = 148.
    if (!blob || !blobLength || *blobLength < modulusLength + 20)
        return ERROR_MORE_DATA;
    BLOBHEADER header{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX};
    RSAPUBKEY rsa{0x31415352, modulusLength * 8, value};
    std::memcpy(blob, &header, sizeof header);
    std::memcpy(blob + 8, &rsa, sizeof rsa);
    // The blob wants the modulus least significant byte first.
    for (DWORD i = 0; i < modulusLength; ++i)
        blob[20 + i] = modulus[modulusLength - 1 - i];
    *blobLength = modulusLength + 20;
    return 0;
}
