// The Windows shape over the real stack: pcsc-lite -> a private pcscd -> the testbed's reader
// driver -> the card emulator. Every test process starts its own card world.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "testbed/card/builder.h"
#include "testbed/card/profile.h"
#include "testbed/world/world.h"
#include "win/testing/private_machine.h"
#include "win/testing/scard_faults.h"
#include "win/text.h"
#include "win/winscard.h"

using namespace win;
namespace card = testbed::card;

namespace {

using Bytes = std::vector<BYTE>;

/// x^e mod n with the public half of a PEM key: undoes the card's private operation.
Bytes publicOperation(const std::string& pem, const Bytes& x)
{
    // Modulus and exponent are big-endian byte strings, the form BN_bin2bn reads.
    card::Bytes modulus, exponent;
    card::rsaPublicParts(pem, modulus, exponent);
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    BIGNUM* v = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr);
    BIGNUM* y = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    // The result has the full modulus length. BN_bn2binpad fills up with leading zeros, without
    // which a block starting with 00 would come back shorter and never compare equal. If either
    // step fails, the result is empty.
    Bytes out(modulus.size());
    if (BN_mod_exp(y, v, e, n, ctx) != 1 || BN_bn2binpad(y, out.data(), static_cast<int>(out.size())) < 0)
        out.clear();
    BN_CTX_free(ctx);
    BN_free(y);
    BN_free(v);
    BN_free(e);
    BN_free(n);
    return out;
}

// One world serves the whole suite, while context and card belong to a single test. Tests store
// their connection in m_card and m_protocol, which transmit() uses and TearDown closes; m_card of
// 0 means that no connection was made.
class WinScardWorldTest : public win::testing::MachineTest {
protected:
    // Runs once before the first SetUp, so the world is started and exported before any context is
    // established. A derived fixture is a suite of its own and goes through start and reset again.
    static void SetUpTestSuite()
    {
        s_world = testbed::world::World::start();
        s_world->exportToProcess();
    }

    static void TearDownTestSuite() { s_world.reset(); }

    void SetUp() override
    {
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context), SCARD_S_SUCCESS);
    }

    // Runs after a failed ASSERT as well, so it must cope with a test that never connected. The
    // card is reset on disconnect so that a PIN verified in one test does not carry over to the
    // next.
    void TearDown() override
    {
        if (m_card != 0) {
            SCardDisconnect(m_card, SCARD_RESET_CARD);
        }
        SCardReleaseContext(m_context);
    }

    testbed::world::World& world() { return *s_world; }

    std::string reader(std::size_t index) { return world().readerName(index); }

    void insert(std::size_t index, card::CardKind kind = card::CardKind::CardOsV53)
    {
        card::ProfileSpec spec;
        spec.kind = kind;
        insert(index, spec);
    }

    // The spec is taken by value because its card id is overwritten; the test that reads the FPB
    // expects this id. The profile is saved before the card goes in, since the world is given only
    // its path. A failed ASSERT here leaves insert, not the calling test.
    void insert(std::size_t index, card::ProfileSpec spec)
    {
        spec.cardId = "123456789012";
        const auto path = world().cardPath("card" + std::to_string(index));
        card::saveProfile(card::buildProfile(spec), path);
        world().insertCard(index, path);
        ASSERT_TRUE(waitFor(index, SCARD_STATE_PRESENT));
    }

    /// Waits through our SCardGetStatusChangeA until the reader's state has `flag` (bounded
    /// only as a safety net).
    bool waitFor(std::size_t index, DWORD flag)
    {
        // Held in a local because szReader only points to the characters, which must live as long
        // as the loop.
        const std::string name = reader(index);
        // The zeroed current state means "unaware", so the first call answers at once with the
        // state as it is.
        SCARD_READERSTATEA state{};
        state.szReader = name.c_str();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits in slices of one second so that the deadline is looked at in between. A
            // time-out is a normal result of a slice; any other error ends the wait with false.
            LONG rc = SCardGetStatusChangeA(m_context, 1000, &state, 1);
            if (rc != SCARD_S_SUCCESS && rc != static_cast<LONG>(SCARD_E_TIMEOUT)) {
                return false;
            }
            if (state.dwEventState & flag) {
                return true;
            }
            // Handing back the state just seen makes the next call wait for a real change. Without
            // it every call would return at once and the loop would spin.
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        }
        return false;
    }

    // Sends over the test's card with the header for the protocol agreed at connect. A failed call
    // is recorded as a test failure and gives an empty answer, which sw() shows as "none".
    Bytes transmit(const Bytes& apdu)
    {
        // 256 data bytes and two status bytes, the longest answer this helper can take.
        Bytes out(258);
        DWORD length = static_cast<DWORD>(out.size());
        LONG rc = SCardTransmit(m_card, m_protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, apdu.data(),
                                static_cast<DWORD>(apdu.size()), nullptr, out.data(), &length);
        EXPECT_EQ(rc, SCARD_S_SUCCESS);
        out.resize(rc == SCARD_S_SUCCESS ? length : 0);
        return out;
    }

    // The last two bytes of an answer as four hex digits: an answer ending in 0x90, 0x00 gives
    // "9000".
    static std::string sw(const Bytes& r)
    {
        if (r.size() < 2) {
            return "none";
        }
        char text[8];
        std::snprintf(text, sizeof(text), "%02X%02X", r[r.size() - 2], r[r.size() - 1]);
        return text;
    }

    static std::unique_ptr<testbed::world::World> s_world;
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
};

