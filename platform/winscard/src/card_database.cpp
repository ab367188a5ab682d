// The card-type database in the registry, and SCardLocateCards over it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "scard_internal.h"
#include "win/registry.h"
#include "win/scard_backend.h"
#include "win/text.h"
#include "win/winscard.h"

namespace win {

using namespace scard;
using namespace scard::detail;

namespace {

// Stores smart card types as registry keys, one key per card name, and answers queries about them
// by name, ATR or interface. The exported functions come in A and W pairs: both convert their
// strings to wide text and share one internal routine per operation, which first turns the context
// into the registry roots to use. Writes go to a single root, while reads walk the search roots in
// order, so a user's card hides a machine card of the same name. Lookups by name pass through a
// process-wide cache that is tied to the registry change stamp; listing and the existence checks
// before a write read the registry directly. Locating cards loads the named types first, then asks
// the backend for reader states and compares ATRs under each type's mask.
constexpr WCHAR kCardsKey[] = u"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr WCHAR kAtrValue[] = u"ATR";
constexpr WCHAR kAtrMaskValue[] = u"ATRMask";
constexpr WCHAR kPrimaryProviderValue[] = u"Primary Provider";
constexpr WCHAR kInterfacesValue[] = u"Supported Interfaces";
constexpr WCHAR kCryptoProviderValue[] = u"Crypto Provider";
constexpr WCHAR kKeyStorageProviderValue[] = u"Smart Card Key Storage Provider";
constexpr WCHAR kCardModuleValue[] = u"80000001";

// One card type as read from the registry. A value missing there leaves its vector empty, so a
// card can exist without an ATR, a mask or interfaces.
struct CardType {
    WString name;
    std::vector<BYTE> atr;
    // May be shorter than the ATR or empty; atrMatches treats the missing bytes as 0xFF, which
    // means an exact comparison.
    std::vector<BYTE> mask;
    std::vector<GUID> interfaces;
};

/// Where a context writes (first) and where it looks (all).
struct Roots {
    // Order matters: the first root that holds a name wins, and the write root is also the first
    // one searched.
    std::vector<HKEY> search;
    HKEY write = nullptr;
};

// Context 0 is accepted and means the machine-wide database. For any other context the backend
// must confirm it before its scope is asked for; on failure the roots are left as they were.
LONG rootsOf(SCARDCONTEXT context, Roots& roots)
{
    if (context == 0) {
        roots.search = {HKEY_LOCAL_MACHINE};
        roots.write = HKEY_LOCAL_MACHINE;
        return SCARD_S_SUCCESS;
    }
    if (backend().isValidContext(context) != 0) {
        return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    }
    if (contextScope(context) == SCARD_SCOPE_USER) {
        roots.search = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
        roots.write = HKEY_CURRENT_USER;
    } else {
        roots.search = {HKEY_LOCAL_MACHINE};
        roots.write = HKEY_LOCAL_MACHINE;
    }
    return SCARD_S_SUCCESS;
}

// Rejects null, empty and overlong names before they are joined into a key path. A backslash would
// address a nested key, and the limit of 255 characters fits the 256-character buffer, terminator
// included, that loadAll enumerates with.
bool validName(LPCWSTR name)
{
    if (name == nullptr || *name == 0) {
        return false;
    }
    // A card name is one key of the database, never a path.
    WStringView view(name);
    return view.find(u'\\') == WStringView::npos && view.size() < 256;
}

WString cardPath(WStringView name)
{
    WString path(kCardsKey);
    path += u'\\';
    path += name;
    return path;
}

// Owns one open registry handle and closes it on every exit path. Copying is disabled because two
// owners would close the same handle twice. out() exposes the raw slot without closing what it
// holds, so each object is meant for one open call.
class Key {
public:
    Key() = default;
    ~Key()
    {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// Asks for the size first, then for the data. An absent value gives nullopt, while a present but
// empty one gives an empty vector. The value's type is not checked here, only reported, so text
// values can be read this way too.
std::optional<std::vector<BYTE>> readBinary(HKEY key, LPCWSTR value, DWORD* type = nullptr)
{
    DWORD t = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, value, nullptr, &t, nullptr, &size) != static_cast<LONG>(ERROR_SUCCESS)) {
        return std::nullopt;
    }
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, value, nullptr, &t, data.data(), &size) != static_cast<LONG>(ERROR_SUCCESS)) {
        return std::nullopt;
    }
    // The second call may report fewer bytes than the first if the value changed in between;
    // without this the tail would be zero bytes that were not stored.
    data.resize(size);
    if (type != nullptr) {
        *type = t;
    }
    return data;
}

