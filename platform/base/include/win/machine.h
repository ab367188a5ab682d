// The machine root: the one folder that holds every piece of Windows-side state of a machine
// (registry, certificate stores, named objects, drive folders), and the mapping of Windows
// paths onto it.
//
// The root is the folder named by the environment variable ZORVAK_MACHINE_ROOT. When it is
// unset, the root is $XDG_STATE_HOME/zorvak/machine (by default ~/.local/state/zorvak/machine).
// A test gets a whole private machine by pointing ZORVAK_MACHINE_ROOT at a fresh folder.
//
// Layout under the root:
//   drive_c/ ... drive_z/   the Windows drives: "C:\Logs\a.log" is <root>/drive_c/Logs/a.log
//   registry/               the registry databases
//   objects/                named kernel objects
//   stores/                 certificate stores
//   machine.conf            machine facts (see MachineFacts)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace win {

/// The current machine root (read from the environment on every call, created when missing).
std::filesystem::path machineRoot();

/// Maps a Windows path onto the host:
///  - "X:\a\b" and "X:/a/b" become <root>/drive_x/a/b ("Z:" is the host's "/", as the
///    usual Linux convention has it);
///  - "\a\b" (rooted without a drive) is taken on drive C:;
///  - a host path that starts with "/" is kept as it is;
///  - a relative path keeps being relative, with "\" turned into "/".
/// "\\?\" prefixes are dropped. Empty stays empty.
std::filesystem::path hostPath(std::string_view windowsPath);

/// The Windows form of a host path: below <root>/drive_x it is "X:\...", anything else
/// absolute is "Z:\..." with backslashes; relative paths only get backslashes.
std::string windowsPath(const std::filesystem::path& host);

/// Facts of the machine that programs cannot change and tests set up: whether the process
/// runs elevated (administrator) and whether registry writes of a non-elevated process under
/// HKLM\Software are virtualized. Read from the environment variables ZORVAK_ELEVATED and
/// ZORVAK_VIRTUALIZATION ("1"/"0"; default elevated and not virtualized), which a test may
/// override in-process with setMachineFacts.
struct MachineFacts {
    bool elevated = true;
    bool virtualization = false;
};
MachineFacts machineFacts();
/// Overrides the facts for this process; std::nullopt returns to the environment.
void setMachineFacts(std::optional<MachineFacts> facts);

} // namespace win
