// The signature blocks the card signs.
#include <gtest/gtest.h>

#include <openssl/rsa.h>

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

namespace {

/// An OAEP encoding (SHA-1, empty label) of `message` for a k-byte modulus, without the leading
/// zero byte.
Bytes oaepEncode(const Bytes& message, DWORD k)
{
    Bytes em(k);
    EXPECT_EQ(RSA_padding_add_PKCS1_OAEP(em.data(), static_cast<int>(k), message.data(),
                                         static_cast<int>(message.size()), nullptr, 0),
              1);
    return Bytes(em.begin() + 1, em.end());
}

TEST(OaepDecoding, MessagesComeOutAndDamagedEncodingsAreRefused)
{
    const Bytes key(16, 0x42);
    const Bytes encoded = oaepEncode(key, 128);
    Bytes out(256);
    DWORD length = 256;
    ASSERT_EQ(KER_check_PKCS1_OAEP(out.data(), &length, encoded.data(), 127, 128, nullptr, 0), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), key);

    length = 15; // a capacity one byte short
    EXPECT_EQ(KER_check_PKCS1_OAEP(out.data(), &length, encoded.data(), 127, 128, nullptr, 0), 14u);

    // Any changed byte (seed or data block) spoils the unmasking and with it the label hash.
    for (std::size_t position : {std::size_t(0), std::size_t(25), std::size_t(126)}) {
        Bytes damaged = encoded;
        damaged[position] ^= 0x01;
        length = 256;
        EXPECT_EQ(KER_check_PKCS1_OAEP(out.data(), &length, damaged.data(), 127, 128, nullptr, 0), 7u) << position;
    }
    length = 256;
    EXPECT_EQ(KER_check_PKCS1_OAEP(out.data(), &length, encoded.data(), 40, 41, nullptr, 0), 7u);
}

TEST(Pkcs1Type2, SeparatorRules)
{
    Bytes block(128, 0x33);
    block[0] = 0x00;
    block[1] = 0x02;
    block[10] = 0x00; // right after the eight padding bytes
    EXPECT_EQ(Pkcs1Type2MessageOffset(block.data(), 128), 11u);
    block[10] = 0x33;
    block[123] = 0x00; // k - 5: the last place allowed
    EXPECT_EQ(Pkcs1Type2MessageOffset(block.data(), 128), 124u);
    block[123] = 0x33;
    block[124] = 0x00; // k - 4: too late
    EXPECT_EQ(Pkcs1Type2MessageOffset(block.data(), 128), 0u);
    block[124] = 0x33;
    block[9] = 0x00; // a zero among the eight padding bytes
    EXPECT_EQ(Pkcs1Type2MessageOffset(block.data(), 128), 0u);
}

} // namespace
