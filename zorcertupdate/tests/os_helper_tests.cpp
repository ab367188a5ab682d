/*
 * Checks the facts that OSHelper and two session functions report about a machine, each against a
 * value planted by the test or the fallback for a missing one. Session and system facts come from
 * environment variables, the browser, setup and provider versions from registry values, and
 * network addresses from a replaceable adapter source. A test plants its input before it calls the
 * getter. The environment and the adapter source outlast a single case, so Switches and TearDown
 * clear them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_test_support.h"
#include "win/iphlpapi.h"
#include "win/machine.h"
#include "win/testing/private_machine.h"
#include "zorcertupdate/os_helper.h"

using namespace agent_test;
using zorvak::OSHelper;

namespace {

/// Sets test switches for one case and removes them afterwards.
class Switches {
public:
    Switches(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& [name, value] : values) {
            m_names.push_back(name);
            // A null value asks for the switch to be absent during the case, even if the calling
            // environment has it.
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~Switches()
    {
        for (const char* n : m_names)
            unsetenv(n);
    }

private:
    // Pointers, not copies: the names must outlive this object, as the string literals used here
    // do.
    std::vector<const char*> m_names;
};

class MachineFacts : public win::testing::MachineTest {
protected:
    // A failed ASSERT can leave the adapter test while its source still refers to that test's
    // locals, so the source is dropped here.
    void TearDown() override { win::setAdapterSource({}); }
};

TEST_F(MachineFacts, SessionAndSystemFactsWithTheirFallbacks)
{
    struct Case {
        const char* what;
        std::initializer_list<std::pair<const char*, const char*>> switches;
        std::string os, computer, screen;
        bool remote, console;
    };
    // The 21 characters of the computer name in the second case come back as the first 15, in
    // upper case. Without a service pack the system text still ends in the space after the build
    // number.
    const Case cases[] = {
        {"defaults",
         {},
         "Windows NT 10.0 Build 19045 ",
         "",
         "unknown",
         false,
         true},
        {"a service pack, a screen, a remote session on another session than the console's",
         {{"ZORVAK_OS_VERSION", "6.1.7601"},
          {"ZORVAK_OS_SERVICE_PACK", "Service Pack 1"},
          {"ZORVAK_SCREEN_SIZE", "1920x1080"},
          {"ZORVAK_COMPUTER_NAME", "boekhouding-pc-zaal-3"},
          {"ZORVAK_REMOTE_SESSION", "1"},
          {"ZORVAK_SESSION_ID", "3"},
          {"ZORVAK_CONSOLE_SESSION_ID", "1"}},
         "Windows NT 6.1 Build 7601 Service Pack 1",
         "BOEKHOUDING-PC-",
         "1920/1080",
         true,
         false},
        {"Windows 2000 counts every session as the console",
         {{"ZORVAK_OS_VERSION", "5.0.2195"}, {"ZORVAK_SESSION_ID", "3"}, {"ZORVAK_CONSOLE_SESSION_ID", "1"}},
         "Windows NT 5.0 Build 2195 ",
         "",
         "unknown",
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the helper, so the switches are set when it is built and removed only
        // after it is gone.
        Switches on(c.switches);
        OSHelper os;
        EXPECT_EQ(os.getOsDetails(), c.os);
        // An empty expected name stands for any name that is not empty.
        if (!c.computer.empty())
            EXPECT_EQ(os.getComputerName(), c.computer);
        else
            EXPECT_FALSE(os.getComputerName().empty());
        EXPECT_EQ(os.getScreenResolution(), c.screen);
        EXPECT_EQ(zorvak::isRemoteSession(), c.remote);
        EXPECT_EQ(zorvak::isConsoleSession(), c.console);
        EXPECT_EQ(os.getCspName(), "Zorvak SC Cryptographic Provider 1");
    }
}

TEST_F(MachineFacts, RegistryFactsAreReadWithTheirFallbacks)
{
    OSHelper os;
    // Nothing installed: empty setup versions and browser version.
    EXPECT_EQ(os.getSetupVersion(), "");
    EXPECT_EQ(os.getIeVersion(), "");

    const std::string ie = "Software\\Microsoft\\Internet Explorer";
    setText(win::HKEY_LOCAL_MACHINE, ie, "version", "9.11.19041.0");
    EXPECT_EQ(os.getIeVersion(), "9.11.19041.0");
    // Internet Explorer 10 and later keep a 9.x number in "version" and the real one in
    // "svcVersion", so the latter must win while both are present.
    setText(win::HKEY_LOCAL_MACHINE, ie, "svcVersion", "11.789.19041.0");
    EXPECT_EQ(os.getIeVersion(), "11.789.19041.0");

    struct Setup {
        const char* value;
        std::string (OSHelper::*read)();
    };
    for (const Setup& s : {Setup{"Setup version", &OSHelper::getSetupVersion},
                           Setup{"Setup version Harnik", &OSHelper::getSetupVersionHarnik},
                           Setup{"VOSK Setup version", &OSHelper::getSetupVersionVOSK},
                           Setup{"Setup version GRESK", &OSHelper::getSetupVersionGRESK}}) {
        // The text repeats the name of its value, so a getter that reads a neighbour's value fails
        // the comparison.
        setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", s.value, std::string(s.value) + " 4.2");
        EXPECT_EQ((os.*s.read)(), std::string(s.value) + " 4.2");
    }
    // The provider's version from the folder CSPpath names; without its final backslash the value
    // names no file.
    const std::string folder = win::windowsPath(win::testing::selfExecutable().parent_path());
    setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "CSPpath", folder + "\\");
    const std::string version = os.getCspVersion();
    EXPECT_NE(version, "UNKNOWN");
    EXPECT_NE(version.find('.'), std::string::npos);
    setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "CSPpath", folder);
    EXPECT_EQ(os.getCspVersion(), "UNKNOWN");
}

TEST_F(MachineFacts, AdapterAddressesAreDashedHex)
{
    win::AdapterFacts lan;
    lan.name = "eth0";
    lan.physicalAddress = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    lan.up = true;
    win::AdapterFacts longOne = lan;
    longOne.name = "ib0";
    longOne.physicalAddress = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    win::setAdapterSource([&] { return std::vector<win::AdapterFacts>{lan, longOne}; });
    OSHelper os;
    std::vector<std::string> addresses;
    ASSERT_TRUE(os.getAdapterAddresses(addresses));
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.front(), "00-1A-2B-3C-4D-5E");
    // Twelve bytes make 24 hex digits and 11 dashes, 35 characters; the 20 bytes of ib0 would need
    // 59. Cutting that address and leaving it out both pass.
    for (const std::string& a : addresses)
        EXPECT_LE(a.size(), 35u); // at most 12 bytes

    win::setAdapterSource([] { return std::vector<win::AdapterFacts>{}; });
    // Emptied first, so that the last check speaks for this call and not for addresses left by the
    // previous one.
    addresses.clear();
    EXPECT_FALSE(os.getAdapterAddresses(addresses));
    EXPECT_TRUE(addresses.empty());
}

} // namespace
