// A stand-in for zorvak-pac-eval that misbehaves, for the engine's tests (named to the engine
// through the test switch ZORVAK_PAC_EVALUATOR). It reads the request and does what the script
// text names: "flood" writes without end, "segv" crashes, "exit" ends without a report,
// "grandchild-exit" and "grandchild-stall" leave a process of their own holding the socket and
// end or hang, "grandchild-report" leaves one and then reports an answer as the evaluator does.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::string readRequest()
{
    std::string request;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return request;
        request.append(buffer, static_cast<std::size_t>(n));
    }
}

void writeAll(const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(1, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(1);
        done += static_cast<std::size_t>(n);
    }
}

/// Keeps the socket open for a minute at most (a test that fails leaves nothing for long).
void hold()
{
    for (int i = 0; i < 60; ++i)
        ::sleep(1);
    ::_exit(0);
}

void leaveAGrandchild()
{
    if (::fork() == 0)
        hold();
}

std::string text(const std::string& t)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((t.size() >> (8 * i)) & 0xFF));
    return out + t;
}

} // namespace

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    const std::string request = readRequest();
    auto asks = [&](const char* mode) { return request.find(mode) != std::string::npos; };
    if (asks("flood")) {
        const std::string garbage(65536, 'g');
        for (;;)
            writeAll(garbage); // ends when the caller is gone
    }
    if (asks("segv")) {
        ::signal(SIGSEGV, SIG_DFL); // no sanitizer's report in between
        ::kill(::getpid(), SIGSEGV);
        hold();
    }
    if (asks("grandchild-exit")) {
        leaveAGrandchild();
        return 0;
    }
    if (asks("grandchild-stall")) {
        leaveAGrandchild();
        hold();
    }
    if (asks("grandchild-report")) {
        leaveAGrandchild();
        writeAll(std::string(1, '\1') + text("PROXY left:1") + text(""));
        return 0;
    }
    return 3; // "exit", and anything else: no report
}
