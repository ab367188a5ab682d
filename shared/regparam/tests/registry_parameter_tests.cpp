/*
 * Checks registry reads and writes through ZorvakRegistryParameter against values placed or
 * inspected with the plain registry functions, so that a fault shared by its getters and setters
 * would still show. Two tests run tables of stored bytes through the getters, with put preparing
 * the registry for each row. The others write through the setters, once with full rights and once
 * as a user without administrative rights. Rows that share a key must clear the value first, or
 * one row would answer for the next.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "win/testing/private_machine.h"
#include "zorvak/registry_parameter.h"

using namespace win;
using zorvak::ZorvakRegistryParameter;

namespace {

const char* const kKey = "Software\\Zorvak\\KRN";

struct Stored {
    DWORD type;
    std::vector<BYTE> bytes;
};

// Stores the bytes exactly as given, with no terminator added, and creates the key when needed. It
// returns void because the ASSERT macros leave the function with a plain return; a failure here
// ends put, not the calling test.
void put(HKEY root, const char* key, const char* name, const Stored& value)
{
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, name, 0, value.type, value.bytes.data(), static_cast<DWORD>(value.bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

std::vector<BYTE> bytesOf(std::string text) { return {text.begin(), text.end()}; }

class RegistryParameter : public win::testing::MachineTest {};

// One row: what is stored, and what getDWORD must return and leave in the caller's variable.
struct DwordCase {
    const char* what;
    std::optional<Stored> stored; // nullopt: the value is missing
    bool keyExists;
    bool result;
    DWORD expected;
};

TEST_F(RegistryParameter, DwordReadsAnyTypeOfAtMostFourBytesElseGivesTheDefault)
{
    // The text row holds 61 62 63 00, which read from the lowest byte up is 0x00636261. The empty
    // value counts as found, so it gives 0 and true, not the default 77.
    const DwordCase cases[] = {
        {"missing key", std::nullopt, false, false, 77},
        {"missing value", std::nullopt, true, false, 77},
        {"REG_DWORD", Stored{REG_DWORD, {0x0A, 0, 0, 0}}, true, true, 10},
        {"type not looked at", Stored{REG_NONE, bytesOf(std::string("abc", 4))}, true, true, 0x00636261},
        {"one byte", Stored{REG_BINARY, {0x2A}}, true, true, 0x2A},
        {"two bytes", Stored{REG_BINARY, {0x34, 0x12}}, true, true, 0x1234},
        {"three bytes", Stored{REG_BINARY, {0x56, 0x34, 0x12}}, true, true, 0x123456},
        {"five bytes", Stored{REG_BINARY, {1, 2, 3, 4, 5}}, true, false, 77},
        {"empty value", Stored{REG_BINARY, {}}, true, true, 0},
    };
    ZorvakRegistryParameter hklm(HKEY_LOCAL_MACHINE);
    int n = 0;
    for (const DwordCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A key of its own for each row, dword0, dword1 and so on, so no row sees a value left by
        // an earlier one.
        const std::string key = std::string(kKey) + "\\dword" + std::to_string(n++);
        // The value "other" makes the key exist while "LogLevel" stays missing, which separates
        // the missing value from the missing key.
        if (c.keyExists)
            put(HKEY_LOCAL_MACHINE, key.c_str(), "other", Stored{REG_DWORD, {1, 0, 0, 0}});
        if (c.stored)
            put(HKEY_LOCAL_MACHINE, key.c_str(), "LogLevel", *c.stored);
        // All bits set, so bytes left over from the caller would show: the one-byte row would give
        // 0xFFFFFF2A in place of 0x2A.
        DWORD out = 0xFFFFFFFF; // what the caller's variable held before
        EXPECT_EQ(hklm.getDWORD(key, "LogLevel", out, 77), c.result);
        EXPECT_EQ(out, c.expected);
        DWORD wide = 0xFFFFFFFF;
        // Widening character by character is enough here, as the key is plain ASCII.
        const WString wkey(key.begin(), key.end());
        EXPECT_EQ(hklm.getDWORD(wkey, u"LogLevel", wide, 77), c.result);
        EXPECT_EQ(wide, c.expected);
    }
}

struct StringCase {
    const char* what;
    std::optional<Stored> stored;
    const char* defaultValue;
    bool result;
    const char* expected; // "<unchanged>" keeps the caller's text
};

TEST_F(RegistryParameter, StringCutsAtTheFirstZeroAndTakesNonEmptyDefaultsForMissingValues)
{
    // Size 0 and a lone terminator differ: the first returns false and leaves the text alone, the
    // second is a found, empty text. The row with five bytes 61 62 00 63 64 stops at the zero and
    // gives "ab".
    const StringCase cases[] = {
        {"REG_SZ", Stored{REG_SZ, bytesOf(std::string("acc", 4))}, "prod", true, "acc"},
        {"missing, default given", std::nullopt, "prod", true, "prod"},
        {"missing, empty default", std::nullopt, "", false, "<unchanged>"},
        {"size 0", Stored{REG_SZ, {}}, "prod", false, "<unchanged>"},
        {"only a terminator", Stored{REG_SZ, {0}}, "prod", true, ""},
        {"no terminator stored", Stored{REG_BINARY, bytesOf("beta")}, "", true, "beta"},
        {"cut at first zero", Stored{REG_BINARY, bytesOf(std::string("ab\0cd", 5))}, "", true, "ab"},
        {"a DWORD read as text", Stored{REG_DWORD, {0x41, 0x42, 0, 0}}, "", true, "AB"},
    };
    ZorvakRegistryParameter hklm(HKEY_LOCAL_MACHINE);
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        // The rows share one key, so the value of the row before is removed. The result is not
        // checked because the value may not be there, as after a row that stored nothing.
        RegDeleteValueA(h, "system");
        RegCloseKey(h);
        if (c.stored)
            put(HKEY_LOCAL_MACHINE, kKey, "system", *c.stored);
        // A marker that no row stores, so an untouched variable can be told from an empty result.
        std::string out = "<unchanged>";
        EXPECT_EQ(hklm.getString(kKey, "system", out, c.defaultValue), c.result);
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(RegistryParameter, WritesCreateTheKeyAndStoreTypedValuesThatReadBack)
{
    ZorvakRegistryParameter hkcu(HKEY_CURRENT_USER);
    const std::string key = "Software\\Zorvak\\KRN\\GetCertificateprod\\800044906331";
    // None of the keys is made beforehand; the setter has to create the whole path.
    ASSERT_TRUE(hkcu.setString(key, "LastConnection", "20261217"));
    ASSERT_TRUE(hkcu.setDWORD(key, "Count", 0x01020304));
    ASSERT_TRUE(hkcu.setDWORD(WString(u"Software\\Zorvak\\Wide"), u"Flag", 7));

    HKEY h = nullptr;
    // Type and size are looked up with the plain functions, since the getters do not report the
    // type.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &h), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExA(h, "LastConnection", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 9u); // the text and its terminator
    ASSERT_EQ(RegQueryValueExA(h, "Count", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    RegCloseKey(h);

    std::string text;
    DWORD number = 0;
    EXPECT_TRUE(hkcu.getString(key, "LastConnection", text, ""));
    EXPECT_EQ(text, "20261217");
    EXPECT_TRUE(hkcu.getDWORD(key, "Count", number, 0));
    EXPECT_EQ(number, 0x01020304u);
    EXPECT_TRUE(hkcu.getDWORD(WString(u"Software\\Zorvak\\Wide"), u"Flag", number, 0));
    EXPECT_EQ(number, 7u);
    WString wide;
    // Text written through the narrow setter is read through the wide getter, so both must reach
    // the same key and value.
    EXPECT_TRUE(hkcu.getString(WString(u"Software\\Zorvak\\KRN\\GetCertificateprod\\800044906331"), u"LastConnection",
                               wide, u""));
    EXPECT_EQ(wide, u"20261217");
    // The HKLM object sees none of it: it holds its own root only.
    ZorvakRegistryParameter hklm(HKEY_LOCAL_MACHINE);
    // The assignment is done before the call, so out holds "x" on entry, and with an empty default
    // a missing value must leave it so.
    EXPECT_FALSE(hklm.getString(key, "LastConnection", text = "x", ""));
    EXPECT_EQ(text, "x");
}

} // namespace

namespace {

TEST_F(RegistryParameter, AUserWithoutAdministrativeRightsCannotWriteMachineValues)
{
    // Set around the writes alone. The results are kept in variables and checked after the setting
    // is removed, so the read below runs without it.
    setenv("ZORVAK_ELEVATED", "0", 1);
    ZorvakRegistryParameter hklm(HKEY_LOCAL_MACHINE), hkcu(HKEY_CURRENT_USER);
    const bool machineText = hklm.setString("Software\\Zorvak\\KRN", "system", "dev");
    const bool machineNumber = hklm.setDWORD("Software\\Zorvak\\KRN", "LogLevel", 2);
    const bool userText = hkcu.setString("Software\\Zorvak\\KRN\\ControlPanel", "Language", "NL");
    unsetenv("ZORVAK_ELEVATED");
    EXPECT_FALSE(machineText);
    EXPECT_FALSE(machineNumber);
    EXPECT_TRUE(userText);
    std::string system = "unchanged";
    // This needs "system" to be absent from HKEY_LOCAL_MACHINE when the test starts, although the
    // string test stores a value under the same key and name.
    EXPECT_TRUE(hklm.getString("Software\\Zorvak\\KRN", "system", system, "prod"));
    EXPECT_EQ(system, "prod"); // nothing was written: the default answers
}

} // namespace
