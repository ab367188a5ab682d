// The eID operations end to end: the built host, started under a fake browser, answers every
// eID data and certificate operation from an eID-like SoftHSM2 token, and the middleware version
// from the module's version block and the machine's Uninstall entries.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eid_fixture.h"
#include "host_runner.h"
#include "utilities.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

using namespace eid_test;
using nlohmann::json;

namespace {

// Settings, token and script are put in place first; each ask() then starts a new host, so a test
// can change the machine between two questions and no state inside a host carries over.
class EidHostTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        // A development machine accepts a browser the package manager did not install.
        vumo_test::setSuiteString("system", "DEV");
        chrome = vumo_test::installFakeBrowser(machineRootPath() / "browser", "chrome");
    }

    // Sends one framed request, reads the output to its end and waits for the exit. The four bytes
    // before the JSON are the length prefix of the browser's native messaging and are cut off.
    // Everything after them must be a single JSON value: a second reply behind the first would
    // make the parse throw.
    json ask(const std::string& method)
    {
        vumo_test::HostProcess host({chrome.string(), vumo_test::hostProgram().string()});
        host.write(vumo_test::frame(json{{"method", method}}.dump()));
        const std::string reply = host.readAll();
        EXPECT_EQ(host.wait(), 0);
        EXPECT_GE(reply.size(), 4u);
        return json::parse(reply.substr(4));
    }

    // The expected text for operations that answer with the file's bytes as they are; pemFile
    // serves those that answer in PEM.
    static std::string base64File(const std::filesystem::path& path)
    {
        const Bytes b = readFile(path);
        return utilities::base64Encode(b.data(), b.size());
    }
    static std::string pemFile(const std::filesystem::path& path)
    {
        const Bytes b = readFile(path);
        return utilities::convertDerToPem(b.data(), b.size());
    }

    std::filesystem::path chrome;
};

