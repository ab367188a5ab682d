/*
 * Runs child programs through posix_spawn, either to completion with piped standard streams or in
 * the background. runProcess builds argv and a merged environment, starts the child on three
 * pipes, then moves data in one poll loop until all its pipe ends are closed, and only then reaps
 * the child. startProcess gives the child this process's own streams and environment, and its pid
 * goes to waitProcess, which reaps it.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

extern char** environ;

namespace win::testing {

namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // Keyed by the text before '=', so a later entry replaces an earlier one: with A=1
        // inherited and A=2 in extra, the child gets only A=2.
        vars[entry.substr(0, entry.find('='))] = entry;
    }
    for (const auto& entry : extra)
        vars[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> out;
    for (auto& [name, entry] : vars)
        out.push_back(entry);
    return out;
}

// The result points into the given strings, so they must outlive it and stay unchanged until the
// spawn. The closing nullptr is the end mark posix_spawn needs.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         const std::vector<std::string>& env)
{
    ProcessResult result;
    signal(SIGPIPE, SIG_IGN); // a child that stops reading must not end us
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so the child keeps just 0, 1 and 2 of these pipes.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto argp = pointers(argv);
    auto envs = mergedEnvironment(env);
    auto envp = pointers(envs);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends left open here, the reads below would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // Feed the input, then read both outputs until they close.
    size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        // The child sees end of input at once.
        close(inFd);
        inFd = -1;
    }
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0] >= 0 || fds[1] >= 0 || inFd >= 0) {
        pollfd p[3];
        int n = 0;
        for (int k = 0; k < 2; ++k)
            p[n++] = {fds[k], POLLIN, 0};
        // Both output slots are filled even when closed, as poll skips negative descriptors, so
        // the input is always p[2].
        p[n++] = {inFd, POLLOUT, 0};
        if (poll(p, n, -1) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k] < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t got = read(fds[k], buf, sizeof buf);
            if (got > 0) {
                sinks[k]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[k]);
                fds[k] = -1;
            }
        }
        if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(inFd, input.data() + written, input.size() - written);
            if (put > 0)
                written += static_cast<size_t>(put);
            // A failed write, such as EPIPE from a child that closed its input, drops the rest
            // while the outputs are still read.
            if (put < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

int startProcess(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto argp = pointers(argv);
    pid_t pid = -1;
    // The program is used as a path, without a PATH search.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argp.data(), environ) != 0)
        return -1;
    return pid;
}

int waitProcess(int pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace win::testing
