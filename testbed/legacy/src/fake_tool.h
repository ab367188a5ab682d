// What the stand-ins of the older suite's tools share: their script and their call log.
//
// The script is the INI file "<program>.script.ini" in the program's folder, section [Fake]:
//   DelayMs      pause before any file is written (default 0)
//   Hang         "1": never end and write nothing (default 0)
//   WriteStatus  "0": end without writing the status file (default 1)
//   ExitCode     the exit code (default 0)
//   Status       the status written after an export or a conversion (default "ok")
//   Language     the export tool's answer to the language query (default empty)
// Every run appends its arguments, separated by "|", as one line to "<program>.calls".
// Paths on the command line are Windows paths (win::hostPath maps them).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testbed::legacy {

struct Script {
    int delayMs = 0;
    bool hang = false;
    bool writeStatus = true;
    int exitCode = 0;
    std::string status = "ok";
    std::string language;
};

using ToolBody = std::function<int(const std::vector<std::string>& arguments, const Script& script)>;

/// A tool's main: notes the call, reads the script beside the running program, pauses DelayMs
/// (never returns when Hang is set), then runs `body`. Exit code 2 when the tool was not given
/// `argumentCount` arguments.
int runFakeTool(int argc, char** argv, std::size_t argumentCount, const ToolBody& body);

/// Writes [section] key=value into the INI file (Windows path) through the profile functions.
bool writeStatus(const std::string& file, const std::string& section, const std::string& key,
                 const std::string& value);

std::string readFile(const std::string& windowsPath, bool& ok);
bool writeFile(const std::string& windowsPath, const std::string& text);

} // namespace testbed::legacy
