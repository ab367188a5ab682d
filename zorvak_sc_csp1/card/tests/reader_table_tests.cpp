// The shared table of readers probed for PIN-pad features: probing, lookups, a full table, a
// damaged table, and two processes sharing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "fake_card.h"
#include "win/errors.h"
#include "win/mapping.h"
#include "win/sync.h"
#include "win/testing/private_machine.h"
#include "zorvak/card/readers.h"
#include "win/winscard.h"

using namespace win;
using cardtest::Answer;
using cardtest::Bytes;
using cardtest::FakeCard;

namespace {

// Checks the lookup that probes a reader once and then answers from a table guarded by a mutex.
// ReaderInfos and ReaderInfoMutex are globals, so a test has to point them at a table and a mutex
// before the first lookup: ReaderTable uses a local table, the two-process tests a named mapping.
// The fake's counts of connections and control calls show whether a lookup probed or just read.
// Separate tests cover the search for a card among the readers and the watch for its removal.
const Bytes kFeatures = {0x06, 0x04, 0x42, 0x00, 0x0D, 0x4E, 0x07, 0x04, 0x42, 0x00, 0x0D, 0x4F,
                         0x13, 0x04, 0x42, 0x00, 0x0D, 0xAC};
// Two leading bytes, the second being the length 4, precede the text that ends up as the firmware
// "ZO01".
const Bytes kIdentity = {0x81, 0x04, 'Z', 'O', '0', '1'};
// Five leading bytes are skipped; the ten after them are the serial number.
const Bytes kSerial = {0x00, 0x00, 0x00, 0x00, 0x00, 'Z', 'U', 'Z', '0', '0', '0', '0', '0', '4', '2'};

class ReaderTable : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        std::memset(&table, 0, sizeof table);
        ReaderInfos = &table;
        // An unnamed mutex, so no other process can hold or abandon it during these tests.
        ReaderInfoMutex = CreateMutexA(nullptr, FALSE, nullptr);
        ASSERT_NE(ReaderInfoMutex, nullptr);
    }
    void TearDown() override
    {
        CloseHandle(ReaderInfoMutex);
        // The table dies with the fixture, so the globals are cleared and cannot point to it
        // afterwards.
        ReaderInfoMutex = nullptr;
        ReaderInfos = nullptr;
    }

    // The outputs of one lookup. The texts start as "?", so an output set to empty differs from
    // one left alone; each array has one byte for the terminator, as in 4 + 1 for the firmware.
    struct Lookup {
        bool pinPad;
        DWORD kind = 0, verify = 0, modify = 0;
        char firmware[5] = "?";
        char serial[11] = "?";
        char text[261] = "?";
    };
    Lookup lookup(FakeCard& fake, const char* reader)
    {
        Lookup l{};
        l.pinPad = LookupReaderInfo(fake.context, reader, &l.kind, l.text, &l.verify, &l.modify, l.firmware, l.serial);
        return l;
    }

    ReaderInfoTable table;
};

