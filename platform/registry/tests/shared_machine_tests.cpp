// The registry of an installed machine that several users share: each user's hive is that user's
// alone, and no user reading the machine's hive holds root's writes to it up: root writes a file
// of its own and publishes a copy that users read. Run as root: the readers are processes of the
// unprivileged user "nobody".
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
        m_privateFolder = m_top / "machine" / "registry" / "private";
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
        return startAs(kNobody, m_top / "nobody", [this, how](int in, int out) {
            const std::string before = readText(HKEY_LOCAL_MACHINE, kSub, u"system");
            sqlite3* db = nullptr;
            std::string held;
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
                // Shared locks on every file and folder of the machine's state it can open (the
                // -shm's lock bytes among them, on a machine where it is there).
                int count = 0;
                std::error_code ec;
                for (auto it = fs::recursive_directory_iterator(m_top / "machine",
                                                             fs::directory_options::skip_permission_denied, ec);
                     !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                    int one = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK);
                    if (one < 0)
                        continue;
                    struct flock lock {};
                    lock.l_type = F_RDLCK;
                    lock.l_whence = SEEK_SET; // the whole file
                    bool locked = ::fcntl(one, F_SETLK, &lock) == 0;
                    locked = ::flock(one, LOCK_SH | LOCK_NB) == 0 || locked;
                    if (locked)
                        ++count;
                    m_lockedFiles.push_back(one);
                }
                held = count > 0 ? "held" : "not held";
            }
            writeLine(out, held + " " + before);
            struct pollfd p {in, POLLIN, 0};
            const bool told = ::poll(&p, 1, 30000) == 1;
            if (db) {
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                sqlite3_close(db);
            }
            for (int one : m_lockedFiles)
                ::close(one);
            writeLine(out, std::string(told ? "still held" : "let go") + " " +
                               readText(HKEY_LOCAL_MACHINE, kSub, u"system"));
            if (!told)
                readLine(in);
        });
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

    /// A process of user `uid` (its own state below `home`) running `body` with the two ends of
    /// its pipes (what the parent writes, what it reads).
    Reader startAs(uid_t uid, const fs::path& home, const std::function<void(int in, int out)>& body)
    {
        int toChild[2], fromChild[2];
        EXPECT_EQ(::pipe(toChild), 0);
        EXPECT_EQ(::pipe(fromChild), 0);
        Reader r;
        r.pid = ::fork();
        if (r.pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
                writeLine(fromChild[1], "drop failed");
                ::_exit(1);
            }
            ::setenv("XDG_STATE_HOME", home.c_str(), 1);
            body(toChild[0], fromChild[1]);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        r.to = toChild[1];
        r.from = fromChild[0];
        return r;
    }
    static void end(Reader& r)
    {
        ::close(r.to);
        ::close(r.from);
        int status = 0;
        ::waitpid(r.pid, &status, 0);
    }

    fs::path m_top;
    fs::path m_machineFile;
    fs::path m_privateFolder;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
    std::vector<int> m_lockedFiles; // of a reader process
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
        {m_machineFile.parent_path(), "0755"},
        {m_privateFolder, "0700"},
        {m_privateFolder / "registry.db", "0600"},
        {m_privateFolder / "registry.db-wal", "0600"},
        {m_privateFolder / "registry.db-shm", "0600"},
        {m_machineFile, "0644"},
        {m_machineFile.string() + "-wal", "missing"},
        {m_machineFile.string() + "-shm", "missing"},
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

// A user who holds a read transaction on the machine's file, or shared locks on every file of
// the machine's state it can open (where an earlier layout had the -shm's lock bytes), does not
// hold root's writes up: root's writes, one by one or in a transaction, are done while the reader
// still holds, and the reader reads them afterwards.
TEST_F(SharedMachine, ReadersDoNotHoldRootsWritesUp)
{
    ASSERT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"prod"), ERROR_SUCCESS);
    const struct {
        const char* how;
        const char16_t* value;
    } cases[] = {{"transaction", u"acc"}, {"locks", u"dev"}};
    std::string before = "prod";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string value = wideToUtf8(c.value);
        Reader reader = startReader(c.how);
        ASSERT_EQ(readLine(reader.from), "held " + before);
        EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", c.value), ERROR_SUCCESS);
        {
            RegistryTransaction batch;
            ASSERT_EQ(batch.status(), ERROR_SUCCESS);
            EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"batch", c.value), ERROR_SUCCESS);
            EXPECT_EQ(batch.commit(), ERROR_SUCCESS);
        }
        EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kSub, u"batch"), value);
        EXPECT_EQ(finish(reader), "still held " + value) << "the write waited for the reader";
        before = value;
    }
}

