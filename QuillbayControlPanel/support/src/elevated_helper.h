// The support windows' elevated helper: machine changes of fixed content, asked for by name.
// Only the commands below exist; none takes a file, a key or a value from its caller.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "win/types.h"

namespace quillbay {

inline constexpr const char* kSupportHelperName = "ZorSupportHelper";

/// The helper's whole run (`args` without the program), its exit code: 0 done, 1 failed
/// (e.g. not elevated), 2 an unknown command or argument.
///   loglevel 0 | loglevel 2   LogLevel of the suite in both registry views
///   repair-scardsvr           the registration of the smart-card service
int RunSupportHelper(const std::vector<std::string>& args);

/// Starts the helper with the verb "runas" and `args`, waits for it and reads its exit code:
/// 0 when it ran and succeeded, -1 when the elevation was refused, it could not start or failed.
int RunSupportHelperElevated(const std::filesystem::path& helper, const std::vector<std::string>& args);

} // namespace quillbay
