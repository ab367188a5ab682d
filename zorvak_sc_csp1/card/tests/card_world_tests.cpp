// Card access through the real stack: pcsc-lite, a private pcscd, the testbed's readers and the
// card emulator. Each test case is a process of its own with its own card world.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testbed/card/builder.h"
#include "testbed/card/profile.h"
#include "testbed/world/world.h"
#include "win/capi.h"
#include "win/errors.h"
#include "win/sync.h"
#include "win/testing/private_machine.h"
#include "win/winscard.h"
#include "zorvak/card/card_data.h"
#include "zorvak/card/card_layout.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/pin.h"
#include "zorvak/card/provider_record.h"
#include "zorvak/card/readers.h"

using namespace win;
namespace card = testbed::card;
using Bytes = std::vector<BYTE>;

namespace {

// Fixture with one world for the whole suite and a new context and record for each test. The usual
// order is insert, connect, then softProvider when card data is to be read. connect leaves a
// transaction open; a test that disconnects by itself must end it first and clear connected, or
// TearDown disconnects a second time. The helpers use ASSERT, which on failure leaves only the
// helper and not the calling test.
class CardWorld : public win::testing::MachineTest {
protected:
    // Runs before the first SetUp, so the contexts made there already reach this world.
    static void SetUpTestSuite()
    {
        s_world = testbed::world::World::start();
        s_world->exportToProcess();
    }
    static void TearDownTestSuite() { s_world.reset(); }

    void SetUp() override
    {
        struct {
            const char* name;
            const BYTE* atr;
            DWORD length;
        } types[] = {{CARD_NAME_SAMOS, ATR_SAMOS, sizeof ATR_SAMOS},
                     {CARD_NAME_CARDOS, ATR_CARDOS_M4, sizeof ATR_CARDOS_M4},
                     {CARD_NAME_CARDOS_68K, ATR_CARDOS_68K, sizeof ATR_CARDOS_68K},
                     {CARD_NAME_CARDOS_V53, ATR_CARDOS_V53, sizeof ATR_CARDOS_V53}};
        for (const auto& t : types) {
            // A mask of all FF bytes makes each bit of the ATR count, so a card type matches its
            // exact ATR only.
            Bytes mask(t.length, 0xFF);
            ASSERT_EQ(SCardIntroduceCardTypeA(0, t.name, nullptr, nullptr, 0, t.atr, mask.data(), t.length), 0);
        }
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        // The zeroes matter as start values: TearDown frees cardDataReader, which must be null if
        // nothing was loaded, and cardDataLoaded must say that no card data is held yet.
        std::memset(&record, 0, sizeof record);
        // Has to follow the memset, which would clear it.
        record.suppressHelpPages = 1;
    }
    void TearDown() override
    {
        // The card handle belongs to the context, so it is closed before the context is released
        // below.
        if (connected) {
            DisconnectCardReset(record.connection);
        }
        // The reader name is filled in when card data is loaded, and the fixture frees it. In
        // tests that load none it is null, which free accepts.
        std::free(record.cardDataReader);
        if (prov) {
            CryptReleaseContext(prov, 0);
        }
        SCardReleaseContext(context);
    }

    testbed::world::World& world() { return *s_world; }

    // Saves the profile to a file, puts that file into the reader as a card and returns once the
    // reader reports it. Tests that insert several cards give each a name, and so a file, of its
    // own. The wait looks for any present card, so the previous one must be gone first.
    void insert(std::size_t reader, const card::CardProfile& profile, const std::string& name = "card")
    {
        auto path = world().cardPath(name);
        card::saveProfile(profile, path);
        world().insertCard(reader, path);
        ASSERT_TRUE(waitFor(reader, SCARD_STATE_PRESENT));
    }

    // Waits up to 60 seconds for a state flag of one reader and returns false on timeout or on a
    // PC/SC error. The state starts as zero, meaning unaware, so the first call reports the
    // current state at once and a change that happened earlier is not missed.
    bool waitFor(std::size_t index, DWORD flag)
    {
        // szReader points into this string, so it must live as long as state.
        const std::string name = world().readerName(index);
        SCARD_READERSTATEA state{};
        state.szReader = name.c_str();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits in slices of one second, so that the deadline is looked at again even when the
            // reader stays quiet. A timeout of one slice is therefore normal and not a failure.
            LONG rc = SCardGetStatusChangeA(context, 1000, &state, 1);
            if (rc != SCARD_S_SUCCESS && rc != static_cast<LONG>(SCARD_E_TIMEOUT)) {
                return false;
            }
            if (state.dwEventState & flag) {
                return true;
            }
            // Hands the state just seen back as the known one, so that the next call sleeps until
            // something differs. Without this it would return at once each time and the loop would
            // spin.
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        }
        return false;
    }