// A process that changes its effective user: root's own hive and the machine's stay root's to
// read and write after another user read the machine's hive in the same process.
TEST_F(SharedMachine, RootsHivesOutliveAnotherUsersReadInTheProcess)
{
    constexpr uid_t kOther = 65533; // no account of its own
    ASSERT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"prod"), ERROR_SUCCESS);
    ASSERT_EQ(setText(HKEY_CURRENT_USER, kSub, u"secret", u"mine"), ERROR_SUCCESS);
    const fs::path other = m_top / "other";
    fs::create_directories(other);
    ASSERT_EQ(::chown(other.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(other.c_str(), 0700), 0);
    const std::string rootsState = std::getenv("XDG_STATE_HOME");

    ::setenv("XDG_STATE_HOME", other.c_str(), 1);
    ASSERT_EQ(::setegid(kOther), 0);
    ASSERT_EQ(::seteuid(kOther), 0);
    const std::string seen = readText(HKEY_LOCAL_MACHINE, kSub, u"system");
    const LONG otherWrite = setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"planted");
    const int back = ::seteuid(0);
    const int backGroup = ::setegid(0);
    ::setenv("XDG_STATE_HOME", rootsState.c_str(), 1);
    ASSERT_EQ(back, 0);
    ASSERT_EQ(backGroup, 0);

    EXPECT_EQ(seen, "prod");
    EXPECT_EQ(otherWrite, ERROR_ACCESS_DENIED);
    Key k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kSub, 0, KEY_READ, k.put()), ERROR_SUCCESS);
    EXPECT_EQ(readText(HKEY_CURRENT_USER, kSub, u"secret"), "mine");
    EXPECT_EQ(setText(HKEY_CURRENT_USER, kSub, u"secret", u"still mine"), ERROR_SUCCESS);
    EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"acc"), ERROR_SUCCESS);
    EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kSub, u"system"), "acc");
}

// A user's process that stays up sees each of root's writes once it is committed, and the
// registry's change stamp moves with each of them.
TEST_F(SharedMachine, AUserSeesEachPublishedWrite)
{
    ASSERT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"prod"), ERROR_SUCCESS);
    Reader reader = startAs(kNobody, m_top / "nobody", [](int in, int out) {
        std::vector<std::uint64_t> stamp = RegistryChangeStamp();
        writeLine(out, readText(HKEY_LOCAL_MACHINE, kSub, u"system"));
        while (readLine(in) == "read") {
            std::vector<std::uint64_t> now = RegistryChangeStamp();
            writeLine(out, readText(HKEY_LOCAL_MACHINE, kSub, u"system") + (now != stamp ? " moved" : " same"));
            stamp = now;
        }
    });
    const struct {
        const char16_t* value; // nullptr: deleted
        const char* seen;
    } cases[] = {{u"acc", "acc moved"}, {u"dev", "dev moved"}, {nullptr, "error 2 moved"}, {u"prod", "prod moved"}};
    ASSERT_EQ(readLine(reader.from), "prod");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seen);
        if (c.value) {
            ASSERT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", c.value), ERROR_SUCCESS);
        } else {
            Key k;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSub, 0, KEY_SET_VALUE, k.put()), ERROR_SUCCESS);
            ASSERT_EQ(RegDeleteValueW(k, u"system"), ERROR_SUCCESS);
        }
        writeLine(reader.to, "read");
        EXPECT_EQ(readLine(reader.from), c.seen);
    }
    end(reader);
}

