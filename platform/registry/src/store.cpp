#include "store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "win/errors.h"
#include "win/text.h"
#include "win/time.h"

namespace win::registry {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 60000;

[[noreturn]] void fail(DWORD code) { throw StoreError{code}; }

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
        fail(rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? ERROR_BUSY : ERROR_REGISTRY_IO_FAILED);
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

KeyRow keyFrom(Stmt& s)
{
    KeyRow k;
    k.id = s.i64(0);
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

// ---- the connection ------------------------------------------------------------------------------

Store::Store(const fs::path& file) : m_file(file)
{
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    int rc = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(m_db);
        m_db = nullptr;
        fail(ERROR_CANTOPEN);
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // Switching to WAL needs a moment without other writers; the busy handler is not always
    // consulted for it, so retry here (the mode is kept in the file afterwards).
    for (int attempt = 0;; ++attempt) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(m_db, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE)
            break;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt > 6000) {
            sqlite3_close(m_db);
            m_db = nullptr;
            fail(ERROR_CANTOPEN);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    try {
        exec("PRAGMA synchronous=NORMAL");
        exec("BEGIN IMMEDIATE");
        exec("CREATE TABLE IF NOT EXISTS keys("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " hive TEXT NOT NULL,"
             " path_key TEXT NOT NULL,"
             " name TEXT NOT NULL,"
             " parent INTEGER,"
             " class TEXT NOT NULL DEFAULT '',"
             " last_write INTEGER NOT NULL,"
             " UNIQUE(hive, path_key))");
        exec("CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent, path_key)");
        exec("CREATE TABLE IF NOT EXISTS vals("
             " key_id INTEGER NOT NULL,"
             " name_key TEXT NOT NULL,"
             " name TEXT NOT NULL,"
             " type INTEGER NOT NULL,"
             " data BLOB NOT NULL,"
             " UNIQUE(key_id, name_key))");
        exec("COMMIT");
    } catch (const StoreError&) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        m_dev = st.st_dev;
        m_ino = st.st_ino;
    }
    m_pid = static_cast<int>(getpid());
}

Store::~Store()
{
    if (m_inherited)
        return; // a connection of the parent process must not be used or closed in a child
    {
        std::lock_guard lock(g_stmtMutex);
        auto& map = statements();
        for (auto it = map.begin(); it != map.end();) {
            if (it->first.first == m_db) {
                sqlite3_finalize(it->second);
                it = map.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (m_db)
        sqlite3_close(m_db);
}

bool Store::sameFile() const
{
    struct stat st {};
    return ::stat(m_file.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
}

std::shared_ptr<Store> Store::forRoot(const fs::path& root)
{
    fs::path file = root / "registry" / "registry.db";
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
        } else if (old->first != file.string() && !old->second->sameFile())
            old = map.erase(old);
        else
            ++old;
    }
    auto it = map.find(file.string());
    if (it != map.end()) {
        if (it->second->sameFile())
            return it->second;
        map.erase(it); // the machine was removed or replaced under us
    }
    auto store = std::shared_ptr<Store>(new Store(file));
    map[file.string()] = store;
    return store;
}

void Store::exec(const char* sql)
{
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? ERROR_BUSY : ERROR_REGISTRY_IO_FAILED);
}

sqlite3_stmt* Store::prepare(const char* sql)
{
    std::lock_guard lock(g_stmtMutex);
    auto& map = statements();
    auto key = std::make_pair(m_db, sql);
    auto it = map.find(key);
    if (it != map.end())
        return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) != SQLITE_OK)
        fail(ERROR_REGISTRY_IO_FAILED);
    map[key] = st;
    return st;
}

// ---- transactions ---------------------------------------------------------------------------------

Transaction::Transaction(Store& store, bool write) : m_store(store), m_lock(store.m_mutex)
{
    m_store.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    m_open = true;
}

