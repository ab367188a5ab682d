// The whole card stack: pcsc-lite's client library -> a private pcscd -> our reader driver
// -> the card emulator. Every test process has its own world.
#include <gtest/gtest.h>

#include "apdu_helpers.h"

#include <PCSC/winscard.h>
#include <PCSC/reader.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/card/builder.h"
#include "testbed/world/world.h"
#include "win/testing/private_machine.h"

using namespace testbed;
using card::Bytes;
using card::fromHex;
using card::toHex;

namespace {

using testbed::test::data;
using testbed::test::publicOp;
using testbed::test::sw;

// Gets the names in two calls, the first asking for the buffer size and the second filling it.
// Failure of either call gives an empty vector, so callers can't tell an error from a world
// without readers.
std::vector<std::string> listReaders(SCARDCONTEXT ctx)
{
    DWORD len = 0;
    if (SCardListReaders(ctx, nullptr, nullptr, &len) != SCARD_S_SUCCESS)
        return {};
    std::string buf(len, '\0');
    if (SCardListReaders(ctx, nullptr, buf.data(), &len) != SCARD_S_SUCCESS)
        return {};
    std::vector<std::string> names;
    // The buffer holds names that each end in a NUL, with one more NUL after the last: "A\0B\0\0"
    // gives A and B. The step of strlen + 1 lands on the next name, or on the empty one that ends
    // the loop.
    for (const char* p = buf.c_str(); *p; p += std::strlen(p) + 1)
        names.emplace_back(p);
    return names;
}

/// PIN_VERIFY_STRUCTURE as the provider sends it (32 bytes).
Bytes verifyStructure()
{
    // Multi-byte fields are little-endian. 08 06 at offset 5 reads as 0x0608, a PIN of 6 to 8
    // digits. 0D000000 at offset 15 is the data length, 13, which must match the VERIFY command
    // after it: a 5-byte header and 8 filler bytes.
    return fromHex("06 00 82 08 00 08 06 06 01 09 04 00 000000 0D000000 0020008208 FFFFFFFFFFFFFFFF");
}

/// PIN_MODIFY_STRUCTURE: new PIN typed twice, the current one not asked (37 bytes).
Bytes modifyStructure()
{
    // Has more fields before the command than the verify structure, so the data length (again 13)
    // sits at offset 20. Tests that damage the length rely on this offset.
    return fromHex("06 00 82 08 00 00 00 08 06 01 06 02 09 04 01 02 00 000000 0D000000 0024018208 FFFFFFFFFFFFFFFF");
}

// Shares one world among the tests of a process, while each test gets its own context and card
// handle. Tests address readers by index: 0 is plain, 1 is the ZUZ8201 PIN pad, 2 another maker's
// PIN pad, and 3 and 4 are the two added in SetUpTestSuite.
class WorldTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // WorldKeyTest inherits this function, so it runs once for each suite. The guard keeps the
        // first world: pcsc-lite reads its socket once per process and would not follow a second
        // one.
        if (!s_world) {
            world::Options options;
            // Two more readers for the feature-list edge cases: one that offers only the
            // verify feature, one ZUZ8201 model that refuses the feature request.
            world::ReaderSpec verifyOnly{"Zorvak Verify Only Pad"};
            verifyOnly.pinPad = true;
            // One feature entry: tag 06, length 04, then the control code 42000D4E in big-endian
            // order. 0x0D4E is 3406, the code the tests pass to SCARD_CTL_CODE for a verification.
            verifyOnly.featureList = "060442000D4E";
            world::ReaderSpec refusing{"Zorvak ZUZ8201 Refusing"};
            refusing.pinPad = true;
            refusing.makerEscapes = true;
            refusing.firmware = "ZO01X";
            refusing.featureList = "refuse";
            options.readers.push_back(verifyOnly);
            options.readers.push_back(refusing);
            s_world = world::World::start(options);
            // Has to come before the first SCardEstablishContext in the process, since the socket
            // setting is not read again later.
            s_world->exportToProcess();
        }
    }

    void SetUp() override
    {
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_ctx), SCARD_S_SUCCESS);
    }

    void TearDown() override
    {
        // Tests that disconnect by themselves set m_card to 0, which keeps this from using a
        // closed handle. The reset makes the card forget a verified PIN.
        if (m_card)
            SCardDisconnect(m_card, SCARD_RESET_CARD);
        // Empties every reader, not just the one a test used, and waits for pcscd to notice, so
        // the next test starts without cards. waitFor needs m_ctx, hence the context is released
        // last.
        for (std::size_t i = 0; i < s_world->readerCount(); ++i) {
            s_world->removeCard(i);
            waitFor(i, SCARD_STATE_EMPTY);
            std::error_code ec;
            // The error_code overload keeps a failed removal from throwing; most tests leave no
            // such file.
            std::filesystem::remove(s_world->readerDir(i) / "keypad", ec);
        }
        SCardReleaseContext(m_ctx);
    }

    world::World& w() { return *s_world; }

    // Writes the profile to a file and returns its path. The card's state goes back into that
    // file, so a test can load it again to see what the card remembered, or insert the same card
    // twice.
    std::filesystem::path makeCard(const std::string& name, card::ProfileSpec spec = {})
    {
        card::CardProfile p = card::buildProfile(spec);
        const auto path = w().cardPath(name);
        card::saveProfile(p, path);
        return path;
    }

    /// Waits (bounded, as a safety net only) until the reader's state has `flag`.
    bool waitFor(std::size_t reader, DWORD flag)
    {
        const std::string name = w().readerName(reader);
        SCARD_READERSTATE st{};
        st.szReader = name.c_str();
        // SCARD_STATE_UNAWARE makes the first call return at once with the present state, so a
        // condition that already holds needs no event.
        st.dwCurrentState = SCARD_STATE_UNAWARE;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits in slices of one second. A timeout only leads back to the deadline check;
            // another error ends the wait.
            const LONG rv = SCardGetStatusChange(m_ctx, 1000, &st, 1);
            if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT)
                return false;
            // One matching bit is enough: PRESENT | MUTE is met by either of them.
            if (st.dwEventState & flag)
                return true;
            // Handing back the state just seen makes the next call block until something differs
            // from it. Left at UNAWARE, the loop would spin.
            st.dwCurrentState = st.dwEventState & ~SCARD_STATE_CHANGED;
        }
        return false;
    }

    // A failed assertion here ends only this helper, not the calling test, which goes on to its
    // own connect check.
    void insert(std::size_t reader, const std::filesystem::path& profile)
    {
        w().insertCard(reader, profile);
        ASSERT_TRUE(waitFor(reader, SCARD_STATE_PRESENT));
    }

    // Overwrites m_card and m_protocol, so a test that connects twice must disconnect the first
    // handle before. Direct sharing names no protocol and works without a card; otherwise both
    // protocols are offered and m_protocol receives the chosen one.
    LONG connect(std::size_t reader, DWORD share = SCARD_SHARE_SHARED)
    {
        const std::string name = w().readerName(reader);
        return SCardConnect(m_ctx, name.c_str(), share, share == SCARD_SHARE_DIRECT ? 0 : SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            &m_card, &m_protocol);
    }

    // Returns the response with its two status bytes still at the end. A transport error is
    // recorded as a test failure and gives an empty result, so tests that expect such an error
    // call SCardTransmit themselves.
    Bytes tx(const Bytes& apdu)
    {
        Bytes out(MAX_BUFFER_SIZE_EXTENDED);
        DWORD len = DWORD(out.size());
        // The request header must match the protocol agreed in connect.
        const SCARD_IO_REQUEST* pci = m_protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        const LONG rv = SCardTransmit(m_card, pci, apdu.data(), DWORD(apdu.size()), nullptr, out.data(), &len);
        EXPECT_EQ(rv, SCARD_S_SUCCESS) << toHex(apdu);
        out.resize(rv == SCARD_S_SUCCESS ? len : 0);
        return out;
    }

    Bytes tx(const std::string& hex) { return tx(fromHex(hex)); }

    // Hands the return code to the caller, unlike tx, because many tests expect a refusal. On
    // failure `out` is emptied, so an earlier answer can't pass for a new one.
    LONG control(DWORD code, const Bytes& in, Bytes& out)
    {
        out.assign(1024, 0);
        DWORD len = 0;
        const LONG rv = SCardControl(m_card, code, in.data(), DWORD(in.size()), out.data(), DWORD(out.size()), &len);
        out.resize(rv == SCARD_S_SUCCESS ? len : 0);
        return rv;
    }

    // Builds a PSO: DECIPHER command around a raw block as long as the key's modulus and asks for
    // as many bytes back. 128 bytes fit the short form with Lc 81 and Le 80; 256 bytes need the
    // extended form with Lc 00 01 01 and Le 01 00.
    Bytes pso(const Bytes& block)
    {
        Bytes apdu = {0x00, 0x2A, 0x80, 0x86};
        // The extra byte is the padding indicator 00 placed before the block. It counts in Lc, so
        // a block of 255 bytes already needs the extended form.
        const std::size_t lc = block.size() + 1;
        const bool extended = lc > 255;
        if (extended)
            apdu.insert(apdu.end(), {0x00, std::uint8_t(lc >> 8), std::uint8_t(lc)});
        else
            apdu.push_back(std::uint8_t(lc));
        apdu.push_back(0x00);
        apdu.insert(apdu.end(), block.begin(), block.end());
        // In the extended form Le has two bytes and no leading 00 of its own, as Lc has already
        // marked the command as extended.
        if (extended)
            apdu.insert(apdu.end(), {std::uint8_t(block.size() >> 8), std::uint8_t(block.size())});
        else
            apdu.push_back(std::uint8_t(block.size()));
        return tx(apdu);
    }

    // Static, so it outlives the single test objects and is destroyed at process exit.
    static std::unique_ptr<world::World> s_world;
    SCARDCONTEXT m_ctx = 0;
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
};

