// The reader snapshot against a scripted smart-card service: what each reader and card gives,
// cards reset by another program during the read, and the service's failures.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "card_reader_list.h"
#include "vumo_exception.h"
#include "win/scard_backend.h"

namespace {

using win::BYTE;
using win::scard::NativeResult;
using Bytes = std::vector<BYTE>;

// Result codes as the PC/SC service returns them; 0 is success throughout the fake.
constexpr NativeResult kResetCard = 0x80100068;
constexpr NativeResult kNoSmartcard = 0x8010000C;
constexpr NativeResult kNoService = 0x8010001D;
constexpr NativeResult kInvalidHandle = 0x80100003;

const Bytes kV53Atr = {0x3B, 0xDA, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x03,
                       'Z',  'O',  'R',  'V',  'A',  'K',  '0',  '1',  0x04};

// The defaults describe a card that reads completely: type 3, its id, PIN changed, version 2. Each
// probe case alters only the fields it is about.
struct FakeCard {
    Bytes atr = kV53Atr;
    std::string cardId = "400000000039";
    BYTE pinByte = 0x01;          // FPB byte 65
    BYTE systemFirst = 0x20;      // System EF byte 0
    BYTE layout = 2;              // System EF byte 16
    Bytes getDataStatus = {0x90, 0x00};
    int resetsOnRead = 0;         // READ BINARY of the FPB answers "card reset" this many times
};

// One card per reader; selecting a file is card state that a reset loses.
class ScriptedService : public win::scard::Backend {
public:
    // The results must be set before the CardReaderList is built, since it calls the service while
    // it is being constructed.
    NativeResult establishResult = 0;
    NativeResult listResult = 0;
    std::vector<std::string> readers;
    // An empty optional is a reader without a card; connect treats a reader missing from the map
    // the same way.
    std::map<std::string, std::optional<FakeCard>> cards;
    Bytes escapeAnswer = {0x81, 0x04, 'Z', 'O', '0', '1'};

