// Keys, values, names, enumeration, deletion and handles of the registry.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reg_test_util.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

namespace win::testing {
namespace {

// Checks the registry calls for keys, values, names, access rights, deletion, threads and
// transactions by comparing their return codes and stored bytes. Fixture tests start with one key
// open for all access in m_key; they mostly write through setW and read back through readW or the
// raw call when the exact error code matters. The test about separate machines builds its own
// PrivateMachine objects instead of using the fixture. In the thread and transaction tests the
// same m_key handle is also used while other threads or a RegistryTransaction are active, so the
// scopes and joins there are part of what is tested.
class RegistryTest : public MachineTest {
protected:
    void SetUp() override { create(m_key, HKEY_CURRENT_USER, u"Software\\Zorvak\\Test"); }
    Key m_key;
};

// ---- the size query and ERROR_MORE_DATA ---------------------------------------------------------------

struct SizeCase {
    const char* label;
    DWORD type;
    // Raw bytes as passed to the set call. They need not suit the type: one case stores two bytes
    // as a REG_DWORD and expects two back.
    std::string value;
};

TEST_F(RegistryTest, SizeQueryShortBufferAndExactBufferFollowTheWin32Contract)
{
    const SizeCase cases[] = {
        {"text", REG_SZ, sz(u"C:\\Logs\\")},
        {"text without terminator", REG_SZ, bytes(u"abc")},
        {"empty binary", REG_BINARY, std::string()},
        {"binary", REG_BINARY, std::string("\x00\x01\x02\xff\x00", 5)},
        {"dword", REG_DWORD, dword(0x2a)},
        {"two-byte dword", REG_DWORD, std::string("\x01\x02", 2)},
        {"qword", REG_QWORD, qword(0x1122334455667788ull)},
        {"multi", REG_MULTI_SZ, bytes(std::u16string_view(u"a\0bc\0\0", 6))},
        {"unknown type", 0x1234, std::string("xyz")},
    };
    // Each case overwrites the same value, so type and size also have to change in place, for
    // example from 18 bytes for the first text to 6 for "abc".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(setW(m_key, u"V", c.type, c.value), ERROR_SUCCESS);

        // The size starts at a number no case has, so a call that leaves it untouched is noticed,
        // even for the empty value whose right answer is 0.
        DWORD type = 0, need = 12345;
        EXPECT_EQ(RegQueryValueExW(m_key, u"V", nullptr, &type, nullptr, &need), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(need, c.value.size());

        // Asking for the type alone, with neither buffer nor size, is allowed. The reset keeps the
        // answer of the previous call from passing for this one.
        type = 0;
        EXPECT_EQ(RegQueryValueExW(m_key, u"V", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);

        // An empty value has no shorter buffer, and size() - 1 would wrap around to a huge length.
        if (!c.value.empty()) {
            std::string small(c.value.size() - 1, '\0');
            DWORD got = static_cast<DWORD>(small.size());
            EXPECT_EQ(RegQueryValueExW(m_key, u"V", nullptr, &type, reinterpret_cast<BYTE*>(small.data()), &got),
                      ERROR_MORE_DATA);
            // The short read still reports the full size, so a caller can allocate and try again.
            EXPECT_EQ(got, c.value.size());
        }

        // Eight filler bytes follow the data. For "abc" the buffer has 14 bytes, 6 are written and
        // big[6] must still be filler, which shows that this call adds no terminator, unlike
        // RegGetValue.
        std::string big(c.value.size() + 8, '\x55');
        DWORD got = static_cast<DWORD>(big.size());
        EXPECT_EQ(RegQueryValueExW(m_key, u"V", nullptr, &type, reinterpret_cast<BYTE*>(big.data()), &got),
                  ERROR_SUCCESS);
        // Stops the test on a wrong size, because got is used as an index into big below.
        ASSERT_EQ(got, c.value.size());
        EXPECT_EQ(big.substr(0, got), c.value) << "data comes back exactly as stored";
        EXPECT_EQ(big[got], '\x55') << "nothing is added after the stored bytes";
    }
}

TEST_F(RegistryTest, QueryArgumentErrors)
{
    ASSERT_EQ(setW(m_key, u"V", REG_DWORD, dword(1)), ERROR_SUCCESS);
    BYTE buffer[4];
    // A buffer without a size is refused, since the call could not know how much it may write.
    EXPECT_EQ(RegQueryValueExW(m_key, u"V", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    DWORD need = 4;
    EXPECT_EQ(RegQueryValueExW(m_key, u"Nope", nullptr, nullptr, buffer, &need), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(m_key, nullptr, nullptr, nullptr, nullptr, &need), ERROR_FILE_NOT_FOUND)
        << "a key without a default value";
    // A null pointer with a non-zero length has its own code, ERROR_NOACCESS, rather than
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegSetValueExW(m_key, u"X", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
}

// Writes with a null name, reads with both forms and deletes with the empty one, so the two must
// reach the same value in each operation.
TEST_F(RegistryTest, DefaultValueIsTheEmptyOrNullName)
{
    ASSERT_EQ(setW(m_key, nullptr, REG_SZ, sz(u"default")), ERROR_SUCCESS);
    EXPECT_EQ(readW(m_key, u""), sz(u"default"));
    EXPECT_EQ(readW(m_key, nullptr), sz(u"default"));
    EXPECT_EQ(RegDeleteValueW(m_key, u""), ERROR_SUCCESS);
    EXPECT_EQ(readW(m_key, nullptr), "<missing>");
}

// ---- names ---------------------------------------------------------------------------------------------------

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCaseAndKeepTheirCase)
{
    Key child;
    create(child, m_key, u"MixedCase\\Sub");
    ASSERT_EQ(setW(child, u"LogDir", REG_SZ, sz(u"C:\\Logs")), ERROR_SUCCESS);
    ASSERT_EQ(setW(child, u"Ünïcode", REG_DWORD, dword(7)), ERROR_SUCCESS);

    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"SOFTWARE\\zorvak\\TEST\\mixedcase\\SUB", u"LOGDIR"), sz(u"C:\\Logs"));
    // Case is ignored beyond ASCII as well: "üNÏCODE" has to find "Ünïcode".
    EXPECT_EQ(readPath(HKEY_CURRENT_USER, u"software\\ZORVAK\\test\\MIXEDCASE\\sub", u"üNÏCODE"), dword(7));

    // Writing through another case replaces the value and keeps the first spelling.
    ASSERT_EQ(setW(child, u"LOGDIR", REG_SZ, sz(u"D:\\")), ERROR_SUCCESS);
    WCHAR name[64];
    // On input the count is the buffer's room in characters, terminator included; on output it is
    // the name's length without it. It therefore has to be set again before another call.
    DWORD count = 64;
    ASSERT_EQ(RegEnumValueW(child, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(WString(name, count), u"LogDir");
    EXPECT_EQ(readW(child, u"logdir"), sz(u"D:\\"));
    count = 64;
    // The key holds two values, at indexes 0 and 1. An entry at index 2 would mean that writing
    // "LOGDIR" had added a value instead of replacing "LogDir".
    EXPECT_EQ(RegEnumValueW(child, 2, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // Opening the key in another case reports it as existing, and the stored case stays.
    Key again;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(m_key, u"MIXEDCASE", 0, nullptr, 0, KEY_READ, nullptr, again.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    count = 64;
    ASSERT_EQ(RegEnumKeyExW(m_key, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(WString(name, count), u"MixedCase");
}

TEST_F(RegistryTest, AnsiAndWideFormsConvertTextsThroughWindows1252)
{
    // Stored through W, read through A: Windows-1252 bytes, one per character.
    ASSERT_EQ(setW(m_key, u"Text", REG_SZ, sz(u"Grüße €")), ERROR_SUCCESS);
    DWORD type = 0, need = 0;
    ASSERT_EQ(RegQueryValueExA(m_key, "Text", nullptr, &type, nullptr, &need), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // Seven characters and the terminator, one byte each. The size is that of the converted text,
    // not of the 16 bytes stored.
    EXPECT_EQ(need, 8u);
    char ansi[16] = {};
    ASSERT_EQ(RegQueryValueExA(m_key, "text", nullptr, &type, reinterpret_cast<BYTE*>(ansi), &need), ERROR_SUCCESS);
    // The literal is split after \xDF because the following "e" would otherwise be read as another
    // hex digit.
    EXPECT_EQ(std::string(ansi, need), std::string("Gr\xFC\xDF" "e \x80", 8));
    char small[4];
    need = sizeof small;
    EXPECT_EQ(RegQueryValueExA(m_key, "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &need),
              ERROR_MORE_DATA);
    // The size reported for a short buffer is the converted one too, so it can be used directly
    // for the next A call.
    EXPECT_EQ(need, 8u);

    // Stored through A (without terminator), read through W as UTF-16.
    const char stored[] = "Caf\xE9";
    // The length of 4 leaves out the array's own NUL. The wide read then gives 8 bytes, so
    // converting adds no terminator either.
    ASSERT_EQ(RegSetValueExA(m_key, "Ansi", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(stored), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(readW(m_key, u"Ansi"), bytes(u"Café"));

    // The sixth byte is the NUL the compiler appends to the literal, and it serves as the
    // terminator of the whole list.
    const char multi[] = "a\xE4\0b\0";
    ASSERT_EQ(RegSetValueExA(m_key, "Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), 6),
              ERROR_SUCCESS);
    EXPECT_EQ(readW(m_key, u"Multi"), bytes(std::u16string_view(u"aä\0b\0\0", 6)));

    // A character outside Windows-1252 reads as "?"; binary data is never converted.
    ASSERT_EQ(setW(m_key, u"Greek", REG_SZ, sz(u"Ω")), ERROR_SUCCESS);
    need = sizeof ansi;
    ASSERT_EQ(RegQueryValueExA(m_key, "Greek", nullptr, nullptr, reinterpret_cast<BYTE*>(ansi), &need),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(ansi, need), std::string("?\0", 2));
    const std::string raw("\xE9\x00\xFF", 3);
    ASSERT_EQ(RegSetValueExA(m_key, "Raw", 0, REG_BINARY, data(raw), 3), ERROR_SUCCESS);
    EXPECT_EQ(readW(m_key, u"Raw"), raw);

    // Enumeration in the A form gives ANSI names and data.
    ASSERT_EQ(setW(m_key, u"Näme", REG_SZ, sz(u"x")), ERROR_SUCCESS);
    Key sub;
    create(sub, m_key, u"Schlüssel");
    char name[32];
    DWORD count = sizeof name;
    char value[32];
    need = sizeof value;
    // Values are listed in the order of their first write, so a value added earlier in this test
    // shifts this index.
    const DWORD index = 5; // after Text, Ansi, Multi, Greek, Raw
    ASSERT_EQ(RegEnumValueA(m_key, index, name, &count, nullptr, &type, reinterpret_cast<BYTE*>(value), &need),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(name, count), "N\xE4me");
    EXPECT_EQ(std::string(value, need), std::string("x\0", 2));
    count = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(m_key, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name, count), "Schl\xFCssel");
    Key byAnsi;
    // The byte 0xDC is an upper-case Ü, so the ANSI name has to be converted before case is
    // ignored for the match with "Schlüssel".
    EXPECT_EQ(RegOpenKeyExA(m_key, "SCHL\xDCSSEL", 0, KEY_READ, byAnsi.put()), ERROR_SUCCESS);
}

// ---- keys ------------------------------------------------------------------------------------------------------

TEST_F(RegistryTest, CreateMakesIntermediateKeysAndReportsTheDisposition)
{
    Key k;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(m_key, u"A\\B\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(keyExists(m_key, u"A"));
    EXPECT_TRUE(keyExists(m_key, u"A\\B"));
    // put() closes the handle from the first call before the same path is opened again, so reusing
    // k leaks nothing.
    ASSERT_EQ(RegCreateKeyExW(m_key, u"A\\B\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(RegCreateKeyExW(m_key, u"A\\B\\", 0, nullptr, 0, KEY_READ, nullptr, k.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY) << "a trailing backslash names the same key";

    Key missing;
    EXPECT_EQ(RegOpenKeyExW(m_key, u"A\\Nope", 0, KEY_READ, missing.put()), ERROR_FILE_NOT_FOUND);
    // put() has already cleared the handle, so this checks that a failed open does not store one.
    EXPECT_EQ(missing.get(), nullptr);
    // One character over the limit. The temporary string lives until the end of the full
    // expression, so its pointer stays valid during the call.
    EXPECT_EQ(RegCreateKeyExW(m_key, (WString(256, u'x')).c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                              missing.put(), nullptr),
              ERROR_INVALID_PARAMETER)
        << "key names have at most 255 characters";
}

TEST_F(RegistryTest, HandlesAreCheckedAndRespectTheirAccessRights)
{
    // A plain HKEY, because the test closes it by hand and a Key would close it once more in its
    // destructor.
    HKEY closed = nullptr;
    // A null sub-key opens the same key under a second handle. Closing that one must leave m_key
    // usable, as the writes further down require.
    ASSERT_EQ(RegOpenKeyExW(m_key, nullptr, 0, KEY_READ, &closed), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    DWORD need = 0;
    EXPECT_EQ(RegQueryValueExW(closed, u"x", nullptr, nullptr, nullptr, &need), ERROR_INVALID_HANDLE);
    // A number that no open call returned has to be refused like a closed handle.
    EXPECT_EQ(setW(reinterpret_cast<HKEY>(0x12345), u"x", REG_DWORD, dword(1)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS) << "predefined keys close without harm";

    ASSERT_EQ(setW(m_key, u"V", REG_DWORD, dword(5)), ERROR_SUCCESS);
    Key readOnly, writeOnly, noEnum;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zorvak\\Test", 0, KEY_READ, readOnly.put()),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zorvak\\Test", 0, KEY_SET_VALUE, writeOnly.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(setW(readOnly, u"V", REG_DWORD, dword(6)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(readOnly, u"V"), ERROR_ACCESS_DENIED);
    // Calls the query directly, since readW would turn the denial into "<missing>" and hide the
    // code.
    EXPECT_EQ(RegQueryValueExW(writeOnly, u"V", nullptr, nullptr, nullptr, &need), ERROR_ACCESS_DENIED);
    EXPECT_EQ(setW(writeOnly, u"V", REG_DWORD, dword(6)), ERROR_SUCCESS);
    // Rights belong to the handle, not to the key: the 6 written through one handle is visible
    // through the other, which may only read.
    EXPECT_EQ(readW(readOnly, u"V"), dword(6));

    WCHAR name[8];
    DWORD count = 8;
    // KEY_SET_VALUE does not include the right to enumerate sub-keys, so even a valid index is
    // denied.
    EXPECT_EQ(RegEnumKeyExW(writeOnly, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    Key sub;
    EXPECT_EQ(RegCreateKeyExW(readOnly, u"New", 0, nullptr, 0, KEY_READ, nullptr, sub.put(), nullptr),
              ERROR_ACCESS_DENIED)
        << "creating a sub-key needs KEY_CREATE_SUB_KEY on the parent";
    EXPECT_EQ(RegDeleteTreeW(readOnly, nullptr), ERROR_ACCESS_DENIED);
}

// ---- deletion ----------------------------------------------------------------------------------------------------

TEST_F(RegistryTest, DeleteKeyRefusesKeysWithSubKeysAndDeleteTreeRemovesEverything)
{
    // The siblings all begin with "App". The characters "[" and "]" come directly before and after
    // the backslash in character order, so a delete that selects paths by a prefix or a range with
    // slightly wrong bounds would take "App[1]" or "App]" along.
    for (const char16_t* path : {u"App\\Sub\\Leaf", u"App2", u"App[1]", u"App]", u"Apps\\X"}) {
        Key k;
        create(k, m_key, path);
        ASSERT_EQ(setW(k, u"v", REG_DWORD, dword(1)), ERROR_SUCCESS);
    }
    Key app;
    create(app, m_key, u"App");
    ASSERT_EQ(setW(app, u"top", REG_SZ, sz(u"x")), ERROR_SUCCESS);

    // Only a key without sub-keys can be deleted this way. "App\Sub" is refused here as well and
    // goes through further down, once its leaf is gone.
    EXPECT_EQ(RegDeleteKeyW(m_key, u"App"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(m_key, u"App\\Sub"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(m_key, u"App\\Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(m_key, u"APP\\SUB\\LEAF"), ERROR_SUCCESS);
    EXPECT_FALSE(keyExists(m_key, u"App\\Sub\\Leaf"));
    EXPECT_EQ(RegDeleteKeyW(m_key, u"App\\Sub"), ERROR_SUCCESS);

    // A handle to a deleted key reports it.
    Key doomed, gone;
    create(doomed, m_key, u"App\\Doomed");
    EXPECT_EQ(RegDeleteKeyW(m_key, u"App\\Doomed"), ERROR_SUCCESS);
    // The handle itself is still open, hence ERROR_KEY_DELETED and not ERROR_INVALID_HANDLE.
    EXPECT_EQ(setW(doomed, u"v", REG_DWORD, dword(1)), ERROR_KEY_DELETED);

    // RegDeleteTree without a sub-key empties the key and keeps it.
    create(gone, m_key, u"App\\Deep\\Er\\Est");
    EXPECT_EQ(RegDeleteTreeW(app, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(keyExists(m_key, u"App"));
    EXPECT_FALSE(keyExists(m_key, u"App\\Deep"));
    // Values of the emptied key go too, not just its sub-keys.
    EXPECT_EQ(readW(app, u"top"), "<missing>");

    // Builds a new subtree, because the previous call emptied the key and the next one should have
    // something to remove.
    create(gone, m_key, u"App\\Deep\\Er");
    // With a sub-key name the named key disappears together with its contents, and its case does
    // not matter. The null form above kept the key.
    EXPECT_EQ(RegDeleteTreeW(m_key, u"app"), ERROR_SUCCESS);
    EXPECT_FALSE(keyExists(m_key, u"App"));
    EXPECT_EQ(RegDeleteTreeW(m_key, u"App"), ERROR_FILE_NOT_FOUND);
    for (const char16_t* sibling : {u"App2", u"App[1]", u"App]", u"Apps\\X"}) {
        SCOPED_TRACE(wideToUtf8(sibling));
        EXPECT_EQ(readPath(m_key, sibling, u"v"), dword(1)) << "siblings sharing the prefix survive";
    }

    EXPECT_EQ(RegDeleteValueW(m_key, u"nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED) << "a hive root stays";
}

// ---- enumeration and key facts ---------------------------------------------------------------------------------

TEST_F(RegistryTest, EnumerationOrderSizesAndKeyInfo)
{
    // Created out of order on purpose of the listing below: sub-keys come back sorted by name,
    // while values keep the order in which they were written.
    for (const char16_t* name : {u"delta", u"Alpha", u"charlie", u"Bravo"}) {
        Key k;
        create(k, m_key, name);
    }
    ASSERT_EQ(setW(m_key, u"Zeta", REG_SZ, sz(u"last letter")), ERROR_SUCCESS);
    ASSERT_EQ(setW(m_key, u"Alpha", REG_DWORD, dword(1)), ERROR_SUCCESS);
    ASSERT_EQ(setW(m_key, u"LongerName", REG_BINARY, std::string(100, 'x')), ERROR_SUCCESS);

    std::vector<WString> keys;
    WCHAR name[64];
    DWORD count = 0;
    for (DWORD i = 0;; ++i) {
        // The call replaces count with the name's length, so it is reset on each pass. After
        // "Alpha" it would be 5, and "Bravo" needs room for 6.
        count = 64;
        LONG rc = RegEnumKeyExW(m_key, i, name, &count, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        // Any code other than success or the end of the list stops the test, which also keeps the
        // loop from running on forever.
        ASSERT_EQ(rc, ERROR_SUCCESS);
        keys.emplace_back(name, count);
    }
    EXPECT_EQ(keys, (std::vector<WString>{u"Alpha", u"Bravo", u"charlie", u"delta"}));

    std::vector<WString> values;
    for (DWORD i = 0;; ++i) {
        count = 64;
        LONG rc = RegEnumValueW(m_key, i, name, &count, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        values.emplace_back(name, count);
    }
    EXPECT_EQ(values, (std::vector<WString>{u"Zeta", u"Alpha", u"LongerName"})) << "values keep their order";

    count = 5; // "Alpha" needs 6 with its terminator
    EXPECT_EQ(RegEnumKeyExW(m_key, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    count = 64;
    DWORD type = 0, need = 10;
    BYTE buffer[10];
    // Index 2 is "LongerName" with 100 bytes of data. The name fits its buffer, so the error comes
    // from the 10-byte data buffer, and need then tells the full size.
    EXPECT_EQ(RegEnumValueW(m_key, 2, name, &count, nullptr, &type, buffer, &need), ERROR_MORE_DATA);
    EXPECT_EQ(need, 100u);

    DWORD subKeys = 0, maxSubKey = 0, valuesCount = 0, maxValueName = 0, maxValue = 0;
    FILETIME written{};
    // Name lengths are in characters without the terminator: 7 for "charlie" and 10 for
    // "LongerName". The largest value is counted in bytes, 100 against 24 for the text in "Zeta".
    ASSERT_EQ(RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &valuesCount,
                               &maxValueName, &maxValue, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 4u);
    EXPECT_EQ(maxSubKey, 7u);
    EXPECT_EQ(valuesCount, 3u);
    EXPECT_EQ(maxValueName, 10u);
    EXPECT_EQ(maxValue, 100u);
    EXPECT_NE(fileTimeToU64(written), 0u);
}

// ---- machines and threads ------------------------------------------------------------------------------------------

TEST(RegistryMachines, EachMachineRootHasItsOwnRegistryAndHandlesStayWithTheirMachine)
{
    PrivateMachine first;
    // Declared after its machine, so the handle is closed before the machine is destroyed. The
    // inner block keeps the same order.
    Key onFirst;
    create(onFirst, HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN");
    ASSERT_EQ(setW(onFirst, u"LogLevel", REG_DWORD, dword(1)), ERROR_SUCCESS);
    {
        PrivateMachine second;
        // While the second machine exists, HKEY_LOCAL_MACHINE leads to its registry, where the key
        // has not been created.
        EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN"));
        Key onSecond;
        create(onSecond, HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN");
        ASSERT_EQ(setW(onSecond, u"LogLevel", REG_DWORD, dword(2)), ERROR_SUCCESS);
        EXPECT_EQ(readW(onFirst, u"LogLevel"), dword(1)) << "an open handle keeps its machine";
        // Written through the old handle while the second machine is current, so it must land on
        // the first.
        ASSERT_EQ(setW(onFirst, u"Other", REG_DWORD, dword(3)), ERROR_SUCCESS);
        EXPECT_EQ(readW(onSecond, u"Other"), "<missing>");
    }
    // With the second machine gone, the predefined root leads to the first again, and both values
    // written through onFirst are there.
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", u"LogLevel"), dword(1));
    EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\KRN", u"Other"), dword(3));
}

TEST_F(RegistryTest, ThreadsShareHandlesWithoutLosingWrites)
{
    constexpr int kThreads = 8, kValues = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference. Problems are counted in an atomic and judged after the
        // join.
        threads.emplace_back([&, t] {
            Key own;
            if (RegCreateKeyExW(m_key, (u"T" + utf8ToWide(std::to_string(t))).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, own.put(), nullptr) != ERROR_SUCCESS)
                ++failures;
            for (int i = 0; i < kValues; ++i) {
                // Names are unique across threads: thread 3 at step 17 writes "t3_17", with 3017
                // in the shared key and 17 in its own. A lost or mixed-up write therefore shows in
                // the data or in the final count.
                WString name = utf8ToWide("t" + std::to_string(t) + "_" + std::to_string(i));
                if (setW(m_key, name.c_str(), REG_DWORD, dword(static_cast<DWORD>(t * 1000 + i))) != ERROR_SUCCESS)
                    ++failures;
                if (setW(own, name.c_str(), REG_DWORD, dword(static_cast<DWORD>(i))) != ERROR_SUCCESS)
                    ++failures;
                if (readW(m_key, name.c_str()) != dword(static_cast<DWORD>(t * 1000 + i)))
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    DWORD values = 0, subKeys = 0;
    ASSERT_EQ(RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // 8 threads with 50 values each make 400. Only values directly in m_key count, not those in
    // the threads' own sub-keys.
    EXPECT_EQ(values, static_cast<DWORD>(kThreads * kValues));
    EXPECT_EQ(subKeys, static_cast<DWORD>(kThreads));
}

// ---- transactions ------------------------------------------------------------------------------

TEST_F(RegistryTest, TransactionAppliesInFullOnCommitAndNotAtAllOtherwise)
{
    for (bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "committed" : "dropped");
        // The result is not checked, because the key need not exist.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Txn");
        // Written before the transaction begins, so there is a known state to fall back to.
        ASSERT_EQ(setW(m_key, u"Before", REG_SZ, sz(u"old")), ERROR_SUCCESS);
        {
            // Leaving this block without commit() drops the work. The keys are declared after txn
            // and so are closed before it ends.
            RegistryTransaction txn;
            ASSERT_EQ(txn.status(), ERROR_SUCCESS);
            Key k, parent;
            create(k, HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Txn\\Child");
            ASSERT_EQ(setW(k, u"V", REG_DWORD, dword(1)), ERROR_SUCCESS);
            ASSERT_EQ(setW(m_key, u"Before", REG_SZ, sz(u"new")), ERROR_SUCCESS);
            // A call that fails inside changes nothing and leaves the rest of the work alone.
            create(parent, HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Txn");
            // Refused because "Child" exists. The checks after the block show that this error does
            // not spoil a later commit.
            EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Txn"), ERROR_ACCESS_DENIED);
            // The transaction's own thread sees its work.
            EXPECT_EQ(readPath(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Txn\\Child", u"V"), dword(1));
            if (committed) {
                EXPECT_EQ(txn.commit(), ERROR_SUCCESS);
            }
        }
        // The new key is under HKEY_LOCAL_MACHINE and the changed value under HKEY_CURRENT_USER,
        // so one transaction has to cover both roots.
        EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, u"Software\\Zorvak\\Txn\\Child"), committed);
        EXPECT_EQ(readW(m_key, u"Before"), sz(committed ? u"new" : u"old"));
    }
}

TEST_F(RegistryTest, OtherThreadsWriteAfterTheTransactionEnds)
{
    std::atomic<bool> written{false};
    // Declared outside the block so that it can be joined after the transaction has ended. Joining
    // inside would deadlock: the writer waits for the transaction, and the transaction would wait
    // for the writer.
    std::thread writer;
    {
        RegistryTransaction txn;
        ASSERT_EQ(txn.status(), ERROR_SUCCESS);
        ASSERT_EQ(setW(m_key, u"Mine", REG_SZ, sz(u"dropped")), ERROR_SUCCESS);
        writer = std::thread([&] {
            Key k;
            create(k, HKEY_CURRENT_USER, u"Software\\Zorvak\\Other");
            // Set only once create() has returned, so it stays false for as long as the write is
            // held back.
            written = true;
        });
        // Gives the writer time to start and reach its call. Without the pause, the flag could be
        // false merely because the thread had not run yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(written.load()) << "another thread wrote inside the transaction";
    }
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"Software\\Zorvak\\Other")) << "not lost with the rollback";
    // No commit was made, so the transaction's own value is gone although the other thread's key
    // remains.
    EXPECT_EQ(readW(m_key, u"Mine"), "<missing>");
}

} // namespace
} // namespace win::testing
