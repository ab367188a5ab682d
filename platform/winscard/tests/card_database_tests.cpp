// The card-type database in the registry and SCardLocateCards over it.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "scripted_backend.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "win/winscard.h"

using namespace win;
using win::scard::testing::ScriptedBackend;
using win::scard::testing::ScriptedReader;

namespace {

const std::vector<BYTE> kCardOsAtr = {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C};
const std::vector<BYTE> kV53Atr = {0x3B, 0xDA, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x03,
                                   'Z',  'O',  'R',  'V',  'A',  'K',  '0',  '1',  0x04};
const std::vector<BYTE> kOtherAtr = {0x3B, 0x02, 0x14, 0x50};
// Ends in a backslash so that a card name can be appended directly.
constexpr char kCardsKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";

// Gives each test three scripted readers: A holds a card with kCardOsAtr, B one with kOtherAtr,
// and C is empty. The tests use context 0 to write the machine's database and an established user
// context to write the user's own.
class CardDatabaseTest : public win::testing::MachineTest {
protected:
    CardDatabaseTest() : m_scope(service)
    {
        service.readers = {ScriptedReader{"Reader A 00 00", true, kCardOsAtr, 1},
                           ScriptedReader{"Reader B 01 00", true, kOtherAtr, 1},
                           ScriptedReader{"Reader C 02 00", false, {}, 0}};
    }

    // Without a mask, one of 0xFF bytes is used, so every bit of the ATR counts. A given mask must
    // be at least as long as the ATR, because only the ATR's length is passed. The ASSERT ends
    // this helper only; the calling test goes on.
    static void introduce(SCARDCONTEXT context, const char* name, const std::vector<BYTE>& atr,
                          const std::vector<BYTE>* mask = nullptr)
    {
        std::vector<BYTE> ff(atr.size(), 0xFF);
        ASSERT_EQ(SCardIntroduceCardTypeA(context, name, nullptr, nullptr, 0, atr.data(),
                                          mask ? mask->data() : ff.data(), static_cast<DWORD>(atr.size())),
                  SCARD_S_SUCCESS)
            << name;
    }

