// The log-level switch: the elevated helper with its fixed content, both registry views, and a
// refused or unelevated run reported as a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "elevated_helper.h"
#include "log_level.h"
#include "scard_service.h"
#include "win/registry.h"
#include "win/shellexec.h"
#include "win/testing/private_machine.h"

using namespace quillbay;

namespace {

/// LogLevel of each registry view; -1 where it is missing.
std::map<std::string, long> levels()
{
    std::map<std::string, long> found;
    // The same key path is read twice; only the flag decides which registry view answers.
    for (auto [name, flag] : {std::pair{"64", win::RRF_SUBKEY_WOW6464KEY}, std::pair{"32", win::RRF_SUBKEY_WOW6432KEY}}) {
        win::DWORD value = 0;
        win::DWORD size = sizeof value;
        found[name] = win::RegGetValueA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogLevel",
                                        win::RRF_RT_REG_DWORD | flag, nullptr, &value, &size)
                == win::ERROR_SUCCESS
            ? static_cast<long>(value)
            : -1;
    }
    return found;
}

class LogLevel : public win::testing::MachineTest {
protected:
    // Runs even when an ASSERT ends a test early, so no elevation policy is carried into the next
    // test.
    void TearDown() override { win::setElevationPolicy(std::nullopt); }
};

TEST_F(LogLevel, HelperTakesOnlyItsFixedCommands)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        long stored;
    };
    // Arguments are compared as exact text: "02", capitals and an extra argument each give code 2
    // and store nothing. Level 1 is refused too, although the next test shows it is understood
    // when read.
    const Case cases[] = {
        {{"loglevel", "2"}, 0, 2},
        {{"loglevel", "0"}, 0, 0},
        {{}, 2, -1},
        {{"loglevel"}, 2, -1},
        {{"loglevel", "1"}, 2, -1},
        {{"loglevel", "2", "0"}, 2, -1},
        {{"loglevel", "02"}, 2, -1},
        {{"LOGLEVEL", "2"}, 2, -1},
        {{"import", "C:\\Users\\me\\AppData\\Local\\Temp\\logLevel.reg"}, 2, -1},
        {{"repair-scardsvr", "extra"}, 2, -1},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        // Both trees go, since the 32-bit view lies below Wow6432Node. A stored -1 then proves
        // that this row wrote nothing, whatever the row before left.
        win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak");
        win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Zorvak");
        EXPECT_EQ(RunSupportHelper(c.args), c.code);
        EXPECT_EQ(levels(), (std::map<std::string, long>{{"64", c.stored}, {"32", c.stored}}));
    }
}

TEST_F(LogLevel, LevelsMeanWithOrWithoutTrace)
{
    // The border lies between 1 and 2; higher levels such as 5 still count as trace.
    const std::pair<win::DWORD, bool> cases[] = {{0, false}, {1, false}, {2, true}, {5, true}};
    for (auto [value, trace] : cases)
        EXPECT_EQ(LogLevelWithTrace(value), trace) << value;
}

