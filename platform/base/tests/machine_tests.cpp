/*
 * Checks how Windows paths map to host folders, which folder holds the machine's state, and how
 * private files are made and opened. The path tests run in the test process on a private machine
 * root. The user-state tests need root: each case builds folders as root, then runAs forks a child
 * that sees its own password database, takes on the session's user and environment, and sends its
 * findings back as text for the parent to compare. The last test forks too, so that an open that
 * hangs cannot hang the test run.
 */
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/machine.h"
#include "win/private_files.h"
#include "win/testing/child_process.h"
#include "win/testing/private_machine.h"

using namespace win;

class MachinePaths : public win::testing::MachineTest {};

TEST_F(MachinePaths, WindowsPathsMapOntoTheMachineRoot)
{
    const auto root = machineRootPath();
    // A drive letter in either case becomes a lower-case "drive_x" folder, a rooted path without a
    // drive belongs to C:, and Z: is the host's own root. A path that starts with "/" is a host
    // path already, and a relative one just gets its separators turned.
    struct Case {
        const char* windows;
        std::filesystem::path host;
    } cases[] = {
        {"C:\\Logs\\zorsccsp261216.log", root / "drive_c/Logs/zorsccsp261216.log"},
        {"c:/Logs/a.log", root / "drive_c/Logs/a.log"},
        {"D:\\", root / "drive_d"},
        {"\\ProgramData\\Zorvak", root / "drive_c/ProgramData/Zorvak"},
        {"Z:\\tmp\\x", "/tmp/x"},
        {"/var/tmp/file", "/var/tmp/file"},
        {"sub\\file.txt", "sub/file.txt"},
        {"\\\\?\\C:\\long", root / "drive_c/long"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(hostPath(c.windows), c.host);
    }
}

TEST_F(MachinePaths, HostPathsShowTheirWindowsForm)
{
    const auto root = machineRootPath();
    EXPECT_EQ(windowsPath(root / "drive_c/Program Files/Zorvak/x.dll"), "C:\\Program Files\\Zorvak\\x.dll");
    // The folder of a drive is the drive's root, so it keeps the closing backslash; "C:" alone
    // would mean something else to Windows.
    EXPECT_EQ(windowsPath(root / "drive_c"), "C:\\");
    // What lies outside the machine root is shown on Z:, the reverse of the mapping tested above.
    EXPECT_EQ(windowsPath("/usr/lib/x.so"), "Z:\\usr\\lib\\x.so");
    EXPECT_EQ(windowsPath("a/b"), "a\\b");
    EXPECT_EQ(hostPath(windowsPath(root / "drive_e/data")), root / "drive_e/data");
}

TEST_F(MachinePaths, AFileNameIsAppendedInsideTheFolderWhateverItsForm)
{
    // A name appended to the result lands inside the folder: a host path takes "/", a Windows
    // path "\\", and a folder that ends in either keeps it as it is.
    const auto root = machineRootPath();
    struct Case {
        const char* folder;
        const char* withSeparator;
        std::filesystem::path file; // where "x.log" appended to it lands; empty: not looked at
    } cases[] = {
        {"C:\\Logs", "C:\\Logs\\", root / "drive_c/Logs/x.log"},
        {"C:\\Logs\\", "C:\\Logs\\", root / "drive_c/Logs/x.log"},
        {"C:/Logs/", "C:/Logs/", root / "drive_c/Logs/x.log"},
        {"/var/log/x", "/var/log/x/", "/var/log/x/x.log"},
        {"/var/log/x/", "/var/log/x/", "/var/log/x/x.log"},
        {"/var/log/x\\", "/var/log/x\\", {}}, // a backslash ends it too, as Windows sees it
        {"logs", "logs\\", "logs/x.log"},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = withSeparator(c.folder);
        EXPECT_EQ(folder, c.withSeparator);
        // The empty folder is the one case that gets no separator: adding one would turn a
        // relative name into a rooted path.
        EXPECT_EQ(endsInSeparator(folder), !folder.empty());
        if (!c.file.empty())
            EXPECT_EQ(hostPath(folder + "x.log"), c.file);
    }
    EXPECT_EQ(separatorFor("/var/log/x"), '/');
    EXPECT_EQ(separatorFor("C:\\Logs"), '\\');
    EXPECT_EQ(separatorFor(""), '\\');
}

TEST_F(MachinePaths, RootComesFromTheEnvironment)
{
    EXPECT_EQ(machineRoot(), machineRootPath());
    EXPECT_TRUE(std::filesystem::is_directory(machineRoot()));
}

TEST_F(MachinePaths, FactsFromEnvironmentAndOverride)
{
    // Both values are the opposite of the defaults checked at the end of this test, so they can
    // only have come from the environment.
    setenv("ZORVAK_ELEVATED", "0", 1);
    setenv("ZORVAK_VIRTUALIZATION", "1", 1);
    EXPECT_FALSE(machineFacts().elevated);
    EXPECT_TRUE(machineFacts().virtualization);
    // The override is set while the environment still says "0" for elevation, which shows that it
    // takes precedence.
    setMachineFacts(MachineFacts{true, false});
    EXPECT_TRUE(machineFacts().elevated);
    // An empty optional drops the override, and the environment counts again.
    setMachineFacts(std::nullopt);
    EXPECT_FALSE(machineFacts().elevated);
    unsetenv("ZORVAK_ELEVATED");
    unsetenv("ZORVAK_VIRTUALIZATION");
    EXPECT_TRUE(machineFacts().elevated);
    EXPECT_FALSE(machineFacts().virtualization);
}

// Off a private machine, the environment decides nothing: elevation is being root, and the
// machine's state is in root's folder, apart from the user's.
TEST_F(MachinePaths, InstalledMachineTakesNoFactsFromTheEnvironment)
{
    const std::string root = machineRootPath().string();
    const char* state = std::getenv("XDG_STATE_HOME");
    // A copy, since the pointer from getenv may no longer hold the old value once setenv has
    // changed the variable.
    const std::optional<std::string> previousState = state ? std::optional<std::string>(state) : std::nullopt;
    // Both variables have to go: the first makes the machine private, the second shares its name
    // with the built-in folder expected below.
    unsetenv("ZORVAK_MACHINE_ROOT");
    unsetenv("ZORVAK_MACHINE_STATE_DIR");
    setenv("XDG_STATE_HOME", (machineRootPath() / "home-state").c_str(), 1);
    EXPECT_FALSE(privateMachine());
    // Here the name is the macro fixed when the tests are built, not the environment variable just
    // removed.
    EXPECT_EQ(machineStateRoot(), std::filesystem::path(ZORVAK_MACHINE_STATE_DIR));
    EXPECT_EQ(machineRoot(), machineRootPath() / "home-state" / "zorvak" / "machine");
    const struct {
        const char* elevated;
        const char* virtualization;
    } cases[] = {{"1", "0"}, {"0", "1"}, {"1", "1"}, {nullptr, "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ZORVAK_ELEVATED=") + (c.elevated ? c.elevated : "(unset)"));
        if (c.elevated)
            setenv("ZORVAK_ELEVATED", c.elevated, 1);
        else
            unsetenv("ZORVAK_ELEVATED");
        setenv("ZORVAK_VIRTUALIZATION", c.virtualization, 1);
        // Compared with the effective user instead of a fixed answer, so the test holds both as
        // root and as an ordinary user.
        EXPECT_EQ(machineFacts().elevated, geteuid() == 0);
        EXPECT_FALSE(machineFacts().virtualization);
    }
    // The environment belongs to the whole process, so it is put back for later tests. The checks
    // above are EXPECTs, which let the test run on to this point after a failure.
    unsetenv("ZORVAK_ELEVATED");
    unsetenv("ZORVAK_VIRTUALIZATION");
    if (previousState)
        setenv("XDG_STATE_HOME", previousState->c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
    setenv("ZORVAK_MACHINE_ROOT", root.c_str(), 1);
    EXPECT_TRUE(privateMachine());
    EXPECT_EQ(machineStateRoot(), machineRoot()) << "a private machine keeps both parts below its root";
}

// ---- where the user's state lives, on a machine shared with other users ----------------------------
// Each case runs in a child process with a private mount namespace, where a copy of the password
// database names the homes of the case: the machine's own files stay untouched. Run as root.

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// Used just as a number for chown, so no account with this id has to exist.
constexpr uid_t kOtherUser = 1000;

// The permissions as four octal digits, such as "0700", or "1777" for a sticky folder. lstat looks
// at a link itself, and the "link " prefix keeps a link from ever matching the mode expected of a
// folder.
std::string modeOf(const fs::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return "missing";
    char text[16];
    std::snprintf(text, sizeof text, "%s%04o", S_ISLNK(st.st_mode) ? "link " : "", st.st_mode & 07777);
    return text;
}

/// A copy of /etc/passwd in which the users named in `homes` have those homes.
void writePasswd(const fs::path& file, const std::map<uid_t, fs::path>& homes)
{
    std::ifstream in("/etc/passwd");
    std::ofstream out(file);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, ':'))
            fields.push_back(field);
        // The fields are name, password, uid, gid, comment, home and shell, so index 2 is the uid
        // and index 5 the home. A line with fewer parts is copied as it stands.
        if (fields.size() >= 7) {
            auto it = homes.find(static_cast<uid_t>(std::stoul(fields[2])));
            if (it != homes.end())
                fields[5] = it->second.string();
            line.clear();
            for (size_t i = 0; i < fields.size(); ++i)
                line += (i ? ":" : "") + fields[i];
        }
        out << line << "\n";
    }
}

