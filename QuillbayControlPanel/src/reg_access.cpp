/*
 * Opens a registry key, does one job on it and closes it before returning, so no handle outlives a
 * call. Failure shows only in the return value, as no value, an empty list or false, without the
 * Windows error code. The functions share no state and need no order of calls.
 */
#include "reg_access.h"

#include "win/errors.h"

namespace quillbay::reg {

using namespace win;

std::optional<std::string> readString(HKEY root, const std::string& path, const char* name, REGSAM view)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::string> result;
    // Without a buffer this query only fetches type and size; a value of another type, such as
    // REG_DWORD, gives no result.
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::string text(size, '\0');
        if (size == 0 ||
            RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) == ERROR_SUCCESS) {
            // The stored size may or may not count closing zeros: "abc" stored with its zero has
            // size 4 and ends as 3 characters.
            text.resize(std::min<std::size_t>(size, text.size()));
            while (!text.empty() && text.back() == '\0')
                text.pop_back();
            result = text;
        }
    }
    RegCloseKey(key);
    return result;
}

std::vector<std::string> subKeys(HKEY root, const std::string& path)
{
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // RegEnumKeyExA replaces length with the length of the name, so the buffer size must be
        // set again for each key.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

bool writeDword(HKEY root, const std::string& path, const char* name, DWORD value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

} // namespace quillbay::reg
