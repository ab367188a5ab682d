// The RSA padding the card operations build and remove.
#include "padding.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "win/errors.h"
#include "win/wincrypt_base.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

// Builds the padded block for a signature and opens the two kinds of decrypted block. The builder
// picks the row for the hash algorithm from a table and fills the caller's buffer; the two
// decoders depend neither on it nor on each other. One returns an offset into the block it was
// given, the other undoes two masks with the MGF1 helper and copies the message out. No state is
// kept between calls.
constexpr DWORD kLargestBlock = 256;
constexpr DWORD kMinimumPadding = 8;

// One row per accepted hash: hashLength is the digest size the caller must present, length the
// number of used bytes that go in front of it. CALG_SSL3_SHAMD5 has length 0, so its 36 bytes
// enter the block bare.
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
    // SHA-1 gives 15 + 20 = 35, so a 256-byte block gets 256 - 35 - 3 = 218 bytes of FF; SHA-512
    // gives 83 and needs a block of at least 94. A huge hashLength could wrap this sum, but the
    // comparison with the table's length stands first in the test and refuses it.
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


// Zero can stand for refusal because the earliest possible message offset is 11: two header bytes,
// eight non-zero bytes and the separator.
DWORD Pkcs1Type2MessageOffset(const BYTE* block, DWORD blockLength)
{
    if (blockLength < 11 || block[0] != 0x00 || block[1] != 0x02)
        return 0;
    for (DWORD i = 2; i < 10; ++i) {
        if (block[i] == 0x00)
            return 0;
    }
    // The bound leaves at least four bytes behind the separator: in a 256-byte block the last i
    // tried is 251, giving offset 252.
    for (DWORD i = 10; i + 4 < blockLength; ++i) {
        if (block[i] == 0x00)
            return i + 1;
    }
    return 0;
}

namespace {

constexpr DWORD kSha1Length = 20;

/// MGF1 with SHA-1: `length` bytes from the seed, XORed into `target`.
void mgf1XorInto(const BYTE* seed, DWORD seedLength, BYTE* target, DWORD length)
{
    std::vector<BYTE> input(seed, seed + seedLength);
    input.resize(seedLength + 4);
    BYTE digest[kSha1Length];
    // The four counter bytes behind the seed change each round, highest byte first. A 235-byte
    // target takes 12 rounds and uses 15 bytes of the last digest.
    for (DWORD done = 0, counter = 0; done < length; ++counter) {
        input[seedLength] = static_cast<BYTE>(counter >> 24);
        input[seedLength + 1] = static_cast<BYTE>(counter >> 16);
        input[seedLength + 2] = static_cast<BYTE>(counter >> 8);
        input[seedLength + 3] = static_cast<BYTE>(counter);
        SHA1(input.data(), input.size(), digest);
        for (DWORD i = 0; i < kSha1Length && done < length; ++i, ++done)
            target[done] ^= digest[i];
    }
}

} // namespace

DWORD KER_check_PKCS1_OAEP(BYTE* output, DWORD* outputLength, const BYTE* encoded, DWORD encodedLength,
                           DWORD modulusLength, const BYTE* label, DWORD labelLength)
{
    // Wraps for modulusLength 0, which the next test refuses before it looks at n.
    const DWORD n = modulusLength - 1;
    if (modulusLength == 0 || n <= 2 * kSha1Length || encodedLength < n)
        return 7;
    std::vector<BYTE> seed(encoded, encoded + kSha1Length);
    std::vector<BYTE> db(encoded + kSha1Length, encoded + n);
    const DWORD dbLength = n - kSha1Length;
    // The order is fixed: the seed is masked with the already masked db, so it has to be recovered
    // first and only then can unmask db.
    mgf1XorInto(db.data(), dbLength, seed.data(), kSha1Length);
    mgf1XorInto(seed.data(), kSha1Length, db.data(), dbLength);
    BYTE labelHash[kSha1Length];
    SHA1(label, labelLength, labelHash);
    DWORD result = 7;
    if (CRYPTO_memcmp(db.data(), labelHash, kSha1Length) == 0) {
        DWORD i = kSha1Length;
        while (i < dbLength && db[i] == 0x00)
            ++i;
        if (i < dbLength && db[i] == 0x01) {
            // With a 256-byte modulus db has 255 - 20 = 235 bytes, so the longest message is 235 -
            // 20 - 1 = 214.
            const DWORD messageLength = dbLength - i - 1;
            if (messageLength > *outputLength) {
                result = 14;
            } else {
                std::memcpy(output, db.data() + i + 1, messageLength);
                *outputLength = messageLength;
                result = 0;
            }
        }
    }
    OPENSSL_cleanse(seed.data(), seed.size());
    OPENSSL_cleanse(db.data(), db.size());
    return result;
}
