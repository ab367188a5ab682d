#include "win/machine.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "win/test_switch.h"

namespace win {

namespace fs = std::filesystem;

namespace {

std::mutex g_factsLock;
std::optional<MachineFacts> g_factsOverride;

#ifndef ZORVAK_MACHINE_STATE_DIR
#define ZORVAK_MACHINE_STATE_DIR "/var/lib/zorvak"
#endif
constexpr const char* kInstalledMachineState = ZORVAK_MACHINE_STATE_DIR;

bool isDriveLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string slashes(std::string_view p)
{
    std::string out(p);
    for (auto& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

} // namespace

bool privateMachine()
{
    const char* env = std::getenv("ZORVAK_MACHINE_ROOT");
    return env && *env;
}

fs::path machineStateRoot()
{
    if (privateMachine())
        return machineRoot();
    // A test of the installed layout puts the machine's folder somewhere of its own.
    if (auto dir = testSwitch("ZORVAK_MACHINE_STATE_DIR"))
        return fs::path(*dir);
    return fs::path(kInstalledMachineState);
}

fs::path machineRoot()
{
    fs::path root;
    const char* env = std::getenv("ZORVAK_MACHINE_ROOT");
    if (env && *env) {
        root = env;
    } else {
        const char* state = std::getenv("XDG_STATE_HOME");
        if (state && *state) {
            root = fs::path(state) / "zorvak" / "machine";
        } else {
            const char* home = std::getenv("HOME");
            root = fs::path(home && *home ? home : "/tmp") / ".local" / "state" / "zorvak" / "machine";
        }
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    return root;
}

fs::path hostPath(std::string_view windowsPath)
{
    std::string_view p = windowsPath;
    if (p.empty())
        return {};
    if (p.substr(0, 4) == "\\\\?\\")
        p.remove_prefix(4);
    if (p.size() >= 2 && isDriveLetter(p[0]) && p[1] == ':') {
        char drive = static_cast<char>(p[0] | 0x20);
        std::string rest = slashes(p.substr(2));
        while (!rest.empty() && rest.front() == '/')
            rest.erase(0, 1);
        fs::path base = drive == 'z' ? fs::path("/") : machineRoot() / (std::string("drive_") + drive);
        return rest.empty() ? base : base / rest;
    }
    if (p.front() == '/')
        return fs::path(std::string(p));
    if (p.front() == '\\') {
        std::string rest = slashes(p);
        while (!rest.empty() && rest.front() == '/')
            rest.erase(0, 1);
        return rest.empty() ? machineRoot() / "drive_c" : machineRoot() / "drive_c" / rest;
    }
    return fs::path(slashes(p));
}

std::string windowsPath(const fs::path& host)
{
    std::string h = host.lexically_normal().generic_string();
    if (host.is_relative()) {
        std::string out = host.generic_string();
        for (auto& c : out)
            if (c == '/')
                c = '\\';
        return out;
    }
    std::string root = machineRoot().lexically_normal().generic_string();
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    std::string out;
    std::string prefix = root + "/drive_";
    if (h.compare(0, prefix.size(), prefix) == 0 && h.size() > prefix.size() && isDriveLetter(h[prefix.size()]) &&
        (h.size() == prefix.size() + 1 || h[prefix.size() + 1] == '/')) {
        char drive = static_cast<char>(h[prefix.size()] & ~0x20);
        std::string rest = h.substr(prefix.size() + 1);
        out = std::string(1, drive) + ":" + (rest.empty() ? "/" : rest);
    } else {
        out = "Z:" + h;
    }
    for (auto& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

MachineFacts machineFacts()
{
    {
        std::lock_guard<std::mutex> lock(g_factsLock);
        if (g_factsOverride)
            return *g_factsOverride;
    }
    MachineFacts facts;
    if (privateMachine()) {
        // A private machine is its user's own: elevated, unless a test says otherwise.
        facts.elevated = testSwitchFlag("ZORVAK_ELEVATED", true);
        facts.virtualization = testSwitchFlag("ZORVAK_VIRTUALIZATION", false);
    } else {
        // The installed machine: only root changes the machine's state, and nothing is
        // redirected into the user's own copy of it.
        facts.elevated = ::geteuid() == 0;
        facts.virtualization = false;
    }
    return facts;
}

void setMachineFacts(std::optional<MachineFacts> facts)
{
    std::lock_guard<std::mutex> lock(g_factsLock);
    g_factsOverride = facts;
}

} // namespace win
