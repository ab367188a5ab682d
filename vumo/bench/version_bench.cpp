// One "version" round trip (start, frame in, reply out, end) of the host against the plain C
// host, each started directly; the runs alternate between the two, and the medians and their
// ratio are printed.
//
//   vumo_version_bench [runs] [host program]
//
// The host program defaults to the "vumo" beside this program; for the figures users see, run
// the one of a release tree (no sanitizers, no test switches). The runs are made by a copy of
// this program named "chromium", on a private machine whose browser signature is waived
// ("system" = "DEV"): the host's caller check walks to it and accepts it as a release host
// would, with no test switch; that road loads the host's operations library, which the caller
// check's signature verification is part of. A host that answers anything but the version (a
// refused caller above all) fails the run, and no figure is printed.
//
// Started by Chromium as a native-messaging host (bench/chromium_round_trip.py), the program
// times the same runs from the browser's own process tree, in production (see runAsTimer).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "win/registry.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

char g_root[] = "/tmp/vumo-bench-XXXXXX";

void removeMachine()
{
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
}

const char kBrowserMode[] = "--as-browser";
const std::string kExpectedReply = R"({"error_code":0,"response":{"version":"2.0"}})";

const std::string kRequest = [] {
    const std::string text = R"({"method":"version"})";
    std::string framed(4, '\0');
    framed[0] = static_cast<char>(text.size());
    return framed + text;
}();

// One round trip; the reply's text without its length, empty when the run failed.
bool roundTrip(const std::string& program, std::string& reply)
{
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    const bool sent = write(in[1], kRequest.data(), kRequest.size()) == static_cast<ssize_t>(kRequest.size());
    std::string framed;
    char buffer[256];
    ssize_t n;
    // A host that keeps silent is ended: the run fails instead of waiting for ever.
    bool silent = false;
    for (;;) {
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) {
            silent = true;
            kill(pid, SIGKILL);
            break;
        }
        if ((n = read(out[0], buffer, sizeof buffer)) <= 0)
            break;
        framed.append(buffer, static_cast<std::size_t>(n));
    }
    close(in[1]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    reply = framed.size() >= 4 ? framed.substr(4) : std::string();
    return sent && !silent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The time of one round trip, or a negative one when the program did not answer the version
// (what it answered is in `wrong` then).
double tryTimedRoundTrip(const std::string& program, std::string& wrong)
{
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = roundTrip(program, reply);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!ok || reply != kExpectedReply) {
        wrong = program + " did not answer the version (reply: " + (reply.empty() ? "none" : reply) + ")";
        return -1;
    }
    return took.count();
}

double timedRoundTrip(const std::string& program)
{
    std::string wrong;
    const double took = tryTimedRoundTrip(program, wrong);
    if (took < 0) {
        std::fprintf(stderr, "%s\n", wrong.c_str());
        std::exit(1);
    }
    return took;
}

