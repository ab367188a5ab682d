// Known folders: Windows paths below the machine root, made when asked for.
#include <gtest/gtest.h>

#include "win/errors.h"
#include "win/folders.h"
#include "win/machine.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

namespace fs = std::filesystem;
using namespace win;

namespace {

// Checks that folder ids turn into Windows paths and that the matching host folders exist once
// asked for. The user name comes from an environment variable, which SetUp fixes so that the
// expected paths can be written out. The narrow, wide and std::string forms are compared with the
// same text, and hostPath leads from there to the real folder. The environment belongs to the
// whole process, so TearDown removes the name again, also after a test that changed it.
class FoldersTest : public win::testing::MachineTest {
protected:
    void SetUp() override { setenv("ZORVAK_USER_NAME", "jdoe", 1); }
    void TearDown() override { unsetenv("ZORVAK_USER_NAME"); }
};

TEST_F(FoldersTest, KnownFoldersLieBelowTheMachineRoot)
{
    struct Case {
        int csidl;
        const char* path;
    };
    // Both desktop ids share one folder, and the create flag in the last row does not change the
    // path.
    const Case cases[] = {
        {CSIDL_APPDATA, "C:\\Users\\jdoe\\AppData\\Roaming"},
        {CSIDL_LOCAL_APPDATA, "C:\\Users\\jdoe\\AppData\\Local"},
        {CSIDL_DESKTOPDIRECTORY, "C:\\Users\\jdoe\\Desktop"},
        {CSIDL_DESKTOP, "C:\\Users\\jdoe\\Desktop"},
        {CSIDL_PERSONAL, "C:\\Users\\jdoe\\Documents"},
        {CSIDL_FAVORITES, "C:\\Users\\jdoe\\Favorites"},
        {CSIDL_PROFILE, "C:\\Users\\jdoe"},
        {CSIDL_COMMON_APPDATA, "C:\\ProgramData"},
        {CSIDL_PROGRAM_FILES, "C:\\Program Files"},
        {CSIDL_PROGRAM_FILESX86, "C:\\Program Files (x86)"},
        {CSIDL_PROGRAM_FILES_COMMON, "C:\\Program Files\\Common Files"},
        {CSIDL_WINDOWS, "C:\\Windows"},
        {CSIDL_SYSTEM, "C:\\Windows\\System32"},
        {CSIDL_APPDATA | CSIDL_FLAG_CREATE, "C:\\Users\\jdoe\\AppData\\Roaming"},
    };
    for (const auto& c : cases) {
        char narrow[MAX_PATH] = {};
        ASSERT_EQ(SHGetFolderPathA(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, narrow), S_OK) << c.csidl;
        EXPECT_STREQ(narrow, c.path);
        WCHAR wide[MAX_PATH] = {};
        ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, wide), S_OK);
        EXPECT_EQ(wideToUtf8(wide), c.path);

        fs::path host = hostPath(c.path);
        EXPECT_TRUE(fs::is_directory(host)) << c.path;
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the host path begins with the machine root.
        EXPECT_EQ(host.string().rfind(machineRootPath().string(), 0), 0u) << host;
        EXPECT_EQ(knownFolder(c.csidl), c.path);
    }
    EXPECT_EQ(userTempFolder(), "C:\\Users\\jdoe\\AppData\\Local\\Temp");
    EXPECT_TRUE(fs::is_directory(hostPath(userTempFolder())));

    // Starts as "x" so that the check below can tell whether the failing call wrote to the buffer.
    char unknown[MAX_PATH] = "x";
    EXPECT_EQ(SHGetFolderPathA(nullptr, 0x00FF, nullptr, 0, unknown), E_INVALIDARG);
    EXPECT_STREQ(unknown, "");
    EXPECT_EQ(knownFolder(0x00FF), "");
}

TEST_F(FoldersTest, SystemAndWindowsDirectories)
{
    char buffer[MAX_PATH] = {};
    EXPECT_EQ(GetSystemDirectoryA(buffer, MAX_PATH), 19u);
    EXPECT_STREQ(buffer, "C:\\Windows\\System32");
    // The path has 19 characters and needs 20 with its terminator. A size of 19 is thus one short,
    // and the result counts the terminator, unlike the 19 returned on success above.
    EXPECT_EQ(GetSystemDirectoryA(buffer, 19), 20u) << "the size needed";
    WCHAR wide[MAX_PATH] = {};
    EXPECT_EQ(GetWindowsDirectoryW(wide, MAX_PATH), 10u);
    EXPECT_EQ(WString(wide), u"C:\\Windows");
}

TEST_F(FoldersTest, EachUserHasFoldersOfHisOwn)
{
    char first[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, first), S_OK);
    // Changing the name between two calls in one process shows that the user is looked up anew and
    // not remembered from the first call.
    setenv("ZORVAK_USER_NAME", "asmith", 1);
    char second[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, second), S_OK);
    EXPECT_STREQ(second, "C:\\Users\\asmith\\AppData\\Roaming");
    EXPECT_STRNE(first, second);
    char common[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common), S_OK);
    EXPECT_STREQ(common, "C:\\ProgramData");
}

} // namespace
