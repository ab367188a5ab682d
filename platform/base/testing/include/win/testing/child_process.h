// A child process of a test, waited for within a bound.
#pragma once

#include <sys/types.h>

namespace win::testing {

/// Waits at most `seconds` for the child `pid` to end. True with its wait status in `status`;
/// false when it still runs then, after it was killed and reaped (so no child is left behind).
bool waitForChild(pid_t pid, int seconds, int& status);

} // namespace win::testing
