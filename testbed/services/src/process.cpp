// Process helpers for the peers (see process.h).
#include "testbed/services/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testbed::services {

namespace {

// A name in extra replaces the inherited variable instead of appearing twice: with PATH in extra,
// only the new PATH entry is passed on. A variable can be set to empty this way but not removed.
std::vector<std::string> environmentWith(const Environment& extra)
{
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (!extra.count(name)) {
            out.push_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// Starts argv[0] with in as its standard input and out as both output and error. execve does not
// search PATH, so argv[0] must be a path. The caller still owns in and out and closes its copies.
pid_t spawn(const std::vector<std::string>& argv, const Environment& extra, int in, int out)
{
    // All strings and pointer arrays are built before fork(), since allocating in the child of a
    // threaded process can deadlock. args and envp point into argv and env, which must stay
    // unchanged until then.
    std::vector<std::string> env = environmentWith(extra);
    std::vector<char*> args, envp;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    // The child leads its own process group, so a terminal interrupt aimed at the parent's group
    // misses it. Descriptors made by dup2 lose the close-on-exec flag and survive, while the
    // originals close. Exit code 127 means that execve failed.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace

RunResult runProgram(const std::vector<std::string>& argv, const Environment& extra, const std::string& input)
{
    int inPipe[2], outPipe[2];
    // Without close-on-exec the child would inherit the write end of its own input pipe and never
    // see the end of input.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    pid_t pid = spawn(argv, extra, inPipe[0], outPipe[1]);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    // Input is written on its own thread because a child that fills the output pipe before reading
    // all its input would otherwise block both sides. Closing the pipe tells the child that the
    // input is complete.
    std::thread writer([&] {
        size_t at = 0;
        while (at < input.size()) {
            ssize_t n = ::write(inPipe[1], input.data() + at, input.size() - at);
            if (n <= 0) {
                break;
            }
            at += static_cast<size_t>(n);
        }
        ::close(inPipe[1]);
    });
    RunResult r;
    char buffer[4096];
    ssize_t n;
    // The loop ends once no process holds the write end any more, which is why the parent closed
    // its copy above.
    while ((n = ::read(outPipe[0], buffer, sizeof buffer)) > 0) {
        r.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(outPipe[0]);
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and is reported as -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Returns without waiting, so the caller must hand the pid to stopProgram(), which also reaps it.
// The log is appended to, so several runs can share one file.
pid_t startProgram(const std::vector<std::string>& argv, const Environment& extra, const std::string& logFile)
{
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = spawn(argv, extra, in, out);
    ::close(in);
    ::close(out);
    return pid;
}

void stopProgram(pid_t pid, int graceMs)
{
    // kill() treats zero and negative numbers as process groups, so such a pid must not reach it.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    // Polls every 20 ms, so a grace of 100 allows five checks; with 0 the SIGKILL follows at once.
    for (int waited = 0; waited < graceMs; waited += 20) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Binding to port 0 makes the kernel choose. The port is released before the return and not
// reserved, so it should be used soon.
unsigned short freeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The probe is a real connection that is closed at once, so the server sees it as a client. Only
// the sleeps count towards the timeout.
bool waitForPort(unsigned short port, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string privateFolder(const std::string& prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. It
    // creates the folder for the owner only.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        throw std::runtime_error("mkdtemp");
    }
    return buffer.data();
}

} // namespace testbed::services
