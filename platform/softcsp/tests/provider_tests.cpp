/*
 * Exercises the provider's context-level behaviour: its names and types, algorithm enumeration,
 * random bytes, the flags accepted when acquiring, handle checks and registration. The tests work
 * on the fixture's context `prov` and acquire further contexts where two have to be compared or
 * kept apart. Failures are checked by their GetLastError code as well as by the return value. The
 * registration test removes the provider's names and has the library's own entry point put them
 * back.
 */
#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>

#include "soft_provider_fixture.h"

using namespace win;
using namespace softcsp_test;

namespace {

class ProviderTest : public SoftProviderTest {};

// Reads the name in two calls, the first with no buffer to learn the size. It uses EXPECT because
// an ASSERT cannot be used in a function that returns a value.
std::string provName(HCRYPTPROV prov)
{
    DWORD size = 0;
    EXPECT_TRUE(CryptGetProvParam(prov, PP_NAME, nullptr, &size, 0));
    std::string name(size, '\0');
    EXPECT_TRUE(CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(name.data()), &size, 0));
    // The reported size counts the terminating zero, which is dropped here. A size of 0 gives an
    // empty string and does not wrap around.
    name.resize(size ? size - 1 : 0);
    return name;
}

TEST_F(ProviderTest, AnswersUnderEachRegisteredName)
{
    EXPECT_EQ(provName(prov), MS_ENH_RSA_AES_PROV_A);
    struct Case {
        const char* name;
        DWORD type;
    } cases[] = {{MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES}, {MS_ENHANCED_PROV_A, PROV_RSA_FULL}};
    for (const auto& c : cases) {
        HCRYPTPROV other = 0;
        // The context must report the name and type it was acquired with, although one library
        // serves the three names.
        ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, c.name, c.type, CRYPT_VERIFYCONTEXT)) << c.name;
        EXPECT_EQ(provName(other), c.name);
        DWORD value = 0, size = sizeof value;
        ASSERT_TRUE(CryptGetProvParam(other, PP_PROVTYPE, reinterpret_cast<BYTE*>(&value), &size, 0));
        EXPECT_EQ(value, c.type);
        ASSERT_TRUE(CryptGetProvParam(other, PP_IMPTYPE, reinterpret_cast<BYTE*>(&value), &size, 0));
        EXPECT_EQ(value, CRYPT_IMPL_SOFTWARE);
        EXPECT_TRUE(CryptReleaseContext(other, 0));
    }
    // 10 bytes are too few for the name. The size returned with the error includes the terminating
    // zero, hence the + 1 below.
    BYTE small[10];
    DWORD size = sizeof small;
    EXPECT_FALSE(CryptGetProvParam(prov, PP_NAME, small, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, std::strlen(MS_ENH_RSA_AES_PROV_A) + 1);
}

TEST_F(ProviderTest, EnumeratesItsAlgorithms)
{
    std::vector<ALG_ID> algs;
    // CRYPT_FIRST starts the enumeration and CRYPT_NEXT continues it, so the position is kept
    // between calls and the flag must change after the first row.
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        PROV_ENUMALGS_EX row{};
        DWORD size = sizeof row;
        // The loop ends on the first failure, and that failure must be the regular end of the
        // list. Another error also ends the loop but fails the test.
        if (!CryptGetProvParam(prov, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&row), &size, flags)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        EXPECT_EQ(row.dwNameLen, std::strlen(row.szName) + 1);
        algs.push_back(row.aiAlgid);
        flags = CRYPT_NEXT;
    }
    for (ALG_ID alg : {CALG_SHA_256, CALG_SSL3_SHAMD5, CALG_AES_256, CALG_3DES, CALG_RSA_KEYX, CALG_RSA_SIGN})
        EXPECT_NE(std::find(algs.begin(), algs.end(), alg), algs.end()) << alg;

    // The short form of the enumeration is started with its own CRYPT_FIRST after the long one has
    // run to its end, and must begin with the same algorithm.
    PROV_ENUMALGS first{};
    DWORD size = sizeof first;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&first), &size, CRYPT_FIRST));
    EXPECT_EQ(size, sizeof(PROV_ENUMALGS));
    EXPECT_EQ(first.aiAlgid, algs.front());
}

TEST_F(ProviderTest, RandomBytes)
{
    Bytes a(64), b(64);
    ASSERT_TRUE(CryptGenRandom(prov, 64, a.data()));
    ASSERT_TRUE(CryptGenRandom(prov, 64, b.data()));
    EXPECT_NE(a, b);
    // Bytes(64) is 64 zeros, the state the buffer had before the call, so this catches a call that
    // succeeds without writing anything.
    EXPECT_NE(a, Bytes(64));
}

