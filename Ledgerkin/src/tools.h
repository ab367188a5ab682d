// Running the older suite's tools and the file rules around them.
//
// A tool is started by its full path with its arguments passed one by one (no shell and no
// parameter text to split). Its status file is read only after the tool has ended; a tool that
// does not end within its limit is ended and counts as failed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "win/types.h"

namespace ledgerkin {

using win::DWORD;

enum class ToolOutcome {
    Ended,    ///< the tool ran and ended (its status file tells the result)
    Missing,  ///< the tool could not be started
    TimedOut, ///< the tool did not end within its limit and was ended
};

/// How long each tool may run, in milliseconds.
struct ToolLimits {
    DWORD languageQuery = 30 * 1000;
    DWORD exportRun = 15 * 60 * 1000;
    DWORD conversion = 15 * 60 * 1000;
};

/// Starts `program` (a Windows path) with `arguments` and waits for its end, at most `limit` ms,
/// calling `idle` about every 100 ms meanwhile.
ToolOutcome runTool(const std::u16string& program, const std::vector<std::u16string>& arguments, DWORD limit,
                    const std::function<void()>& idle);

/// The path of a program file in a folder (Windows path, with or without trailing backslash):
/// "<folder>\<name>", or the same without ".exe" when only that exists (programs built here
/// carry no extension). Empty when neither exists.
std::u16string findProgram(const std::u16string& folder, const std::u16string& name);

/// The folder with exactly one trailing backslash.
std::u16string withBackslash(std::u16string folder);

/// The chosen file with ".xml" appended when its name has no extension.
std::u16string withXmlExtension(const std::u16string& chosen);
/// The export file's name for a chosen file: "WQZ5Expr.xml", or "QZ5Expr.xml" when the chosen
/// file itself has that name (case ignored), so that the export never overwrites the result.
std::u16string exportFileName(const std::u16string& chosen);
/// The folder of a file with its trailing backslash.
std::u16string folderOf(const std::u16string& file);

/// The language code of the export tool's answer: "D" gives "NL", "F" "FR", "G" "DE", any other
/// first letter "EN"; an empty answer keeps `current`.
std::string languageFromAnswer(const std::u16string& answer, const std::string& current);

/// [section] key of an INI file through the profile functions; empty when absent.
std::u16string profileValue(const std::u16string& file, const char16_t* section, const char16_t* key);
/// Whether [section] key of the INI file says "ok" (case ignored).
bool statusIsOk(const std::u16string& file, const char16_t* section, const char16_t* key);

bool fileExists(const std::u16string& path);
/// Deletes the file when it exists.
void deleteFile(const std::u16string& path);

} // namespace ledgerkin
