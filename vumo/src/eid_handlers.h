// The handlers of the operations that read the eID card and ask about the eID middleware:
// EidCheckCardHandler ("isBeidCardAvailable"), EidDataHandler (version, identity, address,
// files) and EidCertificatesHandler (certificates and chains). Each operation builds its own
// EidService and drops it before it returns; the handlers keep no state.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class EidService;

class EidCheckCardHandler {
public:
    nlohmann::json& isBeidCardAvailable(nlohmann::json& reply);
};

class EidDataHandler {
public:
    nlohmann::json& getBeidVersion(nlohmann::json& reply);
    nlohmann::json& getBeidCardOwnerId(nlohmann::json& reply);
    nlohmann::json& getBeidCardOwnerAddress(nlohmann::json& reply);
    nlohmann::json& getBeidCardFiles(nlohmann::json& reply);

    /// "a.b.c.d" (file version) or "a.b.c" (product version) of the library's version block.
    static std::string getDLLVersionData(const std::string& path, bool productVersion);
    /// The display name (0) or display version (1) of the middleware's Uninstall entry.
    static std::string getMiddleWareVersionData(int selector);
    static nlohmann::json identityToJson(EidService& service);
    static nlohmann::json addressToJson(EidService& service);
    static nlohmann::json filesToJson(EidService& service);
};

class EidCertificatesHandler {
public:
    nlohmann::json& getBeidCardCertificates(nlohmann::json& reply);
    nlohmann::json& getBeidCardRootCACertificate(nlohmann::json& reply);
    nlohmann::json& getBeidCardCitizenCACertificate(nlohmann::json& reply);
    nlohmann::json& getBeidCardAuthenticationCertificate(nlohmann::json& reply);
    nlohmann::json& getBeidCardSignatureCertificate(nlohmann::json& reply);
    nlohmann::json& getBeidCardAuthenticationCertificateChain(nlohmann::json& reply);
    nlohmann::json& getBeidCardSignatureCertificateChain(nlohmann::json& reply);

    nlohmann::json& retrieveCertificateJSON(nlohmann::json& reply, const std::string& identifier);
    nlohmann::json& retrieveCertificateChainJSON(nlohmann::json& reply, const std::string& identifier);
};

class CallerMonitor;

/// The reply of an eID operation, or nothing when `method` is not one. "signChallengeWithBeidCard"
/// starts the tab monitor first and reads "parameters"."challenge" as a string (a missing or
/// non-string one throws what the JSON library throws, as the dispatcher's own reads do).
std::optional<nlohmann::json> dispatchEidOperation(const std::string& method, nlohmann::json& request,
                                                   CallerMonitor& monitor);
