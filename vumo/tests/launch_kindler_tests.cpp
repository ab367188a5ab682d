// "launchKindler" end to end: the host, copied with a wizard next to it in KindlerUnified/, is
// asked by a browser to start the wizard and answers from its exit code. The wizard here is a
// stand-in that notes the arguments it received, one per line, and ends with the code its first
// argument names (-X:<code>).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "external_app_handler.h"
#include "host_runner.h"
#include "win/testing/private_machine.h"

using namespace vumo_test;
namespace fs = std::filesystem;

namespace {

// The script empties arguments.txt before it appends, so a run without arguments still leaves an
// empty list. "$@" keeps each argument whole, blanks included. With "chatty" as second argument it
// writes 1,000,000 bytes to standard output and 1,000 to standard error; a pipe that nobody reads
// would fill up and keep the script from reaching its exit.
constexpr const char* kStandIn = R"(#!/bin/sh
: > "$(dirname "$0")/arguments.txt"
for a in "$@"; do printf '%s\n' "$a" >> "$(dirname "$0")/arguments.txt"; done
case "$1" in -X:*) code="${1#-X:}" ;; *) code=0 ;; esac
if [ "$2" = "chatty" ]; then head -c 1000000 /dev/zero; head -c 1000 /dev/zero >&2; fi
exit "$code"
)";

class LaunchKindlerTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // Outside production the unsigned fake browser is accepted as caller; otherwise each run
        // would end in a refusal before the wizard matters.
        setSuiteString("system", "DEV");
        chrome = installFakeBrowser(machineRootPath() / "browser", "chrome");
        hostFolder = machineRootPath() / "suite";
        fs::create_directories(hostFolder / "KindlerUnified");
        fs::copy_file(hostProgram(), hostFolder / "vumo");
        // its operations library lies beside it, as installed
        fs::copy_file(binFolder() / "libvumo_operations.so", hostFolder / "libvumo_operations.so");
        // The copy finds the suite's libraries where the build put them.
        setenv("LD_LIBRARY_PATH", binFolder().c_str(), 1);
        std::ofstream(hostFolder / "KindlerUnified" / "Kindler") << kStandIn;
        // A file made by a stream has no execute permission, so the script could not be started
        // without this.
        fs::permissions(hostFolder / "KindlerUnified" / "Kindler", fs::perms::owner_all);
    }

    // The variable is set in the test program itself and inherited by the hosts it starts, so it
    // must not stay for later tests.
    void TearDown() override { unsetenv("LD_LIBRARY_PATH"); }

    // Sends one request through a fresh host and returns the framed reply. The host must exit with
    // 0 even when the wizard fails: that failure shows only in the reply.
    std::string launch(const std::string& arguments)
    {
        HostProcess host({chrome.string(), (hostFolder / "vumo").string()});
        std::string escaped;
        for (char c : arguments) {
            // Keeps the JSON string intact: "two words" in quotes travels as \"two words\".
            // Control characters are not escaped, so callers must not pass them.
            if (c == '"' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        host.write(frame(R"({"method":"launchKindler","parameters":{"cmd_line_args":")" + escaped + R"("}})"));
        // Output is read to its end before the wait, so the host cannot block on a full pipe while
        // the test waits for it.
        std::string reply = host.readAll();
        EXPECT_EQ(host.wait(), 0);
        return reply;
    }

    // A missing file gives an empty list, just like a run without arguments; the reply tells the
    // two apart.
    std::vector<std::string> argumentsSeen() const
    {
        std::ifstream in(hostFolder / "KindlerUnified" / "arguments.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path chrome, hostFolder;
};

struct LaunchCase {
    const char* name;
    std::string arguments;
    std::string reply;
    std::vector<std::string> seen;
};

class LaunchTable : public LaunchKindlerTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchTable, ReplyFollowsTheExitCode)
{
    const LaunchCase& c = GetParam();
    EXPECT_EQ(launch(c.arguments), frame(c.reply));
    // Read only after launch() has returned, when the wizard has ended and its list is complete.
    EXPECT_EQ(argumentsSeen(), c.seen);
}

// Exit codes 255 and 3 both give -1. In the shell text only blanks outside quotes separate, so
// $(touch INJECTED) arrives as two arguments, and ";exit 5" leaves the code at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchTable,
    ::testing::Values(
        LaunchCase{"NoArguments", "", R"({"error_code":0})", {}},
        LaunchCase{"EndedWithZero", "-X:0 -H:kindler.example", R"({"error_code":0})", {"-X:0", "-H:kindler.example"}},
        LaunchCase{"EndedWithMinusOne", "-X:255", R"({"error_code":-1})", {"-X:255"}},
        LaunchCase{"EndedWithAnotherCode", "-X:3", R"({"error_code":-1})", {"-X:3"}},
        LaunchCase{"ShellTextReachesItAsArguments", "-X:0 \"two words\" $(touch INJECTED) ;exit 5 `id` > out",
                   R"({"error_code":0})", {"-X:0", "two words", "$(touch", "INJECTED)", ";exit", "5", "`id`", ">", "out"}},
        LaunchCase{"ChattyWizardIsDrained", "-X:0 chatty", R"({"error_code":0})", {"-X:0", "chatty"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LaunchKindlerTest, ShellTextRunsNothing)
{
    launch("-X:0 $(touch ../INJECTED) `touch ../INJECTED`; touch ../INJECTED");
    // Seen from KindlerUnified/, ../INJECTED is this path.
    EXPECT_FALSE(fs::exists(hostFolder / "INJECTED"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "INJECTED"));
}

TEST_F(LaunchKindlerTest, MissingWizardIsAFailure)
{
    fs::remove(hostFolder / "KindlerUnified" / "Kindler");
    EXPECT_EQ(launch("-T:Y"), frame(R"({"error_code":-1})"));
}

struct SplitCase {
    const char* name;
    std::string text;
    std::vector<std::string> arguments;
};

class SplitArguments : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitArguments, Table)
{
    EXPECT_EQ(utilities::splitArguments(GetParam().text), GetParam().arguments);
}

// Quotes group and vanish, so "" yields one empty argument while blanks alone yield none. A
// backslash keeps the quote after it as text, and an unclosed quote runs to the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitArguments,
    ::testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"Blanks", "   \t ", {}},
                      SplitCase{"Plain", "-T:Y -L:FR -E:ACC", {"-T:Y", "-L:FR", "-E:ACC"}},
                      SplitCase{"Quoted", "-H:\"a b\" \"\"", {"-H:a b", ""}},
                      SplitCase{"EscapedQuote", "-U:x\\\"y", {"-U:x\"y"}},
                      SplitCase{"UnclosedQuote", "\"a b", {"a b"}},
                      SplitCase{"Metacharacters", "$HOME;|&", {"$HOME;|&"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