std::unique_ptr<world::World> WorldTest::s_world;

// VERIFY for PIN reference 82 with an 8-byte block: the digits in ASCII, filled up with FF. 31 to
// 36 spell 123456 and six times 39 spells 999999.
constexpr const char* VerifyRight = "0020008208313233343536FFFF";
constexpr const char* VerifyWrong = "0020008208393939393939FFFF";

} // namespace

TEST_F(WorldTest, ListsItsReadersAndReadsTheFpb)
{
    const auto names = listReaders(m_ctx);
    // Compared by position as well as by count, since the other tests rely on a reader's index
    // meaning the same reader to pcscd and to the world.
    ASSERT_EQ(names.size(), w().readerCount());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i], w().readerName(i));
    EXPECT_NE(names[1].find("ZUZ8201"), std::string::npos);

    card::ProfileSpec spec;
    spec.cardId = "987654321098";
    insert(0, makeCard("fpb", spec));
    ASSERT_EQ(connect(0), SCARD_S_SUCCESS);
    EXPECT_EQ(m_protocol, DWORD(SCARD_PROTOCOL_T1));
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr, state = 0, protocol = 0, nameLen = 0;
    ASSERT_EQ(SCardStatus(m_card, nullptr, &nameLen, &state, &protocol, atr, &atrLen), SCARD_S_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + atrLen), card::defaultAtr(card::CardKind::CardOsV53));

    // Selects the file by path first; READ BINARY then works on the selected file. It asks for
    // 0x70 bytes, which is the 112 checked below, and the card number takes the 12 bytes from
    // offset 22.
    EXPECT_EQ(sw(tx("00A4080006 0FFF13000012 00")), "9000");
    const Bytes fpb = tx("00B0000070");
    ASSERT_EQ(sw(fpb), "9000");
    ASSERT_EQ(data(fpb).size(), 112u);
    EXPECT_EQ(std::string(fpb.begin() + 22, fpb.begin() + 34), "987654321098");
}

