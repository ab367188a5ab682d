// The operation dispatcher: picks the handler of the request's "method" and returns its reply.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class CallerMonitor;

/// Returns the reply of the request's operation; throws what the JSON library throws for a
/// missing or non-string "method" or parameter.
nlohmann::json dispatch(nlohmann::json& request, CallerMonitor& monitor);

/// The names of the string parameters an operation of the table reads (none for an unknown one).
const std::vector<const char*>& operationParameters(const std::string& method);
/// Whether an operation of the table starts the tab monitor and signs "challenge".
bool isSigningOperation(const std::string& method);

namespace version_handler {
/// Fills the reply of "version".
nlohmann::json& getVersion(nlohmann::json& reply);
} // namespace version_handler
