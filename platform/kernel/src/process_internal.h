// Finding and starting programs (internal; shared by CreateProcess and ShellExecute).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "win/process.h"

namespace win::detail {

/// Finds a program as process.h describes; nullopt with `error` set when there is none.
std::optional<std::filesystem::path> findProgram(std::string name, DWORD& error);

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> environment; ///< "NAME=value"; nullopt: ours
    std::optional<std::filesystem::path> directory;
    /// Descriptor for the child's 0, 1, 2: >= 0 that descriptor, -1 /dev/null, -2 ours.
    int std[3] = {-2, -2, -2};
    bool elevated = false;
};
/// Starts the program; fills `info` with new process and thread handles. Sets the last error.
bool spawn(const SpawnRequest& request, PROCESS_INFORMATION& info);

/// How a program asked for "runas" is started: on a private machine (and for root) as it is, the
/// elevation being the machine's own; otherwise through the desktop's pkexec (`pkexec`, its
/// path), which asks the user for an administrator's consent and runs the program as root, with
/// the program and its arguments each an argument of their own. False when there is no pkexec:
/// the elevation cannot be had.
bool elevatedCommand(SpawnRequest& request, bool privateMachine, bool root, const std::filesystem::path& pkexec);

/// The running program's own path.
std::filesystem::path selfPath();

} // namespace win::detail
