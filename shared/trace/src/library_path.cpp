/*
 * Joins the CSPpath folder from the registry with the file name and loads exactly that path,
 * leaving it in the caller's buffer. The refusals ahead of the load return null with the thread's
 * last error set.
 */
#include <cstring>

#include "win/errors.h"
#include "win/module.h"
#include "win/registry.h"
#include "zorvak/trace.h"

using namespace win;

HMODULE LoadLibraryFromCspPath(const char* fileName, char* buffer)
{
    if (!fileName || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The bare name goes in first, so a caller still has a name to show when no folder is
    // configured.
    ZOR_Utl_StrCopyN(fileName, buffer, MAX_PATH + 1);
    std::size_t nameLength = std::strlen(buffer);

    char folder[MAX_PATH + 1] = {};
    // The folder may use what the name leaves of 260 characters: a 13-character name leaves 247. A
    // name that fills the buffer leaves 0, and the registry is not read.
    DWORD size = static_cast<DWORD>(MAX_PATH - nameLength);
    bool haveFolder = false;
    HKEY key = nullptr;
    if (size > 0 &&
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        if (RegQueryValueExA(key, "CSPpath", nullptr, nullptr, reinterpret_cast<BYTE*>(folder), &size) ==
                ERROR_SUCCESS &&
            size > 0) {
            folder[size < sizeof folder ? size : sizeof folder - 1] = '\0';
            haveFolder = folder[0] != '\0';
        }
        RegCloseKey(key);
    }
    if (!haveFolder) {
        // A bare name would be looked up through the search order, where anybody's library of
        // that name could stand first: only the installation folder is trusted.
        TraceFailedCall("LoadLibraryFromCspPath (no CSPpath)", ERROR_MOD_NOT_FOUND);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string path(folder);
    if (path.back() != '\\')
        path += '\\';
    path += fileName;
    if (path.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    ZOR_Utl_StrCopyN(path.c_str(), buffer, MAX_PATH + 1);
    return LoadLibraryA(buffer);
}
