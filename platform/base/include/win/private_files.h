// Folders and files of the effective user's own: what a user keeps (registry, named objects,
// logs, traces) stays readable by that user alone, whatever the umask, and no other user can
// steer it elsewhere by a link or a folder made first.
#pragma once

#include <filesystem>

namespace win {

/// Makes `folder` a folder of the effective user's own. `top` (which must exist) is where the walk
/// starts: every level below it is created 0700 whatever the umask when missing; no level is
/// followed when it is a link (ELOOP); every level must be owned by the effective user (EPERM),
/// levels that group or others could write lose those rights, and `folder` itself ends up 0700.
/// `folder` equal to `top` checks and tightens `top` alone. Returns 0 or an errno value.
int makePrivateFolder(const std::filesystem::path& top, const std::filesystem::path& folder);

/// Whether `folder` is a real folder (not a link) owned by the effective user that neither its
/// group nor others can write. On false, `error` holds the errno value.
bool isPrivateFolder(const std::filesystem::path& folder, int& error);

/// Opens `file` (flags as for open(2); O_CREAT makes it 0600 whatever the umask) without following
/// a link; a file that exists must be a regular file of the effective user's own, and loses any
/// rights of its group and others. -1 with errno set on failure.
int openPrivateFile(const std::filesystem::path& file, int flags);

} // namespace win
