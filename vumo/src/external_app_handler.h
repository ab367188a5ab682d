// "launchKindler": starts the card activation wizard installed next to the host with the web
// page's arguments, waits for its end and answers from its exit code.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

class ExternalAppHandler {
public:
    /// Fills the reply: "error_code" 0 when the wizard ended with 0, else the reply code of its
    /// exit code (or of -1 when it could not be started).
    nlohmann::json& launchKindler(nlohmann::json& reply, const std::string& commandLineArguments);
};

namespace utilities {

/// The folder of the running program (empty when it cannot be learned).
std::string getProgramFolder();

/// The arguments of a command-line text: blanks separate them, double quotes group blanks into
/// one argument (a backslash before a quote keeps the quote). Nothing else is interpreted.
std::vector<std::string> splitArguments(const std::string& text);

/// Runs `program` (a full path, no shell) with `arguments`, optionally in `folder`, appends what
/// it writes on standard output and error to `output`, and returns its exit code as a signed
/// byte (255 is -1), or -1 when it could not be started or its end could not be learned.
int executeCommand(const std::string& program, const std::vector<std::string>& arguments, const std::string* folder,
                   std::string& output);

} // namespace utilities
