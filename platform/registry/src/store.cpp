#include "store.h"

#include <atomic>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "win/errors.h"
#include "win/private_files.h"
#include "win/text.h"
#include "win/time.h"

namespace win::registry {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 60000;
// The machine's file is read by every user: none of them may hold root's writes up for long. In
// write-ahead-log mode readers do not stop a writer at all; this bounds what is left (another
// writer of root's, or locks taken on purpose), after which the write fails with ERROR_BUSY.
constexpr int kMachineBusyTimeoutMs = 5000;

[[noreturn]] void fail(DWORD code) { throw StoreError{code}; }

DWORD errorOf(int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return ERROR_ACCESS_DENIED; // the machine's file, written by someone not root
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

std::string toUtf8(WStringView w) { return wideToUtf8(w); }
WString fromUtf8(const unsigned char* text, int bytes)
{
    return text ? utf8ToWide(std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes)))
                : WString();
}

std::uint64_t now()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return fileTimeToU64(ft);
}

// A prepared statement of the store, reset and unbound when it goes out of scope.
class Stmt {
public:
    Stmt(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    ~Stmt()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Stmt& bind(int i, std::int64_t v)
    {
        check(sqlite3_bind_int64(m_stmt, i, v));
        return *this;
    }
    Stmt& bind(int i, const std::string& text)
    {
        check(sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& bindBlob(int i, const std::string& bytes)
    {
        check(sqlite3_bind_blob(m_stmt, i, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    /// True while a row is there.
    bool step()
    {
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        fail(errorOf(rc));
    }
    void run()
    {
        while (step()) {
        }
    }
    std::int64_t i64(int col) { return sqlite3_column_int64(m_stmt, col); }
    WString text(int col) { return fromUtf8(sqlite3_column_text(m_stmt, col), sqlite3_column_bytes(m_stmt, col)); }
    std::string blob(int col)
    {
        const void* p = sqlite3_column_blob(m_stmt, col);
        int n = sqlite3_column_bytes(m_stmt, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            fail(ERROR_REGISTRY_IO_FAILED);
    }
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
};

std::mutex g_storesMutex;
std::map<std::string, std::shared_ptr<Store>>& stores()
{
    static auto* map = new std::map<std::string, std::shared_ptr<Store>>();
    return *map;
}

// Statement cache of each connection, keyed by the SQL text's address.
std::mutex g_stmtMutex;
std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*>& statements()
{
    static auto* map = new std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*>();
    return *map;
}

KeyRow keyFrom(Stmt& s, std::int64_t tag)
{
    KeyRow k;
    k.id = s.i64(0) | tag;
    k.name = s.text(1);
    k.className = s.text(2);
    k.lastWrite = static_cast<std::uint64_t>(s.i64(3));
    return k;
}

ValueRow valueFrom(Stmt& s)
{
    ValueRow v;
    v.name = s.text(0);
    v.type = static_cast<DWORD>(s.i64(1));
    v.data = s.blob(2);
    return v;
}

const char* const kSelectKey = "SELECT id, name, class, last_write FROM keys WHERE hive = ? AND path_key = ?";
const char* const kInsertKey =
    "INSERT INTO keys(hive, path_key, name, parent, class, last_write) VALUES(?, ?, ?, ?, ?, ?)";
const char* const kSubKeys =
    "SELECT id, name, class, last_write FROM keys WHERE parent = ? ORDER BY path_key";
const char* const kSubKeyAt =
    "SELECT id, name, class, last_write FROM keys WHERE parent = ? ORDER BY path_key LIMIT 1 OFFSET ?";
const char* const kSubKeyCount = "SELECT COUNT(*) FROM keys WHERE parent = ?";
const char* const kValues = "SELECT name, type, data FROM vals WHERE key_id = ? ORDER BY rowid";
const char* const kValueAt = "SELECT name, type, data FROM vals WHERE key_id = ? ORDER BY rowid LIMIT 1 OFFSET ?";
const char* const kValue = "SELECT name, type, data FROM vals WHERE key_id = ? AND name_key = ?";
const char* const kUpsertValue =
    "INSERT INTO vals(key_id, name_key, name, type, data) VALUES(?, ?, ?, ?, ?) "
    "ON CONFLICT(key_id, name_key) DO UPDATE SET type = excluded.type, data = excluded.data";
const char* const kDeleteValue = "DELETE FROM vals WHERE key_id = ? AND name_key = ?";
const char* const kTouch = "UPDATE keys SET last_write = ? WHERE id = ?";
const char* const kParentOf = "SELECT parent FROM keys WHERE id = ?";
const char* const kDeleteKeyValues = "DELETE FROM vals WHERE key_id = ?";
const char* const kDeleteKeyRow = "DELETE FROM keys WHERE id = ?";
// Everything strictly below a path: the upper-cased paths between "P\" and "P]".
const char* const kDeleteTreeValues =
    "DELETE FROM vals WHERE key_id IN (SELECT id FROM keys WHERE hive = ? AND path_key > ? AND path_key < ?)";
const char* const kDeleteTreeKeys = "DELETE FROM keys WHERE hive = ? AND path_key > ? AND path_key < ?";
const char* const kDeleteRootTreeValues = "DELETE FROM vals WHERE key_id IN (SELECT id FROM keys WHERE hive = ? "
                                          "AND path_key <> '')";
const char* const kDeleteRootTreeKeys = "DELETE FROM keys WHERE hive = ? AND path_key <> ''";

} // namespace

std::string foldName(WStringView name) { return toUtf8(toUpperNoLocale(name)); }

std::string foldPath(const Path& path)
{
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i)
            out += '\\';
        out += foldName(path[i]);
    }
    return out;
}

// ---- the connections -----------------------------------------------------------------------------

namespace {
// Write transactions committed by this process, on any store: a connection's data version does
// not move for its own writes.
std::atomic<std::uint64_t> g_committedWrites{0};
std::atomic<std::uint64_t> g_storeSerials{0};
// The store whose batch this thread runs.
thread_local Store* t_batchStore = nullptr;
const char* const kDataVersion = "PRAGMA data_version";
} // namespace

Store::Store(const fs::path& file, const fs::path& machineFile) : m_serial(++g_storeSerials)
{
    m_users.path = file;
    auto canonical = [](const fs::path& p) {
        std::error_code ec;
        fs::path c = fs::weakly_canonical(p, ec);
        return ec ? p.lexically_normal() : c;
    };
    m_split = canonical(machineFile) != canonical(file);
    try {
        openUsers();
        if (m_split) {
            m_published = machineFile;
            m_owner = ::geteuid() == 0;
            m_machine.path = m_owner ? privateFolder() / "registry.db" : machineFile;
            openMachine(false);
        }
    } catch (const StoreError&) {
        close(m_users);
        close(m_machine);
        throw;
    }
    m_pid = static_cast<int>(getpid());
}

fs::path Store::privateFolder() const { return m_published.parent_path() / "private"; }

namespace {

// The first bytes of a database file: whether it is in write-ahead-log mode (the machine's
// earlier layout) and which file was read.
struct Header {
    bool read = false;
    bool wal = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

Header headerOf(const fs::path& file)
{
    Header h;
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return h;
    struct stat st {};
    unsigned char bytes[100] = {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        h.read = true;
        h.dev = st.st_dev;
        h.ino = st.st_ino;
        if (::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes))
            h.wal = bytes[18] == 2 || bytes[19] == 2;
    }
    ::close(fd);
    return h;
}

// A file name as a SQLite URI path.
std::string uriOf(const fs::path& file)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : file.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool syncFolder(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Copies root's file `from` to the new private file `to` (made 0600); false on any failure.
bool copyFile(const fs::path& from, const fs::path& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st {};
    int out = -1;
    bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (out = openPrivateFile(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC)) >= 0;
    std::vector<char> buffer(1 << 16);
    while (ok) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w > 0)
                done += w;
            else
                ok = w < 0 && errno == EINTR;
        }
    }
    ok = ok && ::fsync(out) == 0;
    if (out >= 0)
        ::close(out);
    ::close(in);
    return ok;
}

} // namespace

// Root's publication lock (in the private folder): root's writes of the machine's hive, moves of
// the earlier layout and publications happen one at a time, so that a copy renamed in is never
// older than one renamed in before it. Only root processes take it; a wait for it ends with
// ERROR_BUSY after the machine's bound. A write transaction takes it before its database lock
// and keeps it through its publication: its one wait is this one.
bool Store::lockPublication()
{
    if (m_publicationLock >= 0)
        return false;
    int fd = openPrivateFile(privateFolder() / "publish.lock", O_RDWR | O_CREAT | O_CLOEXEC);
    if (fd < 0)
        fail(ERROR_ACCESS_DENIED);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMachineBusyTimeoutMs);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            fail(ERROR_BUSY);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_publicationLock = fd;
    return true;
}

void Store::unlockPublication()
{
    if (m_publicationLock >= 0)
        ::close(m_publicationLock); // lets go of the lock
    m_publicationLock = -1;
}

void Store::openUsers()
{
    File& f = m_users;
    // The user's own file, owner-only whatever the umask; its -wal and -shm files take the file's
    // mode. Made below the machine root without following a link, and only used when it is the
    // user's own.
    if (makePrivateFolder(f.path.parent_path().parent_path(), f.path.parent_path()) != 0)
        fail(ERROR_ACCESS_DENIED);
    int fd = openPrivateFile(f.path, O_RDWR | O_CREAT);
    if (fd < 0)
        fail(errno == ENOENT ? ERROR_CANTOPEN : ERROR_ACCESS_DENIED);
    ::close(fd);
    connect(f, f.path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kBusyTimeoutMs);
    remember(f);
}

void Store::openMachine(bool create)
{
    if (m_owner)
        openOwnersFile(create);
    else
        openPublishedCopy();
}

void Store::openOwnersFile(bool create)
{
    File& f = m_machine;
    std::error_code ec;
    const bool there = fs::exists(f.path, ec);
    const bool published = fs::exists(m_published, ec);
    // Only root makes the machine's file, on its first write; until then the machine's hive is
    // empty.
    if (!there && !published && !create)
        return;
    const fs::path registry = m_published.parent_path();
    fs::create_directories(registry, ec);
    for (fs::path dir = registry; !dir.empty(); dir = dir.parent_path()) {
        ::chmod(dir.c_str(), 0755); // every user reads the published copy
        if (dir == registry.parent_path() || dir == dir.parent_path())
            break;
    }
    if (makePrivateFolder(registry, privateFolder()) != 0)
        fail(ERROR_ACCESS_DENIED);
    if (!there && published)
        moveEarlierLayout();
    int fd = openPrivateFile(f.path, O_RDWR | O_CREAT | O_CLOEXEC);
    if (fd < 0)
        fail(ERROR_ACCESS_DENIED);
    ::close(fd);
    connect(f, f.path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kMachineBusyTimeoutMs);
    remember(f);
    if (publicationDue()) {
        try {
            publish();
        } catch (const StoreError&) {
            m_owed = true; // owed still: the next write, or root's next open, publishes
        }
    }
}

void Store::openPublishedCopy()
{
    File& f = m_machine;
    // A copy renamed in between the look at it and the open is read again, so that the file
    // remembered is the one opened.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const Header h = headerOf(f.path);
        if (!h.read) {
            std::error_code ec;
            if (!fs::exists(f.path, ec))
                return; // not published yet: the machine's hive is empty
            fail(ERROR_CANTOPEN);
        }
        if (h.wal) {
            // The earlier layout, not moved by root yet: read as before, through its
            // write-ahead log (root no longer writes it: its first open moves it).
            connect(f, f.path.string(), SQLITE_OPEN_READONLY, kMachineBusyTimeoutMs);
        } else {
            // A published copy never changes: no lock, no shared-memory file.
            connect(f, uriOf(f.path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, kMachineBusyTimeoutMs);
        }
        remember(f);
        if (f.dev == h.dev && f.ino == h.ino)
            return;
        close(f);
        f.present = false;
    }
    fail(ERROR_BUSY);
}

void Store::remember(File& f)
{
    struct stat st {};
    if (::stat(f.path.c_str(), &st) == 0) {
        f.dev = st.st_dev;
        f.ino = st.st_ino;
    }
    f.present = true;
}

void Store::connect(File& f, const std::string& name, int flags, int busyMs)
{
    int rc = sqlite3_open_v2(name.c_str(), &f.db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(f.db);
        f.db = nullptr;
        fail(ERROR_CANTOPEN);
    }
    sqlite3_busy_timeout(f.db, busyMs);
    if (sqlite3_db_readonly(f.db, "main") == 1)
        return;
    // Write-ahead-log mode: a reader never holds a writer up. Switching the mode needs a moment
    // without other connections; the busy handler is not always consulted for it, so retry here
    // (the mode is kept in the file afterwards).
    const int attempts = busyMs / 10;
    for (int attempt = 0;; ++attempt) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(f.db, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE)
            break;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt > attempts) {
            sqlite3_close(f.db);
            f.db = nullptr;
            fail(rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? ERROR_BUSY : ERROR_CANTOPEN);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    try {
        exec(f.db, "PRAGMA synchronous=NORMAL");
        exec(f.db, "BEGIN IMMEDIATE");
        exec(f.db, "CREATE TABLE IF NOT EXISTS keys("
                   " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " hive TEXT NOT NULL,"
                   " path_key TEXT NOT NULL,"
                   " name TEXT NOT NULL,"
                   " parent INTEGER,"
                   " class TEXT NOT NULL DEFAULT '',"
                   " last_write INTEGER NOT NULL,"
                   " UNIQUE(hive, path_key))");
        exec(f.db, "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent, path_key)");
        exec(f.db, "CREATE TABLE IF NOT EXISTS vals("
                   " key_id INTEGER NOT NULL,"
                   " name_key TEXT NOT NULL,"
                   " name TEXT NOT NULL,"
                   " type INTEGER NOT NULL,"
                   " data BLOB NOT NULL,"
                   " UNIQUE(key_id, name_key))");
        exec(f.db, "COMMIT");
    } catch (const StoreError&) {
        sqlite3_exec(f.db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(f.db);
        f.db = nullptr;
        throw;
    }
}

void Store::moveEarlierLayout()
{
    // The earlier layout: root's live database was the published file itself, with its -wal and
    // -shm beside it, which users could lock. Its file and write-ahead log are copied (the log
    // is replayed by SQLite in the copy, with a shared-memory file of its own; nothing of the
    // users' is opened through SQLite) and the copy becomes root's private file.
    const fs::path folder = privateFolder();
    lockPublication();
    struct Unlock {
        Store* store;
        ~Unlock() { store->unlockPublication(); }
    } unlock{this};
    std::error_code ec;
    if (fs::exists(m_machine.path, ec))
        return; // moved by another of root's processes meanwhile
    const fs::path part = folder / "moving.db";
    const std::string partName = part.string();
    auto clear = [&] {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            ::unlink((partName + suffix).c_str());
    };
    clear();
    const Header h = headerOf(m_published);
    const fs::path wal = m_published.string() + "-wal";
    bool ok = copyFile(m_published, part);
    if (ok && h.wal && fs::exists(wal, ec))
        ok = copyFile(wal, partName + "-wal");
    if (ok) {
        // Back to a single file: the log's committed pages go into it.
        sqlite3* db = nullptr;
        ok = sqlite3_open_v2(partName.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
        sqlite3_stmt* st = nullptr;
        ok = ok && sqlite3_prepare_v2(db, "PRAGMA journal_mode=DELETE", -1, &st, nullptr) == SQLITE_OK &&
             sqlite3_step(st) == SQLITE_ROW && std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "delete";
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    int fd = ok ? ::open(partName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
    ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    ok = ok && ::rename(partName.c_str(), m_machine.path.c_str()) == 0 && syncFolder(folder);
    if (!ok) {
        clear();
        fail(ERROR_REGISTRY_IO_FAILED);
    }
    clear();
    owePublication();
}

bool Store::publicationDue() const
{
    std::error_code ec;
    if (fs::exists(privateFolder() / "publish.owed", ec))
        return true;
    const Header h = headerOf(m_published);
    return !h.read || h.wal;
}

void Store::owePublication()
{
    int fd = openPrivateFile(privateFolder() / "publish.owed", O_WRONLY | O_CREAT | O_CLOEXEC);
    if (fd < 0)
        fail(ERROR_REGISTRY_IO_FAILED);
    ::close(fd);
}

void Store::publish()
{
    const fs::path folder = privateFolder();
    // Taken here unless the write transaction being published holds it.
    struct Unlock {
        Store* store;
        bool mine;
        ~Unlock()
        {
            if (mine)
                store->unlockPublication();
        }
    } unlock{this, lockPublication()};
    // The copy is made where only root can open it, then shown whole by one rename.
    const fs::path part = folder / "publish.tmp";
    const std::string partName = part.string();
    auto clear = [&] {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            ::unlink((partName + suffix).c_str());
    };
    clear();
    int fd = openPrivateFile(part, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC);
    if (fd < 0)
        fail(ERROR_REGISTRY_IO_FAILED);
    // The copy is taken after the lock: it holds every write committed before, this one too.
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(m_machine.db, "VACUUM INTO ?", -1, &st, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(st, 1, partName.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    unsigned char header[100] = {};
    // Readers open the copy immutable: it must be a single file (no write-ahead log).
    ok = ok && ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && header[18] == 1 &&
         header[19] == 1;
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(partName.c_str(), m_published.c_str()) == 0;
    if (!ok) {
        clear();
        fail(ERROR_REGISTRY_IO_FAILED);
    }
    clear();
    // What the earlier layout left beside the published file is not read by anyone any more.
    for (const char* suffix : {"-wal", "-shm"})
        ::unlink((m_published.string() + suffix).c_str());
    syncFolder(m_published.parent_path());
    ::unlink((folder / "publish.owed").c_str());
}

void Store::close(File& f)
{
    if (!f.db)
        return;
    {
        std::lock_guard lock(g_stmtMutex);
        auto& map = statements();
        for (auto it = map.begin(); it != map.end();) {
            if (it->first.first == f.db) {
                sqlite3_finalize(it->second);
                it = map.erase(it);
            } else {
                ++it;
            }
        }
    }
    sqlite3_close(f.db);
    f.db = nullptr;
}

Store::~Store()
{
    if (m_inherited)
        return; // a connection of the parent process must not be used or closed in a child
    close(m_machine);
    close(m_users);
}

bool Store::sameFile(const File& f)
{
    struct stat st {};
    bool there = ::stat(f.path.c_str(), &st) == 0;
    if (!f.present)
        return !there;
    return there && st.st_dev == f.dev && st.st_ino == f.ino;
}

bool Store::unchanged() const { return sameFile(m_users) && (!m_split || sameFile(m_machine)); }

std::shared_ptr<Store> Store::forRoot(const fs::path& root, const fs::path& machineState)
{
    fs::path file = root / "registry" / "registry.db";
    fs::path machineFile = machineState / "registry" / "registry.db";
    // Root's store writes its private file, another user's reads the published copy: a process
    // that changes its effective user keeps one of each.
    std::string name = file.string() + '\n' + machineFile.string() + (::geteuid() == 0 ? "\nroot" : "\nuser");
    std::lock_guard lock(g_storesMutex);
    auto& map = stores();
    // Forget the stores of machines that were removed or replaced meanwhile, and all of them
    // in a child process after fork().
    const int pid = static_cast<int>(getpid());
    for (auto old = map.begin(); old != map.end();) {
        if (old->second->m_pid != pid) {
            // Kept (reachable, never closed): closing would touch the parent's database state.
            static auto* inherited = new std::vector<std::shared_ptr<Store>>();
            old->second->m_inherited = true;
            inherited->push_back(old->second);
            old = map.erase(old);
        } else if (old->first != name && !old->second->unchanged())
            old = map.erase(old);
        else
            ++old;
    }
    auto it = map.find(name);
    if (it != map.end()) {
        // A batch of this thread keeps its store to its end, whatever was published meanwhile.
        if (t_batchStore == it->second.get() || it->second->unchanged())
            return it->second;
        map.erase(it); // the machine was removed or replaced under us
    }
    auto store = std::shared_ptr<Store>(new Store(file, machineFile));
    map[name] = store;
    return store;
}

void Store::exec(sqlite3* db, const char* sql)
{
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(errorOf(rc));
}

sqlite3_stmt* Store::prepare(sqlite3* db, const char* sql)
{
    std::lock_guard lock(g_stmtMutex);
    auto& map = statements();
    auto key = std::make_pair(db, sql);
    auto it = map.find(key);
    if (it != map.end())
        return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        fail(ERROR_REGISTRY_IO_FAILED);
    map[key] = st;
    return st;
}

std::vector<sqlite3*> Store::connections() const
{
    std::vector<sqlite3*> out{m_users.db};
    if (m_split && m_machine.db)
        out.push_back(m_machine.db);
    return out;
}

sqlite3* Store::dbOfHive(const std::string& hive) const
{
    return m_split && hive == "MACHINE" ? m_machine.db : m_users.db;
}

sqlite3* Store::dbOfKey(std::int64_t keyId) const
{
    return m_split && (keyId & kMachineFileTag) ? m_machine.db : m_users.db;
}

std::int64_t Store::tagOf(sqlite3* db) const { return m_split && db == m_machine.db ? kMachineFileTag : 0; }

// ---- transactions ---------------------------------------------------------------------------------

std::vector<std::uint64_t> Store::changeStamp()
{
    std::unique_lock lock(m_mutex, std::defer_lock);
    if (t_batchStore != this)
        lock.lock();
    std::vector<std::uint64_t> stamp{m_serial, g_committedWrites.load()};
    for (sqlite3* db : connections()) {
        Stmt s(db, prepare(db, kDataVersion));
        stamp.push_back(s.step() ? static_cast<std::uint64_t>(s.i64(0)) : ~std::uint64_t(0));
    }
    return stamp;
}

void Store::begin(bool write)
{
    if (write && m_owner && !m_machine.db)
        openMachine(true); // root's first write makes the machine's file
    if (write && m_owner && m_machine.db)
        lockPublication(); // before the database's own lock: the one wait of root's writers
    auto dbs = connections();
    for (size_t i = 0; i < dbs.size(); ++i) {
        // Reads of the machine's copy by a user, who cannot write it, stay reads.
        bool writeThis = write && sqlite3_db_readonly(dbs[i], "main") != 1;
        try {
            exec(dbs[i], writeThis ? "BEGIN IMMEDIATE" : "BEGIN");
        } catch (const StoreError&) {
            for (size_t k = 0; k < i; ++k)
                sqlite3_exec(dbs[k], "ROLLBACK", nullptr, nullptr, nullptr);
            unlockPublication();
            throw;
        }
    }
    m_machineChanges = m_owner && m_machine.db ? sqlite3_total_changes64(m_machine.db) : 0;
}

void Store::rollback()
{
    for (sqlite3* db : connections())
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    unlockPublication();
}

bool Store::commitAll()
{
    auto dbs = connections();
    const bool changed = m_owner && m_machine.db && sqlite3_total_changes64(m_machine.db) != m_machineChanges;
    // Owed before it is committed: a process ended between the commit and the publication
    // leaves it to root's next open.
    if (changed)
        owePublication();
    // The machine's file first: a failure there leaves both untouched.
    for (auto it = dbs.rbegin(); it != dbs.rend(); ++it) {
        exec(*it, "COMMIT");
        if (changed && *it == m_machine.db)
            m_owed = true;
    }
    ++g_committedWrites;
    return m_owed;
}

void Store::publishOwed()
{
    struct Unlock {
        Store* store;
        ~Unlock() { store->unlockPublication(); }
    } unlock{this};
    if (!m_owed)
        return;
    publish();
    m_owed = false;
}

Transaction::Transaction(Store& store, bool write) : m_store(store), m_lock(store.m_mutex, std::defer_lock)
{
    if (t_batchStore == &store) {
        for (sqlite3* db : m_store.connections())
            Store::exec(db, "SAVEPOINT step");
        m_nested = true;
        m_open = true;
        return;
    }
    m_lock.lock();
    m_store.begin(write);
    m_open = true;
}

Transaction::~Transaction()
{
    if (!m_open)
        return;
    if (m_nested) {
        for (sqlite3* db : m_store.connections()) {
            sqlite3_exec(db, "ROLLBACK TO step", nullptr, nullptr, nullptr);
            sqlite3_exec(db, "RELEASE step", nullptr, nullptr, nullptr);
        }
        return;
    }
    m_store.rollback();
}

void Transaction::commit()
{
    if (m_nested) {
        for (sqlite3* db : m_store.connections())
            Store::exec(db, "RELEASE step");
        m_open = false;
        return;
    }
    m_store.commitAll();
    m_open = false;
    // Committed: a failed publication is reported, and made again by root's next write or open.
    m_store.publishOwed();
}

Batch::Batch(std::shared_ptr<Store> store) : m_store(std::move(store)), m_lock(m_store->m_mutex, std::defer_lock)
{
    if (t_batchStore)
        fail(ERROR_INVALID_FUNCTION); // one batch at a time on a thread
    m_lock.lock();
    m_store->begin(true);
    m_open = true;
    t_batchStore = m_store.get();
}

Batch::~Batch()
{
    if (t_batchStore == m_store.get())
        t_batchStore = nullptr;
    if (m_open)
        m_store->rollback();
}

void Batch::commit()
{
    m_store->commitAll();
    m_open = false;
    t_batchStore = nullptr;
    m_store->publishOwed();
}

// ---- keys and values --------------------------------------------------------------------------------
// Key ids handed out carry the tag of their file; the files themselves hold untagged ids.

std::optional<KeyRow> Store::findKey(const std::string& hive, const Path& path)
{
    sqlite3* db = dbOfHive(hive);
    if (!db)
        return std::nullopt; // the machine's file is not there (yet): its hive is empty
    Stmt s(db, prepare(db, kSelectKey));
    s.bind(1, hive).bind(2, foldPath(path));
    if (!s.step())
        return std::nullopt;
    return keyFrom(s, tagOf(db));
}

std::int64_t Store::createKey(const std::string& hive, const Path& path, const WString& className, bool& created)
{
    created = false;
    sqlite3* db = dbOfHive(hive);
    if (!db)
        fail(ERROR_ACCESS_DENIED);
    const std::int64_t tag = tagOf(db);
    std::int64_t parent = 0;
    Path part;
    for (size_t depth = 0; depth <= path.size(); ++depth) {
        if (depth > 0)
            part.push_back(path[depth - 1]);
        if (auto row = findKey(hive, part)) {
            parent = row->id;
            continue;
        }
        std::uint64_t stamp = now();
        {
            Stmt s(db, prepare(db, kInsertKey));
            s.bind(1, hive).bind(2, foldPath(part)).bind(3, depth ? toUtf8(part.back()) : std::string());
            if (depth)
                s.bind(4, parent & ~kMachineFileTag);
            s.bind(5, depth == path.size() ? toUtf8(className) : std::string());
            s.bind(6, static_cast<std::int64_t>(stamp));
            s.run();
        }
        std::int64_t id = sqlite3_last_insert_rowid(db) | tag;
        if (depth)
            touch(parent);
        parent = id;
        if (depth == path.size())
            created = true;
    }
    return parent;
}

std::vector<KeyRow> Store::subKeys(std::int64_t keyId)
{
    sqlite3* db = dbOfKey(keyId);
    Stmt s(db, prepare(db, kSubKeys));
    s.bind(1, keyId & ~kMachineFileTag);
    std::vector<KeyRow> out;
    while (s.step())
        out.push_back(keyFrom(s, tagOf(db)));
    return out;
}

std::optional<KeyRow> Store::subKeyAt(std::int64_t keyId, DWORD index)
{
    sqlite3* db = dbOfKey(keyId);
    Stmt s(db, prepare(db, kSubKeyAt));
    s.bind(1, keyId & ~kMachineFileTag).bind(2, static_cast<std::int64_t>(index));
    if (!s.step())
        return std::nullopt;
    return keyFrom(s, tagOf(db));
}

std::int64_t Store::subKeyCount(std::int64_t keyId)
{
    sqlite3* db = dbOfKey(keyId);
    Stmt s(db, prepare(db, kSubKeyCount));
    s.bind(1, keyId & ~kMachineFileTag);
    return s.step() ? s.i64(0) : 0;
}

std::vector<ValueRow> Store::values(std::int64_t keyId)
{
    sqlite3* db = dbOfKey(keyId);
    Stmt s(db, prepare(db, kValues));
    s.bind(1, keyId & ~kMachineFileTag);
    std::vector<ValueRow> out;
    while (s.step())
        out.push_back(valueFrom(s));
    return out;
}

std::optional<ValueRow> Store::valueAt(std::int64_t keyId, DWORD index)
{
    sqlite3* db = dbOfKey(keyId);
    Stmt s(db, prepare(db, kValueAt));
    s.bind(1, keyId & ~kMachineFileTag).bind(2, static_cast<std::int64_t>(index));
    if (!s.step())
        return std::nullopt;
    return valueFrom(s);
}

std::optional<ValueRow> Store::value(std::int64_t keyId, WStringView name)
{
    sqlite3* db = dbOfKey(keyId);
    Stmt s(db, prepare(db, kValue));
    s.bind(1, keyId & ~kMachineFileTag).bind(2, foldName(name));
    if (!s.step())
        return std::nullopt;
    return valueFrom(s);
}

void Store::setValue(std::int64_t keyId, WStringView name, DWORD type, const std::string& data)
{
    sqlite3* db = dbOfKey(keyId);
    {
        Stmt s(db, prepare(db, kUpsertValue));
        s.bind(1, keyId & ~kMachineFileTag).bind(2, foldName(name)).bind(3, toUtf8(name));
        s.bind(4, static_cast<std::int64_t>(type));
        s.bindBlob(5, data);
        s.run();
    }
    touch(keyId);
}

bool Store::deleteValue(std::int64_t keyId, WStringView name)
{
    sqlite3* db = dbOfKey(keyId);
    {
        Stmt s(db, prepare(db, kDeleteValue));
        s.bind(1, keyId & ~kMachineFileTag).bind(2, foldName(name));
        s.run();
    }
    if (sqlite3_changes(db) == 0)
        return false;
    touch(keyId);
    return true;
}

void Store::deleteKey(const std::string& hive, const Path& path, std::int64_t keyId)
{
    sqlite3* db = dbOfKey(keyId);
    const std::int64_t raw = keyId & ~kMachineFileTag;
    std::int64_t parent = 0;
    {
        Stmt s(db, prepare(db, kParentOf));
        s.bind(1, raw);
        if (s.step())
            parent = s.i64(0);
    }
    {
        Stmt s(db, prepare(db, kDeleteKeyValues));
        s.bind(1, raw);
        s.run();
    }
    {
        Stmt s(db, prepare(db, kDeleteKeyRow));
        s.bind(1, raw);
        s.run();
    }
    if (parent)
        touch(parent | tagOf(db));
}

void Store::deleteTree(const std::string& hive, const Path& path, std::int64_t keyId, bool withKey)
{
    sqlite3* db = dbOfHive(hive);
    if (!db)
        fail(ERROR_ACCESS_DENIED);
    if (path.empty()) {
        {
            Stmt s(db, prepare(db, kDeleteRootTreeValues));
            s.bind(1, hive);
            s.run();
        }
        Stmt s(db, prepare(db, kDeleteRootTreeKeys));
        s.bind(1, hive);
        s.run();
    } else {
        std::string folded = foldPath(path);
        std::string low = folded + "\\";
        std::string high = folded + "]";
        {
            Stmt s(db, prepare(db, kDeleteTreeValues));
            s.bind(1, hive).bind(2, low).bind(3, high);
            s.run();
        }
        Stmt s(db, prepare(db, kDeleteTreeKeys));
        s.bind(1, hive).bind(2, low).bind(3, high);
        s.run();
    }
    if (withKey && !path.empty()) {
        deleteKey(hive, path, keyId);
    } else {
        Stmt s(db, prepare(db, kDeleteKeyValues));
        s.bind(1, keyId & ~kMachineFileTag);
        s.run();
        touch(keyId);
    }
}

void Store::touch(std::int64_t keyId)
{
    sqlite3* db = dbOfKey(keyId);
    Stmt s(db, prepare(db, kTouch));
    s.bind(1, static_cast<std::int64_t>(now())).bind(2, keyId & ~kMachineFileTag);
    s.run();
}

} // namespace win::registry
