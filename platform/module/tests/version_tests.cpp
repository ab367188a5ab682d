// Version information stamped by the build, read back by path or name without loading the file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "win/errors.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/resources.h"
#include "win/testing/private_machine.h"
#include "win/text.h"
#include "win/version.h"

namespace fs = std::filesystem;
using namespace win;

namespace {

// Reads version information in the usual three steps: ask for the size, fill a buffer of that
// size, then query values in it. versionBlock() does the first two and returns an empty block when
// there is nothing to read. The pointers that VerQueryValue hands out lead into the block, so the
// block has to outlive them. The fixture also names a log file for the library's DllMain; as long
// as that file does not exist, no code of the library has run.
class VersionTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        m_log = machineRootPath() / "dllmain.log";
        setenv("ZORVAK_TEST_DLLMAIN_LOG", m_log.c_str(), 1);
    }
    // Left set, the variable would make libraries loaded by later tests in this process write to
    // the log.
    void TearDown() override { unsetenv("ZORVAK_TEST_DLLMAIN_LOG"); }

    static std::vector<BYTE> versionBlock(const std::string& name)
    {
        // Any value but 0 will do: the check below then proves that the call itself sets the
        // handle to 0.
        DWORD handle = 77;
        DWORD size = GetFileVersionInfoSizeA(name.c_str(), &handle);
        EXPECT_EQ(handle, 0u);
        if (!size)
            return {};
        std::vector<BYTE> block(size);
        EXPECT_TRUE(GetFileVersionInfoA(name.c_str(), 0, size, block.data()));
        return block;
    }

    fs::path m_log;
};

TEST_F(VersionTest, FixedInfoTranslationAndTextsOfALibrary)
{
    std::vector<BYTE> block = versionBlock(ZORVAK_TEST_LIBRARY);
    ASSERT_FALSE(block.empty()) << GetLastError();

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The path "\\" alone asks for the fixed, binary part of the information.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwStrucVersion, VS_FFI_STRUCVERSION);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00060001u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00020003u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00060001u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, VFT_DLL);
    EXPECT_EQ(fixed->dwFileOS, VOS_NT_WINDOWS32);

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation),
                               &length));
    // For binary values the length is in bytes: one pair of a 16-bit language and a 16-bit code
    // page. For the texts below it counts characters.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04B0);

    struct Case {
        const char* key;
        const char* ansi;
        const char16_t* wide;
    };
    const Case cases[] = {
        {"FileVersion", "6.1.2.3", u"6.1.2.3"},
        {"ProductVersion", "6.1", u"6.1"},
        {"FileDescription", "Branding library", u"Branding library"},
        {"CompanyName", "Zorvak Caf\xE9", u"Zorvak Caf\u00E9"},
        {"OriginalFilename", "libmodule_test_library.so", u"libmodule_test_library.so"},
    };
    for (const auto& c : cases) {
        char path[128];
        // The pair just read names the table of texts: 0x0409 and 0x04B0 give
        // \StringFileInfo\040904B0\FileVersion, for example. A program can find the texts this way
        // without knowing their language.
        std::snprintf(path, sizeof(path), "\\StringFileInfo\\%04X%04X\\%s", translation[0], translation[1], c.key);
        char* ansi = nullptr;
        ASSERT_TRUE(VerQueryValueA(block.data(), path, reinterpret_cast<LPVOID*>(&ansi), &length)) << c.key;
        EXPECT_STREQ(ansi, c.ansi);
        EXPECT_EQ(length, std::strlen(c.ansi) + 1) << "characters with the terminator";

        // The same block answers wide queries too, although the ANSI call filled it. The accented
        // letter in CompanyName is one byte in Windows-1252 and one UTF-16 unit, so both forms
        // give the length 11 + 1 = 12.
        WCHAR* wide = nullptr;
        WString widePath = ansiToWide(path);
        ASSERT_TRUE(VerQueryValueW(block.data(), widePath.c_str(), reinterpret_cast<LPVOID*>(&wide), &length));
        EXPECT_EQ(WString(wide), WString(c.wide));
        EXPECT_EQ(length, std::char_traits<char16_t>::length(c.wide) + 1);
    }

    char* text = nullptr;
    EXPECT_TRUE(VerQueryValueA(block.data(), "\\stringfileinfo\\040904B0\\FILEVERSION", reinterpret_cast<LPVOID*>(&text),
                               &length))
        << "keys compare without regard to case";
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\NoSuchValue",
                                reinterpret_cast<LPVOID*>(&text), &length));
    // FileVersion exists, but only under language 0409; a query for 040C must fail and not fall
    // back to the other table.
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040C04b0\\FileVersion",
                                reinterpret_cast<LPVOID*>(&text), &length));

    EXPECT_FALSE(fs::exists(m_log)) << "the library was read, not loaded";
}

