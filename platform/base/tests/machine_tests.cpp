#include <gtest/gtest.h>

#include "win/machine.h"
#include "win/testing/private_machine.h"

using namespace win;

class MachinePaths : public win::testing::MachineTest {};

TEST_F(MachinePaths, WindowsPathsMapOntoTheMachineRoot)
{
    const auto root = machineRootPath();
    struct Case {
        const char* windows;
        std::filesystem::path host;
    } cases[] = {
        {"C:\\Logs\\zorsccsp261216.log", root / "drive_c/Logs/zorsccsp261216.log"},
        {"c:/Logs/a.log", root / "drive_c/Logs/a.log"},
        {"D:\\", root / "drive_d"},
        {"\\ProgramData\\Zorvak", root / "drive_c/ProgramData/Zorvak"},
        {"Z:\\tmp\\x", "/tmp/x"},
        {"/var/tmp/file", "/var/tmp/file"},
        {"sub\\file.txt", "sub/file.txt"},
        {"\\\\?\\C:\\long", root / "drive_c/long"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(hostPath(c.windows), c.host);
    }
}

TEST_F(MachinePaths, HostPathsShowTheirWindowsForm)
{
    const auto root = machineRootPath();
    EXPECT_EQ(windowsPath(root / "drive_c/Program Files/Zorvak/x.dll"), "C:\\Program Files\\Zorvak\\x.dll");
    EXPECT_EQ(windowsPath(root / "drive_c"), "C:\\");
    EXPECT_EQ(windowsPath("/usr/lib/x.so"), "Z:\\usr\\lib\\x.so");
    EXPECT_EQ(windowsPath("a/b"), "a\\b");
    EXPECT_EQ(hostPath(windowsPath(root / "drive_e/data")), root / "drive_e/data");
}

TEST_F(MachinePaths, RootComesFromTheEnvironment)
{
    EXPECT_EQ(machineRoot(), machineRootPath());
    EXPECT_TRUE(std::filesystem::is_directory(machineRoot()));
}

TEST_F(MachinePaths, FactsFromEnvironmentAndOverride)
{
    setenv("ZORVAK_ELEVATED", "0", 1);
    setenv("ZORVAK_VIRTUALIZATION", "1", 1);
    EXPECT_FALSE(machineFacts().elevated);
    EXPECT_TRUE(machineFacts().virtualization);
    setMachineFacts(MachineFacts{true, false});
    EXPECT_TRUE(machineFacts().elevated);
    setMachineFacts(std::nullopt);
    EXPECT_FALSE(machineFacts().elevated);
    unsetenv("ZORVAK_ELEVATED");
    unsetenv("ZORVAK_VIRTUALIZATION");
    EXPECT_TRUE(machineFacts().elevated);
    EXPECT_FALSE(machineFacts().virtualization);
}