TEST_F(LogLevel, ElevatedHelperChangesBothViewsAndRefusalsFail)
{
    struct Case {
        const char* name;
        win::ElevationPolicy policy;
        win::DWORD level;
        int result;
        long stored;
    };
    // The rows build on each other. The second leaves 0 in both views, and the refused row and the
    // level 7 row expect that 0 to remain. Moving them ahead of it would change their expected
    // values.
    const Case cases[] = {
        {"with trace", win::ElevationPolicy::Allow, 2, 0, 2},
        {"without trace", win::ElevationPolicy::Allow, 0, 0, 0},
        {"refused", win::ElevationPolicy::Refuse, 2, -1, 0},
        {"a level the helper does not take", win::ElevationPolicy::Allow, 7, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win::setElevationPolicy(c.policy);
        EXPECT_EQ(ChangeLogLevelElevated(SUPPORT_HELPER, c.level), c.result);
        EXPECT_EQ(levels(), (std::map<std::string, long>{{"64", c.stored}, {"32", c.stored}}));
    }
    win::setElevationPolicy(std::nullopt);
    // Started unelevated (an allowed "open" is not an elevation): the machine keeps its level.
    setenv("ZORVAK_ELEVATED", "0", 1);
    // Called within the test's own process, so there is no shell in between: the helper itself has
    // to refuse. It is asked for 2 while 0 is stored, so a write would be seen below.
    EXPECT_NE(RunSupportHelper({"loglevel", "2"}), 0);
    unsetenv("ZORVAK_ELEVATED");
    EXPECT_EQ(levels(), (std::map<std::string, long>{{"64", 0}, {"32", 0}}));
}

TEST_F(LogLevel, MissingHelperIsAFailure)
{
    EXPECT_EQ(ChangeLogLevelElevated("/no/such/ZorSupportHelper", 2), -1);
}

TEST(SmartCardService, SecurityAndFailureActionsInTheirBinaryForm)
{
    const std::vector<win::BYTE> sd = SmartCardServiceSecurity();
    // An ASSERT, because the checks below index up to byte 175 and would read past the end of a
    // shorter block.
    ASSERT_EQ(sd.size(), 176u);
    // Reads a number stored with its lowest byte first.
    auto u32 = [&](std::size_t at) { return sd[at] | sd[at + 1] << 8 | sd[at + 2] << 16 | sd[at + 3] << 24; };
    EXPECT_EQ(sd[0], 1);
    EXPECT_EQ(sd[2] | sd[3] << 8, 0x8014);
    EXPECT_EQ(u32(4), 0x90u);  // owner
    EXPECT_EQ(u32(8), 0xA0u);  // group
    // The parts follow each other without gaps. The DACL starts at 0x34 and is 0x5C bytes long,
    // which ends at 0x90, where the owner begins. Owner and group take 16 bytes each, so the block
    // ends at 0xB0, the 176 bytes checked above. Changing the size of one entry moves the offsets
    // after it.
    EXPECT_EQ(u32(12), 0x14u); // SACL
    EXPECT_EQ(u32(16), 0x34u); // DACL
    const std::vector<win::BYTE> admins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    // Owner and group must both hold this same identifier, compared over its 16 bytes.
    EXPECT_TRUE(std::equal(admins.begin(), admins.end(), sd.begin() + 0x90));
    EXPECT_TRUE(std::equal(admins.begin(), admins.end(), sd.begin() + 0xA0));
    EXPECT_EQ(sd[0x34 + 2] | sd[0x34 + 3] << 8, 0x5C); // DACL size
    EXPECT_EQ(sd[0x34 + 4], 4);                        // four entries
    EXPECT_EQ(sd[0x14 + 8], 2);                        // an audit entry
    EXPECT_EQ(sd[0x14 + 9], 0xC0);                     // success and failure

    const std::vector<win::BYTE> actions = SmartCardServiceFailureActions();
    // The whole value is compared, so a change to any byte in the service code has to be made here
    // too.
    const std::vector<win::BYTE> expected = {0x84, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x14, 0, 0, 0, 1, 0,
                                             0, 0, 0xC0, 0xD4, 1, 0, 1, 0, 0, 0, 0xE0, 0x93, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(actions, expected);
}

class SmartCardRepair : public win::testing::MachineTest {
protected:
    void TearDown() override { win::setElevationPolicy(std::nullopt); }
};

TEST_F(SmartCardRepair, ElevatedHelperRestoresTheRegistration)
{
    // A damaged registration: wrong start type, a stale dependency, no parameters.
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, kSmartCardServiceKey, 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr),
              win::ERROR_SUCCESS);
    const win::DWORD disabled = 4;
    win::RegSetValueExA(key, "Start", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&disabled), 4);
    // Ten bytes: eight letters, the written zero and the literal's own terminator. Together the
    // two zeros end a REG_MULTI_SZ list.
    win::RegSetValueExA(key, "DependOnService", 0, win::REG_MULTI_SZ, reinterpret_cast<const win::BYTE*>("PlugPlay\0"), 10);
    win::RegCloseKey(key);

    // The refused run comes first, so the values checked below must come from the allowed run.
    win::setElevationPolicy(win::ElevationPolicy::Refuse);
    EXPECT_EQ(RunSupportHelperElevated(SUPPORT_HELPER, {"repair-scardsvr"}), -1);
    win::setElevationPolicy(win::ElevationPolicy::Allow);
    EXPECT_EQ(RunSupportHelperElevated(SUPPORT_HELPER, {"repair-scardsvr"}), 0);

    // Reads a number from the service key, or from a subkey when `sub` is not empty; -1 means it
    // is missing or has another type.
    auto dword = [](const std::string& sub, const char* name) {
        win::DWORD value = 0, size = 4;
        const std::string path = sub.empty() ? kSmartCardServiceKey : std::string(kSmartCardServiceKey) + "\\" + sub;
        return win::RegGetValueA(win::HKEY_LOCAL_MACHINE, path.c_str(), name, win::RRF_RT_REG_DWORD, nullptr, &value, &size)
                == win::ERROR_SUCCESS
            ? static_cast<long>(value)
            : -1;
    };
    // Replaces the 4 stored above, so the repair overwrites existing values and does not just add
    // absent ones.
    EXPECT_EQ(dword("", "Start"), 2);
    EXPECT_EQ(dword("", "Type"), 0x20);
    EXPECT_EQ(dword("", "ErrorControl"), 1);
    EXPECT_EQ(dword("Parameters", "ServiceDllUnloadOnStop"), 1);
    EXPECT_EQ(dword("TriggerInfo\\1", "Type"), 6);
    EXPECT_EQ(dword("TriggerInfo\\1", "DataType0"), 2);
    char text[256] = {};
    win::DWORD size = sizeof text;
    // The stale dependency has to be deleted, not emptied. RRF_RT_ANY accepts each type, so a
    // leftover stored under another type would be found as well.
    EXPECT_EQ(win::RegGetValueA(win::HKEY_LOCAL_MACHINE, kSmartCardServiceKey, "DependOnService", win::RRF_RT_ANY,
                                nullptr, text, &size),
              win::ERROR_FILE_NOT_FOUND);
    // The call before may have changed the size, so it has to be set again.
    size = sizeof text;
    // RRF_NOEXPAND returns the text as stored. The variable must still be in it; an expanded path
    // would mean the repair had fixed the folder of one machine.
    ASSERT_EQ(win::RegGetValueA(win::HKEY_LOCAL_MACHINE, kSmartCardServiceKey, "ImagePath",
                                win::RRF_RT_REG_EXPAND_SZ | win::RRF_NOEXPAND, nullptr, text, &size),
              win::ERROR_SUCCESS);
    EXPECT_STREQ(text, "%SystemRoot%\\system32\\svchost.exe -k LocalServiceAndNoImpersonation");
    std::vector<win::BYTE> security(200);
    size = static_cast<win::DWORD>(security.size());
    ASSERT_EQ(win::RegGetValueA(win::HKEY_LOCAL_MACHINE, (std::string(kSmartCardServiceKey) + "\\Security").c_str(),
                                "Security", win::RRF_RT_REG_BINARY, nullptr, security.data(), &size),
              win::ERROR_SUCCESS);
    // The buffer is larger than the value, so it is cut to the size returned before the
    // comparison.
    security.resize(size);
    EXPECT_EQ(security, SmartCardServiceSecurity());
}

} // namespace
