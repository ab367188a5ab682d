// The registry of an installed machine that several users share: each user's hive is that user's
// alone, and no user reading the machine's hive holds root's writes to it up. Run as root: the
// readers are processes of the unprivileged user "nobody".
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_test_util.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/test_switch.h"

namespace win::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char16_t* kSub = u"Software\\Zorvak\\KRN";

std::string modeOf(const fs::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

std::string readText(HKEY root, const char16_t* sub, const char16_t* name)
{
    char16_t buf[64] = {};
    DWORD size = sizeof buf;
    LONG rc = RegGetValueW(root, sub, name, RRF_RT_REG_SZ, nullptr, buf, &size);
    return rc == ERROR_SUCCESS ? wideToUtf8(buf) : "error " + std::to_string(rc);
}

LONG setText(HKEY root, const char16_t* sub, const char16_t* name, const char16_t* text)
{
    Key k;
    LONG rc = RegCreateKeyExW(root, sub, 0, nullptr, 0, KEY_SET_VALUE, nullptr, k.put(), nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    WString w(text);
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * 2));
}

std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

void writeLine(int fd, const std::string& line)
{
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

class SharedMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the readers are processes of user " << kNobody;
        if (!testSwitchesBuilt())
            GTEST_SKIP() << "needs a test build: the machine's folder is moved into the test's own";
        for (const char* name : {"ZORVAK_MACHINE_ROOT", "XDG_STATE_HOME", "ZORVAK_MACHINE_STATE_DIR"}) {
            const char* v = std::getenv(name);
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        std::string pattern = "/tmp/zorvak-shared-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_top = pattern;
        ::chmod(m_top.c_str(), 0755);
        fs::create_directories(m_top / "nobody");
        ASSERT_EQ(::chown((m_top / "nobody").c_str(), kNobody, kNobody), 0);
        ::unsetenv("ZORVAK_MACHINE_ROOT");
        ::setenv("ZORVAK_MACHINE_STATE_DIR", (m_top / "machine").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_top / "root").c_str(), 1);
        setMachineFacts(std::nullopt);
        m_machineFile = m_top / "machine" / "registry" / "registry.db";
    }
    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ec;
        if (!m_top.empty())
            fs::remove_all(m_top, ec);
    }

    /// A process of user nobody that reads the machine's hive and then, on its own connection to
    /// the machine's file, either holds a read transaction ("transaction") or a shared lock on
    /// the byte writers lock ("lock"), until the parent writes a line or 30 s have passed.
    struct Reader {
        pid_t pid = -1;
        int to = -1;
        int from = -1;
    };
    Reader startReader(const std::string& how)
    {
        int toChild[2], fromChild[2];
        EXPECT_EQ(::pipe(toChild), 0);
        EXPECT_EQ(::pipe(fromChild), 0);
        Reader r;
        r.pid = ::fork();
        if (r.pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                writeLine(fromChild[1], "drop failed");
                ::_exit(1);
            }
            ::setenv("XDG_STATE_HOME", (m_top / "nobody").c_str(), 1);
            const std::string before = readText(HKEY_LOCAL_MACHINE, kSub, u"system");
            sqlite3* db = nullptr;
            std::string held;
            int fd = -1;
            if (how == "transaction") {
                int rc = sqlite3_open_v2(m_machineFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
                if (rc == SQLITE_OK)
                    rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
                sqlite3_stmt* st = nullptr;
                if (rc == SQLITE_OK)
                    rc = sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM vals", -1, &st, nullptr);
                if (rc == SQLITE_OK)
                    rc = sqlite3_step(st);
                sqlite3_finalize(st);
                held = rc == SQLITE_ROW ? "held" : "not held " + std::to_string(rc);
            } else {
                fd = ::open((m_machineFile.string() + "-shm").c_str(), O_RDONLY);
                struct flock lock {};
                lock.l_type = F_RDLCK;
                lock.l_whence = SEEK_SET;
                lock.l_start = 120; // the write lock of the WAL index
                lock.l_len = 1;
                held = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? "held" : "not held";
            }
            writeLine(fromChild[1], held + " " + before);
            struct pollfd p {toChild[0], POLLIN, 0};
            const bool told = ::poll(&p, 1, 30000) == 1;
            if (db) {
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                sqlite3_close(db);
            }
            if (fd >= 0)
                ::close(fd);
            writeLine(fromChild[1], std::string(told ? "still held" : "let go") + " " +
                                        readText(HKEY_LOCAL_MACHINE, kSub, u"system"));
            if (!told)
                readLine(toChild[0]);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        r.to = toChild[1];
        r.from = fromChild[0];
        return r;
    }
    static std::string finish(Reader& r)
    {
        writeLine(r.to, "written");
        std::string last = readLine(r.from);
        ::close(r.to);
        ::close(r.from);
        int status = 0;
        ::waitpid(r.pid, &status, 0);
        return last;
    }

    fs::path m_top;
    fs::path m_machineFile;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Root's reads leave the machine's state as it is: its folder is made on root's first write.
TEST_F(SharedMachine, RootMakesTheMachinesFileOnItsFirstWriteOnly)
{
    EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kSub, u"system"), "error " + std::to_string(ERROR_FILE_NOT_FOUND));
    Key k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, k.put()), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(m_top / "machine")) << "a read made the machine's state";
    EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"prod"), ERROR_SUCCESS);
    EXPECT_EQ(modeOf(m_machineFile), "0644");
    EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kSub, u"system"), "prod");
}

