#include "win/machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "win/private_files.h"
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

// A machine root no file can be made below (not even by root): what a process without a usable
// place for its user's state works on, so that everything it tries there fails.
const char* const kNoMachine = "/dev/null/zorvak-no-user-state";

std::mutex g_problemLock;
std::string g_problem;

// Says each distinct problem once per process, on stderr, and keeps the last one.
void complain(const std::string& problem)
{
    static std::set<std::string>* said = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(g_problemLock);
    g_problem = problem;
    if (said->insert(problem).second)
        std::fprintf(stderr, "zorvak: %s\n", problem.c_str());
}

void noProblem()
{
    std::lock_guard<std::mutex> lock(g_problemLock);
    g_problem.clear();
}

// Whether no other user can change `folder` or the folders above it (see isSafeFolderChain). A
// chain found so stays so while its last folder is the same one (only the chain's owners, root or
// this user, could change it), so that folder is remembered for the process.
bool safeChain(const fs::path& folder, int& error)
{
    static std::mutex lock;
    static auto* known = new std::map<std::pair<uid_t, std::string>, std::pair<dev_t, ino_t>>();
    const std::pair<uid_t, std::string> key{::geteuid(), folder.string()};
    struct stat st {};
    const bool there = ::stat(folder.c_str(), &st) == 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = known->find(key);
        if (there && it != known->end() && it->second == std::make_pair(st.st_dev, st.st_ino))
            return true;
    }
    if (!isSafeFolderChain(folder, error))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    if (there)
        (*known)[key] = {st.st_dev, st.st_ino};
    return true;
}

// The folder ZORVAK_MACHINE_ROOT names, when it is a folder of the effective user's own that
// nobody else can write (made 0700 when missing), in folders no other user can change. A folder of
// someone else's is not taken: its owner could put roots, libraries and objects there for this
// process to trust. Nor is one that lies in a folder another user can write without the sticky
// bit, or in another user's folder: that user could swap it for a folder of his own between the
// check here and the use of the path.
std::optional<fs::path> honouredPrivateRoot()
{
    const char* env = std::getenv("ZORVAK_MACHINE_ROOT");
    if (!env || !*env)
        return std::nullopt;
    // The folder found last time, while it is the same folder, still the user's and still closed
    // to others (its chain cannot have changed: see safeChain).
    struct Honoured {
        uid_t uid;
        std::string env;
        fs::path root;
        dev_t dev;
        ino_t ino;
    };
    static std::mutex lastLock;
    static std::optional<Honoured>* last = new std::optional<Honoured>();
    {
        std::lock_guard<std::mutex> guard(lastLock);
        struct stat now {};
        if (*last && (*last)->uid == ::geteuid() && (*last)->env == env && ::lstat((*last)->root.c_str(), &now) == 0 &&
            S_ISDIR(now.st_mode) && now.st_dev == (*last)->dev && now.st_ino == (*last)->ino &&
            now.st_uid == ::geteuid() && !(now.st_mode & 022))
            return (*last)->root;
    }
    std::error_code ec;
    fs::path root = fs::absolute(fs::path(env), ec);
    if (ec)
        root = env;
    root = root.lexically_normal();
    while (root.has_relative_path() && root.filename().empty())
        root = root.parent_path();
    struct stat st {};
    std::vector<fs::path> missing;
    fs::path there = root;
    for (; there.has_relative_path() && ::lstat(there.c_str(), &st) != 0 && errno == ENOENT; there = there.parent_path())
        missing.push_back(there);
    int error = 0;
    // Nothing is made in a place another user could change, and a folder is checked where it lies.
    if (!safeChain(missing.empty() ? root.parent_path() : there, error)) {
        complain("ZORVAK_MACHINE_ROOT is ignored: " + root.string() +
                 " lies in a folder another user can change (" + std::strerror(error) + ")");
        return std::nullopt;
    }
    // The missing levels are the user's too: made 0700 (whatever the umask), one by one.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (int rc = makeUserFolder(*it); rc != 0 && rc != EEXIST)
            break;
    if (!missing.empty() && !safeChain(root.parent_path(), error)) {
        complain("ZORVAK_MACHINE_ROOT is ignored: " + root.string() +
                 " lies in a folder another user can change (" + std::strerror(error) + ")");
        return std::nullopt;
    }
    if (isPrivateFolder(root, error)) {
        struct stat now {};
        if (fs::path(env).is_absolute() && ::lstat(root.c_str(), &now) == 0) {
            std::lock_guard<std::mutex> guard(lastLock);
            *last = Honoured{::geteuid(), env, root, now.st_dev, now.st_ino};
        }
        return root;
    }
    complain("ZORVAK_MACHINE_ROOT is ignored: " + root.string() +
             " is not a folder of this user's own that no one else can write (" + std::strerror(error) + ")");
    return std::nullopt;
}

