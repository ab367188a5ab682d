// Test switches: facts of the machine, the session or a peer that a test sets up from outside,
// through the environment of the programs it starts (a session id, a refused elevation prompt,
// a held signing step, ...).
//
// They exist only in test builds (CMake option ZORVAK_TEST_SEAMS). In any other build
// testSwitch() answers nothing whatever the environment holds, so no variable a user or another
// program sets can change trust, identity or timing of the suite's programs.
#pragma once

#include <optional>
#include <string>

namespace win {

/// Whether this build reads test switches.
bool testSwitchesBuilt();

/// The value of the environment variable `name` when this is a test build and the variable is
/// set and not empty; std::nullopt otherwise.
std::optional<std::string> testSwitch(const char* name);

/// A switch read as a flag: "1", "y...", "t..." are on, "0", "n...", "f..." off; `fallback` when
/// it is absent (and always outside test builds).
bool testSwitchFlag(const char* name, bool fallback);

} // namespace win
