// Registry helpers: reads with defaults, writes, deletion, enumeration and the machine-key probes.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel/registry_helpers.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

// Checks the registry helpers by their answers, the data they hand back and what the registry then
// holds. Many tests run a table of cases: each case prepares the state, calls a helper and
// compares. Raw registry calls in setRaw and valueExists prepare or inspect values where the
// helpers should not vouch for themselves. Tests of machine keys also set machine facts, which
// decide whether a write succeeds, is refused or is redirected, and the fixture withdraws them
// afterwards. The C function declared here makes a round trip from C.
extern "C" int cCallerRoundTrip(const char* subKey);

namespace win::testing {
namespace {

constexpr const char* kKey = "Software\\Zorvak\\HelperTest";

// A text the helpers handed out, freed with free() as a C caller would.
struct Text {
    // Passed to the helpers as &p, so a call may free and replace it; the destructor frees what it
    // holds last. Keep one Text per pointer, as a copy would free it twice.
    char* p = nullptr;
    ~Text() { std::free(p); }
    std::optional<std::string> value() const { return p ? std::optional<std::string>(p) : std::nullopt; }
};

// Stores the bytes exactly as given, without adding a terminator. A failed ASSERT_ needs this
// function to return void, and it leaves only this function, not the calling test.
void setRaw(HKEY root, const char* subKey, const char* name, DWORD type, const std::string& data)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Asks the registry directly, so a deletion is checked without the helpers. A key that cannot be
// opened counts as a missing value.
bool valueExists(HKEY root, const std::string& subKey, const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    bool found = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

class RegistryHelpersTest : public MachineTest {
protected:
    // Runs even when an ASSERT_ ended the test early, so the facts one test sets do not reach the
    // next.
    void TearDown() override { setMachineFacts(std::nullopt); }
};

struct DwordCase {
    const char* label;
    std::optional<std::pair<DWORD, std::string>> stored; // type and bytes; none: no value
    uint32_t dflt;
    int answer;
    uint32_t read;
};

TEST_F(RegistryHelpersTest, ReadDwordTakesUpToFourBytesOfAnyTypeElseTheDefault)
{
    // Byte strings carry an explicit length because they may hold NULs. The text "prod" reads as
    // 0x646f7270: p (70) is the lowest byte, d (64) the highest, and the fifth byte, its NUL, is
    // dropped.
    const DwordCase cases[] = {
        {"missing", std::nullopt, 42, 0, 42},
        {"dword", std::pair<DWORD, std::string>{REG_DWORD, std::string("\x78\x56\x34\x12", 4)}, 1, 1, 0x12345678},
        {"text: its first four bytes", std::pair<DWORD, std::string>{REG_SZ, std::string("prod", 5)}, 1, 1,
         0x646f7270},
        {"two bytes padded", std::pair<DWORD, std::string>{REG_BINARY, std::string("\x01\x02", 2)}, 9, 1, 0x0201},
        {"empty value", std::pair<DWORD, std::string>{REG_BINARY, std::string()}, 9, 1, 0},
        {"qword: the low half", std::pair<DWORD, std::string>{REG_QWORD, std::string("\x01\0\0\0\x02\0\0\0", 8)}, 9, 1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each case without the key, so no value of the previous case is read; the result
        // is ignored since the key may not exist yet.
        RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
        if (c.stored)
            setRaw(HKEY_CURRENT_USER, kKey, "V", c.stored->first, c.stored->second);
        // No case expects this number, so a helper that left *out alone would be caught.
        uint32_t out = 0xdeadbeef;
        EXPECT_EQ(ZOR_Utl_RegReadDword(HKEY_CURRENT_USER, kKey, "V", &out, c.dflt), c.answer);
        EXPECT_EQ(out, c.read);
    }
    uint32_t out = 0;
    EXPECT_EQ(ZOR_Utl_RegReadDword(HKEY_CURRENT_USER, "Software\\Nowhere", "V", &out, 5), 0);
    EXPECT_EQ(out, 5u);
}

TEST_F(RegistryHelpersTest, ReadBoolFoldsEveryNonZeroToOne)
{
    ZOR_Utl_RegWriteDword(HKEY_CURRENT_USER, kKey, "Five", 5);
    ZOR_Utl_RegWriteDword(HKEY_CURRENT_USER, kKey, "Zero", 0);
    uint32_t out = 7;
    EXPECT_EQ(ZOR_Utl_RegReadBool(HKEY_CURRENT_USER, kKey, "Five", &out, 0), 1);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(ZOR_Utl_RegReadBool(HKEY_CURRENT_USER, kKey, "Zero", &out, 1), 1);
    EXPECT_EQ(out, 0u);
    // A default of 17 is folded to 1 like a stored number, while the answer 0 still tells that
    // nothing was read.
    EXPECT_EQ(ZOR_Utl_RegReadBool(HKEY_CURRENT_USER, kKey, "Missing", &out, 17), 0);
    EXPECT_EQ(out, 1u);
}

struct StringCase {
    const char* label;
    std::optional<std::pair<DWORD, std::string>> stored;
    const char* dflt;
    int answer;
    std::optional<std::string> read;
};

TEST_F(RegistryHelpersTest, ReadStringCopiesTheValueOrTheDefaultAndFreesWhatTheArgumentHeld)
{
    const StringCase cases[] = {
        {"missing with default", std::nullopt, "prod", 0, "prod"},
        {"missing without default", std::nullopt, nullptr, 0, std::nullopt},
        {"text", std::pair<DWORD, std::string>{REG_SZ, std::string("C:\\Logs\\", 9)}, "x", 1, "C:\\Logs\\"},
        {"text stored without terminator", std::pair<DWORD, std::string>{REG_SZ, "abc"}, nullptr, 1, "abc"},
        {"empty text", std::pair<DWORD, std::string>{REG_SZ, std::string()}, "x", 1, ""},
        {"binary read as text", std::pair<DWORD, std::string>{REG_BINARY, std::string("hi\0yo", 5)}, nullptr, 1,
         "hi"},
        {"Windows-1252 text", std::pair<DWORD, std::string>{REG_SZ, std::string("caf\xe9", 5)}, nullptr, 1,
         "caf\xe9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RegDeleteTreeA(HKEY_CURRENT_USER, kKey);
        if (c.stored)
            setRaw(HKEY_CURRENT_USER, kKey, "V", c.stored->first, c.stored->second);
        Text out;
        // Must come from malloc, as strdup's copy does, because the helper frees it.
        out.p = strdup("held before: freed by the call");
        EXPECT_EQ(ZOR_Utl_RegReadString(HKEY_CURRENT_USER, kKey, "V", &out.p, c.dflt), c.answer);
        EXPECT_EQ(out.value(), c.read);
    }
}

TEST_F(RegistryHelpersTest, ViewsReadTheMachineKeysOfTheirOwnWidth)
{
    // The 32-bit view of Software\Zorvak\Views lies under Software\Wow6432Node, so these writes
    // give one path a different value in each view. Views 0 and 7 expect "64", written through the
    // process's own view.
    ASSERT_EQ(ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Views", "Which", "64"), 1);
    ASSERT_EQ(ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Zorvak\\Views", "Which", "32"), 1);
    struct {
        int view;
        const char* expected;
    } const cases[] = {{32, "32"}, {64, "64"}, {0, "64"}, {7, "64"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        Text out;
        EXPECT_EQ(ZOR_Utl_RegReadStringEx(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Views", "Which", &out.p, nullptr, c.view),
                  1);
        EXPECT_EQ(out.value(), std::optional<std::string>(c.expected));
    }
    Text name;
    ASSERT_EQ(ZOR_Utl_RegEnumValueEx(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Views", &name.p, 32), 1);
    EXPECT_EQ(name.value(), std::optional<std::string>("Which"));
    ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Zorvak\\Only32\\Child", "x", "y");
    Text child;
    EXPECT_EQ(ZOR_Utl_RegEnumSubKeyEx(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Only32", &child.p, 32), 1);
    EXPECT_EQ(child.value(), std::optional<std::string>("Child"));
    // child.p still holds "Child", which this call frees; the 64-bit view has no Only32 key, so
    // opening fails and the pointer is left null.
    EXPECT_EQ(ZOR_Utl_RegEnumSubKeyEx(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Only32", &child.p, 64), 0);
    EXPECT_EQ(child.p, nullptr);
}

TEST_F(RegistryHelpersTest, WritesCreateTheKeyAndStoreWindowsTypes)
{
    ASSERT_EQ(ZOR_Utl_RegWriteString(HKEY_CURRENT_USER, "Software\\Zorvak\\A\\B\\C", "S", "text"), 1);
    ASSERT_EQ(ZOR_Utl_RegWriteDword(HKEY_CURRENT_USER, "Software\\Zorvak\\A\\B\\C", "D", 0x01020304), 1);
    ASSERT_EQ(ZOR_Utl_RegWriteBool(HKEY_CURRENT_USER, "Software\\Zorvak\\A\\B\\C", "B", 99), 1);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Zorvak\\A\\B\\C", 0, KEY_READ, &key), ERROR_SUCCESS);
    struct {
        const char* name;
        DWORD type;
        std::string bytes;
    } const cases[] = {
        {"S", REG_SZ, std::string("text", 5)},
        {"D", REG_DWORD, std::string("\x04\x03\x02\x01", 4)},
        {"B", REG_DWORD, std::string("\x01\0\0\0", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD type = 0;
        char data[16] = {};
        DWORD size = sizeof data;
        ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::string(data, size), c.bytes);
    }
    RegCloseKey(key);
}

TEST_F(RegistryHelpersTest, DeletionAnswersTheWindowsErrorAndNeverReportsAFailureAsSuccess)
{
    ZOR_Utl_RegWriteString(HKEY_CURRENT_USER, kKey, "V", "x");
    ZOR_Utl_RegWriteString(HKEY_CURRENT_USER, std::string(kKey).append("\\Leaf").c_str(), "V", "x");
    // Writing to Tree\Sub creates Tree on the way, with the sub-key that later blocks its
    // deletion.
    ZOR_Utl_RegWriteString(HKEY_CURRENT_USER, std::string(kKey).append("\\Tree\\Sub").c_str(), "V", "x");

    EXPECT_EQ(ZOR_Utl_RegDeleteValue(HKEY_CURRENT_USER, kKey, "V"), ERROR_SUCCESS);
    EXPECT_FALSE(valueExists(HKEY_CURRENT_USER, kKey, "V"));
    EXPECT_EQ(ZOR_Utl_RegDeleteValue(HKEY_CURRENT_USER, kKey, "V"), ERROR_SUCCESS) << "already gone";
    // A missing value counts as deleted, but a missing key is reported with the error from opening
    // it.
    EXPECT_EQ(ZOR_Utl_RegDeleteValue(HKEY_CURRENT_USER, "Software\\Nowhere", "V"), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(ZOR_Utl_RegDeleteSubKey(HKEY_CURRENT_USER, kKey, "Leaf"), ERROR_SUCCESS);
    EXPECT_EQ(ZOR_Utl_RegDeleteSubKey(HKEY_CURRENT_USER, kKey, "Leaf"), ERROR_SUCCESS) << "already gone";
    EXPECT_EQ(ZOR_Utl_RegDeleteSubKey(HKEY_CURRENT_USER, kKey, "Tree"), ERROR_ACCESS_DENIED) << "it has a sub-key";
    EXPECT_TRUE(valueExists(HKEY_CURRENT_USER, std::string(kKey) + "\\Tree\\Sub", "V"));
    // Without a child name the helper refuses before opening anything, since an empty name would
    // aim the deletion at kKey itself.
    EXPECT_NE(ZOR_Utl_RegDeleteSubKey(HKEY_CURRENT_USER, kKey, ""), ERROR_SUCCESS);
    EXPECT_NE(ZOR_Utl_RegDeleteSubKey(HKEY_CURRENT_USER, kKey, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(valueExists(HKEY_CURRENT_USER, std::string(kKey) + "\\Tree\\Sub", "V"));

    // Written while machine writes are still allowed; under the facts set next, those of a user
    // without virtualization, they are refused.
    ASSERT_EQ(ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Locked", "V", "x"), 1);
    setMachineFacts(MachineFacts{false, false});
    EXPECT_EQ(ZOR_Utl_RegDeleteValue(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Locked", "V"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(valueExists(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Locked", "V"));
}

// Starts with a null name, hands each answer back and stops at the first 0. The limit of ten
// rounds keeps a position that does not move on from looping for ever, so test keys need fewer
// entries than that.
std::vector<std::string> enumerateAll(int (*next)(QEL_HKEY, const char*, char**), const char* subKey)
{
    std::vector<std::string> names;
    char* name = nullptr;
    std::vector<int> answers;
    for (int i = 0; i < 10; ++i) {
        int answer = next(HKEY_CURRENT_USER, subKey, &name);
        answers.push_back(answer);
        if (!answer) {
            EXPECT_EQ(name, nullptr);
            break;
        }
        names.emplace_back(name);
    }
    std::free(name);
    return names;
}

TEST_F(RegistryHelpersTest, EnumerationGoesOnFromThePreviousAnswerAndRestartsOnANullName)
{
    for (const char* child : {"One", "Two", "Three"})
        ZOR_Utl_RegWriteString(HKEY_CURRENT_USER, (std::string(kKey) + "\\" + child).c_str(), "V", "x");
    for (const char* value : {"a", "b"})
        ZOR_Utl_RegWriteString(HKEY_CURRENT_USER, kKey, value, "x");

    // A key with three sub-keys answers 1, 1, 1, 0; again from the start with a null name.
    auto keys = enumerateAll(ZOR_Utl_RegEnumSubKey, kKey);
    // Sub-keys are compared with a first run instead of a fixed list, so only their count and a
    // repeatable order are required.
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(enumerateAll(ZOR_Utl_RegEnumSubKey, kKey), keys);
    EXPECT_EQ(enumerateAll(ZOR_Utl_RegEnumValue, kKey), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(enumerateAll(ZOR_Utl_RegEnumValue, "Software\\Nowhere").empty());

    // Each function has its own position: a value enumeration does not move the sub-key one.
    char* key = nullptr;
    char* value = nullptr;
    ASSERT_EQ(ZOR_Utl_RegEnumSubKey(HKEY_CURRENT_USER, kKey, &key), 1);
    ASSERT_EQ(ZOR_Utl_RegEnumValue(HKEY_CURRENT_USER, kKey, &value), 1);
    // key holds the first answer, so this call goes on to the second; a position shared with the
    // value call would have skipped it.
    ASSERT_EQ(ZOR_Utl_RegEnumSubKey(HKEY_CURRENT_USER, kKey, &key), 1);
    EXPECT_EQ(std::string(key), keys[1]);
    std::free(key);
    std::free(value);
}

TEST_F(RegistryHelpersTest, ValueNamesLongerThanTheirLimitEndTheEnumeration)
{
    // Both names exceed the 255 characters of the plain form, so it fails on the first entry,
    // whichever that is. The Ex form takes up to 2,559, exactly the longer name.
    const std::string longName(300, 'n');
    const std::string longestEx(2559, 'x');
    ZOR_Utl_RegWriteString(HKEY_CURRENT_USER, kKey, longName.c_str(), "x");
    ZOR_Utl_RegWriteString(HKEY_CURRENT_USER, kKey, longestEx.c_str(), "x");
    EXPECT_TRUE(enumerateAll(ZOR_Utl_RegEnumValue, kKey).empty());

    std::vector<std::string> names;
    char* name = nullptr;
    while (ZOR_Utl_RegEnumValueEx(HKEY_CURRENT_USER, kKey, &name, 0))
        names.emplace_back(name);
    EXPECT_EQ(name, nullptr);
    ASSERT_EQ(names.size(), 2u);
    // Compares total lengths, 300 + 2559 = 2859, so the order of the two does not matter.
    EXPECT_EQ(names[0].size() + names[1].size(), longName.size() + longestEx.size());
}

struct ProbeCase {
    const char* label;
    MachineFacts facts;
    int writable;
    int virtualized;
};

TEST_F(RegistryHelpersTest, MachineWriteProbesAnswerForTheUserAndLeaveNoProbeBehind)
{
    const ProbeCase cases[] = {
        {"administrator", {true, false}, 1, 0},
        {"user with virtualization", {false, true}, 1, 1},
        {"user without virtualization", {false, false}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        setMachineFacts(c.facts);
        // A redirected write counts as writable, so the user with virtualization gets 1 from both
        // probes.
        EXPECT_EQ(ZOR_Utl_RegIsMachineKeyWritable("Software\\Zorvak\\Settings"), c.writable);
        EXPECT_EQ(ZOR_Utl_RegIsMachineWriteVirtualized(), c.virtualized);
        for (const char* key : {"Software\\Zorvak", "Software\\Zorvak\\Settings"}) {
            EXPECT_FALSE(valueExists(HKEY_LOCAL_MACHINE, key, "____dummyParam")) << key;
            EXPECT_FALSE(valueExists(HKEY_CURRENT_USER, std::string("Software\\Classes\\VirtualStore\\MACHINE\\") + key,
                                     "____dummyParam"))
                << key;
        }
    }
}

TEST_F(RegistryHelpersTest, VirtualStoreTestFindsAndOptionallyDeletesTheUsersCopy)
{
    // Set before the write, so that it lands in the user's copy instead of the machine key.
    setMachineFacts(MachineFacts{false, true});
    ASSERT_EQ(ZOR_Utl_RegWriteString(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\Settings", "LogDir", "C:\\Logs"), 1);
    // Asks for the deletion of a name that is not stored: the answer is 0 and LogDir stays, as the
    // next call shows.
    EXPECT_EQ(ZOR_Utl_RegVirtualStoreHasValue("Software\\Zorvak\\Settings", "Other", 1), 0);
    EXPECT_EQ(ZOR_Utl_RegVirtualStoreHasValue("Software\\Zorvak\\Settings", "LogDir", 0), 1);
    EXPECT_EQ(ZOR_Utl_RegVirtualStoreHasValue("Software\\Zorvak\\Settings", "LogDir", 1), 1);
    EXPECT_EQ(ZOR_Utl_RegVirtualStoreHasValue("Software\\Zorvak\\Settings", "LogDir", 0), 0);
    EXPECT_EQ(ZOR_Utl_RegVirtualStoreHasValue("Software\\Zorvak\\Missing", "LogDir", 0), 0);
}

TEST_F(RegistryHelpersTest, APlainCProgramCallsTheHelpers)
{
    // The C function compares the text and the number itself and answers 1 only when each step
    // worked.
    EXPECT_EQ(cCallerRoundTrip("Software\\Zorvak\\FromC"), 1);
}

} // namespace
} // namespace win::testing
