// Small process helpers for the peers the tests start: run a program to its end, or start one
// in the background and stop it again.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testbed::services {

using Environment = std::map<std::string, std::string>;

struct RunResult {
    int exitCode = -1;
    std::string output; // standard output and error
};

/// Runs the program (argv[0] a path) with the environment additions and standard input; waits.
RunResult runProgram(const std::vector<std::string>& argv, const Environment& extra = {},
                     const std::string& input = "");
/// Starts the program in the background (output to logFile); its process id.
pid_t startProgram(const std::vector<std::string>& argv, const Environment& extra, const std::string& logFile);
/// SIGTERM, then SIGKILL after the grace time; reaps the process.
void stopProgram(pid_t pid, int graceMs = 3000);
/// A port on 127.0.0.1 that was free a moment ago.
unsigned short freeLoopbackPort();
/// Waits until something accepts connections on 127.0.0.1:port (false after the time).
bool waitForPort(unsigned short port, int timeoutMs);
/// A new private folder below the temporary folder.
std::string privateFolder(const std::string& prefix);

} // namespace testbed::services
