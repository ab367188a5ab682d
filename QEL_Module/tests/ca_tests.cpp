// The CA certificates TLS trusts: found in the stores and proved by pinned keys when the
// installation names no CA file, or the installation's file in DER or PEM.
#include <cstdio>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "qel_fixture.h"
#include "testbed/services/squid.h"
#include "win/wincrypt.h"

namespace qeltest {
namespace {

// Runs whole sessions against a local document server and checks which CA certificates make the
// call succeed. The fixture selects the dev settings and starts the server; the tests then change
// the certificate store, the pinned keys, the CA file or the proxy password, and compare the
// result and error code of each call. Settings are written before readySession, so that the new
// session works with them. Store entries and settings stay from one case to the next within a
// test, so the order of the cases matters.
std::string keyHash(const pki::Certificate& c)
{
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(c.get());
    unsigned char hash[SHA_DIGEST_LENGTH];
    SHA1(key->data, static_cast<size_t>(key->length), hash);
    // 20 hash bytes give 40 digits, and the terminator makes 41.
    char hex[41];
    // Each round writes two digits and a terminator, which the next round overwrites; the last one
    // ends the string.
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", hash[i]); // compared without regard to case
    return hex;
}

// A failed ASSERT leaves only this helper, not the test that called it. Replacing an existing
// entry lets several cases add the same certificate.
void addToStore(const char* store, const pki::Certificate& c)
{
    win::HCERTSTORE s = win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, win::X509_ASN_ENCODING, 0,
                                           win::CERT_SYSTEM_STORE_CURRENT_USER, store);
    ASSERT_NE(s, nullptr);
    auto der = c.der();
    ASSERT_TRUE(win::CertAddEncodedCertificateToStore(s, win::X509_ASN_ENCODING, der.data(),
                                                      static_cast<win::DWORD>(der.size()),
                                                      win::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    win::CertCloseStore(s, 0);
}

class CaSelectionTest : public QelTest {
protected:
    void SetUp() override
    {
        // The base goes first, because the server below is built from its keys and certificate.
        QelTest::SetUp();
        // The development environment: its root CA's name and pins are settings.
        ZOR_Utl_RegDeleteValue(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module\\prod", "CACertificateFile");
        setMachineText("Software\\Zorvak\\KRN", "System", "dev");
        setMachineText(kModuleKey, "DevRootCaName", "Zorvak Document Test CA");
        server = std::make_unique<DocumentServer>(keys.server.get(), serverCert.get(), DocumentServerOptions {});
        setMachineText("Software\\Zorvak\\QEL_Module\\dev", "eBankingRequestUrl", server->url());
    }
    // As a member of the derived class it is destroyed before the base's members, whose key and
    // certificate it was given as plain pointers.
    std::unique_ptr<DocumentServer> server;
};

TEST_F(CaSelectionTest, StoreCertificatesWithPinnedKeysAreTrusted)
{
    // A CA whose name only begins with the wanted one is not taken for it.
    pki::CertSpec longer;
    longer.commonName = "Zorvak Document Test CA Two";
    longer.ca = true;
    longer.cardIdInSubject = false;
    pki::Certificate decoy = pki::issue(longer, keys.server);
    // Stays in the store for the whole test, so the first case fails although a CA with a similar
    // name is present.
    addToStore("CA", decoy);
    struct Case {
        const char* label;
        bool inStore;
        std::string pins;
        int result;
        int code;
    } const cases[] = {
        {"not in the store", false, keyHash(ca), 0, -2104},
        {"pinned", true, "0000000000000000000000000000000000000000;" + keyHash(ca), 1, 0},
        {"key not pinned", true, keyHash(decoy), 0, -2100},
    };
    // The case without the CA has to run first, as nothing takes the CA out of the store again.
    // The second case finds the right pin in second place of a list separated by semicolons; the
    // third has the right name in the store but only the decoy's key pinned.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.inStore)
            addToStore("CA", ca);
        setMachineText("Software\\Zorvak\\QEL_Module\\dev", "PinnedCaKeys", c.pins);
        QEL_SESSION s = readySession();
        EXPECT_EQ(qel_call(s), c.result);
        EXPECT_EQ(qel_getLastErrorCode(s), c.code) << qel_getLastErrorMessage(s);
        qel_endSession(s);
    }
    // Only the pinned case may reach the server, so the two refused calls must leave no exchange
    // behind.
    EXPECT_EQ(server->exchanges().size(), 1u);
    for (const auto& e : fs::directory_iterator(work))
        ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(CaSelectionTest, TheInstallationsCaFileInDerOrPem)
{
    // Leaves the dev settings of SetUp for prod, where the CA comes from a file, so the server's
    // address has to be set again under prod.
    ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "System", "prod");
    setMachineText("Software\\Zorvak\\QEL_Module\\prod", "eBankingRequestUrl", server->url());
    auto der = ca.der();
    writeAll(root / "ca.der", std::string(der.begin(), der.end()));
    // A CA with a key and name of its own choosing here, but not the issuer of the server's
    // certificate: the file can be read, and the call still has to fail.
    writeAll(root / "other.pem", pki::issue([] {
                                     pki::CertSpec o;
                                     o.commonName = "Other CA";
                                     o.ca = true;
                                     o.cardIdInSubject = false;
                                     return o;
                                 }(), keys.server).pem());
    struct Case {
        const char* label;
        fs::path file;
        int result;
        int code;
    } const cases[] = {
        {"DER", root / "ca.der", 1, 0},
        {"PEM", root / "ca.pem", 1, 0},
        {"a CA that did not issue the server's certificate", root / "other.pem", 0, -2260},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        setMachineText("Software\\Zorvak\\QEL_Module\\prod", "CACertificateFile", c.file.string());
        QEL_SESSION s = readySession();
        EXPECT_EQ(qel_call(s), c.result);
        EXPECT_EQ(qel_getLastErrorCode(s), c.code) << qel_getLastErrorMessage(s);
        qel_endSession(s);
    }
}

TEST_F(CaSelectionTest, ARegistryProxyWithAStoredPasswordThatDoesNotFit)
{
    if (!testbed::services::Squid::available())
        GTEST_SKIP() << "squid is not installed";
    addToStore("CA", ca);
    // The server's CA is stored and pinned, so that a failure in this test comes from the proxy
    // settings and not from trust.
    setMachineText("Software\\Zorvak\\QEL_Module\\dev", "PinnedCaKeys", keyHash(ca));
    testbed::services::Squid squid(testbed::services::SquidOptions {});
    setMachineText(kModuleKey, "Proxy_URL", squid.address());
    struct Case {
        const char* label;
        const char* stored; // null: no password
        int result;
        int code;
    } const cases[] = {
        {"no user and no password", nullptr, 1, 0},
        {"a password made elsewhere", "QUJDREVGR0hJSktMTU5PUA==", 0, -2197},
        {"not base64", "%%%%", 0, -2197},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the value of the case before, since a null entry stands for no stored password
        // at all.
        ZOR_Utl_RegDeleteValue(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "Proxy_NTLM_Password");
        if (c.stored)
            setMachineText(kModuleKey, "Proxy_NTLM_Password", c.stored);
        // The server's counter runs on through all the cases, so only the difference shows whether
        // this call got through. With a password that cannot be used, the call must fail before a
        // request arrives.
        int before = server->requests();
        QEL_SESSION s = readySession();
        EXPECT_EQ(qel_call(s), c.result);
        EXPECT_EQ(qel_getLastErrorCode(s), c.code) << qel_getLastErrorMessage(s);
        EXPECT_EQ(server->requests() > before, c.result == 1);
        qel_endSession(s);
    }
    // Shows that the successful call went through the proxy; a direct connection would pass the
    // checks above as well.
    EXPECT_NE(squid.accessLog().find("CONNECT localhost:"), std::string::npos) << squid.accessLog();
}

} // namespace
} // namespace qeltest
