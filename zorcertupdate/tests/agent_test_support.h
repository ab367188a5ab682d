// Helpers of the agent's tests: registry values on the private machine, certificates in the
// stores and in wrappers, and the agent's process-wide state between tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testbed/pki/pki.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/wincrypt.h"
#include "zorcertupdate/getcert_configurator.h"
#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/worker.h"
#include "zorcertupdate/zorvakcertificate.h"

namespace agent_test {

inline void setText(win::HKEY root, const std::string& key, const char* name, const std::string& value)
{
    win::HKEY h = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    ASSERT_EQ(win::RegSetValueExA(h, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                                  static_cast<win::DWORD>(value.size() + 1)),
              0);
    win::RegCloseKey(h);
}

inline void setDword(win::HKEY root, const std::string& key, const char* name, win::DWORD value)
{
    win::HKEY h = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    ASSERT_EQ(win::RegSetValueExA(h, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), 4), 0);
    win::RegCloseKey(h);
}

inline ZorvakCertificate wrap(const testbed::pki::Certificate& cert)
{
    const testbed::pki::Bytes der = cert.der();
    ZorvakCertificate c;
    c.setRawData(der.data(), der.size());
    return c;
}

/// Points the agent's trace at `folder` (made here) at the detail level.
inline void traceInto(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogDir", win::windowsPath(folder) + "\\");
    setDword(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogLevel", 2);
}

/// The text of every trace file in `folder`.
inline std::string traceText(const std::filesystem::path& folder)
{
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(f.path());
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

/// Adds the certificate to the machine's ROOT store (the maker's CAs are the administrator's) or
/// to the user's personal store.
inline void addToStore(bool machineRoot, const testbed::pki::Bytes& der)
{
    win::HCERTSTORE store =
        machineRoot ? win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_REGISTRY, win::X509_ASN_ENCODING, 0,
                                         win::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT")
                    : win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM, win::X509_ASN_ENCODING, 0,
                                         win::CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(win::CertAddEncodedCertificateToStore(store, win::X509_ASN_ENCODING, der.data(),
                                                      static_cast<win::DWORD>(der.size()),
                                                      win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    win::CertCloseStore(store, 0);
}

/// Deletes the certificate from the user's personal store.
inline void removeFromMy(const testbed::pki::Bytes& der)
{
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM, win::X509_ASN_ENCODING, 0,
                                               win::CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    ASSERT_NE(store, nullptr);
    win::PCCERT_CONTEXT found = nullptr;
    for (win::PCCERT_CONTEXT c = win::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = win::CertEnumCertificatesInStore(store, c)) {
        if (testbed::pki::Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der) {
            found = win::CertDuplicateCertificateContext(c);
            win::CertFreeCertificateContext(c);
            break;
        }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(win::CertDeleteCertificateFromStore(found));
    win::CertCloseStore(store, 0);
}

inline void addToRoot(const testbed::pki::Bytes& der) { addToStore(true, der); }
inline void addToMy(const testbed::pki::Bytes& der) { addToStore(false, der); }

/// A text value of the token's key in the user's registry (GetCertificate\<environment>\<token>,
/// where the worker records its exchanges); empty when missing.
inline std::string tokenValue(const std::string& tokenId, const char* name, const std::string& environment = "prod")
{
    const std::string path = std::string(zorvak::GETCERT_MACHINE_KEY) + "\\" + environment + "\\" + tokenId;
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_READ, &key) != 0)
        return "";
    char text[64] = {};
    win::DWORD size = sizeof text - 1;
    win::RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<win::BYTE*>(text), &size);
    win::RegCloseKey(key);
    return text;
}

/// Ends a worker however the test ends: the shutdown flag, then its stop.
struct StopAtEnd {
    zorvak::WorkerInterface& worker;
    ~StopAtEnd()
    {
        zorvak::GetCertState::getInstance()->setShutdown(true);
        worker.stop();
    }
};

/// The process-wide state as the next test's agent finds it: no job, not connected.
inline void resetAgentState()
{
    zorvak::GetCertJob job;
    while (zorvak::GetCertState::getInstance()->getFirstJob(job))
        zorvak::GetCertState::getInstance()->removeJob(job);
    zorvak::GetCertState::getInstance()->setConnectionState(false);
}

/// Polls `pred` until it holds or `limit` has passed; its last answer.
template <class Pred>
bool waitFor(Pred pred, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

} // namespace agent_test
