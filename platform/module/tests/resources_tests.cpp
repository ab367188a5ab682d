// Resources of a library and of the program: bitmaps, strings, icons and raw data.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "../src/module_internal.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/resources.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

namespace fs = std::filesystem;
using namespace win;

namespace {

// Checks the resource calls on a library loaded afresh for each ResourcesTest, and the parsers
// beneath them on bytes made by hand. SetUp loads the library and TearDown frees it; in between,
// the tests reach its bitmaps, strings, icons and raw data through m_lib. Raw data is compared
// with what fileBytes() reads from the files in the test data folder. The ResourceData tests need
// no library: they pass damaged bytes straight to the bitmap and section readers and expect a
// refusal or an empty table.
std::vector<BYTE> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ResourcesTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // The environment belongs to the whole process. With these variables left set, the
        // library's DllMain would write a log or return FALSE on attach.
        unsetenv("ZORVAK_TEST_DLLMAIN_LOG");
        unsetenv("ZORVAK_TEST_DLLMAIN_REFUSE");
        m_lib = LoadLibraryA("module_test_library.dll");
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests use m_lib
        // without checking it again.
        ASSERT_NE(m_lib, nullptr);
    }
    void TearDown() override { FreeLibrary(m_lib); }

    HMODULE m_lib = nullptr;
};

TEST_F(ResourcesTest, BitmapsByNumberGiveTheirSizeAndPixels)
{
    struct Case {
        WORD id;
        LONG width, height;
        WORD bits;
        std::vector<DWORD> pixels; // top row first, 0x00RRGGBB
    };
    // The four bitmaps cover 24, 8, 32 and 1 bits per pixel. Each pixel list has width times
    // height entries, such as 5 * 3 = 15 for bitmap 102.
    const Case cases[] = {
        {101, 3, 2, 24, {0xFF0000, 0x00FF00, 0x0000FF, 0x010203, 0xFFFFFF, 0x000000}},
        {102, 5, 3, 8,
         {0x0A141E, 0xC86432, 0x0080FF, 0xC86432, 0x0A141E, 0x0080FF, 0x0080FF, 0x0080FF, 0x0080FF, 0x0080FF,
          0xC86432, 0x0A141E, 0xC86432, 0x0A141E, 0xC86432}},
        {120, 2, 2, 32, {0x123456, 0xFF00FF, 0x000000, 0x808080}},
        {121, 5, 1, 1, {0xFFFFFF, 0x000000, 0xFFFFFF, 0xFFFFFF, 0x000000}},
    };
    for (const auto& c : cases) {
        HBITMAP bitmap = LoadBitmapA(m_lib, MAKEINTRESOURCE(c.id));
        ASSERT_NE(bitmap, nullptr) << c.id << " " << GetLastError();
        BITMAP bm{};
        // GetObject returns the number of bytes it filled in, so success is the size of the
        // structure and failure is 0.
        ASSERT_EQ(GetObjectA(bitmap, sizeof(bm), &bm), static_cast<int>(sizeof(bm)));
        EXPECT_EQ(bm.bmWidth, c.width) << c.id;
        EXPECT_EQ(bm.bmHeight, c.height) << c.id;
        EXPECT_EQ(bm.bmBitsPixel, c.bits) << c.id;
        // Each row is padded to a multiple of four bytes. In bitmap 101 a row has 3 pixels of 3
        // bytes, and those 9 bytes alone would not pass.
        EXPECT_EQ(bm.bmWidthBytes % 4, 0) << c.id;
        EXPECT_NE(bm.bmBits, nullptr);
        EXPECT_EQ(GetObjectType(bitmap), OBJ_BITMAP);

        std::vector<DWORD> pixels;
        LONG w = 0, h = 0;
        // The pixels come back as 0x00RRGGBB whatever the depth, with palette entries already
        // looked up, so one comparison serves all four bitmaps.
        ASSERT_TRUE(bitmapPixels(bitmap, pixels, w, h));
        EXPECT_EQ(pixels, c.pixels) << c.id;

        EXPECT_TRUE(DeleteObject(bitmap));
        EXPECT_FALSE(DeleteObject(bitmap)) << "deleted once only";
        // The handle value is still in the variable, but after the deletion it must no longer lead
        // to any data.
        EXPECT_EQ(GetObjectA(bitmap, sizeof(bm), &bm), 0);
    }
    // The wide form and the "#n" spelling name the same bitmap.
    HBITMAP wide = LoadBitmapW(m_lib, u"#101");
    ASSERT_NE(wide, nullptr);
    // The DIB kept behind the handle has the headers, palette and pixels of the .bmp; only the 14
    // bytes of the file header are gone.
    EXPECT_EQ(bitmapDib(wide)->size(), fileBytes(fs::path(ZORVAK_TEST_DATA) / "card24.bmp").size() - 14);
    DeleteObject(wide);
}

