// Runs a program to its end and collects what it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace win::testing {

struct ProcessResult {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

/// Runs `program` with `args`, feeding `input` on its standard input; `env` entries
/// ("NAME=value") are added to this process's environment.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = {}, const std::vector<std::string>& env = {});

/// Starts `program` without waiting; returns its process id (or -1).
int startProcess(const std::string& program, const std::vector<std::string>& args);
/// Waits for a started process; returns its exit code (-1 when it did not exit normally).
int waitProcess(int pid);

} // namespace win::testing
