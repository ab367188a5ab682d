// squid as a private forward proxy (see squid.h).
#include "testbed/services/squid.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testbed::services {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSquid = "/usr/sbin/squid";

// A file that is missing or cannot be opened reads as an empty string, so the logs can be asked
// for before squid has written them.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// squid drops root for the user "proxy": what it must write belongs to that user.
void handToSquidUser(const fs::path& path)
{
    // Only root may give files away. Any other user stays the owner of what the constructor
    // creates, and squid runs as that same user.
    if (::geteuid() != 0) {
        return;
    }
    if (passwd* pw = ::getpwnam("proxy")) {
        if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            throw std::runtime_error("chown " + path.string());
        }
    }
}

// The dash is part of the match: for "zorvak12n1" a segment of "zorvak12n10" must stay, since
// another running squid may own it. A missing /dev/shm gives an empty loop instead of an
// exception.
void removeSharedMemory(const std::string& name)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
        if (entry.path().filename().string().rfind(name + "-", 0) == 0) {
            fs::remove(entry.path(), ec);
        }
    }
}

} // namespace

bool Squid::available() { return ::access(kSquid, X_OK) == 0; }

Squid::Squid(const SquidOptions& options)
{
    // Shared by all instances of the process: in process 812 the second squid is "zorvak812n1".
    // Together with the process id this keeps the shared memory names of parallel squids apart.
    static std::atomic<int> counter{0};
    m_folder = privateFolder("zorvak-squid");
    m_name = "zorvak" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    // Mode 0755, so that squid can still enter the folder and read its files after it has dropped
    // root.
    fs::permissions(m_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    handToSquidUser(m_folder);
    m_port = freeLoopbackPort();
    Environment env;
    std::ostringstream conf;
    // With no shutdown lifetime squid does not wait for open client connections when it is told to
    // stop.
    conf << "http_port 127.0.0.1:" << m_port << "\n"
         << "pid_filename " << m_folder << "/squid.pid\n"
         << "cache_log " << m_folder << "/cache.log\n"
         << "access_log stdio:" << m_folder << "/access.log\n"
         << "cache_store_log none\n"
         << "coredump_dir " << m_folder << "\n"
         << "netdb_filename none\n"
         << "pinger_enable off\n"
         << "cache deny all\n"
         << "shutdown_lifetime 0 seconds\n"
         << "dns_nameservers 127.0.0.1\n"
         << "acl local src 127.0.0.1/32\n";
    switch (options.auth) {
    case SquidOptions::Auth::None:
        conf << "http_access allow local\n";
        break;
    case SquidOptions::Auth::Basic: {
        // The password goes in on standard input and so stays out of the process list.
        RunResult hash = runProgram({"/usr/bin/openssl", "passwd", "-apr1", "-stdin"}, {}, options.password + "\n");
        if (hash.exitCode != 0) {
            throw std::runtime_error("openssl passwd: " + hash.output);
        }
        std::string line = options.user + ":" + hash.output.substr(0, hash.output.find('\n')) + "\n";
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // it changes owner.
        std::ofstream(fs::path(m_folder) / "passwd") << line;
        handToSquidUser(fs::path(m_folder) / "passwd");
        conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << m_folder << "/passwd\n"
             << "auth_param basic realm zorvak\n"
             << "acl authenticated proxy_auth REQUIRED\n"
             << "http_access allow local authenticated\n";
        break;
    }
    case SquidOptions::Auth::Negotiate: {
        fs::path keytab = fs::path(m_folder) / "http.keytab";
        // A copy is handed over because changing the owner of the caller's keytab would take it
        // away from the caller.
        fs::copy_file(options.keytab, keytab);
        handToSquidUser(keytab);
        fs::create_directories(fs::path(m_folder) / "rcache");
        handToSquidUser(fs::path(m_folder) / "rcache");
        fs::path config = fs::path(m_folder) / "krb5.conf"; // where squid's user can read it
        fs::copy_file(options.krb5Config, config);
        handToSquidUser(config);
        // squid passes its environment on to the Kerberos helper it starts, which finds its
        // configuration, keytab and replay cache through these variables.
        env["KRB5_CONFIG"] = config.string();
        env["KRB5_KTNAME"] = "FILE:" + keytab.string();
        env["KRB5RCACHEDIR"] = m_folder + "/rcache";
        conf << "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -s GSS_C_NO_NAME\n"
             << "auth_param negotiate children 2\n"
             << "auth_param negotiate keep_alive on\n"
             << "acl authenticated proxy_auth REQUIRED\n"
             << "http_access allow local authenticated\n";
        break;
    }
    }
    // squid takes the first http_access line that matches, so the refusal has to follow the allow
    // lines written above.
    conf << "http_access deny all\n";
    fs::path confFile = fs::path(m_folder) / "squid.conf";
    std::ofstream(confFile) << conf.str();
    removeSharedMemory(m_name);
    // -N keeps squid in the foreground as a single process, so m_pid is the process to stop. -n
    // sets the name that removeSharedMemory() looks for.
    m_pid = startProgram({kSquid, "-N", "-n", m_name, "-f", confFile.string()}, env, m_folder + "/stdout.log");
    if (!waitForPort(m_port, 10000)) {
        // The destructor does not run when a constructor throws, so everything is undone here. The
        // logs are read first because they go away with the folder.
        std::string log = readFile(fs::path(m_folder) / "cache.log") + readFile(fs::path(m_folder) / "stdout.log");
        stopProgram(m_pid);
        m_pid = -1;
        removeSharedMemory(m_name);
        std::error_code ec;
        fs::remove_all(m_folder, ec);
        throw std::runtime_error("squid did not start: " + log);
    }
}

Squid::~Squid()
{
    // squid has to be stopped first, because it uses the segments and writes into the folder as
    // long as it runs.
    stopProgram(m_pid, 5000);
    removeSharedMemory(m_name);
    std::error_code ec;
    fs::remove_all(m_folder, ec);
}

std::string Squid::accessLog() const { return readFile(fs::path(m_folder) / "access.log"); }

} // namespace testbed::services

namespace testbed::services {
std::string Squid::cacheLog() const { return readFile(fs::path(m_folder) / "cache.log"); }
} // namespace testbed::services
