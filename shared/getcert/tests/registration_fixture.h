// A private machine set up for the registration exchange: the card CA in the trusted roots, the
// environment (DEV) with its request-signing key supplied as a file, the service's address, and the
// registration service on loopback.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy_fixture.h"
#include "testbed/pki/pki.h"
#include "testbed/services/registration_service.h"
#include "win/errors.h"
#include "win/registry.h"
#include "win/testing/scard_faults.h"
#include "win/wincrypt.h"
#include "zorvak/gc_log.h"

namespace regtest {

namespace pki = testbed::pki;
using testbed::services::RegistrationScript;
using testbed::services::RegistrationService;

// Also the expected container name, which exchange_tests.cpp spells out as a literal; the two must
// change together.
inline constexpr const char* kCardId = "400000000039";
// The owner named in the card's certificate. The USERID test replies with a number one higher to
// stand for another user.
inline constexpr const char* kUserId = "5000000000001";

/// Keys, the card CA and the service, made once per test program.
struct World {
    pki::Key caKey = pki::Key::generateRsa(2048);
    pki::Key cardKey = pki::Key::generateRsa(2048);
    pki::Key environmentKey = pki::Key::generateRsa(1024);
    pki::Certificate ca;
    std::string folder;
    std::string environmentKeyFile;
    // Held by pointer because it is built from the CA certificate, which the constructor body has
    // to issue first.
    std::unique_ptr<RegistrationService> service;

    World()
    {
        pki::CertSpec spec;
        spec.commonName = "Zorvak Test Card CA 2048";
        spec.ca = true;
        spec.pathLength = 1;
        spec.cardIdInSubject = false;
        spec.zorInfo = pki::ZorInfo{pki::ownerAlgoParam('V', '2', 'C', '1', "ZORVAK TEST ROOT"), "ZORVAKCA2048",
                                    "ZORVAKCA2048"};
        // Ten years in seconds, 315360000, against 31536000 for a card certificate by default, so
        // the CA outlasts what it signs.
        spec.notAfter = 10LL * 365 * 86400;
        // No issuer is passed, unlike for the card's certificate: the CA is signed with its own
        // key.
        ca = pki::issue(spec, caKey);
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a literal.
        char pattern[] = "/tmp/zorvak-getcert-XXXXXX";
        folder = ::mkdtemp(pattern);
        environmentKeyFile = folder + "/IDR_RC_DEV_KEY.pem";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before anything reads it.
        std::ofstream(environmentKeyFile) << environmentKey.privatePem();
        service = std::make_unique<RegistrationService>(ca, caKey, std::vector<pki::Key>{environmentKey},
                                                        folder + "/service");
    }

    /// The card's certificate as the service issues it.
    pki::Bytes cardCertificate(const std::string& cardId = kCardId, std::int64_t notAfter = 365 * 86400,
                               std::int64_t serial = 0) const
    {
        // The key is cardKey whatever card id is asked for, so certificates for two cards differ
        // in id and serial but not in key. Tests that look for a particular certificate pass their
        // own serial.
        pki::CertSpec spec;
        spec.commonName = "Card Holder";
        spec.keyUsage = "digitalSignature,nonRepudiation,keyEncipherment";
        spec.extendedKeyUsages = {pki::kOidClientAuth};
        spec.zorInfo = pki::ZorInfo{pki::ownerAlgoParam('V', '2', 'U', '1', kUserId), "ZORVAKCA2048", kUserId};
        spec.contractType = "ZORVAK-TEST";
        spec.cardId = cardId;
        spec.notAfter = notAfter;
        spec.serial = serial;
        return pki::issue(spec, cardKey, &ca, &caKey).der();
    }
};

// Built on first use and then shared, because generating the RSA keys is slow. The service's
// request list and script therefore carry over between tests: SetUp installs a fresh script, and
// tests compare request counts or take the last request.
inline World& world()
{
    static World w;
    return w;
}

/// Lines logged through a GcLogHandler.
struct LogLines {
    std::mutex lock;
    std::string text;
    // The handler holds this object's address, so the object must stay where it is; the mutex
    // member already rules out copying.
    GcLogHandler handler{&LogLines::callback, this};
    // Static so that it fits a plain function pointer; the object comes back through self. Each
    // line is stored with its level in front, such as "3 text".
    static void callback(void* self, const char* line, int level)
    {
        auto* l = static_cast<LogLines*>(self);
        std::lock_guard guard(l->lock);
        l->text += std::to_string(level) + " " + line + "\n";
    }
    bool contains(const std::string& part)
    {
        // Takes the same lock as the callback, so a search cannot meet a half-appended line.
        std::lock_guard guard(lock);
        return text.find(part) != std::string::npos;
    }
};

// Returns void because ASSERT_EQ needs it. A failed assertion leaves just this helper; the calling
// test is marked failed but runs on.
inline void setString(win::HKEY root, const std::string& path, const char* name, const std::string& value)
{
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, win::KEY_SET_VALUE, nullptr, &key, nullptr), 0);
    // The size counts the terminator, so an empty value is still written as one byte.
    ASSERT_EQ(win::RegSetValueExA(key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                                  static_cast<win::DWORD>(value.size() + 1)),
              0);
    win::RegCloseKey(key);
}

