/*
 * Reads switches from environment variables, but only where ZORVAK_TEST_SEAMS is defined;
 * otherwise testSwitch has no value to give and testSwitchFlag returns its fallback.
 */
#include "win/test_switch.h"

#include <cstdlib>

namespace win {

bool testSwitchesBuilt()
{
#ifdef ZORVAK_TEST_SEAMS
    return true;
#else
    return false;
#endif
}

std::optional<std::string> testSwitch([[maybe_unused]] const char* name)
{
#ifdef ZORVAK_TEST_SEAMS
    const char* v = std::getenv(name);
    if (v && *v)
        return std::string(v);
#endif
    return std::nullopt;
}

bool testSwitchFlag(const char* name, bool fallback)
{
    auto v = testSwitch(name);
    if (!v)
        return fallback;
    // Index 0 exists because testSwitch turns an empty variable into nullopt.
    char c = (*v)[0];
    return !(c == '0' || c == 'n' || c == 'N' || c == 'f' || c == 'F');
}

} // namespace win
