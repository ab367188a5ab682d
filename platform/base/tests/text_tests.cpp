/*
 * Checks the conversions between Windows-1252, UTF-8 and UTF-16, and comparison without regard to
 * case. The Win32-shaped calls are tested for sizes, error codes and replacement characters, the
 * string helpers mostly by converting text there and back.
 */
#include <gtest/gtest.h>

#include "win/errors.h"
#include "win/text.h"

using namespace win;

TEST(AnsiText, Cp1252RoundTripsEveryByte)
{
    // Byte 0 is left out, so byte b sits at index b - 1; that is why the checks below subtract
    // one.
    std::string all;
    for (int b = 1; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    WString wide = ansiToWide(all);
    ASSERT_EQ(wide.size(), all.size());
    EXPECT_EQ(wide[0x80 - 1], u'\u20AC');   // euro sign
    EXPECT_EQ(wide[0x9F - 1], u'\u0178');   // Y with diaeresis
    EXPECT_EQ(wide[0x81 - 1], u'\u0081');   // unassigned byte keeps its value
    EXPECT_EQ(wideToAnsi(wide), all);
}

TEST(AnsiText, CharactersOutsideTheCodePageBecomeDefault)
{
    // Four characters in five UTF-16 units. The length is passed explicitly, so no terminator is
    // counted in the result.
    const WString wide = u"a\u4E2Db\U0001F600";
    BOOL usedDefault = FALSE;
    char out[16] = {};
    int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), out, sizeof out, nullptr,
                                &usedDefault);
    ASSERT_EQ(n, 4); // the surrogate pair is one character
    EXPECT_EQ(std::string(out, 4), "a?b?");
    EXPECT_TRUE(usedDefault);
}

TEST(Conversion, SizeQueryThenShortBufferThenExact)
{
    // A source length of -1 means up to and including the terminator, so the four characters need
    // five units.
    const char* text = "caf\xE9"; // "café" in Windows-1252
    int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    EXPECT_EQ(needed, 5); // including the terminator

    WCHAR small[3];
    // Cleared first, so the code checked below must come from this call.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, small, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    WCHAR exact[5];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, exact, 5), 5);
    EXPECT_EQ(WString(exact), u"caf\u00E9");

    // Without a target buffer the call just returns the size: three ASCII bytes, two for é and one
    // for the terminator.
    int back = WideCharToMultiByte(CP_UTF8, 0, exact, -1, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(back, 6); // é takes two bytes in UTF-8, plus the terminator
}

TEST(Conversion, InvalidArgumentsAreRefused)
{
    // A null source, a length of zero, and a negative length other than -1, the one negative value
    // with a meaning.
    struct Case {
        const char* src;
        int srcLen;
        int dstLen;
        DWORD error;
    } cases[] = {
        {nullptr, -1, 0, ERROR_INVALID_PARAMETER},
        {"abc", 0, 0, ERROR_INVALID_PARAMETER},
        {"abc", -2, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.src, c.srcLen, nullptr, c.dstLen), 0);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(Utf8, StrictModeRefusesMalformedInput)
{
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},             // cut short
        {"\xC0\xAF", false},         // over-long
        {"\xED\xA0\x80", false},     // encoded surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
        SetLastError(0);
        // With no target this is a size query, yet strict mode still has to examine the input and
        // return 0 if it is malformed.
        int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                    nullptr, 0);
        EXPECT_EQ(n > 0, c.valid);
        if (!c.valid) {
            EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
        }
    }
    // Without the strict flag a bad byte becomes U+FFFD and the text goes on. The literal is split
    // because "\\xFFb" would be read as a single, longer hex escape.
    EXPECT_EQ(utf8ToWide("a\xFF" "b"), u"a\uFFFDb");
}

TEST(Utf8, RoundTripThroughWide)
{
    // Holds characters of two, three and four bytes; the last needs a surrogate pair in UTF-16.
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(wideToUtf8(utf8ToWide(text)), text);
    EXPECT_EQ(ansiToUtf8("\x80"), "\xE2\x82\xAC");
    EXPECT_EQ(utf8ToAnsi("\xE2\x82\xAC"), "\x80");
}

TEST(NoCase, ComparesAsciiAndLatinLetters)
{
    EXPECT_TRUE(equalsNoCase("Software\\Zorvak", "SOFTWARE\\zorvak"));
    EXPECT_FALSE(equalsNoCase("abc", "abd"));
    // The narrow form takes its bytes as Windows-1252, where é is 0xE9 and É is 0xC9; the wide
    // form below compares UTF-16 units.
    EXPECT_TRUE(equalsNoCase(std::string_view("\xE9"), std::string_view("\xC9"))); // é / É
    EXPECT_TRUE(equalsNoCase(WStringView(u"\u00E9t\u00E9"), WStringView(u"\u00C9T\u00C9")));
}
