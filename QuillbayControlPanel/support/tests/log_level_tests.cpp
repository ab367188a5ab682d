// The log-level switch: the elevated helper with its fixed content, both registry views, and a
// refused or unelevated run reported as a failure.
#include <gtest/gtest.h>

#include <map>

#include "log_level.h"
#include "win/registry.h"
#include "win/shellexec.h"
#include "win/testing/private_machine.h"

using namespace quillbay;

namespace {

/// LogLevel of each registry view; -1 where it is missing.
std::map<std::string, long> levels()
{
    std::map<std::string, long> found;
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
    void TearDown() override { win::setElevationPolicy(std::nullopt); }
};

TEST_F(LogLevel, HelperTakesOnlyTheTwoLevels)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        long stored;
    };
    const Case cases[] = {
        {{"2"}, 0, 2},
        {{"0"}, 0, 0},
        {{}, 2, -1},
        {{"1"}, 2, -1},
        {{"2", "0"}, 2, -1},
        {{"02"}, 2, -1},
        {{"C:\\Users\\me\\AppData\\Local\\Temp\\logLevel.reg"}, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak");
        win::RegDeleteTreeA(win::HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Zorvak");
        EXPECT_EQ(RunLogLevelHelper(c.args), c.code);
        EXPECT_EQ(levels(), (std::map<std::string, long>{{"64", c.stored}, {"32", c.stored}}));
    }
}

TEST_F(LogLevel, LevelsMeanWithOrWithoutTrace)
{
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
    const Case cases[] = {
        {"with trace", win::ElevationPolicy::Allow, 2, 0, 2},
        {"without trace", win::ElevationPolicy::Allow, 0, 0, 0},
        {"refused", win::ElevationPolicy::Refuse, 2, -1, 0},
        {"a level the helper does not take", win::ElevationPolicy::Allow, 7, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win::setElevationPolicy(c.policy);
        EXPECT_EQ(ChangeLogLevelElevated(LOG_LEVEL_HELPER, c.level), c.result);
        EXPECT_EQ(levels(), (std::map<std::string, long>{{"64", c.stored}, {"32", c.stored}}));
    }
    win::setElevationPolicy(std::nullopt);
    // Started unelevated (an allowed "open" is not an elevation): the machine keeps its level.
    setenv("ZORVAK_ELEVATED", "0", 1);
    EXPECT_NE(RunLogLevelHelper({"2"}), 0);
    unsetenv("ZORVAK_ELEVATED");
    EXPECT_EQ(levels(), (std::map<std::string, long>{{"64", 0}, {"32", 0}}));
}

TEST_F(LogLevel, MissingHelperIsAFailure)
{
    EXPECT_EQ(ChangeLogLevelElevated("/no/such/ZorLogLevel", 2), -1);
}

} // namespace
