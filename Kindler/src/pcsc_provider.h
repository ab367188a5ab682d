// The card's RSA key inside OpenSSL: a provider built into the wizard, named "pcsc", whose key
// manager holds the card's public key behind an ordinary EVP_PKEY and whose signature hands the
// padded block to the card. EVP_DigestSign* with that key has the card apply its private key on
// the connection the wizard set; OpenSSL never holds the private key.
//
// The key type is "PCSC-RSA", not "RSA": no RSA key of another part of the process (a TLS peer's,
// a certificate's) can be routed to the card by a fetch without a property query.
#pragma once

#include <openssl/types.h>

#include "zorvak/card/card_layout.h"

namespace zorvak {

inline constexpr const char* kPcscProviderName = "pcsc";
inline constexpr const char* kPcscProviderLongName = "PCSC engine support";
inline constexpr const char* kPcscKeyType = "PCSC-RSA";
inline constexpr const char* kPcscKeyDescription = "PCSC RSA method";
inline constexpr const char* kPcscPropertyQuery = "provider=pcsc";

/// The provider's commands (e_pcsc_ctrl).
enum PcscCommand : int {
    PCSC_CMD_STORE_CALLBACK = 0, // pointer and function kept, unused
    PCSC_CMD_PIN = 1,            // opens a card session and loads the card's public key
    PCSC_CMD_END_SESSION = 2,    // clears the session flag
    PCSC_CMD_READER = 3,         // reader of the provider's own connection (at most 255 characters)
    PCSC_CMD_CONNECTION = 4,     // the caller's open card connection (null: none)
    PCSC_CMD_PIN_NAMED = 201,    // "E_PCSC_PIN", the same as PCSC_CMD_PIN
};
inline constexpr const char* kPcscPinCommandName = "E_PCSC_PIN";

/// Reason codes of the provider's errors.
inline constexpr int PCSC_R_CTRL_NOT_IMPLEMENTED = 100; // "ctrl command not implemented"
inline constexpr int PCSC_R_KEY_CONTEXT = 101;          // "key context error"
inline constexpr int PCSC_R_MISSING_KEY_COMPONENTS = 102; // "missing key components"

/// Registers the built-in provider (once per process) and loads it with OpenSSL's default
/// provider beside it. 1 success, 0 failure. Later calls find it loaded.
int ENGINE_load_pcsc();
/// The loaded provider found by its name, or null.
OSSL_PROVIDER* pcscProviderByName();
/// Whether OpenSSL finds the provider's signature for the card key.
bool pcscSigningAvailable();
/// A command of the provider; 0 for another provider or an unknown command (the latter raises
/// "ctrl command not implemented").
int e_pcsc_ctrl(OSSL_PROVIDER* provider, int command, long number, void* pointer, void (*function)());
/// The card's public key of the last session (owned by the provider's state: not to be freed,
/// replaced by the next session), or null.
EVP_PKEY* e_get_card_pubkey();
/// Opens a session: on the caller's connection (the PIN unused) or on the provider's own one to
/// the stored reader (the PIN verified first); then loads the card's public key. 1 or 0.
int pcsc_session(const char* pin);
/// Releases the provider's own context and connection and the card's public key.
int e_pcsc_finish();

} // namespace zorvak