    // Opens the shared connection into record.connection and starts a transaction that stays open
    // until the test ends it or disconnects. A null chip means that the caller does not want the
    // chip's serial data.
    void connect(std::size_t reader, CardChipId* chip = nullptr)
    {
        std::string name = world().readerName(reader);
        ASSERT_TRUE(ConnectZorvakToken(context, name.c_str(), SCARD_SHARE_SHARED, &record.connection, chip));
        // Set before the transaction is started, so that TearDown still disconnects if that step
        // fails.
        connected = true;
        ASSERT_EQ(SCardBeginTransaction(record.connection.cardHandle), SCARD_S_SUCCESS);
    }

    // Registers the software provider and acquires it without a key container. The tests call this
    // before GetPinProtectedData. The fixture owns the handle; record.subProvider only borrows it
    // and must not be used after TearDown.
    void softProvider()
    {
        ASSERT_EQ(registerProvider(MS_ENH_RSA_AES_PROV_A, ZORSOFTCSP_PATH, PROV_RSA_AES), 0);
        ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
        record.subProvider = prov;
    }

    static std::unique_ptr<testbed::world::World> s_world;
    SCARDCONTEXT context = 0;
    // Keeps its contents across several cards within one test, so an extendedError or loaded data
    // from an earlier step is still there.
    ProviderRecord record;
    bool connected = false;
    HCRYPTPROV prov = 0;
};

// Null until SetUpTestSuite fills it, so world() may be used only from then on.
std::unique_ptr<testbed::world::World> CardWorld::s_world;

// The common identity of the test cards; the checks further down repeat these values literally, so
// a change here has to be made there too. Fields not set keep the defaults of ProfileSpec, among
// them the PIN, which the tests take to be 123456.
card::ProfileSpec specOf(card::CardKind kind)
{
    card::ProfileSpec spec;
    spec.kind = kind;
    spec.cardId = "123456789012";
    spec.uid = "UABCDEFGHIJK1";
    spec.userName = "Jeanne Dupont";
    spec.caName = "Zorvak Card CA";
    spec.serialBatch = 0x42;
    spec.serialNumber = 0xBEEF;
    return spec;
}

// Takes one card of each accepted kind through the whole cycle in the same reader: wait, locate,
// connect, read the chip data, disconnect, remove.
TEST_F(CardWorld, EachCardTypeIsFoundAndConnected)
{
    struct Row {
        card::CardKind kind;
        CardType type;
    } rows[] = {{card::CardKind::CardOsM4, 12}, {card::CardKind::CardOs68k, 14}, {card::CardKind::CardOsV53, 15}};
    for (const auto& r : rows) {
        insert(0, card::buildProfile(specOf(r.kind)), card::kindName(r.kind));
        SCARD_READERSTATEA state{};
        const char* key = nullptr;
        ASSERT_EQ(WaitForZorvakCardPresent(context, 5000, 0, nullptr, nullptr, &record, &state, &key), CARD_WAIT_FOUND);
        ASSERT_NE(state.szReader, nullptr);
        EXPECT_EQ(std::string(state.szReader), world().readerName(0));
        EXPECT_TRUE(state.dwCurrentState & SCARD_STATE_ATRMATCH);
        // The reader name is an allocated string that the caller owns. It is freed before state is
        // used again, because LocateZorvakCard puts in a name of its own, which needs its own
        // free.
        std::free(const_cast<char*>(state.szReader));
        EXPECT_EQ(LocateZorvakCard(context, nullptr, &state), CARD_WAIT_FOUND);
        std::free(const_cast<char*>(state.szReader));

        CardChipId chip{};
        connect(0, &chip);
        EXPECT_EQ(record.connection.cardType, r.type);
        // The same 252 bytes at which CardReadBinary cuts longer reads into pieces.
        EXPECT_EQ(record.connection.maxReadLength, 252u);
        EXPECT_EQ(chip.serialBatch, 0x42);
        EXPECT_EQ(chip.serialNumber, 0xBEEF);
        EXPECT_TRUE(IsCardStillConnected(record.connection));
        // The transaction ends before the handle goes, and connected is cleared so that TearDown
        // leaves the closed handle alone.
        SCardEndTransaction(record.connection.cardHandle, SCARD_LEAVE_CARD);
        DisconnectCardReset(record.connection);
        connected = false;
        world().removeCard(0);
        // The next insert waits for a present card; without this wait it could be satisfied by the
        // one just removed.
        ASSERT_TRUE(waitFor(0, SCARD_STATE_EMPTY));
    }
}