TEST_F(WorldTest, T0CardAnswersThroughGetResponse)
{
    card::ProfileSpec spec;
    spec.protocol = card::Protocol::T0;
    insert(0, makeCard("t0", spec));
    ASSERT_EQ(connect(0), SCARD_S_SUCCESS);
    ASSERT_EQ(m_protocol, DWORD(SCARD_PROTOCOL_T0));
    // Under T=0 the card can't return data to a command that also carries data. 61 10 announces
    // 0x10 = 16 waiting bytes, which GET RESPONSE then fetches with the same length.
    EXPECT_EQ(tx("00A4080006 0FFF13000012"), fromHex("6110"));
    const Bytes fci = tx("00C0000010");
    EXPECT_EQ(sw(fci), "9000");
    EXPECT_EQ(data(fci).size(), 16u);
    EXPECT_EQ(data(tx("00B0000070")).size(), 112u);
}

// The parameter is the RSA key size in bits.
class WorldKeyTest : public WorldTest, public ::testing::WithParamInterface<int> {};

TEST_P(WorldKeyTest, VerifyThenPrivateKeyOperationUntilTheCardIsReset)
{
    card::ProfileSpec spec;
    spec.keyBits = GetParam();
    spec.userKeyPem = card::generateRsaKeyPem(spec.keyBits);
    insert(0, makeCard("key", spec));
    ASSERT_EQ(connect(0), SCARD_S_SUCCESS);
    const std::size_t n = std::size_t(spec.keyBits / 8);
    // Fills the block to the full modulus length. The leading 00 keeps its value below the
    // modulus, which a raw RSA operation requires.
    Bytes block(n, 0xA5);
    block[0] = 0x00;
    block[1] = 0x01;

    EXPECT_EQ(sw(tx("00A4080002 0FFF")), "9000");
    // The last digit of 63Cx counts the tries left, so a fresh card starts with 5: the first wrong
    // PIN leaves 4, the second 3.
    EXPECT_EQ(sw(tx(VerifyWrong)), "63C4");
    EXPECT_EQ(sw(tx(VerifyWrong)), "63C3");
    EXPECT_EQ(sw(tx(VerifyRight)), "9000");
    // The private key operation needs three steps before it: select the directory, restore
    // security environment 1, then set the template that names key reference 05.
    EXPECT_EQ(sw(tx("00A4080004 0FFF1100")), "9000");
    EXPECT_EQ(sw(tx("0022F301")), "9000");
    EXPECT_EQ(sw(tx("002241B809840105950140800108")), "9000");
    const Bytes r = pso(block);
    ASSERT_EQ(sw(r), "9000");
    // Raising the result to the public exponent has to give back the whole block, which shows that
    // the card used this very key and neither added nor stripped padding.
    EXPECT_EQ(publicOp(spec.userKeyPem, data(r)), block);

    DWORD active = 0;
    // Resets the card while the handle stays valid. The environment is then set up again in full,
    // so the 6982 that follows can only come from the lost PIN verification.
    ASSERT_EQ(SCardReconnect(m_card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &active),
              SCARD_S_SUCCESS);
    EXPECT_EQ(sw(tx("00A4080004 0FFF1100")), "9000");
    EXPECT_EQ(sw(tx("0022F301")), "9000");
    EXPECT_EQ(sw(tx("002241B809840105950140800108")), "9000");
    EXPECT_EQ(sw(pso(block)), "6982");
    EXPECT_EQ(sw(tx(VerifyRight)), "9000");
    // Succeeds without setting the environment again: the verification just before leaves it in
    // place.
    EXPECT_EQ(sw(pso(block)), "9000");
}

