// What the HTTPS client tests share: a private machine with the WinHTTP and PAC libraries, a test
// CA in the user's ROOT store, server certificates under it, and a log that keeps its lines.
#pragma once

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "proxy_fixture.h"
#include "testbed/pki/pki.h"
#include "testbed/services/tls_server.h"
#include "win/wincrypt.h"
#include "zorvak/gc_log.h"

namespace transporttest {

namespace pki = testbed::pki;

/// The CA and server keys, made once per process.
struct Keys {
    // Neither SetUp nor serverCertificate uses otherCa, so a test can sign with it to get a chain
    // that does not end in the CA put into ROOT.
    pki::Key ca = pki::Key::generateRsa(2048);
    pki::Key server = pki::Key::generateRsa(2048);
    pki::Key otherCa = pki::Key::generateRsa(2048);
};
inline const Keys& keys()
{
    // A function-local static is built on the first call, and only once even if threads race for
    // it. The slow RSA generation therefore happens once, and every caller gets the same three
    // keys.
    static Keys k;
    return k;
}

// Issues without an issuer certificate or issuer key, unlike serverCertificate, which passes both.
inline pki::Certificate caCertificate(const pki::Key& key, const std::string& name)
{
    pki::CertSpec spec;
    spec.commonName = name;
    spec.ca = true;
    spec.cardIdInSubject = false;
    return pki::issue(spec, key);
}

// The certificate is always for keys().server, whichever CA signs it, so tests can vary the
// issuer, names and usages while the server key stays the same. The default usage is TLS server
// authentication.
inline pki::Certificate serverCertificate(const pki::Certificate& ca, const pki::Key& caKey,
                                          std::vector<std::string> dnsNames, std::vector<std::string> ips,
                                          std::vector<std::string> ekus = {"1.3.6.1.5.5.7.3.1"})
{
    pki::CertSpec spec;
    // The common name has to be read before dnsNames is moved into the spec below. With no DNS
    // names, as for an address-only certificate, it is "server".
    spec.commonName = dnsNames.empty() ? "server" : dnsNames[0];
    spec.cardIdInSubject = false;
    spec.dnsNames = std::move(dnsNames);
    spec.ipAddresses = std::move(ips);
    spec.extendedKeyUsages = std::move(ekus);
    return pki::issue(spec, keys().server, &ca, &caKey);
}

/// Lines logged through a GcLogHandler.
struct LogLines {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;
    // Declared last so that the mutex and the vector exist before the handler gets this pointer,
    // and are destroyed after it.
    GcLogHandler handler{&LogLines::callback, this};

    static void callback(void* self, const char* text, int level)
    {
        auto* l = static_cast<LogLines*>(self);
        std::lock_guard guard(l->lock);
        l->lines.emplace_back(level, text);
    }
    bool contains(const std::string& part)
    {
        std::lock_guard guard(lock);
        for (const auto& line : lines) {
            if (line.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string all()
    {
        std::lock_guard guard(lock);
        std::string out;
        for (const auto& line : lines) {
            // Level 2 with the text "connected" becomes the line "2 connected".
            out += std::to_string(line.first) + " " + line.second + "\n";
        }
        return out;
    }
};

class TransportTest : public proxytest::ProxyMachineTest {
protected:
    void SetUp() override
    {
        ProxyMachineTest::SetUp();
        ca = caCertificate(keys().ca, "Zorvak Transport Test CA");
        auto der = ca.der();
        win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, win::X509_ASN_ENCODING, 0,
                                                   win::CERT_SYSTEM_STORE_CURRENT_USER, "ROOT");
        ASSERT_NE(store, nullptr);
        // Each SetUp issues the CA certificate anew, so a matching one already in the store is
        // replaced. If the add fails, ASSERT_TRUE leaves SetUp here, before good and the NTLM file
        // are made.
        ASSERT_TRUE(win::CertAddEncodedCertificateToStore(store, win::X509_ASN_ENCODING, der.data(),
                                                          static_cast<win::DWORD>(der.size()),
                                                          win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        win::CertCloseStore(store, 0);
        good = serverCertificate(ca, keys().ca, {"localhost"}, {"127.0.0.1"});
        // The logged-on user's NTLM credentials: gss-ntlmssp reads them (and the proxy's
        // acceptor its users) from this file.
        std::string users = (machineRootPath() / "ntlm_users").string();
        // The temporary stream is destroyed at the end of this statement, which writes and closes
        // the file before the variable names it.
        std::ofstream(users) << "ZORVAK:alice:alice-ntlm-password\n";
        ::setenv("NTLM_USER_FILE", users.c_str(), 1);
    }

    pki::Certificate ca;
    pki::Certificate good;
};

} // namespace transporttest
