// The card and reader operations: whether a maker card is in a reader, whether its holder's
// certificate is in the user's store, the readers with their cards, and the suite's version.
#pragma once

#include <nlohmann/json.hpp>

namespace CheckCardHandler {
nlohmann::json& isZorvakCardAvailable(nlohmann::json& reply);
nlohmann::json& isZorvakCardCertificateValid(nlohmann::json& reply);
} // namespace CheckCardHandler

namespace ConfigCheckerHandler {
/// "card_type" of a reader record's card type.
const char* cardTypeName(int cardType);
nlohmann::json& getCardReaders(nlohmann::json& reply);
nlohmann::json& getSecurityComponentsVersion(nlohmann::json& reply);
} // namespace ConfigCheckerHandler
