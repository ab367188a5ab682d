// vumo: the native-messaging host that the browser starts for each message of the service's
// extension. It reads no arguments.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "host.h"

int main()
{
    // A browser that went away before the reply must not kill the run through the write.
    std::signal(SIGPIPE, SIG_IGN);
    const int code = runHost();
    // The byte reader or the tab monitor's thread may still be blocked: end without unwinding.
    std::fflush(stdout); // not all streams: the reader may hold standard input
    std::_Exit(code);
}
