#include "store.h"

#include <atomic>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>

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
        open(m_users, false);
        if (m_split) {
            m_machine.path = machineFile;
            open(m_machine, true);
        }
    } catch (const StoreError&) {
        close(m_users);
        close(m_machine);
        throw;
    }
    m_pid = static_cast<int>(getpid());
}

void Store::open(File& f, bool machineOnly, bool create)
{
    std::error_code ec;
    bool exists = fs::exists(f.path, ec);
    if (machineOnly && !exists) {
        // Only root makes the machine's file, on its first write; until then, and for anyone
        // else, the machine's hive is empty.
        if (!create || ::geteuid() != 0)
            return;
        fs::create_directories(f.path.parent_path(), ec);
        for (fs::path dir = f.path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            ::chmod(dir.c_str(), 0755); // every user reads the machine's hive
            if (dir == f.path.parent_path().parent_path() || dir == dir.parent_path())
                break;
        }
    } else if (!machineOnly) {
        // The user's own file, owner-only whatever the umask; its -wal and -shm files take the
        // file's mode. Made below the machine root without following a link, and only used when
        // it is the user's own.
        if (makePrivateFolder(f.path.parent_path().parent_path(), f.path.parent_path()) != 0)
            fail(ERROR_ACCESS_DENIED);
        int fd = openPrivateFile(f.path, O_RDWR | O_CREAT);
        if (fd < 0)
            fail(errno == ENOENT ? ERROR_CANTOPEN : ERROR_ACCESS_DENIED);
        ::close(fd);
        exists = true;
    }
    int rc = sqlite3_open_v2(f.path.c_str(), &f.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(f.db);
        f.db = nullptr;
        fail(ERROR_CANTOPEN);
    }
    if (machineOnly && !exists)
        ::chmod(f.path.c_str(), 0644);
    sqlite3_busy_timeout(f.db, machineOnly ? kMachineBusyTimeoutMs : kBusyTimeoutMs);
    const bool readOnly = sqlite3_db_readonly(f.db, "main") == 1;
    if (!readOnly) {
        // Both files are in WAL mode: a reader never holds a writer up. The machine's -wal and
        // -shm files stay when root's last connection closes, so that users, who cannot create
        // them in root's folder, read them (SQLite reads a WAL file without write access to it).
        // Switching the mode needs a moment without other connections; the busy handler is not
        // always consulted for it, so retry here (the mode is kept in the file afterwards). The
        // machine's file keeps its old mode when readers never leave it that moment.
        if (machineOnly) {
            int persist = 1;
            sqlite3_file_control(f.db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        }
        const int attempts = (machineOnly ? kMachineBusyTimeoutMs : kBusyTimeoutMs) / 10;
        for (int attempt = 0;; ++attempt) {
            sqlite3_stmt* st = nullptr;
            rc = sqlite3_prepare_v2(f.db, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
            if (rc == SQLITE_OK)
                rc = sqlite3_step(st);
            sqlite3_finalize(st);
            if (rc == SQLITE_ROW || rc == SQLITE_DONE)
                break;
            if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && machineOnly && attempt > attempts)
                break;
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt > attempts) {
                sqlite3_close(f.db);
                f.db = nullptr;
                fail(ERROR_CANTOPEN);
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
    struct stat st {};
    if (::stat(f.path.c_str(), &st) == 0) {
        f.dev = st.st_dev;
        f.ino = st.st_ino;
    }
    f.present = true;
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
    std::string name = file.string() + '\n' + machineFile.string();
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
        if (it->second->unchanged())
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

namespace {
// The store whose batch this thread runs.
thread_local Store* t_batchStore = nullptr;
} // namespace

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
    if (write && m_split && !m_machine.db && ::geteuid() == 0)
        open(m_machine, true, true); // root's first write makes the machine's file
    auto dbs = connections();
    for (size_t i = 0; i < dbs.size(); ++i) {
        // Reads of the machine's own file by a user who cannot write it stay reads.
        bool writeThis = write && sqlite3_db_readonly(dbs[i], "main") != 1;
        try {
            exec(dbs[i], writeThis ? "BEGIN IMMEDIATE" : "BEGIN");
        } catch (const StoreError&) {
            for (size_t k = 0; k < i; ++k)
                sqlite3_exec(dbs[k], "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

void Store::rollback()
{
    for (sqlite3* db : connections())
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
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
    auto dbs = m_store.connections();
    if (m_nested) {
        for (sqlite3* db : dbs)
            Store::exec(db, "RELEASE step");
    } else {
        // The machine's file first: a failure there leaves both untouched.
        for (auto it = dbs.rbegin(); it != dbs.rend(); ++it)
            Store::exec(*it, "COMMIT");
        ++g_committedWrites;
    }
    m_open = false;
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
    auto dbs = m_store->connections();
    for (auto it = dbs.rbegin(); it != dbs.rend(); ++it)
        Store::exec(*it, "COMMIT");
    ++g_committedWrites;
    m_open = false;
    t_batchStore = nullptr;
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
