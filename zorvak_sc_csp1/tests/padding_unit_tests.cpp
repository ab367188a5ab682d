// The signature blocks the card signs.
#include <gtest/gtest.h>

#include <vector>

#include "padding.h"
#include "win/errors.h"
#include "win/wincrypt_base.h"

using namespace win;
using Bytes = std::vector<BYTE>;

namespace {

TEST(SignatureBlock, LayoutForEachHashAndKeySize)
{
    struct Case {
        ALG_ID algId;
        DWORD hashLength;
        DWORD prefixLength;
        BYTE prefixFirst;
        DWORD blockLength;
    } cases[] = {
        {CALG_SHA_256, 32, 19, 0x30, 128}, // 00 01, 74 FF, 00, 51 bytes of DigestInfo
        {CALG_SHA1, 20, 15, 0x30, 128},
        {CALG_MD5, 16, 18, 0x30, 256},
        {CALG_SHA_384, 48, 19, 0x30, 256},
        {CALG_SHA_512, 64, 19, 0x30, 128},
        {CALG_SSL3_SHAMD5, 36, 0, 0xAB, 128}, // the hash bytes alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algId);
        Bytes hash(c.hashLength, 0xAB);
        Bytes block(c.blockLength, 0x55);
        ASSERT_EQ(BuildSignatureBlock(hash.data(), c.hashLength, c.algId, c.blockLength, block.data()), 0u);
        const DWORD padding = c.blockLength - 3 - c.prefixLength - c.hashLength;
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x01);
        for (DWORD i = 0; i < padding; ++i)
            ASSERT_EQ(block[2 + i], 0xFF) << i;
        EXPECT_EQ(block[2 + padding], 0x00);
        EXPECT_EQ(block[3 + padding], c.prefixFirst);
        EXPECT_EQ(Bytes(block.end() - c.hashLength, block.end()), hash);
    }
    Bytes hash(32, 1);
    Bytes block(128);
    ASSERT_EQ(BuildSignatureBlock(hash.data(), 32, CALG_SHA_256, 128, block.data()), 0u);
    EXPECT_EQ(block[2 + 74], 0x00);
    EXPECT_EQ(block[2 + 73], 0xFF);
}

TEST(SignatureBlock, RefusesOtherAlgorithmsAndBlocksTooSmallForThePadding)
{
    Bytes hash(64, 1);
    Bytes block(512);
    EXPECT_EQ(BuildSignatureBlock(hash.data(), 20, CALG_RC4, 128, block.data()), static_cast<DWORD>(NTE_BAD_ALGID));
    // SHA-512: 83 bytes of DigestInfo need a block of at least 94 bytes.
    EXPECT_EQ(BuildSignatureBlock(hash.data(), 64, CALG_SHA_512, 94, block.data()), 0u);
    EXPECT_EQ(BuildSignatureBlock(hash.data(), 64, CALG_SHA_512, 93, block.data()), static_cast<DWORD>(NTE_BAD_LEN));
    EXPECT_EQ(BuildSignatureBlock(hash.data(), 64, CALG_SHA_512, 64, block.data()), static_cast<DWORD>(NTE_BAD_LEN));
    // A block beyond 2048 bits and a hash value of the wrong length are refused too.
    EXPECT_EQ(BuildSignatureBlock(hash.data(), 20, CALG_SHA1, 512, block.data()), static_cast<DWORD>(NTE_BAD_LEN));
    EXPECT_EQ(BuildSignatureBlock(hash.data(), 32, CALG_SHA1, 128, block.data()), static_cast<DWORD>(NTE_BAD_LEN));
}

} // namespace
