// The module's own base64.
#include <string>

#include <gtest/gtest.h>

#include "base64.h"

namespace qel {
namespace {

// Checks the encoders, the decoders and the validity test against fixed texts. The two helpers
// choose the function by a flag, give it a buffer of the stated size and cut the result to the
// returned length; a negative return becomes <-1>, so that a failure can be compared like any
// other result. The size argument lets a test set the buffer limit exactly.
std::string encode(const std::string& data, bool lines, size_t size = 4096)
{
    std::string out(size, '\0');
    auto f = lines ? ZOR_Utl_Base64EncodeLines : ZOR_Utl_Base64EncodeBuf;
    int n = f(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size());
    return n < 0 ? "<-1>" : out.substr(0, static_cast<size_t>(n));
}

std::string decode(const std::string& text, bool skipSpace, size_t size = 4096)
{
    std::string out(size, '\0');
    auto f = skipSpace ? ZOR_Utl_Base64DecodeSkipSpace : ZOR_Utl_Base64DecodeBuf;
    int n = f(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()), out.size());
    return n < 0 ? "<-1>" : out.substr(0, static_cast<size_t>(n));
}

TEST(Base64Test, Encoding)
{
    EXPECT_EQ(encode("", false), "");
    EXPECT_EQ(encode("M", false), "TQ==");
    EXPECT_EQ(encode("Ma", false), "TWE=");
    EXPECT_EQ(encode("Man", false), "TWFu");
    // Four characters fill a buffer of four, so the terminator no longer fits.
    EXPECT_EQ(encode("Man", false, 4), "<-1>") << "no room for the terminator";
    std::string long54(54, 'a'); // 72 characters: one line
    // 54 bytes make 18 groups, exactly one full line, which is followed by a single line break and
    // no empty line.
    EXPECT_EQ(encode(long54, true), encode(long54, false) + "\r\n");
    std::string text = encode(std::string(55, 'a'), true);
    EXPECT_EQ(text.substr(72, 2), "\r\n");
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // The 55th byte needs a padded group of its own: 72 characters, a break, 4 characters and a
    // final break make 80.
    EXPECT_EQ(text.size(), 72 + 2 + 4 + 2);
}

TEST(Base64Test, DecodingEndsAtPaddingOrAnInvalidGroup)
{
    struct Case {
        const char* label;
        std::string text;
        std::string plain;   // DecodeBuf
        std::string spaced;  // DecodeSkipSpace
    } const cases[] = {
        {"whole groups", "TWFu", "Man", "Man"},
        {"padding", "TWE=", "Ma", "Ma"},
        {"two padding", "TQ==", "M", "M"},
        {"characters after the padded group", "TQ==TWFu", "<-1>", "<-1>"},
        {"blanks between", "TW Fu\r\nTQ==", "<-1>", "ManM"},
        {"blank after the padded group", "TQ== \r\n", "<-1>", "M"},
        {"invalid last group ends the data", "TWFu!!!!", "Man", "<-1>"},
        {"invalid group followed by more", "TWFu!!!!TWFu", "<-1>", "<-1>"},
        {"incomplete last group", "TWFuTW", "<-1>", "<-1>"},
        {"padding in the second place", "T===", "", "<-1>"},
        {"padding then a letter", "TW=u", "", "<-1>"},
        {"control character", std::string("TW\x01u", 4), "", "<-1>"},
    };
    // Each text goes through both decoders, since they differ on blanks and on an invalid last
    // group: TWFu!!!! gives Man in one and a failure in the other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode(c.text, false), c.plain);
        EXPECT_EQ(decode(c.text, true), c.spaced);
    }
    EXPECT_EQ(decode("TWFu", false, 2), "<-1>");
    EXPECT_EQ(decode("TWFu", true, 3), "<-1>") << "the bytes must stay below the size";
    // Three decoded bytes need a size of at least four here.
    EXPECT_EQ(decode("TWFu", true, 4), "Man");
}

TEST(Base64Test, Validity)
{
    struct Case {
        const char* text;
        int valid;
    } const cases[] = {
        {"", 1}, {"TWFu", 1}, {"TQ==", 1}, {"TWE=", 1}, {"TWFuTQ==", 1}, {"TWFuT", 0},
        {"TQ==TWFu", 0}, {"T===", 0}, {"TW=u", 0}, {"TW!u", 0}, {"=QAA", 0},
    };
    // Stricter than DecodeBuf: T=== decodes there to an empty result but is not valid.
    for (const auto& c : cases)
        EXPECT_EQ(ZOR_Utl_Base64IsValid(c.text), c.valid) << c.text;
}

} // namespace
} // namespace qel
