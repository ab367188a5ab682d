// The resource compiler refuses scripts it cannot compile faithfully.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

#include "win/testing/private_machine.h"

namespace fs = std::filesystem;

namespace {

// Runs the resource compiler as a separate process on small scripts and judges it by its exit
// code. Each call of compile() writes the script beside one real bitmap and one file that only
// claims to be one, so that scripts can name both without a folder. The path of the generated
// source stays in m_output, which a test may read after a successful run.
class ResourceCompilerTest : public win::testing::MachineTest {
protected:
    /// Runs the compiler on a script; its exit code.
    int compile(const std::string& script)
    {
        fs::path dir = machineRootPath() / "rc";
        fs::create_directories(dir);
        fs::copy_file(fs::path(ZORVAK_TEST_DATA) / "card24.bmp", dir / "card24.bmp", fs::copy_options::overwrite_existing);
        std::ofstream(dir / "notbmp.bmp") << "not a bitmap at all, long enough to be read";
        std::ofstream(dir / "script.rc") << script;
        m_output = dir / "out.cpp";
        // A source left by an earlier call in the same test must not pass for the result of this
        // one.
        fs::remove(m_output);
        std::string command = std::string("'") + ZORVAK_RC + "' -o '" + m_output.string() + "' '" +
                              (dir / "script.rc").string() + "' 2>/dev/null";
        int status = std::system(command.c_str());
        // system() gives a wait status, which has to be unpacked to get the exit code. Exit codes
        // run from 0 to 255, so -1 cannot be confused with one.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path m_output;
};

TEST_F(ResourceCompilerTest, BadScriptsFailTheBuild)
{
    // The real bitmap exists, so the scripts naming it fail for another reason: a repeated number,
    // a type that takes no file, or 70000, which is above the 16-bit limit of 65535.
    const char* bad[] = {
        "101 BITMAP \"missing.bmp\"\n",
        "101 BITMAP \"notbmp.bmp\"\n",
        "101 BITMAP \"card24.bmp\"\n101 BITMAP \"card24.bmp\"\n",
        "STRINGTABLE BEGIN 1 \"a\" 1 \"b\" END\n",
        "STRINGTABLE BEGIN 1 \"unterminated END\n",
        "1 DIALOG \"card24.bmp\"\n",
        "70000 RCDATA \"card24.bmp\"\n",
        "1 VERSIONINFO FILEVERSION 1,2 NOSUCH 3 BEGIN END\n",
        "/* never closed\n",
    };
    for (const char* script : bad) {
        EXPECT_NE(compile(script), 0) << script;
    }
}

TEST_F(ResourceCompilerTest, GoodScriptGivesASource)
{
    ASSERT_EQ(compile("// comment\n#define X 1\n101 BITMAP \"card24.bmp\"\nSTRINGTABLE { 1, \"a\" }\n"
                      "1 VERSIONINFO FILEVERSION 1,2,3,4 FILEFLAGS VS_FF_DEBUG|VS_FF_PRERELEASE BEGIN END\n"),
              0);
    std::ifstream in(m_output);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("section(\"zorvak_rsrc\")"), std::string::npos);

    // A byte order mark, CR LF line ends and numbers named by #define.
    EXPECT_EQ(compile("\xEF\xBB\xBF#define IDR_BLOB 0x20\r\nIDR_BLOB RCDATA \"card24.bmp\"\r\n"), 0);
    // A name without a #define stays a name.
    EXPECT_EQ(compile("IDR_UNDEFINED RCDATA \"card24.bmp\"\n"), 0);
}

} // namespace
