/*
 * Runs an external program with a time limit and supplies the path, INI and file helpers used
 * around it. runTool blocks its caller but calls idle between short waits, and reports only
 * whether the program started and ended in time, not its exit code. The outcome of a tool's work
 * can be read from an INI-style file with statusIsOk.
 */
#include "tools.h"

#include <algorithm>

#include "win/errors.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/process.h"
#include "win/profile.h"
#include "win/sync.h"
#include "win/text.h"

namespace ledgerkin {

using namespace win;

namespace {

// Milliseconds per wait, and so the longest gap between two idle calls apart from the time idle
// itself takes.
constexpr DWORD kSlice = 100;

std::u16string nameOf(const std::u16string& path)
{
    const std::size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

} // namespace

ToolOutcome runTool(const std::u16string& program, const std::vector<std::u16string>& arguments, DWORD limit,
                        const std::function<void()>& idle)
{
    // argv[0] is the program; every argument is quoted so that the child gets it back unchanged
    std::string commandLine = quoteArgument(wideToUtf8(program));
    for (const std::u16string& argument : arguments)
        commandLine += " " + quoteArgument(wideToUtf8(argument));
    // CreateProcessW may write into the command line, so it needs a modifiable buffer of its own.
    std::u16string line = utf8ToWide(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return ToolOutcome::Missing;
    }
    CloseHandle(process.hThread);
    DWORD waited = 0;
    ToolOutcome outcome = ToolOutcome::TimedOut;
    for (;;) {
        // The last slice is cut to fit: a limit of 250 waits 100, 100 and 50.
        const DWORD slice = std::min(kSlice, limit - waited);
        if (WaitForSingleObject(process.hProcess, slice) != WAIT_TIMEOUT) {
            outcome = ToolOutcome::Ended;
            break;
        }
        waited += slice;
        if (waited >= limit)
            break;
        if (idle)
            idle();
    }
    if (outcome == ToolOutcome::TimedOut) {
        // a tool left running could still write into the user's folder later
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess returns before the process is gone; this wait makes sure it can't write
        // any more once runTool returns.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    CloseHandle(process.hProcess);
    return outcome;
}

std::u16string findProgram(const std::u16string& folder, const std::u16string& name)
{
    const std::u16string path = withBackslash(folder) + name;
    if (fileExists(path))
        return path;
    const std::u16string ext = u".exe";
    // Falls back to the name without its extension, so "tool.exe" may also be found as "tool". The
    // size check keeps the subtraction from wrapping round.
    if (path.size() > ext.size() && equalsNoCase(WStringView(path).substr(path.size() - ext.size()), WStringView(ext))) {
        const std::u16string bare = path.substr(0, path.size() - ext.size());
        if (fileExists(bare))
            return bare;
    }
    return {};
}

// Gives exactly one trailing backslash: "C:\Data//" becomes "C:\Data\", and an empty folder a lone
// backslash.
std::u16string withBackslash(std::u16string folder)
{
    while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/'))
        folder.pop_back();
    return folder + u"\\";
}

std::u16string withXmlExtension(const std::u16string& chosen)
{
    // Only the last path part counts: "C:\a.b\list" gets ".xml", "list.txt" stays.
    return nameOf(chosen).find(u'.') == std::u16string::npos ? chosen + u".xml" : chosen;
}

// The result always differs from the chosen file's name: "wqz5expr.xml" yields "QZ5Expr.xml".
std::u16string exportFileName(const std::u16string& chosen)
{
    const std::u16string name = u"WQZ5Expr.xml";
    return equalsNoCase(WStringView(nameOf(chosen)), WStringView(name)) ? name.substr(1) : name;
}

std::u16string folderOf(const std::u16string& file)
{
    const std::size_t slash = file.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : file.substr(0, slash + 1);
}

// Only the first letter decides, and D stands for Dutch, G for German.
std::string languageFromAnswer(const std::u16string& answer, const std::string& current)
{
    if (answer.empty())
        return current;
    switch (answer.front()) {
    case u'D': case u'd': return "NL";
    case u'F': case u'f': return "FR";
    case u'G': case u'g': return "DE";
    default: return "EN";
    }
}

std::u16string profileValue(const std::u16string& file, const char16_t* section, const char16_t* key)
{
    WCHAR buffer[1024];
    GetPrivateProfileStringW(section, key, u"", buffer, 1024, file.c_str());
    return buffer;
}

bool statusIsOk(const std::u16string& file, const char16_t* section, const char16_t* key)
{
    return equalsNoCase(WStringView(profileValue(file, section, key)), WStringView(u"ok"));
}

bool fileExists(const std::u16string& path)
{
    // The failure value has all bits set, so it is ruled out before the directory bit is tested.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void deleteFile(const std::u16string& path)
{
    if (fileExists(path))
        DeleteFileW(path.c_str());
}

} // namespace ledgerkin