// The expected files and certificates are read from the token's directory and not written down
// here, so they follow whatever the tool generated for this run.
TEST_F(EidHostTest, EveryDataAndCertificateOperationAnswersFromTheToken)
{
    const auto token = machineRootPath() / "token";
    makeToken(token, "rsa", true);
    useModule(softhsmModule());
    vumo_test::setSuiteString("LogDir", "C:\\Logs\\");
    vumo_test::setSuiteDword("LogLevel", 2); // trace: everything the host logs
    const auto logs = machineRootPath() / "drive_c" / "Logs";
    std::filesystem::create_directories(logs);

    const json identity = ask("getBeidCardOwnerId");
    ASSERT_EQ(identity["error_code"], 0) << identity.dump();
    const json& id = identity["response"];
    // Eighteen keys with the optional fields; IdentityWithoutOptionalFieldsHasFourteenKeys expects
    // fourteen, so four keys depend on the flag given to makeToken.
    EXPECT_EQ(id.size(), 18u) << id.dump();
    EXPECT_EQ(id["card_number"], "592123456789");
    EXPECT_EQ(id["national_number"], "85073003328");
    // The escapes are the UTF-8 bytes of è. The g that follows is no hex digit, so \xA8 ends where
    // it should.
    EXPECT_EQ(id["location_birth"], "Li\xC3\xA8ge");
    // An empty value keeps its key in the reply.
    EXPECT_EQ(id["noble_condition"], "");
    EXPECT_EQ(id["date_and_country_of_protection"], "01.01.2025 BE");

    const json address = ask("getBeidCardOwnerAddress");
    EXPECT_EQ(address, (json{{"error_code", 0},
                             {"response",
                              {{"street_and_number", "Rue de la Loi 16"}, {"zip_code", "1000"}, {"municipality", "Bruxelles"}}}}));

    const json files = ask("getBeidCardFiles");
    ASSERT_EQ(files["error_code"], 0);
    EXPECT_EQ(files["response"]["id"], base64File(token / "identity.bin"));
    EXPECT_EQ(files["response"]["address"], base64File(token / "address.bin"));
    EXPECT_EQ(files["response"]["photo"], base64File(token / "photo.bin"));
    // The one certificate among the files comes as PEM, while the other three compared here are
    // base64 of the raw file.
    EXPECT_EQ(files["response"]["rrn_certificate"], pemFile(token / "rrn.der"));
    // Four of the six keys are compared by content above; the count notices when a key is lost or
    // added.
    EXPECT_EQ(files["response"].size(), 6u);

    const json all = ask("getBeidCardCertificates");
    EXPECT_EQ(all, (json{{"error_code", 0},
                         {"response",
                          {{"authentication", base64File(token / "authentication.der")},
                           {"signature", base64File(token / "signature.der")},
                           {"ca", base64File(token / "ca.der")}}}}));

    // The single certificates are base64 of the DER. The two chains are PEM, the card holder's
    // certificate first and the CA after it, and they leave the root out.
    const std::pair<const char*, std::string> single[] = {
        {"getBeidCardRootCACertificate", base64File(token / "root.der")},
        {"getBeidCardCitizenCACertificate", base64File(token / "ca.der")},
        {"getBeidCardAuthenticationCertificate", base64File(token / "authentication.der")},
        {"getBeidCardSignatureCertificate", base64File(token / "signature.der")},
        {"getBeidCardAuthenticationCertificateChain", pemFile(token / "authentication.der") + pemFile(token / "ca.der")},
        {"getBeidCardSignatureCertificateChain", pemFile(token / "signature.der") + pemFile(token / "ca.der")},
    };
    for (const auto& [method, expected] : single)
        EXPECT_EQ(ask(method), (json{{"error_code", 0}, {"response", expected}})) << method;

    // The token's PINs stay in the tool's private file: not in its output, not in a host log.
    EXPECT_EQ(std::filesystem::status(token / "pins").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Collects all the text in which no PIN may turn up: the host logs first, then the tool's
    // output.
    std::string seen;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs))
        if (entry.is_regular_file()) {
            const Bytes b = readFile(entry.path());
            seen.append(b.begin(), b.end());
        }
    // Shows that the logs were found and hold trace lines. Without this check an empty log
    // directory would let the PIN search below pass for nothing.
    EXPECT_NE(seen.find("Leaving EidCertificatesHandler::retrieveCertificateChainJSON"), std::string::npos);
    const Bytes output = readFile(token / "tool.out");
    seen.append(output.begin(), output.end());
    const Bytes pins = readFile(token / "pins");
    std::istringstream lines(std::string(pins.begin(), pins.end()));
    for (std::string line; std::getline(lines, line);) {
        // Takes what follows the equals sign. A line without one gives npos, and npos + 1 is 0, so
        // the whole line would count as the PIN and meet the length check.
        const std::string pin = line.substr(line.find('=') + 1);
        ASSERT_EQ(pin.size(), 16u); // long enough not to turn up among the log's numbers by chance
        // The message shows only the part before the equals sign, so a failure does not print the
        // PIN itself.
        EXPECT_EQ(seen.find(pin), std::string::npos) << line.substr(0, line.find('='));
    }
}

TEST_F(EidHostTest, IdentityWithoutOptionalFieldsHasFourteenKeys)
{
    makeToken(machineRootPath() / "token", "rsa", false);
    useModule(softhsmModule());
    const json identity = ask("getBeidCardOwnerId");
    ASSERT_EQ(identity["error_code"], 0);
    EXPECT_EQ(identity["response"].size(), 14u) << identity.dump();
    EXPECT_FALSE(identity["response"].contains("special_status"));
}

// `reply` is compared with the host's whole answer, so a key besides error_code would fail the
// case.
struct FailureCase {
    const char* name;
    std::vector<std::string> script; // empty: the module setting names a missing file
    const char* method;
    json reply;
};

// GoogleTest finds this through argument-dependent lookup and uses it wherever it prints the
// parameter; otherwise it would dump the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class EidHostFailureTest : public EidHostTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EidHostFailureTest, ReplyCarriesTheCodeAlone)
{
    const FailureCase& c = GetParam();
    if (c.script.empty()) {
        useModule("/nonexistent/eid/module.so");
    } else {
        useScript(machineRootPath() / "script", c.script);
        useModule(scriptedModule());
    }
    EXPECT_EQ(ask(c.method), c.reply);
}

