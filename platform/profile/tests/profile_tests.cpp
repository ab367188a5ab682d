// The profile functions over WIN.INI and private INI files on a private machine.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "win/errors.h"
#include "win/machine.h"
#include "win/profile.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

namespace fs = std::filesystem;
using namespace win;

namespace {

// Checks the profile functions through real files: each test lays down or builds an INI file,
// calls the Win32-shaped functions, then compares the returned text, the last error or the bytes
// on disk. writeBytes and readBytes reach the host file behind a Windows path directly, so
// expected bytes never pass through the code being tested. The fixture puts the same sample in
// place before each test, and its read helper wraps the string query. The last two tests run
// threads against one file to check that reads and writes do not tear or lose each other's work.
void writeBytes(const char* windowsPath, const std::string& bytes)
{
    const fs::path host = hostPath(windowsPath);
    // The output stream creates a file but no folders, so the parents must exist first; folders
    // already there are left as they are.
    fs::create_directories(host.parent_path());
    // Binary mode keeps CR LF and LF exactly as given. The temporary stream is closed at the end
    // of this statement, so the file is complete when the function returns.
    std::ofstream(host, std::ios::binary) << bytes;
}

std::string readBytes(const char* windowsPath)
{
    // A file that cannot be opened reads as an empty string, which then fails the caller's
    // comparison instead of throwing.
    std::ifstream in(hostPath(windowsPath), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One file with a case for each parsing rule. The second "twice" key and the second [zorvak]
// section repeat earlier names in another case, and the last two sections end their lines with LF
// alone.
const std::string kSample = "; written by the older suite\r\n"
                            "[ZORVAK]\r\n"
                            "DIRECTORY = C:\\WQZ5 \r\n"
                            "Quoted=\"  spaced  \"\r\n"
                            "Single='x'\r\n"
                            "Half=\"open\r\n"
                            ";Commented=yes\r\n"
                            "Twice=first\r\n"
                            "twice=second\r\n"
                            "Accent=caf\xE9\r\n"
                            "Number=  -42xyz\r\n"
                            "Hex=0x1F\r\n"
                            "Empty=\r\n"
                            "\r\n"
                            "[ Other ]\n"
                            "key=other\n"
                            "[zorvak]\n"
                            "DIRECTORY=shadowed\n";

class ProfileTest : public win::testing::MachineTest {
protected:
    // Rewrites the whole sample, so a test starts from the same bytes whatever ran before it.
    void SetUp() override { writeBytes("C:\\Data\\sample.ini", kSample); }

    // Returns exactly the characters that the call counted. The buffer starts full of '#', so a
    // count that is too large shows up as stray '#' or null characters; "Quoted" must count 10,
    // its six letters and four blanks.
    static std::string read(const char* section, const char* key, const char* def = "-",
                            const char* file = "C:\\Data\\sample.ini", DWORD size = 64)
    {
        std::string buffer(size, '#');
        const DWORD n = GetPrivateProfileStringA(section, key, def, buffer.data(), size, file);
        return buffer.substr(0, n);
    }
};

TEST_F(ProfileTest, ValuesAreFoundByTheWindowsRules)
{
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        std::string expected;
        // Checked for successful lookups too: a found value must leave ERROR_SUCCESS, and falling
        // back to the default must leave ERROR_FILE_NOT_FOUND.
        DWORD lastError;
    };
    // No row expects "shadowed": both spellings of the section name lead to the first [ZORVAK],
    // and the later duplicate is not consulted.
    const Case cases[] = {
        {"ZORVAK", "DIRECTORY", "-", "C:\\WQZ5", ERROR_SUCCESS},  // blanks around the value go
        {"zorvak", "directory", "-", "C:\\WQZ5", ERROR_SUCCESS},  // names without regard to case
        {" ZORVAK ", " Directory ", "-", "C:\\WQZ5", ERROR_SUCCESS},
        {"ZORVAK", "Quoted", "-", "  spaced  ", ERROR_SUCCESS},    // matching quotes are removed
        {"ZORVAK", "Single", "-", "x", ERROR_SUCCESS},
        {"ZORVAK", "Half", "-", "\"open", ERROR_SUCCESS},          // a lone quote stays
        {"ZORVAK", ";Commented", "-", "-", ERROR_FILE_NOT_FOUND}, // comment lines are no keys
        {"ZORVAK", "Twice", "-", "first", ERROR_SUCCESS},          // the first key wins
        {"ZORVAK", "Accent", "-", "caf\xE9", ERROR_SUCCESS},
        {"ZORVAK", "Empty", "-", "", ERROR_SUCCESS},               // present but empty: no default
        {"Other", "key", "-", "other", ERROR_SUCCESS},             // LF-only lines, blanks in the header
        {"ZORVAK", "Missing", "fallback  ", "fallback", ERROR_FILE_NOT_FOUND}, // default loses trailing blanks
        {"ZORVAK", "Missing", nullptr, "", ERROR_FILE_NOT_FOUND},
        {"Nowhere", "key", " d ", " d", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // All rows share the same two checks, so the trace is what tells which row failed.
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(read(c.section, c.key, c.def), c.expected);
        // Must directly follow the read, because another call on this thread could replace the
        // last error.
        EXPECT_EQ(GetLastError(), c.lastError);
    }
}

TEST_F(ProfileTest, AMissingFileGivesTheDefault)
{
    // SetUp has created C:\Data, so only the file itself is missing here, not its folder.
    EXPECT_EQ(read("ZORVAK", "DIRECTORY", "none", "C:\\Data\\absent.ini"), "none");
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ProfileTest, BuffersThatAreTooSmallAreCutAsWindowsCutsThem)
{
    char buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    // The size includes the terminator: 4 leaves room for three characters, so "C:\WQZ5" is cut to
    // "C:\" and the call answers 3.
    EXPECT_EQ(GetPrivateProfileStringA("ZORVAK", "DIRECTORY", "", buffer, 4, "C:\\Data\\sample.ini"), 3u);
    EXPECT_STREQ(buffer, "C:\\");
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);

    // lists: every name with its terminator, one more at the end; cut lists answer size - 2
    std::string names(64, '#');
    // A null section asks for the names of all sections; the two that differ only in case are both
    // listed.
    const DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", names.data(), 64, "C:\\Data\\sample.ini");
    // The names take 7 + 6 + 7 = 20 characters with their terminators. The final null is the 21st
    // and is not counted, hence n + 1 here.
    EXPECT_EQ(names.substr(0, n + 1), std::string("ZORVAK\0Other\0zorvak\0\0", 21));
    EXPECT_EQ(n, 20u);
    std::fill(std::begin(buffer), std::end(buffer), '#');
    // Eight characters hold "ZORVAK" and two nulls exactly, so the answer is 8 - 2 = 6.
    EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, "", buffer, 8, "C:\\Data\\sample.ini"), 6u);
    EXPECT_EQ(std::string(buffer, 8), std::string("ZORVAK\0\0", 8));

