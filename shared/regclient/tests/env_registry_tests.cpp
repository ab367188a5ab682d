/*
 * Tests the registry readers that find an environment name and use it to complete other key paths.
 * The fixture writes values under the local machine key and collects log lines through a global
 * pointer, so each test can check both the return code and the exact message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "zorvak/regclient_utils.h"

using namespace win;

namespace {

// The log handler is a plain function without a context argument, so it reaches the running test's
// lines through this pointer.
std::vector<std::string>* g_lines = nullptr;
void collect(const char* text, int level)
{
    // Other levels are dropped, so the line counts and lines.back() below see level 3 messages
    // only.
    if (g_lines != nullptr && level == 3)
        g_lines->push_back(text);
}

class EnvRegistry : public win::testing::MachineTest {
protected:
    void SetUp() override { g_lines = &lines; }
    // Cleared before the fixture and its vector are destroyed, so a late message cannot reach a
    // dead object.
    void TearDown() override { g_lines = nullptr; }

    // Creates the key or opens an existing one. A failed ASSERT leaves only this helper, not the
    // calling test.
    static void setString(const char* keyPath, const char* name, const std::string& value)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value includes the terminator, hence the extra byte.
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    std::vector<std::string> lines;
};

TEST_F(EnvRegistry, ReadsTheEnvironmentNameAndTellsWhatIsMissing)
{
    char name[4] = {};
    EXPECT_EQ(GetRegEntrySystemLogged(collect, sizeof name, name), GC_ERR_REGISTRY);
    // Must hold before lines[0] is read, so a missing message ends the test instead of indexing an
    // empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Registry key Software\\Zorvak\\KRN not found.");

    // The key now exists but its value is empty, which is reported as a missing value and no
    // longer as a missing key.
    setString("Software\\Zorvak\\KRN", "system", "");
    EXPECT_EQ(GetRegEntrySystemLogged(collect, sizeof name, name), GC_ERR_REGISTRY);
    EXPECT_EQ(lines.back(), "Registry value Software\\Zorvak\\KRN\\system not found).");

    setString("Software\\Zorvak\\KRN", "system", "PROD");
    ASSERT_EQ(GetRegEntrySystemLogged(collect, sizeof name, name), 0);
    EXPECT_STREQ(name, "PRO"); // cut to the size less one
}

TEST_F(EnvRegistry, ReadsValuesUnderTheEnvironmentKey)
{
    // This name replaces %s in the paths below, so the OCSP path ends in ACC.
    setString("Software\\Zorvak\\KRN", "system", "ACC");
    setString("Software\\Zorvak\\KRN\\OCSP\\ACC", "URI", "https://ocsp.example/acc");

    char text[64] = {};
    // Goes in as the buffer's capacity and comes back as the bytes used: 24 characters and the
    // terminator make 25.
    DWORD size = sizeof text;
    ASSERT_EQ(GCGetRegString("Software\\Zorvak\\KRN\\OCSP\\%s", "URI", text, &size, collect), 0);
    EXPECT_STREQ(text, "https://ocsp.example/acc");
    EXPECT_EQ(size, 25u);

    // With a null buffer the call only reports the size needed, even though the size passed in is
    // zero.
    DWORD needed = 0;
    ASSERT_EQ(GCGetRegString("Software\\Zorvak\\KRN\\OCSP\\%s", "URI", nullptr, &needed, collect), 0);
    EXPECT_EQ(needed, 25u);

    // Eight bytes cannot hold 25, and the call logs this with the same "not found" text as a
    // missing value.
    char small[8] = {};
    size = sizeof small;
    EXPECT_EQ(GCGetRegString("Software\\Zorvak\\KRN\\OCSP\\%s", "URI", small, &size, collect), GC_ERR_REGISTRY);
    EXPECT_EQ(lines.back(), "Registry value Software\\Zorvak\\KRN\\OCSP\\ACC\\URI not found.");

    EXPECT_EQ(GetRegEntryFromEnvKey("Software\\Zorvak\\KRN\\GetCertificate\\%s", "Frequency", text, sizeof text,
                                    collect),
              GC_ERR_REGISTRY);
    EXPECT_EQ(lines.back(), "Registry key Software\\Zorvak\\KRN\\GetCertificate\\ACC not found.");

    // This reader takes its size by value, so only the text can be checked.
    char data[64] = {};
    ASSERT_EQ(GetRegEntryFromEnvKey("Software\\Zorvak\\KRN\\OCSP\\%s", "URI", data, sizeof data, collect), 0);
    EXPECT_STREQ(data, "https://ocsp.example/acc");
}

} // namespace
