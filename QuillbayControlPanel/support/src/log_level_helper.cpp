// ZorLogLevel: sets the suite's LogLevel to 0 or 2 in both registry views; run elevated by the
// control panel's "Log support" window.
#include <string>
#include <vector>

#include "log_level.h"

int main(int argc, char** argv)
{
    return quillbay::RunLogLevelHelper(std::vector<std::string>(argv + 1, argv + argc));
}