    // Reads one value from a card type's key. Empty means that the read failed for whatever
    // reason: no such key, no such value, or more than the 64 bytes of the buffer. RRF_RT_ANY
    // accepts any type, so that a wrong one shows up in the check below instead of as a failed
    // read.
    static std::vector<BYTE> registryBinary(HKEY root, const std::string& card, const char* value)
    {
        BYTE data[64];
        DWORD size = sizeof(data);
        DWORD type = 0;
        LONG rc = RegGetValueA(root, (kCardsKey + card).c_str(), value, RRF_RT_ANY, &type, data, &size);
        if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
            return {};
        }
        EXPECT_EQ(type, REG_BINARY);
        return std::vector<BYTE>(data, data + size);
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The caller has
    // to release the context.
    SCARDCONTEXT establish(DWORD scope)
    {
        SCARDCONTEXT context = 0;
        EXPECT_EQ(SCardEstablishContext(scope, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        return context;
    }

    // Declared before m_scope, which is built from it: members are constructed in this order and
    // destroyed in reverse, so the service outlives the scope.
    ScriptedBackend service;

private:
    win::scard::ScopedBackend m_scope;
};

TEST_F(CardDatabaseTest, IntroduceKeepsTheWindowsLayoutAndProviderNames)
{
    introduce(0, "Zorvak SSC CardOS", kCardOsAtr);
    EXPECT_EQ(registryBinary(HKEY_LOCAL_MACHINE, "Zorvak SSC CardOS", "ATR"), kCardOsAtr);
    EXPECT_EQ(registryBinary(HKEY_LOCAL_MACHINE, "Zorvak SSC CardOS", "ATRMask"), std::vector<BYTE>(12, 0xFF));

    ASSERT_EQ(SCardSetCardTypeProviderNameA(0, "Zorvak SSC CardOS", SCARD_PROVIDER_CSP,
                                            "Zorvak SC Cryptographic Provider 1"),
              SCARD_S_SUCCESS);
    char text[64];
    DWORD size = sizeof(text);
    DWORD type = 0;
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, (std::string(kCardsKey) + "Zorvak SSC CardOS").c_str(),
                           "Crypto Provider", RRF_RT_ANY, &type, text, &size),
              static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_STREQ(text, "Zorvak SC Cryptographic Provider 1");

    // Read back in both forms, with the size rules.
    DWORD needed = 0;
    // A null buffer only asks for the size. The name has 34 characters, and the terminator makes
    // 35.
    ASSERT_EQ(SCardGetCardTypeProviderNameA(0, "Zorvak SSC CardOS", SCARD_PROVIDER_CSP, nullptr, &needed),
              SCARD_S_SUCCESS);
    EXPECT_EQ(needed, 35u);
    DWORD tooSmall = 10;
    // The refused call still reports the size it needs, replacing the 10 passed in.
    EXPECT_EQ(static_cast<DWORD>(
                  SCardGetCardTypeProviderNameA(0, "Zorvak SSC CardOS", SCARD_PROVIDER_CSP, text, &tooSmall)),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tooSmall, 35u);
    WCHAR* wide = nullptr;
    DWORD wideSize = SCARD_AUTOALLOCATE;
    // With SCARD_AUTOALLOCATE the argument is the address of the pointer, cast to a string
    // pointer, and the memory goes back through SCardFreeMemory. The lower-case name also checks
    // that card names are found regardless of case.
    ASSERT_EQ(SCardGetCardTypeProviderNameW(0, u"zorvak ssc cardos", SCARD_PROVIDER_CSP,
                                            reinterpret_cast<LPWSTR>(&wide), &wideSize),
              SCARD_S_SUCCESS);
    EXPECT_EQ(WString(wide), u"Zorvak SC Cryptographic Provider 1");
    SCardFreeMemory(0, wide);

    // Primary provider: a GUID kept as 16 bytes, given back as text.
    ASSERT_EQ(SCardSetCardTypeProviderNameW(0, u"Zorvak SSC CardOS", SCARD_PROVIDER_PRIMARY,
                                            u"{12345678-9ABC-DEF0-0102-030405060708}"),
              SCARD_S_SUCCESS);
    EXPECT_EQ(registryBinary(HKEY_LOCAL_MACHINE, "Zorvak SSC CardOS", "Primary Provider").size(), 16u);
    WCHAR guid[64];
    DWORD guidSize = 64;
    ASSERT_EQ(SCardGetCardTypeProviderNameW(0, u"Zorvak SSC CardOS", SCARD_PROVIDER_PRIMARY, guid, &guidSize),
              SCARD_S_SUCCESS);
    EXPECT_EQ(WString(guid), u"{12345678-9ABC-DEF0-0102-030405060708}");
    EXPECT_EQ(static_cast<DWORD>(SCardSetCardTypeProviderNameW(0, u"Zorvak SSC CardOS", SCARD_PROVIDER_PRIMARY,
                                                               u"not a guid")),
              SCARD_E_INVALID_PARAMETER);

    // The card type exists but has no such provider, which is a different error from the unknown
    // card type below. The size is both input and output, so it is set anew inside the argument.
    EXPECT_EQ(static_cast<DWORD>(SCardGetCardTypeProviderNameA(0, "Zorvak SSC CardOS", SCARD_PROVIDER_KSP, text,
                                                               &(size = sizeof(text)))),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(static_cast<DWORD>(SCardGetCardTypeProviderNameA(0, "Unknown Card", SCARD_PROVIDER_CSP, text,
                                                               &(size = sizeof(text)))),
              SCARD_E_UNKNOWN_CARD);
    EXPECT_EQ(static_cast<DWORD>(SCardSetCardTypeProviderNameA(0, "Unknown Card", SCARD_PROVIDER_CSP, "x")),
              SCARD_E_UNKNOWN_CARD);
}

TEST_F(CardDatabaseTest, IntroduceRefusesDuplicatesAndBadInput)
{
    introduce(0, "Zorvak SAMOS", {0x3B, 0xB0, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73, 0xF2});
    std::vector<BYTE> atr = kCardOsAtr;
    // The second ATR has 12 bytes and the first 9, so the size read back below tells whether the
    // refused call overwrote the entry.
    EXPECT_EQ(static_cast<DWORD>(SCardIntroduceCardTypeA(0, "Zorvak SAMOS", nullptr, nullptr, 0, atr.data(), nullptr,
                                                         static_cast<DWORD>(atr.size()))),
              ERROR_ALREADY_EXISTS);
    EXPECT_EQ(registryBinary(HKEY_LOCAL_MACHINE, "Zorvak SAMOS", "ATR").size(), 9u) << "the entry is kept";

    struct Case {
        const char* name;
        DWORD length;
    };
    // Each case has one thing wrong. The bad names come with an acceptable length of 12, while the
    // lengths 1 and 34 lie just outside the 2 to 33 bytes of an ATR.
    const Case bad[] = {
        {"..\\..\\Other\\Key", 12}, // a card name is one key, never a path
        {"", 12},
        {"Too Short", 1},
        {"Too Long", 34},
    };
    // Longer than the largest length passed, so that even the 34-byte case stays inside the
    // buffer.
    std::vector<BYTE> big(40, 0x3B);
    for (const auto& c : bad) {
        EXPECT_EQ(static_cast<DWORD>(
                      SCardIntroduceCardTypeA(0, c.name, nullptr, nullptr, 0, big.data(), nullptr, c.length)),
                  SCARD_E_INVALID_PARAMETER)
            << c.name;
    }
    EXPECT_EQ(static_cast<DWORD>(SCardIntroduceCardTypeA(0, nullptr, nullptr, nullptr, 0, big.data(), nullptr, 12)),
              SCARD_E_INVALID_PARAMETER);
}

TEST_F(CardDatabaseTest, ForgetRemovesTheCardType)
{
    introduce(0, "Zorvak CardOS V5.3", kV53Atr);
    // Adds a value beyond those of the introduction, so forgetting has to remove a key that holds
    // more than the ATR and its mask.
    ASSERT_EQ(SCardSetCardTypeProviderNameA(0, "Zorvak CardOS V5.3", SCARD_PROVIDER_CSP, "P"), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardForgetCardTypeW(0, u"Zorvak CardOS V5.3"), SCARD_S_SUCCESS);
    HKEY key = nullptr;
    // Opening the key, rather than reading a value, shows that the key itself is gone and was not
    // just emptied.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kCardsKey) + "Zorvak CardOS V5.3").c_str(), 0, KEY_READ,
                            &key),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(static_cast<DWORD>(SCardForgetCardTypeA(0, "Zorvak CardOS V5.3")), SCARD_E_UNKNOWN_CARD);
    // It can be introduced again.
    introduce(0, "Zorvak CardOS V5.3", kV53Atr);
}

TEST_F(CardDatabaseTest, ListCardsMatchesAtrAndMask)
{
    introduce(0, "Zorvak SSC CardOS", kCardOsAtr);
    introduce(0, "Zorvak CardOS V5.3", kV53Atr);
    // A card type that ignores the last two bytes.
    std::vector<BYTE> family = kCardOsAtr;
    // The ignored bytes are cleared in the ATR as well as in the mask. The card's byte 10 is 0x02,
    // and 0x02 & 0x00 gives 0x00, the value stored here.
    family[10] = 0x00;
    family[11] = 0x00;
    std::vector<BYTE> mask(12, 0xFF);
    mask[10] = 0x00;
    mask[11] = 0x00;
    introduce(0, "CardOS Family", family, &mask);

    DWORD size = SCARD_AUTOALLOCATE;
    char* names = nullptr;
    ASSERT_EQ(SCardListCardsA(0, kCardOsAtr.data(), nullptr, 0, reinterpret_cast<LPSTR>(&names), &size),
              SCARD_S_SUCCESS);
    // The returned size includes the terminators, so building the string with it keeps the zero
    // bytes between names. Here that is 18 + 14 + 1 = 33 characters.
    std::string list(names, size);
    SCardFreeMemory(0, names);
    // The explicit lengths take in each name's terminator: 17 + 1 and 13 + 1. Searching for the
    // names leaves their order open.
    EXPECT_NE(list.find(std::string("Zorvak SSC CardOS\0", 18)), std::string::npos);
    EXPECT_NE(list.find(std::string("CardOS Family\0", 14)), std::string::npos);
    EXPECT_EQ(list.find("V5.3"), std::string::npos);
    EXPECT_EQ(list.substr(list.size() - 2), std::string(2, '\0'));

    WCHAR wide[128];
    DWORD wideSize = 128;
    ASSERT_EQ(SCardListCardsW(0, kV53Atr.data(), nullptr, 0, wide, &wideSize), SCARD_S_SUCCESS);
    // The name has 18 characters; its terminator and the one closing the list make 20.
    EXPECT_EQ(WString(wide, wideSize), WString(u"Zorvak CardOS V5.3\0\0", 20));

    DWORD all = 0;
    // A null ATR lists every card type. The size is 17 + 18 + 13 characters, three name
    // terminators and a final one: 52.
    ASSERT_EQ(SCardListCardsA(0, nullptr, nullptr, 0, nullptr, &all), SCARD_S_SUCCESS);
    EXPECT_EQ(all, std::string("Zorvak SSC CardOS").size() + std::string("Zorvak CardOS V5.3").size() +
                       std::string("CardOS Family").size() + 4);

    ASSERT_EQ(SCardListCardsA(0, kOtherAtr.data(), nullptr, 0, nullptr, &all), SCARD_S_SUCCESS);
    EXPECT_EQ(all, 2u) << "no match is an empty multi-string";
}

TEST_F(CardDatabaseTest, LocateCardsFindsRegisteredCardTypes)
{
    introduce(0, "Zorvak SSC CardOS", kCardOsAtr);
    introduce(0, "Zorvak CardOS V5.3", kV53Atr);
    // The provider's context is a user one; the types were introduced for the machine.
    SCARDCONTEXT context = establish(SCARD_SCOPE_USER);

    SCARD_READERSTATEA states[3] = {};
    states[0].szReader = "Reader A 00 00";
    states[1].szReader = "Reader B 01 00";
    states[2].szReader = "Reader C 02 00";
    // The literal's own terminator follows the written one and closes the multi-string. The names
    // stand in another order than they were introduced.
    const char names[] = "Zorvak CardOS V5.3\0Zorvak SSC CardOS\0";
    ASSERT_EQ(SCardLocateCardsA(context, names, states, 3), SCARD_S_SUCCESS);
    // The search takes the readers' present state and must not wait for a change.
    EXPECT_EQ(service.lastTimeout, 0u);
    // The low word holds the state flags and the high word the count of card events, so the two
    // are checked apart.
    EXPECT_EQ(states[0].dwEventState & 0xFFFF, SCARD_STATE_PRESENT | SCARD_STATE_ATRMATCH | SCARD_STATE_CHANGED);
    EXPECT_EQ(states[0].dwEventState >> 16, 1u);
    EXPECT_EQ(std::vector<BYTE>(states[0].rgbAtr, states[0].rgbAtr + states[0].cbAtr), kCardOsAtr);
    // Reader B has a card, but its ATR belongs to neither of the named types, so there is no
    // ATRMATCH.
    EXPECT_EQ(states[1].dwEventState & 0xFFFF, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
    EXPECT_EQ(states[2].dwEventState & 0xFFFF, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);

    // Given back as the current state, nothing has changed.
    for (auto& s : states) {
        // Only the CHANGED bit is removed. The event count in the high word has to go back too, as
        // it is part of the state compared.
        s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
    }
    ASSERT_EQ(SCardLocateCardsA(context, names, states, 3), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState & 0xFFFF, SCARD_STATE_PRESENT | SCARD_STATE_ATRMATCH);

    // A mask lets a whole family match.
    std::vector<BYTE> family = kOtherAtr;
    // The entry becomes 3B 02 14 00, and the mask turns the card's last byte 0x50 into 0x00 as
    // well, so Reader B's card matches.
    family[3] = 0x00;
    std::vector<BYTE> mask = {0xFF, 0xFF, 0xFF, 0x00};
    introduce(0, "Other Family", family, &mask);
    SCARD_READERSTATEW wide[1] = {};
    wide[0].szReader = u"Reader B 01 00";
    // This type was introduced after the context was established and is found all the same.
    ASSERT_EQ(SCardLocateCardsW(context, u"Other Family\0", wide, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(wide[0].dwEventState & SCARD_STATE_ATRMATCH);
    SCardReleaseContext(context);
}

// What a search found is never taken from an earlier search once the database changed, whoever
// changed it.
TEST_F(CardDatabaseTest, LocateCardsSeesEachChangeOfTheDatabase)
{
    introduce(0, "Zorvak SSC CardOS", kCardOsAtr);
    SCARDCONTEXT context = establish(SCARD_SCOPE_USER);
    // Serves as a multi-string for the search and as a plain name for introducing and forgetting,
    // which stop at the first terminator.
    const char names[] = "Zorvak SSC CardOS\0";
    // 1: matches Reader A's card, 0: known but matches nothing, -1: unknown card type.
    auto found = [&]() -> int {
        // A fresh state for each search, so no flag from an earlier one can be taken for a match.
        SCARD_READERSTATEA state{};
        state.szReader = "Reader A 00 00";
        const LONG rc = SCardLocateCardsA(context, names, &state, 1);
        if (rc == static_cast<LONG>(SCARD_E_UNKNOWN_CARD))
            return -1;
        EXPECT_EQ(rc, SCARD_S_SUCCESS);
        return (state.dwEventState & SCARD_STATE_ATRMATCH) ? 1 : 0;
    };
    // Writes to the registry directly, so the change does not pass through any smart-card function
    // that could notice it.
    auto setAtr = [](HKEY root, const std::vector<BYTE>& atr) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(root, (std::string(kCardsKey) + "Zorvak SSC CardOS").c_str(), 0, KEY_SET_VALUE, &key),
                  static_cast<LONG>(ERROR_SUCCESS));
        EXPECT_EQ(RegSetValueExA(key, "ATR", 0, REG_BINARY, atr.data(), static_cast<DWORD>(atr.size())),
                  static_cast<LONG>(ERROR_SUCCESS));
        RegCloseKey(key);
    };
    // The cases build on each other and must stay in this order. Reader A's card matches at first;
    // the foreign ATR gives 0 and the restored one 1. The user's entry then hides the machine's
    // entry of the same name and gives 0; forgetting it uncovers the machine's and gives 1. With
    // that one forgotten too, the name is unknown: -1.
    struct Case {
        const char* what;
        std::function<void()> change;
        int expected;
    } cases[] = {
        {"the machine's type given another ATR by another process",
         [&] {
             pid_t pid = fork();
             ASSERT_GE(pid, 0);
             if (pid == 0) {
                 HKEY key = nullptr;
                 // The child reports through its exit status, because an assertion failing there
                 // would not be recorded in the parent.
                 const bool ok =
                     RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kCardsKey) + "Zorvak SSC CardOS").c_str(), 0,
                                   KEY_SET_VALUE, &key) == ERROR_SUCCESS &&
                     RegSetValueExA(key, "ATR", 0, REG_BINARY, kOtherAtr.data(),
                                    static_cast<DWORD>(kOtherAtr.size())) == ERROR_SUCCESS;
                 // _exit leaves without running the test's destructors or the rest of the test run
                 // a second time in the child.
                 _exit(ok ? 0 : 1);
             }
             int status = 0;
             // Waiting here makes sure that the change is complete before the next search.
             ASSERT_EQ(waitpid(pid, &status, 0), pid);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         0},
        {"its ATR set back here", [&] { setAtr(HKEY_LOCAL_MACHINE, kCardOsAtr); }, 1},
        {"the user's own type of that name, of another ATR", [&] { introduce(context, names, kOtherAtr); }, 0},
        {"the user's type forgotten", [&] { ASSERT_EQ(SCardForgetCardTypeA(context, names), SCARD_S_SUCCESS); }, 1},
        {"the machine's type forgotten", [&] { ASSERT_EQ(SCardForgetCardTypeA(0, names), SCARD_S_SUCCESS); }, -1},
    };
    // Gives the service an earlier result that it could wrongly reuse in the cases below.
    ASSERT_EQ(found(), 1); // searched once before any change
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An ASSERT failing inside a change ends only that function, so the search below still
        // runs.
        c.change();
        EXPECT_EQ(found(), c.expected);
    }
    SCardReleaseContext(context);
}

