// One "version" round trip (start, frame in, reply out, end) of the host against the plain C
// host, timed over a number of runs; prints both means and their ratio.
//
//   vumo_version_bench [runs]
//
// The host runs on a private machine created for the benchmark, with this program named as
// its browser and the browser's signature waived ("system" = "DEV"); the times therefore hold
// the caller check with its process walk and trust check. Built with sanitizers, the host is
// several times slower than a release build.
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "win/registry.h"

extern char** environ;

namespace {

char g_root[] = "/tmp/vumo-bench-XXXXXX";

void removeMachine()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}

const std::string kRequest = [] {
    const std::string text = R"({"method":"version"})";
    std::string framed(4, '\0');
    framed[0] = static_cast<char>(text.size());
    return framed + text;
}();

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
    if (rc != 0)
        return false;
    if (write(in[1], kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size()))
        return false;
    reply.clear();
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        reply.append(buffer, static_cast<std::size_t>(n));
    close(in[1]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double meanMs(const std::string& program, int runs, std::string& reply)
{
    roundTrip(program, reply); // warm the caches
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        if (!roundTrip(program, reply)) {
            std::fprintf(stderr, "%s failed\n", program.c_str());
            std::exit(1);
        }
    }
    const std::chrono::duration<double, std::milli> total = std::chrono::steady_clock::now() - start;
    return total.count() / runs;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const auto self = std::filesystem::canonical("/proc/self/exe");
    const auto folder = self.parent_path();

    if (!mkdtemp(g_root))
        return 1;
    std::atexit(removeMachine);
    setenv("ZORVAK_MACHINE_ROOT", g_root, 1);
    setenv("ZORVAK_IMAGE_NAMES", (self.filename().string() + "=chrome.exe").c_str(), 1);
    win::HKEY key = nullptr;
    win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                         &key, nullptr);
    win::RegSetValueExA(key, "system", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>("DEV"), 4);
    win::RegCloseKey(key);

    std::string hostReply;
    std::string plainReply;
    const double host = meanMs((folder / "vumo").string(), runs, hostReply);
    const double plain = meanMs((folder / "vumo_plain_host").string(), runs, plainReply);

    std::printf("runs: %d\n", runs);
    std::printf("vumo:       %8.2f ms per round trip\n", host);
    std::printf("plain C:    %8.2f ms per round trip\n", plain);
    std::printf("ratio:      %8.1f\n", host / plain);
    if (hostReply != plainReply) {
        std::fprintf(stderr, "the replies differ\n");
        return 1;
    }
    return 0;
}
