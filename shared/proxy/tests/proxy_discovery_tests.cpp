// Proxy discovery from the settings where the browser and WinHTTP keep them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "proxy_fixture.h"
#include "win/machine.h"
#include "zorvak/proxy.h"

namespace {

using namespace proxytest;

// Checks which proxies are found for a URL under different user, machine and suite settings. Most
// tests write settings through the fixture, offer scripts from a local HTTP server or the private
// machine's disk, and call discover, which turns the C record and message into a Found. The
// settings and files persist between look-ups within a test, so the order of writes, removals and
// look-ups matters. The tests for the second URL form and for the browser options call the library
// directly.
struct Found {
    int result = -1;
    std::vector<std::string> entries;
    int count = 0;
    int size = 0;
    std::string message;
};

// Wraps one look-up and takes care of its memory. The list and the message are copied first, since
// the record is released with ProxyRecord_Free and the message separately with free.
Found discover(const char* url, const char* scheme)
{
    Found f;
    ProxyRecord record{};
    char* message = nullptr;
    f.result = GetProxyUrlEx(url, scheme, "GC_Https", &record, &message);
    f.entries = entriesOf(record.list);
    f.count = record.count;
    f.size = record.size;
    f.message = message ? message : "";
    std::free(message);
    ProxyRecord_Free(&record);
    return f;
}

// Stores a script on the private machine's drive C and returns the file URL for it, ready to be
// used as the script address in the user settings. An earlier script of the same name is
// overwritten.
std::string writeScript(const std::string& name, const std::string& body)
{
    std::filesystem::path folder = win::hostPath("C:\\net");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name) << body;
    return "file://C:/net/" + name;
}

class ProxyDiscoveryTest : public ProxyMachineTest {};

