/*
 * Exercises the INI reader and Base64Decode through their public functions. The reader's lookup
 * tests open texts from memory through Package, which closes them at the end of its scope. Path
 * lists, locking, backups and saving need real files, so those tests use the IniFiles fixture with
 * a temporary folder for each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zorvak/ini_r.h"

namespace fs = std::filesystem;

namespace {

// Holds a key before any header, a duplicate key, a duplicate section and a last line without LF.
// The line "lonely words" is no key, but opening does not notice: the lines of [Broken] are parsed
// only when it is selected.
const char kPackage[] = "Name=before any section\n"
                        "[DUMMY]\n"
                        "; a comment line\n"
                        "ParamList = one two  \r\n"
                        "ParamList=second copy\n"
                        "Spaced key\t:\tvalue with colon\n"
                        "Empty=\n"
                        "\n"
                        "[ KRN ]  trailing text\n"
                        "SeeAllJpg=QUJD\n"
                        "IPBlockList=aGVsbG8gd29ybGQ=\n"
                        "[KRN]\n"
                        "SeeAllJpg=second section\n"
                        "[Broken]\n"
                        "Good=1\n"
                        "lonely words\n"
                        "After=2";

// open keeps the result of opening, so a test can check it. Closing is harmless when opening
// failed, as IniClose accepts null.
struct Package {
    IniPackage* p = nullptr;
    explicit Package(const std::string& text) { open = IniOpenBuffer(&p, text.data(), text.size()); }
    ~Package() { IniClose(p, false); }
    int open;
};

TEST(IniReader, ReadsSectionsAndKeysByTheirExactNames)
{
    Package ini(kPackage);
    ASSERT_EQ(ini.open, INI_OK);
    struct Case {
        const char* section;
        int selectResult;
        const char* key;
        int getResult;
        const char* value;
    } cases[] = {
        {"DUMMY", INI_OK, "ParamList", INI_OK, "one two"},            // blanks around "=", first wins
        {"DUMMY", INI_OK, "Spaced key", INI_OK, "value with colon"},  // ":" and a key with a blank
        {"DUMMY", INI_OK, "Empty", INI_OK, ""},
        {"DUMMY", INI_OK, "paramlist", INI_NOT_FOUND, nullptr},       // letter case matters
        {"DUMMY", INI_OK, "Name", INI_NOT_FOUND, nullptr},            // before the first header
        {"DUMMY", INI_OK, "a comment line", INI_NOT_FOUND, nullptr},
        {"KRN", INI_OK, "SeeAllJpg", INI_OK, "QUJD"},                 // the first [KRN] wins
        {"KRN", INI_OK, "IPBlockList", INI_OK, "aGVsbG8gd29ybGQ="},
        {"krn", INI_NOT_FOUND, nullptr, 0, nullptr},
        {"Missing", INI_NOT_FOUND, nullptr, 0, nullptr},
        {"Broken", INI_SYNTAX, "After", INI_OK, "2"},                 // still usable
    };
    // The rows run in order on one package. Repeated rows for a section take the path for an
    // already current one, and [Broken] has a single row because a second selection would answer
    // INI_OK.
    for (const auto& c : cases) {
        EXPECT_EQ(IniSelectSection(ini.p, c.section), c.selectResult) << c.section;
        if (c.key == nullptr)
            continue;
        // Filled beforehand, so that the row with an empty value passes only if the lookup really
        // wrote an empty string.
        char value[64] = "unchanged";
        EXPECT_EQ(IniGetValue(ini.p, c.key, value, sizeof value), c.getResult) << c.key;
        if (c.value != nullptr) {
            EXPECT_STREQ(value, c.value) << c.key;
        }
    }
    // Selected again because the [Broken] row has replaced the message since.
    EXPECT_EQ(IniSelectSection(ini.p, "Missing"), INI_NOT_FOUND);
    EXPECT_STREQ(IniLastMessage(ini.p), "INI: not found (Missing)");
}

TEST(IniReader, TellsAValueThatDoesNotFit)
{
    Package ini("[S]\nKey=12345\n");
    ASSERT_EQ(IniSelectSection(ini.p, "S"), INI_OK);
    // Five characters and the ending zero fit exactly; the array of 5 below is one byte short.
    char exact[6];
    EXPECT_EQ(IniGetValue(ini.p, "Key", exact, sizeof exact), INI_OK);
    EXPECT_STREQ(exact, "12345");
    char small[5];
    EXPECT_EQ(IniGetValue(ini.p, "Key", small, sizeof small), INI_TOO_LARGE);
    EXPECT_STREQ(IniLastMessage(ini.p), "INI: value too large or integer overflow (Key)");
}

TEST(IniReader, CountsMalformedHeadersAndNeedsASection)
{
    // Both bad headers are counted at opening, but their lines stay within [ok], whose own parsing
    // skips them without an error. Hence INI_SYNTAX here and INI_OK from the selection below.
    Package ini("[ok]\nA=1\n[bad header\n[]\n");
    EXPECT_EQ(ini.open, INI_SYNTAX);
    char value[8];
    EXPECT_EQ(IniGetValue(ini.p, "A", value, sizeof value), INI_NO_SECTION);
    EXPECT_STREQ(IniLastMessage(ini.p), "INI: no current section");
    EXPECT_EQ(IniSelectSection(ini.p, "ok"), INI_OK);
    EXPECT_EQ(IniGetValue(ini.p, "A", value, sizeof value), INI_OK);
    EXPECT_EQ(IniSelectSection(nullptr, "ok"), INI_NOT_OPEN);
}

class IniFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep test programs running at the same time out of each
        // other's folders.
        folder = fs::temp_directory_path() /
                 ("ini_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    std::string write(const std::string& name, const std::string& text)
    {
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the path is returned. Binary mode keeps the line ends as given.
        std::ofstream(folder / name, std::ios::binary) << text;
        return (folder / name).string();
    }
    fs::path folder;
};

TEST_F(IniFiles, OpensTheFirstReadableFileOfThePathList)
{
    std::string second = write("second.ini", "[S]\nKey=from file\n");
    std::string list = (folder / "missing.ini").string() + ";" + second;
    IniPackage* p = nullptr;
    ASSERT_EQ(IniOpen(&p, list.c_str(), nullptr, 0, false), INI_OK);
    ASSERT_EQ(IniSelectSection(p, "S"), INI_OK);
    char value[32];
    ASSERT_EQ(IniGetValue(p, "Key", value, sizeof value), INI_OK);
    EXPECT_STREQ(value, "from file");
    // Asking to save has no effect here because the package was not changed.
    EXPECT_EQ(IniClose(p, true), INI_OK);

    std::string none = (folder / "a.ini").string() + ";" + (folder / "b.ini").string();
    EXPECT_EQ(IniOpen(&p, none.c_str(), nullptr, 0, false), INI_SYSTEM);
    // p still held the closed package's address before the call, so this shows that IniOpen resets
    // it on failure.
    EXPECT_EQ(p, nullptr);
}

TEST_F(IniFiles, HoldsTheFileLockedWhileOpen)
{
    std::string path = write("locked.ini", "[S]\nKey=1\n");
    IniPackage* p = nullptr;
    ASSERT_EQ(IniOpen(&p, path.c_str(), nullptr, 0, true), INI_OK);
    auto lockedByOther = [&] {
        // Record locks belong to a process and do not conflict within it, so only another process
        // can see this one. A forked child does not inherit the lock.
        pid_t child = ::fork();
        if (child == 0) {
            int fd = ::open(path.c_str(), O_RDWR);
            struct flock range{};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            // The file is 10 bytes long and the lock starts at its end, so byte 10 is the first
            // one locked.
            range.l_start = 10;
            range.l_len = 1;
            ::_exit(::fcntl(fd, F_SETLK, &range) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // The child exits with 1 when its lock was refused; _exit keeps it from running the test
        // program's own cleanup.
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    };
    EXPECT_TRUE(lockedByOther());
    IniClose(p, false);
    EXPECT_FALSE(lockedByOther());
}

TEST_F(IniFiles, SavingKeepsNumberedBackups)
{
    std::string path = write("saved.ini", "version 0");
    // Each round backs up "version i-1" before writing "version i". After round 12, backup k holds
    // version 12-k: ".1" has 11 and ".10" has 2, while versions 0 and 1 have been dropped.
    for (int i = 1; i <= 12; ++i) {
        write("saved.ini.tmp", "");
        ASSERT_EQ(IniRotateBackups(path.c_str(), 0, 10, true), 0);
        write("saved.ini", "version " + std::to_string(i));
    }
    auto read = [&](const std::string& name) {
        std::ifstream in(folder / name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(read("saved.ini"), "version 12");
    EXPECT_EQ(read("saved.ini.1"), "version 11");
    EXPECT_EQ(read("saved.ini.10"), "version 2");
    EXPECT_FALSE(fs::exists(folder / "saved.ini.11"));
}

TEST_F(IniFiles, SaveWritesThePackageBackThroughABackup)
{
    const std::string original = "top line\n[A]\nK=1\r\n[B]\nX=2";
    std::string path = write("back.ini", original);
    IniPackage* p = nullptr;
    ASSERT_EQ(IniOpen(&p, path.c_str(), nullptr, 0, false), INI_OK);
    // Selecting A parses it, so the save rewrites its lines and drops the CR, while B is copied
    // from the text and still ends without LF.
    ASSERT_EQ(IniSelectSection(p, "A"), INI_OK);
    EXPECT_EQ(IniSave(p), INI_OK);
    IniClose(p, false);
    auto read = [&](const std::string& name) {
        std::ifstream in(folder / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // the parsed section is written line by line, the others and the lines before them unchanged
    EXPECT_EQ(read("back.ini"), "top line\n[A]\nK=1\n[B]\nX=2");
    EXPECT_EQ(read("back.ini.1"), original);
    EXPECT_FALSE(fs::exists(folder / "back.ini.tmp"));
}

TEST(IniBase64, DecodesOneLineIntoAZeroEndedBuffer)
{
    struct Case {
        const char* text;
        int ok;
        std::string data;
    } cases[] = {
        {"aGVsbG8gd29ybGQ=", 1, "hello world"},
        {"QUJD", 1, "ABC"},
        {"", 0, ""},
        {"****", 0, ""},
    };
    // Failed rows must leave out null, which free() accepts, so both kinds of row share the
    // cleanup.
    for (const auto& c : cases) {
        unsigned char* out = nullptr;
        std::size_t length = 0;
        EXPECT_EQ(Base64Decode(c.text, &out, &length), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.data);
            EXPECT_EQ(out[length], 0);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        std::free(out);
    }
}

} // namespace
