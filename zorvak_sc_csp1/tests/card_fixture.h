// A card of the test PKI in the card world: its CA in the machine's trusted roots, its
// certificate in the user's store for the container named after the card, the card itself in a
// reader, and the provider acquired for that container.
#pragma once

#include <string>

#include "provider_fixture.h"
#include "testbed/pki/pki.h"

namespace csp_test {

inline constexpr const char* kCardId = "400000000039";
inline constexpr std::size_t kPlainReader = 0;
inline constexpr std::size_t kPinPadReader = 1;

class CardTest : public ProviderTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Makes the PKI and the card (user key of `bits`) and inserts it into `reader`.
    void makeCard(int bits, std::size_t reader = kPinPadReader, const std::string& pin = "123456");
    void removeCard();
    /// The provider for the card's container (flags as given).
    win::HCRYPTPROV acquireCard(win::DWORD flags = 0);
    /// Verifies a little-endian CryptoAPI signature of `digest` with the card's certificate.
    bool opensslVerifies(const Bytes& signatureLittleEndian, const Bytes& digest, const char* digestName);
    /// Keypad entries of the PIN pad for the next PIN dialog.
    void keypad(const std::string& entry);

    testbed::pki::Key m_caKey;
    testbed::pki::Certificate m_caCert;
    testbed::pki::Key m_userKey;
    testbed::pki::Certificate m_userCert;
    std::size_t m_reader = kPinPadReader;
    bool m_inserted = false;
};

} // namespace csp_test
