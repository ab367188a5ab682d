/*
 * Turns one parsed request into its reply by matching the operation's method name to a handler,
 * and publishes that dispatch function together with verifyFileSignature as one constant table.
 * The eID dispatcher is asked first, then the signing flag is looked at, and after that plain name
 * comparisons decide.
 */
#include "operations.h"

#include <string>
#include <vector>

#include "caller_monitor.h"
#include "card_handlers.h"
#include "dispatcher.h"
#include "eid_handlers.h"
#include "external_app_handler.h"
#include "pin_decrypt_handler.h"
#include "signing_handler.h"

using nlohmann::json;

namespace {

std::string parameter(json& request, const char* name)
{
    // A missing name yields a null value here, and get then throws a type error instead of passing
    // on an empty string.
    return request["parameters"][name].get<std::string>();
}

// Every operation of the dispatcher's table but "version".
json dispatchOperation(const Operation& operation, json& request, CallerMonitor& monitor)
{
    json reply = {{"error_code", -1}, {"message", "Unsupported operation"}};
    const std::string method = operation.method;

    // An engaged result ends the dispatch, so a signing operation answered here never reaches the
    // card signing branch below.
    if (auto eid = dispatchEidOperation(method, request, monitor))
        return *eid;

    if (operation.signing) {
        monitor.start();
        const std::string challenge = parameter(request, "challenge");
        json answer;
        SigningHandler handler;
        return handler.signChallengeWithZorvakCard(answer, challenge);
    }
    // Values follow the order of operation.params, so values[0] and values[1] below depend on the
    // order in the table.
    std::vector<std::string> values;
    for (const char* name : operation.params)
        values.push_back(parameter(request, name));
    if (method == "launchKindler") {
        json answer;
        return ExternalAppHandler().launchKindler(answer, parameter(request, "cmd_line_args"));
    }

    json answer;
    if (method == "isZorvakCardAvailable")
        return CheckCardHandler::isZorvakCardAvailable(answer);
    if (method == "isZorvakCardCertificateValid")
        return CheckCardHandler::isZorvakCardCertificateValid(answer);
    if (method == "getCardReaders")
        return ConfigCheckerHandler::getCardReaders(answer);
    if (method == "getSecurityComponentsVersion")
        return ConfigCheckerHandler::getSecurityComponentsVersion(answer);
    if (method == "getZorvakCardVersion")
        return getZorvakCardVersion(answer, values[0], values[1]);
    if (method == "decryptPin") {
        PinDecryptHandler handler;
        return handler.decryptPin(answer, values[0], values[1]);
    }
    return reply; // every operation of the table is answered above
}

const HostOperations kOperations = {&dispatchOperation, &verifyFileSignature};

} // namespace

// The C linkage keeps the name unmangled, which the dlsym lookup of "vumoHostOperations" relies
// on.
extern "C" const HostOperations* vumoHostOperations() { return &kOperations; }
