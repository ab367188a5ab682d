// The control panel's card layer against the private pcscd, the testbed's readers and emulated
// cards; answers no card gives on demand come from a hook in front of the service.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "card_world_fixture.h"
#include "smart_card_access.h"
#include "win/testing/scard_faults.h"

using namespace quillbay;
using namespace quillbay::testing;
using testbed::card::CardKind;
using win::BYTE;
using Bytes = std::vector<BYTE>;
namespace scard = win::scard::testing;

namespace {

/// The service, with what went out recorded and chosen answers put in its place.
class Hook : public scard::ScopedFaults {
public:
    /// Gets the APDU; an answer replaces the card's.
    std::function<std::optional<Bytes>(const Bytes&)> onTransmit;
    /// Gets the control code and input; a result replaces the reader's answer.
    std::function<std::optional<win::scard::NativeResult>(std::uint64_t, const Bytes&, Bytes&)> onControl;
    // APDUs in sending order, including those a hook answers itself. The list is not cleared, so a
    // test that counts exchanges uses a new Hook for each case.
    std::vector<Bytes> sent;

    // Records the APDU before asking onTransmit. An answer must be the whole response with its two
    // status bytes; it is returned as a successful exchange, and neither FaultInjector::transmit
    // nor the card sees the APDU. An empty optional lets the APDU through.
    win::scard::NativeResult transmit(std::uint64_t card, std::uint64_t protocol, const BYTE* send,
                                      std::size_t sendLength, std::size_t capacity, Bytes& received) override
    {
        Bytes apdu(send, send + sendLength);
        sent.push_back(apdu);
        if (onTransmit)
            if (auto answer = onTransmit(apdu)) {
                received = *answer;
                return 0;
            }
        return FaultInjector::transmit(card, protocol, send, sendLength, capacity, received);
    }
    // Unlike onTransmit, the callback returns a result code, so it can make the call fail; output
    // bytes, if wanted, it writes into `out` itself.
    win::scard::NativeResult control(std::uint64_t card, std::uint64_t code, const BYTE* in, std::size_t inLength,
                                     std::size_t capacity, Bytes& out) override
    {
        if (onControl)
            if (auto rc = onControl(code, Bytes(in, in + inLength), out))
                return *rc;
        return FaultInjector::control(card, code, in, inLength, capacity, out);
    }
};

Bytes sw(BYTE sw1, BYTE sw2) { return {sw1, sw2}; }

/// A shared connection of the test's own to a reader's card.
struct Connection {
    // Uses EXPECT because gtest's fatal checks need a function returning void and cannot stand in
    // a constructor. After a failure the object therefore still exists, so a test that depends on
    // the connection has to check it. Sharing lets the tested class connect to the same card.
    explicit Connection(const std::string& reader)
    {
        EXPECT_EQ(win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context), win::SCARD_S_SUCCESS);
        EXPECT_EQ(win::SCardConnectA(context, reader.c_str(), win::SCARD_SHARE_SHARED, win::SCARD_PROTOCOL_Tx, &card,
                                     &protocol),
                  win::SCARD_S_SUCCESS);
    }
    ~Connection()
    {
        // The reset drops the selected file and any verified PIN, so the next connection starts
        // from a fresh card.
        win::SCardDisconnect(card, win::SCARD_RESET_CARD);
        win::SCardReleaseContext(context);
    }
    win::SCARDCONTEXT context = 0;
    win::SCARDHANDLE card = 0;
    // Filled in by SCardConnectA with the protocol agreed on with the card, one of the two
    // offered.
    win::DWORD protocol = 0;
};

/// Answers READ BINARY with `dataBytes` bytes of '4' and 90 00; lets every other APDU through.
std::function<std::optional<Bytes>(const Bytes&)> readAnswerOf(std::size_t dataBytes)
{
    // The size is captured by value because the returned function outlives this call. Byte 1 of an
    // APDU is its instruction, B0 for READ BINARY.
    return [dataBytes](const Bytes& a) {
        if (a[1] != 0xB0)
            return std::optional<Bytes>();
        Bytes data(dataBytes, '4');
        data.push_back(0x90);
        data.push_back(0x00);
        return std::optional(data);
    };
}

} // namespace

// ---- card types, error texts, APDUs (no service) ------------------------------------------------

