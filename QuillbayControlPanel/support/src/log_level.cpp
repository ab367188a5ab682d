#include "log_level.h"

#include <vector>

#include "win/errors.h"
#include "win/handle.h"
#include "win/machine.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/shellexec.h"
#include "win/sync.h"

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

int RunLogLevelHelper(const std::vector<std::string>& args)
{
    if (args.size() != 1 || (args[0] != "0" && args[0] != "2"))
        return 2;
    return SetSuiteLogLevel(args[0] == "2" ? kLogLevelWithTrace : kLogLevelWithoutTrace) == ERROR_SUCCESS ? 0 : 1;
}

int ChangeLogLevelElevated(const std::filesystem::path& helper, DWORD level)
{
    if (level != kLogLevelWithTrace && level != kLogLevelWithoutTrace)
        return -1;
    const std::string file = "\"" + helper.string() + "\"";
    const std::string parameters = level == kLogLevelWithTrace ? "2" : "0";
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = "runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExA(&info) || !info.hProcess)
        return -1;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exitCode = 1;
    const BOOL read = GetExitCodeProcess(info.hProcess, &exitCode);
    CloseHandle(info.hProcess);
    return read && exitCode == 0 ? 0 : -1;
}

} // namespace quillbay