TEST_F(ReaderTable, PinPadIsProbedOnceAndKept)
{
    FakeCard fake;
    fake.connect();
    // The queue follows the order of the probe: features, then firmware, then serial number. In
    // another order each answer would be read as the wrong thing.
    fake.controlAnswers.push_back({kFeatures, 0});
    fake.controlAnswers.push_back({kIdentity, 0});
    fake.controlAnswers.push_back({kSerial, 0});
    Lookup l = lookup(fake, "Zorvak ZUZ8201 PIN Pad 01 00");
    EXPECT_TRUE(l.pinPad);
    EXPECT_EQ(l.kind, PINPAD_KIND_PCSC_V2);
    // The feature list holds tag, length and value, the value high byte first: 06 04 42 00 0D 4E
    // gives the verify code 0x42000D4E, and tag 07 the modify code in the same way.
    EXPECT_EQ(l.verify, 0x42000D4Eu);
    EXPECT_EQ(l.modify, 0x42000D4Fu);
    EXPECT_STREQ(l.firmware, "ZO01");
    EXPECT_STREQ(l.serial, "ZUZ0000042");
    EXPECT_STREQ(l.text, "");
    ASSERT_EQ(table.count, 1);
    EXPECT_STREQ(table.entries[0].readerName, "Zorvak ZUZ8201 PIN Pad 01 00");
    EXPECT_EQ(table.entries[0].pinPadFlag, 1u);
    EXPECT_EQ(fake.controls[0].first & 0xFFFFFFFFu, CM_IOCTL_GET_FEATURE_REQUEST);
    EXPECT_EQ(fake.controls[1].second, (Bytes{0x03, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(fake.controls[2].second, (Bytes{0x09, 0x00, 0x00, 0x00, 0x00}));

    // The next lookup reads the table only.
    int connects = fake.connects;
    std::size_t controls = fake.controls.size();
    l = lookup(fake, "Zorvak ZUZ8201 PIN Pad 01 00");
    EXPECT_TRUE(l.pinPad);
    EXPECT_EQ(l.verify, 0x42000D4Eu);
    EXPECT_EQ(fake.connects, connects);
    EXPECT_EQ(fake.controls.size(), controls);
    fake.release();
}

TEST_F(ReaderTable, PlainReadersAndUnreachableReaders)
{
    FakeCard fake;
    fake.connect();
    // Four ways to be a plain reader: an empty list, a refused request, a list cut off after a
    // tag, and one with verification but no modify code. Each is still entered, with flag 0, so it
    // is not probed again.
    struct Row {
        const char* name;
        Answer features;
        bool counted;
    } rows[] = {
        {"No Features 00 00", {{}, 0}, true},
        {"Refused Features 00 00", {{}, static_cast<std::int64_t>(SCARD_E_UNSUPPORTED_FEATURE)}, true},
        {"Bad TLV 00 00", {{0x06, 0x04, 0x42, 0x00, 0x0D, 0x4E, 0x07}, 0}, true},
        {"Verify Only 00 00", {{0x06, 0x04, 0x42, 0x00, 0x0D, 0x4E}, 0}, true},
    };
    LONG count = 0;
    for (const auto& r : rows) {
        fake.controlAnswers.push_back(r.features);
        EXPECT_FALSE(lookup(fake, r.name).pinPad) << r.name;
        count += r.counted ? 1 : 0;
        EXPECT_EQ(table.count, count) << r.name;
        // New entries are appended, so the latest one is at count - 1.
        EXPECT_EQ(table.entries[count - 1].pinPadFlag, 0u);
    }
    // A reader that cannot be connected is not entered, so it is probed again next time.
    fake.connectResult = static_cast<std::int64_t>(SCARD_E_NO_SMARTCARD);
    EXPECT_FALSE(lookup(fake, "Empty Reader 00 00").pinPad);
    EXPECT_EQ(table.count, count);
    int connects = fake.connects;
    EXPECT_FALSE(lookup(fake, "Empty Reader 00 00").pinPad);
    // Exactly one more attempt: the failure was not remembered, and the lookup does not retry
    // within one call.
    EXPECT_EQ(fake.connects, connects + 1);
    fake.connectResult = 0;

    // A feature request that never reached the reader (another program holds the card in a
    // transaction, the service did not answer in time) says nothing of it: it is not entered as a
    // plain reader, and the next lookup asks again and finds the PIN pad.
    for (DWORD unasked : {SCARD_E_SHARING_VIOLATION, SCARD_E_TIMEOUT}) {
        // The code becomes part of the name, so the second round meets a reader that is not in the
        // table yet.
        const std::string name = "Busy Pad " + std::to_string(unasked) + " 00";
        fake.controlAnswers.push_back({{}, static_cast<std::int64_t>(unasked)});
        EXPECT_FALSE(lookup(fake, name.c_str()).pinPad) << std::hex << unasked;
        EXPECT_EQ(table.count, count) << std::hex << unasked;
        fake.controlAnswers.push_back({kFeatures, 0});
        fake.controlAnswers.push_back({kIdentity, 0});
        fake.controlAnswers.push_back({kSerial, 0});
        EXPECT_TRUE(lookup(fake, name.c_str()).pinPad) << std::hex << unasked;
        // The count rises only with the second lookup, which got an answer from the reader.
        ASSERT_EQ(table.count, ++count) << std::hex << unasked;
        EXPECT_EQ(table.entries[count - 1].pinPadFlag, 1u);
        fake.controlAnswers.clear(); // what the identity probe of another maker's reader left
    }
    fake.release();
}

TEST_F(ReaderTable, FullTableLeavesLaterReadersPlain)
{
    FakeCard fake;
    fake.connect();
    // Fills the table by hand; the names differ from the one looked up, so the lookup cannot end
    // in a match.
    table.count = READER_INFO_MAX_ENTRIES;
    for (int i = 0; i < READER_INFO_MAX_ENTRIES; ++i) {
        std::snprintf(table.entries[i].readerName, sizeof table.entries[i].readerName, "Reader %d", i);
    }
    int connects = fake.connects;
    EXPECT_FALSE(lookup(fake, "Eleventh Reader 00 00").pinPad);
    EXPECT_EQ(table.count, READER_INFO_MAX_ENTRIES);
    // A full table is noticed before the reader is connected, so no probe is made whose outcome
    // could not be kept.
    EXPECT_EQ(fake.connects, connects);
    fake.release();
}

TEST_F(ReaderTable, DamagedTableIsNeitherReadPastNorWritten)
{
    FakeCard fake;
    fake.connect();
    // The values lie just above the limit, far above it, and below zero. A check of the upper
    // bound alone would let the negative ones through.
    for (LONG damaged : {11, 1000, 0x7FFFFFFF, -1, static_cast<LONG>(0x80000000)}) {
        // A pattern other than zero, so that even clearing a field would show in the comparison
        // with the copy.
        std::memset(&table, 0x41, sizeof table);
        table.count = damaged;
        ReaderInfoTable before = table;
        int connects = fake.connects;
        EXPECT_FALSE(lookup(fake, "Zorvak Test Reader 00 00").pinPad) << damaged;
        EXPECT_EQ(std::memcmp(&before, &table, sizeof table), 0) << damaged;
        EXPECT_EQ(fake.connects, connects) << damaged;
        // The dump walks the same table and has to cope with the same counts; getting through it
        // is the test.
        DumpReaderInfoTable();
    }
    // Entries whose texts fill their fields without a terminator are read within the fields.
    std::memset(&table, 'A', sizeof table);
    table.count = 1;
    table.entries[0].pinPadFlag = 1;
    table.entries[0].pinPadKind = PINPAD_KIND_PCSC_V2;
    std::string name(sizeof table.entries[0].readerName, 'A');
    // Its result is not checked, since the stored name has no end to match against. What matters
    // is that the comparison stays within the field.
    Lookup l = lookup(fake, name.substr(0, 127).c_str());
    (void)l;
    // The stored name is now 127 letters long and equals the one asked for, so the entry is found
    // and its unterminated texts are copied out.
    table.entries[0].readerName[127] = '\0';
    l = lookup(fake, name.substr(0, 127).c_str());
    EXPECT_TRUE(l.pinPad);
    // The copies are cut to the field sizes, 4 and 10 characters, and terminated.
    EXPECT_EQ(std::strlen(l.firmware), 4u);
    EXPECT_EQ(std::strlen(l.serial), 10u);
    fake.release();
}

TEST_F(ReaderTable, ThreadsWaitingForTheMutexDoNotWriteAnotherEntry)
{
    // A mutex held elsewhere is waited for; an abandoned one (its owner died while adding) makes
    // the reader a plain one for this call and leaves the table as it is.
    FakeCard fake;
    fake.connect();
    // The thread ends while it owns the mutex, and the join makes sure of that before the lookup.
    // The next wait therefore reports the mutex as abandoned.
    std::thread owner([] { WaitForSingleObject(ReaderInfoMutex, INFINITE); });
    owner.join();
    EXPECT_FALSE(lookup(fake, "After Abandon 00 00").pinPad);
    EXPECT_EQ(table.count, 0);
    // Abandonment is reported to one waiter only, so this lookup gets the mutex normally, probes,
    // and enters the reader as a plain one.
    fake.controlAnswers.push_back({{}, 0});
    EXPECT_FALSE(lookup(fake, "After Abandon 00 00").pinPad);
    EXPECT_EQ(table.count, 1);
    fake.release();
}

// ---- the search for the card ------------------------------------------------------------------

class CardSearch : public win::testing::MachineTest {
protected:
    // Registers the card types by name, which lets the search recognise a card by its ATR.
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
            // A mask of 0xFF makes every bit of the ATR count, so similar cards are not mistaken
            // for each other.
            Bytes mask(t.length, 0xFF);
            ASSERT_EQ(SCardIntroduceCardTypeA(0, t.name, nullptr, nullptr, 0, t.atr, mask.data(), t.length), 0);
        }
    }
};

TEST_F(CardSearch, OnlyTheFirstTenReadersAreSearched)
{
    FakeCard fake;
    fake.connect();
    fake.readers.clear();
    // Eleven names, "Reader 0" to "Reader 10", each ended by a null, with one more null closing
    // the list. An empty ATR stands for a reader without a card.
    for (int i = 0; i < 11; ++i) {
        std::string name = "Reader " + std::to_string(i);
        fake.readers += name + '\0';
        fake.readerAtrs[name] = {};
    }
    fake.readers += '\0';
    // "Reader 10" is the eleventh in the list, just past the limit, and holds the only card.
    fake.readerAtrs["Reader 10"] = Bytes(std::begin(ATR_CARDOS_V53), std::end(ATR_CARDOS_V53));
    SCARD_READERSTATEA state{};
    EXPECT_EQ(LocateZorvakCard(fake.context, nullptr, &state), CARD_WAIT_NOT_FOUND);
    // The same card in the tenth reader is found, with a copy of the reader's name.
    fake.readerAtrs["Reader 10"] = {};
    fake.readerAtrs["Reader 9"] = Bytes(std::begin(ATR_CARDOS_V53), std::end(ATR_CARDOS_V53));
    ASSERT_EQ(LocateZorvakCard(fake.context, nullptr, &state), CARD_WAIT_FOUND);
    ASSERT_NE(state.szReader, nullptr);
    EXPECT_STREQ(state.szReader, "Reader 9");
    EXPECT_EQ(state.cbAtr, sizeof ATR_CARDOS_V53);
    // The name in the state was allocated for the caller, who has to free it.
    std::free(const_cast<char*>(state.szReader));
    fake.release();
}

TEST_F(CardSearch, ListingFailuresGiveTheirErrorKeys)
{
    FakeCard fake;
    fake.connect();
    // Two nulls are a list without names: the listing succeeds but there is no reader, which has
    // its own error key.
    fake.readers = std::string(2, '\0');
    SCARD_READERSTATEA state{};
    const char* key = nullptr;
    EXPECT_EQ(WaitForZorvakCardPresent(fake.context, 10, 0, nullptr, nullptr, nullptr, &state, &key), CARD_WAIT_ERROR);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, "NoCardReader");
    fake.release();
}