inline void setDword(win::HKEY root, const std::string& path, const char* name, win::DWORD value)
{
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, win::KEY_SET_VALUE, nullptr, &key, nullptr), 0);
    ASSERT_EQ(win::RegSetValueExA(key, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), 4), 0);
    win::RegCloseKey(key);
}

/// A host path as the registry holds it ("Z:\" is the host's "/").
inline std::string windowsPath(const std::string& host)
{
    // For example "/tmp/a.pem" becomes "Z:\tmp\a.pem".
    std::string path = "Z:" + host;
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

inline void addToStore(win::DWORD location, const char* name, const pki::Bytes& der)
{
    win::HCERTSTORE store = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, win::X509_ASN_ENCODING, 0, location, name);
    ASSERT_NE(store, nullptr);
    // Replacing applies to a certificate with the same issuer and serial number. That lets SetUp
    // add the CA again and again, while copies with different serials stand side by side.
    ASSERT_TRUE(win::CertAddEncodedCertificateToStore(store, win::X509_ASN_ENCODING, der.data(),
                                                      static_cast<win::DWORD>(der.size()),
                                                      win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    win::CertCloseStore(store, 0);
}

/// A smart-card service with readers and no card in them: the request's reader items without a
/// service of the machine's own. Faults put in front of it stand for a service that fails.
class ListedReaders : public win::scard::Backend {
public:
    /// The readers' names, in the order the service lists them.
    std::vector<std::string> names{"Zorvak Test Reader 00 00"};

    using NativeResult = win::scard::NativeResult;
    NativeResult establishContext(std::uint64_t, std::uint64_t& context) override
    {
        // The value has no meaning of its own: the other methods here ignore the context they are
        // given.
        context = 0x5C;
        return 0;
    }
    NativeResult releaseContext(std::uint64_t) override { return 0; }
    NativeResult isValidContext(std::uint64_t) override { return 0; }
    NativeResult cancel(std::uint64_t) override { return 0; }
    NativeResult listReaders(std::uint64_t, std::string& readers) override
    {
        // Built as a multi-string: each name ends in a zero character and one more closes the
        // list.
        readers.clear();
        for (const std::string& name : names)
            readers += name + '\0';
        readers += '\0';
        return 0;
    }
    NativeResult getStatusChange(std::uint64_t, std::uint32_t, std::vector<win::scard::NativeReaderState>&) override
    {
        // Answers at once with an error and leaves the reader states untouched, so a caller does
        // not wait for a card.
        return noCard();
    }
    NativeResult connect(std::uint64_t, const std::string&, std::uint64_t, std::uint64_t, std::uint64_t&,
                         std::uint64_t&) override
    {
        return noCard();
    }
    NativeResult reconnect(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t&) override
    {
        return noCard();
    }
    NativeResult disconnect(std::uint64_t, std::uint64_t) override { return noCard(); }
    NativeResult beginTransaction(std::uint64_t) override { return noCard(); }
    NativeResult endTransaction(std::uint64_t, std::uint64_t) override { return noCard(); }
    NativeResult status(std::uint64_t, win::scard::NativeCardStatus&) override { return noCard(); }
    NativeResult transmit(std::uint64_t, std::uint64_t, const win::BYTE*, std::size_t, std::size_t,
                          std::vector<win::BYTE>&) override
    {
        return noCard();
    }
    NativeResult control(std::uint64_t, std::uint64_t, const win::BYTE*, std::size_t, std::size_t,
                         std::vector<win::BYTE>&) override
    {
        return noCard();
    }
    NativeResult getAttrib(std::uint64_t, std::uint64_t, std::vector<win::BYTE>&) override { return noCard(); }

private:
    // The one answer of all the calls that would need a card, as the Windows code cast to the
    // backend's result type.
    static NativeResult noCard() { return static_cast<NativeResult>(win::SCARD_E_NO_SMARTCARD); }
};

// Base of the exchange tests: on top of the proxy fixture it installs the readers and writes the
// trust, registry and service settings an exchange needs. Tests then change just what they are
// about.
class RegistrationTest : public proxytest::ProxyMachineTest {
protected:
    /// The smart-card service of the test's process, and faults in front of it.
    ListedReaders m_readers;
    // Must be declared after m_readers: it is built on that object and, with members destroyed in
    // reverse order, goes away before it.
    win::scard::testing::ScopedFaults m_scardFaults{m_readers};

    void SetUp() override
    {
        // The base fixture is set up first, ahead of the store and registry writes below.
        ProxyMachineTest::SetUp();
        World& w = world();
        // The card CA goes into the machine's ROOT store, while the tests put card certificates in
        // the user's MY store.
        addToStore(win::CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT", w.ca.der());
        setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "system", "DEV");
        // The entry holds the path of the key file, not the key, and in Windows form.
        setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "IDR_RC_DEV_KEY", windowsPath(w.environmentKeyFile));
        setString(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN\\GetCertificate\\DEV", "URI", w.service->url());
        RegistrationScript script;
        // The default reply carries a newly issued certificate for kCardId. Setting it here also
        // clears whatever script the previous test left in the shared service.
        script.userCertificate = [](const testbed::services::RegistrationRequest&) { return world().cardCertificate(); };
        w.service->setScript(script);
    }
};

} // namespace regtest
