// The proxy auto-configuration script engine behind the PAC library and WinHTTP: one Duktape
// heap per evaluation (so threads evaluate at once), the standard PAC helpers, and a deadline
// after which the script is stopped.
#pragma once

#include <chrono>
#include <string>

namespace win::pac {

struct Result {
    bool ok = false;
    std::string answer; // FindProxyForURL's text when ok
    std::string error;  // what went wrong otherwise
    bool timedOut = false;
};

/// Runs `script` and then FindProxyForURL(url, host); stops the script at the deadline.
Result evaluate(const std::string& script, const std::string& url, const std::string& host,
                std::chrono::steady_clock::time_point deadline);

/// The host of a URL: the text after "://" up to the next "/", without user info and port.
std::string hostOfUrl(const std::string& url);

} // namespace win::pac
