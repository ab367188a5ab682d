// What the platform makes for a user (the Windows drive's folders, known folders, temporary files,
// the registry database, named objects, private profiles) is the user's alone whatever the umask:
// every folder 0700 and every file 0600, in the user's state and in a private machine. Each case
// runs as a user without an account (root drops to it), since root is refused nothing.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/env.h"
#include "win/files.h"
#include "win/folders.h"
#include "win/handle.h"
#include "win/machine.h"
#include "win/profile.h"
#include "win/registry.h"
#include "win/sync.h"

using namespace win;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 54321; // no account

std::string modeOf(const fs::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return "missing";
    char text[16];
    std::snprintf(text, sizeof text, "%s%04o", S_ISLNK(st.st_mode) ? "link " : "", st.st_mode & 07777);
    return text;
}

/// Runs `body` in a child as kUser with `mask` and the given environment; its text, or what went
/// wrong. The child is waited for within a bound.
std::string runAs(mode_t mask, const std::vector<std::pair<const char*, std::string>>& env,
                  const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0) {
            out = "drop failed";
        } else {
            ::umask(mask);
            for (const char* name : {"HOME", "XDG_STATE_HOME", "ZORVAK_MACHINE_ROOT"})
                ::unsetenv(name);
            for (const auto& [name, value] : env)
                ::setenv(name, value.c_str(), 1);
            out = body();
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char buf[4096];
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 6000 && !ended; ++waited) { // at most a minute
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            ::usleep(10 * 1000);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        text += " (still running after a minute)";
    }
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return text;
}

/// What a user's programs do through the platform on their machine; "ok" or what failed.
std::string useTheMachine()
{
    std::string failed;
    auto check = [&failed](bool ok, const char* what) {
        if (!ok)
            failed += std::string(what) + " failed; ";
    };
    const std::string appData = knownFolder(CSIDL_LOCAL_APPDATA);
    check(fs::is_directory(hostPath(appData)), "known folder");
    check(fs::is_directory(hostPath(knownFolder(CSIDL_SYSTEM))), "system folder");
    const std::string temp = userTempFolder();
    char tempFile[MAX_PATH] = {};
    check(GetTempFileNameA(temp.c_str(), "zor", 0, tempFile) != 0, "temporary file");
    check(CreateDirectoryA("C:\\Logs", nullptr) && CreateDirectoryA("C:\\Logs\\Deeper", nullptr), "folders");
    check(CopyFileA(tempFile, "C:\\Logs\\Deeper\\copy.tmp", TRUE) != FALSE, "copy");
    HKEY key = nullptr;
    check(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Zorvak\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) == ERROR_SUCCESS,
          "registry key");
    if (key) {
        const char value[] = "kept";
        check(RegSetValueExA(key, "Value", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value) ==
                  ERROR_SUCCESS,
              "registry value");
        RegCloseKey(key);
    }
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Local\\ZorvakProbe");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\ZorvakProbe");
    check(mutex != nullptr && event != nullptr, "named objects");
    // Opened again, as another process of the user's opens them by name.
    HANDLE again = OpenMutexA(SYNCHRONIZE, FALSE, "Local\\ZorvakProbe");
    check(again != nullptr, "named object opened again");
    for (HANDLE h : {mutex, event, again})
        if (h)
            CloseHandle(h);
    check(WritePrivateProfileStringA("Section", "Key", "Value", "C:\\Windows\\probe.ini") != FALSE, "profile");
    return failed.empty() ? "ok" : failed;
}

class UserStateModes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (to run the cases as another user)";
        std::string pattern = "/tmp/zorvak-modes-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_top = pattern;
        ::chmod(m_top.c_str(), 0755);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!m_top.empty())
            fs::remove_all(m_top, ec);
    }
    fs::path userFolder(const fs::path& rel, mode_t mode)
    {
        const fs::path p = m_top / rel;
        fs::create_directories(p);
        EXPECT_EQ(::chown(p.c_str(), kUser, kUser), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }
    /// Every folder below `root` 0700, every file 0600 (the root itself is not judged).
    static void expectOwnerOnly(const fs::path& root)
    {
        std::error_code ec;
        size_t files = 0;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            SCOPED_TRACE(it->path().string());
            const bool folder = it->is_directory() && !it->is_symlink();
            EXPECT_EQ(modeOf(it->path()), folder ? "0700" : "0600");
            files += folder ? 0 : 1;
        }
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_GE(files, 5u) << "the programs' files are there";
    }
    fs::path m_top;
};

} // namespace

TEST_F(UserStateModes, EveryFolderAndFileOwnerOnlyWhateverTheUmask)
{
    for (const mode_t mask : {mode_t(0), mode_t(0277), mode_t(0577), mode_t(0777)}) {
        char maskText[8];
        std::snprintf(maskText, sizeof maskText, "%04o", mask);
        for (const bool privateMachine : {false, true}) {
            SCOPED_TRACE(std::string("umask ") + maskText + (privateMachine ? ", a private machine" : ", the user's state"));
            const fs::path caseDir = m_top / (std::string(maskText) + (privateMachine ? "-private" : "-state"));
            fs::create_directories(caseDir);
            std::vector<std::pair<const char*, std::string>> env;
            fs::path root;
            if (privateMachine) {
                // A machine its user made readable by others (0755): what is below it is closed all the same.
                root = userFolder(caseDir.filename() / "machine", 0755);
                env = {{"ZORVAK_MACHINE_ROOT", root.string()}, {"HOME", "/nonexistent"}};
            } else {
                const fs::path home = userFolder(caseDir.filename() / "home", 0755);
                root = home / ".local/state/zorvak/machine";
                env = {{"HOME", home.string()}};
            }
            EXPECT_EQ(runAs(mask, env, useTheMachine), "ok");
            expectOwnerOnly(privateMachine ? root : root.parent_path().parent_path().parent_path());
        }
    }
}