// Reads one card from one root, past the cache. Only a key that cannot be opened gives nullopt;
// missing values are tolerated. The card takes the name as the caller spelled it.
std::optional<CardType> loadFrom(HKEY root, WStringView name)
{
    Key key;
    if (RegOpenKeyExW(root, cardPath(name).c_str(), 0, KEY_READ, key.out()) != static_cast<LONG>(ERROR_SUCCESS)) {
        return std::nullopt;
    }
    CardType card;
    card.name = WString(name);
    if (auto atr = readBinary(key.get(), kAtrValue)) {
        card.atr = *atr;
    }
    if (auto mask = readBinary(key.get(), kAtrMaskValue)) {
        card.mask = *mask;
    }
    if (auto ifs = readBinary(key.get(), kInterfacesValue)) {
        // The value is a packed array of GUIDs, and an incomplete one at the end is dropped: 40
        // bytes give the GUIDs at 0 and 16, and the loop stops at 32 because 48 exceeds 40.
        for (std::size_t at = 0; at + sizeof(GUID) <= ifs->size(); at += sizeof(GUID)) {
            GUID g;
            // Copied rather than cast, since a byte buffer makes no promise of GUID alignment to
            // the type system.
            std::memcpy(&g, ifs->data() + at, sizeof(GUID));
            card.interfaces.push_back(g);
        }
    }
    return card;
}

/// The card types read under each root, kept while the registry has not changed since they
/// were read: a search for cards asks for the same types in every reader, every time.
class KeptCardTypes {
public:
    // Returns the kept answer if the stamp still matches, otherwise reads the registry and keeps
    // the result. The lock is not held during the read, so two threads may load the same card at
    // once; both then store their result under the same key.
    std::optional<CardType> get(HKEY root, WStringView name)
    {
        // An empty stamp gives nothing to compare later, so that case goes straight to the
        // registry and keeps nothing.
        const std::vector<std::uint64_t> stamp = RegistryChangeStamp();
        if (stamp.empty())
            return loadFrom(root, name);
        // The current user's hive is the effective user's: a process that changes it reads another.
        const auto key = std::make_tuple(root, ::geteuid(), WString(name));
        {
            std::lock_guard lock(m_mutex);
            if (m_stamp == stamp) {
                auto it = m_types.find(key);
                if (it != m_types.end())
                    return it->second;
            }
        }
        // Read under the stamp taken before: a change made meanwhile is seen by the next call.
        std::optional<CardType> card = loadFrom(root, name);
        std::lock_guard lock(m_mutex);
        // All entries share one stamp, so a different stamp invalidates the whole map. The same
        // clearing bounds its size: once 256 entries are held, the next store empties the map and
        // starts again with one.
        if (m_stamp != stamp || m_types.size() >= kMaxKept) {
            m_types.clear();
            m_stamp = stamp;
        }
        // A nullopt is stored as well, so repeated searches for an unknown card are also answered
        // without a registry read.
        m_types[key] = card;
        return card;
    }

private:
    static constexpr std::size_t kMaxKept = 256;
    std::mutex m_mutex;
    std::vector<std::uint64_t> m_stamp;
    // The name is compared exactly here, so two spellings of one card that differ in case take two
    // entries.
    std::map<std::tuple<HKEY, uid_t, WString>, std::optional<CardType>> m_types;
};

KeptCardTypes& keptCardTypes()
{
    // Allocated once and not destroyed, so it stays usable by code that runs during process exit.
    // Initialization of the static is thread-safe.
    static auto* kept = new KeptCardTypes();
    return *kept;
}

// Searches the roots in order and stops at the first hit. foundIn tells the caller which root that
// was, so that further values can be read from the same key; it is left untouched when no root has
// the card.
std::optional<CardType> load(const Roots& roots, WStringView name, HKEY* foundIn = nullptr)
{
    for (HKEY root : roots.search) {
        if (auto card = keptCardTypes().get(root, name)) {
            if (foundIn != nullptr) {
                *foundIn = root;
            }
            return card;
        }
    }
    return std::nullopt;
}

