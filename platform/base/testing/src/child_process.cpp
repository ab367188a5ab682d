/*
 * Polls a child process every 10 ms until it ends or the time is up.
 */
#include "win/testing/child_process.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace win::testing {

bool waitForChild(pid_t pid, int seconds, int& status)
{
    status = -1;
    for (int waited = 0; waited < seconds * 100; ++waited) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return true;
        ::usleep(10 * 1000);
    }
    // With zero seconds the loop is skipped and this is the only check before the kill.
    if (::waitpid(pid, &status, WNOHANG) == pid)
        return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

} // namespace win::testing
