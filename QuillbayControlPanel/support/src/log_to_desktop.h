// "Put log files on desktop": the day's log files of the suite and of the client module packed
// into one cabinet in the temporary folder, copied to the desktop.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "win/time.h"

namespace quillbay {

struct LogCollectionHooks {
    /// An information box without owner (text, caption "System Information").
    std::function<void(const std::string& text)> inform;
    /// Opens a folder for the user (Explorer on Windows).
    std::function<void(const std::string& folder)> openFolder;
};

/// What a collection did, for its caller and its tests.
struct LogCollectionResult {
    int filesTaken = 0;
    std::string cabinet;  ///< path of the cabinet in the temporary folder, empty when none was opened
    std::string desktopCopy; ///< path of the copy on the desktop, empty when none was made
};

/// Collects the files of LogDir of HKLM Software\Zorvak\KRN and Software\Zorvak\QEL_Module
/// written since local midnight of `now`. `temp` is the temporary folder (none: nothing is
/// collected), `desktop` the desktop folder.
LogCollectionResult PutLogFilesOnDesktop(const LogCollectionHooks& hooks, const std::optional<std::string>& temp,
                                         const std::string& desktop, const win::SYSTEMTIME& now);

} // namespace quillbay
