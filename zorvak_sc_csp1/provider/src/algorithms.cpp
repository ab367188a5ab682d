/*
 * Maps a hash ALG_ID to its value length in bytes, whereas PROVIDER_ALGORITHMS counts in bits.
 */
#include "zorvak/csp/algorithms.h"

#include "win/wincrypt_base.h"

using namespace win;

DWORD HashValueLength(ALG_ID algId)
{
    switch (algId) {
    case CALG_MD5:
        return 16;
    case CALG_SHA1:
        return 20;
    case CALG_SSL3_SHAMD5:
        // An MD5 value followed by a SHA-1 value: 16 + 20 bytes, the table's 288 bits.
        return 36;
    case CALG_SHA_256:
        return 32;
    case CALG_SHA_384:
        return 48;
    case CALG_SHA_512:
        return 64;
    default:
        return 0;
    }
}
