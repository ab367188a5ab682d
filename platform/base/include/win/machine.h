// Where the Windows-side state lives, and the mapping of Windows paths onto the host.
//
// Two folders hold it:
//  - the machine root (machineRoot()): the user's own part of it: HKCU (and the user's
//    certificate stores inside it), named kernel objects and the Windows drives;
//  - the machine state (machineStateRoot()): what belongs to the machine: HKLM (and the machine's
//    certificate stores inside it). Every user reads it; only root writes it.
//
// On an installed machine the machine root is $XDG_STATE_HOME/zorvak/machine (by default
// ~/.local/state/zorvak/machine, owner-only) and the machine state is /var/lib/zorvak, a folder
// of root's.
// Whether a process is elevated is its real privilege: root is, any other user is not.
//
// A private machine (tests, the demo) is made by pointing ZORVAK_MACHINE_ROOT at a folder of one's
// own: both parts then live below it, and its user is elevated on it (test builds may say
// otherwise through ZORVAK_ELEVATED). A private machine changes nothing of the installed
// machine's state, and the installed programs of other processes never see it.
//
// Layout under a folder:
//   drive_c/ ... drive_z/   the Windows drives: "C:\Logs\a.log" is <root>/drive_c/Logs/a.log
//   registry/               the registry database (registry.db)
//   objects/                named kernel objects
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace win {

/// The current machine root (read from the environment on every call, created when missing).
/// ZORVAK_MACHINE_ROOT counts only when it names a folder of the effective user's own that no one
/// else can write. Otherwise the user's state: $XDG_STATE_HOME/zorvak/machine or
/// <home>/.local/state/zorvak/machine, with the home from the password database when HOME is
/// unset or not the user's, every level below it owner-only and none a link. When the user has
/// no such place the process is told on stderr (machineRootProblem()) and gets a root below which
/// nothing can be made, so that its state is kept nowhere rather than somewhere shared.
std::filesystem::path machineRoot();

/// Why the last machineRoot() gave no usable folder, or why ZORVAK_MACHINE_ROOT was ignored;
/// empty when there was nothing to say.
std::string machineRootProblem();

/// The folder of the machine's own state (HKLM): the machine root on a private machine, else
/// /var/lib/zorvak. Not created here: only root makes it, on its first write.
std::filesystem::path machineStateRoot();

/// Whether ZORVAK_MACHINE_ROOT names a private machine (a folder of the effective user's own).
bool privateMachine();

/// Maps a Windows path onto the host:
///  - "X:\a\b" and "X:/a/b" become <root>/drive_x/a/b ("Z:" is the host's "/", as the
///    usual Linux convention has it);
///  - "\a\b" (rooted without a drive) is taken on drive C:;
///  - a host path that starts with "/" is kept as it is;
///  - a relative path keeps being relative, with "\" turned into "/".
/// "\\?\" prefixes are dropped. Empty stays empty.
std::filesystem::path hostPath(std::string_view windowsPath);

/// Whether a folder text already ends in a separator as hostPath() reads it: a backslash, or a
/// slash (the only separator of a host path, and one more of a Windows path).
bool endsInSeparator(std::string_view folder);

/// The separator to put between `folder` and a name: "/" for a host path (one that starts with
/// "/", where a backslash would only be a character of the name), "\" for any other.
char separatorFor(std::string_view folder);

/// `folder` ready for a file name to be appended: unchanged when it is empty or already ends in
/// a separator (endsInSeparator), otherwise followed by separatorFor(folder).
std::string withSeparator(std::string_view folder);

/// The Windows form of a host path: below <root>/drive_x it is "X:\...", anything else
/// absolute is "Z:\..." with backslashes; relative paths only get backslashes.
std::string windowsPath(const std::filesystem::path& host);

/// Facts of the machine that programs cannot change: whether the process runs elevated
/// (administrator) and whether registry writes of a non-elevated process under HKLM\Software
/// are virtualized. On the installed machine: elevated when the effective user is root, never
/// virtualized. On a private machine: elevated and not virtualized, which test builds let the
/// test switches ZORVAK_ELEVATED and ZORVAK_VIRTUALIZATION ("1"/"0") change. A test may also
/// override them in-process with setMachineFacts.
struct MachineFacts {
    bool elevated = true;
    bool virtualization = false;
};
MachineFacts machineFacts();
/// Overrides the facts for this process; std::nullopt returns to the environment.
void setMachineFacts(std::optional<MachineFacts> facts);

} // namespace win
