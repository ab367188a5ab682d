// The session log, the temporary folder, unique file names and the file opener that waits out a
// briefly locked file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qel {

struct QelSession;

/// The module-wide log folder (ending in a separator), set up by setUpLogDirectory().
const std::string& logDirectory();
void setUpLogDirectory();
/// Picks "<logDirectory>QEL_<n>.log" with the smallest free n, created exclusively.
std::string chooseLogFile();

/// Opens a log file (host path) for appending, created owner-only (0600 whatever the umask). An
/// existing file must be a regular file of this user (not a link); one that others could read is
/// made owner-only. Null when that cannot be had.
FILE* openOwnerOnlyLog(const std::string& hostPath);

/// One line "<asctime UTC> : message<text>" with CR LF into the session's log (when it has one).
void logLine(const QelSession* session, const std::string& message, const char* text = nullptr);
void logError(const QelSession* session, const char* functionName);
void logRoundtrip(const QelSession* session, const std::string& message);
void logTransport(const QelSession* session, const std::string& message);

/// The user's temporary folder (ending in a separator), or nothing.
std::optional<std::string> findTempFolder();
/// "<folder>QEL_<n>.<extension>", created empty and exclusively so that no one else takes it.
/// Empty when no name could be made.
std::string makeUniqueName(const std::string& folder, const std::string& extension);

/// The items of a setting that lists several: separated by ";", "," or blanks, empty ones dropped.
std::vector<std::string> settingList(const std::string& text);
/// The text value of an HKLM setting of the module's key (or a key below it), split as above.
std::vector<std::string> machineSettingList(const std::string& key, const char* name);

/// Host form of a path the module keeps in Windows or host form.
std::string hostPathOf(const std::string& path);
bool fileExists(const std::string& path);
bool folderExists(const std::string& path);
/// Size of a file; 0 when it cannot be had.
std::uint64_t fileSize(const std::string& path);
bool deleteFile(const std::string& path);
bool copyFile(const std::string& from, const std::string& to);

/// fopen with the retries of a briefly locked file (1 s, then 2 s); failures go to the log.
FILE* ZOR_Utl_FileOpen(const QelSession* session, const char* path, const char* mode);

} // namespace qel
