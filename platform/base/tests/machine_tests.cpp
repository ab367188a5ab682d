#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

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

// Off a private machine, the environment decides nothing: elevation is being root, and the
// machine's state is in root's folder, apart from the user's.
TEST_F(MachinePaths, InstalledMachineTakesNoFactsFromTheEnvironment)
{
    const std::string root = machineRootPath().string();
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::optional<std::string> previousState = state ? std::optional<std::string>(state) : std::nullopt;
    unsetenv("ZORVAK_MACHINE_ROOT");
    unsetenv("ZORVAK_MACHINE_STATE_DIR");
    setenv("XDG_STATE_HOME", (machineRootPath() / "home-state").c_str(), 1);
    EXPECT_FALSE(privateMachine());
    EXPECT_EQ(machineStateRoot(), std::filesystem::path(ZORVAK_MACHINE_STATE_DIR));
    EXPECT_EQ(machineRoot(), machineRootPath() / "home-state" / "zorvak" / "machine");
    const struct {
        const char* elevated;
        const char* virtualization;
    } cases[] = {{"1", "0"}, {"0", "1"}, {"1", "1"}, {nullptr, "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ZORVAK_ELEVATED=") + (c.elevated ? c.elevated : "(unset)"));
        if (c.elevated)
            setenv("ZORVAK_ELEVATED", c.elevated, 1);
        else
            unsetenv("ZORVAK_ELEVATED");
        setenv("ZORVAK_VIRTUALIZATION", c.virtualization, 1);
        EXPECT_EQ(machineFacts().elevated, geteuid() == 0);
        EXPECT_FALSE(machineFacts().virtualization);
    }
    unsetenv("ZORVAK_ELEVATED");
    unsetenv("ZORVAK_VIRTUALIZATION");
    if (previousState)
        setenv("XDG_STATE_HOME", previousState->c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
    setenv("ZORVAK_MACHINE_ROOT", root.c_str(), 1);
    EXPECT_TRUE(privateMachine());
    EXPECT_EQ(machineStateRoot(), machineRoot()) << "a private machine keeps both parts below its root";
}