// The sizes cover both command forms in pso: 1024 bits give Lc 129, a short command, and 2048 bits
// give Lc 257, an extended one.
INSTANTIATE_TEST_SUITE_P(KeySizes, WorldKeyTest, ::testing::Values(1024, 2048));

TEST_F(WorldTest, CardRemembersItsTriesAcrossRemovalButNotTheVerifiedPin)
{
    const auto path = makeCard("memory");
    insert(0, path);
    ASSERT_EQ(connect(0), SCARD_S_SUCCESS);
    EXPECT_EQ(sw(tx(VerifyWrong)), "63C4");
    EXPECT_EQ(sw(tx(VerifyRight)), "9000");
    // 63C4 and not 63C3: the correct PIN in between has put the counter back to 5. The card
    // therefore leaves with 4 tries and a PIN that was verified earlier.
    EXPECT_EQ(sw(tx(VerifyWrong)), "63C4");
    SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    // Cleared so that TearDown doesn't disconnect the closed handle again.
    m_card = 0;

    w().removeCard(0);
    // The profile is read only after pcscd reports the empty reader.
    ASSERT_TRUE(waitFor(0, SCARD_STATE_EMPTY));
    EXPECT_EQ(card::loadProfile(path).pin.triesLeft, 4);
    insert(0, path);
    ASSERT_EQ(connect(0), SCARD_S_SUCCESS);
    // VERIFY without data asks for the state and uses up no try. 63C4 shows that the count
    // survived and that the PIN doesn't count as verified.
    EXPECT_EQ(sw(tx("0020008200")), "63C4");
    EXPECT_EQ(sw(tx("00A4080004 0FFF1100")), "9000");
    EXPECT_EQ(sw(tx("0022F301")), "9000");
    EXPECT_EQ(sw(tx("002241B809840105950140800108")), "9000");
    Bytes block(128, 0x11);
    block[0] = 0;
    EXPECT_EQ(sw(pso(block)), "6982");
}