// Collects every readable card across the roots. A root without the database key is skipped, so an
// empty result is not an error.
std::vector<CardType> loadAll(const Roots& roots)
{
    std::vector<CardType> all;
    for (HKEY root : roots.search) {
        Key key;
        if (RegOpenKeyExW(root, kCardsKey, 0, KEY_READ, key.out()) != static_cast<LONG>(ERROR_SUCCESS)) {
            continue;
        }
        for (DWORD index = 0;; ++index) {
            WCHAR name[256];
            // The enumeration call overwrites this with the name's length, so it has to be set to
            // the full buffer size again for each key.
            DWORD length = 256;
            LONG rc = RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
                break;
            }
            WString n(name, length);
            // Registry key names ignore case, so the comparison does too. As the user root comes
            // first, its entry is kept and the machine entry of that name is passed over.
            bool seen = std::any_of(all.begin(), all.end(), [&](const CardType& c) { return equalsNoCase(c.name, n); });
            if (seen) {
                continue;
            }
            if (auto card = loadFrom(root, n)) {
                all.push_back(std::move(*card));
            }
        }
    }
    return all;
}

// Compares byte by byte under the mask, with lengths required to be equal. A card without an ATR
// matches nothing, which also covers a length of 0.
bool atrMatches(const CardType& card, const BYTE* atr, std::size_t length)
{
    if (card.atr.empty() || card.atr.size() != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        BYTE m = i < card.mask.size() ? card.mask[i] : 0xFF;
        // The mask is applied to both sides, so bits outside it are ignored. With mask 0xF0, a
        // stored 0x65 and a reader's 0x6A both become 0x60 and match; with 0xFF they differ.
        if ((card.atr[i] & m) != (atr[i] & m)) {
            return false;
        }
    }
    return true;
}

/// The length of an ATR from its own structure (ISO/IEC 7816-3), at most SCARD_ATR_LENGTH.
std::size_t atrLength(const BYTE* atr)
{
    // The first byte must be one of the two convention bytes of the standard. The 0 returned
    // otherwise makes atrMatches fail for every card.
    if (atr[0] != 0x3B && atr[0] != 0x3F) {
        return 0;
    }
    // The high half of the second byte tells which interface bytes follow, the low half counts the
    // historical bytes. For 3B 65, y is 6 and historical is 5: two interface bytes move at from 2
    // to 4, no further group follows, and the total is 9.
    BYTE y = atr[1] >> 4;
    std::size_t historical = atr[1] & 0x0F;
    std::size_t at = 2;
    bool tck = false;
    while (at < SCARD_ATR_LENGTH) {
        at += ((y & 1) ? 1 : 0) + ((y & 2) ? 1 : 0) + ((y & 4) ? 1 : 0);
        // Bit 8 announces another byte that describes the next group. The bound is tested again
        // because at has just moved and is used as an index below.
        if (!(y & 8) || at >= SCARD_ATR_LENGTH) {
            break;
        }
        BYTE td = atr[at++];
        if ((td & 0x0F) != 0) {
            tck = true; // a protocol other than T=0: the ATR ends with a check byte
        }
        // The high half describes the next group in the same way. For 3B 80 80 01 the two chained
        // bytes move at to 4, the final 01 sets tck, and the total is 4 + 0 + 1 = 5.
        y = td >> 4;
    }
    std::size_t total = at + historical + (tck ? 1 : 0);
    return total > SCARD_ATR_LENGTH ? SCARD_ATR_LENGTH : total;
}

// Takes the registry text form with braces, 38 characters: 32 digits, 4 hyphens and 2 braces. The
// output is written only after the text has been accepted.
bool parseGuid(WStringView text, GUID& g)
{
    std::string s = wideToUtf8(text);
    unsigned int d1 = 0;
    unsigned int d2 = 0;
    unsigned int d3 = 0;
    unsigned int b[8] = {};
    char end = 0;
    // Twelve conversions are expected: three leading fields, eight single bytes and the closing
    // character. Reading that character through %c shows that the scan got to the end, which a
    // literal brace in the format would not reveal.
    if (s.size() != 38 || std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1],
                                      &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &end) != 12 ||
        end != '}') {
        return false;
    }
    g.Data1 = d1;
    g.Data2 = static_cast<WORD>(d2);
    g.Data3 = static_cast<WORD>(d3);
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = static_cast<BYTE>(b[i]);
    }
    return true;
}