TEST_F(CardSearch, TheRemovalWatchTellsARemovalFromAnUnavailableReader)
{
    struct Case {
        const char* name;
        std::uint64_t eventState;
        win::scard::NativeResult result;
        int expected;
        DWORD nextCurrentState; // the state the next round waits from
    };
    constexpr DWORD kPresent = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
    // The state for the next round is the event state without the CHANGED bit. An unavailable
    // reader resets it to UNAWARE, so the next wait reports the state afresh, and it does not
    // count as a removal. After a removal, a timeout, a cancelled wait or an error, the state
    // stays as it was.
    const Case cases[] = {
        {"card present", kPresent, 0, CARD_STILL_PRESENT, SCARD_STATE_PRESENT},
        {"card in use", kPresent | SCARD_STATE_INUSE, 0, CARD_STILL_PRESENT, SCARD_STATE_PRESENT | SCARD_STATE_INUSE},
        {"reader empty", SCARD_STATE_EMPTY | SCARD_STATE_CHANGED, 0, CARD_REMOVED, SCARD_STATE_PRESENT},
        {"reader unavailable", SCARD_STATE_UNAVAILABLE | SCARD_STATE_CHANGED, 0, CARD_STILL_PRESENT,
         SCARD_STATE_UNAWARE},
        {"reader unavailable, no card flag", SCARD_STATE_UNAVAILABLE, 0, CARD_STILL_PRESENT, SCARD_STATE_UNAWARE},
        {"wait ran out", 0, static_cast<win::scard::NativeResult>(SCARD_E_TIMEOUT), CARD_STILL_PRESENT,
         SCARD_STATE_PRESENT},
        {"wait cancelled", 0, static_cast<win::scard::NativeResult>(SCARD_E_CANCELLED), CARD_STILL_PRESENT,
         SCARD_STATE_PRESENT},
        {"service gone", 0, static_cast<win::scard::NativeResult>(SCARD_E_NO_SERVICE), CARD_WATCH_ERROR,
         SCARD_STATE_PRESENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One fake per case, so no scripted answer or recorded state carries over. Each must be
        // gone before the next is made, since the destructor uninstalls the backend.
        FakeCard fake;
        fake.connect();
        fake.statusAnswers.push_back({c.eventState, c.result});
        DWORD current = SCARD_STATE_PRESENT;
        EXPECT_EQ(WatchCardRemovalRound(fake.context, "Fake Reader 00 00", 1000, &current), c.expected);
        EXPECT_EQ(current, c.nextCurrentState);
        // One round makes one wait. The recorded state is the one passed in, before the round
        // updated it.
        ASSERT_EQ(fake.currentStates.size(), 1u);
        EXPECT_EQ(fake.currentStates[0], SCARD_STATE_PRESENT);
        fake.release();
    }
}

// ---- two processes -----------------------------------------------------------------------------

constexpr const char* kChildVariable = "ZORVAK_CARD_TEST_READER_CHILD";

// Opens the named mutex and mapping and points the globals at them. The first process creates the
// objects, a later one gets the same, and they last as long as some process holds a handle.
struct SharedTable {
    HANDLE mutex = nullptr;
    HANDLE mapping = nullptr;
    ReaderInfoTable* view = nullptr;

    bool open()
    {
        mutex = CreateMutexA(nullptr, FALSE, READER_INFO_MUTEX_NAME);
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, READER_INFO_MAPPING_SIZE,
                                     READER_INFO_MAPPING_NAME);
        // Returns before the globals are set; the destructor then closes whichever handle was
        // opened.
        if (!mutex || !mapping) {
            return false;
        }
        view = static_cast<ReaderInfoTable*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ReaderInfos = view;
        ReaderInfoMutex = mutex;
        return view != nullptr;
    }
    ~SharedTable()
    {
        // Cleared before the view is unmapped, so no lookup can reach memory that is gone.
        ReaderInfos = nullptr;
        ReaderInfoMutex = nullptr;
        if (view) {
            UnmapViewOfFile(view);
        }
        if (mapping) {
            CloseHandle(mapping);
        }
        if (mutex) {
            CloseHandle(mutex);
        }
    }
};