std::unique_ptr<testbed::world::World> WinScardWorldTest::s_world;

TEST_F(WinScardWorldTest, ListsReadersConnectsAndReadsTheFpb)
{
    WCHAR* names = nullptr;
    DWORD size = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersW(m_context, nullptr, reinterpret_cast<LPWSTR>(&names), &size), SCARD_S_SUCCESS);
    // Rebuilds the multi-string by hand: each name with a NUL, then one more NUL for the list.
    WString expected;
    for (std::size_t i = 0; i < world().readerCount(); ++i) {
        expected += utf8ToWide(reader(i));
        expected.push_back(0);
    }
    expected.push_back(0);
    EXPECT_EQ(WString(names, size), expected);
    SCardFreeMemory(m_context, names);

    insert(0);
    ASSERT_EQ(SCardConnectA(m_context, reader(0).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            &m_card, &m_protocol),
              SCARD_S_SUCCESS);
    // Both protocols were offered; the card takes T=1.
    EXPECT_EQ(m_protocol, SCARD_PROTOCOL_T1);

    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[36];
    DWORD atrLength = sizeof(atr);
    DWORD nameLength = 0;
    ASSERT_EQ(SCardStatusA(m_card, nullptr, &nameLength, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
    const auto expectedAtr = card::defaultAtr(card::CardKind::CardOsV53);
    EXPECT_EQ(Bytes(atr, atr + atrLength), Bytes(expectedAtr.begin(), expectedAtr.end()));
    // A null name buffer still gives the length, with the two closing NULs of the multi-string
    // counted.
    EXPECT_EQ(nameLength, reader(0).size() + 2);
    EXPECT_EQ(state, SCARD_SPECIFIC);
    EXPECT_EQ(protocol, SCARD_PROTOCOL_T1);

    BYTE attribute[64];
    DWORD attributeLength = sizeof(attribute);
    ASSERT_EQ(SCardGetAttrib(m_card, SCARD_ATTR_ATR_STRING, attribute, &attributeLength), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(attribute, attribute + attributeLength), Bytes(expectedAtr.begin(), expectedAtr.end()));

    // The file chosen by SELECT stays current for the READ BINARY after it, so the two must not be
    // split by another user of the card.
    ASSERT_EQ(SCardBeginTransaction(m_card), SCARD_S_SUCCESS);
    EXPECT_EQ(sw(transmit({0x00, 0xA4, 0x08, 0x00, 0x06, 0x0F, 0xFF, 0x13, 0x00, 0x00, 0x12})), "9000");
    Bytes fpb = transmit({0x00, 0xB0, 0x00, 0x00, 0x70});
    // Le of 0x70 asks for 112 bytes, and the status word makes 114.
    ASSERT_EQ(fpb.size(), 114u);
    // Twelve characters, offsets 22 to 33: the card id that insert() put into the profile.
    EXPECT_EQ(std::string(fpb.begin() + 22, fpb.begin() + 34), "123456789012");
    EXPECT_EQ(SCardEndTransaction(m_card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    DWORD active = 0;
    ASSERT_EQ(SCardReconnect(m_card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                             &active),
              SCARD_S_SUCCESS);
    EXPECT_EQ(active, SCARD_PROTOCOL_T1);
    // The same handle goes on working after the reset, without a new connect.
    EXPECT_EQ(sw(transmit({0x00, 0xA4, 0x08, 0x00, 0x02, 0x0F, 0xFF})), "9000");

    // Taking the card out shows as the Windows code of a removed card.
    world().removeCard(0);
    // Waits until the removal has been noticed, so that the transmit below meets an empty reader.
    ASSERT_TRUE(waitFor(0, SCARD_STATE_EMPTY));
    Bytes out(258);
    DWORD outLength = static_cast<DWORD>(out.size());
    const BYTE select[] = {0x00, 0xA4, 0x08, 0x00, 0x02, 0x0F, 0xFF};
    // Called directly because the transmit() helper treats any result but success as a test
    // failure.
    EXPECT_EQ(static_cast<DWORD>(
                  SCardTransmit(m_card, SCARD_PCI_T1, select, sizeof(select), nullptr, out.data(), &outLength)),
              SCARD_W_REMOVED_CARD);
}

TEST_F(WinScardWorldTest, LocateCardsFindsTheRegisteredCardType)
{
    const auto v53 = card::defaultAtr(card::CardKind::CardOsV53);
    // A mask of all FF bytes makes every bit of the ATR count.
    const Bytes mask(v53.size(), 0xFF);
    ASSERT_EQ(SCardIntroduceCardTypeA(0, "Zorvak CardOS V5.3", nullptr, nullptr, 0, v53.data(), mask.data(),
                                      static_cast<DWORD>(v53.size())),
              SCARD_S_SUCCESS);
    insert(0);
    // A card with a different ATR: it must be reported as present yet not as a match.
    insert(2, card::CardKind::Unknown);

    std::vector<std::string> names;
    // The checks below index readers 0 to 2, so the world needs at least three.
    std::vector<SCARD_READERSTATEA> states(world().readerCount());
    for (std::size_t i = 0; i < states.size(); ++i) {
        names.push_back(reader(i));
    }
    // A second loop, since adding to names can move its strings and leave earlier c_str() pointers
    // dangling.
    for (std::size_t i = 0; i < states.size(); ++i) {
        states[i] = SCARD_READERSTATEA{};
        states[i].szReader = names[i].c_str();
    }
    ASSERT_EQ(SCardLocateCardsA(m_context, "Zorvak CardOS V5.3\0", states.data(), static_cast<DWORD>(states.size())),
              SCARD_S_SUCCESS);
    EXPECT_TRUE(states[0].dwEventState & SCARD_STATE_ATRMATCH);
    EXPECT_EQ(Bytes(states[0].rgbAtr, states[0].rgbAtr + states[0].cbAtr), Bytes(v53.begin(), v53.end()));
    // Needs reader 1 to be empty, so no test running earlier in the same world may put a card
    // there. The pin pad test, which does, comes later.
    EXPECT_TRUE(states[1].dwEventState & SCARD_STATE_EMPTY);
    EXPECT_FALSE(states[1].dwEventState & SCARD_STATE_ATRMATCH);
    EXPECT_TRUE(states[2].dwEventState & SCARD_STATE_PRESENT);
    EXPECT_FALSE(states[2].dwEventState & SCARD_STATE_ATRMATCH);

    // The readers are the same as before; only the card name was never registered, and that has
    // its own code.
    EXPECT_EQ(static_cast<DWORD>(SCardLocateCardsA(m_context, "Zorvak SSC ZurereziVO V3\0", states.data(),
                                                   static_cast<DWORD>(states.size()))),
              SCARD_E_UNKNOWN_CARD);

    SCARD_READERSTATEA gone{};
    gone.szReader = "No Such Reader 00 00";
    EXPECT_EQ(static_cast<DWORD>(SCardLocateCardsA(m_context, "Zorvak CardOS V5.3\0", &gone, 1)),
              SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(static_cast<DWORD>(SCardGetStatusChangeA(m_context, 0, &gone, 1)), SCARD_E_UNKNOWN_READER);

    // The plug-and-play pseudo reader tells the number of readers in its high word.
    SCARD_READERSTATEA pnp{};
    pnp.szReader = SCARD_PNP_NOTIFICATION_A;
    ASSERT_EQ(SCardGetStatusChangeA(m_context, INFINITE, &pnp, 1), SCARD_S_SUCCESS);
    // Three readers, for example, give 0x30002.
    EXPECT_EQ(pnp.dwEventState, (DWORD(world().readerCount()) << 16) | SCARD_STATE_CHANGED);
    pnp.dwCurrentState = pnp.dwEventState & ~SCARD_STATE_CHANGED;
    // The current state now carries the right count, so nothing has changed, and a timeout of 0
    // ends the call at once. The count must still be filled in.
    EXPECT_EQ(static_cast<DWORD>(SCardGetStatusChangeA(m_context, 0, &pnp, 1)), SCARD_E_TIMEOUT);
    EXPECT_EQ(pnp.dwEventState >> 16, world().readerCount());
}

TEST_F(WinScardWorldTest, PinPadFeaturesAndVerifyPinDirect)
{
    insert(1);
    ASSERT_EQ(SCardConnectW(m_context, utf8ToWide(reader(1)).c_str(), SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &m_protocol),
              SCARD_S_SUCCESS);
    BYTE features[512];
    DWORD returned = 0;
    ASSERT_EQ(SCardControl(m_card, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, features, sizeof(features), &returned),
              SCARD_S_SUCCESS);
    // Each feature takes six bytes: tag, length and a four-byte control code.
    ASSERT_EQ(returned % 6, 0u);
    DWORD verifyCode = 0;
    for (DWORD at = 0; at + 6 <= returned; at += 6) {
        // The code is stored with its high byte first: 42 00 0D 4E reads as 0x42000D4E, which is
        // SCARD_CTL_CODE(3406).
        DWORD code = (DWORD(features[at + 2]) << 24) | (DWORD(features[at + 3]) << 16) |
                     (DWORD(features[at + 4]) << 8) | features[at + 5];
        if (features[at] == FEATURE_VERIFY_PIN_DIRECT) {
            verifyCode = code;
        }
    }
    EXPECT_EQ(verifyCode, SCARD_CTL_CODE(3406));

    EXPECT_EQ(sw(transmit({0x00, 0xA4, 0x08, 0x00, 0x02, 0x0F, 0xFF})), "9000");
    // PIN_VERIFY_STRUCTURE of PC/SC part 10 with the VERIFY command, the PIN from the keypad.
    const Bytes verify = {0x06, 0x00, 0x82, 0x08, 0x00, 0x08, 0x06, 0x06, 0x01, 0x09, 0x04, 0x00, 0x00,
                          0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x82, 0x08, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A reader driver's own failure reaches the caller as it is.
    win::scard::testing::ScopedFaults faults;
    // Fails just the next control call with this code. The same call made again below goes on to
    // the reader.
    faults.fail(win::scard::testing::Call::Control, ERROR_SEM_TIMEOUT, 1, verifyCode);
    BYTE answer[2];
    // The structure is 19 bytes followed by the command, whose length 0x0D is stored low byte
    // first: five bytes 00 20 00 82 08 and eight FF bytes as the PIN field.
    EXPECT_EQ(SCardControl(m_card, verifyCode, verify.data(), static_cast<DWORD>(verify.size()), answer, sizeof(answer),
                           &returned),
              static_cast<LONG>(ERROR_SEM_TIMEOUT));
    // Queued before the call, because the call returns only once the PIN entry is over and the
    // test could not type meanwhile.
    world().pushKeypad(1, "pin 123456");
    ASSERT_EQ(SCardControl(m_card, verifyCode, verify.data(), static_cast<DWORD>(verify.size()), answer, sizeof(answer),
                           &returned),
              SCARD_S_SUCCESS);
    EXPECT_EQ(sw(Bytes(answer, answer + returned)), "9000");

    // The maker's reader names itself through the escape.
    BYTE firmware[256];
    const BYTE ask[] = {0x03, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(SCardControl(m_card, IOCTL_CCID_ESCAPE, ask, sizeof(ask), firmware, sizeof(firmware), &returned),
              SCARD_S_SUCCESS);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(Bytes(firmware, firmware + returned), (Bytes{0x81, 0x04, 'Z', 'O', '0', '1'}));
}

class WinScardWorldKeyTest : public WinScardWorldTest, public ::testing::WithParamInterface<int> {};

TEST_P(WinScardWorldKeyTest, PinTriesPrivateKeyOperationAndCardReset)
{
    card::ProfileSpec spec;
    spec.keyBits = GetParam();
    // A fresh key for each run: the card gets it with the profile, and the test keeps the PEM to
    // check the card's answer.
    spec.userKeyPem = card::generateRsaKeyPem(spec.keyBits);
    insert(0, spec);
    ASSERT_EQ(SCardConnectA(m_context, reader(0).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            &m_card, &m_protocol),
              SCARD_S_SUCCESS);
    // The PIN field is always eight bytes, six digits filled up with FF. The wrong PIN has the
    // same form, so only its digits can be refused.
    const Bytes verifyWrong = {0x00, 0x20, 0x00, 0x82, 0x08, '9', '9', '9', '9', '9', '9', 0xFF, 0xFF};
    const Bytes verifyRight = {0x00, 0x20, 0x00, 0x82, 0x08, '1', '2', '3', '4', '5', '6', 0xFF, 0xFF};
    const Bytes selectKeys = {0x00, 0xA4, 0x08, 0x00, 0x04, 0x0F, 0xFF, 0x11, 0x00};
    const Bytes restore = {0x00, 0x22, 0xF3, 0x01};
    const Bytes setKey = {0x00, 0x22, 0x41, 0xB8, 0x09, 0x84, 0x01, 0x05, 0x95, 0x01, 0x40, 0x80, 0x01, 0x08};
    // PSO decipher: padding indicator 00 and the block, short or extended as the length needs.
    const std::size_t size = static_cast<std::size_t>(spec.keyBits / 8);
    // As long as the modulus and starting with 00, so as a number it is smaller than the modulus.
    // That is required for the public operation to give back exactly this block.
    Bytes block(size, 0xA5);
    block[0] = 0x00;
    block[1] = 0x01;
    Bytes pso = {0x00, 0x2A, 0x80, 0x86};
    // One more than the block, for the padding indicator. A 1024-bit key gives 129 and the short
    // form 81; a 2048-bit key gives 257 and the extended form 00 01 01.
    const std::size_t lc = size + 1;
    if (lc > 255) {
        pso.insert(pso.end(), {0x00, static_cast<BYTE>(lc >> 8), static_cast<BYTE>(lc)});
    } else {
        pso.push_back(static_cast<BYTE>(lc));
    }
    pso.push_back(0x00);
    pso.insert(pso.end(), block.begin(), block.end());
    if (lc > 255) {
        // The expected length follows the form chosen above: two bytes, 01 00 for 256, in an
        // extended command, or the single byte 80 for 128 in a short one.
        pso.insert(pso.end(), {static_cast<BYTE>(size >> 8), static_cast<BYTE>(size)});
    } else {
        pso.push_back(static_cast<BYTE>(size));
    }
    // Selects the key file, then restores the security environment, then sets the key in it. The
    // test runs this before each private key operation, including again after the reset.
    auto prepareKey = [&] {
        EXPECT_EQ(sw(transmit(selectKeys)), "9000");
        EXPECT_EQ(sw(transmit(restore)), "9000");
        EXPECT_EQ(sw(transmit(setKey)), "9000");
    };

    EXPECT_EQ(sw(transmit({0x00, 0xA4, 0x08, 0x00, 0x02, 0x0F, 0xFF})), "9000");
    // In 63Cx the last digit is the number of tries left, so two wrong PINs lead from 4 to 3.
    EXPECT_EQ(sw(transmit(verifyWrong)), "63C4");
    EXPECT_EQ(sw(transmit(verifyWrong)), "63C3");
    // A VERIFY without data only asks; the count stays at 3.
    EXPECT_EQ(sw(transmit({0x00, 0x20, 0x00, 0x82})), "63C3") << "tries asked without a PIN";
    EXPECT_EQ(sw(transmit(verifyRight)), "9000");
    prepareKey();
    Bytes answer = transmit(pso);
    ASSERT_EQ(sw(answer), "9000");
    // Drops the status word, so that what remains must be exactly as long as the modulus.
    answer.resize(answer.size() - 2);
    ASSERT_EQ(answer.size(), size);
    EXPECT_EQ(publicOperation(spec.userKeyPem, answer), block) << "the card answers block^d";

    // After a reset the verified PIN is gone: the key refuses until the next VERIFY.
    DWORD active = 0;
    ASSERT_EQ(SCardReconnect(m_card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                             &active),
              SCARD_S_SUCCESS);
    prepareKey();
    // Preparing the key works without the PIN; only the operation itself is refused, with 6982,
    // security status not satisfied.
    EXPECT_EQ(sw(transmit(pso)), "6982");
    EXPECT_EQ(sw(transmit(verifyRight)), "9000");
    prepareKey();
    EXPECT_EQ(sw(transmit(pso)), "9000");
}

// A 2048-bit key answers 256 + 2 bytes, which exactly fills the buffer in transmit(). Adding a
// longer key needs a larger buffer there.
INSTANTIATE_TEST_SUITE_P(KeySizes, WinScardWorldKeyTest, ::testing::Values(1024, 2048));

} // namespace
