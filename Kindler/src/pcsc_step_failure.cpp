// Test builds only (compiled into the wizard when ZORVAK_TEST_SEAMS is on).
#include "pcsc_step_failure.h"

#include "win/test_switch.h"

namespace zorvak {

bool pcscStepFailsForTest(const char* step)
{
    const auto value = win::testSwitch("KINDLER_TEST_PCSC_FAILURE");
    return value && *value == step;
}

} // namespace zorvak
