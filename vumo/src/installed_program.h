// Programs that the system's package manager installed. On this system no browser carries the
// suite's signature; a browser counts as trusted when the package manager installed it: its
// program and every folder above it belong to root and nobody else may write them, and a package
// of the package database (dpkg) lists it.
#pragma once

#include <filesystem>
#include <string>

namespace installed {

/// dpkg's folder of package file lists.
inline constexpr const char* kPackageListFolder = "/var/lib/dpkg/info";

/// True when `file` (resolved through its links) is a regular file owned by root that only root
/// may write, in folders that all belong to root and that only root may write.
bool isRootOnly(const std::filesystem::path& file);

/// The package whose file list in `listFolder` names `program` (resolved through its links; the
/// merged-/usr spelling of a path counts too); "" when no package lists it. Only the lists of
/// packages named like the program or one of its folders, and of the supported browsers'
/// packages, are read. A list file that is not root-only does not count.
std::string listingPackage(const std::filesystem::path& program,
                           const std::filesystem::path& listFolder = kPackageListFolder);

/// The package that installed `program`, when the program is root-only and listed; else "".
std::string installingPackage(const std::filesystem::path& program);

} // namespace installed