WString formatGuid(const GUID& g)
{
    char text[64];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return utf8ToWide(text);
}

// Maps a provider id to its registry value name. The null for an unknown id is what callers turn
// into an invalid parameter error.
LPCWSTR providerValue(DWORD providerId)
{
    switch (providerId) {
    case SCARD_PROVIDER_PRIMARY:
        return kPrimaryProviderValue;
    case SCARD_PROVIDER_CSP:
        return kCryptoProviderValue;
    case SCARD_PROVIDER_KSP:
        return kKeyStorageProviderValue;
    case SCARD_PROVIDER_CARD_MODULE:
        return kCardModuleValue;
    default:
        return nullptr;
    }
}

// Creates the card's key and writes its values one after another, each step running only if the
// previous ones succeeded. The atrLength parameter hides the function of that name in here.
LONG introduce(SCARDCONTEXT context, LPCWSTR name, LPCGUID primary, LPCGUID interfaces, DWORD interfaceCount,
               LPCBYTE atr, LPCBYTE mask, DWORD atrLength)
{
    if (!validName(name) || atr == nullptr || atrLength < 2 || atrLength > SCARD_ATR_LENGTH ||
        (interfaceCount != 0 && interfaces == nullptr)) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    Roots roots;
    LONG rc = rootsOf(context, roots);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    // Only the write root is checked, so a user may introduce a card that also exists
    // machine-wide; the user's version then takes precedence in searches.
    if (loadFrom(roots.write, name)) {
        return static_cast<LONG>(ERROR_ALREADY_EXISTS);
    }
    Key key;
    WString path = cardPath(name);
    rc = RegCreateKeyExW(roots.write, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         key.out(), nullptr);
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
        return rc;
    }
    rc = RegSetValueExW(key.get(), kAtrValue, 0, REG_BINARY, atr, atrLength);
    // The mask has no length of its own and is read with the length of the ATR. Without a mask no
    // value is written, and later comparisons are exact.
    if (rc == static_cast<LONG>(ERROR_SUCCESS) && mask != nullptr) {
        rc = RegSetValueExW(key.get(), kAtrMaskValue, 0, REG_BINARY, mask, atrLength);
    }
    if (rc == static_cast<LONG>(ERROR_SUCCESS) && primary != nullptr) {
        rc = RegSetValueExW(key.get(), kPrimaryProviderValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(primary),
                            sizeof(GUID));
    }
    if (rc == static_cast<LONG>(ERROR_SUCCESS) && interfaceCount != 0) {
        rc = RegSetValueExW(key.get(), kInterfacesValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(interfaces),
                            static_cast<DWORD>(interfaceCount * sizeof(GUID)));
    }
    // A half-written card would be found by later lookups and block another attempt with
    // ERROR_ALREADY_EXISTS, so the key is removed again while rc keeps the first error.
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
        RegDeleteTreeW(roots.write, path.c_str());
        RegDeleteKeyW(roots.write, path.c_str());
    }
    return rc;
}

// Changes a card in the write root only. In user scope a card that exists just machine-wide is
// therefore reported as unknown.
LONG setProvider(SCARDCONTEXT context, LPCWSTR name, DWORD providerId, LPCWSTR provider)
{
    LPCWSTR value = providerValue(providerId);
    if (!validName(name) || provider == nullptr || value == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    Roots roots;
    LONG rc = rootsOf(context, roots);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    Key key;
    if (RegOpenKeyExW(roots.write, cardPath(name).c_str(), 0, KEY_ALL_ACCESS, key.out()) !=
        static_cast<LONG>(ERROR_SUCCESS)) {
        // The failed open asked for full access. If the card can still be read, the rights were
        // lacking; otherwise it is taken as not being there.
        return static_cast<LONG>(loadFrom(roots.write, name) ? ERROR_ACCESS_DENIED : SCARD_E_UNKNOWN_CARD);
    }
    // The primary provider is stored as a binary GUID, so its text is parsed first and rejected if
    // malformed. The other providers are stored as text.
    if (providerId == SCARD_PROVIDER_PRIMARY) {
        GUID g;
        if (!parseGuid(provider, g)) {
            return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
        }
        return RegSetValueExW(key.get(), value, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&g), sizeof(GUID));
    }
    // The stored size counts the terminator and is in bytes: a name of 3 characters takes 4 * 2 =
    // 8.
    std::size_t chars = wideLength(provider) + 1;
    return RegSetValueExW(key.get(), value, 0, REG_SZ, reinterpret_cast<const BYTE*>(provider),
                          static_cast<DWORD>(chars * sizeof(WCHAR)));
}

