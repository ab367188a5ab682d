// A machine as the registration service leaves it after a card's registration: the environment,
// the last exchange of the card's container and the card's signed parameter set, stored the way
// the provider reads them back. Used by the tests of the provider and of the browser host and by
// zorvak-testcrs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testbed/pki/pki.h"

namespace testbed::services {

/// A parameter signer of the card CA (the parameter-signer extended key usage) and its key.
struct ParameterSigner {
    pki::Key key;
    pki::Certificate certificate;
};

/// Issues a new parameter signer under the card CA.
ParameterSigner issueParameterSigner(const pki::Certificate& ca, const pki::Key& caKey);

/// One parameter set of a card, with the times of a set just delivered.
struct ParameterSetSpec {
    std::string environment = "Prod";          // registerMachine: "" = the machine's own
    std::string cardId;                        // TokenId
    std::string userId;                        // Uid
    std::string flagLine = "KRNFlag=0";
    std::string allowedReaders;                // "" = every reader of the card world
    std::int64_t validSeconds = 2 * 86400;     // EndDate, from now
    std::string extraLines;                    // further lines of the [KRN] body (SeeAllJpg=...)
};

/// Signs the parameter set with `signer`, checks it against the card CA and stores it for the
/// environment. Throws std::runtime_error when the set is refused or cannot be stored.
void storeParameterSet(const ParameterSetSpec& spec, const ParameterSigner& signer, const pki::Certificate& ca);

/// What registerMachine leaves on the machine.
struct MachineRegistration {
    /// The card's parameter set. Its environment becomes the machine's own (HKLM
    /// Software\Zorvak\KRN "system"); "" keeps the machine's environment, "Prod" when it names
    /// none (then written: the renewal check reads it only from there).
    ParameterSetSpec parameters;
    /// The containers whose last exchange is recorded (none given: the card id). "" is the
    /// container of a context acquired without a name, as a browser host acquires it.
    std::vector<std::string> containers;
};

/// Registers the machine for the card: the environment, the last exchange just made and the
/// card's parameter set signed by `signer`. Throws std::runtime_error on failure.
void registerMachine(const MachineRegistration& registration, const ParameterSigner& signer, const pki::Certificate& ca);

} // namespace testbed::services
