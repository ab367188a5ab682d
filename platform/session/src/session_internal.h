// What the session library's parts share.
#pragma once

#include <string>

namespace win::detail {

/// The Windows user name (UTF-8).
std::string userName();
/// The computer name: upper-case, at most 15 characters (UTF-8).
std::string computerName();

} // namespace win::detail