TEST_F(ResourcesTest, MissingResourcesGiveTheWindowsErrors)
{
    struct Case {
        HMODULE module;
        WORD id;
        DWORD error;
    };
    HMODULE plain = LoadLibraryA("module_test_plain.dll");
    ASSERT_NE(plain, nullptr);
    // The cases fail at different stages: a module with resources but no bitmap 999, a module
    // without resources, and the address of a local variable, which is no module handle.
    const Case cases[] = {
        {m_lib, 999, ERROR_RESOURCE_NAME_NOT_FOUND},
        {plain, 101, ERROR_RESOURCE_DATA_NOT_FOUND},
        {reinterpret_cast<HMODULE>(&plain), 101, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        // Cleared so that a code left by the previous case cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(LoadBitmapA(c.module, MAKEINTRESOURCE(c.id)), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << c.id;
    }
    SetLastError(0);
    // The library has no menu at all, so the error is about the type, whereas for bitmap 999 the
    // type was there and only the name was missing.
    EXPECT_EQ(FindResourceA(m_lib, MAKEINTRESOURCE(1), RT_MENU), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    char text[8] = "xxx";
    EXPECT_EQ(LoadStringA(plain, 1, text, sizeof(text)), 0);
    // A failed load still empties the buffer; the "xxx" put there first would show if it did not.
    EXPECT_STREQ(text, "");
    FreeLibrary(plain);
}

TEST_F(ResourcesTest, StringsByNumber)
{
    struct Case {
        UINT id;
        const char* ansi;      // Windows-1252
        const char16_t* wide;
    };
    // Strings are stored in blocks of 16, and string id lies in block id / 16 + 1. So 11040 to
    // 11055 are places 0 to 15 of block 691, and 10002 shares block 626 with 10000 and 10001.
    const Case cases[] = {
        {10000, "EN", u"EN"},
        {10001, "FR", u"FR"},
        {11040, "Harnik is checking your configuration...", u"Harnik is checking your configuration..."},
        {11041, "Caf\xE9 \"quoted\" and \"doubled\" \x80", u"Caf\u00E9 \"quoted\" and \"doubled\" \u20AC"},
        {11055, "last of its block", u"last of its block"},
        {10002, "", u""},  // the same block, no text
        {11042, "", u""},
        {50000, "", u""},  // no such block
    };
    for (const auto& c : cases) {
        // Filled beforehand, so that the cases with no text prove that the buffer is emptied and
        // not just left alone.
        char narrow[128] = "junk";
        EXPECT_EQ(LoadStringA(m_lib, c.id, narrow, sizeof(narrow)), static_cast<int>(std::strlen(c.ansi))) << c.id;
        EXPECT_STREQ(narrow, c.ansi) << c.id;
        WCHAR wide[128] = u"junk";
        // The wide call takes the buffer size in characters: 128 here, where sizeof(wide) would be
        // 256.
        EXPECT_EQ(LoadStringW(m_lib, c.id, wide, 128), static_cast<int>(std::char_traits<char16_t>::length(c.wide)));
        EXPECT_EQ(WString(wide), WString(c.wide)) << c.id;
    }

    // Cut to the buffer and terminated.
    char small[4] = "xxx";
    // A size of 3 has room for two characters and the terminator. The result counts the characters
    // copied, not the length of the whole text.
    EXPECT_EQ(LoadStringA(m_lib, 11040, small, 3), 2);
    EXPECT_STREQ(small, "Ha");
    // Size 0 hands out the text in place.
    LPCWSTR inPlace = nullptr;
    // With size 0 the buffer argument is taken as the address of a pointer, hence the cast. Texts
    // in a block carry a length and need not end in a terminator, so the returned 17 is what
    // bounds the string below.
    EXPECT_EQ(LoadStringW(m_lib, 11055, reinterpret_cast<LPWSTR>(&inPlace), 0), 17);
    ASSERT_NE(inPlace, nullptr);
    EXPECT_EQ(WString(inPlace, 17), u"last of its block");

    // The program's own strings.
    char program[32] = {};
    // A null module means the program itself, so this call and the one with the program's handle
    // must find the same string.
    EXPECT_EQ(LoadStringA(nullptr, 1, program, sizeof(program)), 12);
    EXPECT_STREQ(program, "program text");
    EXPECT_EQ(LoadStringA(GetModuleHandleA(nullptr), 1, program, sizeof(program)), 12);
}

TEST_F(ResourcesTest, RawResourcesByNumberNameTypeAndLanguage)
{
    const std::vector<BYTE> blob = fileBytes(fs::path(ZORVAK_TEST_DATA) / "blob.bin");
    const std::vector<BYTE> card = fileBytes(fs::path(ZORVAK_TEST_DATA) / "card24.bmp");
    // FindResource gives only a locator; loading and locking it gives the address, and
    // SizeofResource the length, since raw data has no end mark. The locator must not be null,
    // which is why each use follows an ASSERT_NE.
    auto bytesOf = [&](HRSRC r) {
        const auto* p = static_cast<const BYTE*>(LockResource(LoadResource(m_lib, r)));
        return std::vector<BYTE>(p, p + SizeofResource(m_lib, r));
    };

    // Number 7 exists in two languages with different bytes, blob.bin in one and card24.bmp in
    // French, so the bytes show which one a lookup without a language picks.
    HRSRC byNumber = FindResourceA(m_lib, MAKEINTRESOURCE(7), RT_RCDATA);
    ASSERT_NE(byNumber, nullptr);
    EXPECT_EQ(bytesOf(byNumber), blob) << "English (US) before French";

    HRSRC byName = FindResourceW(m_lib, u"config", RT_RCDATA);
    ASSERT_NE(byName, nullptr) << "names compare without regard to case";
    EXPECT_EQ(bytesOf(byName), blob);

    HRSRC customType = FindResourceA(m_lib, MAKEINTRESOURCE(300), "Custom");
    ASSERT_NE(customType, nullptr);
    EXPECT_EQ(bytesOf(customType), blob);

    // FindResourceEx takes the type before the name, the reverse of FindResource. MAKELANGID(0x0C,
    // 0x01) is 0x01 << 10 | 0x0C = 0x040C, French.
    HRSRC french = FindResourceExA(m_lib, RT_RCDATA, MAKEINTRESOURCE(7), MAKELANGID(0x0C, 0x01));
    ASSERT_NE(french, nullptr);
    EXPECT_EQ(bytesOf(french), card);
    SetLastError(0);
    // Type and name both exist here, so only the language 0x0407 can be what is missing. An exact
    // language is not replaced by another one.
    EXPECT_EQ(FindResourceExA(m_lib, RT_RCDATA, MAKEINTRESOURCE(7), MAKELANGID(0x07, 0x01)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);

    // A bitmap resource holds the .bmp without its 14-byte file header, as on Windows.
    HRSRC bitmap = FindResourceA(m_lib, MAKEINTRESOURCE(101), RT_BITMAP);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bytesOf(bitmap), std::vector<BYTE>(card.begin() + 14, card.end()));
}

TEST_F(ResourcesTest, IconsPickTheImageClosestToTheSizeAsked)
{
    HICON icon = LoadIconA(m_lib, MAKEINTRESOURCE(162));
    ASSERT_NE(icon, nullptr);
    IconImage image;
    ASSERT_TRUE(iconImage(icon, image));
    EXPECT_EQ(image.width, 32);
    EXPECT_EQ(image.height, 32);
    EXPECT_EQ(image.bytes, std::vector<BYTE>(72, 0x02));
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_FALSE(DestroyIcon(icon));

    struct Case {
        int cx;
        int expected;
    };
    // A request for 20 is 4 away from 16 and 12 away from 32, so it gets 16, and 64 gets 48 as the
    // closest there is. A size of 0 gives 32, the same image LoadIcon picks.
    for (const Case c : {Case{48, 48}, Case{16, 16}, Case{20, 16}, Case{0, 32}, Case{64, 48}}) {
        HANDLE h = LoadImageW(m_lib, MAKEINTRESOURCE(162), IMAGE_ICON, c.cx, c.cx, LR_DEFAULTCOLOR);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(iconImage(static_cast<HICON>(h), image));
        EXPECT_EQ(image.width, c.expected) << c.cx;
        DestroyIcon(static_cast<HICON>(h));
    }
    EXPECT_EQ(LoadIconA(m_lib, MAKEINTRESOURCE(163)), nullptr);
}

TEST_F(ResourcesTest, BitmapFromAFile)
{
    fs::path folder = hostPath("C:\\Pictures");
    fs::create_directories(folder);
    fs::copy_file(fs::path(ZORVAK_TEST_DATA) / "logo8.bmp", folder / "logo.bmp");
    // LR_LOADFROMFILE makes the name a Windows path, so no module is needed. Sizes of 0 keep the
    // picture's own 5 by 3.
    HANDLE h = LoadImageA(nullptr, "C:\\Pictures\\logo.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE);
    ASSERT_NE(h, nullptr);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(h, sizeof(bm), &bm), static_cast<int>(sizeof(bm)));
    EXPECT_EQ(bm.bmWidth, 5);
    EXPECT_EQ(bm.bmHeight, 3);
    EXPECT_TRUE(DeleteObject(h));

    // The signature is right, but the file has only 19 bytes, which leaves 5 after the 14-byte
    // file header, too few for a bitmap header. The temporary stream is closed at the end of the
    // statement, so the bytes are on disk before the load.
    std::ofstream(folder / "bad.bmp") << "BM but nothing else";
    EXPECT_EQ(LoadImageA(nullptr, "C:\\Pictures\\bad.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

    // A folder exists under the name but cannot be read as a file, and it must be told apart from
    // damaged data by its error.
    fs::create_directories(folder / "folder.bmp");
    EXPECT_EQ(LoadImageA(nullptr, "C:\\Pictures\\folder.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ResourceData, DamagedBitmapsAreRefused)
{
    std::vector<BYTE> card = fileBytes(fs::path(ZORVAK_TEST_DATA) / "card24.bmp");
    std::vector<BYTE> dib(card.begin() + 14, card.end());
    // Overwrites one 32-bit field in a copy of the good DIB. In its header the size is at offset
    // 0, the width at 4 and the height at 8.
    auto withField = [&](std::size_t offset, std::int32_t value) {
        std::vector<BYTE> copy = dib;
        std::memcpy(copy.data() + offset, &value, 4);
        return copy;
    };
    // A negative height is valid in a DIB and means that the top row comes first, so only the
    // width is tried with a negative value.
    const std::vector<std::vector<BYTE>> damaged = {
        {},
        std::vector<BYTE>(dib.begin(), dib.begin() + 20),      // header cut
        std::vector<BYTE>(dib.begin(), dib.end() - 1),         // pixels cut
        withField(4, 100000),                                  // width beyond the pixels
        withField(8, 1000),                                    // height beyond the pixels
        withField(4, -3),                                      // negative width
        withField(0, 1000),                                    // header longer than the data
    };
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        HBITMAP b = createBitmapFromDib(damaged[i].data(), damaged[i].size());
        EXPECT_EQ(b, nullptr) << i;
        if (b)
            DeleteObject(b);
    }
    // The untouched bytes must load, or the refusals above could have some cause other than the
    // damage.
    HBITMAP good = createBitmapFromDib(dib.data(), dib.size());
    ASSERT_NE(good, nullptr);
    DeleteObject(good);
}

TEST(ResourceData, DamagedResourceSectionsAreSkipped)
{
    // One good block of one entry, then damaged copies of it.
    auto block = [](std::uint32_t size, std::uint32_t count, std::uint32_t dataOffset, std::uint32_t dataSize,
                    std::uint32_t name) {
        // The block's own fields take the first 16 bytes, its single entry starts at 16, and the
        // two data bytes lie at 40. The rest stays zero.
        std::vector<std::uint8_t> b(48, 0);
        auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
        put(0, 0x4353525A);
        put(4, 1);
        put(8, size);
        put(12, count);
        put(16, 10);   // RT_RCDATA
        put(20, name); // name
        put(28, dataOffset);
        put(32, dataSize);
        b[40] = 'o';
        b[41] = 'k';
        return b;
    };
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::size_t entries;
    };
    // In the second case 40 + 9 = 49 passes the 48 bytes of the block. In the third, 0xFFFFFFF0 +
    // 32 wraps round to 16 in 32 bits, so a plain check of the sum would let it through. The high
    // bit of a name marks an offset to text instead of a number, and 47 is the block's last byte.
    const Case cases[] = {
        {block(48, 1, 40, 2, 5), 1},
        {block(48, 1, 40, 9, 5), 0},          // data beyond the block
        {block(48, 1, 0xFFFFFFF0, 32, 5), 0}, // offset overflowing
        {block(4096, 1, 40, 2, 5), 0},        // block longer than the section
        {block(48, 1000, 40, 2, 5), 0},       // more entries than fit
        {block(48, 1, 40, 2, 0x80000000 | 47), 0}, // name runs off the end
        {std::vector<std::uint8_t>(5, 0x5A), 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto table = detail::ResourceTable::fromBytes(cases[i].bytes);
        EXPECT_EQ(table->entries().size(), cases[i].entries) << i;
    }
    // Two good blocks in one section (as the linker joins them) are both read.
    std::vector<std::uint8_t> two = block(48, 1, 40, 2, 5);
    std::vector<std::uint8_t> second = block(48, 1, 40, 2, 6);
    // The second block starts at 48 + 8 = 56, so the reader has to step over the zeros to find it.
    // Its number 6 at index 1 shows that entries keep the order of the section.
    two.insert(two.end(), 8, 0); // padding between them
    two.insert(two.end(), second.begin(), second.end());
    auto table = detail::ResourceTable::fromBytes(two);
    ASSERT_EQ(table->entries().size(), 2u);
    EXPECT_EQ(table->entries()[1].name.number, 6);
}

} // namespace