TEST_F(VersionTest, FoundByWindowsPathAndByBareName)
{
    fs::path folder = hostPath("C:\\Program Files\\Zorvak");
    fs::create_directories(folder);
    // The copy gets a name of its own, so that finding it by that name leads to this folder and
    // not to the library of the build.
    fs::copy_file(ZORVAK_TEST_LIBRARY, folder / "libversioned_test_library.so");

    // No file is called versioned_test_library.dll: the name has to lead to
    // libversioned_test_library.so, with the folder given or without it. The last name belongs to
    // the library that was not copied here.
    for (const std::string& name : {std::string("C:\\Program Files\\Zorvak\\versioned_test_library.dll"),
                                   std::string("C:\\Program Files\\Zorvak\\libversioned_test_library.so"),
                                   std::string("versioned_test_library.dll"), std::string("module_test_library.dll")}) {
        std::vector<BYTE> block = versionBlock(name);
        ASSERT_FALSE(block.empty()) << name;
        char* text = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileVersion",
                                   reinterpret_cast<LPVOID*>(&text), &length));
        EXPECT_STREQ(text, "6.1.2.3") << name;
    }

    WString wideName = u"C:\\Program Files\\Zorvak\\versioned_test_library.dll";
    // The handle argument is optional, so null is accepted here.
    DWORD size = GetFileVersionInfoSizeW(wideName.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(wideName.c_str(), 0, size, block.data()));
    WCHAR* text = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\ProductVersion",
                               reinterpret_cast<LPVOID*>(&text), &length));
    EXPECT_EQ(WString(text), u"6.1");
}

TEST_F(VersionTest, FilesWithoutVersionInformation)
{
    fs::path folder = hostPath("C:\\Data");
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "plain text";

    struct Case {
        std::string name;
        DWORD error;
    };
    // A file that exists but holds no resources gives the same error whether it is a library or
    // plain text. A name that leads to no file gives another, and an empty name is refused as an
    // argument.
    const Case cases[] = {
        {ZORVAK_TEST_PLAIN, ERROR_RESOURCE_DATA_NOT_FOUND},
        {"C:\\Data\\notes.txt", ERROR_RESOURCE_DATA_NOT_FOUND},
        {"C:\\Data\\missing.dll", ERROR_FILE_NOT_FOUND},
        {"crypt32.dll", ERROR_FILE_NOT_FOUND},
        {"", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeA(c.name.c_str(), nullptr), 0u) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        // A real buffer is passed, so that the refusal can only come from the file.
        std::vector<BYTE> block(256);
        EXPECT_FALSE(GetFileVersionInfoA(c.name.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
    }
}

TEST_F(VersionTest, ShortBufferKeepsWideTextsAndRefusesAnsiOnes)
{
    DWORD size = GetFileVersionInfoSizeA(ZORVAK_TEST_LIBRARY, nullptr);
    ASSERT_GT(size, 0u);
    // Room for the resource only (half the size asked): the wide texts are all there.
    std::vector<BYTE> block(size / 2);
    ASSERT_TRUE(GetFileVersionInfoA(ZORVAK_TEST_LIBRARY, 0, static_cast<DWORD>(block.size()), block.data()));
    WCHAR* wide = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\FileVersion",
                               reinterpret_cast<LPVOID*>(&wide), &length));
    EXPECT_EQ(WString(wide), u"6.1.2.3");
    char* ansi = nullptr;
    // An ANSI text has to be converted from the wide one and needs room of its own, which the
    // second half of a full-size block provides. Without that half the query fails, while the wide
    // text above is returned as stored.
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileVersion",
                                reinterpret_cast<LPVOID*>(&ansi), &length));
    VS_FIXEDFILEINFO* fixed = nullptr;
    // The fixed part is binary and needs no conversion, so the ANSI call still finds it in the
    // short block.
    EXPECT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length));
}

} // namespace

namespace {

TEST_F(VersionTest, DamagedFilesAreRefusedWithoutHarm)
{
    std::ifstream in(ZORVAK_TEST_LIBRARY, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The damage below reaches up to 2048 bytes back from the end, so this size keeps it clear of
    // the file header at the start.
    ASSERT_GT(whole.size(), 4096u);
    fs::path folder = hostPath("C:\\Damaged");
    fs::create_directories(folder);

    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string scrambledHeaders = whole;
    // Linkers usually put the section header table at the end of an ELF file, so this spoils the
    // table while the file header that points to it stays intact.
    std::fill(scrambledHeaders.end() - 2048, scrambledHeaders.end(), '\xFF');
    std::string badShoff = whole;
    // In a 64-bit ELF header this offset takes the 8 bytes from 0x28 to 0x2F. Filled with 0x7F it
    // points far beyond the end of the file.
    std::fill(badShoff.begin() + 0x28, badShoff.begin() + 0x30, '\x7F'); // section header offset
    // The cuts stop at different depths: 16 bytes are only the identification at the start of an
    // ELF header, 64 the whole 64-bit header with nothing behind it. The half and the cut file
    // keep a header whose offsets may point past the new end.
    const Case cases[] = {
        {"empty.dll", ""},
        {"magic.dll", whole.substr(0, 16)},
        {"header.dll", whole.substr(0, 64)},
        {"half.dll", whole.substr(0, whole.size() / 2)},
        {"cut.dll", whole.substr(0, whole.size() - 100)},
        {"scrambled.dll", scrambledHeaders},
        {"shoff.dll", badShoff},
    };
    for (const auto& c : cases) {
        std::ofstream(folder / c.name, std::ios::binary) << c.bytes;
        std::string path = std::string("C:\\Damaged\\") + c.name;
        EXPECT_EQ(GetFileVersionInfoSizeA(path.c_str(), nullptr), 0u) << c.name;
        // Opening a damaged file as data may fail or succeed, and both are accepted. A handle that
        // is given must still find nothing: 101 of type 2 is a bitmap that the undamaged library
        // does have.
        HMODULE data = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (data) {
            EXPECT_EQ(FindResourceA(data, MAKEINTRESOURCEA(101), MAKEINTRESOURCEA(2)), nullptr) << c.name;
            FreeLibrary(data);
        }
    }
}

} // namespace
