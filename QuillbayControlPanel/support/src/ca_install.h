// Starting the CA certificate installer on the CA files of the installation.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

namespace quillbay {

using win::DWORD;

/// Whether `name` exists in `folder` (joined with one backslash, none added when the folder
/// already ends with one).
bool FileExistsInFolder(const std::string& folder, const std::string& name);

/// Appends one CA file to the installer's list: a "|" unless the list so far ends with a colon,
/// the folder, a backslash, the name, "_" and the environment unless it is "prod" (in any case),
/// and ".CER".
void AppendCaFileEntry(std::string& list, const std::string& folder, const std::string& name,
                       const std::string& environment);

/// The installer's file list for the installation's CA folder and environment, starting with
/// "/FILE:": CA, CA_INT (when it exists), CA2 (when it exists), CA2_INT (when both CA2 and CA_INT
/// exist), then the same names of the environment when it is not production. A host folder
/// ("/opt/...") is named in its Windows form.
std::string CaFileList(const std::string& commonRoot, const std::string& environment);

/// The installer's program and its parameter text, each argument quoted so that the program
/// receives exactly three: the /FILE: list, /LOGFILE: with "<logDir>\Rootdrop.log", /BATCH.
struct CaInstallerCommand {
    std::string program;
    std::string parameters;
};
CaInstallerCommand BuildCaInstallerCommand(const std::string& commonRoot, const std::string& environment,
                                           const std::string& logDir);

/// How a run of the installer ended.
enum class CaInstallResult {
    Installed,   ///< started, and its exit code was 0
    Failed,      ///< started, and it ended with another exit code (or none could be read)
    Refused,     ///< the user (or the machine's policy) refused the elevation
    NotStarted,  ///< the shell could not start it
};

/// Starts the installer through the shell with `verb` ("runas" for an elevated run), waits
/// without limit for its end and reads its exit code. `error` receives the shell's error code
/// when it could not be started.
CaInstallResult RunCaInstaller(const std::string& verb, const CaInstallerCommand& command, DWORD* error = nullptr);

} // namespace quillbay
