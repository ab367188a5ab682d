/*
 * Holds both sides of the elevated helper. RunSupportHelperElevated builds a command line, starts
 * the program through the shell and waits for it, while RunSupportHelper maps such arguments to
 * one fixed registry change and an exit code.
 */
#include "elevated_helper.h"

#include "log_level.h"
#include "scard_service.h"
#include "win/errors.h"
#include "win/handle.h"
#include "win/process.h"
#include "win/shellexec.h"
#include "win/sync.h"

using namespace win;

namespace quillbay {

int RunSupportHelper(const std::vector<std::string>& args)
{
    // Count and text must both match exactly: "loglevel 1" or a third argument falls through to 2.
    if (args.size() == 2 && args[0] == "loglevel" && (args[1] == "0" || args[1] == "2"))
        return SetSuiteLogLevel(args[1] == "2" ? kLogLevelWithTrace : kLogLevelWithoutTrace) == ERROR_SUCCESS ? 0 : 1;
    if (args.size() == 1 && args[0] == "repair-scardsvr")
        return WriteSmartCardServiceRegistration() == ERROR_SUCCESS ? 0 : 1;
    return 2;
}

int RunSupportHelperElevated(const std::filesystem::path& helper, const std::vector<std::string>& args)
{
    const std::string file = "\"" + helper.string() + "\"";
    std::string parameters;
    for (const std::string& arg : args)
        parameters += (parameters.empty() ? "" : " ") + quoteArgument(arg);
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    // Without this flag the shell returns no process handle to wait on or read the exit code from.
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
