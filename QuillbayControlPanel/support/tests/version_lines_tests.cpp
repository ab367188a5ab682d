// Version lines of the installed editions and texts of version resources.
#include <gtest/gtest.h>

#include "machine_text.h"

#include <filesystem>
#include <cstring>
#include <fstream>

#include "version_lines.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

using namespace quillbay;

namespace {

// Checks the version line put together from the registry and the texts read from version
// resources. The registry cases store values through setSuiteText in the 64-bit or 32-bit view,
// then hand the line from SetupVersionLine to AppendBuildNumber, which runs only when there is a
// line to extend. The resource cases read ROOTDROP for real texts, and other files or names for
// the failure code and its fallback text.
void setSuiteText(win::REGSAM view, const char* name, const char* value)
{
    quillbay::testing::setMachineText("Software\\Zorvak\\KRN", name, value, view);
}

class VersionLines : public win::testing::MachineTest {};

TEST_F(VersionLines, SetupVersionInEachRegistryView)
{
    struct Case {
        const char* v64;
        const char* v32;
        const char* build64;
        const char* build32;
        std::optional<std::string> line;
    };
    // Differing versions are listed one by one, equal ones share "64/32-bit". With builds 5 and 4
    // the line ends in the 64-bit view's 5, and a build of 99 held by the 32-bit view alone is not
    // shown.
    const Case cases[] = {
        {"7.0.1", nullptr, "123", nullptr, "Version: 7.0.1 (64-bit) - Zorvak 123"},
        {nullptr, "6.2", nullptr, "99", "Version: 6.2 (32-bit) - Zorvak"},
        {"7.0.1", "7.0.1", nullptr, nullptr, "Version: 7.0.1 (64/32-bit) - Zorvak"},
        {"7.0.1", "6.9", "5", "4", "Version: 7.0.1 (64-bit), 6.9 (32-bit) - Zorvak 5"},
        {nullptr, nullptr, "5", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.value_or("(none)"));
        // The rows share one registry, so a value left by the row before would make a null field
        // look installed.
        win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak");
        win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Zorvak");
        if (c.v64)
            setSuiteText(win::KEY_WOW64_64KEY, "Setup version", c.v64);
        if (c.v32)
            setSuiteText(win::KEY_WOW64_32KEY, "Setup version", c.v32);
        if (c.build64)
            setSuiteText(win::KEY_WOW64_64KEY, "Build number", c.build64);
        if (c.build32)
            setSuiteText(win::KEY_WOW64_32KEY, "Build number", c.build32);
        auto line = SetupVersionLine("Version:", "Setup version", "Zorvak");
        // The last row has a build number but no version, so the line stays empty and nothing is
        // appended.
        if (line)
            line = AppendBuildNumber(*line, "Build number");
        EXPECT_EQ(line, c.line);
    }
}

TEST_F(VersionLines, VersionResourceTexts)
{
    std::string text = "stale";
    EXPECT_EQ(ReadVersionString(ROOTDROP, "FileVersion", &text), 0);
    EXPECT_EQ(text, "1.0.0.0");
    EXPECT_EQ(ReadVersionString(ROOTDROP, "CompanyName", &text), 0);
    EXPECT_EQ(text, "Zorvak");

    const std::filesystem::path plain = machineRootPath() / "plain.bin";
    std::ofstream(plain) << "no resources here";
    struct Case {
        const char* file;
        const char* name;
        int code;
    };
    const Case cases[] = {
        {ROOTDROP, "NoSuchValue", -1},
        {plain.c_str(), "FileVersion", -1},
        {"/no/such/file", "FileVersion", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.name);
        // The old text shows that a failed read overwrites the output with "NA".
        text = "stale";
        EXPECT_EQ(ReadVersionString(c.file, c.name, &text), c.code);
        EXPECT_EQ(text, "NA");
    }
    EXPECT_EQ(ReadVersionString(ROOTDROP, "FileVersion", nullptr), -3);
}

} // namespace
