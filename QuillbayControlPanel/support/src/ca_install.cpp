#include "ca_install.h"
#include "paths.h"

#include <cctype>
#include <filesystem>

#include "win/errors.h"
#include "win/handle.h"
#include "win/machine.h"
#include "win/process.h"
#include "win/shellexec.h"
#include "win/sync.h"

using namespace win;

namespace quillbay {
namespace {

bool isProduction(const std::string& environment)
{
    if (environment.size() != 4)
        return false;
    std::string lowered;
    for (char c : environment)
        lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lowered == "prod";
}

/// Host folders (as an installation on Linux names them) in their Windows form, so that the
/// backslashes the installer's list is joined with keep meaning a folder.
std::string windowsForm(const std::string& folder)
{
    return !folder.empty() && folder.front() == '/' ? windowsPath(folder) : folder;
}

} // namespace

bool FileExistsInFolder(const std::string& folder, const std::string& name)
{
    std::error_code error;
    return std::filesystem::exists(hostPath(joinPath(folder, name)), error);
}

void AppendCaFileEntry(std::string& list, const std::string& folder, const std::string& name,
                       const std::string& environment)
{
    if (list.empty() || list.back() != ':')
        list += "|";
    list += folder + "\\" + name;
    if (!isProduction(environment))
        list += "_" + environment;
    list += ".CER";
}

std::string CaFileList(const std::string& commonFolder, const std::string& environment)
{
    const std::string commonRoot = windowsForm(commonFolder);
    const bool intermediate = FileExistsInFolder(commonRoot, "CA_INT.CER");
    const bool second = FileExistsInFolder(commonRoot, "CA2.CER");
    std::string list = "/FILE:";
    auto appendSet = [&](const std::string& env) {
        AppendCaFileEntry(list, commonRoot, "CA", env);
        if (intermediate)
            AppendCaFileEntry(list, commonRoot, "CA_INT", env);
        if (second)
            AppendCaFileEntry(list, commonRoot, "CA2", env);
        if (second && intermediate)
            AppendCaFileEntry(list, commonRoot, "CA2_INT", env);
    };
    appendSet("Prod");
    if (!isProduction(environment))
        appendSet(environment);
    return list;
}

CaInstallerCommand BuildCaInstallerCommand(const std::string& commonRoot, const std::string& environment,
                                           const std::string& logDir)
{
    std::string folder = windowsForm(commonRoot);
    if (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    std::string logs = logDir.empty() ? std::string("c:") : windowsForm(logDir);
    if (logs.back() == '\\')
        logs.pop_back();
    CaInstallerCommand command;
    // The program is a field of its own for the shell, which only takes off the outer quotes.
    command.program = "\"" + folder + "\\Rootdrop.exe\"";
    // Each argument is quoted by the rules the installer's command line is split with, so a
    // folder with blanks, quotation marks or trailing backslashes stays inside its argument.
    command.parameters = quoteArgument(CaFileList(folder, environment)) + " "
        + quoteArgument("/LOGFILE:" + logs + "\\Rootdrop.log") + " /BATCH";
    return command;
}

CaInstallResult RunCaInstaller(const std::string& verb, const CaInstallerCommand& command, DWORD* error)
{
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = verb.c_str();
    info.lpFile = command.program.c_str();
    info.lpParameters = command.parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExA(&info)) {
        const DWORD code = GetLastError();
        if (error)
            *error = code;
        return code == ERROR_CANCELLED ? CaInstallResult::Refused : CaInstallResult::NotStarted;
    }
    if (!info.hProcess)
        return CaInstallResult::Failed; // started by a hook: no exit code to read
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exitCode = 1;
    const BOOL read = GetExitCodeProcess(info.hProcess, &exitCode);
    CloseHandle(info.hProcess);
    return read && exitCode == 0 ? CaInstallResult::Installed : CaInstallResult::Failed;
}

} // namespace quillbay
