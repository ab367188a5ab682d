// The registry's database: keys and values of every hive of one machine in one SQLite file
// (<root>/registry/registry.db), shared by all processes of the machine.
//
// A hive is named by a text: "MACHINE" for HKEY_LOCAL_MACHINE, "USER:<name>" for a user's
// HKEY_CURRENT_USER. Keys are addressed by their path below the hive root; paths and value
// names are matched through their upper-cased form, the given case is kept for display.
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

/// One transaction; rolled back unless committed. Every Store call happens inside one.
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
};

class Store {
public:
    /// The store of the machine rooted at `root` (one connection per root and process,
    /// reopened when the file was removed or replaced). Throws StoreError.
    static std::shared_ptr<Store> forRoot(const std::filesystem::path& root);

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

private:
    friend class Transaction;
    explicit Store(const std::filesystem::path& file);
    void exec(const char* sql);
    sqlite3_stmt* prepare(const char* sql);
    bool sameFile() const;

    sqlite3* m_db = nullptr;
    std::filesystem::path m_file;
    unsigned long m_dev = 0;
    unsigned long m_ino = 0;
    int m_pid = 0;             // the process that opened the connection
    bool m_inherited = false;  // left to us by fork(): never touched again
    std::mutex m_mutex;
};

} // namespace win::registry
