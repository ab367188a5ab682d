// A private MIT Kerberos KDC (see kdc.h).
#include "testbed/services/kdc.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace testbed::services {

namespace fs = std::filesystem;

// True only if all four programs this class runs are present and executable. Ask before
// constructing a Kdc, which throws if its tools fail.
bool Kdc::available()
{
    return ::access("/usr/sbin/krb5kdc", X_OK) == 0 && ::access("/usr/sbin/kdb5_util", X_OK) == 0 &&
           ::access("/usr/sbin/kadmin.local", X_OK) == 0 && ::access("/usr/bin/kinit", X_OK) == 0;
}

// Points the Kerberos tools at the files in the private folder, so the machine's own configuration
// is not used. Each program started here needs it.
Environment Kdc::environment() const
{
    return {{"KRB5_CONFIG", m_folder + "/krb5.conf"}, {"KRB5_KDC_PROFILE", m_folder + "/kdc.conf"}};
}

// The order matters: configuration files first, since kdb5_util reads them, then the database,
// then the daemon that opens it. Once the constructor returns, the KDC accepts connections on
// m_port.
Kdc::Kdc(const std::string& realm) : m_realm(realm)
{
    m_folder = privateFolder("zorvak-kdc");
    m_port = freeLoopbackPort();
    // With DNS lookups off, clients find the KDC only through the address below. A
    // udp_preference_limit of 1 makes them try TCP first, the protocol the port check can confirm.
    std::ostringstream krb5;
    krb5 << "[libdefaults]\n"
         << "  default_realm = " << m_realm << "\n"
         << "  dns_lookup_kdc = false\n"
         << "  dns_lookup_realm = false\n"
         << "  dns_canonicalize_hostname = false\n"
         << "  rdns = false\n"
         << "  udp_preference_limit = 1\n"
         << "[realms]\n"
         << "  " << m_realm << " =\n  {\n"
         << "    kdc = 127.0.0.1:" << m_port << "\n"
         << "  }\n"
         << "[domain_realm]\n"
         << "  localhost = " << m_realm << "\n"
         << "  127.0.0.1 = " << m_realm << "\n";
    std::ofstream(m_folder + "/krb5.conf") << krb5.str();
    std::ostringstream kdc;
    kdc << "[kdcdefaults]\n"
        << "  kdc_listen = 127.0.0.1:" << m_port << "\n"
        << "  kdc_tcp_listen = 127.0.0.1:" << m_port << "\n"
        << "[realms]\n"
        << "  " << m_realm << " =\n  {\n"
        << "    database_name = " << m_folder << "/principal\n"
        << "    key_stash_file = " << m_folder << "/stash\n"
        << "    acl_file = " << m_folder << "/kadm5.acl\n"
        << "    kdc_listen = 127.0.0.1:" << m_port << "\n"
        << "    kdc_tcp_listen = 127.0.0.1:" << m_port << "\n"
        << "  }\n"
        << "[logging]\n"
        << "  kdc = FILE:" << m_folder << "/kdc.log\n";
    std::ofstream(m_folder + "/kdc.conf") << kdc.str();
    std::ofstream(m_folder + "/kadm5.acl") << "";
    // The -s option stores the master key in the stash file, so krb5kdc can start without asking
    // for it.
    RunResult created = runProgram({"/usr/sbin/kdb5_util", "create", "-s", "-r", m_realm, "-P", "master-key-of-tests"},
                                   environment());
    if (created.exitCode != 0) {
        throw std::runtime_error("kdb5_util create: " + created.output);
    }
    // With -n the daemon stays in the foreground, so m_pid is the process that serves and the one
    // to stop.
    m_pid = startProgram({"/usr/sbin/krb5kdc", "-n", "-r", m_realm, "-P", m_folder + "/kdc.pid"}, environment(),
                         m_folder + "/krb5kdc.out");
    if (!waitForPort(m_port, 10000)) {
        // The destructor does not run when a constructor throws, so the process has to be stopped
        // here.
        stopProgram(m_pid);
        m_pid = -1;
        throw std::runtime_error("krb5kdc did not start");
    }
}

// The daemon is stopped before its database and log are removed. The error code keeps a failed
// removal from throwing out of the destructor.
Kdc::~Kdc()
{
    stopProgram(m_pid);
    std::error_code ec;
    fs::remove_all(m_folder, ec);
}

void Kdc::kadmin(const std::string& commands)
{
    RunResult r = runProgram({"/usr/sbin/kadmin.local", "-r", m_realm}, environment(), commands);
    if (r.exitCode != 0) {
        throw std::runtime_error("kadmin.local: " + r.output);
    }
}

// Both values go unquoted into a kadmin command line, so neither may contain spaces.
void Kdc::addUser(const std::string& name, const std::string& password)
{
    kadmin("addprinc -pw " + password + " " + name + "\n");
}

// For the host "localhost" this creates HTTP/localhost with a random key and exports it. ktadd
// generates new keys as it exports, so a later call for the same host makes the earlier exported
// key outdated.
std::string Kdc::serviceKeytab(const std::vector<std::string>& hosts)
{
    std::string keytab = m_folder + "/http.keytab";
    std::string commands;
    std::string principals;
    for (const std::string& host : hosts) {
        commands += "addprinc -randkey HTTP/" + host + "\n";
        principals += " HTTP/" + host;
    }
    commands += "ktadd -k " + keytab + principals + "\n";
    kadmin(commands);
    return keytab;
}

// Each call gets its own cache file, ccache0, then ccache1 and so on, so tickets of different
// users do not overwrite each other. The result keeps its "FILE:" prefix and can be used directly
// as KRB5CCNAME.
std::string Kdc::ticketCache(const std::string& user, const std::string& password)
{
    std::string cache = "FILE:" + m_folder + "/ccache" + std::to_string(m_caches++);
    Environment env = environment();
    env["KRB5CCNAME"] = cache;
    RunResult r = runProgram({"/usr/bin/kinit", user + "@" + m_realm}, env, password + "\n");
    if (r.exitCode != 0) {
        throw std::runtime_error("kinit: " + r.output);
    }
    return cache;
}

} // namespace testbed::services
