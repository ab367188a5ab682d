/*
 * Runs Xvfb as a child process and learns its display number through a pipe whose write end the
 * child inherits. The server for Qt is remembered in g_server, so a second start reuses it.
 */
#include "win/testing/x_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace win::testing {

namespace {
pid_t g_server = -1;
}

pid_t startXvfb(const char* screen, std::string& display)
{
    display.clear();
    if (!std::filesystem::exists("/usr/bin/Xvfb"))
        return -1;
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen,
              static_cast<char*>(nullptr));
        // Reached only if execl fails; the parent then reads no display number and returns -1.
        _exit(127);
    }
    // Without this close, the read below would not see the end of the pipe when the child exits
    // early.
    close(fds[1]);
    // Xvfb writes its display number once it accepts clients
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        display.push_back(c);
    close(fds[0]);
    if (display.empty()) {
        stopXvfb(pid);
        return -1;
    }
    return pid;
}

void stopXvfb(pid_t server)
{
    if (server <= 0)
        return;
    kill(server, SIGTERM);
    // Reaps the child, so that no zombie remains.
    waitpid(server, nullptr, 0);
}

bool startPrivateXServer()
{
    if (g_server > 0)
        return true;
    std::string display;
    const pid_t pid = startXvfb("1024x768x24", display);
    if (pid < 0)
        return false;
    g_server = pid;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

void stopPrivateXServer()
{
    stopXvfb(g_server);
    // A second stop then does nothing, and a later start launches a new server.
    g_server = -1;
}

} // namespace win::testing
