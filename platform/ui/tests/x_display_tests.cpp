// The dialog host under X: a private X server (Xvfb) and a console program whose message box
// the xcb platform shows.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "win/testing/x_server.h"

namespace {

TEST(XDisplay, AConsoleProgramShowsItsMessageBoxOnX)
{
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
        GTEST_SKIP() << "no Xvfb on this machine";
    }
    std::string number;
    const pid_t server = win::testing::startXvfb("800x600x24", number);
    ASSERT_GT(server, 0);
    ASSERT_FALSE(number.empty());

    const std::string command = "env QT_QPA_PLATFORM=xcb DISPLAY=:" + number + " '" + X_PROBE + "' 2>&1";
    FILE* probe = popen(command.c_str(), "r");
    ASSERT_NE(probe, nullptr);
    std::string output;
    std::array<char, 256> buffer{};
    while (fgets(buffer.data(), buffer.size(), probe) != nullptr) {
        output += buffer.data();
    }
    const int status = pclose(probe);
    win::testing::stopXvfb(server);
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("xcb 4"), std::string::npos) << output; // IDRETRY on the xcb platform
}

} // namespace
