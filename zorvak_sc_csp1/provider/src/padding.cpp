// The RSA padding the card operations build and remove.
#include "padding.h"

#include <cstring>

#include "win/errors.h"
#include "win/wincrypt_base.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

constexpr DWORD kLargestBlock = 256;
constexpr DWORD kMinimumPadding = 8;

struct DigestPrefix {
    ALG_ID algId;
    DWORD hashLength;
    BYTE length;
    BYTE bytes[19];
};

constexpr DigestPrefix kPrefixes[] = {
    {CALG_MD5, 16, 18, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00,
                        0x04, 0x10}},
    {CALG_SHA1, 20, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {CALG_SSL3_SHAMD5, 36, 0, {}},
    {CALG_SHA_256, 32, 19, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                            0x05, 0x00, 0x04, 0x20}},
    {CALG_SHA_384, 48, 19, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
                            0x05, 0x00, 0x04, 0x30}},
    {CALG_SHA_512, 64, 19, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
                            0x05, 0x00, 0x04, 0x40}},
};

} // namespace

DWORD BuildSignatureBlock(const BYTE* hashValue, DWORD hashLength, ALG_ID algId, DWORD blockLength, BYTE* block)
{
    const DigestPrefix* prefix = nullptr;
    for (const DigestPrefix& p : kPrefixes) {
        if (p.algId == algId)
            prefix = &p;
    }
    if (!prefix) {
        TraceError("Invalid ALG_ID value passed to ZorScCsp_SignHash");
        return NTE_BAD_ALGID;
    }
    const DWORD digestInfoLength = prefix->length + hashLength;
    // 00 01, at least eight FF bytes, 00, then the DigestInfo: a smaller block would leave the
    // signature without the padding PKCS#1 requires.
    if (hashLength != prefix->hashLength || blockLength > kLargestBlock ||
        blockLength < digestInfoLength + 3 + kMinimumPadding) {
        TraceError("The card key's block cannot carry the DigestInfo with its padding");
        return NTE_BAD_LEN;
    }
    block[0] = 0x00;
    block[1] = 0x01;
    const DWORD padding = blockLength - digestInfoLength - 3;
    std::memset(block + 2, 0xFF, padding);
    block[2 + padding] = 0x00;
    std::memcpy(block + 3 + padding, prefix->bytes, prefix->length);
    std::memcpy(block + 3 + padding + prefix->length, hashValue, hashLength);
    return 0;
}