// Whatever the umask: the user's database with its -wal and -shm files is the user's alone, in
// folders of the user's alone; the machine's is root's, readable by every user.
TEST_F(SharedMachine, UserFilesAreOwnerOnlyWhateverTheUmask)
{
    const mode_t previous = ::umask(0);
    EXPECT_EQ(setText(HKEY_CURRENT_USER, kSub, u"secret", u"mine"), ERROR_SUCCESS);
    EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"prod"), ERROR_SUCCESS);
    ::umask(previous);
    const fs::path user = m_top / "root" / "zorvak" / "machine";
    const struct {
        fs::path path;
        const char* mode;
    } cases[] = {
        {m_top / "root", "0700"},
        {m_top / "root" / "zorvak", "0700"},
        {user, "0700"},
        {user / "registry", "0700"},
        {user / "registry" / "registry.db", "0600"},
        {user / "registry" / "registry.db-wal", "0600"},
        {user / "registry" / "registry.db-shm", "0600"},
        {m_machineFile, "0644"},
        {m_machineFile.string() + "-wal", "0644"},
        {m_machineFile.string() + "-shm", "0644"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(modeOf(c.path), c.mode);
    }
}

// A link planted where the user's registry folder goes: the user's hive is refused and nothing
// is made or changed through the link.
TEST_F(SharedMachine, PlantedRegistryFolderIsRefused)
{
    const fs::path user = m_top / "root" / "zorvak" / "machine";
    fs::create_directories(user);
    ::chmod((m_top / "root").c_str(), 0700);
    const fs::path victim = m_top / "victim";
    fs::create_directories(victim);
    ASSERT_EQ(::chown(victim.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
    fs::create_directory_symlink(victim, user / "registry");
    EXPECT_EQ(setText(HKEY_CURRENT_USER, kSub, u"secret", u"mine"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_EQ(modeOf(victim), "0755");
}

// A user who holds a read transaction on the machine's file, or a shared lock where writers lock,
// holds root's write up for a short bound at most: the write is done while the reader still
// holds (a transaction), or fails with ERROR_BUSY and succeeds once the lock is gone. Other
// readers read on meanwhile.
TEST_F(SharedMachine, ReadersDoNotHoldRootsWritesUp)
{
    ASSERT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"prod"), ERROR_SUCCESS);
    {
        SCOPED_TRACE("a read transaction");
        Reader reader = startReader("transaction");
        ASSERT_EQ(readLine(reader.from), "held prod");
        EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"acc"), ERROR_SUCCESS);
        EXPECT_EQ(finish(reader), "still held acc") << "the write waited for the reader";
    }
    {
        SCOPED_TRACE("a lock where writers lock");
        Reader reader = startReader("lock");
        ASSERT_EQ(readLine(reader.from), "held acc");
        EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"dev"), ERROR_BUSY);
        EXPECT_EQ(finish(reader), "still held acc");
        EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"dev"), ERROR_SUCCESS);
        EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kSub, u"system"), "dev");
    }
}

} // namespace
} // namespace win::testing