// The SAMOS card is registered as a card type in SetUp and has a name, yet it must be refused like
// the old and unknown cards. The wait can be as short as 300 ms because insert has already seen
// the card in the reader.
TEST_F(CardWorld, RefusedCardsAreNotFound)
{
    for (card::CardKind kind : {card::CardKind::Samos, card::CardKind::Old512, card::CardKind::Unknown}) {
        insert(0, card::buildProfile(specOf(kind)), card::kindName(kind));
        SCARD_READERSTATEA state{};
        const char* key = nullptr;
        EXPECT_EQ(WaitForZorvakCardPresent(context, 300, 0, nullptr, nullptr, &record, &state, &key),
                  CARD_WAIT_NOT_FOUND)
            << card::kindName(kind);
        EXPECT_EQ(LocateZorvakCard(context, nullptr, &state), CARD_WAIT_NOT_FOUND) << card::kindName(kind);
        world().removeCard(0);
        ASSERT_TRUE(waitFor(0, SCARD_STATE_EMPTY));
    }
    // A SAMOS card with a removal wait opens the wrong-card page.
    insert(0, card::buildProfile(specOf(card::CardKind::Samos)), "samos2");
    SCARD_READERSTATEA state{};
    // The fourth argument, 0 in the loop above, is 1 here. The result is still not found, but the
    // reason is now left in extendedError. Null for the last argument shows that the key output is
    // optional.
    EXPECT_EQ(WaitForZorvakCardPresent(context, 300, 1, nullptr, nullptr, &record, &state, nullptr),
              CARD_WAIT_NOT_FOUND);
    EXPECT_EQ(record.extendedError, ZOR_ERR_WRONG_CARD);
}

