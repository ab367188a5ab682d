// The suite's log level ("with trace" 2, "without trace" 0), changed by an elevated helper.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "win/types.h"

namespace quillbay {

using win::DWORD;

inline constexpr DWORD kLogLevelWithTrace = 2;
inline constexpr DWORD kLogLevelWithoutTrace = 0;

/// Whether a LogLevel value of the suite means "with trace" (2 and above).
bool LogLevelWithTrace(DWORD value);

/// Writes LogLevel of HKLM Software\Zorvak\KRN in the 64-bit and the 32-bit registry view, so
/// that both kinds of programs of the suite see the same level. Only 0 and 2 are accepted
/// (ERROR_INVALID_PARAMETER). 0 or the registry's error code (ERROR_ACCESS_DENIED unelevated).
DWORD SetSuiteLogLevel(DWORD level);

/// Has the elevated support helper (elevated_helper.h) set the level and waits for it. 0 when it
/// ran and reported success; -1 when the elevation was refused, it could not start or it failed.
int ChangeLogLevelElevated(const std::filesystem::path& helper, DWORD level);

} // namespace quillbay
