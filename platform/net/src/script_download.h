// Download of a proxy script over plain http (WinHTTP's automatic configuration).
#pragma once

#include <chrono>
#include <string>

namespace win::pac {

/// GET of an http:// URL within the deadline. 0 and the body for a 200 answer; else
/// ERROR_WINHTTP_UNRECOGNIZED_SCHEME for another scheme or ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT.
unsigned long downloadScript(const std::string& url, std::chrono::steady_clock::time_point deadline,
                             std::string& body);

} // namespace win::pac
