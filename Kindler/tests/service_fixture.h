// A private machine with the activation service's stand-in on loopback: its TLS CA and the card
// CA written as the environment's CA files, the log folder and level in the registry.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fstream>
#include <memory>
#include <string>

#include "registry_fixture.h"
#include "testbed/pki/pki.h"
#include "testbed/services/activation_service.h"

namespace kindlertest {

inline void writeDer(const std::string& path, const testbed::pki::Certificate& certificate)
{
    auto der = certificate.der();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
}

/// The TLS side of the service: a CA and a localhost server certificate issued by it.
struct ServiceTls {
    testbed::pki::Key caKey = testbed::pki::Key::generateRsa(2048);
    testbed::pki::Certificate ca;
    testbed::pki::Key serverKey = testbed::pki::Key::generateRsa(2048);
    testbed::pki::Certificate server;

    explicit ServiceTls(const char* caName = "Activation TLS CA")
    {
        testbed::pki::CertSpec caSpec;
        caSpec.commonName = caName;
        caSpec.ca = true;
        ca = testbed::pki::issue(caSpec, caKey);
        testbed::pki::CertSpec spec;
        spec.commonName = "localhost";
        spec.dnsNames = {"localhost"};
        spec.ipAddresses = {"127.0.0.1"};
        server = testbed::pki::issue(spec, serverKey, &ca, &caKey);
    }
    std::unique_ptr<testbed::services::ActivationService> start() const
    {
        return std::make_unique<testbed::services::ActivationService>(serverKey.get(), server.get());
    }
};

/// Installs the environment "acc": ca_acc.cer (the service's TLS CA), ca2_acc.cer (the card CA),
/// CommonRoot, System, LogDir and LogLevel. Returns the card CA key.
inline testbed::pki::Key installEnvironment(const std::string& folder, const testbed::pki::Certificate& tlsCa,
                                            const std::string& logFolder, int logLevel)
{
    auto cardCa = installServiceCa(folder);
    writeDer(folder + "/ca_acc.cer", tlsCa);
    setRegistryText("Software\\Zorvak\\KRN", "LogDir", logFolder);
    setRegistryText("Software\\Zorvak\\KRN", "LogLevel", std::to_string(logLevel));
    return cardCa;
}

inline QString readAll(const QString& folder)
{
    QString all;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        QFile f(folder + "/" + name);
        if (f.open(QIODevice::ReadOnly)) {
            all += QString::fromUtf8(f.readAll());
        }
    }
    return all;
}

} // namespace kindlertest
