/*
 * Each helper writes its files into a directory the caller picks and then makes them known through
 * a process-wide environment variable or the suite's setting, so a later call replaces the choice
 * of an earlier one. A token or script is used only once useModule has named the module that goes
 * with it.
 */
#include "eid_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "host_runner.h"

namespace eid_test {

std::string softhsmModule()
{
    return ZORVAK_SOFTHSM_MODULE;
}

std::string scriptedModule()
{
    return ZORVAK_SCRIPTED_P11_MODULE;
}

void makeToken(const std::filesystem::path& dir, const std::string& kind, bool optionalFields)
{
    std::filesystem::create_directories(dir);
    // The tool loads SoftHSM2, which is not built with the sanitizers: its leaks are not ours.
    const std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 '") + ZORVAK_EIDTOKEN_TOOL + "' --dir '" +
                                dir.string() + "' --kind " + kind + (optionalFields ? " --optional-fields" : "") +
                                " > '" + (dir / "tool.out").string() + "' 2>&1";
    // Both output streams of the tool go to tool.out, so the exception names only the command; the
    // cause is in that file.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("zorvak-eidtoken failed: " + command);
    ::setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
}

void useScript(const std::filesystem::path& dir, const std::vector<std::string>& lines)
{
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / "script");
    for (const auto& line : lines)
        out << line << "\n";
    // Added even when `lines` is empty, so every script records its calls where scriptTrace looks.
    out << "trace " << (dir / "trace").string() << "\n";
    ::setenv("ZORVAK_SCRIPTED_P11", (dir / "script").c_str(), 1);
}

std::vector<std::string> scriptTrace(const std::filesystem::path& dir)
{
    // A trace that does not exist gives an empty list, not an error.
    std::ifstream in(dir / "trace");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void useModule(const std::string& path)
{
    vumo_test::setSuiteString("EidPkcs11Module", path);
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace eid_test