// Finds the card through the search roots, then opens its key in the root where it was found, so a
// provider missing from a user's card is not filled in from the machine's card of that name.
LONG getProvider(SCARDCONTEXT context, LPCWSTR name, DWORD providerId, WString& provider)
{
    LPCWSTR value = providerValue(providerId);
    if (!validName(name) || value == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    Roots roots;
    LONG rc = rootsOf(context, roots);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    HKEY root = nullptr;
    if (!load(roots, name, &root)) {
        return static_cast<LONG>(SCARD_E_UNKNOWN_CARD);
    }
    Key key;
    if (RegOpenKeyExW(root, cardPath(name).c_str(), 0, KEY_READ, key.out()) != static_cast<LONG>(ERROR_SUCCESS)) {
        return static_cast<LONG>(SCARD_E_UNKNOWN_CARD);
    }
    DWORD type = 0;
    auto data = readBinary(key.get(), value, &type);
    if (!data) {
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    }
    if (providerId == SCARD_PROVIDER_PRIMARY) {
        // A value of another size cannot be copied into a GUID and is reported as if it were
        // absent.
        if (data->size() != sizeof(GUID)) {
            return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        }
        GUID g;
        std::memcpy(&g, data->data(), sizeof(GUID));
        provider = formatGuid(g);
        return SCARD_S_SUCCESS;
    }
    provider.assign(reinterpret_cast<const WCHAR*>(data->data()), data->size() / sizeof(WCHAR));
    // Registry text may or may not carry its terminator. The cut at the first null handles both,
    // since find gives npos when there is none and substr then keeps everything.
    provider = provider.substr(0, provider.find(u'\0'));
    return SCARD_S_SUCCESS;
}

// Removes the card from the write root only; a machine-wide card hidden by a user's card becomes
// visible again afterwards.
LONG forget(SCARDCONTEXT context, LPCWSTR name)
{
    if (!validName(name)) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    Roots roots;
    LONG rc = rootsOf(context, roots);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    if (!loadFrom(roots.write, name)) {
        return static_cast<LONG>(SCARD_E_UNKNOWN_CARD);
    }
    WString path = cardPath(name);
    rc = RegDeleteTreeW(roots.write, path.c_str());
    if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
        return rc;
    }
    rc = RegDeleteKeyW(roots.write, path.c_str());
    // The tree deletion may already have removed the key itself, so not finding it here means the
    // goal is reached.
    return rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? SCARD_S_SUCCESS : rc;
}

