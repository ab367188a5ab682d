// The tray icons under X: a private X server (Xvfb) with a real XEmbed notification area
// (trayer), the agent's icons placed in it, and the pictures kept as artefacts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "win/testing/x_server.h"

namespace {

// Judges the preview program from outside, by its exit status, the icon ids it prints and the
// picture file it leaves. The X server must be up before the tray host, and both before the
// preview.
TEST(TrayDisplay, EveryEditionsIconsAreShownInARealNotificationArea)
{
    for (const char* needed : {"/usr/bin/Xvfb", "/usr/bin/trayer"}) {
        if (!std::filesystem::exists(needed))
            GTEST_SKIP() << needed << " is not installed (./suite installs it)";
    }
    std::string display;
    // The display comes back without its colon, which is added wherever DISPLAY is set.
    const pid_t server = win::testing::startXvfb("640x200x24", display);
    ASSERT_GT(server, 0);
    ASSERT_FALSE(display.empty());
    const pid_t host = fork();
    if (host == 0) {
        // Set in the child only, so the test process keeps its own DISPLAY.
        setenv("DISPLAY", (":" + display).c_str(), 1);
        execl("/usr/bin/trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height",
              "32", "--iconspacing", "4", "--transparent", "false", "--tint", "0xe0e0e0", "--SetDockType", "true",
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit keeps the child from running the exit handlers and
        // flushing the buffers copied from the test process.
        _exit(127);
    }
    std::filesystem::create_directories(ZORVAK_SCREENSHOT_DIR);
    const std::string base = std::string(ZORVAK_SCREENSHOT_DIR) + "/zorcertupdate-editions";
    const std::string command = "env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb DISPLAY=:" + display + " '" +
                                TRAY_PREVIEW + "' '" + base + "' 2>&1";
    FILE* preview = popen(command.c_str(), "r");
    ASSERT_NE(preview, nullptr);
    std::string output;
    std::array<char, 256> buffer{};
    // Reads until the preview closes its output; stderr is merged in, so failure messages show it
    // too.
    while (fgets(buffer.data(), buffer.size(), preview) != nullptr)
        output += buffer.data();
    const int status = pclose(preview);
    // Both helpers are stopped before the checks, the tray host ahead of the server it draws on,
    // and waitpid reaps it.
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    win::testing::stopXvfb(server);
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    for (const char* id : {"icon 141", "icon 140", "icon 147", "icon 146", "icon 153", "icon 152"})
        EXPECT_NE(output.find(id), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::exists(base + "-tray.png")) << output;
    std::printf("%s", output.c_str());
}

} // namespace
