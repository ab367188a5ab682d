/*
 * Exercises the CryptoAPI front end against a fake provider library registered under two names,
 * checking what reaches the provider and which last-error code comes back. The fixture registers
 * both names but sets no default provider, a state the default-provider and failure tests start
 * from. Most expectations read something back through the context, using provider parameters that
 * the fake library answers, so an argument is traced from caller to provider. The later tests
 * cover the life of handles: which context an object belongs to, and when a release makes it
 * invalid.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win/capi.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "win/text.h"

using namespace win;

namespace {

constexpr const char* kFake = "Zorvak Test Provider";
// Registered with the same library and type as kFake, so a test that tells the two apart proves
// that the name itself reached the provider.
constexpr const char* kOtherFake = "Zorvak Other Test Provider";
constexpr DWORD kFakeType = 900;

// Both registrations are made with ASSERT, so a failed one ends the test before its body runs.
// Tests that need a default provider add it themselves with registerProviderType or
// CryptSetProviderExA.
class FrontEndTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(registerProvider(kFake, FAKE_PROVIDER_PATH, kFakeType), 0);
        ASSERT_EQ(registerProvider(kOtherFake, FAKE_PROVIDER_PATH, kFakeType), 0);
    }

    // Asks for the size first, then for the bytes. The provider's size counts the terminating NUL,
    // so the result is cut by one: kFake comes back as 21 bytes and becomes a 20-character string.
    // A size of 0 gives an empty string instead of wrapping around.
    static std::string text(HCRYPTPROV prov, DWORD param)
    {
        DWORD size = 0;
        EXPECT_TRUE(CryptGetProvParam(prov, param, nullptr, &size, 0)) << std::hex << GetLastError();
        std::string out(size, '\0');
        EXPECT_TRUE(CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(out.data()), &size, 0));
        out.resize(size ? size - 1 : 0);
        return out;
    }

    // T must have the size the provider writes for this parameter. The value starts zeroed, so a
    // failed query, which EXPECT records without stopping the test, returns zero and not stray
    // memory.
    template <class T>
    static T value(HCRYPTPROV prov, DWORD param)
    {
        T v{};
        DWORD size = sizeof v;
        EXPECT_TRUE(CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(&v), &size, 0)) << std::hex << GetLastError();
        return v;
    }
};

TEST_F(FrontEndTest, HandsTheProviderItsNameTypeAndContainer)
{
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "\\\\.\\Reader A\\400000000039", kFake, kFakeType, 0))
        << std::hex << GetLastError();
    EXPECT_EQ(text(prov, PP_NAME), kFake);
    EXPECT_EQ(text(prov, PP_CONTAINER), "\\\\.\\Reader A\\400000000039");
    EXPECT_EQ(value<DWORD>(prov, PP_PROVTYPE), kFakeType);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));

    // The wide call must narrow the container to the ANSI code page before the provider sees it:
    // U+00E9 arrives as the single byte E9, where UTF-8 would give two bytes.
    WString container = u"Caf\u00e9";
    ASSERT_TRUE(CryptAcquireContextW(&prov, container.c_str(), ansiToWide(kOtherFake).c_str(), kFakeType, 0));
    EXPECT_EQ(text(prov, PP_NAME), kOtherFake);
    EXPECT_EQ(text(prov, PP_CONTAINER), "Caf\xe9");
    EXPECT_TRUE(CryptReleaseContext(prov, 0));

    // With no container named, the provider is expected to report "(null)", which differs from
    // what an empty name would show.
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, kFake, kFakeType, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(text(prov, PP_CONTAINER), "(null)");
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(FrontEndTest, AcquisitionFailures)
{
    // Builds a registration by hand that has a Type value and no library path, a state
    // registerProvider would not leave.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, providerKeyPath("Half Registered").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD type = kFakeType;
    RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<BYTE*>(&type), 4);
    RegCloseKey(key);
    ASSERT_EQ(registerProvider("Missing Library", "C:\\Windows\\System32\\nothere.dll", kFakeType), 0);
    ASSERT_EQ(registerProvider("Not A Provider", NOT_A_PROVIDER_PATH, kFakeType), 0);

    // The rows fail at successive stages: unknown name, type that differs from the registered 900,
    // type with no default, incomplete entry, library that does not load, library without the
    // entry points, and finally a refusal by the provider.
    struct Case {
        const char* container;
        const char* provider;
        DWORD type;
        DWORD error;
    } cases[] = {
        {nullptr, "Nobody's Provider", kFakeType, NTE_KEYSET_NOT_DEF},
        {nullptr, kFake, 1, NTE_PROV_TYPE_NO_MATCH},
        {nullptr, nullptr, 901, NTE_PROV_TYPE_NOT_DEF},
        {nullptr, "Half Registered", kFakeType, NTE_KEYSET_ENTRY_BAD},
        {nullptr, "Missing Library", kFakeType, NTE_PROV_DLL_NOT_FOUND},
        {nullptr, "Not A Provider", kFakeType, NTE_PROVIDER_DLL_FAIL},
        {"refuse", kFake, kFakeType, NTE_BAD_KEYSET}, // the provider's own refusal
    };
    for (const auto& c : cases) {
        // A non-zero start value shows that a failed acquisition resets the handle to 0. The last
        // error is cleared as well, so a code left by the previous row cannot satisfy the check.
        HCRYPTPROV prov = 12345;
        SetLastError(0);
        EXPECT_FALSE(CryptAcquireContextA(&prov, c.container, c.provider, c.type, 0)) << c.provider;
        EXPECT_EQ(GetLastError(), c.error) << (c.provider ? c.provider : "(default)");
        EXPECT_EQ(prov, 0u);
    }
    // The provider and type are valid here, so the null output pointer alone causes the failure.
    EXPECT_FALSE(CryptAcquireContextA(nullptr, nullptr, kFake, kFakeType, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FrontEndTest, DefaultProvidersOfTheMachineAndTheUser)
{
    HCRYPTPROV prov = 0;
    char name[64];
    DWORD size = sizeof name;
    EXPECT_FALSE(CryptGetDefaultProviderA(kFakeType, nullptr, CRYPT_MACHINE_DEFAULT, name, &size));
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);

    // Sets the machine default; acquiring with a null provider name must now resolve to kFake.
    ASSERT_EQ(registerProviderType(kFakeType, kFake, "Test Type"), 0);
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, kFakeType, 0)) << std::hex << GetLastError();
    EXPECT_EQ(text(prov, PP_NAME), kFake);
    CryptReleaseContext(prov, 0);

    // The user default takes precedence over the machine default, so the same acquisition now
    // opens kOtherFake.
    ASSERT_TRUE(CryptSetProviderExA(kOtherFake, kFakeType, nullptr, CRYPT_USER_DEFAULT)) << std::hex << GetLastError();
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, kFakeType, 0));
    EXPECT_EQ(text(prov, PP_NAME), kOtherFake);
    CryptReleaseContext(prov, 0);

    // Sizes are in bytes, even for the wide call: 26 characters plus the NUL make 27 * 2 = 54. The
    // 4 bytes offered next are too few and give ERROR_MORE_DATA.
    size = 0;
    ASSERT_TRUE(CryptGetDefaultProviderW(kFakeType, nullptr, CRYPT_USER_DEFAULT, nullptr, &size));
    EXPECT_EQ(size, (std::strlen(kOtherFake) + 1) * 2);
    size = 4;
    WCHAR wide[64];
    EXPECT_FALSE(CryptGetDefaultProviderW(kFakeType, nullptr, CRYPT_USER_DEFAULT, wide, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    size = sizeof name;
    ASSERT_TRUE(CryptGetDefaultProviderA(kFakeType, nullptr, CRYPT_MACHINE_DEFAULT, name, &size));
    EXPECT_STREQ(name, kFake);

    // Once the user default is deleted, a query for it falls back to the machine default, hence
    // kFake again.
    ASSERT_TRUE(CryptSetProviderExA(nullptr, kFakeType, nullptr, CRYPT_USER_DEFAULT | CRYPT_DELETE_DEFAULT));
    size = sizeof name;
    ASSERT_TRUE(CryptGetDefaultProviderA(kFakeType, nullptr, CRYPT_USER_DEFAULT, name, &size));
    EXPECT_STREQ(name, kFake);

    EXPECT_FALSE(CryptSetProviderExA("Nobody's Provider", kFakeType, nullptr, CRYPT_MACHINE_DEFAULT));
    EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
    // One of the two scope flags is required; 0 is refused.
    EXPECT_FALSE(CryptGetDefaultProviderA(kFakeType, nullptr, 0, name, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

TEST_F(FrontEndTest, EnumeratesProvidersAndTypes)
{
    ASSERT_EQ(registerProviderType(kFakeType, kFake, "Test Type"), 0);
    std::vector<std::string> names;
    // Runs until the index passes the last provider, which must be reported as ERROR_NO_MORE_ITEMS
    // and not as some other failure.
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, size = 0;
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, nullptr, &size)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        std::string name(size, '\0');
        // A buffer that is too small must fail and still report the full size, so the caller can
        // allocate and retry with the same index.
        DWORD small = 3;
        EXPECT_FALSE(CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &small));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(small, size);
        ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &size));
        EXPECT_EQ(type, kFakeType);
        // Going through c_str() drops the NUL counted in size; with it kept, the comparisons with
        // kFake below would fail.
        names.push_back(name.c_str());
    }
    // Exactly two also proves that no provider from outside the fixture shows up. Their order is
    // left open.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE((names[0] == kFake && names[1] == kOtherFake) || (names[1] == kFake && names[0] == kOtherFake));

    WCHAR wide[64];
    DWORD size = sizeof wide;
    DWORD type = 0;
    ASSERT_TRUE(CryptEnumProvidersW(0, nullptr, 0, &type, wide, &size));
    EXPECT_EQ(wideToAnsi(wide), names[0]);

    char typeName[64];
    size = sizeof typeName;
    ASSERT_TRUE(CryptEnumProviderTypesA(0, nullptr, 0, &type, typeName, &size));
    EXPECT_EQ(type, kFakeType);
    EXPECT_STREQ(typeName, "Test Type");
    size = sizeof typeName;
    EXPECT_FALSE(CryptEnumProviderTypesA(1, nullptr, 0, &type, typeName, &size));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    ASSERT_EQ(unregisterProvider(kOtherFake), 0);
    // Removing a provider that is already gone still succeeds. One provider remains, so index 1 is
    // past the end.
    ASSERT_EQ(unregisterProvider(kOtherFake), 0);
    size = sizeof typeName;
    EXPECT_FALSE(CryptEnumProvidersA(1, nullptr, 0, &type, typeName, &size));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
}

TEST_F(FrontEndTest, HandlesNameTheProvidersObjectsAndStayWithTheirContext)
{
    HCRYPTPROV a = 0, b = 0;
    ASSERT_TRUE(CryptAcquireContextA(&a, nullptr, kFake, kFakeType, 0));
    ASSERT_TRUE(CryptAcquireContextA(&b, nullptr, kOtherFake, kFakeType, 0));
    // Same library, yet two acquisitions must lead to distinct contexts inside the provider.
    EXPECT_NE(value<HCRYPTPROV>(a, 1001), value<HCRYPTPROV>(b, 1001));

    HCRYPTHASH hashA = 0, hashB = 0;
    HCRYPTKEY keyA = 0;
    ASSERT_TRUE(CryptCreateHash(a, CALG_SHA_256, 0, 0, &hashA));
    ASSERT_TRUE(CryptCreateHash(b, CALG_SHA1, 0, 0, &hashB));
    ASSERT_TRUE(CryptGenKey(a, CALG_AES_256, 0, &keyA));
    ALG_ID alg = 0;
    DWORD size = sizeof alg;
    ASSERT_TRUE(CryptGetHashParam(hashA, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0));
    EXPECT_EQ(alg, CALG_SHA_256);
    ASSERT_TRUE(CryptGetHashParam(hashB, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0));
    EXPECT_EQ(alg, CALG_SHA1);
    ASSERT_TRUE(CryptGetKeyParam(keyA, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0));
    EXPECT_EQ(alg, CALG_AES_256);

    // A success leaves the caller's last error alone; a failure brings the provider's code.
    SetLastError(777);
    // The fake provider accepts 12 bytes and refuses 13, which gives one success and one failure
    // through the same call.
    BYTE data[13] = {};
    EXPECT_TRUE(CryptHashData(hashA, data, 12, 0));
    EXPECT_EQ(GetLastError(), 777u);
    EXPECT_FALSE(CryptHashData(hashA, data, 13, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    SetLastError(778);
    size = 4;
    // This failure leaves 778 in place: the front end must not invent a code when the call fails
    // without setting one.
    EXPECT_FALSE(CryptGetProvParam(a, 1002, data, &size, 0));
    EXPECT_EQ(GetLastError(), 778u);

    // Objects of another context are refused before any provider sees them.
    HCRYPTKEY derived = 0;
    EXPECT_FALSE(CryptDeriveKey(a, CALG_AES_128, hashB, 0, &derived));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_FALSE(CryptHashSessionKey(hashB, keyA, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    // The kind of handle is checked too: a live hash passed as a key is refused as a bad key,
    // though it belongs to a valid context.
    EXPECT_FALSE(CryptGetKeyParam(hashA, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);

    HCRYPTHASH copy = 0;
    EXPECT_FALSE(CryptDuplicateHash(hashA, nullptr, 0, &copy));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);

    // A second reference keeps the context; the last release takes its objects with it.
    ASSERT_TRUE(CryptContextAddRef(a, nullptr, 0));
    ASSERT_TRUE(CryptReleaseContext(a, 0));
    EXPECT_TRUE(CryptGetHashParam(hashA, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0));
    // A refused release must not use up a reference. The count goes from 2 to 1 above, stays 1
    // here, and reaches 0 with the next call.
    EXPECT_FALSE(CryptReleaseContext(a, 1));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    ASSERT_TRUE(CryptReleaseContext(a, 0));
    EXPECT_FALSE(CryptGetHashParam(hashA, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_FALSE(CryptDestroyKey(keyA));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(CryptGenRandom(a, 1, data));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);

    EXPECT_TRUE(CryptDestroyHash(hashB));
    EXPECT_FALSE(CryptDestroyHash(hashB));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_TRUE(CryptReleaseContext(b, 0));
}

TEST_F(FrontEndTest, SignDescriptionAndClientWindowReachTheProvider)
{
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, kFake, kFakeType, 0));
    HWND window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x1234));
    // Set with handle 0 after the context was acquired, the window must still be visible through
    // that existing context.
    ASSERT_TRUE(CryptSetProvParam(0, PP_CLIENT_HWND, reinterpret_cast<BYTE*>(&window), 0));
    EXPECT_EQ(value<HWND>(prov, 1000), window);

    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    DWORD size = 0;
    // The fake provider returns the description as its signature. Four characters and a NUL as
    // UTF-16 take 10 bytes, so this shows the ANSI text was widened on its way.
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, "Caf\xe9", 0, nullptr, &size));
    EXPECT_EQ(size, 10u);
    WCHAR description[5];
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, "Caf\xe9", 0, reinterpret_cast<BYTE*>(description), &size));
    EXPECT_EQ(WString(description), u"Caf\u00e9");
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

} // namespace
