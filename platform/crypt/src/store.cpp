// Certificate stores: memory stores, and system stores kept in the registry the way Windows
// keeps them (SystemCertificates\<NAME>\Certificates\<THUMBPRINT>, value "Blob").
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "decode.h"
#include "msg.h"
#include "names.h"
#include "store.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/text.h"

namespace win::detail {

namespace {

// Implements certificate stores as a reference-counted object over one or more backends, each an
// in-memory list or a registry key. Opening a store picks its backends; reading merges them in
// order into a snapshot where the first copy of a thumbprint wins. Enumeration and searches walk
// that snapshot, and the returned context carries it with its position so that the next call can
// resume. Additions go to the first backend, while deletions go to the backend the context came
// from. Registry reads pass through a process-wide cache that holds only while the registry's
// change stamp stays the same.
constexpr DWORD kStoreMagic = 0x53544F52; // "STOR"

// The registry flag decides which group of fields counts. A registry backend holds no entries here
// and is read on demand, while a memory backend's list is its only storage and is reached under
// the mutex once the store is open.
struct Backend {
    bool registry = false;
    // registry backend
    HKEY hive = nullptr;
    // Goes with the hive choice and makes writable() demand elevation before a change.
    bool machine = false;
    std::string keyPath; // ...\<NAME>\Certificates
    // memory backend
    std::mutex mutex;
    std::vector<Entry> entries;
};

const char* kRegistryRoot = "Software\\Microsoft\\SystemCertificates\\";

} // namespace

// The object behind an HCERTSTORE. Its flags and backend list are filled while opening and stay
// fixed afterwards, so they are read without a lock.
struct StoreObj {
    DWORD magic = kStoreMagic;
    // The initial count belongs to the handle given to the caller.
    std::atomic<int> refs{1};
    bool readOnly = false;
    // Order matters: an earlier backend hides the same certificate in a later one, and
    // Entry::backend is an index into this list.
    std::vector<std::unique_ptr<Backend>> backends; // backends[0] receives additions
};

void storeAddRef(StoreObj* store) { store->refs.fetch_add(1); }

void storeRelease(StoreObj* store)
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (store->refs.fetch_sub(1) == 1) {
        store->magic = 0;
        delete store;
    }
}

// Gives null for a null handle or a wrong magic value. The check reads through the pointer, so the
// handle must point to readable memory.
static StoreObj* storeFromHandle(HCERTSTORE h)
{
    auto* s = static_cast<StoreObj*>(h);
    if (!s || s->magic != kStoreMagic)
        return nullptr;
    return s;
}

// Names the certificate's subkey. Writing and deleting both use it, so they address the same key.
static std::string thumbprintText(const CertData& data) { return hexText(der::span(data.sha1), true); }

