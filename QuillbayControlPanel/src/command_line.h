// The control panel's command line: product or bank code and language, and the registration
// switches of its COM AppID.
#pragma once

#include <string>
#include <vector>

namespace quillbay {

struct CCommandLineInfoCP {
    std::string productCode = "KRN";
    std::string language = "EN";
    bool testFlag = false;
    bool browserTestFlag = false; ///< nothing reads it
    int parameterCount = 0;

    /// One parameter as the framework hands it over (one leading '/' or '-' already removed).
    void ParseParam(const std::string& parameter);
};

/// Parses the parameters after the program name: the framework's switch marker is removed from
/// each, and each goes to ParseParam.
CCommandLineInfoCP ParseCommandLine(const std::vector<std::string>& parameters);

enum class RegistrationRequest { None, Register, Unregister };
/// Looks for "RegServer" or "UnregServer" in the raw command line: at each '-' or '/', the rest
/// of the line up to its end is compared with these words, case ignored.
RegistrationRequest FindRegistrationRequest(const std::string& rawCommandLine);

/// The raw command line of a program started with these arguments (Windows quoting).
std::string RawCommandLine(const std::vector<std::string>& arguments);

} // namespace quillbay