TEST_F(ProviderTest, OnlyVerificationContexts)
{
    HCRYPTPROV other = 0;
    // Without CRYPT_VERIFYCONTEXT the call asks for a stored key container and is refused with
    // NTE_BAD_KEYSET. Naming a container together with that flag is refused as well, but with
    // NTE_BAD_FLAGS.
    EXPECT_FALSE(CryptAcquireContextA(&other, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    EXPECT_FALSE(CryptAcquireContextA(&other, "box", MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    // The retry form some callers use.
    ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES,
                                     CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET));
    EXPECT_TRUE(CryptReleaseContext(other, 0));
}

TEST_F(ProviderTest, InvalidAndForeignHandlesFailCleanly)
{
    // There are two contexts with a hash and a key each. The handles called foreign belong to
    // `other` and are valid there, but must not be accepted together with objects of `prov`.
    HCRYPTPROV other = 0;
    ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hash = 0, foreignHash = 0;
    HCRYPTKEY key = 0, foreignKey = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CryptCreateHash(other, CALG_SHA1, 0, 0, &foreignHash));
    ASSERT_TRUE(CryptGenKey(prov, CALG_AES_128, 0, &key));
    ASSERT_TRUE(CryptGenKey(other, CALG_AES_128, 0, &foreignKey));
    BYTE data[32] = {};
    DWORD length = 16;
    HCRYPTKEY out = 0;
    HCRYPTHASH outHash = 0;

    // The calls are stored as lambdas and run in the loop below. They capture by reference, so
    // they see `length` as it is at that moment.
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"hash of no context", [&] { return CryptCreateHash(0xDEAD, CALG_SHA1, 0, 0, &outHash); }, NTE_BAD_UID},
        {"context 0", [&] { return CryptGenRandom(0, 4, data); }, NTE_BAD_UID},
        {"hash 0", [&] { return CryptHashData(0, data, 4, 0); }, NTE_BAD_HASH},
        {"key as hash", [&] { return CryptHashData(key, data, 4, 0); }, NTE_BAD_HASH},
        {"hash as key", [&] { return CryptEncrypt(hash, 0, TRUE, 0, data, &length, 32); }, NTE_BAD_KEY},
        {"context as key", [&] { return CryptDestroyKey(prov); }, NTE_BAD_KEY},
        {"foreign hash in derive", [&] { return CryptDeriveKey(prov, CALG_AES_128, foreignHash, 0, &out); },
         NTE_BAD_HASH},
        {"foreign hash in encrypt", [&] { return CryptEncrypt(key, foreignHash, TRUE, 0, data, &length, 32); },
         NTE_BAD_HASH},
        {"foreign key in export", [&] { return CryptExportKey(key, foreignKey, SIMPLEBLOB, 0, nullptr, &length); },
         NTE_BAD_KEY},
        {"foreign key in verify", [&] { return CryptVerifySignatureA(hash, data, 32, foreignKey, nullptr, 0); },
         NTE_BAD_KEY},
        {"provider refuses the algorithm", [&] { return CryptCreateHash(prov, CALG_HMAC, 0, 0, &outHash); },
         NTE_BAD_ALGID},
        {"session key as signing key", [&] { return CryptVerifySignatureA(hash, data, 32, key, nullptr, 0); },
         NTE_BAD_KEY},
    };
    for (const auto& c : cases) {
        // The error is cleared so that a code left by the case before cannot pass for this one.
        // `length` is both input and output of CryptEncrypt and is set again for the same reason.
        SetLastError(0);
        length = 16;
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    // Destroyed objects and the objects of a released context are gone.
    ASSERT_TRUE(CryptDestroyHash(hash));
    // A second destroy must fail with an error, as the handle no longer names an object.
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    // `foreignHash` and `foreignKey` were not destroyed one by one; releasing their context is
    // what ends them.
    ASSERT_TRUE(CryptReleaseContext(other, 0));
    EXPECT_FALSE(CryptHashData(foreignHash, data, 4, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_FALSE(CryptEncrypt(foreignKey, 0, TRUE, 0, data, &length, 32));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(CryptReleaseContext(other, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST_F(ProviderTest, RegistersItselfUnderItsNames)
{
    // The names are removed first, so that the entries found below come from DllRegisterServer.
    for (const char* name : {MS_ENH_RSA_AES_PROV_A, MS_ENH_RSA_AES_PROV_XP_A, MS_ENHANCED_PROV_A})
        ASSERT_EQ(unregisterProvider(name), 0);
    // RTLD_NOW resolves the library's functions at once, so an unresolved one fails here and not
    // during a later call. RTLD_LOCAL keeps its symbols out of the global scope; dlsym finds the
    // entry point through the handle.
    void* library = dlopen(ZORSOFTCSP_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    // dlsym returns an untyped address, so this type must match the exported function: no
    // parameters and an HRESULT.
    auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    EXPECT_EQ(registerServer(), S_OK);
    // `registerServer` must not be called after this. What it registered stays in place and is
    // read back below.
    dlclose(library);

    std::vector<std::string> names;
    // Providers are listed by index from 0 until the call fails.
    for (DWORD i = 0;; ++i) {
        char name[128];
        DWORD size = sizeof name, type = 0;
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, name, &size))
            break;
        names.push_back(name);
    }
    EXPECT_EQ(names.size(), 3u);
    char name[128];
    DWORD size = sizeof name;
    // DllRegisterServer sets the default of a type when the type has none, and for PROV_RSA_AES it
    // sets this name.
    ASSERT_TRUE(CryptGetDefaultProviderA(PROV_RSA_AES, nullptr, CRYPT_MACHINE_DEFAULT, name, &size));
    EXPECT_STREQ(name, MS_ENH_RSA_AES_PROV_A);

    // The default provider of the type is found without a name.
    HCRYPTPROV byType = 0;
    // With no provider name given, the type alone selects the provider. PROV_RSA_FULL leads to a
    // different name than the AES type checked above.
    ASSERT_TRUE(CryptAcquireContextA(&byType, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
    EXPECT_EQ(provName(byType), MS_ENHANCED_PROV_A);
    EXPECT_TRUE(CryptReleaseContext(byType, 0));
}

} // namespace
