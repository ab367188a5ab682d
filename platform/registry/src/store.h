// The registry's databases: keys and values in SQLite files shared by all processes of the
// machine. The users' hives live in <machine root>/registry/registry.db, the machine's hive below
// <machine state>/registry (see win/machine.h). On a private machine both are the same file.
//
// On an installed machine nothing a user can open holds root's writes up: root keeps the machine's
// hive in registry/private/registry.db (folder 0700, file 0600 with its -wal and -shm, in
// write-ahead-log mode) and, after each committed write that changed it, publishes a copy for
// everyone as registry/registry.db (0644, rollback-journal mode): the copy is made in the private
// folder under root's publication lock, synced and renamed over the earlier one, so that a reader
// sees one whole copy or the one before. A publication that fails leaves the earlier copy: the
// write stays committed, is reported, and is published by root's next write or open. Other users open the published copy immutable (no lock,
// no shared-memory file) and open it anew when another one was renamed in. Root reads its private
// file. A machine that still has the earlier layout (root's live database as registry.db, with its
// -wal and -shm) is moved by root's first open: the file and its write-ahead log are copied into
// the private folder, then a copy is published in its place; until then users read it as before.
// Missing until root first writes (reads make nothing). The users' file is owner-only (0600, with
// its -wal and -shm files).
//
// A hive is named by a text: "MACHINE" for HKEY_LOCAL_MACHINE, "USER:<name>" for a user's
// HKEY_CURRENT_USER. Keys are addressed by their path below the hive root; paths and value
// names are matched through their upper-cased form, the given case is kept for display.
// Key ids of the machine's file carry kMachineFileTag when it is a file of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace win::registry {

using Path = std::vector<WString>;

struct KeyRow {
    std::int64_t id = 0;
    WString name;
    WString className;
    std::uint64_t lastWrite = 0;
};

struct ValueRow {
    WString name;
    DWORD type = 0;
    std::string data;
};

/// A failure of the database itself (mapped to a Win32 code by the caller).
struct StoreError {
    DWORD code;
};

/// Upper-cased form used to compare names, as UTF-8.
std::string foldName(WStringView name);
/// Upper-cased path "A\B\C" as UTF-8 ("" for the hive root).
std::string foldPath(const Path& path);

class Store;

/// One transaction; rolled back unless committed. Every Store call happens inside one. Inside
/// a Batch of the same store on the same thread it is a savepoint of the batch.
class Transaction {
public:
    Transaction(Store& store, bool write);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Store& m_store;
    std::unique_lock<std::mutex> m_lock;
    bool m_open = false;
    bool m_nested = false;
};

/// A write transaction that the Transactions of this thread on the same store join until it
/// is committed; rolled back unless committed. Other threads wait for it.
class Batch {
public:
    explicit Batch(std::shared_ptr<Store> store);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void commit();

private:
    std::shared_ptr<Store> m_store;
    std::unique_lock<std::mutex> m_lock;
    bool m_open = false;
};

inline constexpr std::int64_t kMachineFileTag = std::int64_t(1) << 60;

class Store {
public:
    /// The store of the users' hives below `root` and the machine's hive below `machineState`
    /// (one per pair, process and role (root or not), reopened when a file was removed, replaced
    /// or made; for users, when root published another copy). Throws StoreError.
    static std::shared_ptr<Store> forRoot(const std::filesystem::path& root,
                                          const std::filesystem::path& machineState);

    ~Store();

