// The two branding libraries as the provider meets them: signed files, getBrandedColor,
// bitmaps by number with their sizes, texts and version information.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/module.h"
#include "win/resources.h"
#include "win/testing/private_machine.h"
#include "win/text.h"
#include "win/version.h"
#include "win/wincrypt.h"
#include "win/wintrust.h"

using namespace win;

namespace {

using ColourFunction = COLORREF (*)(int);

// Reads the root as PEM, turns it into DER and adds it to the ROOT store that WinVerifyTrust
// consults. The function is void because a failing ASSERT_ leaves by a plain return; that ends
// only this helper, and the calling test goes on.
void trustBuildRoot()
{
    FILE* f = std::fopen(CODESIGN_ROOT, "r");
    ASSERT_NE(f, nullptr);
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    // Closing before the next assertion releases the file even when parsing failed.
    std::fclose(f);
    ASSERT_NE(x, nullptr);
    unsigned char* der = nullptr;
    // Because der is null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free has to
    // release it below.
    const int len = i2d_X509(x, &der);
    HCERTSTORE root = CertOpenSystemStoreA(0, "ROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, static_cast<DWORD>(len),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(root, 0);
    OPENSSL_free(der);
    X509_free(x);
}

// Returns 0 when the file's signature is accepted, otherwise the trust code as a signed LONG, so
// expected DWORD codes need a cast. The structures only point at each other: path, subject and
// data must all live until the call returns.
LONG verify(const char* file)
{
    WString path = utf8ToWide(file);
    WIN_TRUST_SUBJECT_FILE subject{nullptr, path.c_str()};
    WIN_TRUST_ACTDATA_CONTEXT_WITH_SUBJECT data{nullptr, nullptr, &subject};
    GUID action = WIN_SPUB_ACTION_PUBLISHED_SOFTWARE;
    // INVALID_HANDLE_VALUE in place of a window asks for a check without any user interface.
    return WinVerifyTrust(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
}

class BrandingLibrary : public win::testing::MachineTest {
protected:
    HMODULE load(const char* file)
    {
        HMODULE m = LoadLibraryA(file);
        EXPECT_NE(m, nullptr) << file;
        // Each successful LoadLibraryA needs its own FreeLibrary, so a file loaded twice is listed
        // twice and released twice.
        loaded.push_back(m);
        return m;
    }
    void TearDown() override
    {
        for (HMODULE m : loaded) {
            FreeLibrary(m);
        }
    }
    // Starts empty for each test, since googletest builds a new fixture object per TEST_F.
    std::vector<HMODULE> loaded;
};

// The order is the point: the first check must run before the root is added. The same file then
// changing to 0 shows that the missing root was the only obstacle.
TEST_F(BrandingLibrary, BothEditionsAreSignedByTheBuildsSigner)
{
    EXPECT_EQ(verify(HARNIK_LIVERY), static_cast<LONG>(CERT_E_UNTRUSTEDROOT)); // root not yet trusted
    trustBuildRoot();
    EXPECT_EQ(verify(HARNIK_LIVERY), 0);
    EXPECT_EQ(verify(STOCK_LIVERY), 0);
}

// The last row holds indices with no colour, among them the neighbours of the used ranges: 4 after
// 3, 13 after 12, and 19 and 29 on either side of 20 to 28.
TEST_F(BrandingLibrary, ColoursOfTheBankEdition)
{
    auto colour = procAddress<ColourFunction>(load(HARNIK_LIVERY), "getBrandedColor");
    ASSERT_NE(colour, nullptr);
    const std::pair<int, COLORREF> table[] = {
        {1, 0xF6E3CC},  {2, 0x653B00},  {3, 0x653B00},  {11, 0xCC9966}, {12, 0xCC9966},
        {20, 0x341800}, {21, 0x391C00}, {22, 0x3F2000}, {23, 0x442400}, {24, 0x4A2800},
        {25, 0x4F2C00}, {26, 0x553000}, {27, 0x5A3400}, {28, 0x603800},
        {0, 0xFFFFFFFF}, {-1, 0xFFFFFFFF}, {4, 0xFFFFFFFF}, {13, 0xFFFFFFFF}, {19, 0xFFFFFFFF}, {29, 0xFFFFFFFF},
    };
    for (const auto& [index, expected] : table) {
        EXPECT_EQ(colour(index), expected) << "index " << index;
    }
    // Pins the byte order: red 0, green 59 (0x3B) and blue 101 (0x65) give 0x653B00, with blue in
    // the high byte.
    EXPECT_EQ(colour(2), RGB(0, 59, 101));
}

TEST_F(BrandingLibrary, TheGenericEditionHasNoColours)
{
    auto colour = procAddress<ColourFunction>(load(STOCK_LIVERY), "getBrandedColor");
    ASSERT_NE(colour, nullptr);
    // Mixes indices that the bank edition does answer, such as 1 and 28, with ones outside its
    // table.
    for (int index : {-5, 0, 1, 2, 3, 11, 12, 20, 28, 1000}) {
        EXPECT_EQ(colour(index), 0xFFFFFFFFu) << index;
    }
}

struct Size {
    int w;
    int h;
};

// An ASSERT_ here leaves only this helper, so a caller's loop still checks the remaining bitmaps;
// the number in each message tells which one failed.
void expectBitmap(HMODULE m, int number, Size size)
{
    HBITMAP b = LoadBitmapA(m, MAKEINTRESOURCEA(static_cast<WORD>(number)));
    ASSERT_NE(b, nullptr) << "bitmap " << number;
    BITMAP info{};
    ASSERT_NE(GetObjectA(b, sizeof(info), &info), 0);
    EXPECT_EQ(info.bmWidth, size.w) << "bitmap " << number;
    // The height's sign only tells the row order of a bitmap, so the size is compared without it.
    EXPECT_EQ(std::abs(info.bmHeight), size.h) << "bitmap " << number;
    EXPECT_EQ(info.bmBitsPixel, 24) << "bitmap " << number;
    DeleteObject(b);
}

TEST_F(BrandingLibrary, TheBankEditionCarriesItsSeventyTwoBitmaps)
{
    HMODULE m = load(HARNIK_LIVERY);
    std::vector<std::pair<int, Size>> all;
    // Both ends are included: 101 to 104 adds four entries.
    auto range = [&all](int from, int to, Size s) {
        for (int n = from; n <= to; ++n) {
            all.push_back({n, s});
        }
    };
    range(101, 104, {93, 45});
    range(281, 284, {93, 45});
    all.push_back({110, {17, 16}});
    all.push_back({113, {27, 13}});
    all.push_back({116, {18, 32}});
    all.push_back({120, {115, 56}});
    all.push_back({180, {43, 12}});
    all.push_back({200, {71, 32}});
    all.push_back({201, {71, 32}});
    all.push_back({202, {73, 33}});
    range(210, 212, {31, 31});
    all.push_back({407, {128, 33}});
    range(150, 154, {12, 29});
    range(170, 174, {10, 28});
    all.push_back({111, {47, 23}});
    all.push_back({112, {28, 37}});
    range(220, 221, {31, 31});
    range(300, 304, {192, 175});
    range(310, 314, {192, 175});
    all.push_back({408, {192, 175}});
    all.push_back({114, {47, 23}});
    all.push_back({115, {28, 37}});
    range(230, 231, {46, 45});
    range(240, 242, {30, 32});
    range(250, 252, {70, 30});
    range(260, 262, {30, 30});
    range(270, 271, {33, 30});
    all.push_back({272, {30, 30}});
    range(320, 324, {132, 92});
    range(400, 404, {132, 92});
    all.push_back({409, {132, 92}});
    // Guards the list above, not the library: a line dropped or doubled by mistake stops the test
    // before any bitmap is loaded.
    ASSERT_EQ(all.size(), 72u);
    for (const auto& [n, s] : all) {
        expectBitmap(m, n, s);
    }
    // Number 121 is the second logo, which the generic edition does carry.
    EXPECT_EQ(LoadBitmapA(m, MAKEINTRESOURCEA(121)), nullptr);
    HICON icon = LoadIconA(m, MAKEINTRESOURCEA(162));
    EXPECT_NE(icon, nullptr);
    DestroyIcon(icon);
}

TEST_F(BrandingLibrary, TheGenericEditionCarriesTheTwoLogosOnly)
{
    HMODULE m = load(STOCK_LIVERY);
    expectBitmap(m, 120, {115, 56});
    expectBitmap(m, 121, {115, 56});
    // A sample of numbers taken from the bank edition's list, not the whole list.
    for (int n : {101, 110, 150, 200, 300, 407}) {
        EXPECT_EQ(LoadBitmapA(m, MAKEINTRESOURCEA(static_cast<WORD>(n))), nullptr) << n;
    }
}

TEST_F(BrandingLibrary, TextsAndVersionInformation)
{
    HMODULE m = load(HARNIK_LIVERY);
    char text[512] = {};
    // The last three entries are the same prompt in French, Dutch and German, 200 numbers apart.
    const std::pair<UINT, const char*> texts[] = {
        {10000, "EN"}, {10003, "DE"}, {11040, "Harnik is checking your configuration..."},
        {11047, "Harnik Oskelo Card"}, {11064, "Your password has been successfully changed."},
        {11244, "Mot de passe :"}, {11444, "Wachtwoord:"}, {11644, "Passwort:"},
    };
    for (const auto& [id, expected] : texts) {
        ASSERT_GT(LoadStringA(m, id, text, sizeof(text)), 0) << id;
        EXPECT_STREQ(text, expected);
    }
    EXPECT_EQ(LoadStringA(m, 11048, text, sizeof(text)), 0); // offset 8 is not used

    for (const char* file : {HARNIK_LIVERY, STOCK_LIVERY}) {
        DWORD handle = 0;
        // The size is asked first because the caller supplies the block. VerQueryValueA then
        // returns a pointer into that block, so value is valid only while block lives.
        const DWORD size = GetFileVersionInfoSizeA(file, &handle);
        ASSERT_GT(size, 0u) << file;
        std::vector<BYTE> block(size);
        ASSERT_TRUE(GetFileVersionInfoA(file, 0, size, block.data()));
        LPVOID value = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileDescription", &value, &length));
        EXPECT_STREQ(static_cast<const char*>(value), "Branding library");
    }
}

} // namespace