Transaction::~Transaction()
{
    if (m_open)
        sqlite3_exec(m_store.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit()
{
    m_store.exec("COMMIT");
    m_open = false;
}

// ---- keys and values --------------------------------------------------------------------------------

std::optional<KeyRow> Store::findKey(const std::string& hive, const Path& path)
{
    Stmt s(m_db, prepare(kSelectKey));
    s.bind(1, hive).bind(2, foldPath(path));
    if (!s.step())
        return std::nullopt;
    return keyFrom(s);
}

std::int64_t Store::createKey(const std::string& hive, const Path& path, const WString& className, bool& created)
{
    created = false;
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
            Stmt s(m_db, prepare(kInsertKey));
            s.bind(1, hive).bind(2, foldPath(part)).bind(3, depth ? toUtf8(part.back()) : std::string());
            if (depth)
                s.bind(4, parent);
            s.bind(5, depth == path.size() ? toUtf8(className) : std::string());
            s.bind(6, static_cast<std::int64_t>(stamp));
            s.run();
        }
        std::int64_t id = sqlite3_last_insert_rowid(m_db);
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
    Stmt s(m_db, prepare(kSubKeys));
    s.bind(1, keyId);
    std::vector<KeyRow> out;
    while (s.step())
        out.push_back(keyFrom(s));
    return out;
}

std::optional<KeyRow> Store::subKeyAt(std::int64_t keyId, DWORD index)
{
    Stmt s(m_db, prepare(kSubKeyAt));
    s.bind(1, keyId).bind(2, static_cast<std::int64_t>(index));
    if (!s.step())
        return std::nullopt;
    return keyFrom(s);
}

std::int64_t Store::subKeyCount(std::int64_t keyId)
{
    Stmt s(m_db, prepare(kSubKeyCount));
    s.bind(1, keyId);
    return s.step() ? s.i64(0) : 0;
}

std::vector<ValueRow> Store::values(std::int64_t keyId)
{
    Stmt s(m_db, prepare(kValues));
    s.bind(1, keyId);
    std::vector<ValueRow> out;
    while (s.step())
        out.push_back(valueFrom(s));
    return out;
}

std::optional<ValueRow> Store::valueAt(std::int64_t keyId, DWORD index)
{
    Stmt s(m_db, prepare(kValueAt));
    s.bind(1, keyId).bind(2, static_cast<std::int64_t>(index));
    if (!s.step())
        return std::nullopt;
    return valueFrom(s);
}

std::optional<ValueRow> Store::value(std::int64_t keyId, WStringView name)
{
    Stmt s(m_db, prepare(kValue));
    s.bind(1, keyId).bind(2, foldName(name));
    if (!s.step())
        return std::nullopt;
    return valueFrom(s);
}

void Store::setValue(std::int64_t keyId, WStringView name, DWORD type, const std::string& data)
{
    {
        Stmt s(m_db, prepare(kUpsertValue));
        s.bind(1, keyId).bind(2, foldName(name)).bind(3, toUtf8(name)).bind(4, static_cast<std::int64_t>(type));
        s.bindBlob(5, data);
        s.run();
    }
    touch(keyId);
}

bool Store::deleteValue(std::int64_t keyId, WStringView name)
{
    {
        Stmt s(m_db, prepare(kDeleteValue));
        s.bind(1, keyId).bind(2, foldName(name));
        s.run();
    }
    if (sqlite3_changes(m_db) == 0)
        return false;
    touch(keyId);
    return true;
}

void Store::deleteKey(const std::string& hive, const Path& path, std::int64_t keyId)
{
    std::int64_t parent = 0;
    {
        Stmt s(m_db, prepare(kParentOf));
        s.bind(1, keyId);
        if (s.step())
            parent = s.i64(0);
    }
    {
        Stmt s(m_db, prepare(kDeleteKeyValues));
        s.bind(1, keyId);
        s.run();
    }
    {
        Stmt s(m_db, prepare(kDeleteKeyRow));
        s.bind(1, keyId);
        s.run();
    }
    if (parent)
        touch(parent);
}

void Store::deleteTree(const std::string& hive, const Path& path, std::int64_t keyId, bool withKey)
{
    if (path.empty()) {
        {
            Stmt s(m_db, prepare(kDeleteRootTreeValues));
            s.bind(1, hive);
            s.run();
        }
        Stmt s(m_db, prepare(kDeleteRootTreeKeys));
        s.bind(1, hive);
        s.run();
    } else {
        std::string folded = foldPath(path);
        std::string low = folded + "\\";
        std::string high = folded + "]";
        {
            Stmt s(m_db, prepare(kDeleteTreeValues));
            s.bind(1, hive).bind(2, low).bind(3, high);
            s.run();
        }
        Stmt s(m_db, prepare(kDeleteTreeKeys));
        s.bind(1, hive).bind(2, low).bind(3, high);
        s.run();
    }
    if (withKey && !path.empty()) {
        deleteKey(hive, path, keyId);
    } else {
        Stmt s(m_db, prepare(kDeleteKeyValues));
        s.bind(1, keyId);
        s.run();
        touch(keyId);
    }
}

void Store::touch(std::int64_t keyId)
{
    Stmt s(m_db, prepare(kTouch));
    s.bind(1, static_cast<std::int64_t>(now())).bind(2, keyId);
    s.run();
}

} // namespace win::registry
