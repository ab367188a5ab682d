/*
 * Reads and writes values under the root key an object was built with, in narrow or wide text. The
 * public methods forward to readDword, readString and writeValue, templates written once for both
 * text types; the overloads of openForQuery, openForWrite, query and store then choose the A or W
 * registry function from the argument type. Reads open an existing key for querying, while writes
 * create a missing one. A key is opened and closed within one call, so nothing but the root is
 * kept between calls.
 */
#include "zorvak/registry_parameter.h"

#include <algorithm>
#include <vector>

using namespace win;

namespace zorvak {

namespace {

// One opened key, closed on every path.
class OpenedKey {
public:
    ~OpenedKey()
    {
        // Null means no key was opened, so there is nothing to close.
        if (m_key != nullptr)
            RegCloseKey(m_key);
    }
    // For an open function to fill in, once per object: a second open would overwrite the first
    // handle without closing it.
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

LONG openForQuery(HKEY root, const std::string& path, OpenedKey& key)
{
    return RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, key.out());
}
LONG openForQuery(HKEY root, const WString& path, OpenedKey& key)
{
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, key.out());
}
LONG openForWrite(HKEY root, const std::string& path, OpenedKey& key)
{
    // Creates the key together with missing parents, or opens it when it is there. It fails when
    // the user may not have KEY_ALL_ACCESS on it.
    return RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(),
                           nullptr);
}
LONG openForWrite(HKEY root, const WString& path, OpenedKey& key)
{
    return RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(),
                           nullptr);
}
LONG query(HKEY key, const std::string& name, BYTE* data, DWORD* size)
{
    return RegQueryValueExA(key, name.c_str(), nullptr, nullptr, data, size);
}
LONG query(HKEY key, const WString& name, BYTE* data, DWORD* size)
{
    return RegQueryValueExW(key, name.c_str(), nullptr, nullptr, data, size);
}
LONG store(HKEY key, const std::string& name, DWORD type, const BYTE* data, DWORD size)
{
    return RegSetValueExA(key, name.c_str(), 0, type, data, size);
}
LONG store(HKEY key, const WString& name, DWORD type, const BYTE* data, DWORD size)
{
    return RegSetValueExW(key, name.c_str(), 0, type, data, size);
}

template <class Text>
bool readDword(HKEY root, const Text& path, const Text& name, DWORD& out, DWORD defaultValue)
{
    OpenedKey key;
    // A value of 1 to 3 bytes is read as the low bytes of a zeroed number, never over what the
    // caller's variable held before.
    BYTE bytes[4] = {0, 0, 0, 0};
    // The capacity in bytes going in. A longer value gives ERROR_MORE_DATA, so 5 stored bytes end
    // in the default.
    DWORD size = sizeof bytes;
    // The open has to come first: key holds a handle to query only once it succeeded.
    if (openForQuery(root, path, key) != ERROR_SUCCESS || query(key.get(), name, bytes, &size) != ERROR_SUCCESS) {
        out = defaultValue;
        return false;
    }
    // The first stored byte is the lowest: 34 12 with two untouched zeros gives 0x1234, whatever
    // the host's byte order.
    out = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
          static_cast<DWORD>(bytes[3]) << 24;
    return true;
}

template <class Text>
bool readString(HKEY root, const Text& path, const Text& name, Text& out, const Text& defaultValue)
{
    using Char = typename Text::value_type;
    OpenedKey key;
    DWORD size = 0;
    // A null buffer asks for the size alone, counted in bytes also for wide text.
    if (openForQuery(root, path, key) != ERROR_SUCCESS || query(key.get(), name, nullptr, &size) != ERROR_SUCCESS) {
        if (defaultValue.empty())
            return false;
        out = defaultValue;
        return true;
    }
    if (size == 0)
        return false;
    // The value may change between the two calls: ask again while it grows.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Bytes are rounded up to whole characters, plus one spare zero: 3 bytes of 2-byte text
        // give (3 + 1) / 2 + 1 = 3 characters.
        std::vector<Char> buffer((size + sizeof(Char) - 1) / sizeof(Char) + 1, Char(0));
        DWORD got = size;
        LONG rc = query(key.get(), name, reinterpret_cast<BYTE*>(buffer.data()), &got);
        if (rc == ERROR_MORE_DATA) {
            // The failed query left the size it needs in got, and the next pass allocates that
            // much.
            size = got;
            continue;
        }
        if (rc != ERROR_SUCCESS)
            break;
        // Counts what was really read, as the value may have shrunk since the size was asked. With
        // no zero among these characters, all of them are taken.
        const std::size_t chars = (got + sizeof(Char) - 1) / sizeof(Char);
        auto end = std::find(buffer.begin(), buffer.begin() + chars, Char(0));
        out.assign(buffer.begin(), end);
        return true;
    }
    // Reached after another error or after four passes that each found a larger value; the answer
    // is then the same as for a missing value.
    if (defaultValue.empty())
        return false;
    out = defaultValue;
    return true;
}

template <class Text>
bool writeValue(HKEY root, const Text& path, const Text& name, DWORD type, const BYTE* data, DWORD size)
{
    OpenedKey key;
    return openForWrite(root, path, key) == ERROR_SUCCESS && store(key.get(), name, type, data, size) == ERROR_SUCCESS;
}

} // namespace

bool ZorvakRegistryParameter::getDWORD(std::string keyPath, std::string valueName, DWORD& out, DWORD defaultValue)
{
    return readDword(m_root, keyPath, valueName, out, defaultValue);
}

bool ZorvakRegistryParameter::getDWORD(WString keyPath, WString valueName, DWORD& out, DWORD defaultValue)
{
    return readDword(m_root, keyPath, valueName, out, defaultValue);
}

bool ZorvakRegistryParameter::getString(std::string keyPath, std::string valueName, std::string& out,
                                        std::string defaultValue)
{
    return readString(m_root, keyPath, valueName, out, defaultValue);
}

bool ZorvakRegistryParameter::getString(WString keyPath, WString valueName, WString& out, WString defaultValue)
{
    return readString(m_root, keyPath, valueName, out, defaultValue);
}

bool ZorvakRegistryParameter::setDWORD(std::string keyPath, std::string valueName, DWORD value)
{
    // The bytes go out in memory order, which on a little-endian host is the order readDword
    // expects.
    return writeValue(m_root, keyPath, valueName, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

bool ZorvakRegistryParameter::setDWORD(WString keyPath, WString valueName, DWORD value)
{
    return writeValue(m_root, keyPath, valueName, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

bool ZorvakRegistryParameter::setString(std::string keyPath, std::string valueName, std::string value)
{
    // The terminator is stored with the text, so "dev" takes 4 bytes.
    return writeValue(m_root, keyPath, valueName, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>(value.size() + 1));
}

} // namespace zorvak
