// The dialog host under X: a private X server (Xvfb) and a console program whose message box
// the xcb platform shows.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(XDisplay, AConsoleProgramShowsItsMessageBoxOnX)
{
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
        GTEST_SKIP() << "no Xvfb on this machine";
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    // Xvfb writes its display number once it accepts clients
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
        number.push_back(c);
    }
    close(fds[0]);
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
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("xcb 4"), std::string::npos) << output; // IDRETRY on the xcb platform
}

} // namespace