    std::optional<KeyRow> findKey(const std::string& hive, const Path& path);
    /// Creates the key and its missing parents; `created` tells whether the key itself is new.
    std::int64_t createKey(const std::string& hive, const Path& path, const WString& className, bool& created);
    /// Sub-keys ordered by their upper-cased names.
    std::vector<KeyRow> subKeys(std::int64_t keyId);
    std::optional<KeyRow> subKeyAt(std::int64_t keyId, DWORD index);
    std::int64_t subKeyCount(std::int64_t keyId);
    /// Values in the order they were first written.
    std::vector<ValueRow> values(std::int64_t keyId);
    std::optional<ValueRow> valueAt(std::int64_t keyId, DWORD index);
    std::optional<ValueRow> value(std::int64_t keyId, WStringView name);
    void setValue(std::int64_t keyId, WStringView name, DWORD type, const std::string& data);
    bool deleteValue(std::int64_t keyId, WStringView name);
    /// Deletes the key with its values (the caller checked it has no sub-keys).
    void deleteKey(const std::string& hive, const Path& path, std::int64_t keyId);
    /// Deletes everything below the key; the key itself too when `withKey`.
    void deleteTree(const std::string& hive, const Path& path, std::int64_t keyId, bool withKey);
    void touch(std::int64_t keyId);
    /// What changes whenever a write may have been committed to one of the store's files since
    /// an earlier call: this store's serial (a store opened anew has another), the writes this
    /// process committed, and each connection's data version (moved on by other processes'
    /// writes). A user's store of a published copy is opened anew for every new copy, so its
    /// serial moves with root's publications. Throws StoreError.
    std::vector<std::uint64_t> changeStamp();

private:
    friend class Transaction;
    friend class Batch;
    // One SQLite file and its connection.
    struct File {
        sqlite3* db = nullptr;
        std::filesystem::path path;
        unsigned long dev = 0;
        unsigned long ino = 0;
        bool present = false; // the file existed (and was opened)
    };
    Store(const std::filesystem::path& file, const std::filesystem::path& machineFile);
    /// Opens the users' file (made when missing, owner-only).
    void openUsers();
    /// Opens the machine's file when it is there, unless `create` (root's first write): root's
    /// private file (moving an earlier layout first), or for other users the published copy.
    void openMachine(bool create);
    void openOwnersFile(bool create);
    void openPublishedCopy();
    /// Opens `f` with SQLite; for a file it may write, puts it in write-ahead-log mode and makes
    /// the tables.
    static void connect(File& f, const std::string& name, int flags, int busyMs);
    static void remember(File& f);
    /// Root's: copies the machine's earlier file (with its write-ahead log) into the private folder.
    void moveEarlierLayout();
    /// Root's: whether the published copy is missing, of the earlier layout or behind root's file.
    bool publicationDue() const;
    /// Root's: marks a publication as owed before a write of the machine's hive is committed.
    void owePublication();
    /// Root's: publishes a copy of the machine's file as it is now (outside any transaction).
    void publish();
    std::filesystem::path privateFolder() const;
    /// Commits every connection (the machine's file first); true when root changed the machine's
    /// hive and must publish it.
    bool commitAll();
    /// Root's: publishes when a committed write (or an earlier failed publication) owes it, and
    /// lets go of the publication lock.
    void publishOwed();
    /// Root's publication lock; true when taken by this call (false: held already). Throws
    /// ERROR_BUSY after the machine's bound.
    bool lockPublication();
    void unlockPublication();
    void close(File& f);
    static bool sameFile(const File& f);
    bool unchanged() const;
    static void exec(sqlite3* db, const char* sql);
    /// The connections in use: the users' file, then the machine's when it is another one.
    std::vector<sqlite3*> connections() const;
    void begin(bool write);
    void rollback();
    sqlite3* dbOfHive(const std::string& hive) const;
    sqlite3* dbOfKey(std::int64_t keyId) const;
    std::int64_t tagOf(sqlite3* db) const;
    static sqlite3_stmt* prepare(sqlite3* db, const char* sql);

    File m_users;
    File m_machine;
    bool m_split = false;      // the machine's hive has a file of its own
    bool m_owner = false;      // root's: m_machine is the private file, published to m_published
    std::filesystem::path m_published; // the copy every user reads
    std::int64_t m_machineChanges = 0; // changes of the machine's connection when the transaction began
    bool m_owed = false;       // a committed write of the machine's hive is not published yet
    int m_publicationLock = -1; // root's publication lock while held
    int m_pid = 0;             // the process that opened the connections
    bool m_inherited = false;  // left to us by fork(): never touched again
    std::uint64_t m_serial = 0; // distinct for every store opened by the process
    std::mutex m_mutex;
};

} // namespace win::registry
