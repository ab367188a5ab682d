// A test CA and a TLS certificate for "localhost" under it, for the document server.
#pragma once

#include <string>

#include "testbed/pki/pki.h"

namespace qeltest {

struct LocalPki {
    testbed::pki::Key caKey;
    testbed::pki::Key serverKey;
    testbed::pki::Certificate ca;
    testbed::pki::Certificate server;
};

/// The keys are made once per process; the certificates for each call.
inline LocalPki localPki(const std::string& caName)
{
    namespace pki = testbed::pki;
    static const pki::Key caKey = pki::Key::generateRsa(2048);
    static const pki::Key serverKey = pki::Key::generateRsa(2048);
    LocalPki out {caKey, serverKey, {}, {}};
    pki::CertSpec caSpec;
    caSpec.commonName = caName;
    caSpec.ca = true;
    caSpec.cardIdInSubject = false;
    out.ca = pki::issue(caSpec, caKey);
    pki::CertSpec serverSpec;
    serverSpec.commonName = "localhost";
    serverSpec.cardIdInSubject = false;
    serverSpec.dnsNames = {"localhost"};
    serverSpec.ipAddresses = {"127.0.0.1"};
    serverSpec.extendedKeyUsages = {"1.3.6.1.5.5.7.3.1"};
    out.server = pki::issue(serverSpec, serverKey, &out.ca, &caKey);
    return out;
}

} // namespace qeltest
