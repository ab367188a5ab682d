// squid as a private forward proxy on loopback: CONNECT open to anyone, Basic authentication
// only (basic_ncsa_auth with one user), or Negotiate against a Kerberos keytab.
#pragma once

#include <string>
#include <sys/types.h>

#include "testbed/services/process.h"

namespace testbed::services {

struct SquidOptions {
    enum class Auth { None, Basic, Negotiate };
    Auth auth = Auth::None;
    std::string user = "alice";       // Basic
    std::string password = "wonderland";
    std::string krb5Config;           // Negotiate: the realm's krb5.conf ...
    std::string keytab;               // ... and the HTTP service keytab
};

class Squid {
public:
    /// Starts squid; throws std::runtime_error (with its log) when it does not come up.
    explicit Squid(const SquidOptions& options);
    ~Squid();
    Squid(const Squid&) = delete;
    Squid& operator=(const Squid&) = delete;

    unsigned short port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    /// squid's access log so far.
    std::string accessLog() const;
    /// squid's own log so far (its helpers write there too).
    std::string cacheLog() const;

    static bool available();

private:
    std::string m_folder;
    std::string m_name;
    unsigned short m_port = 0;
    pid_t m_pid = -1;
};

} // namespace testbed::services