TEST_F(ProxyDiscoveryTest, SettingsTable)
{
    testbed::services::HttpFileServer web;
    web.put("/two.pac", "function FindProxyForURL(url, host) { return 'PROXY p1:80; PROXY p2:8080'; }");
    web.put("/direct.pac", "function FindProxyForURL(url, host) { return 'DIRECT'; }");
    // The function body is left unclosed, so this script fails when it is parsed and not when it
    // is called.
    web.put("/broken.pac", "function FindProxyForURL(url, host) { return ; ");
    web.put("/host.pac", "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':1'; }");

    struct Case {
        const char* name;
        // As the rows use it, the first value switches autodetection on, the second is the manual
        // proxy and the last is the script's address.
        UserSettings user;
        std::string machineDefault;
        const char* scheme;
        int result;
        std::vector<std::string> entries;
        std::string message; // beginning of the message; empty: none
    };
    // The scheme picks the part of a per-protocol list: with "http=a:80;https=b:443", https gives
    // b:443, and ftp gives no proxy yet still succeeds. A manual proxy wins over the machine
    // default, and a script wins over the manual proxy, even when it answers DIRECT. Failed
    // autodetection is just a warning and keeps the manual proxy, while a script that cannot be
    // fetched or parsed fails the look-up. The local scripts are written while this table is being
    // built, so they exist before the loop starts.
    const Case cases[] = {
        {"manual", {false, "proxy:8080", "", ""}, "", "https", 1, {"proxy:8080"}, ""},
        {"per protocol, https", {false, "http=a:80;https=b:443", "", ""}, "", "https", 1, {"b:443"}, ""},
        {"per protocol, http", {false, "http=a:80;https=b:443", "", ""}, "", "http", 1, {"a:80"}, ""},
        {"per protocol, absent scheme", {false, "http=a:80;https=b:443", "", ""}, "", "ftp", 1, {}, ""},
        {"per protocol, no scheme", {false, "http=a:80", "", ""}, "", nullptr, 0, {},
         "A not-null value is required for the protocol parameter of GetProxyUrlEx"},
        {"machine default only", {}, "d:8080", "https", 1, {"d:8080"}, ""},
        {"manual replaces the machine default", {false, "m:3128", "", ""}, "d:8080", "https", 1, {"m:3128"}, ""},
        {"autodetect without WPAD keeps the manual proxy", {true, "m:3128", "", ""}, "", "https", 1, {"m:3128"},
         "GetProxy - Warning 0x00002f94 from WinHttpGetProxyForUrl(AutoDetect). Will bypass Proxy."},
        {"script over http", {false, "", "", web.url("/two.pac")}, "", "https", 1, {"p1:80", "p2:8080"}, ""},
        {"script over http sees the host", {false, "", "", web.url("/host.pac")}, "", "https", 1, {"server:1"}, ""},
        {"script over http answers DIRECT", {false, "m:1", "", web.url("/direct.pac")}, "", "https", 1, {}, ""},
        {"script that cannot be downloaded", {false, "", "", web.url("/missing.pac")}, "", "https", 0, {},
         "Error 0x00002f87 from WinHttpGetProxyForUrl"},
        {"script with a syntax error", {false, "", "", web.url("/broken.pac")}, "", "https", 0, {},
         "Error 0x00002f86 from WinHttpGetProxyForUrl"},
        {"local script", {false, "", "", writeScript("local.pac",
                                                     "function FindProxyForURL(u, h) {"
                                                     " return 'PROXY l1:3128; SOCKS s:1080; PROXY l2:3128; DIRECT'; }")},
         "", "https", 1, {"l1:3128", "l2:3128"}, ""},
        {"local script answers DIRECT", {false, "m:1", "", writeScript("direct.pac",
                                                                      "function FindProxyForURL(u, h) { return 'DIRECT'; }")},
         "", "https", 1, {}, ""},
        {"local script that is missing", {false, "", "", "file://C:/net/none.pac"}, "", "https", 0, {},
         "Error 0x00000002 from WinHttpGetProxyForUrl(AutoConfig)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both places are written for every row, also with empty values, so that a row does not
        // inherit the settings of the one before it.
        writeUserSettings(c.user);
        writeMachineDefault(c.machineDefault);
        Found f = discover("https://server:8443/x", c.scheme);
        EXPECT_EQ(f.result, c.result);
        EXPECT_EQ(f.entries, c.entries);
        EXPECT_EQ(f.count, static_cast<int>(c.entries.size()));
        // An empty expectation needs its own branch: as a prefix it would match any message, and
        // an unexpected warning would go unnoticed.
        if (c.message.empty()) {
            EXPECT_EQ(f.message, "");
        } else {
            EXPECT_EQ(f.message.substr(0, c.message.size()), c.message) << f.message;
        }
    }
}

// Without an evaluator that can run, a script's look-up fails with the error of a broken script
// (12166 through WinHTTP, 1003 from the PAC library), and the message for the caller's trace
// says why; a broken script's message stays as it was.
TEST_F(ProxyDiscoveryTest, AMissingEvaluatorIsNamedInTheMessage)
{
    testbed::services::HttpFileServer web;
    web.put("/two.pac", "function FindProxyForURL(url, host) { return 'PROXY p1:80; PROXY p2:8080'; }");
    web.put("/broken.pac", "function FindProxyForURL(url, host) { return ; ");
    const std::string local = writeScript("two.pac", "function FindProxyForURL(u, h) { return 'PROXY l:1'; }");
    const std::string broken = writeScript("broken.pac", "function FindProxyForURL(u, h) { return ; ");
    // Both ways of running a script append this same reason to their own error text, so the rows
    // for HTTP and for a local file share it.
    const std::string missing = " - the proxy-script evaluator zorvak-pac-eval is missing";
    struct Case {
        const char* name;
        std::string scriptUrl;
        // False points the library at a path that does not exist; true leaves the default
        // evaluator in place.
        bool evaluator;
        std::string message;
    } const cases[] = {
        {"script over http", web.url("/two.pac"), false, "Error 0x00002f86 from WinHttpGetProxyForUrl" + missing},
        {"local script", local, false, "Error 0x000003eb from WinHttpGetProxyForUrl(AutoConfig)" + missing},
        {"broken script over http", web.url("/broken.pac"), true, "Error 0x00002f86 from WinHttpGetProxyForUrl"},
        {"broken local script", broken, true, "Error 0x000003eb from WinHttpGetProxyForUrl(AutoConfig)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeUserSettings({false, "", "", c.scriptUrl});
        if (!c.evaluator) {
            setenv("ZORVAK_PAC_EVALUATOR", "/no/such/folder/zorvak-pac-eval", 1);
        }
        Found f = discover("https://server/x", "https");
        // Unset before the checks and before the next row, because the rows with a broken script
        // need an evaluator that runs.
        unsetenv("ZORVAK_PAC_EVALUATOR");
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.entries, std::vector<std::string>{});
        // The whole text is compared, not just its beginning, so a reason wrongly added to a
        // broken script's message would fail the test. The codes in the messages are hexadecimal:
        // 0x2f86 is 12166 and 0x3eb is 1003.
        EXPECT_EQ(f.message, c.message);
    }
}

// Scripts from the network that would hold the caller or the machine: a built-in that works for
// long (out of reach of the engine's own time check) and a value that doubles without end. The
// call returns to its caller at the time limit (a test build shortens it through
// ZORVAK_PAC_TIME_LIMIT_MS), and the next script is evaluated.
TEST_F(ProxyDiscoveryTest, HostileScriptsEndAndTheNextOneWorks)
{
    // Shortens the limit to 1.5 seconds, so the endless join loop does not hold the test for the
    // normal time.
    setenv("ZORVAK_PAC_TIME_LIMIT_MS", "1500", 1);
    testbed::services::HttpFileServer web;
    web.put("/join.pac",
            "function FindProxyForURL(u, h) { var a = new Array(1 << 20); for (;;) a.join('x'); }");
    web.put("/double.pac", "function FindProxyForURL(u, h) { var s = 'x'; for (;;) s += s; }");
    web.put("/two.pac", "function FindProxyForURL(url, host) { return 'PROXY p1:80; PROXY p2:8080'; }");
    // The order of the rows matters: the same ordinary script follows both hostile ones and must
    // give its two proxies again. The endless join ends with 0x2ee2, which is 12002, and the
    // doubling string with 8, so the two endings can be told apart.
    struct Case {
        const char* path;
        int result;
        std::vector<std::string> entries;
        std::string message; // beginning
    } cases[] = {
        {"/join.pac", 0, {}, "Error 0x00002ee2 from WinHttpGetProxyForUrl"},
        {"/two.pac", 1, {"p1:80", "p2:8080"}, ""},
        {"/double.pac", 0, {}, "Error 0x00000008 from WinHttpGetProxyForUrl"},
        {"/two.pac", 1, {"p1:80", "p2:8080"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        writeUserSettings({false, "", "", web.url(c.path)});
        Found f = discover("https://server/x", "https");
        EXPECT_EQ(f.result, c.result);
        EXPECT_EQ(f.entries, c.entries);
        EXPECT_EQ(f.message.substr(0, c.message.size()), c.message) << f.message;
    }
    // The environment belongs to the process, so a value left here would also shorten the limit
    // for tests that run later.
    unsetenv("ZORVAK_PAC_TIME_LIMIT_MS");
}

TEST_F(ProxyDiscoveryTest, ListSizeCountsEveryTerminator)
{
    testbed::services::HttpFileServer web;
    web.put("/two.pac", "function FindProxyForURL(url, host) { return 'PROXY p1:80; PROXY p2:8080'; }");
    writeUserSettings({false, "", "", web.url("/two.pac")});
    Found f = discover("https://server/x", "https");
    ASSERT_EQ(f.result, 1);
    EXPECT_EQ(f.count, 2);
    // "p1:80" takes 5 characters and a terminator, "p2:8080" takes 7 and a terminator, and one
    // more terminator closes the list: 6 + 8 + 1 = 15.
    EXPECT_EQ(f.size, 15);
}

TEST_F(ProxyDiscoveryTest, NoProxyDetectionSkipsWinHttp)
{
    // A manual proxy is configured on purpose: the empty result below then comes from the switch
    // and not from a lack of settings.
    writeUserSettings({false, "proxy:8080", "", ""});
    writeSuiteSwitch("NoProxyDetection", 1);
    // WinHTTP would answer a proxy; it must not even be loaded
    std::filesystem::remove(win::hostPath("C:\\Windows\\System32\\winhttp.dll"));
    Found f = discover("https://server/x", "https");
    EXPECT_EQ(f.result, 1);
    EXPECT_TRUE(f.entries.empty());
    // A failed load of winhttp.dll leaves a message, as the next test shows, so an empty one here
    // means that no load was tried.
    EXPECT_EQ(f.message, "");
}

// Without WinHTTP the look-up still succeeds and returns no proxy, although a manual one is
// configured. The suite switch WinHttpFound changes just the wording of the message.
TEST_F(ProxyDiscoveryTest, MissingWinHttpIsNotAFailure)
{
    std::filesystem::remove(win::hostPath("C:\\Windows\\System32\\winhttp.dll"));
    writeUserSettings({false, "proxy:8080", "", ""});
    struct Case {
        // No value leaves the switch unwritten, which the library treats as set. That row has to
        // come first, because the loop does not delete the value once the other row has written 0.
        std::optional<win::DWORD> winHttpFound;
        std::string message;
    } cases[] = {
        {std::nullopt, "Failed to load winhttp.dll (error 0x0000007e), while registry entry WinHttpFound is "
                       "set.Ignored, no proxy setting assumed."},
        {0, "Error 0x0000007e LoadLibrary(\"winhttp.dll\"). Ignored, no proxy setting assumed."},
    };
    for (const Case& c : cases) {
        if (c.winHttpFound) {
            writeSuiteSwitch("WinHttpFound", *c.winHttpFound);
        }
        Found f = discover("https://server/x", "https");
        EXPECT_EQ(f.result, 1);
        EXPECT_TRUE(f.entries.empty());
        EXPECT_EQ(f.message, c.message);
    }
}

// The reverse of the test before: the switch says that WinHTTP is absent, yet the library loads.
// The look-up carries on and reports the mismatch, and of the two manual proxies the message names
// the first, m:1.
TEST_F(ProxyDiscoveryTest, UnexpectedWinHttpIsNoticed)
{
    writeSuiteSwitch("WinHttpFound", 0);
    writeUserSettings({false, "m:1;n:2", "", ""});
    Found f = discover("https://server/x", "https");
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.message, "Unexpected succeeded LoadLibrary(\"winhttp.dll\"), registry entry WinHttpFound being not "
                         "set.. Ignored, m:1 used as default proxy");
}

TEST_F(ProxyDiscoveryTest, UrlOfTheSecondFormHasPortAndSlash)
{
    testbed::services::HttpFileServer web;
    // The script sends back the URL it was given as its proxy, with colons and slashes turned into
    // underscores so that the URL fits into a single entry.
    web.put("/echo.pac", "function FindProxyForURL(url, host) { return 'PROXY ' + url.replace(/[:\\/]/g, '_') + ':1'; }");
    writeUserSettings({false, "", "", web.url("/echo.pac")});
    ProxyRecord record{};
    char* message = nullptr;
    ASSERT_EQ(GetProxyUrl2Ex("https", "srv", "8443", "path", "GC_Https", &record, &message), 1);
    EXPECT_EQ(entriesOf(record.list), std::vector<std::string>{"https___srv_8443_path:1"});
    ProxyRecord_Free(&record);
    // With a null port and path the URL ends after the host, with no colon and no closing slash.
    // The record can be used again because it was released just before.
    ASSERT_EQ(GetProxyUrl2Ex("https", "srv", nullptr, nullptr, "GC_Https", &record, &message), 1);
    EXPECT_EQ(entriesOf(record.list), std::vector<std::string>{"https___srv:1"});
    ProxyRecord_Free(&record);
    std::free(message);
}

// Walks through the states of a browser option in order. The registry content builds up from step
// to step, so moving a line changes what the later checks see.
TEST_F(ProxyDiscoveryTest, BrowserOptionChecks)
{
    // Describes an option under the machine's key: the values that mean checked and unchecked, an
    // optional default, and the path and name of the user value that holds the choice. ASSERT_EQ
    // works here because the lambda returns nothing; a failure leaves the lambda but not the test.
    auto option = [](const char* key, std::optional<win::DWORD> defaultValue) {
        win::HKEY k = nullptr;
        std::string path = std::string("Software\\Microsoft\\Internet Explorer\\AdvancedOptions\\") + key;
        ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, win::KEY_WRITE, nullptr,
                                       &k, nullptr),
                  0);
        win::DWORD checked = 1, unchecked = 0;
        win::RegSetValueExA(k, "CheckedValue", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&checked), 4);
        win::RegSetValueExA(k, "UncheckedValue", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&unchecked), 4);
        if (defaultValue) {
            win::RegSetValueExA(k, "DefaultValue", 0, win::REG_DWORD,
                                reinterpret_cast<const win::BYTE*>(&*defaultValue), 4);
        }
        const char* regPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
        win::RegSetValueExA(k, "RegPath", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(regPath),
                            static_cast<win::DWORD>(std::strlen(regPath) + 1));
        // Builds a name from the first and last letter of the key, so CRYPTO\CACHE_PAGES uses
        // V_CS, CRYPTO\CACHE_FLUSH uses V_CH and HTTP\PROXY uses V_HY. The options therefore do
        // not share a user value.
        std::string valueName = std::string("V_") + key[0] + key[std::strlen(key) - 1];
        win::RegSetValueExA(k, "ValueName", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(valueName.c_str()),
                            static_cast<win::DWORD>(valueName.size() + 1));
        win::RegCloseKey(k);
    };
    // Creates the user's settings key if it does not exist yet, which is why the first call below
    // changes the results even though it writes an unrelated value.
    auto userValue = [](const char* name, win::DWORD value) {
        win::HKEY k = nullptr;
        win::RegCreateKeyExA(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                             0, nullptr, 0, win::KEY_WRITE, nullptr, &k, nullptr);
        win::RegSetValueExA(k, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), 4);
        win::RegCloseKey(k);
    };
    EXPECT_EQ(IEOptionCachePages(), -1); // no option key
    option("CRYPTO\\CACHE_PAGES", 1);
    option("CRYPTO\\CACHE_FLUSH", std::nullopt);
    option("HTTP\\PROXY", std::nullopt);
    EXPECT_EQ(IEOptionCachePages(), -1);    // the user's key cannot be opened
    userValue("Unrelated", 0);
    EXPECT_EQ(IEOptionCachePages(), 1);     // user value missing: the default (checked) decides
    EXPECT_EQ(IEOptionCacheFlush(), 0);     // default absent counts as 0 for this one
    EXPECT_EQ(IEOptionProxyHttp11(), -1);   // default required here
    // 0 equals UncheckedValue, so the user's choice now overrides the default of 1.
    userValue("V_CS", 0);
    EXPECT_EQ(IEOptionCachePages(), 0);
    // 7 is neither the checked nor the unchecked value, so the result is -1 and the default is not
    // used in its place.
    userValue("V_CS", 7);
    EXPECT_EQ(IEOptionCachePages(), -1);
}

} // namespace
