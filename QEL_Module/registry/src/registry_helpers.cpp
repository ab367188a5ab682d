// Registry helpers: settings read with a default, written with the key created, enumerated with
// a position kept by the module, and the probes of machine-key writes.
#include "qel/registry_helpers.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win/registry.h"

using namespace win;

namespace {

// Reads, writes, deletes and enumerates registry entries, opening the key anew on each call. Reads
// go through readValue, which takes the bytes whatever their type, and the callers shape them into
// a number or a text; writes go through writeValue, which creates the key first. The enumerations
// share one routine but each hands it a position of its own, the only state kept between calls.
// The probes write a marker value to a machine key, see what became of it and remove it.
constexpr const char* kProbeName = "____dummyParam";
constexpr const char* kProbeValue = "____dummyValue";
constexpr const char* kSuiteKey = "Software\\Zorvak";

HKEY keyOf(QEL_HKEY root) { return static_cast<HKEY>(root); }

REGSAM viewFlag(int view)
{
    if (view == 32)
        return KEY_WOW64_32KEY;
    if (view == 64)
        return KEY_WOW64_64KEY;
    return 0;
}

// An opened key, closed when it goes.
class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    LONG open(QEL_HKEY root, const char* subKey, REGSAM access)
    {
        return RegOpenKeyExA(keyOf(root), subKey ? subKey : "", 0, access, &m_key);
    }
    LONG create(QEL_HKEY root, const char* subKey)
    {
        return RegCreateKeyExA(keyOf(root), subKey ? subKey : "", 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &m_key, nullptr);
    }
    // Closes early so that the caller sees the error; m_key is cleared, so the destructor does not
    // close the handle a second time.
    LONG close()
    {
        LONG rc = ERROR_SUCCESS;
        if (m_key)
            rc = RegCloseKey(m_key);
        m_key = nullptr;
        return rc;
    }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// Allocates with malloc, since callers release the text with free(); the extra byte holds the NUL.
char* copyText(const char* text, size_t length)
{
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

void replaceText(char** out, char* text)
{
    std::free(*out);
    *out = text;
}

// The whole value as stored, whatever its type.
bool readValue(QEL_HKEY root, const char* subKey, const char* name, REGSAM view, std::vector<BYTE>& data)
{
    OpenKey key;
    if (key.open(root, subKey, KEY_QUERY_VALUE | view) != ERROR_SUCCESS)
        return false;
    for (int attempt = 0; attempt < 4; ++attempt) { // the value may grow between the two calls
        DWORD size = 0;
        if (RegQueryValueExA(key.get(), name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return false;
        data.assign(size, 0);
        LONG rc = RegQueryValueExA(key.get(), name, nullptr, nullptr, data.data(), &size);
        if (rc == ERROR_SUCCESS) {
            data.resize(size);
            return true;
        }
        // Only ERROR_MORE_DATA, a value that outgrew the buffer, leads to another round with a
        // fresh size; after four rounds the read fails.
        if (rc != ERROR_MORE_DATA)
            return false;
    }
    return false;
}

bool writeValue(QEL_HKEY root, const char* subKey, const char* name, DWORD type, const BYTE* data, DWORD size)
{
    OpenKey key;
    if (key.create(root, subKey) != ERROR_SUCCESS)
        return false;
    return RegSetValueExA(key.get(), name, 0, type, data, size) == ERROR_SUCCESS;
}

// A null text is stored as an empty one. The size counts the terminator, as REG_SZ data should:
// "prod" takes 5 bytes, an empty text 1.
bool writeText(QEL_HKEY root, const char* subKey, const char* name, const char* text)
{
    if (!text)
        text = "";
    return writeValue(root, subKey, name, REG_SZ, reinterpret_cast<const BYTE*>(text),
                      static_cast<DWORD>(std::strlen(text) + 1));
}

// Open with all access, run `remove` on the key, close. A missing entry counts as removed.
template <typename Remove>
LONG removeUnder(QEL_HKEY root, const char* subKey, Remove remove)
{
    OpenKey key;
    LONG rc = key.open(root, subKey, KEY_ALL_ACCESS);
    if (rc != ERROR_SUCCESS)
        return rc;
    LONG removed = remove(key.get());
    LONG closed = key.close();
    // The deletion's own error wins over that of closing. ERROR_FILE_NOT_FOUND is forgiven only
    // here, for the entry; a missing parent key has already returned it above.
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND)
        return removed;
    return closed;
}

enum class EnumKind { SubKeys, Values };

// Fetches one entry per call by its index. The position is not tied to a key, so root, sub-key and
// view must stay the same until the enumeration ends, and entries added or deleted meanwhile can
// shift the indices.
int enumerate(QEL_HKEY root, const char* subKey, char** name, REGSAM view, EnumKind kind, DWORD maxChars,
              DWORD& position)
{
    if (!name)
        return 0;
    // The old answer is freed and the pointer cleared before the key is opened, so a failure
    // further down leaves a null name, and the next call starts over at 0.
    if (*name) {
        replaceText(name, nullptr);
    } else {
        position = 0;
    }
    OpenKey key;
    if (key.open(root, subKey, KEY_READ | view) != ERROR_SUCCESS)
        return 0;
    std::vector<char> buffer(maxChars + 1, '\0');
    // On input the length includes room for the NUL; on output it leaves the NUL out, so it suits
    // copyText. A name longer than maxChars makes the call fail, which ends the enumeration.
    DWORD length = maxChars + 1;
    LONG rc = kind == EnumKind::SubKeys
                  ? RegEnumKeyExA(key.get(), position, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr)
                  : RegEnumValueA(key.get(), position, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    ++position;
    if (rc != ERROR_SUCCESS)
        return 0;
    *name = copyText(buffer.data(), length);
    return *name ? 1 : 0;
}

// One position per exported function, so a sub-key and a value enumeration can be interleaved, as
// can a plain one and its Ex form.
DWORD g_subKeyPosition = 0;
DWORD g_subKeyExPosition = 0;
DWORD g_valuePosition = 0;
DWORD g_valueExPosition = 0;

} // namespace

extern "C" {

int ZOR_Utl_RegReadDword(QEL_HKEY root, const char* subKey, const char* name, uint32_t* out, uint32_t dflt)
{
    std::vector<BYTE> data;
    if (!readValue(root, subKey, name, 0, data)) {
        if (out)
            *out = dflt;
        return 0;
    }
    // The bytes are joined lowest first, as a REG_DWORD is stored: 78 56 34 12 gives 0x12345678.
    // The two bytes 01 02 give 0x0201, because the rest stays zero.
    BYTE first[4] = {0, 0, 0, 0};
    if (!data.empty())
        std::memcpy(first, data.data(), data.size() < 4 ? data.size() : 4);
    if (out)
        *out = uint32_t(first[0]) | uint32_t(first[1]) << 8 | uint32_t(first[2]) << 16 | uint32_t(first[3]) << 24;
    return 1;
}

int ZOR_Utl_RegReadBool(QEL_HKEY root, const char* subKey, const char* name, uint32_t* out, int dflt)
{
    // On failure the read puts the default, already 0 or 1, into value, so the same folding line
    // serves both outcomes.
    uint32_t value = 0;
    int ok = ZOR_Utl_RegReadDword(root, subKey, name, &value, dflt ? 1 : 0);
    if (out)
        *out = value != 0 ? 1 : 0;
    return ok;
}

int ZOR_Utl_RegReadString(QEL_HKEY root, const char* subKey, const char* name, char** out, const char* dflt)
{
    return ZOR_Utl_RegReadStringEx(root, subKey, name, out, dflt, 0);
}

int ZOR_Utl_RegReadStringEx(QEL_HKEY root, const char* subKey, const char* name, char** out, const char* dflt,
                            int view)
{
    if (!out)
        return 0;
    // Freed before the read, so dflt, subKey and name must not point into the text that *out
    // holds.
    replaceText(out, nullptr);
    std::vector<BYTE> data;
    if (readValue(root, subKey, name, viewFlag(view), data)) {
        // A stored text may or may not carry its terminator; the copy ends at the first NUL.
        data.push_back(0);
        const char* text = reinterpret_cast<const char*>(data.data());
        *out = copyText(text, std::strlen(text));
        if (*out)
            return 1;
    }
    if (dflt)
        *out = copyText(dflt, std::strlen(dflt));
    return 0;
}

int ZOR_Utl_RegWriteDword(QEL_HKEY root, const char* subKey, const char* name, uint32_t value)
{
    const BYTE data[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    return writeValue(root, subKey, name, REG_DWORD, data, sizeof data) ? 1 : 0;
}

int ZOR_Utl_RegWriteBool(QEL_HKEY root, const char* subKey, const char* name, int flag)
{
    return ZOR_Utl_RegWriteDword(root, subKey, name, flag ? 1 : 0);
}

int ZOR_Utl_RegWriteString(QEL_HKEY root, const char* subKey, const char* name, const char* text)
{
    return writeText(root, subKey, name, text) ? 1 : 0;
}

int32_t ZOR_Utl_RegDeleteValue(QEL_HKEY root, const char* subKey, const char* name)
{
    return removeUnder(root, subKey, [name](HKEY key) { return RegDeleteValueA(key, name); });
}

int32_t ZOR_Utl_RegDeleteSubKey(QEL_HKEY root, const char* subKey, const char* child)
{
    if (!child || !*child)
        return ERROR_INVALID_PARAMETER; // never the key itself
    return removeUnder(root, subKey, [child](HKEY key) { return RegDeleteKeyA(key, child); });
}

int ZOR_Utl_RegEnumSubKey(QEL_HKEY root, const char* subKey, char** name)
{
    return enumerate(root, subKey, name, 0, EnumKind::SubKeys, 255, g_subKeyPosition);
}

int ZOR_Utl_RegEnumSubKeyEx(QEL_HKEY root, const char* subKey, char** name, int view)
{
    return enumerate(root, subKey, name, viewFlag(view), EnumKind::SubKeys, 255, g_subKeyExPosition);
}

int ZOR_Utl_RegEnumValue(QEL_HKEY root, const char* subKey, char** name)
{
    return enumerate(root, subKey, name, 0, EnumKind::Values, 255, g_valuePosition);
}

int ZOR_Utl_RegEnumValueEx(QEL_HKEY root, const char* subKey, char** name, int view)
{
    return enumerate(root, subKey, name, viewFlag(view), EnumKind::Values, 2559, g_valueExPosition);
}

// A write that virtualization redirects counts as well, since only its success is looked at. The
// write creates a missing key, and that key remains when the probe value is deleted.
int ZOR_Utl_RegIsMachineKeyWritable(const char* subKey)
{
    if (!writeText(QEL_HKEY_LOCAL_MACHINE, subKey, kProbeName, kProbeValue))
        return 0;
    ZOR_Utl_RegDeleteValue(QEL_HKEY_LOCAL_MACHINE, subKey, kProbeName);
    return 1;
}

int ZOR_Utl_RegVirtualStoreHasValue(const char* subKey, const char* name, int deleteIt)
{
    std::string path = "Software\\Classes\\VirtualStore\\MACHINE\\";
    path += subKey ? subKey : "";
    OpenKey key;
    if (key.open(QEL_HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return 0;
    if (RegQueryValueExA(key.get(), name, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return 0;
    if (deleteIt)
        RegDeleteValueA(key.get(), name);
    return 1;
}

int ZOR_Utl_RegIsMachineWriteVirtualized(void)
{
    if (!writeText(QEL_HKEY_LOCAL_MACHINE, kSuiteKey, kProbeName, kProbeValue))
        return 0;
    // The store is searched before the machine key is cleaned: under virtualization that deletion
    // reaches the user's copy, and the search would find nothing. Where the write was not
    // redirected, the deletion below is what removes the probe.
    int virtualized = ZOR_Utl_RegVirtualStoreHasValue(kSuiteKey, kProbeName, 1);
    ZOR_Utl_RegDeleteValue(QEL_HKEY_LOCAL_MACHINE, kSuiteKey, kProbeName);
    return virtualized;
}

} // extern "C"
