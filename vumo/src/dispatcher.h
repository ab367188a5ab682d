// The operation dispatcher: picks the handler of the request's "method" and returns its reply.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

class CallerMonitor;

/// Returns the reply of the request's operation; throws what the JSON library throws for a
/// missing or non-string "method" or parameter.
nlohmann::json dispatch(nlohmann::json& request, CallerMonitor& monitor);

/// One row of the operation table.
struct Operation {
    const char* method;
    bool signing;                    // starts the tab monitor and takes "challenge"
    std::vector<const char*> params; // read as strings from "parameters"
};

namespace version_handler {
/// Fills the reply of "version".
nlohmann::json& getVersion(nlohmann::json& reply);
} // namespace version_handler
