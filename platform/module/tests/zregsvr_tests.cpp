// zregsvr: regsvr32's exit codes and messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "win/testing/private_machine.h"

namespace {

// Runs the zregsvr program through the shell once per table row and compares its exit code and
// printed text with what the row expects.
struct Outcome {
    int exitCode;
    std::string output;
};

// Arguments reach the shell as given, so callers quote paths themselves; stderr is merged so that
// messages on either stream are captured.
Outcome zregsvr(const std::string& arguments)
{
    const std::string command = std::string("'") + ZREGSVR + "' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    // A line longer than the buffer arrives in pieces that are joined here.
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pipe ? pclose(pipe) : -1;
    // WEXITSTATUS is meaningful only after a normal exit; anything else becomes -1, which no row
    // expects.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

using ZregsvrTest = win::testing::MachineTest; // the program runs on the test's private machine

TEST_F(ZregsvrTest, ExitCodesAndMessagesAsRegsvr32)
{
    const std::string registration = std::string("'") + ZORVAK_TEST_REGISTRATION + "'";
    const std::string plain = std::string("'") + ZORVAK_TEST_PLAIN + "'";
    struct Case {
        std::string arguments;
        int exitCode;
        const char* says; // a part of the output; empty: no output at all
    };
    // The last row shows that switches ignore case and that silence hides the message but keeps
    // exit code 5.
    const Case cases[] = {
        {"", 1, "Usage: zregsvr"},
        {"/u /s", 1, "Usage: zregsvr"},
        {"-x " + registration, 1, "Usage: zregsvr"},
        {"/nonexistent/libnothing.so", 3, "failed to load"},
        {plain, 4, "entry-point DllRegisterServer was not found"},
        {registration, 0, "DllRegisterServer in "},
        {"/s " + registration, 0, ""},
        {"/u " + registration, 5, "call to DllUnregisterServer failed with error code 0x80070005"},
        {"/S /U " + registration, 5, ""},
    };
    for (const auto& c : cases) {
        const Outcome run = zregsvr(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
        // Searching for an empty string succeeds at position 0 in any output, so silence needs an
        // exact comparison.
        if (*c.says)
            EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
        else
            EXPECT_EQ(run.output, "") << c.arguments;
    }
}

} // namespace