// Runs only as the child of TwoProcessesShareTheTable.
TEST(ReaderTableChild, LooksUpWhatTheParentProbed)
{
    const char* mode = std::getenv(kChildVariable);
    // In an ordinary run of all tests the variable is unset and this one is skipped; only runChild
    // sets it.
    if (!mode) {
        GTEST_SKIP() << "helper of TwoProcessesShareTheTable";
    }
    SharedTable shared;
    ASSERT_TRUE(shared.open());
    FakeCard fake;
    fake.connect();
    // Set after the fake's own connection, which has to succeed. From here on, a found reader can
    // only come from the shared table.
    fake.connectResult = static_cast<std::int64_t>(SCARD_E_NO_SMARTCARD); // no probe can succeed here
    DWORD verify = 0;
    char firmware[5] = {};
    bool found = LookupReaderInfo(fake.context, "Zorvak ZUZ8201 PIN Pad 01 00", nullptr, nullptr, &verify, nullptr,
                                  firmware, nullptr);
    if (std::string(mode) == "damaged") {
        EXPECT_FALSE(found);
    } else {
        EXPECT_TRUE(found);
        EXPECT_EQ(verify, 0x42000D4Eu);
        EXPECT_STREQ(firmware, "ZO01");
    }
    // Holds in both modes: a good table makes a probe needless, and a damaged one rules it out.
    EXPECT_EQ(fake.connects, 1); // our own connect() only
    fake.connectResult = 0;
    fake.release();
}

