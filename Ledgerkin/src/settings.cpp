/*
 * Reads language, environment and folder settings from the registry and WIN.INI and builds paths
 * from them. The registry getters share registryText, which turns each failure into an empty text;
 * the two folder getters pass that text to knownFolderOr, which then asks the shell instead.
 * Nothing is cached, so each call sees the current values.
 */
#include "settings.h"

#include "tools.h"
#include "win/errors.h"
#include "win/folders.h"
#include "win/profile.h"
#include "win/registry.h"
#include "win/text.h"

namespace ledgerkin {

using namespace win;

namespace {

// Read under both roots: the user's for Favorites, the machine's for Common AppData.
constexpr const char16_t* kShellFolders = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::u16string registryText(HKEY root, const char16_t* subKey, const char16_t* value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    std::u16string text;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        // The size is in bytes and the stored text may lack its terminator, hence one unit more.
        // "FR" with its terminator is 6 bytes: 4 units are allocated, 3 kept after the read, and
        // the cut at the first null leaves 2.
        std::u16string buffer(size / sizeof(char16_t) + 1, u'\0');
        if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size) ==
            ERROR_SUCCESS) {
            buffer.resize(size / sizeof(char16_t));
            text = buffer.substr(0, buffer.find(u'\0'));
        }
    }
    RegCloseKey(key);
    return text;
}

std::u16string knownFolderOr(const std::u16string& value, int csidl)
{
    if (!value.empty())
        return value;
    WCHAR path[MAX_PATH];
    // CSIDL_FLAG_CREATE makes the shell create the folder if it doesn't exist yet.
    if (SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK)
        return {};
    return path;
}

} // namespace

std::u16string controlPanelLanguage()
{
    return registryText(HKEY_CURRENT_USER, u"Software\\Zorvak\\KRN\\ControlPanel", u"Language");
}

std::u16string environmentName()
{
    return registryText(HKEY_LOCAL_MACHINE, u"Software\\Zorvak", u"system");
}

std::u16string favoritesFolder()
{
    return knownFolderOr(registryText(HKEY_CURRENT_USER, kShellFolders, u"Favorites"), CSIDL_FAVORITES);
}

std::u16string commonAppDataFolder()
{
    return knownFolderOr(registryText(HKEY_LOCAL_MACHINE, kShellFolders, u"Common AppData"), CSIDL_COMMON_APPDATA);
}

bool olderSuiteInstalled()
{
    WCHAR directory[MAX_PATH];
    // The result is the number of characters copied, so 0 covers both a missing and an empty
    // entry.
    if (GetProfileStringW(u"ZORVAK", u"DIRECTORY", u"", directory, MAX_PATH) == 0)
        return false;
    return fileExists(withBackslash(directory) + u"BIN/Zorvak.exe");
}

std::u16string loginShortcutPath(const std::u16string& favorites, const std::u16string& environment)
{
    std::u16string name = u"Zorvak Services\\Zorvak 6 Login";
    // "test" gives "Zorvak 6 Login (test).url", while "PROD" adds nothing.
    if (!environment.empty() && !equalsNoCase(WStringView(environment), WStringView(u"prod")))
        name += u" (" + environment + u")";
    return withBackslash(favorites) + name + u".url";
}

} // namespace ledgerkin
