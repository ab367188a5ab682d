/*
 * Packs the day's log files of two registry-named folders into one cabinet in the temporary
 * folder, then copies it to the desktop. PutLogFilesOnDesktop opens the compressor and passes it,
 * with a running file count, through AddLogFolderToCabinet once per folder. The cabinet has to be
 * closed before it is copied, and the user learns the outcome through the hooks.
 */
#include "log_to_desktop.h"

#include "cabinet_compress.h"
#include "log_collection.h"
#include "paths.h"
#include "win/errors.h"
#include "zorvak/trace.h"

using namespace win;

namespace quillbay {
namespace {

constexpr const char* kNoLogFiles = "No logfiles found in the log folder of Zorvak";

/// One log folder into the cabinet: 0, or the error of the registry read or the folder search.
DWORD AddLogFolderToCabinet(const LogCollectionHooks& hooks, Cabinet::CCompress& compressor,
                            const std::string& machineKey, int& counter, const FILETIME& threshold)
{
    std::string folder;
    DWORD error = ReadLogFolder(machineKey, folder);
    std::vector<LogFile> files;
    // The search runs only with a folder that was read; either step's error ends up in the same
    // variable and is handled once below.
    if (error == ERROR_SUCCESS)
        error = FindDayLogFiles(folder, threshold, files);
    if (error != ERROR_SUCCESS) {
        hooks.openFolder(folder);
        hooks.inform("This operation failed, please copy the files manually from " + folder);
        return error;
    }
    for (const LogFile& file : files) {
        ++counter;
        if (!compressor.AddFileW(file.path, file.name, tcompTYPE_MSZIP)) {
            TraceError(("AddFileW error for file " + file.path + ":").c_str());
            TraceError(compressor.LastErrorText().substr(0, 1023).c_str());
            compressor.DestroyFCIContext();
            return ERROR_SUCCESS;
        }
    }
    return ERROR_SUCCESS;
}

} // namespace

LogCollectionResult PutLogFilesOnDesktop(const LogCollectionHooks& hooks, const std::optional<std::string>& temp,
                                         const std::string& desktop, const SYSTEMTIME& now)
{
    LogCollectionResult result;
    Cabinet::CCompress compressor;
    if (temp) {
        // Threshold and cabinet name both come from `now`, so they describe the same day even when
        // the collection runs past midnight.
        const FILETIME threshold = LogCollectionThreshold(now);
        const std::string name = LogCabinetName(now);
        const std::string cabinet = joinPath(*temp, name);
        if (!compressor.CreateFCIContextW(cabinet, true, true, 2147483647, 0)) {
            TraceError("CreateFCIContextW error:");
            TraceError(compressor.LastErrorText().substr(0, 1023).c_str());
        } else {
            // Set as soon as the cabinet is open, so the caller gets the path even when a later
            // step fails.
            result.cabinet = cabinet;
            DWORD error = AddLogFolderToCabinet(hooks, compressor, "Software\\Zorvak\\KRN", result.filesTaken, threshold);
            // The second folder is tried only after the first gave no error; both add to the same
            // count.
            if (error == ERROR_SUCCESS)
                error = AddLogFolderToCabinet(hooks, compressor, "Software\\Zorvak\\QEL_Module", result.filesTaken,
                                              threshold);
            if (error == ERROR_SUCCESS) {
                // Closing flushes what is pending, so it must come before the copy, which would
                // otherwise read an incomplete cabinet.
                const bool written = compressor.DestroyFCIContext();
                // The copy gets a trailing underscore: on 5 March 2024 it is
                // "Zorvak_20240305_log.cab_".
                const std::string copy = joinPath(desktop, name + "_");
                if (written && CopyFileContents(cabinet, copy) == 0) {
                    result.desktopCopy = copy;
                    hooks.inform(name + "_ created on the Desktop");
                } else {
                    hooks.inform(name + "_ could not be created on the Desktop");
                }
                if (result.filesTaken > 0)
                    return result;
            } else if (error != ERROR_FILE_NOT_FOUND && result.filesTaken > 0) {
                return result;
            }
        }
    }
    hooks.inform(kNoLogFiles);
    return result;
}

} // namespace quillbay
