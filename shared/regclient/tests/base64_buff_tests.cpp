/*
 * Checks the bounded base64 encoder and decoder with tables of inputs, buffer sizes and expected
 * return values, then by encoding and decoding the same bytes. Both functions return the number of
 * characters or bytes written, or -1 when they refuse.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zorvak/regclient_utils.h"

namespace {

// A case with expected -1 leaves text empty, as the output is not compared then.
struct EncodeCase {
    std::string data;
    int outSize;
    int expected;
    std::string text;
};

TEST(BoundedBase64, EncodesIntoCallerSizedBuffers)
{
    // No room for a terminator is needed: four characters fit a size of exactly 4. Byte FF splits
    // into 63 and 48, giving "/w" and two padding signs.
    const EncodeCase cases[] = {
        {"abc", 8, 4, "YWJj"},
        {"\xFF", 4, 4, "/w=="},
        {"ab", 4, 4, "YWI="},
        {"", 4, 0, ""},
        {"abc", 3, -1, ""},  // one character too few
        {"abcd", 7, -1, ""}, // the padded group does not fit
    };
    for (const auto& c : cases) {
        char out[16] = {};
        int rc = sec_b64_encode_buff(reinterpret_cast<const unsigned char*>(c.data.data()),
                                     static_cast<int>(c.data.size()), out, c.outSize);
        EXPECT_EQ(rc, c.expected) << c.data;
        if (rc >= 0) {
            // Built from the returned count, so the check does not depend on a terminator in out.
            EXPECT_EQ(std::string(out, static_cast<size_t>(rc)), c.text);
        }
    }
}

struct DecodeCase {
    std::string text;
    int outSize;
    int expected;
    std::string data;
};

TEST(BoundedBase64, DecodesStrictlyAndRefusesEverythingElse)
{
    // Several refused texts are four characters long, so they pass the length rule and must be
    // caught by the alphabet or padding rules.
    const DecodeCase cases[] = {
        {"YWJj", 8, 3, "abc"},
        {"YW==", 8, 1, "a"},
        {"YWI=", 8, 2, "ab"},
        {"", 8, 0, ""},
        {"YWJjYWJj", 8, 6, "abcabc"},
        {"YWJ", 8, -1, ""},      // length not a multiple of four
        {"YWJjY", 8, -1, ""},    // length 5
        {"YW==YWJj", 8, -1, ""}, // data after a padded group
        {"YWJ*", 8, -1, ""},     // outside the alphabet
        {"YW\nJ", 8, -1, ""},    // an embedded line feed
        {"YWJ\r", 8, -1, ""},    // a control character
        {"Y===", 8, -1, ""},     // padding in the second place
        {"YW=j", 8, -1, ""},     // a character after padding
        {"YWJj", 2, -1, ""},     // a byte would not fit
    };
    for (const auto& c : cases) {
        unsigned char out[16] = {};
        int rc = sec_b64_decode_buff(c.text.data(), static_cast<int>(c.text.size()), out, c.outSize);
        // Refusal must be -1 and not 0, because 0 is the valid result for empty text.
        EXPECT_EQ(rc, c.expected) << c.text;
        if (rc >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(rc)), c.data);
        }
    }
}

TEST(BoundedBase64, RoundTripsEveryByteValue)
{
    unsigned char data[256];
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<unsigned char>(i);
    // Lengths run 0, 37, 74 and so on to 222. They leave remainders 0, 1 and 2 when divided by
    // three, so each form of padding occurs; 222 bytes need 296 characters, which fit in text.
    for (int length = 0; length <= 256; length += 37) {
        char text[400];
        int n = sec_b64_encode_buff(data, length, text, sizeof text);
        // Stops here on failure, since n is passed on as the decoder's input length.
        ASSERT_GE(n, 0);
        unsigned char back[256];
        ASSERT_EQ(sec_b64_decode_buff(text, n, back, sizeof back), length);
        EXPECT_EQ(0, std::memcmp(back, data, static_cast<size_t>(length)));
    }
}

} // namespace