// Starts from a card whose FPB has no card id and a damaged CA key hash. Reading the card data
// must return the right values, write the repaired FPB back to the card and remember what was
// loaded, so that a second call for the same key specification reads nothing.
TEST_F(CardWorld, CardDataRecordFromTheCardFiles)
{
    card::ProfileSpec spec = specOf(card::CardKind::CardOsV53);
    spec.keyBits = 2048;
    spec.keyIndex = 1;
    spec.cardIdInFpb = false; // the FPB is repaired from the RPB
    spec.userKeyPem = card::generateRsaKeyPem(2048);
    card::CardProfile profile = card::buildProfile(spec);
    // Byte 5 lies inside the hash, which takes bytes 2 to 21. An exclusive-or with FF changes the
    // byte whatever its value.
    profile.file(card::paths::Fpb)->data[5] ^= 0xFF; // and its CA key hash is wrong
    insert(0, profile);
    connect(0);
    softProvider();
    // The PIN comes first, since the data read next is protected by it.
    ASSERT_EQ(VerifyPinOnCard(record.connection, &record, "123456"), PINPAD_DONE);
    ASSERT_EQ(GetPinProtectedData(AT_SIGNATURE, &record, 0), 0u);
    EXPECT_EQ(record.cardDataLoaded, 1u);
    EXPECT_EQ(record.cardDataKeySpec, static_cast<DWORD>(AT_SIGNATURE));
    EXPECT_STREQ(record.cardDataReader, world().readerName(0).c_str());

    CardDataRecord data;
    FillCardDataRecord(&record, &data);
    Bytes modulus, exponent, caModulus, caExponent;
    // The expected key parts come from the generated key itself and not from the card, so an error
    // in reading the card cannot hide in both sides.
    card::rsaPublicParts(spec.userKeyPem, modulus, exponent);
    EXPECT_STREQ(data.cardId, "123456789012");
    EXPECT_STREQ(data.uid, "UABCDEFGHIJK1");
    EXPECT_STREQ(data.userName, "Jeanne Dupont");
    EXPECT_STREQ(data.caName, "Zorvak Card CA");
    // An ASSERT, because the next line builds a vector from 256 bytes and relies on this length.
    ASSERT_EQ(data.userModulusLength, 256u);
    EXPECT_EQ(Bytes(data.userModulus, data.userModulus + 256), modulus);
    EXPECT_EQ(data.userExponentLength, 3u);
    EXPECT_EQ(Bytes(data.userExponent, data.userExponent + 3), exponent);
    EXPECT_EQ(data.caModulusLength, 256u);
    EXPECT_EQ(data.caExponentLength, 3u);
    EXPECT_EQ(data.keyCreationDate, spec.keyCreationDate);
    // Compared with an explicit length of three, so no terminating zero is needed in the field.
    EXPECT_EQ(std::string(data.cardStatus, 3), "999");
    EXPECT_EQ(data.serialBatch, 0x42);
    EXPECT_EQ(data.serialNumber, 0xBEEF);
    EXPECT_EQ(data.fpbUserKeySize, 1);
    EXPECT_STREQ(data.chipOsName, "CardOS V5.3");
    EXPECT_EQ(record.sPinProt.userKeyIndex, 1u);
    EXPECT_EQ(record.sPinProt.userKeyAbsent, 0u);

    // The FPB on the card now carries the card id and the right CA key hash.
    BYTE fpb[FPB_RECORD_LENGTH];
    // Read again from the card, since the values in record would look right even if the repair had
    // never been written.
    ASSERT_EQ(ReadFpbEf(record.connection, fpb), 0u);
    // The card id follows the hash directly: 12 characters from byte 22.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fpb + 22), 12), "123456789012");
    Bytes caHash(fpb + 2, fpb + 22);
    BYTE digest[20];
    // The hash is checked twice, once against HashRsaPublicKeyDer with the software provider and
    // once against the testbed's own calculation, so that a mistake shared by repair and hash
    // function would still show.
    ASSERT_EQ(HashRsaPublicKeyDer(record.sPinProt.abCaMod, 256, record.sPinProt.abCaPubExp, prov, digest), 0u);
    EXPECT_EQ(caHash, Bytes(digest, digest + 20));
    EXPECT_EQ(caHash, card::caKeyHash(Bytes(record.sPinProt.abCaMod, record.sPinProt.abCaMod + 256),
                                      Bytes(record.sPinProt.abCaPubExp, record.sPinProt.abCaPubExp + 3)));
    EXPECT_EQ(Bytes(data.fpbHead + 2, data.fpbHead + 22), caHash);
    EXPECT_TRUE(LastCardRecord.known);
    EXPECT_EQ(LastCardRecord.chipId.serialNumber, 0xBEEF);

    // The same card and key specification: nothing is read again.
    std::memset(record.sPinProt.userName, 0, sizeof record.sPinProt.userName);
    ASSERT_EQ(GetPinProtectedData(AT_SIGNATURE, &record, 0), 0u);
    EXPECT_STREQ(record.sPinProt.userName, "");
    ASSERT_EQ(GetPinProtectedData(AT_KEYEXCHANGE, &record, 0), 0u);
    EXPECT_STREQ(record.sPinProt.userName, "Jeanne Dupont");
}

