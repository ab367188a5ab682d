// Programs installed by the system's package manager, checked against this machine's own
// package database: system programs count, copies and lists outside root's folders do not.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "installed_program.h"
#include "win/testing/private_machine.h"

namespace fs = std::filesystem;

namespace {

class InstalledProgramTest : public win::testing::MachineTest {};

TEST_F(InstalledProgramTest, SystemProgramsAndTheirCopies)
{
    // A copy of a system program in a folder of the user (the private machine lies below one).
    const fs::path home = machineRootPath() / "home" / "user";
    fs::create_directories(home);
    fs::copy_file("/usr/bin/dash", home / "dash");
    fs::copy_file("/usr/bin/dash", home / "chromium");

    struct Case {
        fs::path program;
        bool rootOnly;
        std::string package;
    } cases[] = {
        {"/usr/bin/dash", true, "dash"},            // listed as "/bin/dash" on a merged-/usr system
        {"/bin/sh", true, "dash"},                  // a link to it
        {"/var/lib/dpkg/status", true, ""},         // root's file, listed by no package
        {home / "dash", false, ""},
        {home / "chromium", false, ""},
        {home / "missing", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(installed::isRootOnly(c.program), c.rootOnly);
        EXPECT_EQ(installed::installingPackage(c.program), c.package);
    }
}

TEST_F(InstalledProgramTest, ListsOutsideRootsFoldersDoNotCount)
{
    const fs::path lists = machineRootPath() / "info";
    fs::create_directories(lists);
    std::ofstream(lists / "dash.list") << "/.\n/bin\n/bin/dash\n";
    EXPECT_EQ(installed::listingPackage("/usr/bin/dash", lists), "");
    EXPECT_EQ(installed::listingPackage("/usr/bin/dash"), "dash");
    // A line that only begins with the path is not the path.
    EXPECT_EQ(installed::listingPackage("/usr/bin/da"), "");
}

TEST_F(InstalledProgramTest, DebiansChromiumIsInstalledByItsPackage)
{
    const fs::path chromium = "/usr/lib/chromium/chromium";
    if (!fs::exists(chromium))
        GTEST_SKIP() << "Debian's chromium is not installed";
    EXPECT_EQ(installed::installingPackage(chromium), "chromium");
}

} // namespace