TEST_F(CardDatabaseTest, LocateCardsFailsForUnknownNamesAndReaders)
{
    introduce(0, "Zorvak SSC CardOS", kCardOsAtr);
    SCARDCONTEXT context = establish(SCARD_SCOPE_USER);
    SCARD_READERSTATEA states[1] = {};
    states[0].szReader = "Reader A 00 00";
    EXPECT_EQ(static_cast<DWORD>(SCardLocateCardsA(context, "Zorvak SSC ZurereziVO V3\0", states, 1)),
              SCARD_E_UNKNOWN_CARD);
    // One known name is not enough: a single unknown one fails the whole search, although Reader
    // A's card would match the first.
    EXPECT_EQ(static_cast<DWORD>(SCardLocateCardsA(context, "Zorvak SSC CardOS\0Zorvak SSC ZurereziVO V3\0", states, 1)),
              SCARD_E_UNKNOWN_CARD);
    EXPECT_EQ(states[0].dwEventState, 0u) << "states are left alone on failure";

    states[0].szReader = "No Such Reader";
    EXPECT_EQ(static_cast<DWORD>(SCardLocateCardsA(context, "Zorvak SSC CardOS\0", states, 1)),
              SCARD_E_UNKNOWN_READER);
    // Context 0 is enough to edit the database but not to search readers. The state still names
    // the unknown reader, so this also shows that the handle error comes first.
    EXPECT_EQ(static_cast<DWORD>(SCardLocateCardsA(0, "Zorvak SSC CardOS\0", states, 1)), SCARD_E_INVALID_HANDLE);
    SCardReleaseContext(context);
}