// The missing module gives -60 for the card data and for the version query alike. With a module
// that loads, the code depends on how far the request gets: no slot is -6, a card with a foreign
// ATR is -14, and a certificate that is not found is -1.
std::vector<FailureCase> failureCases()
{
    return {
        {"ModuleMissing", {}, "getBeidCardOwnerId", {{"error_code", -60}}},
        {"ModuleMissingVersion", {}, "getBeidVersion", {{"error_code", -60}}},
        {"NoReader", {"slots 0"}, "getBeidCardCertificates", json{{"error_code", -6}}},
        {"NoEidCard", {"atr 3BE200FFC11031FE55C8029C"}, "getBeidCardOwnerAddress", json{{"error_code", -14}}},
        // The scripted token holds no files or certificates.
        {"NoCertificate", {"slots 1"}, "getBeidCardRootCACertificate", json{{"error_code", -1}}},
    };
}

// The case name becomes part of the test's name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EidHostFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes to the 64-bit view of the registry. A null `version` leaves DisplayVersion out
// altogether, which differs from storing an empty one. The ASSERT needs a void function and leaves
// only this helper, so the calling test goes on after a failure.
void setUninstallEntry(const std::string& subkey, const std::string& name, const char* version)
{
    const std::string path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + subkey;
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS | win::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              0);
    // The size of a REG_SZ value includes the terminating zero, hence the + 1 here and below:
    // "9.9" is stored as 4 bytes.
    win::RegSetValueExA(key, "DisplayName", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(name.c_str()),
                        static_cast<win::DWORD>(name.size() + 1));
    if (version)
        win::RegSetValueExA(key, "DisplayVersion", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(version),
                            static_cast<win::DWORD>(std::strlen(version) + 1));
    win::RegCloseKey(key);
}

// Asks twice on the same machine: without Uninstall entries the two DLL versions are already there
// but the code is -1, and with matching entries it becomes 0.
TEST_F(EidHostTest, MiddlewareVersionFromTheLibraryAndTheUninstallEntries)
{
    useScript(machineRootPath() / "script", {});
    useModule(scriptedModule());
    // Compared letter for letter with the host's reply, so the spelling here has to stay the same
    // as the host's.
    const std::string unknown = "Unknown. Is Beid Middlewware installed?";
    EXPECT_EQ(ask("getBeidVersion"), (json{{"error_code", -1},
                                           {"response",
                                            {{"dll_file_version", "5.1.3.4812"},
                                             {"dll_product_version", "5.1.3"},
                                             {"middleware_display_name", unknown},
                                             {"middleware_display_version", unknown}}}}));
    // The name comes from the first entry that names the middleware, the version from the
    // first such entry that has one.
    setUninstallEntry("A-Other", "Some other program", "9.9");
    // This entry supplies the name but has no version, so the version is taken from C-Second
    // although that entry's name is not used. The 9.9 of A-Other must not appear, even though it
    // is the first version stored.
    setUninstallEntry("B-First", "Belgium e-ID middleware 5.1.3", nullptr);
    setUninstallEntry("C-Second", "The Belgium e-ID middleware", "5.1.3.4812");
    EXPECT_EQ(ask("getBeidVersion"), (json{{"error_code", 0},
                                           {"response",
                                            {{"dll_file_version", "5.1.3.4812"},
                                             {"dll_product_version", "5.1.3"},
                                             {"middleware_display_name", "Belgium e-ID middleware 5.1.3"},
                                             {"middleware_display_version", "5.1.3.4812"}}}}));
}

// Having no card is an answer and not a failure: the code is 0 and the response is false.
TEST_F(EidHostTest, NoEidCardInAnyReaderIsFalse)
{
    // No smart-card service reachable from this private machine: no reader, no eID card.
    EXPECT_EQ(ask("isBeidCardAvailable"), (json{{"error_code", 0}, {"response", false}}));
}

} // namespace
