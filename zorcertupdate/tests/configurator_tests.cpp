#include <gtest/gtest.h>

#include <fstream>

#include "agent_test_support.h"
#include "win/testing/private_machine.h"
#include "zorcertupdate/getcert_configurator.h"

using namespace agent_test;
using zorvak::GetCertConfigurator;
namespace pki = testbed::pki;

namespace {

class AgentSettings : public win::testing::MachineTest {
protected:
    void SetUp() override { keyFiles(); }
    void TearDown() override { GetCertConfigurator::destroyInstance(); }

    /// The installation's request-signing key files, named in the suite's settings.
    static void keyFiles()
    {
        const std::filesystem::path folder = win::hostPath("C:\\ProgramData\\Zorvak\\keys");
        std::filesystem::create_directories(folder);
        for (const char* env : {"DEV", "ACC", "BETA", "PROD"}) {
            const std::string name = std::string("IDR_RC_") + env + "_KEY";
            std::ofstream(folder / (name + ".pem")) << "-----BEGIN PRIVATE KEY-----\n" << env << "\n";
            setText(win::HKEY_LOCAL_MACHINE, zorvak::SUITE_KEY, name.c_str(), win::windowsPath(folder / (name + ".pem")));
        }
    }

    /// The machine values of one environment's registration settings, where the installation
    /// writes them.
    static void machineValues(const std::string& environment, bool withCheckFrequency, const char* uri)
    {
        const std::string key = "Software\\Zorvak\\KRN\\GetCertificate\\" + environment;
        setDword(win::HKEY_LOCAL_MACHINE, zorvak::SUITE_KEY, "LogLevel", 2);
        setDword(win::HKEY_LOCAL_MACHINE, key, "nb_days_bef_exp", 30);
        if (withCheckFrequency)
            setDword(win::HKEY_LOCAL_MACHINE, key, "check_freq", 24);
        if (uri != nullptr)
            setText(win::HKEY_LOCAL_MACHINE, key, "URI", uri);
    }
};

struct Case {
    const char* what;
    const char* system;    // nullptr: no value
    const char* valuesOf;  // the environment whose machine key holds the values
    bool checkFrequency;
    const char* uri;       // nullptr: no value
    bool valid;
    const char* environment;
    const char* keyOf;     // nullptr: no key
    std::vector<std::string> caNames;
};

const std::vector<std::string> kProdNames = {"/C=BE/L=ZORVAK/O=CA/CN=Zorvak Certification Authority",
                                             "/C=BE/L=Zorvak/O=CA/CN=Zorvak Certification Authority Root"};
const std::vector<std::string> kAccNames = {"/C=BE/L=ROVIDEZORO/O=CA/CN=Zorvak Certification Authority",
                                            "/C=BE/L=ZorvakAcc/O=CA/CN=Zorvak Acc Certification Authority Root"};

TEST_F(AgentSettings, EnvironmentSelectsAddressKeyAndCaNamesEachInItsOwnWay)
{
    const Case cases[] = {
        {"no system value", nullptr, "prod", true, "https://crs.example/prod", true, "prod", "PROD", kProdNames},
        {"lower-case acc", "acc", "acc", true, "https://crs.example/acc", true, "acc", "ACC", kAccNames},
        {"production: prefix key, no CA names", "production", "production", true, "https://crs.example/p", true,
         "production", "PROD", {}},
        {"too short for a prefix", "pr", "pr", true, "https://x", true, "pr", nullptr, {}},
        {"values under another environment", "acc", "prod", true, "https://crs.example/prod", false, "", "ACC", {}},
        {"check_freq missing", "dev", "dev", false, "https://crs.example/dev", false, "", "DEV", {}},
        {"URI holding an empty text", "beta", "beta", true, "", true, "beta", "BETA",
         {"/C=BE/L=ROVIDEZORO/O=CA/CN=Zorvak Certification Authority",
          "/C=BE/L=Zorvak/O=CA/CN=Zorvak Beta Certification Authority Root"}},
        {"URI missing", "prod", "prod", true, nullptr, false, "", "PROD", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak");
        keyFiles();
        if (c.system != nullptr)
            setText(win::HKEY_LOCAL_MACHINE, zorvak::SUITE_KEY, "system", c.system);
        machineValues(c.valuesOf, c.checkFrequency, c.uri);
        GetCertConfigurator::destroyInstance();
        ::testing::internal::CaptureStderr();
        GetCertConfigurator* settings = GetCertConfigurator::getInstance();
        const std::string debugOutput = ::testing::internal::GetCapturedStderr();

        std::string system = "<unset>", url = "<unset>";
        EXPECT_EQ(settings->getSystem(system), c.valid);
        EXPECT_EQ(settings->getURL(ZorvakCertificate(), url), c.valid);
        if (c.valid) {
            EXPECT_EQ(system, c.environment);
            EXPECT_EQ(url, c.uri);
        }
        std::vector<std::uint8_t> key;
        EXPECT_EQ(settings->getEnvironmentKey(key), c.keyOf != nullptr);
        if (c.keyOf != nullptr)
            EXPECT_NE(std::string(key.begin(), key.end()).find(std::string("\n") + c.keyOf + "\n"), std::string::npos);
        std::vector<std::string> names{"stale"};
        EXPECT_EQ(settings->getCADNs(names), !c.caNames.empty());
        EXPECT_EQ(names, c.caNames);
        if (!c.checkFrequency)
            EXPECT_NE(debugOutput.find("Could Not read HKEY_LOCAL_MACHINE check_freq KRN"), std::string::npos);
        if (c.uri == nullptr)
            EXPECT_NE(debugOutput.find("Could Not read HKEY_LOCAL_MACHINE URI KRN"), std::string::npos);
    }
}

TEST_F(AgentSettings, AddressOfA4096BitCaEndsWith2)
{
    setText(win::HKEY_LOCAL_MACHINE, zorvak::SUITE_KEY, "system", "prod");
    machineValues("prod", true, "https://crs.example/GetCert");
    struct KeyCase {
        int bits;
        const char* url;
    };
    for (const KeyCase& k : {KeyCase{4096, "https://crs.example/GetCert2"}, KeyCase{2048, "https://crs.example/GetCert"}}) {
        pki::Key key = pki::Key::generateRsa(k.bits);
        pki::CertSpec fields;
        fields.commonName = "Zorvak Certification Authority";
        fields.ca = true;
        std::string url;
        ASSERT_TRUE(GetCertConfigurator::getInstance()->getURL(wrap(pki::issue(fields, key)), url));
        EXPECT_EQ(url, k.url);
    }
}

} // namespace
