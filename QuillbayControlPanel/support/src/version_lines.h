// The version lines of the control panel's version information: installed setup versions of the
// suite and its bank editions, and texts of version resources.
#pragma once

#include <optional>
#include <string>

namespace quillbay {

/// Reads the text `name` of a version resource ("FileVersion", "LegalCopyright", ...) from
/// `file`, or from the running program when `file` is null, in the language and code page of
/// its first translation. 0; -1 when the file has no version resource or lacks the value; -2 when
/// memory runs out; -3 without `result`. On any failure the result is "NA".
int ReadVersionString(const char* file, const char* name, std::string* result);

/// The line of one setup version of HKLM Software\Zorvak\KRN, read in the 64-bit and in the
/// 32-bit registry view, or none when neither holds it:
///   "<label> <v64> (64-bit) - <name>", "<label> <v32> (32-bit) - <name>",
///   "<label> <v> (64/32-bit) - <name>" (both equal), "<label> <v64> (64-bit), <v32> (32-bit) - <name>".
/// `label` is the language text that starts the line (it ends with its colon).
std::optional<std::string> SetupVersionLine(const std::string& label, const char* valueName,
                                            const std::string& nameShown);

/// Appends a blank and the build number `valueName` of the 64-bit view when it exists.
std::string AppendBuildNumber(std::string line, const char* valueName);

} // namespace quillbay