// What the child of runAs is to look like. An empty optional means that the variable is unset, not
// that it is set to an empty text. A user missing from `homes` keeps the home that the real
// database gives.
struct Session {
    uid_t uid = kNobody;
    std::map<uid_t, fs::path> homes; // the password database's homes
    std::optional<std::string> home; // HOME
    std::optional<std::string> state; // XDG_STATE_HOME
    std::optional<std::string> machineRoot; // ZORVAK_MACHINE_ROOT
    // With 000 no permission bit is masked out, so a folder made with too wide a mode shows up as
    // such.
    mode_t umask = 0;
};

/// Runs `body` as the session says (its umask, 000 unless it says otherwise, and an environment of
/// its own) and gives back its text.
std::string runAs(const fs::path& scratch, const Session& s, const std::function<std::string()>& body)
{
    // Written before the fork, while the process is still root; the child then mounts it over
    // /etc/passwd.
    const fs::path passwd = scratch / "passwd";
    writePasswd(passwd, s.homes);
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Each failed step becomes the text sent back, so the parent's comparison fails and names
        // the step.
        std::string out;
        // The order matters. The namespace comes first, so that the mounts stay in this child;
        // marking the tree private keeps them from spreading back to the parent's namespace. The
        // bind mount needs root and so precedes the change of user. Groups and gid are changed
        // before the uid, since after setuid to an ordinary user the process may no longer change
        // them.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            out = "namespace failed";
        } else if (::setgroups(0, nullptr) != 0 || ::setgid(s.uid) != 0 || ::setuid(s.uid) != 0) {
            out = "drop failed";
        } else {
            ::umask(s.umask);
            // Variables without a value are removed, so the child does not inherit those of the
            // test run.
            const std::pair<const char*, const std::optional<std::string>*> env[] = {
                {"HOME", &s.home}, {"XDG_STATE_HOME", &s.state}, {"ZORVAK_MACHINE_ROOT", &s.machineRoot}};
            for (const auto& [name, value] : env) {
                if (*value)
                    ::setenv(name, (*value)->c_str(), 1);
                else
                    ::unsetenv(name);
            }
            // Runs with user, umask and environment in place. A failed gtest check in here would
            // be lost with the child, so the body reports through its text.
            out = body();
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end; otherwise the loop below would never see the end of
    // the pipe.
    std::string text;
    char buf[4096];
    // Reading to the end before waiting lets the child send more than the pipe can hold; waiting
    // first could leave both stuck.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // Collected to reap the child but not examined: a child that dies early sends no text, which
    // fails the caller's comparison.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// Gives each test a scratch folder in which it can play several users. Making folders for others
// and mounting both take root, so the tests are skipped for anyone else.
class UserState : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (a mount namespace and other users)";
        // mkdtemp replaces the X's in place, so it needs a string it can write to, and the result
        // is the folder's real name.
        std::string pattern = "/tmp/zorvak-users-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // mkdtemp makes the folder 0700. The chmod to 0755 lets the sessions' other users pass
        // through it to their homes.
        m_top = pattern;
        ::chmod(m_top.c_str(), 0755);
    }
    void TearDown() override
    {
        std::error_code ec;
        // Still empty when SetUp skipped the test or could not make the folder.
        if (!m_top.empty())
            fs::remove_all(m_top, ec);
    }
    /// A folder of `uid`'s with `mode`, below the case's scratch folder.
    fs::path folder(const fs::path& rel, uid_t uid, mode_t mode = 0755)
    {
        fs::path p = m_top / rel;
        fs::create_directories(p);
        // Owner and mode are set on the last folder of `rel` alone; parents made on the way stay
        // root's. A folder that exists already is given the new owner and mode.
        EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
        // Set explicitly because the umask of the test run cuts the mode a folder is made with:
        // 0777 under 022 would come out as 0755.
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }
    fs::path m_top;
};

} // namespace

