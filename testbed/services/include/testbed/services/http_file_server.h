// A plain http server on loopback that answers GET requests from a table of paths (proxy
// scripts and the like) and 404 for the rest.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "testbed/services/loopback_server.h"

namespace testbed::services {

class HttpFileServer {
public:
    HttpFileServer();
    void put(const std::string& path, const std::string& body, const std::string& contentType =
                                                                   "application/x-ns-proxy-autoconfig");
    /// "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    int requests() const;

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::pair<std::string, std::string>> m_files;
    int m_requests = 0;
    LoopbackServer m_server; // last: stopped first
};

/// Copies a library built here into the private machine's C:\Windows\System32 under its
/// Windows name, where programs load it from.
void installSystemLibrary(const std::string& builtFile, const std::string& windowsName);

} // namespace testbed::services