// A user's transaction on the user's own hive goes on over root's publications: its writes
// made before and after one are committed together.
TEST_F(SharedMachine, AUsersTransactionSpansRootsPublication)
{
    ASSERT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"prod"), ERROR_SUCCESS);
    Reader reader = startAs(kNobody, m_top / "nobody", [](int in, int out) {
        LONG first = ERROR_INVALID_FUNCTION, second = ERROR_INVALID_FUNCTION, commit = ERROR_INVALID_FUNCTION;
        {
            RegistryTransaction batch;
            if (batch.status() == ERROR_SUCCESS)
                first = setText(HKEY_CURRENT_USER, kSub, u"first", u"1");
            writeLine(out, "begun " + std::to_string(first));
            readLine(in);
            second = setText(HKEY_CURRENT_USER, kSub, u"second", u"2");
            commit = batch.commit();
        }
        writeLine(out, std::to_string(second) + " " + std::to_string(commit) + " " +
                           readText(HKEY_CURRENT_USER, kSub, u"first") + readText(HKEY_CURRENT_USER, kSub, u"second"));
    });
    ASSERT_EQ(readLine(reader.from), "begun 0");
    ASSERT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"acc"), ERROR_SUCCESS);
    writeLine(reader.to, "go on");
    EXPECT_EQ(readLine(reader.from), "0 0 12");
    end(reader);
}

// A user reading over and over while root writes reads one whole copy each time, never one
// being written, and never an older one after a newer.
TEST_F(SharedMachine, AReaderNeverSeesATornCopy)
{
    constexpr size_t kSize = 256 * 1024; // many pages: a copy written in place would be seen half done
    auto write = [](int round) {
        RegistryTransaction batch;
        if (batch.status() != ERROR_SUCCESS)
            return batch.status();
        Key k;
        LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSub, 0, nullptr, 0, KEY_SET_VALUE, nullptr, k.put(), nullptr);
        const std::string blob(kSize, static_cast<char>(round));
        const DWORD counter = static_cast<DWORD>(round);
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueExW(k, u"blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                                static_cast<DWORD>(blob.size()));
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueExW(k, u"round", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&counter), sizeof counter);
        return rc == ERROR_SUCCESS ? batch.commit() : rc;
    };
    ASSERT_EQ(write(1), ERROR_SUCCESS);
    Reader reader = startAs(kNobody, m_top / "nobody", [](int in, int out) {
        writeLine(out, "reading");
        int reads = 0, bad = 0, last = 0;
        std::string why;
        std::vector<unsigned char> blob(kSize + 16);
        for (bool stop = false; !stop;) {
            struct pollfd p {in, POLLIN, 0};
            stop = ::poll(&p, 1, 0) == 1; // one read more after root's last write
            DWORD size = static_cast<DWORD>(blob.size());
            LONG rc = RegGetValueW(HKEY_LOCAL_MACHINE, kSub, u"blob", RRF_RT_REG_BINARY, nullptr, blob.data(), &size);
            ++reads;
            const int round = blob[0];
            bool whole = rc == ERROR_SUCCESS && size == kSize;
            for (size_t i = 0; whole && i < kSize; ++i)
                whole = blob[i] == round;
            if (!whole || round < last) {
                ++bad;
                why = "rc " + std::to_string(rc) + " size " + std::to_string(size) + " round " + std::to_string(round) +
                      " after " + std::to_string(last);
            }
            if (whole)
                last = round;
        }
        writeLine(out, "reads " + std::to_string(reads > 0) + " bad " + std::to_string(bad) + " " + why);
        writeLine(out, "last " + std::to_string(last));
    });
    ASSERT_EQ(readLine(reader.from), "reading");
    for (int round = 2; round <= 60; ++round)
        ASSERT_EQ(write(round), ERROR_SUCCESS) << round;
    writeLine(reader.to, "stop");
    EXPECT_EQ(readLine(reader.from), "reads 1 bad 0 ");
    EXPECT_EQ(readLine(reader.from), "last 60");
    end(reader);
}

