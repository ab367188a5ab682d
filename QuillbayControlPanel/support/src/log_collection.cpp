#include "log_collection.h"

#include <cstdio>

#include "win/private_files.h"
#include "win/env.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/text.h"

using namespace win;

namespace quillbay {

std::string LogCabinetName(const SYSTEMTIME& local)
{
    char name[64];
    std::snprintf(name, sizeof name, "Zorvak_%04u%02u%02u_log.cab", local.wYear, local.wMonth, local.wDay);
    return name;
}

FILETIME LogCollectionThreshold(const SYSTEMTIME& local)
{
    SYSTEMTIME midnight = local;
    midnight.wHour = midnight.wMinute = midnight.wSecond = midnight.wMilliseconds = 0;
    FILETIME localTime{};
    SystemTimeToFileTime(&midnight, &localTime);
    // Local midnight is a local time: file times are UTC, so it is converted before comparing.
    FILETIME utc{};
    if (!LocalFileTimeToFileTime(&localTime, &utc))
        return localTime;
    return utc;
}

DWORD ReadLogFolder(const std::string& machineKey, std::string& folder)
{
    folder.clear();
    WCHAR value[MAX_PATH] = {};
    DWORD size = sizeof value;
    const LONG status = RegGetValueW(HKEY_LOCAL_MACHINE, utf8ToWide(machineKey).c_str(), u"LogDir", RRF_RT_REG_SZ,
                                     nullptr, value, &size);
    if (status != ERROR_SUCCESS)
        return static_cast<DWORD>(status);
    WCHAR expanded[MAX_PATH] = {};
    const DWORD length = ExpandEnvironmentStringsW(value, expanded, MAX_PATH);
    folder = wideToUtf8(length > 0 && length <= MAX_PATH ? expanded : value);
    // The folder is a prefix of the search pattern and of the paths: a value written without
    // its trailing backslash must not search the parent folder instead.
    folder = withSeparator(folder);
    return ERROR_SUCCESS;
}

DWORD FindDayLogFiles(const std::string& folder, const FILETIME& threshold, std::vector<LogFile>& files)
{
    files.clear();
    WIN32_FIND_DATAW data{};
    const WString pattern = utf8ToWide(folder + "*");
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    do {
        // Folders and links are not taken: a link would put the file it names, wherever that
        // is, into the collection.
        if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (CompareFileTime(&data.ftLastWriteTime, &threshold) < 0)
            continue;
        const std::string name = wideToUtf8(data.cFileName);
        files.push_back({folder + name, name});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return ERROR_SUCCESS;
}

int CopyFileContents(const std::string& source, const std::string& target)
{
    std::FILE* in = std::fopen(hostPath(source).c_str(), "rb");
    if (!in)
        return -1;
    std::FILE* out = win::openPrivateStream(hostPath(target), "wb");
    if (!out) {
        std::fclose(in);
        return -1;
    }
    char block[512];
    bool ok = true;
    for (std::size_t n; ok && (n = std::fread(block, 1, sizeof block, in)) > 0;)
        ok = std::fwrite(block, 1, n, out) == n;
    ok = ok && !std::ferror(in);
    std::fclose(in);
    ok = std::fclose(out) == 0 && ok;
    return ok ? 0 : -1;
}

} // namespace quillbay