// Each case makes a home, starts a session as its user and asks for the machine root. If the state
// can be kept, each folder from the home down to it must be 0700 and no problem is told; if not, a
// problem is told and nothing can be made below the root.
TEST_F(UserState, KeptOwnerOnlyBelowAHomeOfTheUsersOwn)
{
    struct Case {
        const char* what;
        uid_t uid;
        bool homeInDatabase;               // else the database keeps /nonexistent (or root's /root)
        const char* home;                  // HOME: "" unset, "tmp", "root-home", "own", "own-state", "link"
        bool expectKept;                   // kept below the database's home (or below own-state)
        // Puts something in the way inside the home before the session starts; empty when the case
        // needs nothing.
        std::function<void(const fs::path& home)> plant;
    } cases[] = {
        {"no HOME: the password database's home", kNobody, true, "", true, {}},
        {"no HOME and no home at all", kNobody, false, "", false, {}},
        {"HOME of another user's (su without -)", kNobody, true, "root-home", true, {}},
        {"HOME everybody can write", kNobody, true, "tmp", true, {}},
        {"XDG_STATE_HOME not there yet, below the own home", kNobody, true, "own-state", true, {}},
        {"HOME a link to the own home (kept below the folder it names)", kNobody, false, "link", true, {}},
        {"state folder made first by another user", kNobody, true, "", false,
         [this](const fs::path& home) {
             // The folders above are handed to the session's user, so the last one, owned by
             // someone else, is the sole reason to refuse.
             fs::create_directories(home / ".local/state/zorvak");
             for (const char* rel : {".local", ".local/state"})
                 (void)!::chown((home / rel).c_str(), kNobody, kNobody);
             (void)!::chown((home / ".local/state/zorvak").c_str(), kOtherUser, kOtherUser);
         }},
        {"root: a link planted in its state's place", 0, true, "", false,
         [this](const fs::path& home) {
             fs::create_directories(home / ".local/state/zorvak");
             // The link leads to another user's folder. Root could write there whatever its mode,
             // so permissions alone would not stop it from following the link.
             fs::create_directory_symlink(folder("victim", kOtherUser, 0755), home / ".local/state/zorvak/machine");
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path caseDir = folder(std::to_string(++index), 0, 0755);
        // `folder` takes a path relative to the scratch folder, so just the last name of caseDir
        // is passed: case 1 gets "1/home".
        const fs::path home = folder(caseDir.filename() / "home", c.uid, 0755);
        const fs::path rootHome = folder(caseDir.filename() / "root-home", 0, 0755);
        if (c.plant)
            c.plant(home);
        Session s;
        s.uid = c.uid;
        // Without an entry the copy keeps the user's line of the real database.
        if (c.homeInDatabase)
            s.homes[c.uid] = home;
        fs::path expected = home / ".local/state/zorvak/machine";
        // An empty kind matches none of the branches and leaves HOME unset.
        const std::string kind = c.home;
        if (kind == "tmp")
            s.home = "/tmp";
        else if (kind == "root-home")
            s.home = rootHome.string();
        else if (kind == "link") {
            // `expected` keeps the real path of the home, so the root must come back with the link
            // resolved.
            fs::create_directory_symlink(home, caseDir / "home-link");
            s.home = (caseDir / "home-link").string();
        }
        else if (kind == "own-state") {
            s.home = home.string();
            // Neither "st" nor "ate" exists yet: the session has to make both, and the check below
            // wants both 0700.
            s.state = (home / "st/ate").string();
            expected = home / "st/ate/zorvak/machine";
        }
        // Three lines come back: the root, whether a problem is told, and whether a folder on C:
        // could be made.
        const std::string out = runAs(caseDir, s, [] {
            fs::path root = machineRoot();
            std::string text = root.string() + "\n" + (machineRootProblem().empty() ? "quiet" : "told") + "\n";
            std::error_code ec;
            // create_directories returns true only if it made a folder, and false with `ec` set on
            // an error, so "made" proves that the root can be written.
            text += fs::create_directories(hostPath("C:\\Logs"), ec) ? "made" : "not made";
            return text;
        });
        if (c.expectKept) {
            EXPECT_EQ(out, expected.string() + "\nquiet\nmade");
            // Climbs from the machine folder up to the home, which is left out: the test itself
            // made that 0755.
            for (fs::path p = expected; p != home; p = p.parent_path()) {
                SCOPED_TRACE(p.string());
                EXPECT_EQ(modeOf(p), "0700");
                if (p.filename() == "st")
                    break;
            }
        } else {
            // The first line, the path, is cut off: the test does not fix which path is given
            // after a refusal, just that it is told and cannot be used.
            EXPECT_EQ(out.substr(out.find('\n')), "\ntold\nnot made") << out;
            // rfind from position 0 is a test for a prefix. The scratch folder lies below /tmp
            // too, so this also rules out a root inside the refused home.
            EXPECT_NE(out.rfind("/tmp", 0), 0u) << "the state is never kept in a folder every user shares";
            // The link case alone makes this folder, and it comes last, so the earlier cases pass
            // over these checks.
            if (fs::exists(m_top / "victim")) {
                EXPECT_EQ(modeOf(m_top / "victim"), "0755") << "the folder a link leads to is left alone";
                EXPECT_TRUE(fs::is_empty(m_top / "victim"));
            }
        }
    }
}

// ZORVAK_MACHINE_ROOT counts only for a folder of the effective user's own that no one else can
// write: a process run with another user's environment does not trust that user's machine.
TEST_F(UserState, PrivateMachineOnlyInAFolderOfTheUsersOwn)
{
    struct Case {
        const char* what;
        // Builds the folders as root in the parent and returns the path to put in the variable,
        // which need not exist.
        std::function<fs::path()> make;
        bool honoured;
    } cases[] = {
        {"own folder, 0700", [this] { return folder("own", 0, 0700); }, true},
        {"not there yet: made 0700", [this] { return m_top / "fresh" / "machine"; }, true},
        {"another user's folder", [this] { return folder("hers", kOtherUser, 0700); }, false},
        {"own folder everybody can write", [this] { return folder("open", 0, 0777); }, false},
        {"own folder its group can write", [this] { return folder("group", 0, 0770); }, false},
        {"a link to an own folder", [this] {
             // The target alone would pass, being root's and 0700, so the link is what gets it
             // refused.
             fs::create_directory_symlink(folder("target", 0, 0700), m_top / "link");
             return m_top / "link";
         }, false},
        // Another user who can write the folder it lies in swaps it for his own between the
        // check and the use; in a sticky folder (as /tmp) he cannot.
        {"own folder in a folder everybody can write", [this] {
             folder("shared", 0, 0777);
             return folder("shared/machine", 0, 0700);
         }, false},
        {"not there yet, in a folder everybody can write", [this] {
             folder("shared2", 0, 0777);
             return m_top / "shared2" / "machine";
         }, false},
        {"own folder in a folder another user owns", [this] {
             folder("hers2", kOtherUser, 0755);
             return folder("hers2/machine", 0, 0700);
         }, false},
        {"own folder deeper below a folder everybody can write", [this] {
             // The direct parent is in order here and the open folder is one level higher, so
             // looking at the parent alone would not be enough.
             folder("shared3", 0, 0777);
             folder("shared3/own", 0, 0755);
             return folder("shared3/own/machine", 0, 0700);
         }, false},
        {"own folder in a sticky folder everybody can write", [this] {
             folder("sticky", 0, 01777);
             return folder("sticky/machine", 0, 0700);
         }, true},
    };
    // The place a refused case falls back to. It is shared by the cases, and HOME names a folder
    // that does not exist, so the fallback can come from XDG_STATE_HOME alone.
    const fs::path state = folder("root-state", 0, 0700);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path caseDir = folder(std::to_string(++index), 0, 0755);
        const fs::path root = c.make();
        Session s;
        s.uid = 0;
        s.home = "/nonexistent";
        s.state = state.string();
        s.machineRoot = root.string();
        const std::string out = runAs(caseDir, s, [] {
            return std::string(privateMachine() ? "private" : "installed") + "\n" + machineRoot().string() + "\n" +
                   machineStateRoot().string();
        });
        if (c.honoured) {
            EXPECT_EQ(out, "private\n" + root.string() + "\n" + root.string());
            // This also covers the folder that did not exist: the session made it under umask 000,
            // so 0700 must be the mode it was given.
            EXPECT_EQ(modeOf(root), "0700");
        } else {
            // The macro is joined to the "\\n" before it as one literal, so it has to be defined
            // as a quoted string.
            EXPECT_EQ(out, "installed\n" + (state / "zorvak/machine").string() + "\n" ZORVAK_MACHINE_STATE_DIR);
        }
    }
}

// Whatever the umask (none, or one that takes even the owner's rights away), the user's state is
// made and every folder of it is 0700, every file 0600.
TEST_F(UserState, OwnerOnlyWhateverTheUmask)
{
    // 0277 takes the owner's write right, 0577 his read and search rights, 0777 all three. A
    // folder asked for as 0700 under 0277 comes out as 0500, and its owner can make nothing
    // inside, so the mode has to be set apart from the umask.
    for (const mode_t mask : {mode_t(0), mode_t(0277), mode_t(0577), mode_t(0777)}) {
        char maskText[8];
        std::snprintf(maskText, sizeof maskText, "%04o", mask);
        SCOPED_TRACE(std::string("umask ") + maskText);
        const fs::path caseDir = folder(maskText, 0, 0755);
        const fs::path home = folder(caseDir.filename() / "home", kNobody, 0755);
        Session s;
        // An ordinary user, because root passes permission checks and would not notice a folder or
        // file it had no rights to.
        s.uid = kNobody;
        s.homes[kNobody] = home;
        s.home = home.string();
        s.umask = mask;
        const std::string out = runAs(caseDir, s, [] {
            const fs::path root = machineRoot();
            std::string text = root.string() + "\n";
            // Returns 0 or an errno value. The path has two levels below the root, so the one in
            // between must get its mode as well.
            if (int rc = makePrivateFolder(root, root / "objects" / "session"))
                return text + "folder: " + std::strerror(rc);
            for (int round = 0; round < 2; ++round) { // made, then opened again
                // In the second round the file exists, so a file left without owner rights by the
                // umask would fail to open here.
                const int fd = openPrivateFile(root / "objects" / "session" / "object", O_RDWR | O_CREAT);
                if (fd < 0)
                    return text + "file: " + std::strerror(errno);
                ::close(fd);
            }
            return text + "kept";
        });
        const fs::path root = home / ".local/state/zorvak/machine";
        ASSERT_EQ(out, root.string() + "\nkept");
        // The parent is still root and can walk the tree whatever the modes are. The walk lists
        // what is below .local, not .local itself.
        for (const auto& entry : fs::recursive_directory_iterator(home / ".local")) {
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(modeOf(entry.path()), entry.is_directory() ? "0700" : "0600");
        }
    }
}

// A FIFO planted where a log or trace is to be written is refused at once: the open neither waits
// for a reader nor writes into it. Each open runs in a child, waited for within a bound.
TEST(PrivateFiles, OpenRefusesAFifoAtOnce)
{
    namespace fs = std::filesystem;
    std::string pattern = "/tmp/zorvak-fifo-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const fs::path fifo = folder / "trace.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened plainly, a FIFO makes a writer wait for a reader and a reader for a writer. On Linux
    // a read-and-write open succeeds at once, so that case shows that the kind of file is refused,
    // not just the wait.
    const struct {
        const char* what;
        int flags;
    } cases[] = {{"a log's append", O_WRONLY | O_APPEND | O_CREAT},
                 {"a write that truncates", O_WRONLY | O_CREAT | O_TRUNC},
                 {"a read", O_RDONLY},
                 {"a read and write", O_RDWR | O_CREAT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The exit code carries the result out of the child: 0 if the open failed with EINVAL,
            // 1 for success or another error.
            const int fd = openPrivateFile(fifo, c.flags);
            ::_exit(fd < 0 && errno == EINVAL ? 0 : 1);
        }
        // Starts at -1, so a stale value is not mistaken for a clean exit.
        int status = -1;
        if (!win::testing::waitForChild(pid, 10, status)) {
            ADD_FAILURE() << "the open still waits after 10 s";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused with EINVAL";
    }
    // A regular file of the user's own is still opened, and truncated only once it passed.
    const fs::path file = folder / "plain.log";
    // Three bytes of old content, so the size of 0 checked below shows that the truncation did
    // take place.
    std::ofstream(file) << "old";
    const int fd = openPrivateFile(file, O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // F_GETFL reads the flags of the open file; a non-blocking mode left on would stay with the
    // descriptor for its later users.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again once the file passed";
    ::close(fd);
    EXPECT_EQ(fs::file_size(file), 0u);
    std::error_code ec;
    fs::remove_all(folder, ec);
}