// A card with status 000 is refused with NTE_BAD_KEY_STATE for normal use, but the same call with
// CARD_DATA_REQUEST_CARD_DATA succeeds, so the data of an inactive card can still be shown. The
// second half checks container names against the ids on the card.
TEST_F(CardWorld, ActivationAndContainerChecks)
{
    card::ProfileSpec spec = specOf(card::CardKind::CardOsM4);
    spec.status = "000";
    insert(0, card::buildProfile(spec));
    connect(0);
    softProvider();
    ASSERT_EQ(VerifyPinOnCard(record.connection, &record, "123456"), PINPAD_DONE);
    EXPECT_EQ(GetPinProtectedData(AT_SIGNATURE, &record, 0), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    EXPECT_EQ(record.extendedError, ZOR_ERR_INACTIVE_CARD);
    EXPECT_EQ(GetPinProtectedData(AT_SIGNATURE, &record, CARD_DATA_REQUEST_CARD_DATA), 0u);
    CardDataRecord data;
    FillCardDataRecord(&record, &data);
    EXPECT_EQ(std::string(data.cardStatus, 3), "000");
    EXPECT_STREQ(data.chipOsName, "CardOS M4");

    // A name may be the card id, the uid, or the uid followed by more text. One wrong last
    // character gives NTE_BAD_KEYSET, while a name as short as "short" is let through without a
    // match.
    struct Row {
        const char* container;
        DWORD result;
    } rows[] = {{"123456789012", 0},
                {"UABCDEFGHIJK1", 0},
                {"UABCDEFGHIJK1123456789012X", 0},
                {"123456789013", static_cast<DWORD>(NTE_BAD_KEYSET)},
                {"UABCDEFGHIJK2", static_cast<DWORD>(NTE_BAD_KEYSET)},
                {"short", 0}};
    for (const auto& r : rows) {
        // A writable copy, because containerName is not const. It lives for one round of the loop,
        // which is why the pointer is set to null afterwards.
        std::string container = r.container;
        record.containerName = container.data();
        // Forces a new load. With data still marked as loaded, the call could return at once and
        // the container name would not be compared.
        record.cardDataLoaded = 0;
        EXPECT_EQ(GetPinProtectedData(AT_SIGNATURE, &record, CARD_DATA_REQUEST_CARD_DATA), r.result) << r.container;
    }
    record.containerName = nullptr;
}

TEST_F(CardWorld, CardIdWrittenToBothFiles)
{
    insert(0, card::buildProfile(specOf(card::CardKind::CardOs68k)));
    connect(0);
    softProvider();
    ASSERT_EQ(VerifyPinOnCard(record.connection, &record, "123456"), PINPAD_DONE);
    // Eleven characters are refused and twelve accepted: the card id has a fixed length.
    EXPECT_EQ(WriteCardIdToCard(record.connection, "98765432109"), static_cast<DWORD>(NTE_BAD_DATA));
    ASSERT_EQ(WriteCardIdToCard(record.connection, "987654321098"), 0u);
    ASSERT_EQ(GetPinProtectedData(AT_SIGNATURE, &record, 0), 0u);
    EXPECT_STREQ(record.sPinProt.cardIdText, "987654321098");
    BYTE fpb[FPB_RECORD_LENGTH];
    // Reads the FPB directly, so that its copy of the id is checked by itself and not through the
    // values that GetPinProtectedData collected.
    ASSERT_EQ(ReadFpbEf(record.connection, fpb), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fpb + 22)), "987654321098");
}

// Undoes the private-key operation with the public key: output to the power of the exponent,
// modulo the modulus, must give the input again. The numbers are big-endian.
bool RawRsaMatches(const Bytes& input, const Bytes& output, const Bytes& modulus, const Bytes& exponent)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    BIGNUM* s = BN_bin2bn(output.data(), static_cast<int>(output.size()), nullptr);
    BIGNUM* m = BN_new();
    BN_mod_exp(m, s, e, n, ctx);
    Bytes back(input.size());
    // Pads with zeroes on the left up to the input's length. The inputs begin with 00, which a
    // plain conversion would drop, and the comparison would then fail.
    BN_bn2binpad(m, back.data(), static_cast<int>(back.size()));
    BN_free(n);
    BN_free(e);
    BN_free(s);
    BN_free(m);
    BN_CTX_free(ctx);
    return back == input;
}