// Applies two optional filters, both of which a card must pass: a null atr accepts any ATR, and a
// count of 0 accepts any interfaces. No match is a success with an empty list.
LONG listCards(SCARDCONTEXT context, LPCBYTE atr, LPCGUID interfaces, DWORD interfaceCount,
               std::vector<WString>& names)
{
    if (interfaceCount != 0 && interfaces == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    Roots roots;
    LONG rc = rootsOf(context, roots);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    // The caller passes no length, so it is worked out from the ATR's own bytes. An unrecognized
    // first byte gives 0, and then no card matches.
    std::size_t length = atr != nullptr ? atrLength(atr) : 0;
    for (const auto& card : loadAll(roots)) {
        if (atr != nullptr && !atrMatches(card, atr, length)) {
            continue;
        }
        bool supportsAll = true;
        for (DWORD i = 0; i < interfaceCount && supportsAll; ++i) {
            supportsAll = std::find(card.interfaces.begin(), card.interfaces.end(), interfaces[i]) !=
                          card.interfaces.end();
        }
        if (supportsAll) {
            names.push_back(card.name);
        }
    }
    return SCARD_S_SUCCESS;
}

// Serves both the A and W reader state structures. The caller's array is written only in the last
// loop, after every check has passed, so a failure leaves it unchanged.
template <typename State>
LONG locate(SCARDCONTEXT context, const std::vector<WString>& cardNames, State* states, DWORD count)
{
    // Unlike the database calls, this one talks to readers and so needs a real context; rootsOf
    // alone would accept 0.
    if (context == 0) {
        return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    }
    if (count != 0 && states == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    Roots roots;
    LONG rc = rootsOf(context, roots);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    std::vector<CardType> cards;
    for (const auto& name : cardNames) {
        // One unknown name fails the whole call, before any reader is looked at and even when
        // count is 0.
        auto card = load(roots, name);
        if (!card) {
            return static_cast<LONG>(SCARD_E_UNKNOWN_CARD);
        }
        cards.push_back(std::move(*card));
    }
    std::vector<NativeReaderState> native(count);
    for (DWORD i = 0; i < count; ++i) {
        if (states[i].szReader == nullptr) {
            return static_cast<LONG>(SCARD_E_INVALID_VALUE);
        }
        native[i].reader = nameToUtf8(states[i].szReader);
        // The caller's known state is not passed on. The backend is asked for the present state,
        // and the comparison with dwCurrentState is made below, where the ATR match is known.
        native[i].currentState = SCARD_STATE_UNAWARE;
    }
    if (count != 0) {
        rc = fromNative(backend().getStatusChange(context, 0, native));
        if (rc != SCARD_S_SUCCESS) {
            return rc;
        }
        // The vector is passed to the backend by name and indexed up to count afterwards, so its
        // size has to be unchanged.
        if (native.size() != count) {
            return static_cast<LONG>(SCARD_F_INTERNAL_ERROR);
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        // Checked for all readers before any result is written. A reader marked to be ignored may
        // be unknown without failing the call.
        if (!(states[i].dwCurrentState & SCARD_STATE_IGNORE) && (native[i].eventState & SCARD_STATE_UNKNOWN)) {
            return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
        }
    }
    for (DWORD i = 0; i < count; ++i) {
        State& s = states[i];
        if (s.dwCurrentState & SCARD_STATE_IGNORE) {
            continue;
        }
        // Both bits are cleared because they are decided here: the match from the loaded cards,
        // the change from the caller's own state.
        DWORD event = static_cast<DWORD>(native[i].eventState) & ~(SCARD_STATE_CHANGED | SCARD_STATE_ATRMATCH);
        const auto& atr = native[i].atr;
        if (event & SCARD_STATE_PRESENT) {
            for (const auto& card : cards) {
                if (atrMatches(card, atr.data(), atr.size())) {
                    event |= SCARD_STATE_ATRMATCH;
                    break;
                }
            }
        }
        // The change bit is left out on both sides, so a caller can pass back the last
        // dwEventState. With a matching card, a current state of PRESENT differs from PRESENT |
        // ATRMATCH and is marked changed; passing that result back unaltered is not.
        if ((event & ~SCARD_STATE_CHANGED) != (s.dwCurrentState & ~SCARD_STATE_CHANGED)) {
            event |= SCARD_STATE_CHANGED;
        }
        s.dwEventState = event;
        // Limited to the caller's fixed array. With no ATR, cbAtr becomes 0 and the old bytes in
        // rgbAtr are left in place.
        std::size_t n = std::min<std::size_t>(atr.size(), sizeof(s.rgbAtr));
        s.cbAtr = static_cast<DWORD>(n);
        if (n != 0) {
            std::memcpy(s.rgbAtr, atr.data(), n);
        }
    }
    return SCARD_S_SUCCESS;
}

// Keeps a null argument null after conversion, because setProvider refuses a null provider but not
// an empty text one. The pointer belongs to s and is valid only while that string lives unchanged.
LPCWSTR orNull(const WString& s, LPCSTR original) { return original == nullptr ? nullptr : s.c_str(); }

} // namespace

LONG SCardIntroduceCardTypeA(SCARDCONTEXT hContext, LPCSTR szCardName, LPCGUID pguidPrimaryProvider,
                             LPCGUID rgguidInterfaces, DWORD dwInterfaceCount, LPCBYTE pbAtr, LPCBYTE pbAtrMask,
                             DWORD cbAtrLen)
{
    WString name = szCardName ? ansiToWide(szCardName) : WString();
    return introduce(hContext, orNull(name, szCardName), pguidPrimaryProvider, rgguidInterfaces, dwInterfaceCount,
                     pbAtr, pbAtrMask, cbAtrLen);
}

LONG SCardIntroduceCardTypeW(SCARDCONTEXT hContext, LPCWSTR szCardName, LPCGUID pguidPrimaryProvider,
                             LPCGUID rgguidInterfaces, DWORD dwInterfaceCount, LPCBYTE pbAtr, LPCBYTE pbAtrMask,
                             DWORD cbAtrLen)
{
    return introduce(hContext, szCardName, pguidPrimaryProvider, rgguidInterfaces, dwInterfaceCount, pbAtr, pbAtrMask,
                     cbAtrLen);
}

LONG SCardSetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName, DWORD dwProviderId, LPCSTR szProvider)
{
    WString name = szCardName ? ansiToWide(szCardName) : WString();
    WString provider = szProvider ? ansiToWide(szProvider) : WString();
    return setProvider(hContext, orNull(name, szCardName), dwProviderId, orNull(provider, szProvider));
}

LONG SCardSetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName, DWORD dwProviderId, LPCWSTR szProvider)
{
    return setProvider(hContext, szCardName, dwProviderId, szProvider);
}

