// The browser's advanced options that the registration request reports (see zorvak/proxy.h).
#include <cstring>
#include <optional>
#include <string>

#include "win/registry.h"
#include "zorvak/proxy.h"

using namespace win;

namespace {

constexpr const char* kAdvancedOptions = "Software\\Microsoft\\Internet Explorer\\AdvancedOptions\\";

// A value longer than four bytes makes the query fail, so it counts as unreadable just like one of
// another type.
std::optional<DWORD> readDword(HKEY key, const char* name)
{
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0 || type != REG_DWORD) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> readText(HKEY key, const char* name)
{
    // The last byte is held back from the query and stays zero, so the text ends even if the
    // stored value has no terminator.
    char text[1024] = {};
    DWORD size = sizeof text - 1, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != 0 ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    return std::string(text);
}

// The machine-wide key describes the option: RegPath and ValueName say where the user's setting
// lives, CheckedValue and UncheckedValue what its numbers mean. With checked 1, unchecked 0,
// default 1 and no user value, the result is 1.
int checkOption(const char* option, bool defaultOptional)
{
    HKEY key = nullptr;
    std::string path = std::string(kAdvancedOptions) + option;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != 0) {
        return -1;
    }
    auto checked = readDword(key, "CheckedValue");
    auto fallback = readDword(key, "DefaultValue");
    auto unchecked = readDword(key, "UncheckedValue");
    auto regPath = readText(key, "RegPath");
    auto valueName = readText(key, "ValueName");
    RegCloseKey(key);
    // An absent default then counts as 0, which matters just when the user has no value of their
    // own.
    if (!fallback && defaultOptional) {
        fallback = 0;
    }
    if (!checked || !fallback || !unchecked || !regPath || !valueName) {
        return -1;
    }
    HKEY user = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, regPath->c_str(), 0, KEY_QUERY_VALUE, &user) != 0) {
        return -1;
    }
    DWORD value = 0, size = sizeof value;
    LONG rc = RegQueryValueExA(user, valueName->c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(user);
    // Only a missing value falls back to the default; a missing user key has already given -1.
    if (rc == ERROR_FILE_NOT_FOUND) {
        value = *fallback;
    } else if (rc != 0) {
        return -1;
    }
    if (value == *checked) {
        return 1;
    }
    // A number that is neither the checked nor the unchecked one cannot be told, hence -1.
    return value == *unchecked ? 0 : -1;
}

} // namespace

int IEOptionCachePages() { return checkOption("CRYPTO\\CACHE_PAGES", false); }
int IEOptionCacheFlush() { return checkOption("CRYPTO\\CACHE_FLUSH", true); }
int IEOptionProxyHttp11() { return checkOption("HTTP\\PROXY", false); }
