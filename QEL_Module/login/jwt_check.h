// Signing keys of the login provider (a JSON Web Key Set) and the check of its ID tokens.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qel::login {

/// Empty on success, else the error text.
using Error = std::string;

/// Nesting a JSON document of the provider may have.
inline constexpr int kMaxJsonDepth = 64;
/// Parses JSON that a peer sent (discarded when it does not parse). The parse does not recurse,
/// and values nested deeper than kMaxJsonDepth are dropped from their parents (`tooDeep` is
/// then set), so the value can be copied, compared or dumped without deep recursion.
nlohmann::json parsePeerJson(const std::string& text, bool* tooDeep = nullptr);

/// Builds the process-wide signing-key map from a key set document.
Error createSigningRsaKeyMap(const std::string& body);
/// Forgets the map (as before the first fetch).
void clearSigningRsaKeyMap();

struct IdTokenExpectations {
    std::string issuer;   ///< must equal "iss"
    std::string audience; ///< must be "aud" or one of its items
};
struct IdTokenClaims {
    std::string sub;
    std::string nonce;
};

/// Verifies the ID token's RS256/RS384/RS512 signature with the key its "kid" names, its
/// "exp" (required, in the future), "nbf", issuer and audience, and reads "sub" and "nonce".
Error getPKIUserID(const std::string& idToken, const IdTokenExpectations& expect, IdTokenClaims& claims);

/// base64url without padding; false on a bad character or padding.
bool base64UrlDecode(const std::string& text, std::string& out);
std::string base64UrlEncode(const std::string& bytes);

} // namespace qel::login