bool readAll(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = read(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void writeFramed(const std::string& text)
{
    const std::uint32_t length = static_cast<std::uint32_t>(text.size());
    std::string framed(reinterpret_cast<const char*>(&length), 4);
    framed += text;
    (void)!write(1, framed.data(), framed.size());
}

// Started by the browser as a native-messaging host (its first argument is the caller's
// origin): one message {"runs": N, "hosts": [host, plain]} in, then the same alternating runs,
// each program started by this one, a child of the browser: the host's caller check walks up to
// the real browser's process and accepts it as it does on a user's machine (production, no
// waiver). The medians go back, or what a program answered instead of the version.
int runAsTimer()
{
    char prefix[4];
    std::uint32_t length = 0;
    if (!readAll(0, prefix, 4))
        return 1;
    std::memcpy(&length, prefix, 4);
    if (length > 65536)
        return 1;
    std::string text(length, '\0');
    if (!readAll(0, text.data(), length))
        return 1;
    nlohmann::json result;
    try {
        const auto request = nlohmann::json::parse(text);
        const int runs = std::clamp(request.at("runs").get<int>(), 1, 1000);
        const std::string host = request.at("hosts").at(0).get<std::string>();
        const std::string plain = request.at("hosts").at(1).get<std::string>();
        std::vector<double> hostTimes, plainTimes;
        std::string wrong;
        for (int i = 0; i <= runs && wrong.empty(); ++i) { // the first round warms the caches
            const double h = tryTimedRoundTrip(host, wrong);
            const double p = wrong.empty() ? tryTimedRoundTrip(plain, wrong) : -1;
            if (i > 0 && wrong.empty()) {
                hostTimes.push_back(h);
                plainTimes.push_back(p);
            }
        }
        if (!wrong.empty())
            result = {{"failure", wrong}};
        else
            result = {{"host", median(hostTimes)}, {"plain", median(plainTimes)}, {"runs", runs}};
    } catch (const std::exception& e) {
        result = {{"failure", std::string("bad request: ") + e.what()}};
    }
    writeFramed(result.dump());
    return 0;
}

// The runs themselves, made by the copy named as the browser.
int runAsBrowser(int runs, const std::string& host, const std::string& plain)
{
    // a first run of each warms the caches (and shows that both answer)
    timedRoundTrip(host);
    timedRoundTrip(plain);
    std::vector<double> hostTimes, plainTimes;
    for (int i = 0; i < runs; ++i) {
        hostTimes.push_back(timedRoundTrip(host));
        plainTimes.push_back(timedRoundTrip(plain));
    }
    std::printf("host: %s\n", host.c_str());
    std::printf("runs: %d, alternating\n", runs);
    std::printf("vumo:       %8.2f ms per round trip (median)\n", median(hostTimes));
    std::printf("plain C:    %8.2f ms per round trip (median)\n", median(plainTimes));
    std::printf("ratio:      %8.2f\n", median(hostTimes) / median(plainTimes));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strncmp(argv[1], "chrome-extension://", 19) == 0)
        return runAsTimer();
    if (argc == 5 && std::strcmp(argv[1], kBrowserMode) == 0)
        return runAsBrowser(std::max(1, std::atoi(argv[2])), argv[3], argv[4]);

    const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 21);
    const auto self = fs::canonical("/proc/self/exe");
    const fs::path host = argc > 2 ? fs::absolute(argv[2]) : self.parent_path() / "vumo";
    const fs::path plain = self.parent_path() / "vumo_plain_host";

    if (!mkdtemp(g_root))
        return 1;
    std::atexit(removeMachine);
    setenv("ZORVAK_MACHINE_ROOT", g_root, 1);
    // the host's own files (logs) stay inside the private machine too
    setenv("HOME", g_root, 1);
    unsetenv("XDG_STATE_HOME");
    win::HKEY key = nullptr;
    if (win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, win::KEY_ALL_ACCESS,
                             nullptr, &key, nullptr) != 0 ||
        win::RegSetValueExA(key, "system", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>("DEV"), 4) != 0) {
        std::fprintf(stderr, "cannot write the private machine's settings\n");
        return 1;
    }
    win::RegCloseKey(key);

    // The browser: this program under the name a browser's program has.
    const fs::path browser = fs::path(g_root) / "browser" / "chromium";
    std::error_code ec;
    fs::create_directories(browser.parent_path(), ec);
    if (!fs::copy_file(self, browser, ec)) {
        std::fprintf(stderr, "cannot copy the benchmark: %s\n", ec.message().c_str());
        return 1;
    }
    std::string runText = std::to_string(runs);
    char* args[] = {const_cast<char*>(browser.c_str()), const_cast<char*>(kBrowserMode), runText.data(),
                    const_cast<char*>(host.c_str()), const_cast<char*>(plain.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, browser.c_str(), nullptr, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "cannot start the browser copy\n");
        return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