// ---- registry backend ------------------------------------------------------------------------------
static std::vector<Entry> readRegistryNow(const Backend& b, int index)
{
    std::vector<Entry> out;
    HKEY key = nullptr;
    // A key that is absent or cannot be opened reads as an empty store, not as an error.
    if (RegOpenKeyExA(b.hive, b.keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        // Registry key names have at most 255 characters, so this leaves room for the terminator.
        char name[256];
        // The call overwrites the length with that of the name it found, so it must be set again
        // for each index.
        DWORD len = sizeof name;
        LONG rc = RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            break;
        names.emplace_back(name, len);
    }
    for (const auto& name : names) {
        DWORD size = 0;
        // The first call only asks for the size. A subkey whose Blob is missing or not binary is
        // skipped.
        if (RegGetValueA(key, name.c_str(), "Blob", RRF_RT_REG_BINARY, nullptr, nullptr, &size) != ERROR_SUCCESS)
            continue;
        Bytes blob(size);
        if (RegGetValueA(key, name.c_str(), "Blob", RRF_RT_REG_BINARY, nullptr, blob.data(), &size) != ERROR_SUCCESS)
            continue;
        // The value may have shrunk between the two calls, so the size from the second one counts.
        // If it grew, that call fails and the entry is skipped.
        blob.resize(size);
        try {
            Entry e = parseSerializedEntry(der::span(blob));
            // Remembers which backend the entry came from, so that later changes and deletions go
            // back to the same place.
            e.backend = index;
            out.push_back(std::move(e));
        } catch (const der::Error&) {
            // a damaged entry is skipped, as Windows skips it
        }
    }
    RegCloseKey(key);
    return out;
}

namespace {

/// The certificates of the registry's stores as last read and parsed, by hive and key, with the
/// registry's change stamp taken before they were read: while the registry has not changed they
/// are what a read would give. Their properties are handed out as copies of their own.
struct KeptRegistryStore {
    std::vector<std::uint64_t> stamp;
    std::vector<Entry> entries;
};

// A full cache is emptied rather than trimmed: with 32 stores kept, the next one read from the
// registry clears them all and is then the only one kept.
constexpr std::size_t kMaxKeptStores = 32;
// Guards the map and the entries kept in it, so copies are made while it is held.
std::mutex g_keptStoresMutex;
std::map<std::pair<HKEY, std::string>, KeptRegistryStore>& keptStores()
{
    // Allocated once and not destroyed, so it stays usable for code that runs during static
    // destruction at exit.
    static auto* kept = new std::map<std::pair<HKEY, std::string>, KeptRegistryStore>();
    return *kept;
}

// The parsed certificate is shared, but each copy gets its own property bag, so a property set on
// a context does not leak into the cache. The index is set anew because one key can hold different
// positions: the machine's ROOT key is backend 0 of the machine store but backend 1 of the user's
// view.
std::vector<Entry> copiesOf(const std::vector<Entry>& entries, int index)
{
    std::vector<Entry> out;
    out.reserve(entries.size());
    for (const Entry& e : entries) {
        auto props = std::make_shared<PropBag>();
        if (e.props) {
            // Another thread may be changing this bag, so its map is copied under its own lock.
            std::lock_guard lock(e.props->mutex);
            props->values = e.props->values;
        }
        out.push_back(Entry{e.data, std::move(props), index});
    }
    return out;
}

} // namespace

// Serves the kept copy when the stamp is unchanged, and otherwise reads the registry and keeps the
// result. Either way the caller gets property bags that nobody else holds.
static std::vector<Entry> readRegistry(const Backend& b, int index)
{
    // Must come before the read. If the registry changes while the entries are being read, they
    // are kept under the older stamp, the next comparison fails and they are read again.
    const std::vector<std::uint64_t> stamp = RegistryChangeStamp();
    // The current user's hive is the effective user's: a process that changes it reads another.
    const auto key = std::make_pair(b.hive, b.keyPath + '\n' + std::to_string(::geteuid()));
    // An empty stamp gives nothing to compare, so the cache is then neither consulted nor filled.
    if (!stamp.empty()) {
        std::lock_guard lock(g_keptStoresMutex);
        auto it = keptStores().find(key);
        if (it != keptStores().end() && it->second.stamp == stamp)
            return copiesOf(it->second.entries, index);
    }
    // Runs without the cache lock, so a slow read does not hold up other stores. Two threads may
    // both read the same key, and the later one replaces the kept result.
    std::vector<Entry> read = readRegistryNow(b, index);
    if (!stamp.empty()) {
        std::lock_guard lock(g_keptStoresMutex);
        if (keptStores().size() >= kMaxKeptStores)
            keptStores().clear();
        // A copy is kept because the entries just read go to the caller, who may change their
        // properties.
        keptStores()[key] = KeptRegistryStore{stamp, copiesOf(read, index)};
    }
    return read;
}

// Returns an error code, not a yes or no: zero means that writing is allowed. Callers therefore
// treat a nonzero result as the refusal to report.
static DWORD writable(const StoreObj& s, const Backend& b)
{
    if (s.readOnly)
        return static_cast<DWORD>(E_ACCESSDENIED);
    // Only the machine hive needs elevation. Memory backends and the current user's hive pass
    // here.
    if (b.registry && b.machine && !machineFacts().elevated)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Replaces the whole stored blob, certificate and properties together, so a caller that wants to
// keep existing properties must merge them into props first.
static DWORD writeRegistry(const Backend& b, const CertData& data, const std::map<DWORD, Bytes>& props)
{
    std::string path = b.keyPath + "\\" + thumbprintText(data);
    HKEY key = nullptr;
    // Opens the key when it exists and otherwise creates it with its missing parents, so the first
    // addition also brings the store's key into being.
    LONG rc = RegCreateKeyExA(b.hive, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return static_cast<DWORD>(rc);
    Bytes blob = serializeEntry(data, props);
    rc = RegSetValueExA(key, "Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(key);
    return static_cast<DWORD>(rc);
}

static DWORD deleteRegistry(const Backend& b, const CertData& data)
{
    std::string path = b.keyPath + "\\" + thumbprintText(data);
    // Removes the thumbprint's key with everything below it, not just the Blob value.
    LONG rc = RegDeleteTreeA(b.hive, path.c_str());
    if (rc == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS; // already gone (another process deleted it)
    return static_cast<DWORD>(rc);
}

/// The properties stored for the certificate in a registry backend (empty when absent).
static std::map<DWORD, Bytes> registryProps(const Backend& b, const CertData& data)
{
    // The index is a placeholder, as only the properties are used. They are read without a lock
    // because these entries belong to this call alone.
    for (auto& e : readRegistry(b, 0))
        if (e.data->sha1 == data.sha1)
            return e.props->values;
    return {};
}

// ---- store content ------------------------------------------------------------------------------
static Snapshot readStore(StoreObj& s)
{
    auto all = std::make_shared<std::vector<Entry>>();
    for (std::size_t i = 0; i < s.backends.size(); ++i) {
        Backend& b = *s.backends[i];
        std::vector<Entry> part;
        if (b.registry) {
            part = readRegistry(b, static_cast<int>(i));
        } else {
            // The lock covers only the copying of the list. The copied entries still point to the
            // backend's own property bags, so property changes on them reach the store.
            std::lock_guard lock(b.mutex);
            part = b.entries;
        }
        for (auto& e : part) {
            // Compares against everything gathered so far. A certificate in both the user's and
            // the machine's ROOT appears once, with backend 0, and one held twice in a memory list
            // also appears once.
            bool dup = std::any_of(all->begin(), all->end(), [&](const Entry& x) { return x.data->sha1 == e.data->sha1; });
            if (!dup)
                all->push_back(std::move(e));
        }
    }
    return all;
}

// Carries a single property change through to the registry; a missing value removes the property.
// Changes that have no registry backend to go to count as success.
DWORD storePersistProperty(StoreObj* store, int backend, const CertData& data, DWORD propId,
                           const std::optional<Bytes>& value)
{
    if (backend < 0 || backend >= static_cast<int>(store->backends.size()))
        return ERROR_SUCCESS;
    Backend& b = *store->backends[backend];
    if (!b.registry)
        return ERROR_SUCCESS; // memory contexts share their property bag
    if (DWORD err = writable(*store, b))
        return err;
    // Starts from what is stored now, because the blob is rewritten as a whole and the other
    // properties must survive.
    auto props = registryProps(b, data);
    if (value)
        props[propId] = *value;
    else
        props.erase(propId);
    return writeRegistry(b, data, props);
}

// Encodings that do not parse are left out without an error, so the store can hold fewer
// certificates than were given, or none. The caller owns the one reference.
HCERTSTORE memoryStoreWith(const std::vector<Bytes>& certificates)
{
    auto* s = new StoreObj;
    auto b = std::make_unique<Backend>();
    for (const auto& c : certificates) {
        try {
            Entry e;
            e.data = parseCertificate(der::span(c));
            e.props = std::make_shared<PropBag>();
            e.backend = 0;
            b->entries.push_back(std::move(e));
        } catch (const der::Error&) {
        }
    }
    s->backends.push_back(std::move(b));
    return s;
}

/// The stores of the current user's view that include the machine's certificates.
static bool userViewIncludesMachine(const std::string& name)
{
    // MY is not in the list, so the current user's MY store shows only the user's own
    // certificates.
    for (const char* n : {"ROOT", "CA", "Disallowed", "TrustedPublisher", "AuthRoot", "TrustedPeople", "Trust"})
        if (equalsNoCase(name, n))
            return true;
    return false;
}

static std::unique_ptr<Backend> registryBackend(bool machine, const std::string& name)
{
    auto b = std::make_unique<Backend>();
    b->registry = true;
    b->machine = machine;
    b->hive = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    // For the name ROOT this gives Software\Microsoft\SystemCertificates\ROOT\Certificates, below
    // the hive chosen above.
    b->keyPath = kRegistryRoot + name + "\\Certificates";
    return b;
}

// Turns a store name, optionally followed by a backslash and a physical store name, into registry
// backends. Nothing is created in the registry here; a key comes into being with the first write.
static HCERTSTORE openSystem(const std::string& fullName, DWORD flags, bool physicalOnly, bool registryOnly)
{
    // The location is an id in the high half of the flags: CERT_SYSTEM_STORE_LOCAL_MACHINE is
    // 0x00020000 and becomes 2.
    DWORD location = (flags & CERT_SYSTEM_STORE_LOCATION_MASK) >> CERT_SYSTEM_STORE_LOCATION_SHIFT;
    if (location != CERT_SYSTEM_STORE_CURRENT_USER_ID && location != CERT_SYSTEM_STORE_LOCAL_MACHINE_ID) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags & CERT_STORE_DELETE_FLAG) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    std::string name = fullName;
    std::string physical;
    // Splits at the first backslash: "ROOT\.Default" gives the name "ROOT" and the physical part
    // ".Default". The physical provider requires that second part.
    if (auto pos = fullName.find('\\'); pos != std::string::npos) {
        name = fullName.substr(0, pos);
        physical = fullName.substr(pos + 1);
    } else if (physicalOnly) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Tested after the split, so a name that starts with a backslash fails here as empty.
    if (name.empty() || name.find('/') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool machine = location == CERT_SYSTEM_STORE_LOCAL_MACHINE_ID;
    auto* s = new StoreObj;
    s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    if (physical.empty()) {
        s->backends.push_back(registryBackend(machine, name));
        // The user's backend must come first: additions then go to the user's hive, and the user's
        // copy of a certificate hides the machine's.
        if (!machine && !registryOnly && userViewIncludesMachine(name))
            s->backends.push_back(registryBackend(true, name));
    } else if (equalsNoCase(physical, ".Default")) {
        s->backends.push_back(registryBackend(machine, name));
    } else if (equalsNoCase(physical, ".LocalMachine") && !machine) {
        // The machine's part seen from the user's location. It is the only backend here, so
        // additions go to the machine hive and need elevation.
        s->backends.push_back(registryBackend(true, name));
    } else {
        // The store is still a plain pointer at this point, so each failing path has to delete it
        // before returning.
        delete s;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // Without this flag a missing key just reads as an empty store. With it, the predefined names
    // still open when they have no key, and other names must exist.
    if (flags & CERT_STORE_OPEN_EXISTING_FLAG) {
        static const char* predefined[] = {"MY", "ROOT", "CA", "Disallowed", "TrustedPublisher", "AuthRoot",
                                           "TrustedPeople", "Trust"};
        bool known = std::any_of(std::begin(predefined), std::end(predefined),
                                 [&](const char* p) { return equalsNoCase(name, p); });
        HKEY key = nullptr;
        std::string path = kRegistryRoot + name;
        // Looks for the store's own key, not its Certificates subkey, and only in the first
        // backend's hive. For a predefined name the open is skipped and key stays null.
        if (!known && RegOpenKeyExA(s->backends[0]->hive, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            delete s;
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (key)
            RegCloseKey(key);
    }
    return s;
}

/// Matches of CertFindCertificateInStore.
static bool matches(const Entry& e, DWORD findType, const void* para)
{
    const CERT_INFO* info = e.data->info;
    // Lengths are compared first, and memcmp is skipped for empty data, whose pointer may be null.
    // Two empty blobs are equal.
    auto blobEq = [](const CRYPTOAPI_BLOB& a, der::Span b) {
        return a.cbData == b.size() && (b.empty() || std::memcmp(a.pbData, b.data(), b.size()) == 0);
    };
    switch (findType) {
    case CERT_FIND_ANY:
        return true;
    case CERT_FIND_SHA1_HASH:
        return para && blobEq(*static_cast<const CRYPT_HASH_BLOB*>(para), der::span(e.data->sha1));
    case CERT_FIND_MD5_HASH:
        // Unlike the SHA-1 value, this digest is computed again for each entry tested.
        return para &&
               blobEq(*static_cast<const CRYPT_HASH_BLOB*>(para), der::span(digest("MD5", der::span(e.data->encoded))));
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME: {
        const auto* name = static_cast<const CERT_NAME_BLOB*>(para);
        // Names are compared as encoded bytes, so a difference in letter case or string type is a
        // mismatch, unlike in the text searches below.
        const CERT_NAME_BLOB& own = findType == CERT_FIND_SUBJECT_NAME ? info->Subject : info->Issuer;
        return name && blobEq(*name, der::Span(own.pbData, own.cbData));
    }
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A:
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_W: {
        if (!para)
            return false;
        WString needle = (findType == CERT_FIND_SUBJECT_STR_A || findType == CERT_FIND_ISSUER_STR_A)
                             ? ansiToWide(static_cast<const char*>(para))
                             : WString(static_cast<LPCWSTR>(para));
        // The low half of the find type says which name to use and the high half how to compare,
        // so the A and W forms give the same answer: CERT_FIND_SUBJECT_STR_W is 0x00080007, whose
        // low half is the subject flag, 7.
        bool subject = (findType & 0xFFFF) == CERT_INFO_SUBJECT_FLAG;
        WString hay;
        try {
            hay = nameText(subject ? info->Subject : info->Issuer, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG);
        } catch (const der::Error&) {
            // A name that cannot be decoded makes this entry a mismatch and does not stop the
            // search.
            return false;
        }
        // A substring test without regard to case. An empty search text matches each entry whose
        // name can be decoded.
        return toUpperNoLocale(hay).find(toUpperNoLocale(needle)) != WString::npos;
    }
    case CERT_FIND_PUBLIC_KEY:
        return para && CertComparePublicKeyInfo(X509_ASN_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(&info->SubjectPublicKeyInfo),
                                                static_cast<CERT_PUBLIC_KEY_INFO*>(const_cast<void*>(para)));
    case CERT_FIND_SUBJECT_CERT:
        // CertCompareCertificate looks only at issuer and serial number, so the rest of the
        // caller's CERT_INFO plays no part.
        return para && CertCompareCertificate(X509_ASN_ENCODING, const_cast<CERT_INFO*>(info),
                                              static_cast<CERT_INFO*>(const_cast<void*>(para)));
    case CERT_FIND_EXISTING: {
        auto* other = certFromHandle(static_cast<PCCERT_CONTEXT>(para));
        return other && other->data->sha1 == e.data->sha1;
    }
    case CERT_FIND_ISSUER_OF: {
        auto* other = certFromHandle(static_cast<PCCERT_CONTEXT>(para));
        if (!other)
            return false;
        // Matches by name alone: an entry passes when its subject equals the given certificate's
        // issuer. CertGetIssuerCertificateFromStore adds the signature check.
        const CERT_NAME_BLOB& wanted = other->data->info->Issuer;
        return blobEq(info->Subject, der::Span(wanted.pbData, wanted.cbData));
    }
    case CERT_FIND_KEY_IDENTIFIER:
    case CERT_FIND_CERT_ID: {
        if (!para)
            return false;
        // The property is read through a context, so a temporary one without a store is made for
        // each entry and freed on both outcomes. An entry that yields no key identifier does not
        // match.
        auto keyIdMatches = [&](const CRYPT_HASH_BLOB& id) {
            auto* c = newContext(e, nullptr, nullptr, 0);
            DWORD size = 0;
            bool ok = false;
            if (CertGetCertificateContextProperty(&c->ctx, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &size)) {
                Bytes v(size);
                CertGetCertificateContextProperty(&c->ctx, CERT_KEY_IDENTIFIER_PROP_ID, v.data(), &size);
                ok = blobEq(id, der::span(v));
            }
            CertFreeCertificateContext(&c->ctx);
            return ok;
        };
        if (findType == CERT_FIND_KEY_IDENTIFIER)
            return keyIdMatches(*static_cast<const CRYPT_HASH_BLOB*>(para));
        const auto* id = static_cast<const CERT_ID*>(para);
        switch (id->dwIdChoice) {
        case CERT_ID_ISSUER_SERIAL_NUMBER: {
            // Only issuer and serial number are filled in, as the comparison uses nothing else.
            CERT_INFO wanted{};
            wanted.Issuer = id->IssuerSerialNumber.Issuer;
            wanted.SerialNumber = id->IssuerSerialNumber.SerialNumber;
            return CertCompareCertificate(X509_ASN_ENCODING, const_cast<CERT_INFO*>(info), &wanted);
        }
        case CERT_ID_KEY_IDENTIFIER: return keyIdMatches(id->KeyId);
        case CERT_ID_SHA1_HASH: return blobEq(id->HashId, der::span(e.data->sha1));
        default: return false;
        }
    }
    case CERT_FIND_KEY_SPEC:
    case CERT_FIND_PROPERTY: {
        if (!para)
            return false;
        DWORD wanted = *static_cast<const DWORD*>(para);
        // Contexts that share this bag may change it from other threads, so it stays locked until
        // the answer is known.
        std::lock_guard lock(e.props->mutex);
        if (findType == CERT_FIND_PROPERTY)
            return e.props->values.count(wanted) != 0;
        auto it = e.props->values.find(CERT_KEY_PROV_INFO_PROP_ID);
        // Bytes 24 to 27 are read below, so the value needs at least 28 bytes.
        if (it == e.props->values.end() || it->second.size() < 28)
            return false;
        const Bytes& v = it->second;
        // Puts the four bytes together with the lowest first: 02 00 00 00 gives 2.
        DWORD spec = DWORD(v[24]) | (DWORD(v[25]) << 8) | (DWORD(v[26]) << 16) | (DWORD(v[27]) << 24);
        return spec == wanted;
    }
    default:
        return false;
    }
}

// Must be kept in step with matches(). A type missing here is refused with E_INVALIDARG, while one
// listed here but not handled there would only ever end in CRYPT_E_NOT_FOUND.
static bool knownFindType(DWORD t)
{
    switch (t) {
    case CERT_FIND_ANY:
    case CERT_FIND_SHA1_HASH:
    case CERT_FIND_MD5_HASH:
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME:
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A:
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_PUBLIC_KEY:
    case CERT_FIND_SUBJECT_CERT:
    case CERT_FIND_EXISTING:
    case CERT_FIND_ISSUER_OF:
    case CERT_FIND_KEY_IDENTIFIER:
    case CERT_FIND_CERT_ID:
    case CERT_FIND_KEY_SPEC:
    case CERT_FIND_PROPERTY:
        return true;
    default:
        return false;
    }
}

/// Continues after `prev` (freed) and returns the first entry that passes `pred`.
template <class Pred>
static PCCERT_CONTEXT nextMatching(StoreObj* s, PCCERT_CONTEXT prev, Pred pred)
{
    Snapshot snapshot;
    std::size_t index = 0;
    if (CertCtx* p = certFromHandle(prev)) {
        // Continuing in the same snapshot keeps positions steady when certificates are added or
        // deleted during the walk. After the entry at index 2 the search goes on at 3.
        if (p->snapshot && p->store == s) {
            snapshot = p->snapshot;
            index = p->index + 1;
        } else {
            snapshot = readStore(*s);
            // A context from another store, or one returned by an addition, has no usable
            // position, so its thumbprint is looked up in a fresh snapshot. If it is not there,
            // the index is set to the end and the search finds nothing.
            auto it = std::find_if(snapshot->begin(), snapshot->end(),
                                   [&](const Entry& e) { return e.data->sha1 == p->data->sha1; });
            index = it == snapshot->end() ? snapshot->size() : static_cast<std::size_t>(it - snapshot->begin()) + 1;
        }
        // Freed only now, because its data and position are needed above. The local snapshot keeps
        // the entries alive.
        CertFreeCertificateContext(prev);
    } else {
        snapshot = readStore(*s);
    }
    for (; index < snapshot->size(); ++index) {
        const Entry& e = (*snapshot)[index];
        // The new context takes the snapshot and this index with it, which is what lets the next
        // call resume.
        if (pred(e))
            return &newContext(e, s, snapshot, index)->ctx;
    }
    // The normal end of a walk is reported this way too, with the previous context already freed.
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

} // namespace win::detail

namespace win {

using namespace detail;

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV_LEGACY, DWORD dwFlags, const void* pvPara)
{
    auto provider = reinterpret_cast<std::uintptr_t>(lpszStoreProvider);
    // The provider is either a small number cast to a pointer or a real string. Strings are mapped
    // to the numbers handled below; "System" and "Physical" become the forms that take a wide
    // store name.
    if (provider > 0xFFFF) {
        std::string name(lpszStoreProvider);
        if (equalsNoCase(name, "Memory"))
            provider = 2;
        else if (equalsNoCase(name, "System"))
            provider = 10;
        else if (equalsNoCase(name, "Physical"))
            provider = 14;
        else if (equalsNoCase(name, "PKCS7"))
            provider = 5;
        else {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
    }
    switch (provider) {
    case 2: { // memory
        auto* s = new StoreObj;
        // Even an empty store needs one backend, since additions use the first without checking.
        s->backends.push_back(std::make_unique<Backend>());
        return s;
    }
    case 1: { // message
        std::vector<Bytes> certs;
        if (!msgCertificates(static_cast<HCRYPTMSG>(const_cast<void*>(pvPara)), certs)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        return memoryStoreWith(certs);
    }
    case 5: { // PKCS #7 blob
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvPara);
        std::vector<Bytes> certs;
        // A missing blob and one that cannot be parsed give the same error.
        if (!blob || !pkcs7Certificates(der::Span(blob->pbData, blob->cbData), certs)) {
            SetLastError(CRYPT_E_ASN1_ERROR);
            return nullptr;
        }
        return memoryStoreWith(certs);
    }
    case 9:   // system, ANSI name
    case 12:  // system registry, ANSI name
    case 10:  // system, wide name
    case 13:  // system registry, wide name
    case 14: { // physical, wide name
        if (!pvPara) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Only 9 and 12 take a narrow name. For the others pvPara must point to wide text, which
        // is converted to UTF-8.
        std::string name = (provider == 9 || provider == 12) ? std::string(static_cast<const char*>(pvPara))
                                                             : wideToUtf8(static_cast<LPCWSTR>(pvPara));
        // a system registry store is the location's own registry part, without the machine's view
        return openSystem(name, dwFlags, provider == 14, provider == 12 || provider == 13);
    }
    default:
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR name)
{
    // Always the current user's location, so for names such as ROOT the store includes the
    // machine's certificates.
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, hProv,
                         CERT_SYSTEM_STORE_CURRENT_USER, name);
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR name)
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, hProv,
                         CERT_SYSTEM_STORE_CURRENT_USER, name);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags)
{
    // Closing a null handle succeeds, unlike closing an invalid one.
    if (!hCertStore)
        return TRUE;
    StoreObj* s = storeFromHandle(hCertStore);
    if (!s) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    // A forced close does not pull the store from under contexts still held: they keep it alive.
    bool pending = s->refs.load() > 1;
    // The count is read before this line because the store may be gone after it. The reference is
    // given up even when FALSE follows: with two references and the check flag, one is left, the
    // call reports CRYPT_E_PENDING_CLOSE, and the caller must not close again.
    storeRelease(s);
    if (pending && (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG)) {
        SetLastError(CRYPT_E_PENDING_CLOSE);
        return FALSE;
    }
    return TRUE;
}

HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore)
{
    // An invalid handle is returned unchanged and sets no error.
    if (StoreObj* s = storeFromHandle(hCertStore))
        storeAddRef(s);
    return hCertStore;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext)
{
    StoreObj* s = storeFromHandle(hCertStore);
    if (!s) {
        // The previous context is consumed on failure as well, so callers must not use or free it
        // after the call.
        CertFreeCertificateContext(pPrevCertContext);
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    return nextMatching(s, pPrevCertContext, [](const Entry&) { return true; });
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext)
{
    StoreObj* s = storeFromHandle(hCertStore);
    if (!s || !knownFindType(dwFindType)) {
        CertFreeCertificateContext(pPrevCertContext);
        SetLastError(s ? static_cast<DWORD>(E_INVALIDARG) : static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    return nextMatching(s, pPrevCertContext, [&](const Entry& e) { return matches(e, dwFindType, pvFindPara); });
}

PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pSubjectContext,
                                                 PCCERT_CONTEXT pPrevIssuerContext, DWORD* pdwFlags)
{
    // The flags work both ways: on entry they name the checks wanted, on return those that failed.
    // With signature and time requested and only the time check failing, just the time flag comes
    // back, and zero means all passed.
    DWORD wanted = pdwFlags ? *pdwFlags : 0;
    if (!certFromHandle(pSubjectContext) ||
        (wanted & ~(CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_REVOCATION_FLAG))) {
        CertFreeCertificateContext(pPrevIssuerContext);
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    PCERT_INFO info = pSubjectContext->pCertInfo;
    // Equal issuer and subject names count as self-signed; the signature is not examined.
    if (CertCompareCertificateName(X509_ASN_ENCODING, &info->Issuer, &info->Subject)) {
        CertFreeCertificateContext(pPrevIssuerContext);
        SetLastError(CRYPT_E_SELF_SIGNED);
        return nullptr;
    }
    // Passing the previous issuer on lets a caller step through several certificates with the same
    // subject name. The search frees it.
    PCCERT_CONTEXT found = CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING, 0, CERT_FIND_ISSUER_OF,
                                                      pSubjectContext, pPrevIssuerContext);
    if (!found || !pdwFlags)
        return found;
    DWORD result = 0;
    if ((wanted & CERT_STORE_SIGNATURE_FLAG) && !signedBy(pSubjectContext, found))
        result |= CERT_STORE_SIGNATURE_FLAG;
    if (wanted & CERT_STORE_TIME_VALIDITY_FLAG) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        // This is the validity period of the subject certificate, not that of the issuer found.
        if (CompareFileTime(&now, &info->NotBefore) < 0 || CompareFileTime(&now, &info->NotAfter) > 0)
            result |= CERT_STORE_TIME_VALIDITY_FLAG;
    }
    // No revocation list is looked up, so a requested check is reported as failed for want of one.
    if (wanted & CERT_STORE_REVOCATION_FLAG)
        result |= CERT_STORE_REVOCATION_FLAG | CERT_STORE_NO_CRL_FLAG;
    *pdwFlags = result;
    return found;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext)
{
    // Cleared first, so the caller sees null on each failing path.
    if (ppStoreContext)
        *ppStoreContext = nullptr;
    CertCtx* c = certFromHandle(pCertContext);
    StoreObj* s = storeFromHandle(hCertStore);
    // The range test relies on the dispositions being consecutive numbers, from 1 for ADD_NEW to 7
    // for ADD_NEWER_INHERIT_PROPERTIES.
    if (!c || !s || dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    Backend& target = *s->backends[0];
    // The first backend must be writable whatever the disposition, even if the certificate turns
    // out to be in another one.
    if (DWORD err = writable(*s, target)) {
        SetLastError(err);
        return FALSE;
    }
    std::map<DWORD, Bytes> props;
    {
        std::lock_guard lock(c->props->mutex);
        props = c->props->values;
    }
    // Covers all backends, so a certificate in the machine's part counts as existing in the user's
    // view. The pointer to the match leads into this snapshot, which must therefore outlive it.
    Snapshot current = readStore(*s);
    const Entry* existing = nullptr;
    for (const auto& e : *current) {
        bool same = e.data->sha1 == c->data->sha1;
        // The two NEWER dispositions also accept a certificate with the same issuer and serial
        // number but another thumbprint.
        if (!same && (dwAddDisposition == CERT_STORE_ADD_NEWER ||
                      dwAddDisposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES))
            same = CertCompareCertificate(X509_ASN_ENCODING, e.data->info, c->data->info);
        if (same) {
            existing = &e;
            break;
        }
    }
    std::shared_ptr<CertData> data = c->data;
    if (existing) {
        std::map<DWORD, Bytes> old;
        {
            std::lock_guard lock(existing->props->mutex);
            old = existing->props->values;
        }
        switch (dwAddDisposition) {
        case CERT_STORE_ADD_NEW:
            SetLastError(CRYPT_E_EXISTS);
            return FALSE;
        case CERT_STORE_ADD_USE_EXISTING: {
            // the stored certificate stays where it is; the new properties only fill gaps
            for (auto& [id, v] : props)
                old.emplace(id, v);
            // The existing certificate may belong to a backend other than the one that receives
            // additions.
            Backend& where = *s->backends[existing->backend];
            if (where.registry) {
                if (!writable(*s, where))
                    writeRegistry(where, *existing->data, old);
            }
            {
                // For a memory backend this bag is the store's own, so the assignment updates the
                // store. For a registry backend it is this read's private copy, and the write
                // above is what lasts.
                std::lock_guard lock(existing->props->mutex);
                existing->props->values = old;
            }
            if (ppStoreContext)
                *ppStoreContext = &newContext(*existing, s, nullptr, 0)->ctx;
            return TRUE;
        }
        case CERT_STORE_ADD_NEWER:
        case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES: {
            // An equal start time is not newer, so it is refused as well.
            if (CompareFileTime(&existing->data->info->NotBefore, &c->data->info->NotBefore) >= 0) {
                SetLastError(CRYPT_E_EXISTS);
                return FALSE;
            }
            // emplace keeps values already present, so the new certificate's properties win: new
            // {1: a} and old {1: b, 2: c} give {1: a, 2: c}.
            if (dwAddDisposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES)
                for (auto& [id, v] : old)
                    props.emplace(id, v);
            // The later write touches only the new thumbprint, so the older certificate has to be
            // removed from its own backend, which needs its own permission check.
            if (existing->data->sha1 != data->sha1) {
                Backend& ob = *s->backends[existing->backend];
                if (DWORD err = writable(*s, ob)) {
                    SetLastError(err);
                    return FALSE;
                }
                if (ob.registry) {
                    if (DWORD err = deleteRegistry(ob, *existing->data)) {
                        SetLastError(err);
                        return FALSE;
                    }
                } else {
                    std::lock_guard lock(ob.mutex);
                    std::erase_if(ob.entries, [&](const Entry& x) { return x.data->sha1 == existing->data->sha1; });
                }
            }
            break;
        }
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
            for (auto& [id, v] : old)
                props.emplace(id, v);
            break;
        // Old properties are dropped; only those of the given context are stored.
        default: // REPLACE_EXISTING, ALWAYS
            break;
        }
    }
    Entry stored;
    stored.data = data;
    // A new bag separates the stored certificate from the caller's context, so later property
    // changes on one do not show on the other. The parsed data is shared.
    stored.props = std::make_shared<PropBag>();
    stored.props->values = props;
    stored.backend = 0;
    if (target.registry) {
        if (DWORD err = writeRegistry(target, *data, props)) {
            SetLastError(err);
            return FALSE;
        }
    } else {
        std::lock_guard lock(target.mutex);
        // ADD_ALWAYS keeps earlier entries with the same thumbprint in a memory list. The registry
        // has one key per thumbprint, so there the write replaces the old blob.
        if (dwAddDisposition != CERT_STORE_ADD_ALWAYS)
            std::erase_if(target.entries, [&](const Entry& x) { return x.data->sha1 == data->sha1; });
        target.entries.push_back(stored);
    }
    if (ppStoreContext)
        *ppStoreContext = &newContext(stored, s, nullptr, 0)->ctx;
    return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext)
{
    PCCERT_CONTEXT c = CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded);
    if (!c)
        return FALSE;
    BOOL ok = CertAddCertificateContextToStore(hCertStore, c, dwAddDisposition, ppCertContext);
    // Freeing the temporary context may change the last error, so it is saved here and restored on
    // failure.
    DWORD err = GetLastError();
    CertFreeCertificateContext(c);
    if (!ok)
        SetLastError(err);
    return ok;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext)
{
    CertCtx* c = certFromHandle(pCertContext);
    if (!c) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    StoreObj* s = c->store;
    DWORD err = ERROR_SUCCESS;
    // A context that belongs to no store has nothing to delete, and the call still succeeds.
    if (s && c->backend >= 0 && c->backend < static_cast<int>(s->backends.size())) {
        Backend& b = *s->backends[c->backend];
        err = writable(*s, b);
        if (!err) {
            if (b.registry) {
                // A key that is already gone counts as deleted. If the user's copy was hiding the
                // same certificate in the machine's part, that one shows up in the next read.
                err = deleteRegistry(b, *c->data);
            } else {
                std::lock_guard lock(b.mutex);
                std::erase_if(b.entries, [&](const Entry& x) { return x.data->sha1 == c->data->sha1; });
            }
        }
    }
    // Frees the context whether or not the deletion worked. It must come last, as the store and
    // backend are reached through it.
    CertFreeCertificateContext(pCertContext);
    if (err) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

} // namespace win
