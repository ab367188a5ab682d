// A private machine with a card world for the host: the providers registered, the test PKI's
// card CA among the machine's roots, a holder certificate in the user's store, a card of the
// maker in a reader, and the challenges and PIN messages that the service's pages would send.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/card/builder.h"
#include "testbed/pki/pki.h"
#include "testbed/world/world.h"

namespace vumo_test {

using Bytes = std::vector<unsigned char>;

inline constexpr std::size_t kPlainReader = 0;
inline constexpr std::size_t kPinPadReader = 1; // the maker's ZUZ8201 PIN pad

/// The card world of this process (started once; its PC/SC socket reaches the hosts it starts),
/// with the readers last chosen.
testbed::world::World& cardWorld();
/// The readers of the world from the next cardWorld() on: the default readers (a plain reader,
/// the maker's ZUZ8201 PIN pad, another PIN pad), or a plain reader alone (`plainOnly`: the
/// others unplugged), where the provider's dialog takes a typed PIN. A test that wants the
/// default readers after one that did not chooses them again.
void chooseReaders(bool plainOnly);

/// Registers the software provider and the maker's provider on the current machine.
void registerProviders();

struct CardSetup {
    std::string cardId = "400000000039";
    /// The card id the holder's certificate carries ("" = cardId).
    std::string certificateCardId;
    std::string pin = "123456";
    int maxTries = 5;
    int bits = 2048;
    testbed::card::CardKind kind = testbed::card::CardKind::CardOsV53;
    std::uint8_t layoutVersion = 1;
    std::uint8_t platformByte = 3;
    bool cardCodeSet = false; // as a layout update that stopped after setting it leaves the card
    bool pinChanged = false;
    bool installCertificate = true;
};

/// The PKI and the card of one test.
class TestCard {
public:
    /// Makes the CA (in the machine's roots), the holder key and certificate (in the user's MY
    /// store with the provider's key information) and the card, registers the machine for the
    /// card (registerMachine) and inserts the card into `reader`.
    void make(const CardSetup& setup, std::size_t reader);
    /// The machine as the service leaves it after the card's registration: the environment, the
    /// last exchange of the card's container and the card's signed parameter set (every reader
    /// of the world allowed), and the deployment's card code filler (testbed::card::kCardCodeFiller).
    /// The provider signs nothing on a machine without them.
    void registerMachine(const CardSetup& setup);
    /// Only the PKI of make: the CA among the roots, the holder's certificate in the store.
    void makePki(const CardSetup& setup);
    void remove();
    bool inserted() const { return m_inserted; }
    /// The card's profile file, which the emulator keeps up to date.
    std::filesystem::path profilePath() const;

    /// An authentication challenge signed by a server certificate of the card CA.
    Bytes authenticationChallenge(const std::string& origin = "https://bank.example", const char* hash = "SHA-256");
    /// The message a PIN signer of the card CA prepares for this card (AES-256-CBC, RSA-OAEP).
    /// `purposes` are the signer's extended key usages.
    void pinMessage(const std::string& pin, std::string& dataB64, std::string& certificateB64,
                    const std::vector<std::string>& purposes = {testbed::pki::kOidPinDataSigner},
                    const char* signatureAlgorithm = "1.2.840.113549.1.1.11");

    /// Whether a little-endian signature of `data` verifies with the holder's key (SHA-256 etc.).
    bool holderSigned(const Bytes& data, const Bytes& signatureLittleEndian, const char* digest) const;

    const testbed::pki::Certificate& holderCertificate() const { return m_userCert; }
    const testbed::pki::Certificate& caCertificate() const { return m_caCert; }
    std::size_t reader() const { return m_reader; }
    const testbed::pki::Key& caKey() const { return m_caKey; }

private:
    testbed::pki::Key m_caKey;
    testbed::pki::Certificate m_caCert;
    testbed::pki::Key m_userKey;
    testbed::pki::Certificate m_userCert;
    testbed::pki::Key m_serverKey;
    testbed::pki::Certificate m_serverCert;
    std::size_t m_reader = 0;
    bool m_inserted = false;
    std::string m_userId = "5000000000001";
};

/// What is wrong with an authentication response to `challenge` ("" when nothing): the block
/// must carry the challenge's signature and the holder's PEM chain and be signed by the holder.
std::string checkAuthenticationResponse(const Bytes& message, const TestCard& card, const Bytes& challenge);

/// Every trace file of the machine's log folder (C:\Logs, the host's and the provider's), joined.
std::string machineLogs();

/// Base64 of bytes (OpenSSL, one line).
std::string toBase64(const Bytes& bytes);
Bytes fromBase64(const std::string& text);

} // namespace vumo_test
