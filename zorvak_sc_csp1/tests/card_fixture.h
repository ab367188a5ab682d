// A card of the test PKI in the card world: its CA in the machine's trusted roots, its
// certificate in the user's store for the container named after the card, the card itself in a
// reader, and the provider acquired for that container.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "provider_fixture.h"
#include "testbed/card/builder.h"
#include "testbed/pki/pki.h"
#include "testbed/services/machine_registration.h"
#include "testbed/services/registration_service.h"
#include <memory>

namespace csp_test {

inline constexpr const char* kCardId = "400000000039";
inline constexpr std::size_t kPlainReader = 0;
inline constexpr std::size_t kPinPadReader = 1;

/// SHA-256 of the data, computed by OpenSSL.
Bytes sha256Of(const Bytes& data);

class CardTest : public ProviderTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Makes the PKI and the card (user key of `bits`) and inserts it into `reader`.
    void makeCard(int bits, std::size_t reader = kPinPadReader, const std::string& pin = "123456");
    void removeCard();
    /// The machine as the service left it after the card's registration: the environment, the
    /// last exchange just made and the card's signed parameter set (every reader allowed).
    void registerMachine();
    /// Stores a parameter set for the card: `flagLine` ("KRNFlag=...") and the allowed readers.
    void storeParameterSet(const std::string& flagLine, const std::string& allowedReaders,
                           const std::string& extraLines = "");
    /// The card's parameter set with that flag line and those readers ("" = every reader).
    testbed::services::ParameterSetSpec parameterSet(const std::string& flagLine, const std::string& allowedReaders,
                                                     const std::string& extraLines = "") const;
    /// Takes the card out, on a thread of its own, once `marker` shows up in the trace and the
    /// dialog has had `settleMs` to start waiting for the removal: the user who pulls the card
    /// when the dialog asks for it. joinRemoval waits for that thread.
    void removeCardOnceTraced(const std::string& marker, int settleMs = 1500);
    void joinRemoval();
    /// After removeCardOnceTraced: the call that returned at `returned` (its trace given) ended
    /// only once the card was taken out, not when the card work reset it.
    void expectWaitedForRemoval(std::chrono::steady_clock::time_point returned, const std::string& trace);
    /// Starts the registration service under the card's CA, names it as the machine's service and
    /// installs a request-signing key; the service issues serviceCertificate(7001) by default.
    void startService();
    /// A certificate of the card's key as the service issues it.
    Bytes serviceCertificate(std::int64_t serial) const;
    /// The provider for the card's container (flags as given).
    win::HCRYPTPROV acquireCard(win::DWORD flags = 0);
    /// Signs the hash with the key-exchange key into a 256-byte buffer: 0 with the signature, or
    /// the error (and no signature).
    static win::DWORD signHash(win::HCRYPTHASH hash, Bytes& signature);
    /// Verifies a little-endian CryptoAPI signature of `digest` with the card's certificate.
    bool opensslVerifies(const Bytes& signatureLittleEndian, const Bytes& digest, const char* digestName);
    /// Keypad entries of the PIN pad for the next PIN dialog.
    void keypad(const std::string& entry);
    /// Installs the machine's CA key-hash correction from `wrong` to the hash of the card's CA
    /// under the value `environment` (nullptr: no correction), removing the others.
    void installCaKeyHashCorrection(const Bytes& wrong, const char* environment);

    /// What makeCard makes, changed before it runs: the container the certificate is installed
    /// for (and acquireCard opens), the user id of the certificate and the card, the
    /// certificate's serial (0: random) and the card's own facts.
    std::string m_container = kCardId;
    std::string m_userId = "5000000000001";
    std::int64_t m_certificateSerial = 0;
    /// makeCard registers the machine (registerMachine) unless a test turns it off.
    bool m_registered = true;
    /// The KRNFlag line of the stored parameter set ("" = "KRNFlag=0").
    std::string m_parameters;
    /// Extra lines of the stored set's [KRN] body (SeeAllJpg=...).
    std::string m_parameterExtraLines;
    std::thread m_remover;
    std::atomic<bool> m_removedLater{false};
    std::chrono::steady_clock::time_point m_removedAt{};
    std::unique_ptr<testbed::services::RegistrationService> m_service;
    testbed::pki::Key m_environmentKey;
    testbed::services::ParameterSigner m_parameterSigner;
    testbed::card::ProfileSpec m_cardSpec;
    /// When set, the contract type of the card's certificate.
    std::string m_contractType;
    /// When set, the CA key hash the card's FPB record carries in place of its CA's (20 bytes).
    Bytes m_fpbCaHash;

    testbed::pki::Key m_caKey;
    testbed::pki::Certificate m_caCert;
    testbed::pki::Key m_userKey;
    testbed::pki::Certificate m_userCert;
    std::size_t m_reader = kPinPadReader;
    bool m_inserted = false;
};

} // namespace csp_test
