#include "dispatcher.h"

#include <string>

#include "caller_monitor.h"
#include "card_handlers.h"
#include "external_app_handler.h"
#include "log.h"
#include "pin_decrypt_handler.h"
#include "signing_handler.h"
#include "vumo_exception.h"
#include "eid_handlers.h"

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

std::string parameter(json& request, const char* name)
{
    return request["parameters"][name].get<std::string>();
}

struct Operation {
    const char* method;
    bool signing;                    // starts the tab monitor and takes "challenge"
    std::vector<const char*> params; // read as strings from "parameters"
};

const std::vector<Operation>& operations()
{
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

    if (auto eid = dispatchEidOperation(method, request, monitor))
        return *eid;
    if (method == "version") {
        json answer;
        return version_handler::getVersion(answer);
    }

    if (operation->signing) {
        monitor.start();
        const std::string challenge = parameter(request, "challenge");
        json answer;
        SigningHandler handler;
        return handler.signChallengeWithZorvakCard(answer, challenge);
    }
    std::vector<std::string> values;
    for (const char* name : operation->params)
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
