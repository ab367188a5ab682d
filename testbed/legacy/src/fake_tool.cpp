#include "fake_tool.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "win/machine.h"
#include "win/profile.h"

namespace testbed::legacy {

namespace fs = std::filesystem;

namespace {

fs::path self() { return fs::read_symlink("/proc/self/exe"); }

std::string scriptValue(const std::string& script, const char* key, const char* fallback)
{
    char buffer[512];
    win::GetPrivateProfileStringA("Fake", key, fallback, buffer, sizeof buffer, script.c_str());
    return buffer;
}

} // namespace

int runFakeTool(int argc, char** argv, std::size_t argumentCount, const ToolBody& body)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const fs::path program = self();
    // stem() drops the extension: /t/Paydex.exe gives /t/Paydex, hence /t/Paydex.calls.
    const std::string base = program.parent_path() / program.stem();
    {
        std::string line;
        for (std::size_t i = 0; i < arguments.size(); ++i)
            line += (i ? "|" : "") + arguments[i];
        std::ofstream(base + ".calls", std::ios::app) << line << '\n';
    }
    const std::string script = base + ".script.ini";
    Script s;
    // std::stoi throws when the value does not start with a number, and nothing here catches it.
    s.delayMs = std::stoi(scriptValue(script, "DelayMs", "0"));
    s.hang = scriptValue(script, "Hang", "0") == "1";
    // Anything but "0" counts as on, whereas Hang needs exactly "1".
    s.writeStatus = scriptValue(script, "WriteStatus", "1") != "0";
    s.exitCode = std::stoi(scriptValue(script, "ExitCode", "0"));
    s.status = scriptValue(script, "Status", "ok");
    s.language = scriptValue(script, "Language", "");
    if (s.hang) {
        for (;;)
            pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    // The body can index its arguments unchecked because of this test.
    if (arguments.size() != argumentCount)
        return 2;
    return body(arguments, s);
}

bool writeStatus(const std::string& file, const std::string& section, const std::string& key,
                 const std::string& value)
{
    return win::WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), file.c_str()) != 0;
}

std::string readFile(const std::string& windowsPath, bool& ok)
{
    std::ifstream in(win::hostPath(windowsPath), std::ios::binary);
    // Taken before reading, so an empty file counts as success.
    ok = static_cast<bool>(in);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& windowsPath, const std::string& text)
{
    std::ofstream out(win::hostPath(windowsPath), std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing first lets a failed write show in the result.
    return static_cast<bool>(out.flush());
}

} // namespace testbed::legacy