TEST_F(WorldTest, PinPadsListBothPinFeaturesAndPlainReadersNone)
{
    insert(1, makeCard("pad"));
    ASSERT_EQ(connect(1), SCARD_S_SUCCESS);
    Bytes out;
    ASSERT_EQ(control(CM_IOCTL_GET_FEATURE_REQUEST, {}, out), SCARD_S_SUCCESS);
    ASSERT_EQ(out.size(), 12u);
    // Two entries of 6 bytes, each a tag, the length 04 and a big-endian control code: tag 06 for
    // verify with 3406 (0D4E), tag 07 for modify with 3407 (0D4F).
    EXPECT_EQ(toHex(out), "0604" + toHex(fromHex("42000D4E")) + "0704" + toHex(fromHex("42000D4F")));
    SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    m_card = 0;

    // A plain reader, without a card: a direct connection still answers.
    ASSERT_EQ(connect(0, SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
    ASSERT_EQ(control(CM_IOCTL_GET_FEATURE_REQUEST, {}, out), SCARD_S_SUCCESS);
    // A reader without features answers with success and an empty list, unlike the refusing reader
    // 4, where the request itself fails.
    EXPECT_TRUE(out.empty());
    EXPECT_NE(control(SCARD_CTL_CODE(3500), fromHex("0300000000"), out), SCARD_S_SUCCESS);
}

TEST_F(WorldTest, VerifyPinDirectTakesThePinFromTheKeypad)
{
    insert(1, makeCard("verify"));
    ASSERT_EQ(connect(1), SCARD_S_SUCCESS);
    ASSERT_EQ(sw(tx("00A4080002 0FFF")), "9000");
    struct Case {
        const char* keypad;
        const char* sw;
    };
    // The control call succeeds in all these cases, and the outcome is the status in the output.
    // 12345 and 123456789 fall outside the structure's 6 to 8 digits and give 6403. Only 999999 is
    // counted as a wrong PIN, and the right one comes last.
    const Case cases[] = {
        {"pin 999999", "63C4"}, {"cancel", "6401"}, {"timeout", "6400"}, {"pin 12345", "6403"},
        {"pin 123456789", "6403"}, {"pin 123456", "9000"},
    };
    for (const auto& c : cases) {
        w().pushKeypad(1, c.keypad);
        Bytes out;
        ASSERT_EQ(control(SCARD_CTL_CODE(3406), verifyStructure(), out), SCARD_S_SUCCESS) << c.keypad;
        EXPECT_EQ(toHex(out), c.sw) << c.keypad;
    }
    // Nothing typed within the structure's bTimerOut (1 s here): the reader times out.
    Bytes shortTimer = verifyStructure();
    shortTimer[0] = 0x01;
    Bytes out;
    ASSERT_EQ(control(SCARD_CTL_CODE(3406), shortTimer, out), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(out), "6400");
    const auto events = w().events(1);
    EXPECT_NE(std::find(events.begin(), events.end(), "verify-pin-direct 9000"), events.end());

    // A structure whose data length does not match is refused without touching the card.
    Bytes bad = verifyStructure();
    // Offset 15 is the low byte of the data length: 0D becomes 20, so the structure claims 32
    // bytes while 13 follow. The cut to 10 bytes below ends before the length field even starts.
    bad[15] = 0x20;
    w().pushKeypad(1, "pin 123456");
    EXPECT_NE(control(SCARD_CTL_CODE(3406), bad, out), SCARD_S_SUCCESS);
    EXPECT_NE(control(SCARD_CTL_CODE(3406), Bytes(bad.begin(), bad.begin() + 10), out), SCARD_S_SUCCESS);
}

TEST_F(WorldTest, PinPadDropsTheEntryOfAStructureItRefuses)
{
    insert(1, makeCard("refused"));
    ASSERT_EQ(connect(1), SCARD_S_SUCCESS);
    ASSERT_EQ(sw(tx("00A4080002 0FFF")), "9000");
    Bytes verifyLengthOff = verifyStructure();
    verifyLengthOff[15] = 0x20;
    Bytes modifyLengthOff = modifyStructure();
    // The same damage as above at the modify structure's own length offset, 20.
    modifyLengthOff[20] = 0x20;
    const Bytes verify = verifyStructure();
    const Bytes modify = modifyStructure();
    struct Case {
        const char* what;
        DWORD code;
        Bytes structure;
    };
    const Case cases[] = {
        {"verify, data length off", SCARD_CTL_CODE(3406), verifyLengthOff},
        {"verify, cut short", SCARD_CTL_CODE(3406), Bytes(verify.begin(), verify.begin() + 10)},
        {"modify, data length off", SCARD_CTL_CODE(3407), modifyLengthOff},
        {"modify, cut short", SCARD_CTL_CODE(3407), Bytes(modify.begin(), modify.begin() + 12)},
    };
    for (const auto& c : cases) {
        // A wrong PIN typed for the refused structure must not reach the next verification.
        w().pushKeypad(1, "pin 999999");
        Bytes out;
        EXPECT_NE(control(c.code, c.structure, out), SCARD_S_SUCCESS) << c.what;
        // If the pad had kept the refused entry, this verification would take 999999 and answer
        // 63C4 instead of 9000.
        w().pushKeypad(1, "pin 123456");
        ASSERT_EQ(control(SCARD_CTL_CODE(3406), verifyStructure(), out), SCARD_S_SUCCESS) << c.what;
        EXPECT_EQ(toHex(out), "9000") << c.what;
    }
}

TEST_F(WorldTest, PinPadWaitsForTheEntry)
{
    insert(1, makeCard("waiting"));
    ASSERT_EQ(connect(1), SCARD_S_SUCCESS);
    Bytes out;
    LONG rv = -1;
    // The control call blocks until an entry arrives, so it runs in a thread of its own. The push
    // may come before or after the reader starts waiting; both must work. `rv` and `out` belong to
    // the thread until join.
    std::thread entry([&] { rv = control(SCARD_CTL_CODE(3406), verifyStructure(), out); });
    w().pushKeypad(1, "pin 123456"); // typed whenever the reader is ready for it
    entry.join();
    ASSERT_EQ(rv, SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(out), "9000");
}

TEST_F(WorldTest, ModifyPinDirectAfterVerify)
{
    const auto path = makeCard("modify");
    insert(1, path);
    ASSERT_EQ(connect(1), SCARD_S_SUCCESS);
    Bytes out;
    // Both entries agree, so the refusal comes from the missing verification alone. After VERIFY,
    // the mismatched pair gives 6402 and leaves the PIN as it was, and the matching pair changes
    // it.
    w().pushKeypad(1, "pin 654321 654321");
    ASSERT_EQ(control(SCARD_CTL_CODE(3407), modifyStructure(), out), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(out), "6982"); // not verified in this session
    ASSERT_EQ(sw(tx(VerifyRight)), "9000");
    w().pushKeypad(1, "pin 654321 654322");
    ASSERT_EQ(control(SCARD_CTL_CODE(3407), modifyStructure(), out), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(out), "6402");
    w().pushKeypad(1, "pin 654321 654321");
    ASSERT_EQ(control(SCARD_CTL_CODE(3407), modifyStructure(), out), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(out), "9000");
    // Checks the change twice: the running card accepts 654321 (36 35 34 33 32 31), and the saved
    // profile already holds it while the card is still inserted.
    EXPECT_EQ(sw(tx("0020008208363534333231FFFF")), "9000");
    EXPECT_TRUE(card::loadProfile(path).pin.matches(card::pinBlock("654321")));
}

TEST_F(WorldTest, FeatureListsOfOtherReaders)
{
    Bytes out;
    ASSERT_EQ(connect(3, SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
    ASSERT_EQ(control(CM_IOCTL_GET_FEATURE_REQUEST, {}, out), SCARD_S_SUCCESS);
    // The list set in the reader's specification comes back unaltered.
    EXPECT_EQ(toHex(out), "060442000D4E");
    SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    m_card = 0;

    ASSERT_EQ(connect(4, SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
    // Only the feature request is refused. The maker's escape on 3500 still works on the same
    // connection, so a client can identify the reader that way.
    EXPECT_NE(control(CM_IOCTL_GET_FEATURE_REQUEST, {}, out), SCARD_S_SUCCESS);
    ASSERT_EQ(control(SCARD_CTL_CODE(3500), fromHex("0300000000"), out), SCARD_S_SUCCESS);
    // Two bytes before the text and the five of ZO01X; reader 1 answers with six bytes for its
    // four-character ZO01.
    EXPECT_EQ(out.size(), 7u); // a firmware answer of another length
}

TEST_F(WorldTest, MakerReaderAnswersItsEscapes)
{
    ASSERT_EQ(connect(1, SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
    Bytes out;
    ASSERT_EQ(control(SCARD_CTL_CODE(3500), fromHex("0300000000"), out), SCARD_S_SUCCESS);
    // 81, the length 04, then ZO01 in ASCII.
    EXPECT_EQ(toHex(out), "81045A4F3031");
    ASSERT_EQ(control(SCARD_CTL_CODE(3500), fromHex("0900000000"), out), SCARD_S_SUCCESS);
    ASSERT_EQ(out.size(), 15u);
    // The serial number's ten characters follow a header of five bytes.
    EXPECT_EQ(std::string(out.begin() + 5, out.end()), "ZUZ0000001");
    ASSERT_EQ(control(SCARD_CTL_CODE(3500), fromHex("0500000000"), out), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(out), "00001A2B3C4D");
    ASSERT_EQ(control(SCARD_CTL_CODE(3500), fromHex("0800000000"), out), SCARD_S_SUCCESS);
    ASSERT_EQ(control(SCARD_CTL_CODE(3500), fromHex("0200000000"), out), SCARD_S_SUCCESS);
    // The last two escapes are checked by their effect, which shows up only in the reader's event
    // log.
    const auto events = w().events(1);
    EXPECT_NE(std::find(events.begin(), events.end(), "beep"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "clear-display"), events.end());
    SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    m_card = 0;

    // Another maker's PIN pad beeps but does not identify itself.
    ASSERT_EQ(connect(2, SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
    EXPECT_EQ(control(SCARD_CTL_CODE(3500), fromHex("0800000000"), out), SCARD_S_SUCCESS);
    EXPECT_NE(control(SCARD_CTL_CODE(3500), fromHex("0300000000"), out), SCARD_S_SUCCESS);
}

TEST_F(WorldTest, RemovalAndInsertionAreSeen)
{
    const auto path = makeCard("moving");
    const std::string name = w().readerName(2);
    SCARD_READERSTATE st{};
    st.szReader = name.c_str();
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    // A zero timeout with UNAWARE takes a snapshot of the present state, the baseline for the
    // changes below.
    ASSERT_EQ(SCardGetStatusChange(m_ctx, 0, &st, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(st.dwEventState & SCARD_STATE_EMPTY);

    w().insertCard(2, path);
    // The baseline dates from before the insertion. If pcscd sees the card before the next call
    // starts, that call still finds a difference and returns at once, so no event is lost.
    st.dwCurrentState = st.dwEventState & ~SCARD_STATE_CHANGED;
    ASSERT_EQ(SCardGetStatusChange(m_ctx, 30000, &st, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(st.dwEventState & SCARD_STATE_PRESENT);
    ASSERT_EQ(connect(2), SCARD_S_SUCCESS);

    w().removeCard(2);
    st.dwCurrentState = st.dwEventState & ~SCARD_STATE_CHANGED;
    ASSERT_EQ(SCardGetStatusChange(m_ctx, 30000, &st, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(st.dwEventState & SCARD_STATE_EMPTY);
    Bytes out(64);
    DWORD len = DWORD(out.size());
    const Bytes apdu = fromHex("00A4000C");
    const LONG rv = SCardTransmit(m_card, SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr, out.data(), &len);
    // Which of the two codes appears depends on how pcscd meets the stale handle, so both count as
    // a noticed removal.
    EXPECT_TRUE(rv == SCARD_W_REMOVED_CARD || rv == SCARD_E_NO_SMARTCARD) << std::hex << rv;
}

TEST_F(WorldTest, MuteAndFaultyCards)
{
    card::CardProfile p = card::buildProfile({});
    p.faults.mute = true;
    const auto mute = w().cardPath("mute");
    card::saveProfile(p, mute);
    w().insertCard(0, mute);
    ASSERT_TRUE(waitFor(0, SCARD_STATE_PRESENT | SCARD_STATE_MUTE));
    EXPECT_NE(connect(0), SCARD_S_SUCCESS);
    w().removeCard(0);
    ASSERT_TRUE(waitFor(0, SCARD_STATE_EMPTY));

    // The profile object is used again, so the mute fault has to be switched off before the new
    // one is added.
    p.faults.mute = false;
    // Makes the card answer instruction B0, READ BINARY, with 6C10. SELECT has another instruction
    // byte and still succeeds.
    p.faults.rules.push_back({0xB0, std::nullopt, std::nullopt, 0x6C10, -1});
    const auto odd = w().cardPath("odd");
    card::saveProfile(p, odd);
    insert(0, odd);
    ASSERT_EQ(connect(0), SCARD_S_SUCCESS);
    EXPECT_EQ(sw(tx("00A4080C06 0FFF13000012")), "9000");
    // 6C10 tells the client to repeat the command with length 10. It has to arrive as it is, with
    // no layer below repeating the command on its own.
    EXPECT_EQ(tx("00B0000070"), fromHex("6C10"));
}

TEST_F(WorldTest, TwoWorldsDoNotSeeEachOthersReaders)
{
    world::Options options;
    options.readers = {world::ReaderSpec{"Second World Reader"}};
    auto other = world::World::start(options);
    // Runs this same executable as a child in its --list-readers mode, with the other world's
    // socket set for that command alone.
    const std::string cmd = "PCSCLITE_CSOCK_NAME='" + other->socketPath().string() + "' '"
        + win::testing::selfExecutable().string() + "' --list-readers";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string seen;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        seen += buf;
    // Zero means that the child reached its daemon and ended normally.
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(seen, "Second World Reader 00 00\n");

    // The listing in this process still comes from its own world, even while the second one runs.
    const auto mine = listReaders(m_ctx);
    EXPECT_EQ(mine.size(), w().readerCount());
    EXPECT_EQ(std::find(mine.begin(), mine.end(), "Second World Reader 00 00"), mine.end());
    other->stop();
}

TEST_F(WorldTest, ReadersArePluggedInAndOutWhileTheWorldRuns)
{
    world::Options options;
    options.readers = {world::ReaderSpec{"Plain Reader"}, world::ReaderSpec{"Pad ZUZ8201"}};
    options.readers[1].pinPad = options.readers[1].makerEscapes = true;
    // Known to the world from the start but not visible to pcscd until the first step plugs it in.
    options.readers[1].plugged = false;
    auto other = world::World::start(options);
    // Starts a new child for each listing, so every answer reflects the readers at that moment. No
    // readers give an empty string.
    auto seen = [&] {
        // pcsc-lite reads its socket once per process: the other world is listed by a child
        const std::string cmd = "PCSCLITE_CSOCK_NAME='" + other->socketPath().string() + "' '"
            + win::testing::selfExecutable().string() + "' --list-readers";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string text;
        char buf[256];
        while (p != nullptr && std::fgets(buf, sizeof buf, p))
            text += buf;
        if (p != nullptr)
            ::pclose(p);
        return text;
    };
    // The steps build on each other, so their order matters. The first number after a name is
    // pcscd's slot: the PIN pad is 01 beside the plain reader and 00 once it is plugged in alone.
    struct Step {
        const char* what;
        std::size_t reader;
        bool plugged;
        std::string listed;
    } steps[] = {
        {"the PIN pad is plugged in", 1, true, "Plain Reader 00 00\nPad ZUZ8201 01 00\n"},
        {"the plain reader is unplugged: pcscd numbers the PIN pad first", 0, false, "Pad ZUZ8201 00 00\n"},
        {"the PIN pad is unplugged as well", 1, false, ""},
        {"the plain reader comes back", 0, true, "Plain Reader 00 00\n"},
    };
    EXPECT_EQ(seen(), "Plain Reader 00 00\n") << "started unplugged";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The listing follows without a wait, so plugReader may return only when pcscd already
        // shows the change.
        other->plugReader(step.reader, step.plugged);
        EXPECT_EQ(seen(), step.listed);
    }
    other->stop();
}

namespace {

/// Runs a shell command and gives its standard output and exit status.
std::pair<std::string, int> runShell(const std::string& cmd)
{
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr)
        return {"", -1};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    // Output is read to its end before pclose, so the command can't block on a full pipe. The
    // status is the raw wait status: 0 is success, but exit code 1 shows as 256. Standard error
    // isn't captured.
    return {out, ::pclose(p)};
}

std::string shellQuoted(const std::string& s)
{
    // A quote inside the text closes the string, adds an escaped quote and opens it again: Up's
    // Reader becomes 'Up'\''s Reader'.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

TEST(WorldScripts, UpPrintsTheEnvironmentOfAWorldThatDownStops)
{
    char tmpl[] = "/tmp/zvtb-up-XXXXXX";
    // mkdtemp writes the real name into `tmpl`, so the paths below must be built after it.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path state = std::filesystem::path(tmpl) / "world";
    // The destructor also runs when an assertion ends the test early, so a world that `up` started
    // isn't left running. After a successful `down` its reader.conf is gone and only the directory
    // is removed.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup()
        {
            if (std::filesystem::exists(dir / "world" / "conf" / "reader.conf"))
                world::World::stopDetached(dir / "world", true);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{tmpl};
    const std::string scripts = TESTBED_SCRIPTS_DIR;
    const std::string bin = "ZORVAK_TESTBED_BIN=" + shellQuoted(TESTBED_WORLD_TOOL) + " ";

    // The apostrophe in the reader's name checks that the scripts keep the quoting intact all the
    // way to pcscd.
    auto [up, upStatus] = runShell(bin + shellQuoted(scripts + "/up") + " --state " + shellQuoted(state.string())
                                   + " --reader " + shellQuoted("Up's Reader") + " --demo-card 0");
    ASSERT_EQ(upStatus, 0) << up;
    EXPECT_NE(up.find("export PCSCLITE_CSOCK_NAME='" + (state / "run" / "pcscd" / "pcscd.comm").string() + "'\n"),
              std::string::npos)
        << up;
    EXPECT_NE(up.find("export ZORVAK_TESTBED_DIR='" + state.string() + "'\n"), std::string::npos) << up;

    // A pcsc-lite client given the printed environment sees the world's reader and no other.
    auto [seen, seenStatus] = runShell("eval " + shellQuoted(up) + "; "
                                       + shellQuoted(win::testing::selfExecutable().string()) + " --list-readers");
    EXPECT_EQ(seenStatus, 0);
    EXPECT_EQ(seen, "Up's Reader 00 00\n");
    std::string pid;
    std::getline(std::ifstream(state / "pcscd.pid"), pid);
    const std::string cmdline = "/proc/" + pid + "/cmdline";
    auto runsPcscd = [&] {
        std::string text;
        // Arguments in /proc are separated by NUL, so this reads the program name alone. Once the
        // process has ended the file can't be opened and the text stays empty; comparing the name
        // also rules out another process that took over the number.
        std::getline(std::ifstream(cmdline), text, '\0');
        return text == "pcscd";
    };
    ASSERT_TRUE(runsPcscd()) << "pcscd runs on after up has ended";

    // `down` learns which world to stop from the environment variable alone, as it would after
    // eval of what `up` printed.
    auto [down, downStatus] = runShell("ZORVAK_TESTBED_DIR=" + shellQuoted(state.string()) + " " + bin
                                       + shellQuoted(scripts + "/down"));
    EXPECT_EQ(downStatus, 0) << down;
    EXPECT_EQ(down, "unset PCSCLITE_CSOCK_NAME ZORVAK_TESTBED_DIR\n");
    EXPECT_FALSE(runsPcscd());
    EXPECT_FALSE(std::filesystem::exists(state));
}

int main(int argc, char** argv)
{
    // Helper mode: list the readers of the world named by PCSCLITE_CSOCK_NAME.
    if (argc == 2 && std::string(argv[1]) == "--list-readers") {
        SCARDCONTEXT ctx;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
            return 1;
        // Prints one name per line, which the tests compare exactly. A world without readers
        // prints nothing and still ends with 0; only a failed connection to pcscd gives 1.
        for (const auto& name : listReaders(ctx))
            std::cout << name << "\n";
        SCardReleaseContext(ctx);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
