// A private MIT Kerberos KDC on loopback: realm, principals, service keytab and user tickets
// made at test time.
#pragma once

#include <string>
#include <sys/types.h>

#include "testbed/services/process.h"

namespace testbed::services {

class Kdc {
public:
    /// Creates the realm's database and starts the KDC; throws std::runtime_error.
    explicit Kdc(const std::string& realm = "ZORVAK.TEST");
    ~Kdc();
    Kdc(const Kdc&) = delete;
    Kdc& operator=(const Kdc&) = delete;

    const std::string& realm() const { return m_realm; }
    /// The krb5.conf of the realm (for KRB5_CONFIG).
    std::string config() const { return m_folder + "/krb5.conf"; }
    void addUser(const std::string& name, const std::string& password);
    /// Adds HTTP/<host> for each host and writes their keys into a keytab; its path.
    std::string serviceKeytab(const std::vector<std::string>& hosts);
    /// kinit into a new credentials cache; its "FILE:..." name (for KRB5CCNAME).
    std::string ticketCache(const std::string& user, const std::string& password);

    static bool available();

private:
    Environment environment() const;
    void kadmin(const std::string& commands);

    std::string m_realm;
    std::string m_folder;
    unsigned short m_port = 0;
    pid_t m_pid = -1;
    int m_caches = 0;
};

} // namespace testbed::services
