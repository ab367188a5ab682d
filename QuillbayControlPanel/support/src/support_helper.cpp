// ZorSupportHelper: the machine changes of the control panel's support windows, run elevated
// with fixed content: "loglevel 0|2" and "repair-scardsvr".
#include <string>
#include <vector>

#include "elevated_helper.h"

int main(int argc, char** argv)
{
    return quillbay::RunSupportHelper(std::vector<std::string>(argv + 1, argv + argc));
}
