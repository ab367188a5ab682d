/*
 * Maps CSIDL numbers to fixed Windows paths, some of them built around the current user's name,
 * and creates the matching folder on the host before handing the path out. The directory functions
 * go through knownFolder and sizedOut, and knownFolder returns its path even if the folder could
 * not be made. The SHGetFolderPath pair calls folderPath and makeFolder directly, so that it can
 * report such a failure to the caller.
 */
#include "win/folders.h"

#include <system_error>

#include "session_internal.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/private_files.h"
#include "win/text.h"

namespace win {

namespace fs = std::filesystem;

namespace {

/// The Windows path of a known folder, or empty for an unknown one.
std::string folderPath(int csidl)
{
    const std::string profile = "C:\\Users\\" + detail::userName();
    // Flag bits are stripped first, so CSIDL_APPDATA (0x1A) combined with CSIDL_FLAG_CREATE
    // (0x8000), that is 0x801A, still selects the Roaming folder.
    switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_PROFILE: return profile;
    case CSIDL_APPDATA: return profile + "\\AppData\\Roaming";
    case CSIDL_LOCAL_APPDATA: return profile + "\\AppData\\Local";
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: return profile + "\\Desktop";
    case CSIDL_PERSONAL: return profile + "\\Documents";
    case CSIDL_FAVORITES: return profile + "\\Favorites";
    case CSIDL_COMMON_APPDATA: return "C:\\ProgramData";
    case CSIDL_PROGRAM_FILES: return "C:\\Program Files";
    case CSIDL_PROGRAM_FILESX86: return "C:\\Program Files (x86)";
    case CSIDL_PROGRAM_FILES_COMMON: return "C:\\Program Files\\Common Files";
    case CSIDL_WINDOWS: return "C:\\Windows";
    case CSIDL_SYSTEM: return "C:\\Windows\\System32";
    default: return {};
    }
}

bool makeFolder(const std::string& windowsFolder)
{
    return makeUserFolders(hostPath(windowsFolder)) == 0;
}

} // namespace

std::string knownFolder(int csidl)
{
    std::string path = folderPath(csidl);
    if (!path.empty())
        makeFolder(path);
    return path;
}

std::string userTempFolder()
{
    std::string path = folderPath(CSIDL_LOCAL_APPDATA) + "\\Temp";
    makeFolder(path);
    return path;
}

namespace {

// Callers tell success from failure by comparing the result with size. "C:\Windows" has 10
// characters: a size of 11 returns 10, without the null, while a size of 10 returns 11, with the
// null, and leaves the buffer alone.
template <typename Char>
UINT sizedOut(const std::basic_string<Char>& text, Char* buffer, UINT size)
{
    if (!buffer || text.size() + 1 > size)
        return static_cast<UINT>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<UINT>(text.size());
}

} // namespace

UINT GetSystemDirectoryA(LPSTR buffer, UINT size)
{
    return sizedOut(utf8ToAnsi(knownFolder(CSIDL_SYSTEM)), buffer, size);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size)
{
    return sizedOut(utf8ToWide(knownFolder(CSIDL_SYSTEM)), buffer, size);
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size)
{
    return sizedOut(utf8ToAnsi(knownFolder(CSIDL_WINDOWS)), buffer, size);
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size)
{
    return sizedOut(utf8ToWide(knownFolder(CSIDL_WINDOWS)), buffer, size);
}

HRESULT SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags, LPSTR path)
{
    if (!path)
        return E_INVALIDARG;
    // Cleared before the other checks, so a later failure leaves the caller an empty string.
    path[0] = 0;
    std::string folder = folderPath(csidl);
    if (folder.empty())
        return E_INVALIDARG;
    if (!makeFolder(folder))
        return E_FAIL;
    std::string ansi = utf8ToAnsi(folder);
    // The caller passes no size and must provide MAX_PATH characters, so at most 259 plus the null
    // fit.
    if (ansi.size() >= MAX_PATH)
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    std::copy(ansi.begin(), ansi.end(), path);
    path[ansi.size()] = 0;
    return S_OK;
}

HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path)
{
    if (!path)
        return E_INVALIDARG;
    path[0] = 0;
    std::string folder = folderPath(csidl);
    if (folder.empty())
        return E_INVALIDARG;
    if (!makeFolder(folder))
        return E_FAIL;
    WString wide = utf8ToWide(folder);
    // Measured in UTF-16 units after the conversion, not in UTF-8 bytes.
    if (wide.size() >= MAX_PATH)
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    std::copy(wide.begin(), wide.end(), path);
    path[wide.size()] = 0;
    return S_OK;
}

} // namespace win
