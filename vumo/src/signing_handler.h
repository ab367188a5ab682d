// The maker-card operations: "signChallengeWithZorvakCard" (payment and authentication
// challenges signed through the card's provider) and "getZorvakCardVersion" (the card's layout
// version, read and brought up to date over PC/SC).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "signing_interface.h"

class SigningHandler {
public:
    nlohmann::json& signChallengeWithZorvakCard(nlohmann::json& reply, const std::string& challenge);

private:
    SigningInterface m_signing;
};

/// The registry value (text of 32 hexadecimal digits under the suite's key) that holds the
/// deployment's 16-byte filler of the card code.
inline constexpr const char* kCardCodeFillerValue = "CardCodeFiller";

/// The card code: 8 ASCII digits from SHA-256 of the card id and the filler's last 4 bytes.
/// 0, or -15 / -16 for a digest that cannot give the digits.
int computeCardCode(const std::string& cardId, const unsigned char filler[16], char code[8]);

nlohmann::json& getZorvakCardVersion(nlohmann::json& reply, const std::string& reader, const std::string& cardid);
