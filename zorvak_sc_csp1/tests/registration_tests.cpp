// DllRegisterServer and DllUnregisterServer.
#include "provider_fixture.h"

#include "win/errors.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/winscard.h"

using namespace win;
using namespace csp_test;

namespace {

// Registration is expected to tie each of these card types to our provider, and unregistration to
// undo it.
const char* const kCardNames[] = {"Zorvak SAMOS", "Zorvak SSC CardOS", "Zorvak SSC CardOS 68K", "Zorvak CardOS V5.3"};

// Built on the bare machine rather than ProviderTest, whose SetUp already registers the provider;
// these tests need to start without it.
class RegistrationTest : public win::testing::MachineTest {};

std::string providerKey()
{
    return providerKeyPath(kProviderName);
}

// Returns false when the key or the value is missing. Without the key, `out` keeps its old
// content.
bool readString(const std::string& keyPath, const char* value, std::string& out)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char buffer[1024] = {};
    // One byte of the zeroed buffer is held back, so text stored without a null still ends
    // properly. A value over 1023 bytes doesn't fit and counts as a failed read.
    DWORD size = sizeof buffer - 1;
    bool ok = RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    out = buffer;
    return ok;
}

// The value's type isn't checked, only that it fits the four bytes of a DWORD. When the key is
// missing, `out` keeps what the caller put there.
bool readDword(const std::string& keyPath, const char* value, DWORD& out)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = sizeof out;
    bool ok = RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(&out), &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

TEST_F(RegistrationTest, RegistersProviderAndCardTypes)
{
    ASSERT_EQ(callRegistration("DllRegisterServer"), S_OK);
    std::string image;
    ASSERT_TRUE(readString(providerKey(), "Image Path", image));
    EXPECT_EQ(hostPath(image), std::filesystem::path(ZORVAK_CSP_PATH));
    DWORD type = 0;
    // Starts at 1 because 0 is expected below, so a read that never touched it can't pass.
    DWORD sigInFile = 1;
    EXPECT_TRUE(readDword(providerKey(), "Type", type));
    EXPECT_EQ(type, PROV_RSA_FULL);
    EXPECT_TRUE(readDword(providerKey(), "SigInFile", sigInFile));
    EXPECT_EQ(sigInFile, 0u);
    for (const char* card : kCardNames) {
        char provider[128] = {};
        // The call takes the buffer size in and writes the length out, so it is set again for each
        // card.
        DWORD size = sizeof provider;
        EXPECT_EQ(SCardGetCardTypeProviderNameA(0, card, SCARD_PROVIDER_CSP, provider, &size), SCARD_S_SUCCESS)
            << card;
        EXPECT_STREQ(provider, kProviderName);
    }

    // A second registration finds it all in place; a moved library gets its new path.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, providerKey().c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // Stands for the path of a library that has since moved. The next registration must overwrite
    // it although the provider's key already exists.
    const char stale[] = "C:\\Old\\zorvak_sc_csp1.dll";
    RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(stale), sizeof stale);
    RegCloseKey(key);
    ASSERT_EQ(callRegistration("DllRegisterServer"), S_OK);
    ASSERT_TRUE(readString(providerKey(), "Image Path", image));
    EXPECT_EQ(hostPath(image), std::filesystem::path(ZORVAK_CSP_PATH));

    ASSERT_EQ(callRegistration("DllUnregisterServer"), S_OK);
    // Passes whether unregistration removed the whole key or only this value.
    EXPECT_FALSE(readString(providerKey(), "Image Path", image));
    for (const char* card : kCardNames) {
        char provider[128] = {};
        DWORD size = sizeof provider;
        EXPECT_NE(SCardGetCardTypeProviderNameA(0, card, SCARD_PROVIDER_CSP, provider, &size), SCARD_S_SUCCESS);
    }
}

TEST_F(RegistrationTest, CardTypesWithoutProviderAreCompleted)
{
    // The card types exist, but nobody named their provider.
    const BYTE atr[] = {0x3B, 0xB0, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73, 0xF2};
    const BYTE mask[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The null provider and empty interface list leave the card type without a provider. ATR and
    // mask share one length, so both arrays must stay at nine bytes; a mask of all FF compares
    // each bit.
    ASSERT_EQ(SCardIntroduceCardTypeA(0, "Zorvak SAMOS", nullptr, nullptr, 0, atr, mask, sizeof atr), SCARD_S_SUCCESS);
    // Registration meets a card type that already exists and still has to add the provider name to
    // it.
    ASSERT_EQ(callRegistration("DllRegisterServer"), S_OK);
    char provider[128] = {};
    DWORD size = sizeof provider;
    EXPECT_EQ(SCardGetCardTypeProviderNameA(0, "Zorvak SAMOS", SCARD_PROVIDER_CSP, provider, &size), SCARD_S_SUCCESS);
    EXPECT_STREQ(provider, kProviderName);
}

TEST_F(RegistrationTest, WithoutAdministrativeRightsNothingStays)
{
    // Removing what was never registered counts as success, not as an error.
    EXPECT_EQ(callRegistration("DllUnregisterServer"), S_OK); // never registered
    setenv("ZORVAK_ELEVATED", "0", 1);
    HRESULT result = callRegistration("DllRegisterServer");
    // Cleared right after the call, so later tests in this process don't inherit the setting.
    unsetenv("ZORVAK_ELEVATED");
    // Failure codes have the top bit set and are negative as a signed HRESULT, so any of them will
    // do here.
    EXPECT_LT(result, 0);
    std::string image;
    EXPECT_FALSE(readString(providerKey(), "Image Path", image));
}

TEST_F(RegistrationTest, ASignatureFileThatIsAFolderIsAMissingSignature)
{
    // Before Windows 2000 the signature comes from "<library>.sig" beside the library; a folder of
    // that name must fail the registration, not end the process.
    const std::filesystem::path folder = hostPath("C:\\Program Files\\Zorvak");
    // Creates the parent folder as well, which the copies below need as their destination.
    std::filesystem::create_directories(folder / "zorvak_sc_csp1.sig");
    std::filesystem::copy_file(ZORVAK_CSP_PATH, folder / "zorvak_sc_csp1.dll");
    // The platform library of the proxy authentication, which this test program does not load
    // itself, sits beside the provider as in an installation.
    std::filesystem::copy_file(WIN_SSPI_PATH, folder / std::filesystem::path(WIN_SSPI_PATH).filename());
    // Version 4.0 comes before Windows 2000, which is 5.0, and so selects the signature file. It
    // is set before the library loads, so the provider sees it from the start.
    setenv("ZORVAK_OS_VERSION", "4.0.1381", 1);
    // callRegistration() would load the library from its build path; the copy has to be loaded by
    // its own path so that the folder made above lies beside it.
    HMODULE module = LoadLibraryA("C:\\Program Files\\Zorvak\\zorvak_sc_csp1.dll");
    ASSERT_NE(module, nullptr);
    auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    const HRESULT result = registerServer();
    FreeLibrary(module);
    unsetenv("ZORVAK_OS_VERSION");
    EXPECT_EQ(result, static_cast<HRESULT>(NTE_BAD_SIGNATURE));
}

} // namespace