// For several chips, key sizes and key indexes, the key must refuse to work before the PIN, work
// after it and refuse again after a reset. Nothing else is read from the card first, so the
// operation may not depend on loaded card data.
TEST_F(CardWorld, PrivateKeyOperationAfterVerifyOnly)
{
    struct Row {
        card::CardKind kind;
        int bits;
        int keyIndex;
    } rows[] = {{card::CardKind::CardOsV53, 1024, 0}, {card::CardKind::CardOsV53, 2048, 1},
                {card::CardKind::CardOsM4, 2048, 0}, {card::CardKind::CardOs68k, 1024, 1}};
    int n = 0;
    for (const auto& r : rows) {
        card::ProfileSpec spec = specOf(r.kind);
        spec.keyBits = r.bits;
        spec.keyIndex = r.keyIndex;
        spec.userKeyPem = card::generateRsaKeyPem(r.bits);
        insert(0, card::buildProfile(spec), "key" + std::to_string(n++));
        connect(0);
        DWORD length = static_cast<DWORD>(r.bits / 8);
        Bytes input(length, 0x5A);
        // A leading 00 keeps the input below the modulus, whose top byte is not zero. An input
        // above it would come back reduced and could not match.
        input[0] = 0x00;
        input[1] = 0x01;
        Bytes output(length, 0xEE);
        EXPECT_NE(CardPrivateKeyOperation(record.connection, AT_SIGNATURE, r.keyIndex, input.data(), output.data(),
                                          length),
                  0u)
            << "refused before VERIFY";
        ASSERT_EQ(VerifyPinOnCard(record.connection, &record, "123456"), PINPAD_DONE);
        // Uses the same input and output as the refused call, so the verified PIN is the one thing
        // that changed.
        ASSERT_EQ(CardPrivateKeyOperation(record.connection, AT_SIGNATURE, r.keyIndex, input.data(), output.data(),
                                          length),
                  0u);
        Bytes modulus, exponent;
        card::rsaPublicParts(spec.userKeyPem, modulus, exponent);
        EXPECT_TRUE(RawRsaMatches(input, output, modulus, exponent)) << r.bits;

        // After a reset the PIN is asked again.
        SCardEndTransaction(record.connection.cardHandle, SCARD_LEAVE_CARD);
        // Resets the card while it stays in the reader. Ending the transaction with
        // SCARD_LEAVE_CARD does not do that, so the reset here is what takes the verified PIN
        // away.
        DisconnectCardReset(record.connection);
        connected = false;
        connect(0);
        EXPECT_NE(CardPrivateKeyOperation(record.connection, AT_SIGNATURE, r.keyIndex, input.data(), output.data(),
                                          length),
                  0u)
            << "refused after reset";
        SCardEndTransaction(record.connection.cardHandle, SCARD_LEAVE_CARD);
        DisconnectCardReset(record.connection);
        connected = false;
        world().removeCard(0);
        ASSERT_TRUE(waitFor(0, SCARD_STATE_EMPTY));
    }
}

// With this fault the card leaves out leading zero bytes of its result. CardPrivateKeyOperation
// must still fill the full length, with the number at the right end and zeroes before it.
TEST_F(CardWorld, ShortAnswerOfTheCardIsRightAligned)
{
    card::ProfileSpec spec = specOf(card::CardKind::CardOsV53);
    spec.userKeyPem = card::generateRsaKeyPem(1024);
    card::CardProfile profile = card::buildProfile(spec);
    profile.faults.stripLeadingZeros = true;
    insert(0, profile);
    connect(0);
    ASSERT_EQ(VerifyPinOnCard(record.connection, &record, "123456"), PINPAD_DONE);
    Bytes modulus, exponent;
    card::rsaPublicParts(spec.userKeyPem, modulus, exponent);
    // Find an input whose result starts with a zero byte (about one in 256).
    for (int attempt = 0; attempt < 4000; ++attempt) {
        Bytes input(128, static_cast<BYTE>(attempt & 0xFF));
        input[0] = 0x00;
        input[1] = static_cast<BYTE>(attempt >> 8);
        // Filled with EE, so that leading bytes which the operation fails to write are not
        // mistaken for zeroes.
        Bytes output(128, 0xEE);
        ASSERT_EQ(CardPrivateKeyOperation(record.connection, AT_SIGNATURE, 0, input.data(), output.data(), 128), 0u);
        ASSERT_TRUE(RawRsaMatches(input, output, modulus, exponent));
        if (output[0] == 0x00) {
            return;
        }
    }
    ADD_FAILURE() << "no result with a leading zero byte";
}

// Follows the try counter of a card with three tries. The first wrong PIN leaves two, and the
// right one sets the counter back to three. Two more wrong ones are then still reported as wrong,
// and the third blocks the card.
TEST_F(CardWorld, HostVerifyWrongRightAndBlocked)
{
    card::ProfileSpec spec = specOf(card::CardKind::CardOsV53);
    spec.maxTries = 3;
    insert(0, card::buildProfile(spec));
    connect(0);
    EXPECT_EQ(VerifyPinOnCard(record.connection, &record, "654321"), PINPAD_WRONG_PIN);
    EXPECT_EQ(record.extendedError, ZOR_ERR_RED_PIN_X);
    EXPECT_EQ(VerifyPinOnCard(record.connection, &record, "123456"), PINPAD_DONE);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(VerifyPinOnCard(record.connection, &record, "000000"), PINPAD_WRONG_PIN);
    }
    EXPECT_EQ(VerifyPinOnCard(record.connection, &record, "000000"), PINPAD_BLOCKED);
    EXPECT_EQ(record.extendedError, ZOR_ERR_BLOCKED_PIN);
    // Once blocked, the right PIN is refused as well and must be reported as blocked, not as
    // wrong.
    EXPECT_EQ(VerifyPinOnCard(record.connection, &record, "123456"), PINPAD_BLOCKED);
}

