// The card layer through the real stack: pcsc-lite, a private pcscd with the testbed's plain
// reader and PIN pads, and the emulated type-15 card. Each test case is a process of its own
// with its own card world.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "card_reader.h"
#include "chip_card.h"
#include "registry_fixture.h"
#include "testbed/card/builder.h"
#include "testbed/card/profile.h"
#include "testbed/pki/pki.h"
#include "testbed/world/world.h"

using namespace win;
using namespace zorvak;
namespace card = testbed::card;
using Bytes = std::vector<BYTE>;

namespace {

// Reader indices in the order the card world lists them. identify() expects isPinPad() to be true
// exactly for kPinPadReader, so the two numbers must stay in step with the world.
constexpr std::size_t kPlainReader = 0;
constexpr std::size_t kPinPadReader = 1;

// The card world is one per suite and the service CA key is one per test. A test builds a card
// with newCard(), puts it in with insert(), runs identify() and then works on the ChipCard. After
// remove() it may load the profile file again to see what the card kept.
class KindlerCardWorld : public win::testing::MachineTest {
protected:
    static void SetUpTestSuite()
    {
        s_world = testbed::world::World::start();
        // Runs before any test body, so the first SCardEstablishContext of this process already
        // sees the exported settings.
        s_world->exportToProcess();
    }
    static void TearDownTestSuite() { s_world.reset(); }

    // The key installed for the environment is kept in serviceCa, because newCard() must give the
    // card the same CA.
    void SetUp() override { serviceCa = kindlertest::installServiceCa(caFolder.path().toStdString()); }

    // A card that belongs to the installed CA, with PIN 123456 and status 000. Tests change single
    // fields of the returned spec before insert().
    card::ProfileSpec newCard(int bits = 1024) const
    {
        card::ProfileSpec spec;
        spec.kind = card::CardKind::CardOsV53;
        spec.keyBits = bits;
        spec.caKeyPem = serviceCa.privatePem();
        spec.cardId = "100000000001";
        spec.status = "000";
        spec.pin = "123456";
        return spec;
    }

    // Writes the profile to a file, inserts that file as the card and returns its path, which
    // tests load again later. The checks are EXPECT because gtest's ASSERT macros need a void
    // function.
    std::filesystem::path insert(std::size_t reader, const card::ProfileSpec& spec, const std::string& name)
    {
        auto path = s_world->cardPath(name);
        card::saveProfile(card::buildProfile(spec), path);
        s_world->insertCard(reader, path);
        EXPECT_TRUE(waitFor(reader, true));
        return path;
    }

    // Waits until the reader reports empty, so that the next insert() into the same reader cannot
    // mistake the old card for the new one.
    void remove(std::size_t reader)
    {
        s_world->removeCard(reader);
        EXPECT_TRUE(waitFor(reader, false));
    }

    // Waits until the reader has settled in the wanted state, for about 60 seconds at most. Gives
    // false on a PC/SC error or when the time runs out.
    bool waitFor(std::size_t reader, bool present)
    {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
            return false;
        }
        const std::string name = s_world->readerName(reader);
        // Zeroed, so dwCurrentState is SCARD_STATE_UNAWARE and the first call returns at once with
        // the present state.
        SCARD_READERSTATEA state{};
        state.szReader = name.c_str();
        bool reached = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            LONG rc = SCardGetStatusChangeA(context, 1000, &state, 1);
            // A timeout is a normal result here: it means that nothing changed for one second.
            if (rc != SCARD_S_SUCCESS && rc != static_cast<LONG>(SCARD_E_TIMEOUT)) {
                break;
            }
            // The state counts only once it has stopped changing. With a card in place the first
            // call gives PRESENT with CHANGED, which is not enough; the next one times out with
            // PRESENT alone, and that ends the loop.
            reached = ((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present &&
                      (state.dwEventState & SCARD_STATE_CHANGED) == 0;
            // Hands the state just seen back as the known one. Without this each call would return
            // at once and report a change again.
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        }
        SCardReleaseContext(context);
        return reached;
    }

    /// Card identification as the wizard runs it: search, context, connection, public zone.
    void identify(CardReader& reader, std::size_t expectedReader)
    {
        // The steps build on each other: the search yields the reader name, the context is needed
        // for the connection, and the connection for reading the public zone. A failed ASSERT
        // leaves only this helper, not the calling test.
        ASSERT_TRUE(reader.findZorvakCard());
        ASSERT_EQ(reader.readerName().toStdString(), s_world->readerName(expectedReader));
        ASSERT_EQ(reader.isPinPad(), expectedReader == kPinPadReader);
        ASSERT_TRUE(reader.createContext("test", SCARD_SCOPE_SYSTEM));
        ChipCard& chip = reader.card();
        QByteArray name = reader.readerName().toUtf8();
        // The connection and the system info are passed as pointers into the chip itself, so its
        // later methods and the tests find them there.
        ASSERT_TRUE(chip.ConnectZorvakToken(reader.context(), name.constData(), SCARD_SHARE_SHARED, &chip.connection(),
                                            &chip.systemInfo()));
        ASSERT_EQ(chip.RetrieveNotPinProtectedData(), 0u);
    }