// A home (or state) folder the effective user may keep state in: a folder of the user's own that
// neither its group nor others can write, in folders no other user can change. A link to it is
// followed here, once (homes often are one): the folder it resolves to is where the state is
// made, and nothing below it is reached through a link. Empty when it is no such folder.
fs::path ownHome(const fs::path& folder)
{
    if (!folder.is_absolute())
        return {};
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real)
        return {};
    const fs::path resolved(real);
    std::free(real);
    struct stat st {};
    int error = 0;
    if (::lstat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022))
        return {};
    if (resolved.has_relative_path() && !isSafeFolderChain(resolved.parent_path(), error))
        return {};
    return resolved;
}

std::string passwordHome(std::string& said)
{
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        said = "the password database has no entry for it";
        return {};
    }
    said = std::string("the password database names ") + (found->pw_dir ? found->pw_dir : "none");
    return found->pw_dir ? found->pw_dir : "";
}

// The user's state: $XDG_STATE_HOME/zorvak/machine, else <home>/.local/state/zorvak/machine, where
// the home is $HOME when it is the user's own and else the one the password database names. The
// levels below that folder are made 0700, and none may be a link or another user's.
struct CheckedRoot {
    uid_t uid = 0;
    std::string state;
    std::string home;
    fs::path root;
};
std::mutex g_checkedLock;
std::optional<CheckedRoot> g_checked;

std::string envText(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

fs::path walkUserMachineRoot();

// The walk below is done again only when the environment or the user changed, or the folder
// went away meanwhile.
fs::path userMachineRoot()
{
    CheckedRoot now{::geteuid(), envText("XDG_STATE_HOME"), envText("HOME"), {}};
    {
        std::lock_guard<std::mutex> lock(g_checkedLock);
        struct stat st {};
        if (g_checked && g_checked->uid == now.uid && g_checked->state == now.state && g_checked->home == now.home &&
            ::lstat(g_checked->root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == now.uid)
            return g_checked->root;
    }
    now.root = walkUserMachineRoot();
    std::lock_guard<std::mutex> lock(g_checkedLock);
    if (now.root == kNoMachine)
        g_checked.reset();
    else
        g_checked = now;
    return now.root;
}

fs::path walkUserMachineRoot()
{
    fs::path top;
    fs::path root;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    std::string said;
    fs::path stateTop;
    if (state && *state && fs::path(state).is_absolute()) {
        // The nearest folder of it that is there: the rest is made below it.
        stateTop = fs::path(state).lexically_normal();
        struct stat st {};
        while (stateTop.has_relative_path() && ::lstat(stateTop.c_str(), &st) != 0 && errno == ENOENT)
            stateTop = stateTop.parent_path();
    }
    if (!stateTop.empty() && !(top = ownHome(stateTop)).empty()) {
        root = (top / fs::path(state).lexically_normal().lexically_relative(stateTop) / "zorvak" / "machine")
                   .lexically_normal();
    } else {
        if (home && *home)
            top = ownHome(home);
        if (top.empty()) {
            std::string fromDatabase = passwordHome(said);
            if (!fromDatabase.empty())
                top = ownHome(fromDatabase);
        }
        if (top.empty()) {
            complain("no home folder of this user's own (uid " + std::to_string(::geteuid()) + "): HOME is " +
                     (home && *home ? std::string("not one (") + home + ")" : std::string("unset")) + " and " +
                     said + "; the user's state cannot be kept");
            return kNoMachine;
        }
        root = top / ".local" / "state" / "zorvak" / "machine";
    }
    if (int rc = makePrivateFolder(top, root)) {
        complain("the user's state cannot be kept in " + root.string() + ": " + std::strerror(rc));
        return kNoMachine;
    }
    noProblem();
    return root;
}

} // namespace

bool privateMachine()
{
    return honouredPrivateRoot().has_value();
}

std::string machineRootProblem()
{
    std::lock_guard<std::mutex> lock(g_problemLock);
    return g_problem;
}

fs::path machineStateRoot()
{
    if (auto root = honouredPrivateRoot())
        return *root;
    // A test of the installed layout puts the machine's folder somewhere of its own.
    if (auto dir = testSwitch("ZORVAK_MACHINE_STATE_DIR"))
        return fs::path(*dir);
    return fs::path(kInstalledMachineState);
}

fs::path machineRoot()
{
    if (auto root = honouredPrivateRoot()) {
        noProblem();
        return *root;
    }
    return userMachineRoot();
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

bool endsInSeparator(std::string_view folder)
{
    return !folder.empty() && (folder.back() == '\\' || folder.back() == '/');
}

char separatorFor(std::string_view folder)
{
    return !folder.empty() && folder.front() == '/' ? '/' : '\\';
}

std::string withSeparator(std::string_view folder)
{
    std::string out(folder);
    if (!out.empty() && !endsInSeparator(out))
        out += separatorFor(out);
    return out;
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
    if (honouredPrivateRoot()) {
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