// The PIN is replaced in lower case and then verified in upper case, so both spellings have to
// reach the card as the same PIN. No old PIN is passed: the earlier verification stands in for it.
TEST_F(CardWorld, PinChangeAfterVerify)
{
    insert(0, card::buildProfile(specOf(card::CardKind::CardOsM4)));
    connect(0);
    ASSERT_EQ(VerifyPinOnCard(record.connection, &record, "123456"), PINPAD_DONE);
    ASSERT_EQ(ReplacePinOnCard(record.connection, "abcdef"), PINPAD_DONE);
    SCardEndTransaction(record.connection.cardHandle, SCARD_LEAVE_CARD);
    // The reset makes the card forget the first verification, so the result below rests on the new
    // PIN.
    DisconnectCardReset(record.connection);
    connected = false;
    connect(0);
    EXPECT_EQ(VerifyPinOnCard(record.connection, &record, "ABCDEF"), PINPAD_DONE);
}

TEST_F(CardWorld, WrongLengthAnswerToReadBinary)
{
    card::CardProfile profile = card::buildProfile(specOf(card::CardKind::CardOsV53));
    // The card first offers the right count (18), then a shorter one (5).
    profile.faults.rules.push_back({0xB0, std::nullopt, std::nullopt, 0x6C12, 1});
    insert(0, profile);
    CardChipId chip{};
    connect(0, &chip); // reads the System EF through the retry
    EXPECT_EQ(chip.serialNumber, 0xBEEF);
    SCardEndTransaction(record.connection.cardHandle, SCARD_LEAVE_CARD);
    DisconnectCardReset(record.connection);
    connected = false;
    world().removeCard(0);
    ASSERT_TRUE(waitFor(0, SCARD_STATE_EMPTY));

    card::CardProfile shortProfile = card::buildProfile(specOf(card::CardKind::CardOsV53));
    shortProfile.faults.rules.push_back({0xB0, std::nullopt, std::nullopt, 0x6C05, -1});
    insert(0, shortProfile, "short");
    // No chip is asked for, so connecting does not depend on the System EF, which this card cannot
    // deliver.
    connect(0);
    CardChipId other{};
    // The card offers 5 bytes where 18 are needed and gives the same answer to the repeat. Either
    // one is enough for a failure.
    EXPECT_EQ(ReadSystemEf(record.connection, &other), static_cast<DWORD>(NTE_BAD_DATA));
}

// Under T=0 an answer with data is announced first and fetched by a second command. The test sees
// this indirectly: chip data, PIN and FPB must work just as they do under T=1.
TEST_F(CardWorld, T0CardUsesGetResponse)
{
    card::ProfileSpec spec = specOf(card::CardKind::CardOsV53);
    spec.protocol = card::Protocol::T0;
    insert(0, card::buildProfile(spec));
    CardChipId chip{};
    connect(0, &chip);
    EXPECT_EQ(record.connection.activeProtocol, SCARD_PROTOCOL_T0);
    EXPECT_EQ(record.connection.cardType, 12); // the T=0 test ATR has no card name
    EXPECT_EQ(chip.serialNumber, 0xBEEF);
    EXPECT_EQ(VerifyPinOnCard(record.connection, &record, "123456"), PINPAD_DONE);
    BYTE fpb[FPB_RECORD_LENGTH];
    EXPECT_EQ(ReadFpbEf(record.connection, fpb), 0u);
}