class TwoProcesses : public win::testing::MachineTest {};

// The assignment before the program name sets the variable for the child alone, and the filter
// picks the one helper test. The result is 0 only if the child ran to its end and that test did
// not fail; a crash gives another value.
int runChild(const char* mode)
{
    std::string command = std::string(kChildVariable) + "=" + mode + " '" +
                          win::testing::selfExecutable().string() +
                          "' --gtest_filter=ReaderTableChild.LooksUpWhatTheParentProbed > /dev/null 2>&1";
    return std::system(command.c_str());
}

TEST_F(TwoProcesses, ShareTheTable)
{
    SharedTable shared;
    ASSERT_TRUE(shared.open());
    {
        // The parent's fake ends with this block, while the shared table stays open for the child.
        FakeCard fake;
        fake.connect();
        fake.controlAnswers.push_back({kFeatures, 0});
        fake.controlAnswers.push_back({kIdentity, 0});
        fake.controlAnswers.push_back({kSerial, 0});
        ASSERT_TRUE(LookupReaderInfo(fake.context, "Zorvak ZUZ8201 PIN Pad 01 00", nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr));
        fake.release();
    }
    EXPECT_EQ(runChild("probed"), 0);
    // The other process finds a damaged count and works on without a crash.
    shared.view->count = 0x40000000;
    // The parent still holds the mapping, so the child opens the same memory and sees the changed
    // count.
    EXPECT_EQ(runChild("damaged"), 0);
}

} // namespace
