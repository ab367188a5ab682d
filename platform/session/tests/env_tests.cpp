// The environment without regard to case, its machine answers, expansion and temporary files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "win/env.h"
#include "win/errors.h"
#include "win/folders.h"
#include "win/machine.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

namespace fs = std::filesystem;
using namespace win;

namespace {

// Gives each test a fixed user and an environment without the variables under test, so that
// expected paths such as C:\Users\jdoe hold on any host.
class EnvTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        setenv("ZORVAK_USER_NAME", "jdoe", 1);
        // Windows names the host might carry; the machine answers for them in these tests.
        for (const char* v : {"APPDATA", "TEMP", "TMP", "temp", "tmp", "USERPROFILE", "windir", "ZorvakTestVar",
                              "ZORVAKTESTVAR", "zorvaktestvar"})
            unsetenv(v);
    }
    void TearDown() override { unsetenv("ZORVAK_USER_NAME"); }

    // Builds the string from the returned length, so values must fit in 512 bytes with their null;
    // for a longer one the result would be the size needed. A missing variable and an empty one
    // both give "".
    static std::string get(const char* name)
    {
        char buffer[512] = {};
        DWORD n = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
        return std::string(buffer, n);
    }
};

TEST_F(EnvTest, NamesCompareWithoutRegardToCase)
{
    ASSERT_TRUE(SetEnvironmentVariableA("ZorvakTestVar", "one"));
    EXPECT_EQ(get("ZORVAKTESTVAR"), "one");
    EXPECT_EQ(get("zorvaktestvar"), "one");

    // Setting under another case changes the one variable and keeps its spelling.
    ASSERT_TRUE(SetEnvironmentVariableA("ZORVAKTESTVAR", "two"));
    // std::getenv respects case and looks at the host's environment, so it shows which spelling is
    // really stored there.
    ASSERT_NE(std::getenv("ZorvakTestVar"), nullptr);
    EXPECT_STREQ(std::getenv("ZorvakTestVar"), "two");
    EXPECT_EQ(std::getenv("ZORVAKTESTVAR"), nullptr);

    // Two spellings set by the host become one when set through us.
    setenv("zorvaktestvar", "host", 1);
    // At this point ZorvakTestVar holds "two" and zorvaktestvar holds "host"; one call through the
    // wide form must leave a single variable.
    ASSERT_TRUE(SetEnvironmentVariableW(u"ZorvakTestVar", u"Caf\u00E9"));
    EXPECT_EQ(std::getenv("zorvaktestvar"), nullptr);
    EXPECT_EQ(get("ZORVAKTESTVAR"), "Caf\xE9") << "ANSI is Windows-1252";
    WCHAR wide[16] = {};
    // The length counts characters without the null: C, a, f and é make 4.
    EXPECT_EQ(GetEnvironmentVariableW(u"zorvakTESTvar", wide, 16), 4u);
    EXPECT_EQ(WString(wide), u"Caf\u00E9");

    // A null value deletes the variable, here under yet another spelling.
    ASSERT_TRUE(SetEnvironmentVariableA("zorvakTestVAR", nullptr));
    // Cleared so that an error code left by an earlier call cannot satisfy the check below.
    SetLastError(0);
    char buffer[8] = "x";
    EXPECT_EQ(GetEnvironmentVariableA("ZorvakTestVar", buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

    // A name can be neither empty nor contain "=", which separates name from value in an
    // environment block.
    for (const char* bad : {"", "A=B"}) {
        SetLastError(0);
        EXPECT_FALSE(SetEnvironmentVariableA(bad, "v")) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(EnvTest, SizeRules)
{
    ASSERT_TRUE(SetEnvironmentVariableA("ZorvakTestVar", "abcdef"));
    struct Case {
        DWORD size;
        DWORD result;
        const char* buffer;
    };
    // "abcdef" needs 7 characters with its null. Size 7 succeeds and returns 6; size 6 returns 7
    // and must not touch the buffer.
    for (const Case c : {Case{16, 6, "abcdef"}, Case{7, 6, "abcdef"}, Case{6, 7, "untouched"}, Case{0, 7, "untouched"}}) {
        char buffer[16] = "untouched";
        EXPECT_EQ(GetEnvironmentVariableA("ZorvakTestVar", buffer, c.size), c.result) << c.size;
        EXPECT_STREQ(buffer, c.buffer);
    }
    EXPECT_EQ(GetEnvironmentVariableA("ZorvakTestVar", nullptr, 0), 7u);

    ASSERT_TRUE(SetEnvironmentVariableA("ZorvakTestVar", ""));
    char buffer[4] = "x";
    // Both an empty value and a missing variable return 0, so only the last error tells them
    // apart. The odd starting value proves that the call really resets it.
    SetLastError(1234);
    EXPECT_EQ(GetEnvironmentVariableA("ZorvakTestVar", buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "an empty value exists";
    EXPECT_STREQ(buffer, "");
}

// None of these values is set by the test, so they must be derived from the user name and the
// fixed folders.
TEST_F(EnvTest, WindowsVariablesComeFromTheMachine)
{
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"APPDATA", "C:\\Users\\jdoe\\AppData\\Roaming"},
        {"appdata", "C:\\Users\\jdoe\\AppData\\Roaming"},
        {"LOCALAPPDATA", "C:\\Users\\jdoe\\AppData\\Local"},
        {"temp", "C:\\Users\\jdoe\\AppData\\Local\\Temp"},
        {"TMP", "C:\\Users\\jdoe\\AppData\\Local\\Temp"},
        {"USERPROFILE", "C:\\Users\\jdoe"},
        {"ProgramData", "C:\\ProgramData"},
        {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
        {"windir", "C:\\Windows"},
        {"SystemRoot", "C:\\Windows"},
        {"USERNAME", "jdoe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get(c.name), c.value) << c.name;
    // The temporary folder has to exist on the host too, not just have a name.
    EXPECT_TRUE(fs::is_directory(hostPath("C:\\Users\\jdoe\\AppData\\Local\\Temp")));

    ASSERT_TRUE(SetEnvironmentVariableA("AppData", "D:\\Roaming"));
    EXPECT_EQ(get("APPDATA"), "D:\\Roaming") << "a set variable wins";
    // Deleting the override must bring the derived value back, not leave the variable missing.
    SetEnvironmentVariableA("AppData", nullptr);
    EXPECT_EQ(get("APPDATA"), "C:\\Users\\jdoe\\AppData\\Roaming");
}

TEST_F(EnvTest, ExpandEnvironmentStringsTable)
{
    ASSERT_TRUE(SetEnvironmentVariableA("ZV_A", "alpha"));
    ASSERT_TRUE(SetEnvironmentVariableA("ZV_EMPTY", ""));
    struct Case {
        const char* source;
        std::string expected;
    };
    // An unknown name stays as written, and its closing percent sign is used up with it. In
    // "%NO_SUCH_VAR%ZV_A%" that leaves ZV_A with a single sign, so it stays literal, while the
    // doubled sign in "%NO_SUCH_VAR%%ZV_A%" opens a new name and gives "alpha".
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"%ZV_A%", "alpha"},
        {"x%zv_a%y", "xalphay"},
        {"%ZV_A%%ZV_A%", "alphaalpha"},
        {"%NO_SUCH_VAR%", "%NO_SUCH_VAR%"},
        {"%NO_SUCH_VAR%ZV_A%", "%NO_SUCH_VAR%ZV_A%"},
        {"%NO_SUCH_VAR%%ZV_A%", "%NO_SUCH_VAR%alpha"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"a%ZV_A", "a%ZV_A"},
        {"%ZV_EMPTY%x", "x"},
        {"%APPDATA%\\Zorvak Services", "C:\\Users\\jdoe\\AppData\\Roaming\\Zorvak Services"},
        {"%SystemRoot%\\System32\\SCardSvr.dll", "C:\\Windows\\System32\\SCardSvr.dll"},
    };
    for (const auto& c : cases) {
        // Asking with no buffer gives the size including the null, and the next call must succeed
        // with exactly that much room.
        DWORD needed = ExpandEnvironmentStringsA(c.source, nullptr, 0);
        EXPECT_EQ(needed, c.expected.size() + 1) << c.source;
        std::vector<char> exact(needed, 'x');
        EXPECT_EQ(ExpandEnvironmentStringsA(c.source, exact.data(), needed), needed);
        EXPECT_EQ(std::string(exact.data()), c.expected) << c.source;

        WString wideSource = utf8ToWide(c.source);
        // The spare room shows that the result is the size used, not the size offered.
        std::vector<WCHAR> wide(needed + 4, u'x');
        EXPECT_EQ(ExpandEnvironmentStringsW(wideSource.c_str(), wide.data(), needed + 4), needed);
        EXPECT_EQ(wideToUtf8(wide.data()), c.expected);
    }
    // Too small: the size needed, nothing written.
    char small[4] = "abc";
    EXPECT_EQ(ExpandEnvironmentStringsA("%ZV_A%", small, 5), 6u);
    EXPECT_STREQ(small, "abc");

    // The in-place form of the shell.
    char inPlace[16] = "%ZV_A%\\x";
    // The low word is the length without the null, 7 for "alpha\x", and the high word tells
    // whether the substitution was done.
    EXPECT_EQ(DoEnvironmentSubstA(inPlace, sizeof(inPlace)), MAKELONG(7, TRUE));
    EXPECT_STREQ(inPlace, "alpha\\x");
    char tight[8] = "%ZV_A%x";
    // "alphax" needs 7 characters with its null, so a size of 6 fails, and the low word then
    // repeats the size passed in.
    EXPECT_EQ(DoEnvironmentSubstA(tight, 6), MAKELONG(6, FALSE));
    EXPECT_STREQ(tight, "%ZV_A%x") << "left as it was";
    WCHAR wide[16] = u"[%zv_a%]";
    EXPECT_EQ(DoEnvironmentSubstW(wide, 16), MAKELONG(7, TRUE));
    EXPECT_EQ(WString(wide), u"[alpha]");
}

TEST_F(EnvTest, TempPath)
{
    char path[MAX_PATH] = {};
    DWORD n = GetTempPathA(MAX_PATH, path);
    EXPECT_STREQ(path, "C:\\Users\\jdoe\\AppData\\Local\\Temp\\");
    EXPECT_EQ(n, std::strlen(path));
    EXPECT_TRUE(fs::is_directory(hostPath(path)));

    char small[8] = "x";
    // A short buffer gives the length plus one for the null, whereas success gave the length
    // alone.
    EXPECT_EQ(GetTempPathA(sizeof(small), small), n + 1);
    EXPECT_STREQ(small, "x");

    struct Case {
        const char* tmp;
        const char* temp;
        const char* expected;
    };
    // TMP wins over TEMP, a closing backslash is added only where it is missing, and a host path
    // is shown under drive Z.
    const Case cases[] = {
        {"C:\\Work\\tmp", nullptr, "C:\\Work\\tmp\\"},
        {nullptr, "D:\\T\\", "D:\\T\\"},
        {"C:\\A", "C:\\B", "C:\\A\\"},
        {"/var/tmp/x", nullptr, "Z:\\var\\tmp\\x\\"},
    };
    for (const auto& c : cases) {
        // A null entry deletes the variable, which also clears what the previous case set.
        SetEnvironmentVariableA("TMP", c.tmp);
        SetEnvironmentVariableA("TEMP", c.temp);
        WCHAR wide[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, wide);
        EXPECT_EQ(wideToUtf8(wide), c.expected);
    }
}

TEST_F(EnvTest, TempFileNamesAreUniqueAndCreatedExclusively)
{
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    std::set<std::string> names;
    // Only the first three letters of the prefix "hlpage" appear in the name, followed by one to
    // four upper-case hex digits.
    const std::regex shape(R"(C:\\Users\\jdoe\\AppData\\Local\\Temp\\hlp[0-9A-F]{1,4}\.tmp)");
    for (int i = 0; i < 40; ++i) {
        char name[MAX_PATH] = {};
        UINT number = GetTempFileNameA(folder, "hlpage", 0, name);
        ASSERT_NE(number, 0u);
        EXPECT_TRUE(std::regex_match(name, shape)) << name;
        // insert reports false for a name seen before, so a repeated name fails the test.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_TRUE(fs::is_regular_file(hostPath(name)));
        EXPECT_EQ(fs::file_size(hostPath(name)), 0u);
    }

    // Threads asking at once never get the same file.
    std::vector<std::thread> threads;
    // Sized before the threads start and given one list per thread, so the threads need no lock
    // and no list moves while they run.
    std::vector<std::vector<std::string>> perThread(6);
    // The index is captured by value; by reference, a thread could see the loop's later values and
    // write to another thread's list.
    for (std::size_t t = 0; t < perThread.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                WCHAR name[MAX_PATH] = {};
                if (GetTempFileNameW(u"C:\\Users\\jdoe\\AppData\\Local\\Temp", u"thr", 0, name))
                    perThread[t].push_back(wideToUtf8(name));
            }
        });
    for (auto& t : threads)
        t.join();
    std::set<std::string> threaded;
    for (const auto& list : perThread) {
        // A failed call adds nothing to its list, so failures inside the threads show up here as a
        // count below 30.
        EXPECT_EQ(list.size(), 30u);
        for (const auto& n : list)
            EXPECT_TRUE(threaded.insert(n).second) << n;
    }
}

TEST_F(EnvTest, TempFileNameNeverTakesAnExistingFile)
{
    // Every number but one is taken by a file with contents: the free one is found, and after
    // it every call fails rather than reuse a file.
    fs::path host = hostPath("C:\\Full");
    fs::create_directories(host);
    // Starts at 1 because a number of 0 asks the function to choose one itself, which leaves 1 to
    // 0xFFFF as the candidates.
    for (unsigned n = 1; n <= 0xFFFF; ++n) {
        if (n == 0x1234)
            continue;
        char name[32];
        std::snprintf(name, sizeof(name), "ful%X.tmp", n);
        // O_EXCL makes the setup fail if the file is already there, and the contents written next
        // would reveal a later truncation.
        int fd = ::open((host / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "keep", 4), 4);
        ::close(fd);
    }
    char name[MAX_PATH] = {};
    // The search has to reach the single gap at 0x1234 wherever it starts, and "full" is shortened
    // to "ful" to match the files above.
    EXPECT_EQ(GetTempFileNameA("C:\\Full", "full", 0, name), 0x1234u);
    EXPECT_STREQ(name, "C:\\Full\\ful1234.tmp");
    SetLastError(0);
    // The previous call created the file for 0x1234, so no number is left. The closing backslash
    // must not lead to a different folder.
    EXPECT_EQ(GetTempFileNameA("C:\\Full\\", "ful", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // Samples both ends of the range and the two neighbours of the gap.
    for (unsigned n : {1u, 0x1233u, 0x1235u, 0xFFFFu})
    {
        char file[32];
        std::snprintf(file, sizeof(file), "ful%X.tmp", n);
        std::ifstream in(host / file);
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, "keep") << file;
    }
}

TEST_F(EnvTest, TempFileNameWithAGivenNumberOrAMissingFolder)
{
    char name[MAX_PATH] = {};
    // A number other than 0 is used as given: no search takes place, no file is made, and the
    // folder need not exist.
    EXPECT_EQ(GetTempFileNameA("C:\\Nowhere", "abc", 0x1A2B, name), 0x1A2Bu);
    EXPECT_STREQ(name, "C:\\Nowhere\\abc1A2B.tmp");
    EXPECT_FALSE(fs::exists(hostPath(name))) << "only the name is formed";

    SetLastError(0);
    // With 0 a file has to be created, so the same missing folder is now an error.
    EXPECT_EQ(GetTempFileNameA("C:\\Nowhere", "abc", 0, name), 0u);
    EXPECT_EQ(GetLastError(), 267u); // ERROR_DIRECTORY

    // The folder alone has 253 characters. A backslash, "abc", at least one digit and ".tmp" add
    // 9, and 262 exceeds the 259 that MAX_PATH leaves beside the null.
    std::string longFolder = "C:\\" + std::string(250, 'd');
    // The folder really exists, so the failure below can only come from the length.
    fs::create_directories(hostPath(longFolder));
    SetLastError(0);
    EXPECT_EQ(GetTempFileNameA(longFolder.c_str(), "abc", 0, name), 0u);
    EXPECT_EQ(GetLastError(), 111u); // ERROR_BUFFER_OVERFLOW
    EXPECT_TRUE(fs::is_empty(hostPath(longFolder))) << "no file made for a name that does not fit";
}

} // namespace
