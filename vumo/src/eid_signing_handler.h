// "signChallengeWithBeidCard": a challenge of the service's web page, in base64, signed with
// the eID card as an authentication or an e-signing by its 16-byte tag.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class EidSigning;
class VerificationInterface;

class EidSigningHandler {
public:
    EidSigningHandler();
    ~EidSigningHandler();
    EidSigningHandler(const EidSigningHandler&) = delete;
    EidSigningHandler& operator=(const EidSigningHandler&) = delete;

    nlohmann::json& signChallengeWithBeidCard(nlohmann::json& reply, const std::string& challenge);

private:
    std::unique_ptr<VerificationInterface> m_verification;
    std::unique_ptr<EidSigning> m_signing;
};