LONG SCardGetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName, DWORD dwProviderId, LPSTR szProvider,
                                   LPDWORD pcchProvider)
{
    if (pcchProvider == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    WString name = szCardName ? ansiToWide(szCardName) : WString();
    WString provider;
    LONG rc = getProvider(hContext, orNull(name, szCardName), dwProviderId, provider);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    std::string text = wideToAnsi(provider);
    // The terminator is added before delivery so that it is part of the length handed to
    // deliverText. That length is taken after conversion, as the ANSI text can differ in size from
    // the wide text.
    text.push_back('\0');
    return deliverText(text, szProvider, pcchProvider);
}

LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT hContext, LPCWSTR szCardName, DWORD dwProviderId, LPWSTR szProvider,
                                   LPDWORD pcchProvider)
{
    if (pcchProvider == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    WString provider;
    LONG rc = getProvider(hContext, szCardName, dwProviderId, provider);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    provider.push_back(u'\0');
    return deliverText(provider, szProvider, pcchProvider);
}

LONG SCardForgetCardTypeA(SCARDCONTEXT hContext, LPCSTR szCardName)
{
    WString name = szCardName ? ansiToWide(szCardName) : WString();
    return forget(hContext, orNull(name, szCardName));
}

LONG SCardForgetCardTypeW(SCARDCONTEXT hContext, LPCWSTR szCardName) { return forget(hContext, szCardName); }

LONG SCardListCardsA(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces, DWORD cguidInterfaceCount,
                     LPSTR mszCards, LPDWORD pcchCards)
{
    if (pcchCards == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    std::vector<WString> names;
    LONG rc = listCards(hContext, pbAtr, rgquidInterfaces, cguidInterfaceCount, names);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    // Each name is converted on its own before joining, so the separators are not put through the
    // text conversion.
    std::vector<std::string> ansi;
    for (const auto& n : names) {
        ansi.push_back(wideToAnsi(n));
    }
    return deliverText(joinMulti(ansi), mszCards, pcchCards);
}

LONG SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCGUID rgquidInterfaces, DWORD cguidInterfaceCount,
                     LPWSTR mszCards, LPDWORD pcchCards)
{
    if (pcchCards == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    std::vector<WString> names;
    LONG rc = listCards(hContext, pbAtr, rgquidInterfaces, cguidInterfaceCount, names);
    if (rc != SCARD_S_SUCCESS) {
        return rc;
    }
    return deliverText(joinMulti(names), mszCards, pcchCards);
}

LONG SCardLocateCardsA(SCARDCONTEXT hContext, LPCSTR mszCards, LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders)
{
    if (mszCards == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    return locate(hContext, ansiMultiToWide(mszCards), rgReaderStates, cReaders);
}

LONG SCardLocateCardsW(SCARDCONTEXT hContext, LPCWSTR mszCards, LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders)
{
    if (mszCards == nullptr) {
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    }
    return locate(hContext, wideMulti(mszCards), rgReaderStates, cReaders);
}

} // namespace win
