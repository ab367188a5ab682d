// The rule by which a row of the host's TCP tables is a live socket of a given user; the file
// readers of tcptable.cpp apply it to /proc/net/tcp and tcp6, its tests to texts of their own.
#pragma once

#include <string>

#include "win/iphlpapi.h"

namespace win::detail {

/// Whether the text of /proc/net/tcp (`v6` false) or /proc/net/tcp6 (`v6` true) holds a live
/// socket made by user `uid` whose own end is `local` and whose other end is `remote`. A row
/// without a socket behind it (inode 0: the remains of a connection whose socket was closed,
/// which the kernel lists with user 0 whoever made it), a closed connection's TIME_WAIT row and
/// a listener are nobody's.
bool tcpTextHoldsSocketOf(const std::string& text, bool v6, const TcpEndpoint& local, const TcpEndpoint& remote,
                          unsigned uid);

} // namespace win::detail