    NativeResult establishContext(std::uint64_t, std::uint64_t& context) override
    {
        context = 1;
        return establishResult;
    }
    NativeResult releaseContext(std::uint64_t) override { return 0; }
    NativeResult isValidContext(std::uint64_t) override { return 0; }
    NativeResult cancel(std::uint64_t) override { return 0; }
    NativeResult listReaders(std::uint64_t, std::string& out) override
    {
        // A scripted failure returns before the output is touched.
        if (listResult != 0)
            return listResult;
        out.clear();
        // PC/SC gives the names as one multi-string: each ends with a NUL and one more NUL closes
        // the list, so two readers "A" and "B" give "A\0B\0\0".
        for (const auto& r : readers)
            out += r + '\0';
        out += '\0';
        // 0x8010002E is PC/SC's code for no readers available; an empty list is reported as this
        // error and not as success.
        return readers.empty() ? 0x8010002E : 0;
    }
    NativeResult getStatusChange(std::uint64_t, std::uint32_t, std::vector<win::scard::NativeReaderState>&) override
    {
        // 0x8010000A is PC/SC's timeout: no reader ever changes state here.
        return 0x8010000A;
    }
    NativeResult connect(std::uint64_t, const std::string& reader, std::uint64_t, std::uint64_t, std::uint64_t& card,
                         std::uint64_t& protocol) override
    {
        // find, unlike the [] operator, does not add an unknown reader to the map.
        auto it = cards.find(reader);
        if (it == cards.end() || !it->second)
            return kNoSmartcard;
        // A handle is the index of its entry plus 10: the first connection gets 10, the next 11.
        // The size is taken before push_back, and disconnect removes nothing, so a handle is not
        // given out twice.
        card = m_handles.size() + 10;
        m_handles.push_back(reader);
        m_selected[card] = 0;
        protocol = 2;
        return 0;
    }
    NativeResult reconnect(std::uint64_t card, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t& protocol) override
    {
        // The selection is lost as on a real reset, so a reader of files must select again after
        // reconnecting.
        m_selected[card] = 0;
        protocol = 2;
        return 0;
    }
    NativeResult disconnect(std::uint64_t, std::uint64_t) override { return 0; }
    NativeResult beginTransaction(std::uint64_t) override { return 0; }
    NativeResult endTransaction(std::uint64_t, std::uint64_t) override { return 0; }
    NativeResult status(std::uint64_t card, win::scard::NativeCardStatus& s) override
    {
        // The two NULs end the multi-string. They need the counted constructor, as a literal would
        // stop at the first one.
        s.readerNames = readerOf(card) + std::string(2, '\0');
        s.state = win::scard::kNativePresent;
        s.protocol = 2;
        s.atr = cards[readerOf(card)]->atr;
        return 0;
    }
    NativeResult transmit(std::uint64_t card, std::uint64_t, const BYTE* send, std::size_t length, std::size_t,
                          Bytes& received) override
    {
        // connect gives handles only for readers that hold a card, so the optional has a value.
        // The reference lets resetsOnRead count down on the stored card, across reconnects and new
        // connections.
        FakeCard& c = *cards[readerOf(card)];
        const Bytes apdu(send, send + length);
        received.clear();
        // SELECT takes the file id from the last two bytes, high byte first: 00 12 becomes 0x0012.
        // Any id is accepted; an unknown one only fails at the read.
        if (apdu.size() >= 5 && apdu[1] == 0xA4) {
            m_selected[card] = (apdu[length - 2] << 8) | apdu[length - 1];
            received = {0x90, 0x00};
        } else if (apdu.size() == 5 && apdu[1] == 0xB0) {
            // The offset and length in READ BINARY are ignored, and the whole file comes back each
            // time.
            if (m_selected[card] == 0x0012) {
                if (c.resetsOnRead > 0) {
                    --c.resetsOnRead;
                    m_selected[card] = 0; // the card was reset: back at the MF
                    return kResetCard;
                }
                // The file is 112 zero bytes with the id's 12 characters at offsets 22 to 33 and
                // the PIN byte at 65.
                received.assign(112, 0);
                std::memcpy(received.data() + 22, c.cardId.c_str(), c.cardId.size());
                received[65] = c.pinByte;
            } else if (m_selected[card] == 0x0015) {
                received.assign(32, 0);
                received[0] = c.systemFirst;
                received[16] = c.layout;
            } else {
                // Returns here so that the success status 90 00 below is not added after the error
                // status.
                received = {0x69, 0x86}; // no current elementary file
                return 0;
            }
            received.push_back(0x90);
            received.push_back(0x00);
        } else if (apdu.size() == 5 && apdu[0] == 0x80 && apdu[1] == 0xCA) {
            // The scripted bytes are the whole answer, status word included, so a case can make
            // this command succeed or fail.
            received = c.getDataStatus;
        } else {
            received = {0x6D, 0x00};
        }
        return 0;
    }
    NativeResult control(std::uint64_t, std::uint64_t, const BYTE*, std::size_t, std::size_t, Bytes& out) override
    {
        out = escapeAnswer;
        return 0;
    }
    NativeResult getAttrib(std::uint64_t card, std::uint64_t, Bytes& value) override
    {
        value = cards[readerOf(card)]->atr;
        return 0;
    }

private:
    // at() throws for a handle that was not given out, so a wrong handle fails the test instead of
    // reading another card.
    std::string readerOf(std::uint64_t card) const { return m_handles.at(card - 10); }
    std::vector<std::string> m_handles;
    std::map<std::uint64_t, int> m_selected;
};

// Both the name and the escape answer count: seven answer bytes under this name, or the right
// answer under a plain name, give a reader that is not Zorvak's.
const std::string kPinPad = "Zorvak ZUZ8201 PIN Pad 00 00";

// In the cases below type 0 goes with an empty reader and type 5 with a card that is unknown or
// could not be read. Version -1 means that none was found.
struct Expected {
    int type;
    bool zorvakReader;
    std::string cardId;
    bool pinChanged;
    int version;
};

struct ProbeCase {
    const char* name;
    std::optional<FakeCard> card;
    Bytes escape;
    Expected expected;
};

FakeCard with(std::function<void(FakeCard&)> change)
{
    FakeCard c;
    change(c);
    return c;
}

TEST(CardReaderListTest, ProbeTable)
{
    const Bytes maker = {0x81, 0x04, 'Z', 'O', '0', '1'};
    // One reset is made good by a second full read; a second reset ends the attempt and leaves
    // type 5 with an empty id. Layout 0xFF makes the version be asked of the card: status 69 82
    // gives 1, 90 00 gives 0, and 6A 82 fails the whole read. First system byte 0x10 loses only
    // the version, while layout 7 loses everything.
    const std::vector<ProbeCase> cases = {
        {"MakerCard", FakeCard{}, maker, {3, true, "400000000039", true, 2}},
        // Another program resets the card during the read: the reconnect loses the selected
        // file, so the whole read starts again.
        {"ResetDuringRead", with([](FakeCard& c) { c.resetsOnRead = 1; }), maker, {3, true, "400000000039", true, 2}},
        {"ResetTwice", with([](FakeCard& c) { c.resetsOnRead = 2; }), maker, {5, true, "", false, -1}},
        {"EscapeOfSevenBytes", FakeCard{}, {0x81, 0x04, 'Z', 'O', '0', '1', '2'}, {3, false, "400000000039", true, 2}},
        {"PinNotChanged", with([](FakeCard& c) { c.pinByte = 0x02; }), maker, {3, true, "400000000039", false, 2}},
        {"SystemWithoutVersion", with([](FakeCard& c) { c.systemFirst = 0x10; }), maker, {3, true, "400000000039", true, -1}},
        {"VersionAskedGives1", with([](FakeCard& c) { c.layout = 0xFF; c.getDataStatus = {0x69, 0x82}; }), maker,
         {3, true, "400000000039", true, 1}},
        {"VersionAskedGives0", with([](FakeCard& c) { c.layout = 0xFF; }), maker, {3, true, "400000000039", true, 0}},
        {"VersionAskedRefused", with([](FakeCard& c) { c.layout = 0xFF; c.getDataStatus = {0x6A, 0x82}; }), maker,
         {5, true, "", false, -1}},
        {"UnexpectedVersionByte", with([](FakeCard& c) { c.layout = 7; }), maker, {5, true, "", false, -1}},
        {"UnknownCard", with([](FakeCard& c) { c.atr = {0x3B, 0x02, 0x14, 0x50}; }), maker, {5, true, "", false, -1}},
        {"EmptyReader", std::nullopt, maker, {0, true, "", false, -1}},
    };
    for (const auto& c : cases) {
        ScriptedService service;
        service.readers = {kPinPad};
        service.cards[kPinPad] = c.card;
        service.escapeAnswer = c.escape;
        // The order of declaration matters: the backend must be in place before the list reads it,
        // and on leaving the loop body the list goes first and the service last.
        win::scard::ScopedBackend scoped(service);
        CardReaderList list;
        ASSERT_EQ(list.getReaders().size(), 1u) << c.name;
        const CardReaderInfo* info = list.getReaders()[0];
        ASSERT_NE(info, nullptr) << c.name;
        EXPECT_EQ(info->getReaderName(), kPinPad) << c.name;
        EXPECT_EQ(info->getCardType(), c.expected.type) << c.name;
        EXPECT_EQ(info->isZorvakReader(), c.expected.zorvakReader) << c.name;
        EXPECT_EQ(info->getCardId(), c.expected.cardId) << c.name;
        EXPECT_EQ(info->isCardPinChanged(), c.expected.pinChanged) << c.name;
        EXPECT_EQ(info->getScVersion(), c.expected.version) << c.name;
    }
}

TEST(CardReaderListTest, OtherReadersAreNeverTheMakersAndV53CardsSlowLaterDisconnects)
{
    ScriptedService service;
    service.readers = {"Plain Reader 00 00", "Plain Reader 01 00", "Plain Reader 02 00"};
    service.cards[service.readers[0]] = FakeCard{};
    service.cards[service.readers[1]] = FakeCard{};
    service.cards[service.readers[2]] = std::nullopt;
    win::scard::ScopedBackend scoped(service);
    CardReaderList list;
    ASSERT_EQ(list.getReaders().size(), 3u);
    for (const CardReaderInfo* info : list.getReaders())
        EXPECT_FALSE(info->isZorvakReader()) << info->getReaderName();
    EXPECT_EQ(list.getReaders()[2]->getCardType(), 0);
    // The delay belongs to the list as a whole: two default cards and one empty reader give 200.
    EXPECT_EQ(list.settleDelay(), 200);
}

TEST(CardReaderListTest, ServiceFailures)
{
    struct Case {
        const char* name;
        NativeResult establish;
        NativeResult list;
        const char* error; // nullptr: an empty list
    } cases[] = {
        {"NoService", kNoService, 0, nullptr},
        {"NoReaders", 0, 0x8010002E, nullptr},
        {"ListFails", 0, kInvalidHandle, "SCardListReaders 1 failed."},
        {"EstablishFails", kInvalidHandle, 0, "SCardEstablishContext failed."},
    };
    for (const auto& c : cases) {
        ScriptedService service;
        service.establishResult = c.establish;
        service.listResult = c.list;
        win::scard::ScopedBackend scoped(service);
        try {
            CardReaderList list;
            // Both paths check the expectation, so a case fails when an expected exception is
            // missing as well as when an unexpected one comes.
            EXPECT_EQ(c.error, nullptr) << c.name;
            EXPECT_TRUE(list.getReaders().empty()) << c.name;
        } catch (const VumoException& e) {
            // ASSERT, not EXPECT: the next line would compare a string with a null pointer.
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.message();
            EXPECT_EQ(e.message(), c.error) << c.name;
            EXPECT_EQ(e.code(), -666) << c.name;
        }
    }
}

} // namespace
