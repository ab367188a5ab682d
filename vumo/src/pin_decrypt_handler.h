// "decryptPin": a PIN document prepared by the service for the card holder, deciphered with the
// card's exchange key and accepted only when the service's PIN signer signed it.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "signing_interface.h"

class PinDecryptHandler {
public:
    PinDecryptHandler();
    /// Fills the reply; the PIN is in the reply only and never written to the log.
    nlohmann::json& decryptPin(nlohmann::json& reply, const std::string& data, const std::string& certificate);

    /// The extended key usage the signer's certificate must name, alone.
    static constexpr const char* kPinSignerPurpose = "1.3.6.1.4.1.32473.1.12";

private:
    SigningInterface m_signing;
    std::map<std::string, std::string> m_digests;
};
