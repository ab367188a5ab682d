/*
 * Tests the health query the way a program would use it: the fixture loads the library at run
 * time, fetches the export by name and calls it through the pointer. The test first writes health
 * values under the registry key that the query reads, then compares return code and output for
 * stated, unstated and invalid classes.
 */
#include <gtest/gtest.h>

#include "win/errors.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "win/wscapi.h"

using namespace win;

namespace {

class SecurityCenter : public win::testing::MachineTest {
protected:
    // A failed ASSERT here keeps the test body from running, so the body can call the pointer
    // without checking it.
    void SetUp() override
    {
        module = LoadLibraryA(ZORVAK_WSCAPI);
        ASSERT_NE(module, nullptr);
        health = procAddress<WscGetSecurityProviderHealthFn>(module, "WscGetSecurityProviderHealth");
        ASSERT_NE(health, nullptr);
    }
    void TearDown() override { FreeLibrary(module); }

    // Uses the same decimal naming as the query: the service class, 0x40, is stored as "64".
    // RegCreateKeyExA opens the key when an earlier call has already made it.
    void state(DWORD provider, DWORD value)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSecurityCenterHealthKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        const std::string name = std::to_string(provider);
        ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    HMODULE module = nullptr;
    WscGetSecurityProviderHealthFn health = nullptr;
};

TEST_F(SecurityCenter, ReportsTheStatedHealthOfEachClass)
{
    state(WSC_SECURITY_PROVIDER_FIREWALL, WSC_SECURITY_PROVIDER_HEALTH_POOR);
    state(WSC_SECURITY_PROVIDER_ANTIVIRUS, WSC_SECURITY_PROVIDER_HEALTH_GOOD);
    state(WSC_SECURITY_PROVIDER_SERVICE, WSC_SECURITY_PROVIDER_HEALTH_SNOOZE);
    struct Case {
        DWORD provider;
        LONG rc;
        int health;
    } cases[] = {
        {WSC_SECURITY_PROVIDER_FIREWALL, S_OK, WSC_SECURITY_PROVIDER_HEALTH_POOR},
        {WSC_SECURITY_PROVIDER_ANTIVIRUS, S_OK, WSC_SECURITY_PROVIDER_HEALTH_GOOD},
        {WSC_SECURITY_PROVIDER_SERVICE, S_OK, WSC_SECURITY_PROVIDER_HEALTH_SNOOZE},
        {WSC_SECURITY_PROVIDER_ANTISPYWARE, S_OK, WSC_SECURITY_PROVIDER_HEALTH_NOTMONITORED}, // nothing stated
        {WSC_SECURITY_PROVIDER_FIREWALL | WSC_SECURITY_PROVIDER_ANTIVIRUS, E_INVALIDARG, -1}, // one class at a time
        {0x80, E_INVALIDARG, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        // -1 is no health value, so finding it unchanged proves that a refused call left the
        // output alone.
        auto value = static_cast<WSC_SECURITY_PROVIDER_HEALTH>(-1);
        EXPECT_EQ(health(c.provider, &value), c.rc);
        EXPECT_EQ(static_cast<int>(value), c.health);
    }
    EXPECT_EQ(health(WSC_SECURITY_PROVIDER_FIREWALL, nullptr), E_INVALIDARG);
}

} // namespace
