// Folders and files of the effective user's own: what a user keeps (registry, named objects,
// logs, traces, the Windows drives) stays readable by that user alone, whatever the umask, and no
// other user can steer it elsewhere by a link, a folder made first or a FIFO planted in a file's
// place. Every mode is set explicitly (folders 0700, files 0600): the umask is never relied on,
// neither to narrow a mode nor to leave the owner the rights it needs to go on.
#pragma once

#include <cstdio>
#include <filesystem>

namespace win {

/// A file descriptor closed when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { reset(-1); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd);

private:
    int m_fd;
};

/// Makes `folder` a folder of the effective user's own. `top` (which must exist) is where the walk
/// starts: every level below it is created 0700 whatever the umask when missing; no level is
/// followed when it is a link (ELOOP); every level must be owned by the effective user (EPERM),
/// levels that group or others could write lose those rights, and `folder` itself ends up 0700.
/// `folder` equal to `top` checks and tightens `top` alone. Returns 0 or an errno value.
int makePrivateFolder(const std::filesystem::path& top, const std::filesystem::path& folder);

/// Whether `folder` is a real folder (not a link) owned by the effective user that neither its
/// group nor others can write. On false, `error` holds the errno value.
bool isPrivateFolder(const std::filesystem::path& folder, int& error);

/// Whether no other user can replace `folder` or any folder on its way: every folder from "/" down
/// to `folder` (links on the way resolved) belongs to root or the effective user, and one its group
/// or others can write is sticky (as /tmp) and is not `folder` itself. On false, `error` holds the
/// errno value (EPERM for a folder another user could swap).
bool isSafeFolderChain(const std::filesystem::path& folder, int& error);

/// Makes the host folder `folder` and the levels missing on its way, for the effective user. Below
/// the machine root every level from the root down is the user's own and ends up 0700 (no link
/// followed, none another user's: as makePrivateFolder); elsewhere the levels made here are made
/// 0700 and the ones that are there are left as they are. Returns 0 or an errno value.
int makeUserFolders(const std::filesystem::path& folder);

/// Makes the one host folder `folder` (its parent must exist) 0700 whatever the umask. Returns 0 or
/// an errno value (EEXIST when something is there already).
int makeUserFolder(const std::filesystem::path& folder);

/// Whether `file` (a library, a program) lies in folders no other user can change: below the
/// machine root every folder from the root down to `file` is a real folder of the effective
/// user's own that neither group nor others can write, and `file` is a regular file of the user's
/// or root's that they cannot write either. Paths outside the machine root are not judged here
/// (true). On false, `error` holds the errno value.
bool isTrustedMachineFile(const std::filesystem::path& file, int& error);

/// Opens `file` (flags as for open(2); O_CREAT makes it 0600 whatever the umask) without following
/// a link and without waiting on what is there: anything but a regular file (a FIFO, a device) is
/// refused (EINVAL) at once; a file that exists must be the effective user's own (EPERM), and loses
/// any rights of its group and others; O_TRUNC takes effect only once the file passed. -1 with
/// errno set on failure.
int openPrivateFile(const std::filesystem::path& file, int flags);

/// openPrivateFile as a stdio stream; `mode` as for fopen ("r", "w", "a", "r+", "w+", "a+", with
/// "b", "t" and "x" (fail when the file exists)). nullptr with errno set on failure.
std::FILE* openPrivateStream(const std::filesystem::path& file, const char* mode);

} // namespace win
