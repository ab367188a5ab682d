/*
 * Reads and writes the suite's log level. ChangeLogLevelElevated passes the level as text to the
 * elevated helper, whose "loglevel" command ends in SetSuiteLogLevel.
 */
#include "log_level.h"

#include "elevated_helper.h"

#include "win/errors.h"
#include "win/registry.h"

using namespace win;

namespace quillbay {

bool LogLevelWithTrace(DWORD value)
{
    return value >= kLogLevelWithTrace;
}

DWORD SetSuiteLogLevel(DWORD level)
{
    if (level != kLogLevelWithTrace && level != kLogLevelWithoutTrace)
        return ERROR_INVALID_PARAMETER;
    // The first failure ends the loop, so an error in the 32-bit view leaves the 64-bit view
    // already changed.
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        HKEY key = nullptr;
        LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0,
                                      KEY_SET_VALUE | view, nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS) {
            status = RegSetValueExA(key, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                                    sizeof level);
            RegCloseKey(key);
        }
        if (status != ERROR_SUCCESS)
            return static_cast<DWORD>(status);
    }
    return ERROR_SUCCESS;
}

int ChangeLogLevelElevated(const std::filesystem::path& helper, DWORD level)
{
    // Checked before the helper starts, so an unsupported level never raises an elevation prompt.
    if (level != kLogLevelWithTrace && level != kLogLevelWithoutTrace)
        return -1;
    return RunSupportHelperElevated(helper, {"loglevel", level == kLogLevelWithTrace ? "2" : "0"});
}

} // namespace quillbay
