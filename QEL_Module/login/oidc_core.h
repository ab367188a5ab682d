// The OpenID Connect login core: authorization-code flow with a PKCE challenge, a redirect
// server on the loopback address, the token exchange and the ID token's check.
#pragma once

#include <cstdint>
#include <string>

namespace qel::login {

/// Result of one login. Status 0 success, -1 failed or cancelled, -2 log file, -3 redirect port
/// in use. The texts are malloc'ed and belong to the caller; both null unless status is 0.
struct ProcessOIDCHTTP_return {
    std::int32_t status = -1;
    char* accessToken = nullptr;
    char* userId = nullptr;
    std::int32_t expiresIn = 0;
};

/// Remembers the log file; an empty name sends log lines to standard error.
void SetLogFile(const char* name);
/// 0 proxy set, -1 not an http(s) URL nor host:port, -2 log file cannot be opened.
std::int32_t SetProxy(const char* proxy);
/// Runs one login; blocks until it ends.
ProcessOIDCHTTP_return ProcessOIDCHTTP(const char* discoveryUrl, const char* clientId, const char* redirectUrl,
                                       int timeoutSeconds);
/// Ends the waiting login (status -1). Safe from any thread; does nothing when no login waits.
void CancelBrisAuth();

/// While armed (the driver's whole login), a cancel that finds no waiting login is kept and ends
/// the next round at once; arming and disarming forget a kept cancel.
void ArmCancellation(bool armed);

/// A PEM file of CA certificates trusted besides the system's for the provider's addresses
/// (the installation's CA file); empty for none.
void SetTrustedCaFile(const std::string& pemFile);

// ---- pieces, for tests ----------------------------------------------------------------------
/// 64 characters from the unreserved alphabet, or empty when the random source fails.
std::string randomText();
/// base64url (no padding) of SHA-256 over the verifier.
std::string s256Challenge(const std::string& verifier);
/// Query escaping of form values (space as '+', unreserved kept, the rest %XX).
std::string queryEscape(const std::string& text);
/// Whether an address may be used as an endpoint: https, or in test builds http on loopback.
bool endpointAllowed(const std::string& url);

} // namespace qel::login