    std::string keys(64, '#');
    // A null key lists the key names of one section: "key" and its terminator count 4, and the
    // closing null follows.
    const DWORD k = GetPrivateProfileStringA("Other", nullptr, "", keys.data(), 64, "C:\\Data\\sample.ini");
    EXPECT_EQ(keys.substr(0, k + 1), std::string("key\0\0", 5));
}

TEST_F(ProfileTest, NumbersAreReadUpToTheFirstOtherCharacter)
{
    struct Case {
        const char* key;
        INT def;
        UINT expected;
    };
    // Reading stops at "xyz" and keeps the sign, so -42 comes back as the unsigned 4294967254;
    // 0x1F is read as hexadecimal 31. A value without digits gives 0, while the default 7 is for a
    // missing key only.
    const Case cases[] = {
        {"Number", 7, static_cast<UINT>(-42)},
        {"Hex", 7, 31},
        {"DIRECTORY", 7, 0}, // no digits
        {"Missing", 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(GetPrivateProfileIntA("ZORVAK", c.key, c.def, "C:\\Data\\sample.ini"), c.expected);
    }
}

TEST_F(ProfileTest, WinIniAndBareNamesLiveInTheWindowsFolder)
{
    writeBytes("C:\\Windows\\win.ini", "[ZORVAK]\r\nDIRECTORY=C:\\WQZ5\\\r\n");
    char buffer[MAX_PATH];
    EXPECT_EQ(GetProfileStringA("ZORVAK", "DIRECTORY", "", buffer, MAX_PATH), 8u);
    EXPECT_STREQ(buffer, "C:\\WQZ5\\");
    WCHAR wide[MAX_PATH];
    EXPECT_EQ(GetProfileStringW(u"zorvak", u"directory", u"", wide, MAX_PATH), 8u);
    EXPECT_EQ(WString(wide), u"C:\\WQZ5\\");

    // A file name without a folder must land in C:\Windows, not in the current directory.
    ASSERT_TRUE(WritePrivateProfileStringA("Bare", "Name", "yes", "bare.ini"));
    EXPECT_TRUE(fs::exists(hostPath("C:\\Windows\\bare.ini")));
    ASSERT_TRUE(WriteProfileStringA("ZORVAK", "Added", "1"));
    EXPECT_EQ(GetProfileIntA("ZORVAK", "Added", 0), 1u);
    // The new key goes at the end of its section with CR LF, and the bytes before it stay
    // untouched.
    EXPECT_EQ(readBytes("C:\\Windows\\win.ini"), "[ZORVAK]\r\nDIRECTORY=C:\\WQZ5\\\r\nAdded=1\r\n");
}

TEST_F(ProfileTest, UnicodeFilesAreReadAndKeptInTheirEncoding)
{
    // UTF-16LE with its mark, and UTF-8 with its mark: "Name=Zoë Ω"
    std::string utf16 = "\xFF\xFE";
    // Each UTF-16 unit is stored low byte first, so U+03A9 becomes the bytes A9 03.
    for (char16_t c : WString(u"[S]\r\nName=Zo\u00EB \u03A9\r\n")) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    writeBytes("C:\\Data\\u16.ini", utf16);
    writeBytes("C:\\Data\\u8.ini", "\xEF\xBB\xBF[S]\r\nName=Zo\xC3\xAB \xCE\xA9\r\n");
    for (const char16_t* file : {u"C:\\Data\\u16.ini", u"C:\\Data\\u8.ini"}) {
        SCOPED_TRACE(wideToUtf8(file));
        WCHAR wide[32];
        // The count is in characters, not bytes: the name has 5 in both files, though it takes 7
        // bytes in UTF-8.
        ASSERT_EQ(GetPrivateProfileStringW(u"S", u"Name", u"", wide, 32, file), 5u);
        EXPECT_EQ(WString(wide), u"Zo\u00EB \u03A9");
        ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"More", u"\u03A9", file));
        ASSERT_EQ(GetPrivateProfileStringW(u"S", u"More", u"", wide, 32, file), 1u);
        EXPECT_EQ(WString(wide), u"\u03A9"); // not lost to the ANSI code page
    }
    // The writes above must not drop the byte order mark, since it is what tells the encoding on
    // the next read.
    EXPECT_EQ(readBytes("C:\\Data\\u16.ini").substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(readBytes("C:\\Data\\u8.ini").substr(0, 3), "\xEF\xBB\xBF");
}

