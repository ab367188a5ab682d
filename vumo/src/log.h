// The host's log: one Boost.Log core with the severities trace, debug, info, warning, error and
// fatal, a daily file in the suite's log folder, and the purge of that folder.
#pragma once

#include <boost/log/trivial.hpp>
#include <string>

#include "win/types.h"

/// Writes one record: VUMO_LOG(trace) << "text";
#define VUMO_LOG(severity) BOOST_LOG_TRIVIAL(severity)

/// "info" for LogLevel 1, "trace" for 2 and 4, "error" for anything else (also absent).
std::string getLogLevel();
/// LogDir of the suite's key ("" when absent); a prefix, expected to end with a backslash.
std::string getLogDir();
/// LogDir + program word + "_%Y%m%d.log", or "" when LogDir is empty.
std::string getLogFilePath(const std::string& programWord);
/// Sets up the core: level, daily file, line format and filter. Called once, first thing.
void initLogging(const std::string& programWord);

/// True when no purge is due (no LogDir, or the memo was written less than 24 hours ago).
bool wasLogFolderCleanedRecently();
/// Purges the log folder of the host's files older than `days` and appends the memo.
bool purgeLogFolder(int days);
/// Purges one folder and the real folders below it (links are never followed): the host's own
/// log files created more than `days` days ago are deleted (after their read-only state is
/// cleared), and emptied folders older than that are removed; the folder itself stays.
bool purgeFolder(const win::WString& folder, int days);
/// True when the file or folder (a link is taken as itself) was created more than `days` whole
/// days ago.
bool isOlderThanDays(const win::WString& path, int days);
/// Appends the local date and time to the memo file folder_cleaned.txt in the log folder.
bool writePurgeMemo();
/// Gives the entry `name` of the open folder `dirFd` its owner's write right back (`mode` is the
/// mode it was seen with); a link is never followed. True on success.
bool clearReadOnlyAt(int dirFd, const char* name, unsigned mode);
/// Whether a file name is one of the host's daily log files ("vumo_YYYYMMDD.log").
bool isOwnLogFileName(const std::string& name);
