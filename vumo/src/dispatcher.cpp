/*
 * Routes a request to its handler by looking up "method" in a fixed table of operations. "version"
 * is answered here, so it needs none of the loaded host operations; every other known name goes
 * with its table row to the object from hostOperations(). An unknown name and an absent operations
 * object both give the same prepared error reply. JSON exceptions are not caught here and reach
 * the caller.
 */
#include "dispatcher.h"

#include <string>

#include "log.h"
#include "operations.h"

using nlohmann::json;

namespace version_handler {

json& getVersion(json& reply)
{
    VUMO_LOG(trace) << "Entering version_handler::getVersion";
    reply["error_code"] = 0;
    reply["response"] = {{"version", "2.0"}};
    VUMO_LOG(trace) << "Leaving version_handler::getVersion";
    return reply;
}

} // namespace version_handler

namespace {

const std::vector<Operation>& operations()
{
    // Built once, on the first call, and constant afterwards, so dispatch() can keep a pointer to
    // a row after its search loop ends.
    static const std::vector<Operation> table = {
        {"version", false, {}},
        {"isZorvakCardAvailable", false, {}},
        {"isZorvakCardCertificateValid", false, {}},
        {"getBeidVersion", false, {}},
        {"isBeidCardAvailable", false, {}},
        {"getBeidCardOwnerId", false, {}},
        {"getBeidCardOwnerAddress", false, {}},
        {"getBeidCardFiles", false, {}},
        {"getBeidCardCertificates", false, {}},
        {"getBeidCardRootCACertificate", false, {}},
        {"getBeidCardCitizenCACertificate", false, {}},
        {"getBeidCardAuthenticationCertificate", false, {}},
        {"getBeidCardAuthenticationCertificateChain", false, {}},
        {"getBeidCardSignatureCertificate", false, {}},
        {"getBeidCardSignatureCertificateChain", false, {}},
        {"getSecurityComponentsVersion", false, {}},
        {"getCardReaders", false, {}},
        {"launchKindler", false, {"cmd_line_args"}},
        {"decryptPin", false, {"data", "certificate"}},
        {"signChallengeWithBeidCard", true, {}},
        {"signChallengeWithZorvakCard", true, {}},
        {"getZorvakCardVersion", false, {"reader", "cardid"}},
    };
    return table;
}

} // namespace

json dispatch(json& request, CallerMonitor& monitor)
{
    json reply = {{"error_code", -1}, {"message", "Unsupported operation"}};
    // On a request without "method", operator[] inserts a null member, and get then throws a type
    // error because null is not a string.
    const std::string method = request["method"].get<std::string>();

    const Operation* operation = nullptr;
    for (const auto& candidate : operations()) {
        if (method == candidate.method) {
            operation = &candidate;
            break;
        }
    }
    if (!operation)
        return reply;

    if (method == "version") {
        json answer;
        // The returned reference names the local answer; it is copied into the json return value
        // before that local is destroyed.
        return version_handler::getVersion(answer);
    }
    const HostOperations* loaded = hostOperations();
    if (!loaded)
        return reply;
    return loaded->dispatch(*operation, request, monitor);
}