// A publication that fails leaves the earlier copy to the users, whole, and tells root; root's
// next write publishes everything committed.
TEST_F(SharedMachine, AFailedPublicationLeavesTheEarlierCopy)
{
    ASSERT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"prod"), ERROR_SUCCESS);
    auto usersRead = [this] {
        Reader reader = startAs(kNobody, m_top / "nobody", [](int, int out) {
            writeLine(out, readText(HKEY_LOCAL_MACHINE, kSub, u"system"));
        });
        std::string seen = readLine(reader.from);
        end(reader);
        return seen;
    };
    // Something in the way of the copy being made.
    const fs::path obstacle = m_privateFolder / "publish.tmp";
    fs::create_directories(obstacle / "in the way");
    EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"acc"), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kSub, u"system"), "acc") << "committed for root";
    EXPECT_EQ(usersRead(), "prod");
    std::vector<std::string> shown;
    for (const auto& entry : fs::directory_iterator(m_machineFile.parent_path()))
        shown.push_back(entry.path().filename().string());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"private", "registry.db"}));

    fs::remove_all(obstacle);
    EXPECT_EQ(setText(HKEY_CURRENT_USER, kSub, u"own", u"mine"), ERROR_SUCCESS);
    EXPECT_EQ(usersRead(), "acc") << "a later write publishes what was owed";
}

// A machine of the earlier layout (root's live database readable by all, its last writes still
// in the write-ahead log, the -shm beside it): users read it as before until root's first open
// moves it into root's private folder and publishes a copy in its place.
TEST_F(SharedMachine, AnEarlierLayoutIsMovedByRootsFirstOpen)
{
    // What the earlier layout held, written through a private machine of root's.
    const fs::path seed = m_top / "seed";
    fs::create_directories(seed);
    ::chmod(seed.c_str(), 0700);
    ::setenv("ZORVAK_MACHINE_ROOT", seed.c_str(), 1);
    ASSERT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"prod"), ERROR_SUCCESS);
    ::unsetenv("ZORVAK_MACHINE_ROOT");
    {
        fs::create_directories(m_machineFile.parent_path());
        ::chmod((m_top / "machine").c_str(), 0755);
        ::chmod(m_machineFile.parent_path().c_str(), 0755);
        sqlite3* from = nullptr;
        sqlite3* to = nullptr;
        ASSERT_EQ(sqlite3_open_v2((seed / "registry" / "registry.db").c_str(), &from, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_open(m_machineFile.c_str(), &to), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(to, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
        int on = 1;
        sqlite3_file_control(to, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
        sqlite3_db_config(to, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_backup* copy = sqlite3_backup_init(to, "main", from, "main");
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(sqlite3_backup_step(copy, -1), SQLITE_DONE);
        sqlite3_backup_finish(copy);
        sqlite3_close(from);
        sqlite3_close(to);
        for (const char* suffix : {"", "-wal", "-shm"})
            ASSERT_EQ(::chmod((m_machineFile.string() + suffix).c_str(), 0644), 0) << suffix;
        ASSERT_GT(fs::file_size(m_machineFile.string() + "-wal"), 0u) << "the writes are in the log";
    }
    auto usersRead = [this] {
        Reader reader = startAs(kNobody, m_top / "nobody", [](int, int out) {
            writeLine(out, readText(HKEY_LOCAL_MACHINE, kSub, u"system"));
        });
        std::string seen = readLine(reader.from);
        end(reader);
        return seen;
    };
    EXPECT_EQ(usersRead(), "prod") << "read as before until root moved it";

    EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kSub, u"system"), "prod");
    EXPECT_EQ(modeOf(m_privateFolder), "0700");
    EXPECT_EQ(modeOf(m_privateFolder / "registry.db"), "0600");
    EXPECT_EQ(modeOf(m_machineFile), "0644");
    EXPECT_EQ(modeOf(m_machineFile.string() + "-wal"), "missing");
    EXPECT_EQ(modeOf(m_machineFile.string() + "-shm"), "missing");
    char header[20] = {};
    {
        std::FILE* f = std::fopen(m_machineFile.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::fread(header, 1, sizeof header, f), sizeof header);
        std::fclose(f);
    }
    EXPECT_EQ(header[18], 1) << "the published copy is a single file";
    EXPECT_EQ(usersRead(), "prod");

    EXPECT_EQ(setText(HKEY_LOCAL_MACHINE, kSub, u"system", u"acc"), ERROR_SUCCESS);
    EXPECT_EQ(usersRead(), "acc");
}

} // namespace
} // namespace win::testing
