// Gathering the day's log files of the suite: the cabinet's name, the day's threshold, the files
// of one log folder, and copying the result.
#pragma once

#include <string>
#include <vector>

#include "win/time.h"
#include "win/types.h"

namespace quillbay {

using win::DWORD;
using win::FILETIME;
using win::SYSTEMTIME;

/// "Zorvak_YYYYMMDD_log.cab" of a local date.
std::string LogCabinetName(const SYSTEMTIME& local);

/// The start of the local day `local` belongs to (local midnight), as the UTC FILETIME that
/// file times are compared with.
FILETIME LogCollectionThreshold(const SYSTEMTIME& local);

/// One log file to collect: its path and the name it gets in the cabinet, both UTF-8.
struct LogFile {
    std::string path;
    std::string name;
};

/// The folder named by the string LogDir of HKLM\<machineKey>, environment variables expanded,
/// with a trailing separator ("\" or, for a host folder, "/"), in UTF-8. 0 or the registry's error code.
DWORD ReadLogFolder(const std::string& machineKey, std::string& folder);

/// The files (not folders; sub-folders are not searched) of `folder` whose last write is at or
/// after `threshold`, in the folder's listing order. 0, or the error code of the folder search
/// (ERROR_PATH_NOT_FOUND for a missing folder); an empty folder gives 0 and no file.
DWORD FindDayLogFiles(const std::string& folder, const FILETIME& threshold, std::vector<LogFile>& files);

/// Copies `source` to `target` (truncated), in raw bytes. 0 when every byte reached the target,
/// -1 when a file cannot be opened, or reading, writing or closing the target failed.
int CopyFileContents(const std::string& source, const std::string& target);

} // namespace quillbay