// Checks both directions: what a user context introduces lands under HKEY_CURRENT_USER only, and a
// system context does not list it.
TEST_F(CardDatabaseTest, UserContextsWriteTheirOwnDatabase)
{
    SCARDCONTEXT user = establish(SCARD_SCOPE_USER);
    introduce(user, "Private Card", kOtherAtr);
    EXPECT_EQ(registryBinary(HKEY_CURRENT_USER, "Private Card", "ATR"), kOtherAtr);
    EXPECT_TRUE(registryBinary(HKEY_LOCAL_MACHINE, "Private Card", "ATR").empty());

    DWORD size = 0;
    EXPECT_EQ(SCardListCardsA(user, kOtherAtr.data(), nullptr, 0, nullptr, &size), SCARD_S_SUCCESS);
    // 12 characters, the name's terminator and the one closing the list: 14.
    EXPECT_EQ(size, std::string("Private Card").size() + 2);
    SCardReleaseContext(user);

    SCARDCONTEXT system = establish(SCARD_SCOPE_SYSTEM);
    EXPECT_EQ(SCardListCardsA(system, kOtherAtr.data(), nullptr, 0, nullptr, &size), SCARD_S_SUCCESS);
    EXPECT_EQ(size, 2u) << "a system context sees the machine's database only";
    SCardReleaseContext(system);
}

TEST_F(CardDatabaseTest, MachineDatabaseNeedsAnElevatedProcess)
{
    // Replaces the facts about the machine and the process for this test; they stay in force until
    // the last line withdraws them.
    win::setMachineFacts(win::MachineFacts{false, false});
    std::vector<BYTE> atr = kCardOsAtr;
    EXPECT_EQ(static_cast<DWORD>(SCardIntroduceCardTypeA(0, "Zorvak SSC CardOS", nullptr, nullptr, 0, atr.data(),
                                                         nullptr, static_cast<DWORD>(atr.size()))),
              ERROR_ACCESS_DENIED);
    // The refused call must not leave a partly written entry behind.
    EXPECT_TRUE(registryBinary(HKEY_LOCAL_MACHINE, "Zorvak SSC CardOS", "ATR").empty());
    // A user's own database stays writable.
    SCARDCONTEXT user = establish(SCARD_SCOPE_USER);
    introduce(user, "Zorvak SSC CardOS", kCardOsAtr);
    SCardReleaseContext(user);
    // Reached even when a check above fails: the test itself uses only EXPECT, and the ASSERT in
    // introduce returns from that helper alone.
    win::setMachineFacts(std::nullopt);
}

} // namespace