    // Asks the card itself whether a PIN is valid, through a context and connection of its own,
    // apart from any CardReader state. Returns the code of Call_PIN_Verif.
    static int verifyOnFreshConnection(std::size_t reader, const char* pin)
    {
        SCARDCONTEXT context = 0;
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        CardConnection c{};
        std::string name = s_world->readerName(reader);
        EXPECT_EQ(Call_ConnectZorvakToken(context, name.c_str(), SCARD_SHARE_SHARED, &c, nullptr), 1);
        int rc = Call_PIN_Verif(c, reinterpret_cast<const BYTE*>(pin), static_cast<DWORD>(std::strlen(pin)));
        // The reset makes the card forget the verified PIN, so the next connection starts without
        // it.
        SCardDisconnect(c.cardHandle, SCARD_RESET_CARD);
        SCardReleaseContext(context);
        return rc;
    }

    static std::unique_ptr<testbed::world::World> s_world;
    // Private key of the CA that SetUp() installed into caFolder.
    testbed::pki::Key serviceCa;
    QTemporaryDir caFolder;
};

std::unique_ptr<testbed::world::World> KindlerCardWorld::s_world;

// Runs the activation steps in order on both readers: verify the PIN, change it, write the public
// block, reconnect and mark the card activated. The result is then checked twice, over a new
// connection and in the stored profile.
TEST_F(KindlerCardWorld, ActivatesACardOnAPlainReaderAndOnAPinPad)
{
    for (std::size_t readerIndex : {kPlainReader, kPinPadReader}) {
        SCOPED_TRACE(s_world->readerName(readerIndex));
        auto path = insert(readerIndex, newCard(), "card" + std::to_string(readerIndex));
        {
            // The inner scope ends the reader's life before verifyOnFreshConnection() opens its
            // own connection to the same card.
            CardReader reader;
            identify(reader, readerIndex);
            ChipCard& chip = reader.card();
            EXPECT_EQ(chip.systemInfo().value3, 0x21);
            EXPECT_EQ(chip.systemInfo().value45, 0x1234);
            int retries = -1;
            if (readerIndex == kPinPadReader) {
                // Keypad input is queued before the call that consumes it. For the change the
                // queue holds the new PIN twice and not the old one, which was verified just
                // before.
                s_world->pushKeypad(readerIndex, "pin 123456");
                ASSERT_EQ(chip.VerifyPin_PPR(&retries), OE_SUCCESS);
                s_world->pushKeypad(readerIndex, "pin 654321 654321");
                ASSERT_EQ(chip.ModifyPin_PPR(), OE_SUCCESS);
            } else {
                ASSERT_EQ(chip.VerifyPin("123456", &retries), OE_SUCCESS);
                // ModifyPin_NonPPR() is given only the new PIN, so the chip has to hold the
                // current one beforehand.
                chip.setPin("123456");
                ASSERT_TRUE(chip.ModifyPin_NonPPR("654321", &retries));
            }
            EXPECT_EQ(chip.cardStatus(), "000");
            // Changes one byte in a copy of the block read by identify() and writes the whole
            // block back, so the other bytes keep their values.
            NotPinProtectedData block = chip.notPinProtectedData();
            block[kFpbPinChanged] = 1;
            ASSERT_EQ(chip.WriteNotPinProtectedData(chip.connection(), block), 0u);
            ASSERT_TRUE(chip.Reconnect());
            ASSERT_TRUE(chip.MarkCardActivatedPPR());
            reader.releaseContext();
        }
        // Both directions matter: the new PIN must work and the old one must be refused, otherwise
        // the change did not reach the card.
        EXPECT_EQ(verifyOnFreshConnection(readerIndex, "654321"), PIN_OK);
        EXPECT_EQ(verifyOnFreshConnection(readerIndex, "123456"), PIN_E_BAD_VALUE);
        remove(readerIndex);
        // Loaded after the card is out. The status began as 000, and the first three bytes of Rpb
        // must now read 999.
        auto stored = card::loadProfile(path);
        EXPECT_EQ(stored.files.at(card::paths::Fpb).data[kFpbPinChanged], 1);
        EXPECT_EQ(std::string(stored.files.at(card::paths::Rpb).data.begin(),
                              stored.files.at(card::paths::Rpb).data.begin() + 3),
                  "999");
    }
}

// Each row gets a new card with PIN ABCDEF, so a wrong entry in one row does not lower the tries
// of the next.
TEST_F(KindlerCardWorld, PinOutcomesOnBothReaders)
{
    struct {
        const char* what;
        std::size_t reader;
        const char* pin;      // typed into the wizard (plain reader)
        const char* keypad;   // entered on the PIN pad
        int result;
        // Expected count after the call. It starts at -1 and is still -1 after success, a wrong
        // PIN gives 4, and a cancelled or timed-out entry gives 0, which there is no sign of a
        // blocked card.
        int retries;
    } rows[] = {
        {"wrong PIN typed", kPlainReader, "999999", nullptr, OE_WRONG_PIN, 4},
        {"PIN typed in lower case", kPlainReader, "abcdef", nullptr, OE_SUCCESS, -1},
        {"wrong PIN on the pad", kPinPadReader, nullptr, "pin 999999", OE_WRONG_PIN, 4},
        {"cancelled on the pad", kPinPadReader, nullptr, "cancel", OE_CANCELLED, 0},
        {"no entry on the pad", kPinPadReader, nullptr, "timeout", OE_TIMED_OUT, 0},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        card::ProfileSpec spec = newCard();
        spec.pin = "ABCDEF";
        insert(r.reader, spec, "pin" + std::to_string(n++));
        CardReader reader;
        identify(reader, r.reader);
        int retries = -1;
        // A row sets either keypad or pin, and this choice picks the PIN pad call or the typed
        // one.
        if (r.keypad) {
            s_world->pushKeypad(r.reader, r.keypad);
            EXPECT_EQ(reader.card().VerifyPin_PPR(&retries), r.result);
        } else {
            EXPECT_EQ(reader.card().VerifyPin(r.pin, &retries), r.result);
        }
        EXPECT_EQ(retries, r.retries);
        reader.releaseContext();
        remove(r.reader);
    }
}

TEST_F(KindlerCardWorld, ACardOfAnotherCaIsRefusedBeforeThePinReachesIt)
{
    card::ProfileSpec spec = newCard();
    spec.caKeyPem.clear(); // a CA of its own, not the environment's
    auto path = insert(kPlainReader, spec, "foreign");
    CardReader reader;
    identify(reader, kPlainReader);
    int retries = -1;
    // 999999 is not the PIN of this card. Had it been sent, a try would be gone, so the full try
    // counter below proves that the refusal came first.
    EXPECT_EQ(reader.card().VerifyPin("999999", &retries), 1);
    reader.releaseContext();
    remove(kPlainReader);
    auto stored = card::loadProfile(path);
    EXPECT_EQ(stored.pin.triesLeft, stored.pin.maxTries);
}

// Builds the PKCS #1 v1.5 signature block of n bytes: 00 01, FF filling, 00, the prefix and the
// SHA-256 digest. n must be at least 54, or the parts would overlap.
Bytes pkcs1Sha256Block(const std::string& message, std::size_t n)
{
    static const BYTE prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    BYTE digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
    Bytes block(n, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    std::size_t t = sizeof prefix + sizeof digest;
    // The prefix has 19 bytes and the digest 32, so t is 51. For n = 128 the zero lands at index
    // 76 and the filling covers 2 to 75.
    block[n - t - 1] = 0x00;
    std::copy(std::begin(prefix), std::end(prefix), block.end() - static_cast<long>(t));
    std::copy(std::begin(digest), std::end(digest), block.end() - 32);
    return block;
}

// The card only does the raw RSA step, so the test pads the message itself and lets OpenSSL check
// the outcome against the key it generated.
TEST_F(KindlerCardWorld, TheCardsPrivateKeySignsWhatOpenSslVerifies)
{
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        card::ProfileSpec spec = newCard(bits);
        spec.userKeyPem = card::generateRsaKeyPem(bits);
        insert(kPlainReader, spec, "key" + std::to_string(bits));

        SCARDCONTEXT context = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        CardConnection c{};
        std::string name = s_world->readerName(kPlainReader);
        ASSERT_EQ(Call_ConnectZorvakToken(context, name.c_str(), SCARD_SHARE_SHARED, &c, nullptr), 1);

        // Large enough for the 2048-bit key, the longest one tried. The returned length, 128 or
        // 256, then sizes the block and the signature.
        BYTE modulus[256];
        DWORD length = 0;
        ASSERT_EQ(Call_GetPublicKey(c, modulus, &length), 0u);
        card::Bytes expectedModulus, exponent;
        card::rsaPublicParts(spec.userKeyPem, expectedModulus, exponent);
        ASSERT_EQ(Bytes(modulus, modulus + length), Bytes(expectedModulus.begin(), expectedModulus.end()));

        const BYTE pin[] = {'1', '2', '3', '4', '5', '6'};
        // The PIN must be verified on this same connection before the private key is used.
        ASSERT_EQ(Call_PIN_Verif(c, pin, sizeof pin), PIN_OK);
        const std::string statement = "I activate card 100000000001";
        Bytes block = pkcs1Sha256Block(statement, length);
        Bytes signature(length);
        ASSERT_EQ(Call_PrivateKeyExponentiation(c, block.data(), signature.data(), length), 0u);

        BIO* bio = BIO_new_mem_buf(spec.userKeyPem.data(), static_cast<int>(spec.userKeyPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(key, nullptr);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
        // OpenSSL hashes the plain statement again and does its own padding check, so a mistake in
        // pkcs1Sha256Block() would show here too.
        EXPECT_EQ(EVP_DigestVerify(md, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(statement.data()), statement.size()),
                  1);
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(key);

        SCardDisconnect(c.cardHandle, SCARD_RESET_CARD);
        SCardReleaseContext(context);
        remove(kPlainReader);
    }
}

} // namespace
