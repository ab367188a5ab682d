// Fuzz entry of the host's request handling: the message text a page sends, parsed and
// dispatched as the host does, on a private machine. Only the operations that need no card,
// no eID module and start no program are dispatched (the others are refused before): "version",
// "decryptPin" and names the dispatcher does not know.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "caller_monitor.h"
#include "dispatcher.h"
#include "win/testing/private_machine.h"
#include "zorvak/fuzz_entry.h"

namespace {

bool dispatched(const nlohmann::json& request)
{
    if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
        return true; // the dispatcher refuses it itself
    const std::string method = request["method"].get<std::string>();
    return method == "version" || method == "decryptPin" ||
           (method.rfind("get", 0) != 0 && method.rfind("is", 0) != 0 && method.rfind("sign", 0) != 0 &&
            method.rfind("launch", 0) != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static win::testing::PrivateMachine machine;
    static CallerMonitor* monitor = new CallerMonitor();
    const std::string message(reinterpret_cast<const char*>(data), size);
    if (message.rfind("{\"method\"", 0) != 0)
        return 0; // the host answers before parsing
    nlohmann::json request;
    try {
        request = nlohmann::json::parse(message);
    } catch (const std::exception&) {
        return 0;
    }
    if (!dispatched(request))
        return 0;
    try {
        const nlohmann::json reply = dispatch(request, *monitor);
        if (reply.contains("error_code"))
            ZorvakFuzzAccepted();
        (void)reply.dump();
    } catch (const std::exception&) {
        // the host answers "Unsupported json"
    }
    return 0;
}
