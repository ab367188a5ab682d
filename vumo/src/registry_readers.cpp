/*
 * Reads string and DWORD values from the registry and walks the subkeys or value names of a key
 * one per call. The readers fall back to the caller's default when the key or value cannot be
 * read. The walks keep their position in two process-wide counters, and the caller's name string
 * tells them whether to start or go on.
 */
#include "registry_readers.h"

#include <cstring>
#include <vector>

using namespace win;

namespace {

// With any number other than 32 or 64 no flag is added, so the registry's default view for the
// process applies.
REGSAM viewFlag(int view)
{
    if (view == 32)
        return KEY_WOW64_32KEY;
    if (view == 64)
        return KEY_WOW64_64KEY;
    return 0;
}

// When the key cannot be opened or the value is not found, out gets the default, or stays empty if
// defaultValue is null, and the result is false.
bool readString(HKEY root, const std::string& subkey, const std::string& valueName, std::string& out,
                const char* defaultValue, REGSAM view)
{
    out.clear();
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subkey.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
        if (defaultValue)
            out = defaultValue;
        return false;
    }
    DWORD size = 0;
    // Without a data buffer this call only reports the size in bytes, which sizes the buffer
    // below.
    LONG status = RegQueryValueExA(key, valueName.c_str(), nullptr, nullptr, nullptr, &size);
    if (status != ERROR_SUCCESS) {
        RegCloseKey(key);
        if (defaultValue)
            out = defaultValue;
        return false;
    }
    std::vector<char> data(static_cast<std::size_t>(size) + 1, '\0');
    DWORD read = size;
    if (RegQueryValueExA(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(data.data()), &read) ==
        ERROR_SUCCESS) {
        // The stored size may or may not count a terminator, so the text ends at the first zero
        // byte or after read bytes: "abc" stored in 4 bytes gives a length of 3.
        out.assign(data.data(), strnlen(data.data(), read));
    }
    RegCloseKey(key);
    return true;
}

// Each enumeration keeps its own position for the whole process.
DWORD g_subkeyIndex = 0;
// Separate from the subkey position, so value names can be listed inside a subkey walk; two walks
// of the same kind must not be interleaved.
DWORD g_valueIndex = 0;

} // namespace

bool readRegistryDword(HKEY root, const std::string& subkey, const std::string& valueName, DWORD& out,
                       DWORD defaultValue)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subkey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        out = defaultValue;
        return false;
    }
    DWORD value = out;
    DWORD size = sizeof value;
    // Only four bytes are offered, so longer data fails the query and gives the default.
    LONG status = RegQueryValueExA(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        out = defaultValue;
        return false;
    }
    out = value;
    return true;
}

bool readRegistryString(HKEY root, const std::string& subkey, const std::string& valueName, std::string& out,
                        const char* defaultValue)
{
    return readString(root, subkey, valueName, out, defaultValue, 0);
}

bool readRegistryStringView(HKEY root, const std::string& subkey, const std::string& valueName, std::string& out,
                            const char* defaultValue, int view)
{
    return readString(root, subkey, valueName, out, defaultValue, viewFlag(view));
}

// Start with an empty name and pass the returned name back to go on. With subkeys A and B the
// calls give A, B and then false; name is empty by then, so a further call starts again at index
// 0.
bool enumRegistrySubkey(HKEY root, const std::string& subkey, std::string& name, int view)
{
    if (name.empty())
        g_subkeyIndex = 0;
    else
        name.clear();
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subkey.c_str(), 0, KEY_READ | viewFlag(view), &key) != ERROR_SUCCESS)
        return false;
    char buffer[256];
    DWORD length = sizeof buffer;
    // On input length is the buffer's capacity, on success the name's length without its
    // terminator. The index advances even when the call fails.
    LONG status = RegEnumKeyExA(key, g_subkeyIndex++, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return false;
    name.assign(buffer, length);
    return true;
}

// Follows the same protocol as enumRegistrySubkey with its own counter; only names are fetched,
// and a value's data needs a separate read.
bool enumRegistryValueName(HKEY root, const std::string& subkey, std::string& name, int view)
{
    if (name.empty())
        g_valueIndex = 0;
    else
        name.clear();
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subkey.c_str(), 0, KEY_READ | viewFlag(view), &key) != ERROR_SUCCESS)
        return false;
    std::vector<char> buffer(2560);
    DWORD length = static_cast<DWORD>(buffer.size());
    LONG status = RegEnumValueA(key, g_valueIndex++, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return false;
    name.assign(buffer.data(), length);
    return true;
}
