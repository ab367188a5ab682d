// The Win32 registry functions over the store: handles, views, access rights, the
// virtualized and merged keys, and the A/W conversions.
#include "win/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "store.h"
#include "win/machine.h"
#include "win/text.h"

// Answers the Win32 registry calls from the store's hives. The exported W and A functions turn
// their arguments into wide strings and call one shared set of core operations, and templates on
// the character type shape the answers. A core operation looks up the handle, checks its rights,
// works out which layers of which hives make up the key, and then reads or changes rows inside a
// transaction. Handles live in one table under a mutex and stand for a path, not a row, so the
// rows are found anew on every call. Store failures become Win32 codes in withStore.
extern char** environ;

namespace win {

namespace fs = std::filesystem;
using registry::KeyRow;
using registry::Path;
using registry::Store;
using registry::StoreError;
using registry::Transaction;
using registry::ValueRow;

namespace {

// Windows' standard and generic access bits that win/registry.h does not declare. The generic ones
// exist only in requests: normalizeAccess turns them into key rights before a handle keeps them.
constexpr DWORD kDelete = 0x00010000;
constexpr DWORD kWriteDac = 0x00040000;
constexpr DWORD kWriteOwner = 0x00080000;
constexpr DWORD kMaximumAllowed = 0x02000000;
constexpr DWORD kGenericAll = 0x10000000;
constexpr DWORD kGenericExecute = 0x20000000;
constexpr DWORD kGenericWrite = 0x40000000;
constexpr DWORD kGenericRead = 0x80000000;
// A single one of these bits makes openCore treat a request as a write. KEY_READ shares no bit
// with the set, so reading below HKLM stays possible for a process that is not elevated.
constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner;
// Counted in characters for one path component, and checked only when a key is to be created.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

const WString kSoftware = u"Software";
const WString kWow6432Node = u"Wow6432Node";
const WString kClasses = u"Classes";
// User hives are named "USER:" plus the user name, so even a user called MACHINE gets a hive of
// its own.
const std::string kMachineHive = "MACHINE";

// A key keeps the root it was opened through, and so do the keys opened below it; layoutOf turns
// the root into hives.
enum class Root { Machine, User, Classes };

// What a handle stands for: a key of one of the roots, on the machine it was opened on.
struct KeyObject {
    fs::path machineRoot;
    fs::path machineState;
    Root root = Root::Machine;
    Path path; // below the root; for HKLM after the 32-bit view mapping
    // The rights after normalizeAccess, without view or generic bits. keyWithAccess tests them on
    // later calls.
    REGSAM access = 0;
    bool predefined = false;
};

// ---- handles ---------------------------------------------------------------------------------

std::mutex g_handleMutex;
// Callers must hold g_handleMutex. The map is allocated once and never destroyed, so destructors
// of static objects can still reach it while the process ends.
std::unordered_map<std::uintptr_t, std::shared_ptr<const KeyObject>>& handles()
{
    static auto* map = new std::unordered_map<std::uintptr_t, std::shared_ptr<const KeyObject>>();
    return *map;
}
// Numbers go up in steps of 4 (0x1000, 0x1004, ...) and a closed one is not handed out again, so a
// stale handle is reported as invalid instead of naming some newer key.
std::uintptr_t g_nextHandle = 0x1000;

HKEY addHandle(std::shared_ptr<const KeyObject> key)
{
    std::lock_guard lock(g_handleMutex);
    std::uintptr_t value = g_nextHandle;
    g_nextHandle += 4;
    handles()[value] = std::move(key);
    return reinterpret_cast<HKEY>(value);
}

// Returns shared ownership, so a call in progress keeps its key even when another thread closes
// the handle meanwhile. Null means an unknown handle; the predefined keys that are not served,
// such as HKEY_USERS, end up there too.
std::shared_ptr<const KeyObject> lookup(HKEY hKey)
{
    auto predefined = [](Root root) {
        auto key = std::make_shared<KeyObject>();
        // Read afresh on each lookup, which is how a predefined key follows the current machine
        // while an opened handle keeps the one it started with.
        key->machineRoot = machineRoot();
        key->machineState = machineStateRoot();
        key->root = root;
        // A predefined key carries every right; a refusal to write below HKLM comes from the
        // layout's machineDenied instead.
        key->access = KEY_ALL_ACCESS;
        key->predefined = true;
        return std::shared_ptr<const KeyObject>(std::move(key));
    };
    if (hKey == HKEY_LOCAL_MACHINE)
        return predefined(Root::Machine);
    if (hKey == HKEY_CURRENT_USER)
        return predefined(Root::User);
    if (hKey == HKEY_CLASSES_ROOT)
        return predefined(Root::Classes);
    std::lock_guard lock(g_handleMutex);
    auto it = handles().find(reinterpret_cast<std::uintptr_t>(hKey));
    return it == handles().end() ? nullptr : it->second;
}

// ---- names ------------------------------------------------------------------------------------

bool same(WStringView a, WStringView b) { return equalsNoCase(a, b); }

// Cuts a path at its backslashes and drops empty parts, so "\A\\B\" gives A and B. Empty text
// gives an empty path, which means the base key itself.
Path splitPath(WStringView sub)
{
    Path out;
    size_t start = 0;
    // The comparison includes the end so that a trailing backslash gets one last round with an
    // empty part; setting start to end + 1 then ends the loop.
    while (start <= sub.size()) {
        size_t end = sub.find(u'\\', start);
        if (end == WStringView::npos)
            end = sub.size();
        if (end > start)
            out.emplace_back(sub.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

const std::string& userHive()
{
    // Worked out at the first call and kept for the life of the process; the static makes
    // concurrent first calls wait for one result.
    static const std::string hive = [] {
        std::string name;
        // sysconf answers -1 when there is no fixed limit, and then 16384 bytes are used.
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
        passwd pw{};
        passwd* found = nullptr;
        // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
        // Such a user gets a hive named by number, for example "USER:uid1000".
        if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
            name = found->pw_name;
        else
            name = "uid" + std::to_string(geteuid());
        return "USER:" + name;
    }();
    return hive;
}

/// The 32-bit view of HKLM: Software\X is Software\Wow6432Node\X.
void applyView(Path& path, REGSAM sam)
{
    // Only paths that begin with Software are mapped. Software alone is mapped too and becomes
    // Software\Wow6432Node.
    if (!(sam & KEY_WOW64_32KEY) || path.empty() || !same(path[0], kSoftware))
        return;
    // A key opened below an already mapped handle arrives with the node in its path; without this
    // test it would be inserted twice.
    if (path.size() >= 2 && same(path[1], kWow6432Node))
        return;
    // Software\App becomes Software\Wow6432Node\App.
    path.insert(path.begin() + 1, kWow6432Node);
}

// Turns a requested mask into plain key rights. The view bits are dropped because they choose a
// path and grant nothing; each generic bit is first expanded and then removed, so a generic read
// request becomes 0x20019.
REGSAM normalizeAccess(REGSAM sam, bool writeDenied)
{
    REGSAM access = sam & ~(KEY_WOW64_RES);
    if (access & kGenericRead)
        access |= KEY_READ;
    if (access & kGenericWrite)
        access |= KEY_WRITE;
    if (access & kGenericExecute)
        access |= KEY_EXECUTE;
    if (access & kGenericAll)
        access |= KEY_ALL_ACCESS;
    // "As much as possible" means read rights where writing is denied. Granting all rights there
    // would make openCore see a write request and refuse the key altogether.
    if (access & kMaximumAllowed)
        access |= writeDenied ? KEY_READ : KEY_ALL_ACCESS;
    return access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
}

// ---- layouts: where a key's data lives ------------------------------------------------------------

struct Layer {
    std::string hive;
    // Counted from the root of the hive, so it can differ from the handle's path: HKCR\.txt has
    // the layer path Software\Classes\.txt.
    Path path;
};

// The places that make up one key, the first winning on reads. Writes go to one of them.
struct Layout {
    // The order is the reading order, and an index here matches the same index in Found::rows.
    std::vector<Layer> layers;
    bool virtualized = false;   // HKLM\Software of a non-elevated process: writes to layer 0
    bool classes = false;       // HKCR: the user's and the machine's classes
    bool machineDenied = false; // HKLM without virtualization in a non-elevated process
    // Also set for a root reached through an ordinary handle. With it, a root that has no rows yet
    // reads as an empty key and not as a deleted one.
    bool predefined = false;
};

// Elevation and virtualization are asked for at each call, so an open handle follows the facts of
// the moment, not those of the time it was opened.
Layout layoutOf(const KeyObject& key)
{
    Layout out;
    out.predefined = key.predefined || key.path.empty(); // roots always exist
    MachineFacts facts = machineFacts();
    switch (key.root) {
    case Root::User:
        out.layers.push_back({userHive(), key.path});
        break;
    case Root::Machine: {
        bool underSoftware = !key.path.empty() && same(key.path[0], kSoftware);
        bool isClasses = underSoftware && key.path.size() >= 2 && same(key.path[1], kClasses);
        // For a process that is not elevated, HKLM\Software\App becomes two layers:
        // Software\Classes\VirtualStore\MACHINE\Software\App in the user's hive, then Software\App
        // in the machine's. HKLM\System and HKLM\Software\Classes take the other branch.
        if (!facts.elevated && facts.virtualization && underSoftware && !isClasses) {
            Path store{u"Software", u"Classes", u"VirtualStore", u"MACHINE"};
            store.insert(store.end(), key.path.begin(), key.path.end());
            out.layers.push_back({userHive(), std::move(store)});
            out.layers.push_back({kMachineHive, key.path});
            out.virtualized = true;
        } else {
            out.layers.push_back({kMachineHive, key.path});
            // This blocks changes only. Reading and opening for reading still go through the
            // single machine layer.
            out.machineDenied = !facts.elevated;
        }
        break;
    }
    case Root::Classes: {
        Path user{u"Software", u"Classes"};
        user.insert(user.end(), key.path.begin(), key.path.end());
        // Both hives use the same path, so the copy has to be taken before the original is moved
        // into the first layer.
        Path machine = user;
        out.layers.push_back({userHive(), std::move(user)});
        out.layers.push_back({kMachineHive, std::move(machine)});
        out.classes = true;
        break;
    }
    }
    return out;
}

// The rows of a key in each of its layers (hive roots count as present).
struct Found {
    std::vector<std::optional<KeyRow>> rows;
    bool any() const
    {
        return std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.has_value(); });
    }
};

// Called inside the caller's transaction, so that the row ids belong to the same state that the
// following reads and writes work on. A layer without the key leaves an empty entry, which keeps
// the indexes aligned.
Found findAll(Store& store, const Layout& layout)
{
    Found f;
    for (const auto& layer : layout.layers)
        f.rows.push_back(store.findKey(layer.hive, layer.path));
    return f;
}

/// Where writes to this key go. Classes: the user's copy when it exists, else the machine's
/// for an elevated process, else the user's.
size_t writeLayer(const Layout& layout, const Found& found)
{
    if (layout.classes) {
        if (found.rows[0])
            return 0;
        // Index 1 is the machine's classes and 0 the user's. A process that is not elevated
        // therefore starts a user copy when it first writes to a class that only the machine has.
        return machineFacts().elevated ? 1 : 0;
    }
    // Plain keys have just this one layer, and for virtualized ones it is the VirtualStore copy.
    return 0;
}

// Runs `body` with the key's store, mapping store failures to Win32 codes.
template <class F> LONG withStore(const KeyObject& key, F&& body)
{
    try {
        // The store is held here until the body has returned, so it outlives the transaction that
        // the body opens on it. Exceptions leave the body first, which ends its transaction before
        // the code is returned.
        auto store = Store::forRoot(key.machineRoot, key.machineState);
        return body(*store);
    } catch (const StoreError& e) {
        return static_cast<LONG>(e.code);
    } catch (const std::bad_alloc&) {
        return static_cast<LONG>(ERROR_OUTOFMEMORY);
    }
}

LONG missingKey(const Layout& layout)
{
    // A handle can outlive its key. For an ordinary key, no rows in any layer means that it was
    // deleted after opening; for a root it only means that nothing has been stored yet.
    return static_cast<LONG>(layout.predefined ? ERROR_SUCCESS : ERROR_KEY_DELETED);
}

/// The answer for a key none of whose layers exist: `code` for the keys that always exist.
LONG missingKeyOr(const Layout& layout, DWORD code)
{
    // An ordinary key keeps ERROR_KEY_DELETED. A root gets the answer of an empty key, for example
    // ERROR_NO_MORE_ITEMS when it is enumerated.
    LONG rc = missingKey(layout);
    return rc == 0 ? static_cast<LONG>(code) : rc;
}

/// The key behind a handle, when the handle was opened with `right`.
LONG keyWithAccess(HKEY hKey, REGSAM right, std::shared_ptr<const KeyObject>& key)
{
    key = lookup(hKey);
    if (!key)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    // One matching bit is enough, so `right` should be a single right; deleteTreeCore, which needs
    // several at once, makes its own test.
    return static_cast<LONG>((key->access & right) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
}

// ---- merged reads -------------------------------------------------------------------------------

/// The rows of all layers, the first layer's winning where names fold alike; `folded` gets
/// their folded names.
template <class Row, class List>
std::vector<Row> firstByName(const Found& found, List list, std::vector<std::string>& folded)
{
    std::vector<Row> out;
    for (const auto& row : found.rows) {
        if (!row)
            continue;
        // list returns its rows by value, so they can be moved out of the temporary vector.
        for (auto& r : list(row->id)) {
            // Folding makes "Run" in the user's layer hide "RUN" in the machine's. The surviving
            // row keeps its own spelling.
            std::string f = registry::foldName(r.name);
            if (std::find(folded.begin(), folded.end(), f) != folded.end())
                continue;
            // Must stay in step with `out`: folded[i] is the name of out[i], provided the caller
            // passed an empty list. mergedSubKeys sorts by that pairing.
            folded.push_back(std::move(f));
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::vector<KeyRow> mergedSubKeys(Store& store, const Found& found)
{
    std::vector<std::string> folded;
    auto all = firstByName<KeyRow>(found, [&](std::int64_t id) { return store.subKeys(id); }, folded);
    // Sorts indexes instead of rows, because moving the rows would break their pairing with the
    // folded names.
    std::vector<size_t> order(all.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Folded names are unique after the merge, so the order is fully determined and an enumeration
    // index means the same key on each call while nothing changes.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return folded[a] < folded[b]; });
    std::vector<KeyRow> out;
    out.reserve(all.size());
    for (size_t i : order)
        out.push_back(std::move(all[i]));
    return out;
}

std::vector<ValueRow> mergedValues(Store& store, const Found& found)
{
    std::vector<std::string> folded;
    // Values are not sorted: those of the first layer come first, followed by what only the later
    // layers hold.
    return firstByName<ValueRow>(found, [&](std::int64_t id) { return store.values(id); }, folded);
}

// Lets enumCore skip the merge when just one layer holds the key.
size_t liveLayers(const Found& f)
{
    return static_cast<size_t>(std::count_if(f.rows.begin(), f.rows.end(), [](const auto& r) { return r.has_value(); }));
}

// ---- the core operations on wide names ------------------------------------------------------------

LONG openCore(HKEY parent, const WString* sub, REGSAM sam, bool create, const WString* className, PHKEY result,
              LPDWORD disposition)
{
    // Opening and creating share this path. The outputs are written only on success, so a failed
    // call leaves the caller's variables as they were.
    if (!result)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    auto base = lookup(parent);
    if (!base)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    // No sub-key, or one made of backslashes only, opens a second handle on the base key itself.
    Path rel = sub ? splitPath(*sub) : Path{};
    if (create) {
        for (const auto& c : rel)
            if (c.size() > kMaxKeyNameLength)
                return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    auto key = std::make_shared<KeyObject>();
    // Taken from the parent handle and not from the current machine, so a whole tree of handles
    // stays on one machine.
    key->machineRoot = base->machineRoot;
    key->machineState = base->machineState;
    key->root = base->root;
    key->path = base->path;
    key->path.insert(key->path.end(), rel.begin(), rel.end());
    // Applied to the joined path, so the 32-bit view works alike from HKLM with "Software\App" and
    // from a Software handle with "App".
    if (key->root == Root::Machine)
        applyView(key->path, sam);
    Layout layout = layoutOf(*key);
    key->access = normalizeAccess(sam, layout.machineDenied);
    bool wantsWrite = (key->access & kWriteRights) != 0;

    return withStore(*key, [&](Store& store) -> LONG {
        // A create starts as a writing transaction even if the key turns out to exist, so the
        // lookup and the creation see the same state.
        Transaction txn(store, create);
        Found found = findAll(store, layout);
        bool exists = found.any() || key->path.empty();
        // Comes before the access test, so a plain open of a missing key below HKLM answers "not
        // found" and not "access denied".
        if (!exists && !create)
            return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        if (layout.machineDenied && (wantsWrite || !exists))
            return static_cast<LONG>(ERROR_ACCESS_DENIED);
        DWORD how = REG_OPENED_EXISTING_KEY;
        if (!exists) {
            // The parent's right to create sub-keys matters only when something is really created;
            // opening an existing key through RegCreateKeyEx does not need it.
            if (!(base->access & KEY_CREATE_SUB_KEY))
                return static_cast<LONG>(ERROR_ACCESS_DENIED);
            const Layer& layer = layout.layers[writeLayer(layout, found)];
            bool created = false;
            // The class name is used for a new key only; for one that exists it is ignored and the
            // stored class stays.
            store.createKey(layer.hive, layer.path, className ? *className : WString(), created);
            txn.commit();
            how = REG_CREATED_NEW_KEY;
        }
        // Reached after the commit, so no handle is added for a key whose creation failed.
        if (disposition)
            *disposition = how;
        *result = addHandle(key);
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG queryCore(HKEY hKey, const WString& name, DWORD& type, std::string& data)
{
    std::shared_ptr<const KeyObject> key;
    if (LONG rc = keyWithAccess(hKey, KEY_QUERY_VALUE, key))
        return rc;
    Layout layout = layoutOf(*key);
    return withStore(*key, [&](Store& store) -> LONG {
        Transaction txn(store, false);
        Found found = findAll(store, layout);
        if (!found.any())
            return missingKeyOr(layout, ERROR_FILE_NOT_FOUND);
        // The search goes on layer by layer for each value, not for the key as a whole: a
        // VirtualStore copy that holds only A still lets B come from the machine's hive.
        for (const auto& row : found.rows) {
            if (!row)
                continue;
            if (auto v = store.value(row->id, name)) {
                type = v->type;
                data = std::move(v->data);
                return static_cast<LONG>(ERROR_SUCCESS);
            }
        }
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    });
}

LONG setCore(HKEY hKey, const WString& name, DWORD type, std::string data)
{
    std::shared_ptr<const KeyObject> key;
    if (LONG rc = keyWithAccess(hKey, KEY_SET_VALUE, key))
        return rc;
    if (name.size() > kMaxValueNameLength)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    Layout layout = layoutOf(*key);
    // Tested here as well as on opening, because predefined keys carry every right and elevation
    // is looked up anew for each call.
    if (layout.machineDenied)
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return withStore(*key, [&](Store& store) -> LONG {
        Transaction txn(store, true);
        Found found = findAll(store, layout);
        // An ordinary key that was deleted meanwhile must not come back to life through an old
        // handle, while a root without rows may be created by its first value.
        if (!found.any() && missingKey(layout) != 0)
            return missingKey(layout);
        const Layer& layer = layout.layers[writeLayer(layout, found)];
        bool created = false;
        // Called whether or not the layer has the key, since a row id is needed either way. For a
        // virtualized key that only the machine holds, this creates the VirtualStore copy that
        // receives the value.
        std::int64_t id = store.createKey(layer.hive, layer.path, WString(), created);
        store.setValue(id, name, type, data);
        txn.commit();
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG deleteValueCore(HKEY hKey, const WString& name)
{
    std::shared_ptr<const KeyObject> key;
    if (LONG rc = keyWithAccess(hKey, KEY_SET_VALUE, key))
        return rc;
    Layout layout = layoutOf(*key);
    if (layout.machineDenied)
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return withStore(*key, [&](Store& store) -> LONG {
        Transaction txn(store, true);
        Found found = findAll(store, layout);
        if (!found.any())
            return missingKeyOr(layout, ERROR_FILE_NOT_FOUND);
        size_t target = writeLayer(layout, found);
        for (size_t i = 0; i < found.rows.size(); ++i) {
            if (!found.rows[i] || !store.value(found.rows[i]->id, name))
                continue;
            // The first layer that holds the value decides. If that is not the write layer,
            // nothing is deleted.
            if (i != target)
                return static_cast<LONG>(ERROR_ACCESS_DENIED); // only the machine's copy has it
            // Removes the write layer's copy only. If the machine's layer has a value of the same
            // name, the next read shows that one.
            store.deleteValue(found.rows[i]->id, name);
            txn.commit();
            return static_cast<LONG>(ERROR_SUCCESS);
        }
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    });
}

// The key hKey\sub as its own object (no access check on hKey, as Windows opens it itself).
std::shared_ptr<KeyObject> childOf(const KeyObject& base, const WString* sub, REGSAM sam)
{
    auto key = std::make_shared<KeyObject>();
    key->machineRoot = base.machineRoot;
    key->machineState = base.machineState;
    key->root = base.root;
    key->path = base.path;
    // No sub-key leaves the path of the base, and the view is still applied to it.
    if (sub) {
        Path rel = splitPath(*sub);
        key->path.insert(key->path.end(), rel.begin(), rel.end());
    }
    if (key->root == Root::Machine)
        applyView(key->path, sam);
    // Used within a single call and never put into the handle table, so these rights do not reach
    // a caller.
    key->access = KEY_ALL_ACCESS;
    return key;
}

LONG deleteKeyCore(HKEY hKey, const WString* sub, REGSAM sam)
{
    auto base = lookup(hKey);
    if (!base)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    // Null is refused, but an empty name is not: it stands for the key of the handle itself.
    if (!sub)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    auto key = childOf(*base, sub, sam);
    // A root can never be deleted, whether named by a predefined handle or by an opened one.
    if (key->path.empty())
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    Layout layout = layoutOf(*key);
    if (layout.machineDenied)
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return withStore(*key, [&](Store& store) -> LONG {
        Transaction txn(store, true);
        Found found = findAll(store, layout);
        if (!found.any())
            return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        // Sub-keys in any layer block the deletion, including those that only the machine's hive
        // holds.
        for (const auto& row : found.rows)
            if (row && store.subKeyCount(row->id) > 0)
                return static_cast<LONG>(ERROR_ACCESS_DENIED);
        size_t target = writeLayer(layout, found);
        // A copy outside the write layer would remain visible, so the request is refused before
        // anything is removed. Since at least one row was found and none lies elsewhere, the
        // target's row is present for the deletion below.
        for (size_t i = 0; i < found.rows.size(); ++i)
            if (found.rows[i] && i != target)
                return static_cast<LONG>(ERROR_ACCESS_DENIED);
        store.deleteKey(layout.layers[target].hive, layout.layers[target].path, found.rows[target]->id);
        txn.commit();
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG deleteTreeCore(HKEY hKey, const WString* sub)
{
    auto base = lookup(hKey);
    if (!base)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    std::shared_ptr<const KeyObject> key;
    // A sub-key text such as "" or "\" names no key, so it counts as absent: the contents go and
    // the key itself stays.
    bool withKey = sub && !splitPath(*sub).empty();
    if (withKey) {
        key = childOf(*base, sub, 0);
    } else {
        // All three rights are required together, because the handle's own key is being emptied. A
        // named sub-key is reached through childOf without this test.
        constexpr REGSAM needed = kDelete | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
        if ((base->access & needed) != needed)
            return static_cast<LONG>(ERROR_ACCESS_DENIED);
        key = base;
    }
    Layout layout = layoutOf(*key);
    if (layout.machineDenied)
        return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return withStore(*key, [&](Store& store) -> LONG {
        Transaction txn(store, true);
        Found found = findAll(store, layout);
        // For a root without rows there is nothing to delete, which counts as success.
        if (!found.any())
            return withKey ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : missingKey(layout);
        size_t target = writeLayer(layout, found);
        bool denied = false;
        for (size_t i = 0; i < found.rows.size(); ++i) {
            if (!found.rows[i])
                continue;
            // The copy in another layer stays, and the result will say so, but the loop goes on to
            // delete the write layer's tree.
            if (i != target) {
                denied = true;
                continue;
            }
            store.deleteTree(layout.layers[i].hive, layout.layers[i].path, found.rows[i]->id, withKey);
        }
        // Commits also when a layer was denied, so ERROR_ACCESS_DENIED can mean that the user's
        // copy is gone while the machine's remains.
        txn.commit();
        return static_cast<LONG>(denied ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
    });
}

/// The index-th sub key or value of a key: `rowAt` reads it from a single live layer,
/// `merged` lists those of all layers.
template <class Row, class RowAt, class Merged>
LONG enumCore(HKEY hKey, REGSAM right, DWORD index, Row& out, RowAt rowAt, Merged merged)
{
    std::shared_ptr<const KeyObject> key;
    if (LONG rc = keyWithAccess(hKey, right, key))
        return rc;
    Layout layout = layoutOf(*key);
    return withStore(*key, [&](Store& store) -> LONG {
        Transaction txn(store, false);
        Found found = findAll(store, layout);
        if (!found.any())
            return missingKeyOr(layout, ERROR_NO_MORE_ITEMS);
        // With one live layer there is nothing to merge, so a single row is fetched instead of the
        // whole list.
        if (liveLayers(found) == 1) {
            for (const auto& row : found.rows) {
                if (!row)
                    continue;
                std::optional<Row> one = rowAt(store, row->id);
                if (!one)
                    return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
                out = std::move(*one);
                return static_cast<LONG>(ERROR_SUCCESS);
            }
        }
        // With several layers the merged list is built again on every call. An index is therefore
        // only stable while the key does not change, and deleting entries during an enumeration
        // shifts the later ones.
        std::vector<Row> all = merged(store, found);
        if (index >= all.size())
            return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
        out = std::move(all[index]);
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG enumKeyCore(HKEY hKey, DWORD index, KeyRow& out)
{
    // Captures the index because rowAt receives only the store and a row id; enumCore applies the
    // same index to the merged list.
    auto at = [&](Store& store, std::int64_t id) { return store.subKeyAt(id, index); };
    return enumCore(hKey, KEY_ENUMERATE_SUB_KEYS, index, out, at, mergedSubKeys);
}

LONG enumValueCore(HKEY hKey, DWORD index, ValueRow& out)
{
    auto at = [&](Store& store, std::int64_t id) { return store.valueAt(id, index); };
    // Listing values needs the right to query, while listing sub-keys needs the right to
    // enumerate.
    return enumCore(hKey, KEY_QUERY_VALUE, index, out, at, mergedValues);
}

struct KeyInfo {
    WString className;
    // Name and class lengths are in characters without terminator; maxValueLen is in bytes.
    DWORD subKeys = 0, maxSubKeyLen = 0, maxClassLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
    std::uint64_t lastWrite = 0;
};

LONG infoCore(HKEY hKey, KeyInfo& info)
{
    std::shared_ptr<const KeyObject> key;
    if (LONG rc = keyWithAccess(hKey, KEY_QUERY_VALUE, key))
        return rc;
    Layout layout = layoutOf(*key);
    return withStore(*key, [&](Store& store) -> LONG {
        Transaction txn(store, false);
        Found found = findAll(store, layout);
        // A root without rows goes on and reports zeros; a deleted key stops here.
        if (!found.any()) {
            LONG rc = missingKey(layout);
            if (rc != 0)
                return rc;
        }
        for (const auto& row : found.rows) {
            if (!row)
                continue;
            // The first layer with a class name supplies it, while the time below is the latest of
            // all layers.
            if (info.className.empty())
                info.className = row->className;
            info.lastWrite = std::max(info.lastWrite, row->lastWrite);
        }
        // Counts the merged list, so a sub-key present in two layers counts once and the total
        // agrees with what the enumeration returns.
        for (const auto& k : mergedSubKeys(store, found)) {
            ++info.subKeys;
            info.maxSubKeyLen = std::max<DWORD>(info.maxSubKeyLen, static_cast<DWORD>(k.name.size()));
            info.maxClassLen = std::max<DWORD>(info.maxClassLen, static_cast<DWORD>(k.className.size()));
        }
        for (const auto& v : mergedValues(store, found)) {
            ++info.values;
            info.maxValueNameLen = std::max<DWORD>(info.maxValueNameLen, static_cast<DWORD>(v.name.size()));
            // Measured on the stored form, where strings are UTF-16: "abc" with its terminator
            // counts 8 bytes, though the A functions hand back 4.
            info.maxValueLen = std::max<DWORD>(info.maxValueLen, static_cast<DWORD>(v.data.size()));
        }
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

// ---- data conversions -------------------------------------------------------------------------------

bool isStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

WString bytesToWide(const std::string& bytes)
{
    // An odd last byte is dropped: 5 bytes give 2 characters. Copying the bytes avoids reading
    // them through a pointer that may not be aligned for WCHAR.
    WString w(bytes.size() / 2, u'\0');
    if (!w.empty())
        std::memcpy(w.data(), bytes.data(), w.size() * 2);
    return w;
}

std::string wideToBytes(WStringView w)
{
    std::string out(w.size() * 2, '\0');
    if (!w.empty())
        std::memcpy(out.data(), w.data(), out.size());
    return out;
}

std::string ansiBytesToStored(const BYTE* data, DWORD size)
{
    // Returns before the pointer is used, so null data with size 0 is accepted.
    if (!size)
        return {};
    // The length comes from the caller and not from a terminator, which keeps the nulls inside a
    // REG_MULTI_SZ. "abc" with its null is 4 bytes here and 8 when stored.
    std::string_view ansi(reinterpret_cast<const char*>(data), size);
    return wideToBytes(ansiToWide(ansi));
}

std::string storedToAnsiBytes(const std::string& stored) { return wideToAnsi(bytesToWide(stored)); }

std::optional<WString> wideArg(LPCWSTR text)
{
    // Null stays distinct from empty text, because the core operations treat them differently:
    // deleteKeyCore refuses the one and accepts the other.
    if (!text)
        return std::nullopt;
    return WString(text);
}

std::optional<WString> ansiArg(LPCSTR text)
{
    if (!text)
        return std::nullopt;
    return ansiToWide(text);
}

// The pointer leads into the optional, so the caller has to keep that in a local variable for as
// long as the core operation runs.
const WString* ptr(const std::optional<WString>& o) { return o ? &*o : nullptr; }

/// A value name as the W or A form takes it (null is the unnamed value).
WString valueName(LPCWSTR name) { return name ? WString(name) : WString(); }
WString valueName(LPCSTR name) { return name ? ansiToWide(name) : WString(); }

/// Text as the W (WCHAR) or A (char, ANSI code page) form hands it back.
template <class Ch> std::basic_string<Ch> textFor(const WString& text)
{
    if constexpr (std::is_same_v<Ch, char>)
        return wideToAnsi(text);
    else
        return text;
}

/// Value data as the W or A form hands it back: the A form's strings are in the ANSI code page.
template <class Ch> std::string dataFor(DWORD type, const std::string& stored)
{
    // Only string types are converted. The bytes of a REG_DWORD or REG_BINARY are not text and
    // would be damaged by it.
    if constexpr (std::is_same_v<Ch, char>)
        return isStringType(type) ? storedToAnsiBytes(stored) : stored;
    else
        return stored;
}

LONG deliver(const std::string& bytes, LPBYTE data, LPDWORD size)
{
    // Without a size there is nowhere to report to and nothing to copy. Callers have already
    // refused a data buffer without a size.
    if (!size)
        return static_cast<LONG>(ERROR_SUCCESS);
    DWORD need = static_cast<DWORD>(bytes.size());
    if (!data) {
        *size = need;
        return static_cast<LONG>(ERROR_SUCCESS);
    }
    // Nothing is copied in part: with 8 bytes needed and room for 4, the buffer stays as it is and
    // *size becomes 8.
    if (*size < need) {
        *size = need;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (need)
        std::memcpy(data, bytes.data(), need);
    *size = need;
    return static_cast<LONG>(ERROR_SUCCESS);
}

/// Copies a name into a character buffer of *count characters (with terminator); on return
/// *count is the length without terminator.
template <class Ch> LONG deliverName(const std::basic_string<Ch>& name, Ch* buffer, LPDWORD count)
{
    if (!buffer || !count)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    // Equality is too small as well, because the terminator needs a place: "Name" has 4 characters
    // and needs a count of 5. The count handed back leaves the terminator out.
    if (*count <= name.size()) {
        *count = static_cast<DWORD>(name.size());
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = Ch{};
    *count = static_cast<DWORD>(name.size());
    return static_cast<LONG>(ERROR_SUCCESS);
}

/// Copies an optional class text (buffer may be null when the caller does not want it).
template <class Ch> LONG deliverClass(const std::basic_string<Ch>& text, Ch* buffer, LPDWORD count)
{
    // Without a buffer this only reports the length, whereas deliverName treats a missing buffer
    // as an error.
    if (!buffer) {
        if (count)
            *count = static_cast<DWORD>(text.size());
        return static_cast<LONG>(ERROR_SUCCESS);
    }
    return deliverName(text, buffer, count);
}

// Replaces %NAME% by the environment's value. The value goes straight to the output and is not
// scanned again, so a percent sign inside it stays as text.
WString expandEnvironment(WStringView text)
{
    WString out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == u'%') {
            size_t end = text.find(u'%', i + 1);
            // Requires a closing sign and at least one character between the two; otherwise the
            // sign is copied as it stands, so "%%" remains "%%".
            if (end != WStringView::npos && end > i + 1) {
                std::string name = wideToUtf8(text.substr(i + 1, end - i - 1));
                const char* value = std::getenv(name.c_str());
                // The exact spelling is tried first. Only then is the environment searched without
                // regard to case, which lets %path% find PATH.
                if (!value) {
                    for (char** env = environ; env && *env; ++env) {
                        std::string_view entry(*env);
                        size_t eq = entry.find('=');
                        if (eq != std::string_view::npos && equalsNoCase(entry.substr(0, eq), name)) {
                            value = *env + eq + 1;
                            break;
                        }
                    }
                }
                if (value) {
                    out += utf8ToWide(value);
                    i = end + 1;
                    continue;
                }
                // An unknown name is kept as text, but its closing sign is left for the next round
                // because it may open another name: in "%NOPE%HOME%" the part %HOME% is still
                // expanded.
                out.append(text.substr(i, end - i));
                i = end;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

DWORD typeFlag(DWORD type)
{
    switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    // Types without a flag of their own match no specific request and are delivered only under
    // RRF_RT_ANY.
    default: return 0;
    }
}

LONG getValueCore(HKEY hkey, const WString* sub, const WString& value, DWORD flags, bool ansi, LPDWORD pdwType,
                  PVOID pvData, LPDWORD pcbData)
{
    if ((flags & RRF_RT_ANY) == 0 || (pvData && !pcbData))
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    // Expansion turns REG_EXPAND_SZ into REG_SZ before the type test, so asking for that type by
    // name makes sense only together with RRF_NOEXPAND. RRF_RT_ANY is exempt.
    if ((flags & RRF_RT_ANY) != RRF_RT_ANY && (flags & RRF_RT_REG_EXPAND_SZ) && !(flags & RRF_NOEXPAND))
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    // Saved now because deliver overwrites *pcbData with the size needed, and clearing that many
    // bytes could run past the caller's buffer.
    DWORD bufferSize = pcbData ? *pcbData : 0;
    auto zeroBuffer = [&] {
        if ((flags & RRF_ZEROONFAILURE) && pvData && bufferSize)
            std::memset(pvData, 0, bufferSize);
    };

    HKEY target = hkey;
    HKEY opened = nullptr;
    if (sub && !sub->empty()) {
        // The view flags affect only the opening of the sub-key. Without one, the handle is used
        // as it is.
        REGSAM view = (flags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY
                      : (flags & RRF_SUBKEY_WOW6464KEY) ? KEY_WOW64_64KEY
                                                        : 0;
        LONG rc = openCore(hkey, sub, KEY_QUERY_VALUE | view, false, nullptr, &opened, nullptr);
        if (rc != 0) {
            zeroBuffer();
            return rc;
        }
        target = opened;
    }
    DWORD type = 0;
    std::string data;
    LONG rc = queryCore(target, value, type, data);
    // Closed before the result is looked at, so the temporary handle does not leak on any of the
    // returns below.
    if (opened)
        RegCloseKey(opened);
    if (rc != 0) {
        zeroBuffer();
        return rc;
    }
    if (type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
        WString text = bytesToWide(data);
        // Text after the first null is not part of the string and must not be expanded. The
        // terminator cut off here is added again below.
        size_t nul = text.find(u'\0');
        if (nul != WString::npos)
            text.resize(nul);
        data = wideToBytes(expandEnvironment(text));
        type = REG_SZ;
    }
    DWORD flag = typeFlag(type);
    // Tested after the expansion, so a caller that asks for RRF_RT_REG_SZ also receives expandable
    // strings, in expanded form.
    if ((flags & RRF_RT_ANY) != RRF_RT_ANY && !(flag & flags)) {
        zeroBuffer();
        return static_cast<LONG>(ERROR_UNSUPPORTED_TYPE);
    }
    if (isStringType(type)) {
        WString text = bytesToWide(data);
        // Stored strings may lack their terminator, but this function promises one.
        if (text.empty() || text.back() != u'\0')
            text.push_back(u'\0');
        // A list ends with two nulls: one for the last string and one for the list. "a", null, "b"
        // gains one null above and the second here.
        if (type == REG_MULTI_SZ && text.size() >= 2 && text[text.size() - 2] != u'\0')
            text.push_back(u'\0');
        data = ansi ? wideToAnsi(text) : wideToBytes(text);
    }
    // Set before the data is delivered, so the type is known even when the buffer proves too
    // small.
    if (pdwType)
        *pdwType = type;
    rc = deliver(data, static_cast<LPBYTE>(pvData), pcbData);
    if (rc != 0)
        zeroBuffer();
    return rc;
}

// ---- the shared forms of the W and A functions ----------------------------------------------------

template <class Ch>
LONG queryValueEx(HKEY hKey, const Ch* lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                  LPDWORD lpcbData)
{
    // The reserved pointer must be null, and a buffer without its size is refused because its
    // capacity would be unknown.
    if ((lpData && !lpcbData) || lpReserved)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    DWORD type = 0;
    std::string data;
    LONG rc = queryCore(hKey, valueName(lpValueName), type, data);
    if (rc != 0)
        return rc;
    // A caller whose buffer is too small still learns the type along with the size needed.
    if (lpType)
        *lpType = type;
    return deliver(dataFor<Ch>(type, data), lpData, lpcbData);
}

template <class Ch>
LONG enumKeyEx(HKEY hKey, DWORD dwIndex, Ch* lpName, LPDWORD lpcchName, LPDWORD lpReserved, Ch* lpClass,
               LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    if (!lpName || !lpcchName || lpReserved)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    KeyRow row;
    LONG rc = enumKeyCore(hKey, dwIndex, row);
    if (rc != 0)
        return rc;
    // The name is converted before it is measured, so the length is that of the form the caller
    // uses. If it does not fit, class and time are not filled in.
    rc = deliverName(textFor<Ch>(row.name), lpName, lpcchName);
    if (rc != 0)
        return rc;
    rc = deliverClass(textFor<Ch>(row.className), lpClass, lpcchClass);
    // Set even if the class did not fit, since the name has been delivered by then; the returned
    // code still reports the class.
    if (lpftLastWriteTime)
        *lpftLastWriteTime = u64ToFileTime(row.lastWrite);
    return rc;
}

template <class Ch>
LONG enumValue(HKEY hKey, DWORD dwIndex, Ch* lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
               LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    ValueRow row;
    LONG rc = enumValueCore(hKey, dwIndex, row);
    if (rc != 0)
        return rc;
    rc = deliverName(textFor<Ch>(row.name), lpValueName, lpcchValueName);
    if (rc != 0)
        return rc;
    if (lpType)
        *lpType = row.type;
    // Comes last, so name and type are already in place if only the data buffer is too small.
    return deliver(dataFor<Ch>(row.type, row.data), lpData, lpcbData);
}

template <class Ch>
LONG queryInfoKey(HKEY hKey, Ch* lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                  LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                  LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime)
{
    if (lpReserved)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    KeyInfo info;
    LONG rc = infoCore(hKey, info);
    if (rc != 0)
        return rc;
    if (lpcSubKeys)
        *lpcSubKeys = info.subKeys;
    if (lpcbMaxSubKeyLen)
        *lpcbMaxSubKeyLen = info.maxSubKeyLen;
    if (lpcbMaxClassLen)
        *lpcbMaxClassLen = info.maxClassLen;
    if (lpcValues)
        *lpcValues = info.values;
    if (lpcbMaxValueNameLen)
        *lpcbMaxValueNameLen = info.maxValueNameLen;
    if (lpcbMaxValueLen)
        *lpcbMaxValueLen = info.maxValueLen;
    // No security descriptors are kept, so their size is reported as 0.
    if (lpcbSecurityDescriptor)
        *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime)
        *lpftLastWriteTime = u64ToFileTime(info.lastWrite);
    if (lpClass && !lpcchClass)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    return deliverClass(textFor<Ch>(info.className), lpClass, lpcchClass);
}

} // namespace

// ---- the Win32 functions ----------------------------------------------------------------------------

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    auto sub = wideArg(lpSubKey);
    return openCore(hKey, ptr(sub), samDesired, false, nullptr, phkResult, nullptr);
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    auto sub = ansiArg(lpSubKey);
    return openCore(hKey, ptr(sub), samDesired, false, nullptr, phkResult, nullptr);
}

LONG RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult)
{
    return openCore(HKEY_CURRENT_USER, nullptr, samDesired, false, nullptr, phkResult, nullptr);
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                     const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    // Creating needs a name, while RegOpenKeyEx accepts null and opens the base key again.
    if (!lpSubKey)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    auto sub = wideArg(lpSubKey);
    auto cls = wideArg(lpClass);
    return openCore(hKey, ptr(sub), samDesired, true, ptr(cls), phkResult, lpdwDisposition);
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                     const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    if (!lpSubKey)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    auto sub = ansiArg(lpSubKey);
    auto cls = ansiArg(lpClass);
    return openCore(hKey, ptr(sub), samDesired, true, ptr(cls), phkResult, lpdwDisposition);
}

LONG RegCloseKey(HKEY hKey)
{
    // Predefined keys are not in the table, so there is nothing to release; closing them succeeds
    // and they stay usable.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT)
        return static_cast<LONG>(ERROR_SUCCESS);
    // Declared before the lock and therefore destroyed after it, so the key object is freed with
    // the mutex already released.
    std::shared_ptr<const KeyObject> gone;
    std::lock_guard lock(g_handleMutex);
    auto it = handles().find(reinterpret_cast<std::uintptr_t>(hKey));
    if (it == handles().end())
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    gone = std::move(it->second);
    handles().erase(it);
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData)
{
    // The type of the name pointer selects the WCHAR or char form of the template, and with it the
    // conversion of the data.
    return queryValueEx(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData)
{
    return queryValueEx(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    // Null data is an error only with a size above zero; with size 0 it stores an empty value.
    if (!lpData && cbData)
        return static_cast<LONG>(ERROR_NOACCESS);
    std::string data = cbData ? std::string(reinterpret_cast<const char*>(lpData), cbData) : std::string();
    return setCore(hKey, valueName(lpValueName), dwType, std::move(data));
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    if (!lpData && cbData)
        return static_cast<LONG>(ERROR_NOACCESS);
    // Strings are stored as UTF-16 whichever form wrote them, so the W and A readers find the same
    // data. Other types are stored byte for byte.
    std::string data = isStringType(dwType) ? ansiBytesToStored(lpData, cbData)
                       : cbData            ? std::string(reinterpret_cast<const char*>(lpData), cbData)
                                           : std::string();
    return setCore(hKey, valueName(lpValueName), dwType, std::move(data));
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    return deleteValueCore(hKey, valueName(lpValueName));
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    return deleteValueCore(hKey, valueName(lpValueName));
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    auto sub = wideArg(lpSubKey);
    // Passing 0 means that no view is applied; RegDeleteKeyEx is the form that can reach the
    // 32-bit keys.
    return deleteKeyCore(hKey, ptr(sub), 0);
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    auto sub = ansiArg(lpSubKey);
    return deleteKeyCore(hKey, ptr(sub), 0);
}

LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD)
{
    auto sub = wideArg(lpSubKey);
    // Of samDesired only the 32-bit view bit has an effect here, as childOf grants its own rights.
    return deleteKeyCore(hKey, ptr(sub), samDesired);
}

LONG RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD)
{
    auto sub = ansiArg(lpSubKey);
    return deleteKeyCore(hKey, ptr(sub), samDesired);
}

LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    auto sub = wideArg(lpSubKey);
    return deleteTreeCore(hKey, ptr(sub));
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    auto sub = ansiArg(lpSubKey);
    return deleteTreeCore(hKey, ptr(sub));
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    return enumKeyEx(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    return enumKeyEx(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return enumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return enumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LONG RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                  LPDWORD pcbData)
{
    auto sub = wideArg(lpSubKey);
    // false asks for UTF-16 strings; RegGetValueA passes true and gets them in the ANSI code page.
    return getValueCore(hkey, ptr(sub), valueName(lpValue), dwFlags, false, pdwType, pvData, pcbData);
}

LONG RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                  LPDWORD pcbData)
{
    auto sub = ansiArg(lpSubKey);
    return getValueCore(hkey, ptr(sub), valueName(lpValue), dwFlags, true, pdwType, pvData, pcbData);
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      PFILETIME lpftLastWriteTime)
{
    return queryInfoKey(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                        lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
}

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      PFILETIME lpftLastWriteTime)
{
    return queryInfoKey(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                        lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
}

// ---- transactions --------------------------------------------------------------------------------

struct RegistryTransaction::State {
    // Filled while the transaction is open; empty if it could not begin or once commit has run.
    std::optional<registry::Batch> batch;
};

RegistryTransaction::RegistryTransaction() : m_state(std::make_unique<State>())
{
    try {
        // Binds to the machine that is current at this moment. A failure is kept in m_status
        // instead of thrown, so callers have to ask status() before relying on the transaction.
        m_state->batch.emplace(Store::forRoot(machineRoot(), machineStateRoot()));
    } catch (const StoreError& e) {
        m_status = static_cast<LONG>(e.code);
    } catch (const std::bad_alloc&) {
        m_status = static_cast<LONG>(ERROR_OUTOFMEMORY);
    }
}

// Defined here because the unique_ptr can destroy State only where that type is complete. A batch
// still open at this point is dropped without commit.
RegistryTransaction::~RegistryTransaction() = default;

LONG RegistryTransaction::commit()
{
    if (m_status != 0)
        return m_status;
    // A second commit finds no batch and is reported as an error, not as another success.
    if (!m_state->batch)
        return static_cast<LONG>(ERROR_INVALID_FUNCTION);
    try {
        m_state->batch->commit();
    } catch (const StoreError& e) {
        // The batch is dropped on failure too, so commit cannot be tried again on the same object.
        m_state->batch.reset();
        return static_cast<LONG>(e.code);
    }
    // Ends the batch at once, so other writers need not wait until this object is destroyed.
    m_state->batch.reset();
    return static_cast<LONG>(ERROR_SUCCESS);
}

} // namespace win

namespace win {

std::vector<std::uint64_t> RegistryChangeStamp()
{
    try {
        // Asks for the current machine on each call, so a stamp belongs to the machine that was
        // current when it was taken.
        return registry::Store::forRoot(machineRoot(), machineStateRoot())->changeStamp();
    } catch (const registry::StoreError&) {
        // Failures become an empty stamp and not an exception. Two empty stamps compare equal, so
        // a caller has to test for emptiness before trusting its cache.
        return {};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

} // namespace win