TEST(CardAtrTableTest, RowsGiveTheirTypeOnlyForTheirFullAtr)
{
    for (std::size_t i = 0; i < kCardAtrTableSize; ++i) {
        const CardAtrRow& row = CardAtrTable[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(CardTypeOfAtr(row.atr, row.length), row.cardType);
        // One byte less must give 0, so a row does not match on a mere beginning of its ATR.
        EXPECT_EQ(CardTypeOfAtr(row.atr, row.length - 1u), 0);
    }
    // row 6 ends with the XOR of every byte behind 3B
    const CardAtrRow& v53 = CardAtrTable[5];
    // The sum runs from index 1 to length - 2: the first byte is left out by the standard, and the
    // last is the check byte it is compared with.
    BYTE check = 0;
    for (int i = 1; i < v53.length - 1; ++i)
        check ^= v53.atr[i];
    EXPECT_EQ(check, v53.atr[v53.length - 1]);
    BYTE changed[20];
    std::copy(v53.atr, v53.atr + v53.length, changed);
    // A single flipped bit in the last byte must already lose the type, which shows that the
    // comparison reaches the check byte.
    changed[v53.length - 1] ^= 0x01;
    EXPECT_EQ(CardTypeOfAtr(changed, v53.length), 0);
    // the testbed's cards: the maker's kinds, and a bank card
    const struct {
        CardKind kind;
        int type;
    } kinds[] = {{CardKind::CardOsM4, 3}, {CardKind::CardOs68k, 4}, {CardKind::CardOsV53, 5},
                 {CardKind::Samos, 2},    {CardKind::Old512, 2},    {CardKind::Unknown, 0}};
    // Two kinds may share a type: Samos and Old512 both give 2. A bank card gives 0, the same
    // value as an ATR that is not in the table.
    for (const auto& k : kinds) {
        const Bytes atr = testbed::card::defaultAtr(k.kind);
        EXPECT_EQ(CardTypeOfAtr(atr.data(), atr.size()), k.type) << testbed::card::kindName(k.kind);
    }
}

TEST(SCardErrorTextTest, TableTextsSystemTextsAndNumbers)
{
    EXPECT_EQ(getSCardErrorText(static_cast<win::LONG>(0x8010006B)),
              "The card cannot be accessed because the wrong PIN was presented.");
    EXPECT_EQ(getSCardErrorText(static_cast<win::LONG>(0x8010002F)),
              "A communications error with the smart card has been detected.Retry the operation.");
    EXPECT_EQ(getSCardErrorText(static_cast<win::LONG>(0x80100001)), "An internal consistency check failed.");
    EXPECT_EQ(getSCardErrorText(static_cast<win::LONG>(0x8010006F)), "No PIN was presented to the Smart card.");
    // the codes between the table's two runs are the system's
    const std::vector<std::string> table = [] {
        std::vector<std::string> texts;
        // Collects 60 texts: 49 codes from 0x80100001 to 0x80100031 and 11 from 0x80100065 to
        // 0x8010006F.
        for (std::uint32_t c = 0x80100001; c <= 0x8010006F; ++c)
            if (c <= 0x80100031 || c >= 0x80100065)
                texts.push_back(getSCardErrorText(static_cast<win::LONG>(c)));
        return texts;
    }();
    // 0x32 and 0x64 are the two ends of the gap, so a table range one code too wide would show up
    // here. The wording belongs to the system, so the checks ask just for some text that is not
    // one of the table's.
    for (std::uint32_t c : {0x80100032u, 0x80100050u, 0x80100064u}) {
        const std::string text = getSCardErrorText(static_cast<win::LONG>(c));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(std::find(table.begin(), table.end(), text), table.end()) << text;
    }
    // A code that neither the table nor the system knows comes back as its hexadecimal number.
    EXPECT_EQ(getSCardErrorText(static_cast<win::LONG>(0x8765CAFE)), "0x8765CAFE");
}

TEST(ShortApduTest, LengthsFollowDataAndLe)
{
    const BYTE data[] = {0x0F, 0xFF};
    // Room for the longest short APDU: 4 header bytes, 1 length byte, 255 data bytes and Le make
    // 261.
    BYTE out[300];
    const struct {
        bool withData, withLe;
        Bytes expected;
    } cases[] = {
        {false, false, {0x00, 0xB0, 0x01, 0x02}},
        {false, true, {0x00, 0xB0, 0x01, 0x02, 0x70}},
        {true, false, {0x00, 0xB0, 0x01, 0x02, 0x02, 0x0F, 0xFF}},
        {true, true, {0x00, 0xB0, 0x01, 0x02, 0x02, 0x0F, 0xFF, 0x70}},
    };
    for (const auto& c : cases) {
        // The data and its length are passed in every case, so the flags alone decide what is
        // written. With both set the length is 4 + 1 + 2 + 1 = 8; without data the length byte
        // goes too, leaving 5 with Le.
        const std::size_t n = BuildShortApdu(0xB0, 0x01, 0x02, c.withData, sizeof data, data, c.withLe, 0x70, out);
        EXPECT_EQ(Bytes(out, out + n), c.expected);
    }
}

TEST(ExchangeTest, CorruptedProtocolFailsWithoutTouchingTheCard)
{
    Hook hook;
    SmartCardAccess access;
    BYTE response[2048];
    win::DWORD length = sizeof response;
    // Protocol 3 has the bits of both T=0 (1) and T=1 (2) set, while a connected card has one of
    // them. The handle 1 belongs to no connection, so the count of transmits below must stay 0.
    EXPECT_EQ(access.transmitApdu(1, 3, "probe", 0xB0, 0, 0, false, 0, nullptr, true, 0x10, response, length),
              kNteFail);
    EXPECT_EQ(hook.calls(scard::Call::Transmit), 0);
}

// ---- readers and cards through the service ------------------------------------------------------

using CardAccessTest = CardWorldTest;

TEST_F(CardAccessTest, ReaderListInServiceOrderAndAppended)
{
    SmartCardAccess access;
    // The entry already in the list must survive, as the readers are appended behind it; hence the
    // offset of 1 in the loop below.
    std::vector<std::string> readers{"kept"};
    std::string detail;
    ASSERT_TRUE(access.getCardReaderList(readers, detail)) << detail;
    ASSERT_EQ(readers.size(), world()->readerCount() + 1);
    EXPECT_EQ(readers[0], "kept");
    for (std::size_t i = 0; i < world()->readerCount(); ++i)
        EXPECT_EQ(readers[i + 1], reader(i));
}

TEST_F(CardAccessTest, ServiceFailuresAndNoReaderGiveTheirDetails)
{
    Hook hook;
    SmartCardAccess access;
    std::vector<std::string> readers;
    std::string detail;
    // 0x8010002E means that there are no readers, which counts as success with an empty list. The
    // stopped service, 0x8010001D, given by the same call is a failure, and its detail names the
    // call that failed.
    hook.fail(scard::Call::ListReaders, static_cast<std::int64_t>(0x8010002E), 2);
    EXPECT_TRUE(access.getCardReaderList(readers, detail));
    EXPECT_TRUE(readers.empty());
    hook.fail(scard::Call::ListReaders, static_cast<std::int64_t>(0x8010001D), 2);
    EXPECT_FALSE(access.getCardReaderList(readers, detail));
    EXPECT_EQ(detail, "SCardListReaders errorcode:The Smart card resource manager is not running.");
    // The same code one step earlier: the detail must now name SCardEstablishContext, so the text
    // tells at which call the service was missed.
    hook.fail(scard::Call::EstablishContext, static_cast<std::int64_t>(0x8010001D), 1);
    EXPECT_FALSE(access.getCardReaderList(readers, detail));
    EXPECT_EQ(detail, "SCardEstablishContext errorcode:The Smart card resource manager is not running.");
}

TEST_F(CardAccessTest, CardPresenceGivesTheCardTypeOfTheAtr)
{
    SmartCardAccess access;
    // 7 is neither answer, so it can show whether the flag was written at all.
    unsigned char present = 7;
    std::string detail;
    ASSERT_TRUE(access._isCardInReader(reader(kPlain), present, detail)) << detail;
    EXPECT_EQ(present, 7) << "an empty reader leaves the flag alone";
    const struct {
        CardKind kind;
        int type;
    } cases[] = {{CardKind::CardOsV53, 5}, {CardKind::CardOsM4, 3}, {CardKind::CardOs68k, 4},
                 {CardKind::Samos, 2},     {CardKind::Unknown, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testbed::card::kindName(c.kind));
        insert(kPlain, cardSpec(c.kind));
        // Needed because an empty reader leaves the flag alone: a 1 from the row before would pass
        // for this row's card.
        present = 0;
        ASSERT_TRUE(access._isCardInReader(reader(kPlain), present, detail)) << detail;
        EXPECT_EQ(present, 1);
        // Presence and type are separate answers: the unknown card is present with type 0. The
        // type is kept in the object and read after the call.
        EXPECT_EQ(access.cardType(), c.type);
        remove(kPlain);
    }
    EXPECT_FALSE(access._isCardInReader("No Such Reader", present, detail));
    EXPECT_EQ(detail, "_isCardInReader::SCardLocateCardsA for (No Such Reader) errorcode:" +
                          getSCardErrorText(static_cast<win::LONG>(0x80100009)));
}

TEST_F(CardAccessTest, PublicCardIdOnBothProtocols)
{
    for (auto protocol : {testbed::card::Protocol::T1, testbed::card::Protocol::T0}) {
        auto spec = cardSpec();
        spec.protocol = protocol;
        spec.cardId = protocol == testbed::card::Protocol::T0 ? "400000000120" : "400000000211";
        insert(kPlain, spec);
        Hook hook;
        SmartCardAccess access;
        // The prefix shows that the id is appended to the caller's text and does not replace it.
        std::string id = "id:", detail;
        ASSERT_TRUE(access.getPublicCID(reader(kPlain), id, detail)) << detail;
        EXPECT_EQ(id, "id:" + spec.cardId);
        // SELECT by path with 6 data bytes, the file ids 0F FF, 13 00 and 00 12, and Le 00. The
        // READ BINARY after it starts at offset 0 and asks for 0x70, that is 112 bytes.
        const Bytes select{0x00, 0xA4, 0x08, 0x00, 0x06, 0x0F, 0xFF, 0x13, 0x00, 0x00, 0x12, 0x00};
        const Bytes read{0x00, 0xB0, 0x00, 0x00, 0x70};
        if (protocol == testbed::card::Protocol::T0) {
            // the SELECT's 61 xx is fetched with GET RESPONSE xx
            ASSERT_EQ(hook.sent.size(), 3u);
            EXPECT_EQ(hook.sent[0], select);
            // The fifth byte is left out of the comparison, since it repeats the length the card
            // announced in its 61 xx.
            EXPECT_EQ(Bytes(hook.sent[1].begin(), hook.sent[1].begin() + 4), (Bytes{0x00, 0xC0, 0x00, 0x00}));
            EXPECT_EQ(hook.sent[2], read);
        } else {
            // T=1 carries command data and response data in one exchange, so no GET RESPONSE comes
            // in between.
            EXPECT_EQ(hook.sent, (std::vector<Bytes>{select, read}));
        }
        remove(kPlain);
    }
}

TEST_F(CardAccessTest, PublicCardIdFailures)
{
    insert(kPlain, cardSpec());
    const struct {
        const char* name;
        std::function<std::optional<Bytes>(const Bytes&)> answer;
    } cases[] = {
        {"select refused", [](const Bytes& a) { return a[1] == 0xA4 ? std::optional(sw(0x6A, 0x82)) : std::nullopt; }},
        {"read answered 6C", [](const Bytes& a) { return a[1] == 0xB0 ? std::optional(sw(0x6C, 0x20)) : std::nullopt; }},
        // 32 bytes and the status: the status bytes are no part of the card id
        {"read of 34 bytes", readAnswerOf(32)},
        {"read of 35 bytes", readAnswerOf(33)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hook hook;
        // The hook replaces one instruction's answer and leaves the rest to the real card, so each
        // row fails at a chosen step. readAnswerOf(33) returns 33 + 2 = 35 bytes, which would pass
        // a limit of 34 if the status were counted as data.
        hook.onTransmit = c.answer;
        SmartCardAccess access;
        std::string id, detail;
        EXPECT_FALSE(access.getPublicCID(reader(kPlain), id, detail));
        EXPECT_EQ(id, "");
        EXPECT_FALSE(detail.empty());
    }
    {
        Hook hook;
        // The shortest accepted answer: 34 data bytes and the status, 36 in all.
        hook.onTransmit = readAnswerOf(34);
        SmartCardAccess access;
        std::string id, detail;
        EXPECT_TRUE(access.getPublicCID(reader(kPlain), id, detail)) << "34 bytes of data carry the id";
        EXPECT_EQ(id, "444444444444");
    }
    SmartCardAccess access;
    std::string id, detail;
    EXPECT_FALSE(access.getPublicCID("No Such Reader", id, detail));
    // rfind with position 0 can match at the very start alone, so this checks the beginning and
    // leaves the error text open.
    EXPECT_EQ(detail.rfind("verifyPin::SCardConnectA errorcode:", 0), 0u) << detail;
}

TEST_F(CardAccessTest, GetResponseMustBringWhatWasAsked)
{
    auto spec = cardSpec();
    spec.protocol = testbed::card::Protocol::T0;
    insert(kPlain, spec);
    Hook hook;
    hook.onTransmit = [](const Bytes& a) {
        // The status says success, but one data byte is fewer than the card announced, so the
        // length must be checked apart from the status.
        return a[1] == 0xC0 ? std::optional(Bytes{0x01, 0x90, 0x00}) : std::nullopt;
    };
    SmartCardAccess access;
    std::string id, detail;
    EXPECT_FALSE(access.getPublicCID(reader(kPlain), id, detail));

    // straight through the exchange: the shortfall is NTE_SYS_ERR
    Connection connection(reader(kPlain));
    // On T=1 no GET RESPONSE would be sent, the hook would stay idle and the result below would
    // prove nothing.
    ASSERT_EQ(connection.protocol, win::SCARD_PROTOCOL_T0);
    const BYTE path[] = {0x0F, 0xFF};
    BYTE response[2048];
    // Holds the buffer's capacity on entry to the exchange.
    win::DWORD length = sizeof response;
    EXPECT_EQ(access.transmitApdu(connection.card, 1, "selection of Zorvak DF", 0xA4, 0x08, 0x00, true, 2, path, true, 0,
                                  response, length),
              kNteSysErr);
}

// ---- PIN-pad readers ----------------------------------------------------------------------------

namespace {

// What the access class must report for one reader of the test world. The table serves both the
// query without a card and the one with a card, so the two ways of asking are held to the same
// answers.
struct ReaderKind {
    ReaderIndex index;
    int result;            // GetPINPadInfo
    // makerFirmware goes with result 2, notPinPad with result 0. Results 1 and -1 are PIN pads
    // that leave both at 0.
    unsigned char notPinPad, makerFirmware;
    const char* firmwareId; // appended only for a PIN pad
};

const ReaderKind kReaderKinds[] = {
    {kPlain, 0, 1, 0, ""},
    {kMakerPad, 2, 0, 1, "ZO01"},
    {kOtherPad, -1, 0, 0, ""},
    {kLowerCaseModel, -1, 0, 0, ""},
    {kMakerNoFeatures, 0, 1, 0, ""},
    {kBadFeatureList, 0, 1, 0, ""},
    {kMakerOtherFirmware, 1, 0, 0, ""},
};

} // namespace

TEST_F(CardAccessTest, PinPadKindOfEveryReaderWithoutCard)
{
    SmartCardAccess access;
    win::SCARDCONTEXT context = 0;
    // GetPINPadInfo takes a context and a reader name, not a card handle, so the test supplies the
    // context and can ask readers that are empty.
    ASSERT_EQ(win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context), win::SCARD_S_SUCCESS);
    for (const ReaderKind& k : kReaderKinds) {
        SCOPED_TRACE(reader(k.index));
        std::uint32_t verify = 0, modify = 0;
        unsigned char notPinPad = 0, pinPad = 0;
        std::string firmware = "fw:";
        EXPECT_EQ(access.GetPINPadInfo(context, reader(k.index), verify, modify, notPinPad, pinPad, firmware), k.result);
        EXPECT_EQ(notPinPad, k.result == 0 ? 1 : 0);
        EXPECT_EQ(pinPad, k.result == 0 ? 0 : 1);
        // The control code for PIN entry is non-zero exactly for the readers that count as PIN
        // pads, including those with result -1.
        EXPECT_EQ(verify != 0, k.result != 0);
        EXPECT_EQ(firmware, std::string("fw:") + k.firmwareId);
    }
    std::uint32_t verify = 0, modify = 0;
    unsigned char notPinPad = 0, pinPad = 0;
    std::string firmware;
    // A reader that cannot be opened gives -1 just as a foreign PIN pad does. The flags tell them
    // apart: here both stay 0, while a PIN pad sets pinPad.
    EXPECT_EQ(access.GetPINPadInfo(context, "No Such Reader", verify, modify, notPinPad, pinPad, firmware), -1);
    EXPECT_EQ(notPinPad + pinPad, 0);
    win::SCardReleaseContext(context);
}

TEST_F(CardAccessTest, CardPresenceWithPinPadKindAndMakerData)
{
    for (const ReaderKind& k : kReaderKinds) {
        SCOPED_TRACE(reader(k.index));
        SmartCardAccess access;
        unsigned char present = 9, notPinPad = 9, maker = 9;
        std::string firmware, checksum, serial, detail;
        ASSERT_TRUE(access.isACardPresent(reader(k.index), present, notPinPad, maker, firmware, checksum, serial,
                                          detail))
            << detail;
        // Unsigned values add up to 0 only when each is 0, so the sum shows that all three nines
        // were overwritten.
        EXPECT_EQ(present + notPinPad + maker, 0) << "no card: nothing asked of the reader";

        insert(k.index, cardSpec());
        ASSERT_TRUE(access.isACardPresent(reader(k.index), present, notPinPad, maker, firmware, checksum, serial,
                                          detail))
            << detail;
        EXPECT_EQ(present, 1);
        EXPECT_EQ(notPinPad, k.notPinPad);
        EXPECT_EQ(maker, k.makerFirmware);
        EXPECT_EQ(firmware, k.firmwareId);
        // Serial number and checksum are compared just for the reader with the maker's firmware.
        if (k.result == 2) {
            EXPECT_EQ(serial, "1234");
            EXPECT_EQ(checksum, "1A 2B ");
        }
        // the short form asks neither serial nor checksum
        present = notPinPad = maker = 9;
        // Overloaded without the three texts. The flags start at 9 again, so they must come from
        // this call and not from the long form above.
        ASSERT_TRUE(access.isACardPresent(reader(k.index), present, notPinPad, maker, detail)) << detail;
        EXPECT_EQ(present, 1);
        EXPECT_EQ(notPinPad, k.notPinPad);
        EXPECT_EQ(maker, k.makerFirmware);
        remove(k.index);
    }
}

TEST_F(CardAccessTest, MakerPadWhoseSerialOrChecksumFailsStaysTheMakers)
{
    insert(kMakerPad, cardSpec());
    for (BYTE failing : {BYTE(0x09), BYTE(0x05)}) {
        Hook hook;
        hook.onControl = [failing](std::uint64_t code, const Bytes& in, Bytes&) -> std::optional<std::int64_t> {
            // The first byte of the escape command selects the question: failing 0x09 spoils the
            // serial number, failing 0x05 the checksum. Other commands still reach the reader,
            // which is why the firmware id stays readable.
            if (code == win::IOCTL_CCID_ESCAPE && !in.empty() && in[0] == failing)
                return static_cast<std::int64_t>(0x80100016);
            return std::nullopt;
        };
        SmartCardAccess access;
        unsigned char present = 0, notPinPad = 0, maker = 0;
        std::string firmware, checksum, serial, detail;
        ASSERT_TRUE(access.isACardPresent(reader(kMakerPad), present, notPinPad, maker, firmware, checksum, serial,
                                          detail));
        EXPECT_EQ(maker, 1);
        EXPECT_EQ(firmware, "ZO01");
        // The failed question leaves a message in its own text, the other one keeps its real
        // value, and the call as a whole succeeds.
        EXPECT_EQ(serial, failing == 0x09 ? "unable to get reader serial" : "1234");
        EXPECT_EQ(checksum, failing == 0x05 ? "unable to check firmware checksum" : "1A 2B ");
    }
}

TEST_F(CardAccessTest, ReaderSearches)
{
    SmartCardAccess access;
    std::string chosen, detail;
    unsigned char found = 0;
    // a reader that cannot be opened is no transparent reader
    const std::vector<std::string> withPlain{"No Such Reader", reader(kOtherPad), reader(kMakerPad), reader(kPlain),
                                             reader(kBadFeatureList)};
    // The search passes over the unknown name and both PIN pads and stops at the plain reader.
    // kBadFeatureList would qualify as well, but it comes later in the list.
    ASSERT_TRUE(access.isATRPresent(withPlain, found, chosen, detail)) << detail;
    EXPECT_EQ(found, 1);
    EXPECT_EQ(chosen, reader(kPlain));
    found = 0;
    chosen.clear();
    // Finding nothing is a success too: the flag tells the outcome, and the name is left as it
    // was.
    ASSERT_TRUE(access.isATRPresent({reader(kOtherPad), reader(kMakerOtherFirmware)}, found, chosen, detail));
    EXPECT_EQ(found, 0);
    EXPECT_EQ(chosen, "");

    found = 9;
    // Readers with results 1 and -1 are PIN pads but are passed over; the search accepts the one
    // with result 2.
    ASSERT_TRUE(access.findPinPadReader({reader(kPlain), reader(kMakerOtherFirmware), reader(kLowerCaseModel),
                                         reader(kMakerPad)},
                                        found, chosen, detail));
    EXPECT_EQ(found, 1);
    EXPECT_EQ(chosen, reader(kMakerPad));
    found = 9;
    ASSERT_TRUE(access.findPinPadReader({reader(kPlain), reader(kOtherPad)}, found, chosen, detail));
    EXPECT_EQ(found, 0);

    // the first reader with a card, in list order
    const std::vector<std::string> all{reader(kPlain), reader(kOtherPad), reader(kMakerPad)};
    unsigned char present = 9, notPinPad = 9, maker = 9;
    chosen = "none";
    // Without a card in any reader the call succeeds, clears the flags and does not touch the
    // chosen name.
    ASSERT_TRUE(access.isACardPresent(all, chosen, present, notPinPad, maker, detail)) << detail;
    EXPECT_EQ(present + notPinPad + maker, 0);
    EXPECT_EQ(chosen, "none");
    insert(kMakerPad, cardSpec());
    ASSERT_TRUE(access.isACardPresent(all, chosen, present, notPinPad, maker, detail)) << detail;
    EXPECT_EQ(chosen, reader(kMakerPad));
    EXPECT_EQ(present, 1);
    EXPECT_EQ(maker, 1);
    // Both readers now hold a card. kOtherPad stands before kMakerPad in the list and wins,
    // although its card was inserted later.
    insert(kOtherPad, cardSpec());
    ASSERT_TRUE(access.isACardPresent(all, chosen, present, notPinPad, maker, detail)) << detail;
    EXPECT_EQ(chosen, reader(kOtherPad));
    EXPECT_EQ(present, 1);
    EXPECT_EQ(notPinPad + maker, 0);
    // Here an unreachable reader is an error, whereas isATRPresent skipped it.
    EXPECT_FALSE(access.isACardPresent({"No Such Reader"}, chosen, present, notPinPad, maker, detail));
}

// ---- PIN verification and change ----------------------------------------------------------------

TEST_F(CardAccessTest, PlainReaderVerification)
{
    const struct {
        const char* name;
        const char* cardPin;
        const char* typed;
        int maxTries, triesBefore;
        // Whether the card reports the remaining tries after a wrong PIN. Without it the count
        // comes back as -1.
        bool counter;
        int result, triesLeft;
        // PINs outside six to eight characters are refused before the card is asked, so no try is
        // lost.
        bool verifySent;
    } cases[] = {
        {"right PIN", "123456", "123456", 5, 5, true, PIN_OK, -1, true},
        {"letters upper-cased", "AB12CD", "ab12cd", 5, 5, true, PIN_OK, -1, true},
        {"eight characters", "12345678", "12345678", 5, 5, true, PIN_OK, -1, true},
        {"wrong PIN, tries left", "123456", "654321", 5, 3, true, PIN_E_BAD_VALUE, 2, true},
        {"wrong PIN, no counter", "123456", "654321", 5, 5, false, PIN_E_BAD_VALUE, -1, true},
        {"last try", "123456", "654321", 5, 1, true, PIN_E_CARD_BLOCKED, -1, true},
        {"blocked", "123456", "123456", 5, 0, true, PIN_E_CARD_BLOCKED, -1, true},
        {"five characters", "123456", "12345", 5, 5, true, PIN_E_BAD_LENGTH, -1, false},
        {"nine characters", "123456", "123456789", 5, 5, true, PIN_E_BAD_LENGTH, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = cardSpec();
        spec.pin = c.cardPin;
        spec.maxTries = c.maxTries;
        spec.wrongPinCounter = c.counter;
        auto profile = testbed::card::buildProfile(spec);
        // Set on the finished profile, since the spec is given the maximum alone. Starting at 3, a
        // wrong PIN leaves 2; starting at 1, it blocks the card and the count is reported as -1.
        profile.pin.triesLeft = c.triesBefore;
        insert(kPlain, profile);
        Hook hook;
        SmartCardAccess access;
        std::string pin = c.typed, detail;
        // 42 is no expected value, so the count must be written even when the length check ends
        // the call early.
        int tries = 42;
        EXPECT_EQ(access.verifyPin(reader(kPlain), pin, tries, detail), c.result);
        EXPECT_EQ(tries, c.triesLeft);
        EXPECT_TRUE(pin.empty()) << "the PIN text is wiped";
        // The connection is kept only after a right PIN, ready for modifyPin; every other outcome
        // must let it go.
        EXPECT_EQ(access.holdsConnection(), c.result == PIN_OK);
        if (c.result != PIN_OK) {
            EXPECT_EQ(detail, "_VerifyPin for (" + reader(kPlain) + ") errorcode:" + PinResultText(c.result));
        }
        // Points into hook.sent, which is sound because nothing is transmitted between the search
        // and the comparison.
        const Bytes* verify = nullptr;
        for (const Bytes& apdu : hook.sent)
            if (apdu.size() > 4 && apdu[1] == 0x20)
                verify = &apdu;
        ASSERT_EQ(verify != nullptr, c.verifySent);
        if (verify) {
            EXPECT_EQ(hook.sent.front(), (Bytes{0x00, 0xA4, 0x08, 0x00, 0x02, 0x0F, 0xFF, 0x00}));
            Bytes expected{0x00, 0x20, 0x00, 0x82, 0x08};
            std::string upper = c.typed;
            for (char& ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            expected.insert(expected.end(), upper.begin(), upper.end());
            // Five header bytes and eight PIN bytes make 13. Six characters are followed by two
            // FF, eight fill the block without padding.
            expected.resize(13, 0xFF);
            EXPECT_EQ(*verify, expected);
        } else {
            // The refusal comes before the SELECT as well, so not a single APDU has gone out.
            EXPECT_TRUE(hook.sent.empty());
        }
        remove(kPlain);
    }
    // out of reach: -1
    SmartCardAccess access;
    // The loop took its last card out, so connecting fails. The PIN text has to be wiped on this
    // path too.
    std::string pin = "123456", detail;
    int tries = 0;
    EXPECT_EQ(access.verifyPin(reader(kPlain), pin, tries, detail), -1);
    EXPECT_EQ(detail.rfind("verifyPin::SCardConnectA for (" + reader(kPlain) + ") errorcode:", 0), 0u) << detail;
    EXPECT_TRUE(pin.empty());
    EXPECT_FALSE(access.holdsConnection());
}

TEST_F(CardAccessTest, PlainReaderChangeOnTheVerifiedConnection)
{
    insert(kPlain, cardSpec());
    // Tells which PIN the card holds at the moment. The object dies on return and its connection
    // with it, so the probe leaves nothing behind for the next step.
    const auto verify = [&](const char* text) {
        SmartCardAccess access;
        std::string pin = text, detail;
        int tries = 0;
        return access.verifyPin(reader(kPlain), pin, tries, detail);
    };
    {
        SmartCardAccess access;
        std::string pin = "123456", fresh = "abcdef", detail;
        int tries = 0;
        ASSERT_EQ(access.verifyPin(reader(kPlain), pin, tries, detail), PIN_OK) << detail;
        // Works on the connection verifyPin kept, which is why both calls go to the same object,
        // and gives it up afterwards even on success.
        EXPECT_EQ(access.modifyPin(reader(kPlain), fresh, detail), PIN_OK) << detail;
        EXPECT_TRUE(fresh.empty());
        EXPECT_FALSE(access.holdsConnection());
    }
    // "abcdef" was set and "ABCDEF" is accepted: the change upper-cases its PIN as the
    // verification does.
    EXPECT_EQ(verify("ABCDEF"), PIN_OK);
    EXPECT_EQ(verify("123456"), PIN_E_BAD_VALUE);

    const struct {
        const char* name;
        bool verifyFirst;
        const char* fresh;
        int result;
    } cases[] = {
        {"new PIN too short", true, "12345", PIN_E_BAD_LENGTH},
        {"new PIN too long", true, "123456789", PIN_E_BAD_LENGTH},
        {"without verification", false, "222222", PIN_E_CHANGE_FATAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmartCardAccess access;
        std::string pin = "ABCDEF", fresh = c.fresh, detail;
        int tries = 0;
        // Without this step the object has no verified connection, and modifyPin must fail with
        // PIN_E_CHANGE_FATAL, not connect by itself.
        if (c.verifyFirst) {
            ASSERT_EQ(access.verifyPin(reader(kPlain), pin, tries, detail), PIN_OK);
        }
        EXPECT_EQ(access.modifyPin(reader(kPlain), fresh, detail), c.result);
        EXPECT_EQ(detail, "_ModifyPin for (" + reader(kPlain) + ") errorcode:" + PinResultText(c.result));
        // A refused change ends the connection too, so another attempt has to begin with
        // verifyPin.
        EXPECT_FALSE(access.holdsConnection());
        EXPECT_TRUE(fresh.empty());
    }
    EXPECT_EQ(verify("ABCDEF"), PIN_OK) << "a failed change leaves the PIN";
    // a change the card refuses after the verification
    SmartCardAccess access;
    std::string pin = "ABCDEF", fresh = "333333", detail;
    int tries = 0;
    ASSERT_EQ(access.verifyPin(reader(kPlain), pin, tries, detail), PIN_OK);
    // Created after the verification, so that step runs against the real card and the hook meets
    // the change alone.
    Hook hook;
    // 24 is the instruction that changes the PIN; its refusal is reported with the same code as a
    // change without verification.
    hook.onTransmit = [](const Bytes& a) { return a[1] == 0x24 ? std::optional(sw(0x6A, 0x80)) : std::nullopt; };
    EXPECT_EQ(access.modifyPin(reader(kPlain), fresh, detail), PIN_E_CHANGE_FATAL);
    EXPECT_FALSE(access.holdsConnection());
}

TEST_F(CardAccessTest, PinPadVerificationAndChange)
{
    const struct {
        const char* name;
        // One entry for each prompt of the reader. A change needs two: the current PIN, then the
        // new PIN typed twice, as in "pin 222222 222222".
        std::vector<std::string> keypad;
        bool change;
        // The count is filled after a wrong PIN at the verification, here 4. A mismatch of the two
        // new PINs gives the same result code but leaves 0, as it costs no try.
        int result, triesLeft;
        const char* pinAfter; // the card's PIN afterwards
    } cases[] = {
        {"right PIN", {"pin 123456"}, false, PIN_OK, 0, "123456"},
        {"wrong PIN", {"pin 111111"}, false, PIN_E_BAD_VALUE, 4, "123456"},
        {"cancel", {"cancel"}, false, PIN_E_CANCELLED, 0, "123456"},
        // a time-out on the keypad ends the entry; it is not asked again
        {"time-out", {"timeout"}, false, PIN_E_TIMEOUT, 0, "123456"},
        {"too short", {"pin 123"}, false, PIN_E_BAD_LENGTH, 0, "123456"},
        {"change", {"pin 123456", "pin 222222 222222"}, true, PIN_OK, 0, "222222"},
        {"change with mismatch", {"pin 123456", "pin 222222 333333"}, true, PIN_E_BAD_VALUE, 0, "123456"},
        {"change too short", {"pin 123456", "pin 22222 22222"}, true, PIN_E_BAD_LENGTH, 0, "123456"},
        {"change cancelled", {"pin 123456", "cancel"}, true, PIN_E_CANCELLED, 0, "123456"},
        {"change time-out", {"pin 123456", "timeout"}, true, PIN_E_TIMEOUT, 0, "123456"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new card for each row, so the PIN set by the "change" row and used-up tries do not
        // carry over.
        insert(kMakerPad, cardSpec());
        // The reader's event count runs on through the rows, so the beep is measured as a
        // difference.
        const int beeps = eventCount(kMakerPad, "beep");
        // The entries are queued first because verifyPin waits for the keypad before it returns.
        for (const std::string& entry : c.keypad)
            world()->pushKeypad(kMakerPad, entry);
        std::string detail;
        int tries = 42;
        {
            SmartCardAccess access;
            // With the last argument set, this one call verifies and then changes the PIN; no
            // modifyPin follows.
            EXPECT_EQ(access.verifyPin(reader(kMakerPad), tries, detail, c.change), c.result) << detail;
            EXPECT_EQ(tries, c.triesLeft);
            // A successful change on the keypad still keeps the connection, unlike modifyPin on a
            // plain reader.
            EXPECT_EQ(access.holdsConnection(), c.result == PIN_OK);
            // One beep for the whole call, also when a change asks for two entries.
            EXPECT_EQ(eventCount(kMakerPad, "beep") - beeps, 1);
            if (c.result != PIN_OK) {
                // In the change rows the first entry is the right PIN, so a failure belongs to the
                // second step and the detail must name _ModifyPin.
                const bool inChange = c.change && c.keypad.size() > 1;
                EXPECT_EQ(detail, std::string(inChange ? "_ModifyPin" : "_VerifyPin") + " for (" +
                                      reader(kMakerPad) + ") errorcode:" + PinResultText(c.result));
            }
        }
        SmartCardAccess check;
        std::string pin = c.pinAfter;
        // Sends the PIN as text through the same reader, so the card itself confirms which PIN it
        // holds, also after a cancelled or mismatched change.
        EXPECT_EQ(check.verifyPin(reader(kMakerPad), pin, tries, detail), PIN_OK) << detail;
        remove(kMakerPad);
    }
}

TEST_F(CardAccessTest, PinPadFormRefusesPlainReaders)
{
    insert(kPlain, cardSpec());
    SmartCardAccess access;
    std::string detail;
    int tries = 0;
    // A card is present, so the -1 comes from the reader's lack of a PIN pad and not from a failed
    // connection.
    EXPECT_EQ(access.verifyPin(reader(kPlain), tries, detail, false), -1);
    EXPECT_FALSE(access.holdsConnection());
}

TEST_F(CardAccessTest, PinPadServiceFailures)
{
    insert(kMakerPad, cardSpec());
    const struct {
        std::uint32_t code;
        int result;
    } cases[] = {
        {0x80100002, PIN_E_CANCELLED}, {0x8010000A, PIN_E_CANCELLED}, {0x80100008, PIN_E_BAD_LENGTH},
        {0x8010000C, PIN_E_NO_CARD},   {0x80100069, PIN_E_NO_CARD},   {0x80100016, PIN_E_FATAL},
    };
    // The codes come from the service, not the keypad. Its own time-out, 0x8010000A, counts as a
    // cancellation, while "timeout" typed at the pad gives PIN_E_TIMEOUT. A missing and a removed
    // card (0x8010000C, 0x80100069) share one result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Hook hook;
        std::uint32_t verifyCode = 0;
        hook.onControl = [&](std::uint64_t code, const Bytes& in, Bytes&) -> std::optional<std::int64_t> {
            // Recognises the PIN block: 19 bytes of settings followed by a 13-byte VERIFY APDU
            // make 32, so index 19 is its class 00 and index 20 its instruction 20. Other control
            // calls go on to the reader.
            if (in.size() == 32 && in[19] == 0x00 && in[20] == 0x20) {
                verifyCode = static_cast<std::uint32_t>(code);
                return static_cast<std::int64_t>(c.code);
            }
            return std::nullopt;
        };
        SmartCardAccess access;
        std::string detail;
        int tries = 0;
        EXPECT_EQ(access.verifyPin(reader(kMakerPad), tries, detail, false), c.result);
        // Shows that the hook met the PIN block; otherwise the result could come from an earlier
        // failure.
        EXPECT_NE(verifyCode, 0u);
        EXPECT_FALSE(access.holdsConnection());
    }
}

TEST_F(CardAccessTest, BeepOnlyWhereTheReaderKnowsIt)
{
    for (auto [index, accepted] : {std::pair{kMakerPad, true}, std::pair{kPlain, false}}) {
        insert(index, cardSpec());
        Connection connection(reader(index));
        SmartCardAccess access;
        const int before = eventCount(index, "beep");
        // sendBeep needs an open card handle, which the test's own connection provides. A reader
        // that does not know the command makes it return false and logs no beep.
        EXPECT_EQ(access.sendBeep(connection.card), accepted);
        EXPECT_EQ(eventCount(index, "beep") - before, accepted ? 1 : 0);
    }
}

TEST_F(CardAccessTest, ObjectsOfTwoThreadsWhileAVerifiedConnectionIsKept)
{
    insert(kMakerPad, cardSpec());
    insert(kPlain, cardSpec());
    SmartCardAccess holder;
    std::string pin = "123456", detail;
    int tries = 0;
    // Leaves a verified connection open on kPlain while both threads work on kMakerPad.
    ASSERT_EQ(holder.verifyPin(reader(kPlain), pin, tries, detail), PIN_OK) << detail;
    // the migration's watcher polls on a thread of its own with an object of its own
    int watched = 0;
    // The counter needs no lock: this thread alone writes it, and the main thread reads it after
    // the join.
    std::thread watcher([&] {
        SmartCardAccess access;
        for (int i = 0; i < 20; ++i) {
            unsigned char present = 0, notPinPad = 0, maker = 0;
            std::string error;
            if (access.isACardPresent(reader(kMakerPad), present, notPinPad, maker, error) && present && maker)
                ++watched;
        }
    });
    int seen = 0;
    // Runs against the same reader as the watcher, with new objects each round, so contexts and
    // connections open and close while the other thread is polling.
    for (int i = 0; i < 20; ++i) {
        SmartCardAccess access;
        std::string id, error;
        // The id is the one cardSpec gives by default; a mixed-up answer from the other thread's
        // exchange would not match it.
        if (access.getPublicCID(reader(kMakerPad), id, error) && id == "400000000039")
            ++seen;
    }
    watcher.join();
    EXPECT_EQ(watched, 20);
    EXPECT_EQ(seen, 20);
    std::string fresh = "654321";
    // Had any of the other objects reset this card or closed the holder's connection, the change
    // would end in an error instead.
    EXPECT_EQ(holder.modifyPin(reader(kPlain), fresh, detail), PIN_OK) << "the kept connection is still verified";
}