// Reader 1 has a keypad and reader 0 has none. Keypad actions are queued before each call, because
// the call itself waits for the entry.
TEST_F(CardWorld, PinPadVerifyCancelTimeoutAndWrong)
{
    // The reader table and its mutex are globals that LookupReaderInfo works with, so they are set
    // up before the first lookup. The table is local to this test, and the pointer has to be
    // cleared before it goes out of scope.
    ReaderInfoTable table{};
    ReaderInfos = &table;
    ReaderInfoMutex = CreateMutexA(nullptr, FALSE, nullptr);
    insert(1, card::buildProfile(specOf(card::CardKind::CardOsV53)));
    std::string pad = world().readerName(1);
    DWORD verify = 0, modify = 0;
    // Room for four and ten characters, each with a terminating zero; ZO01 fills the first one
    // completely.
    char firmware[5] = {}, serial[11] = {};
    ASSERT_TRUE(LookupReaderInfo(context, pad.c_str(), nullptr, nullptr, &verify, &modify, firmware, serial));
    EXPECT_EQ(verify, SCARD_CTL_CODE(3406));
    EXPECT_EQ(modify, SCARD_CTL_CODE(3407));
    EXPECT_STREQ(firmware, "ZO01");
    EXPECT_TRUE(IsZuz8201Present(context));
    std::string plain = world().readerName(0);
    // A reader without a keypad gives false. All the outputs may be null when the caller just
    // wants that answer.
    EXPECT_FALSE(LookupReaderInfo(context, plain.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

    connect(1);
    // A starting value that no check expects, so that a count must have been written by the call.
    DWORD tries = 99;
    world().pushKeypad(1, "cancel");
    EXPECT_EQ(PINpadV2_Verif(record.connection, verify, &record, &tries), PINPAD_CANCELLED);
    world().pushKeypad(1, "timeout");
    EXPECT_EQ(PINpadV2_Verif(record.connection, verify, &record, &tries), PINPAD_NO_KEY_TIMEOUT);
    world().pushKeypad(1, "pin 654321");
    EXPECT_EQ(PINpadV2_Verif(record.connection, verify, &record, &tries), PINPAD_WRONG_PIN);
    // One wrong entry leaves 4, so this card starts with five tries.
    EXPECT_EQ(tries, 4u);
    world().pushKeypad(1, "pin 1234");
    // Four digits are reported as a wrong length, which callers can tell apart from a wrong PIN.
    EXPECT_EQ(PINpadV2_Verif(record.connection, verify, &record, &tries), PINPAD_WRONG_LENGTH);
    world().pushKeypad(1, "pin 123456");
    EXPECT_EQ(PINpadV2_Verif(record.connection, verify, &record, &tries), PINPAD_DONE);
    // A success sets the count to 0, so 0 does not mean blocked; the return value has to be looked
    // at first.
    EXPECT_EQ(tries, 0u);
    world().pushKeypad(1, "pin 222222 333333");
    // The two numbers are the new PIN and its repetition. If they differ, the change fails with
    // the same code as a wrong PIN; the equal pair below goes through.
    EXPECT_EQ(PINpadV2_Change(record.connection, modify, &record, &tries), PINPAD_WRONG_PIN);
    world().pushKeypad(1, "pin 222222 222222");
    EXPECT_EQ(PINpadV2_Change(record.connection, modify, &record, &tries), PINPAD_DONE);
    EXPECT_TRUE(PinPadSendBeep(record.connection.cardHandle));
    EXPECT_TRUE(PinPadClearDisplay(record.connection.cardHandle));

    CloseHandle(ReaderInfoMutex);
    ReaderInfoMutex = nullptr;
    ReaderInfos = nullptr;
}

// Sets the two presence checks against each other: one follows the card handle, the other the
// reader name. They agree until the card is taken out and put back.
TEST_F(CardWorld, PresenceAfterRemovalAndReinsertion)
{
    insert(0, card::buildProfile(specOf(card::CardKind::CardOsV53)));
    connect(0);
    // Ended early, so that the card is not held exclusively while it is checked by reader name.
    SCardEndTransaction(record.connection.cardHandle, SCARD_LEAVE_CARD);
    std::string name = world().readerName(0);
    EXPECT_TRUE(IsCardStillConnected(record.connection));
    EXPECT_TRUE(IsCardStillConnectedEx(name.c_str()));
    world().removeCard(0);
    ASSERT_TRUE(waitFor(0, SCARD_STATE_EMPTY));
    EXPECT_FALSE(IsCardStillConnected(record.connection));
    EXPECT_FALSE(IsCardStillConnectedEx(name.c_str()));
    insert(0, card::buildProfile(specOf(card::CardKind::CardOsV53)), "again");
    // The old handle stays dead even though a card is back in the same reader, and a new
    // connection is needed. The check by name knows nothing of handles and sees the new card.
    EXPECT_FALSE(IsCardStillConnected(record.connection));
    EXPECT_TRUE(IsCardStillConnectedEx(name.c_str()));
}

} // namespace
