/*
 * Puts a machine into the state that follows a completed registration, without running the
 * exchange itself. A parameter signer is issued under the given CA first, and its key and
 * certificate then sign the parameter set that is built and stored here. registerMachine writes
 * the environment name to the registry, records a last exchange for the containers and stores the
 * parameter set at the end. A failed step throws, and what was written before it stays in place.
 */
#include "testbed/services/machine_registration.h"

#include <stdexcept>

#include "testbed/services/registration_service.h"
#include "win/registry.h"
#include "zorvak/getcert.h"
#include "zorvak/krn_config.h"

namespace testbed::services {

// The result keeps the private key beside its certificate because storeParameterSet() needs both:
// one to sign the list, the other to go with it.
ParameterSigner issueParameterSigner(const pki::Certificate& ca, const pki::Key& caKey)
{
    ParameterSigner signer{pki::Key::generateRsa(2048), {}};
    pki::CertSpec spec;
    spec.commonName = "Zorvak Test Parameter Signer";
    spec.cardIdInSubject = false;
    spec.keyUsage = "digitalSignature";
    spec.extendedKeyUsages = {pki::kOidParameterSigner};
    signer.certificate = pki::issue(spec, signer.key, &ca, &caKey);
    return signer;
}

void storeParameterSet(const ParameterSetSpec& spec, const ParameterSigner& signer, const pki::Certificate& ca)
{
    // One clock reading serves all the stamps, so their distances are exact: Timestamp lies 60
    // seconds back and NextUpdate one day ahead. A negative validSeconds gives a set that has
    // already ended.
    const std::int64_t now = GcNow();
    const std::string allowed = spec.allowedReaders.empty() ? allReadersAllowed() : spec.allowedReaders;
    const std::string list = spec.flagLine + "\nTimestamp=" + utcStamp(now - 60) + "\nNextUpdate=" +
                             utcStamp(now + 86400) + "\nRetryAfter=60\nEndDate=" + utcStamp(now + spec.validSeconds) +
                             "\nTimeDiff=10\nTokenId=" + spec.cardId + "\nUid=" + spec.userId +
                             "\nAllowedCardReaders=" + allowed;
    const std::string krn = signedParameterSet(list, signer.certificate, signer.key, false, spec.extraLines);
    const pki::Bytes caDer = ca.der();
    KRNConfig* config = nullptr;
    const int rc = KRNConfig_InitFromCRS(spec.environment.c_str(), krn.c_str(), caDer.data(),
                                         static_cast<win::DWORD>(caDer.size()), nullptr, &config);
    // Only an accepted set is saved. The configuration is freed before either throw, so no error
    // path leaks it.
    const bool saved = rc == KRN_VALID && KRNConfig_Save(spec.environment.c_str(), config, nullptr);
    KRNConfig_Free(config);
    if (rc != KRN_VALID)
        throw std::runtime_error("the parameter set was refused (" + std::to_string(rc) + ")");
    if (!saved)
        throw std::runtime_error("the parameter set could not be stored");
}

void registerMachine(const MachineRegistration& registration, const ParameterSigner& signer, const pki::Certificate& ca)
{
    // A copy, because an empty environment name is filled in below and the caller's registration
    // must stay as it is.
    ParameterSetSpec parameters = registration.parameters;
    if (parameters.environment.empty()) {
        char environment[129];
        GcEnvironmentName(environment, sizeof environment, "Prod");
        parameters.environment = environment;
    }
    {
        // Written even when it was taken by default: the renewal check reads it from there.
        const std::string& environment = parameters.environment;
        win::HKEY key = nullptr;
        if (win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, win::KEY_SET_VALUE,
                                 nullptr, &key, nullptr) != 0)
            throw std::runtime_error("the suite's machine key could not be created");
        // The size of a REG_SZ value includes its terminating null, so "Prod" is written as 5
        // bytes.
        const auto rc = win::RegSetValueExA(key, "system", 0, win::REG_SZ,
                                            reinterpret_cast<const win::BYTE*>(environment.c_str()),
                                            static_cast<win::DWORD>(environment.size() + 1));
        win::RegCloseKey(key);
        if (rc != 0)
            throw std::runtime_error("the environment could not be written");
    }
    // Without a list of containers, the card id serves as the only container name.
    const std::vector<std::string> containers =
        registration.containers.empty() ? std::vector<std::string>{parameters.cardId} : registration.containers;
    for (const std::string& container : containers) {
        if (!SetLastConnection(container.c_str(), nullptr))
            throw std::runtime_error("the last exchange could not be recorded for \"" + container + "\"");
    }
    storeParameterSet(parameters, signer, ca);
}

} // namespace testbed::services