TEST_F(ProfileTest, WritesChangeOnlyWhatTheyName)
{
    const char* file = "C:\\Data\\status.ini";
    struct Step {
        const char* section;
        const char* key;
        const char* value;
        std::string expected;
    };
    // Each step works on the file that the previous one left, so the rows cannot be reordered. The
    // first creates the file, a null value deletes a key, and a null key deletes the whole
    // section.
    const Step steps[] = {
        {"Result", "Status", "nok", "[Result]\r\nStatus=nok\r\n"},
        {"result", "status", "ok", "[Result]\r\nstatus=ok\r\n"},                      // replaced in place
        {"Config", "Language", "F", "[Result]\r\nstatus=ok\r\n[Config]\r\nLanguage=F\r\n"},
        {"Result", "Count", "3", "[Result]\r\nstatus=ok\r\nCount=3\r\n[Config]\r\nLanguage=F\r\n"},
        {"Result", "status", nullptr, "[Result]\r\nCount=3\r\n[Config]\r\nLanguage=F\r\n"}, // key deleted
        {"Result", nullptr, nullptr, "[Config]\r\nLanguage=F\r\n"},                        // section deleted
        {"Gone", "Key", nullptr, "[Config]\r\nLanguage=F\r\n"},                           // nothing to delete
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.section) + "/" + (s.key ? s.key : "(null)"));
        // Deleting something that is not there also counts as success. The assertion ends the test
        // at a failed step because later expectations build on it.
        ASSERT_TRUE(WritePrivateProfileStringA(s.section, s.key, s.value, file));
        EXPECT_EQ(readBytes(file), s.expected);
    }
    EXPECT_FALSE(WritePrivateProfileStringA(nullptr, "k", "v", file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A missing file is created by a write, but a missing folder is not.
    EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", "C:\\NoSuchFolder\\x.ini"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(ProfileTest, AReaderNeverSeesAHalfWrittenFile)
{
    const char* file = "C:\\Data\\busy.ini";
    // The filler stands before [Result] and switches between 8000 and 4000 characters, so a partly
    // written file would lack or misplace the Status line.
    std::string big(4000, 'x');
    ASSERT_TRUE(WritePrivateProfileStringA("Big", "Filler", big.c_str(), file));
    // Both sections must exist before the writer starts, or early reads would count as misses.
    ASSERT_TRUE(WritePrivateProfileStringA("Result", "Status", "ok", file));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 300 && !stop; ++i)
            WritePrivateProfileStringA("Big", "Filler", (i % 2 ? big : big + big).c_str(), file);
        stop = true;
    });
    int misses = 0;
    while (!stop) {
        char buffer[8];
        GetPrivateProfileStringA("Result", "Status", "", buffer, sizeof buffer, file);
        // The default is empty, so a missing file, section or key counts as a miss just as a wrong
        // value does.
        misses += std::string(buffer) != "ok";
    }
    // Joined before the check, since destroying a joinable std::thread ends the program.
    writer.join();
    EXPECT_EQ(misses, 0);
}

TEST_F(ProfileTest, WritersOfOneFileTakeTheirTurns)
{
    // two writers, each adding its own keys: none may overwrite the other's additions
    const char* file = "C:\\Data\\shared.ini";
    // Each write is a read, change and replace of the whole file, so two unsynchronised writers
    // would drop each other's keys. The prefixes keep the two sets of 60 keys apart.
    auto writer = [file](const std::string& prefix) {
        for (int i = 0; i < 60; ++i)
            WritePrivateProfileStringA("Keys", (prefix + std::to_string(i)).c_str(), "1", file);
    };
    std::thread first(writer, "a");
    std::thread second(writer, "b");
    first.join();
    second.join();
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < 60; ++i) {
            const std::string key = prefix + std::to_string(i);
            // The default 0 tells a lost key from a stored 1.
            EXPECT_EQ(GetPrivateProfileIntA("Keys", key.c_str(), 0, file), 1u) << key;
        }
    }
}

} // namespace
