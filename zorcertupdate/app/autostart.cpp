// zorcertupdate-autostart: run by the desktop session's autostart entry; starts the program that
// the registry's Run value "zorcertupdate" names (the user's own value first, then the machine's),
// as the Windows shell starts the Run values at logon.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "win/machine.h"
#include "zorvak/registry_parameter.h"

namespace {

const char* const kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

/// The program of a Run command line: the quoted text, or the text up to the first blank.
std::string programOf(const std::string& command)
{
    std::string text = command;
    while (!text.empty() && text.front() == ' ')
        text.erase(text.begin());
    if (!text.empty() && text.front() == '"') {
        const std::size_t end = text.find('"', 1);
        return end == std::string::npos ? std::string() : text.substr(1, end - 1);
    }
    return text.substr(0, text.find(' '));
}

} // namespace

int main()
{
    std::string command;
    zorvak::ZorvakRegistryParameter user(win::HKEY_CURRENT_USER), machine(win::HKEY_LOCAL_MACHINE);
    if (!(user.getString(kRunKey, "zorcertupdate", command, "") && !command.empty()) &&
        !(machine.getString(kRunKey, "zorcertupdate", command, "") && !command.empty())) {
        std::fprintf(stderr, "zorcertupdate-autostart: no Run value \"zorcertupdate\"; nothing to start\n");
        return 1;
    }
    const std::string program = programOf(command);
    std::filesystem::path path = win::hostPath(program);
    if (!std::filesystem::exists(path) && path.extension() == ".exe")
        path.replace_extension();
    const std::string file = path.string();
    char* argv[] = {const_cast<char*>(file.c_str()), nullptr};
    ::execv(file.c_str(), argv);
    std::fprintf(stderr, "zorcertupdate-autostart: cannot start %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
}
