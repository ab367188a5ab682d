// Contexts of the provider through the CryptoAPI front end.
#include "provider_fixture.h"

#include "win/errors.h"

using namespace win;
using namespace csp_test;

namespace {

// Covers acquiring and releasing provider contexts, mostly through CryptoAPI's front end and once
// through the provider's own entry points. Container names are tried before and after a matching
// certificate is put in the store, which separates a malformed name (NTE_BAD_KEYSET_PARAM) from a
// well-formed one with nothing behind it (NTE_KEYSET_NOT_DEF).
class AcquisitionTest : public ProviderTest {};

TEST_F(AcquisitionTest, ContextsWithoutContainerOpenTheSoftwareProvider)
{
    // With no container named, each of these flag sets has to give a usable context, so a SHA-1
    // hash is created on it as proof.
    for (DWORD flags : {CRYPT_VERIFYCONTEXT, DWORD{0}, CRYPT_MACHINE_KEYSET, CRYPT_SILENT | CRYPT_VERIFYCONTEXT}) {
        HCRYPTPROV context = acquire(nullptr, flags);
        ASSERT_NE(context, 0u) << "flags " << std::hex << flags << " error " << GetLastError();
        // Hashing goes to the sub-provider behind the context.
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(context, CALG_SHA1, 0, 0, &hash)) << std::hex << GetLastError();
        EXPECT_EQ(hashValue(hash).size(), 20u);
        EXPECT_TRUE(CryptDestroyHash(hash));
    }
    // An empty last path component names no container; the reader part is kept.
    EXPECT_NE(acquire("\\\\.\\Reader A\\", CRYPT_VERIFYCONTEXT), 0u) << std::hex << GetLastError();
}

TEST_F(AcquisitionTest, FlagsAndContainerNamesAreChecked)
{
    // The table pairs a container name and flags with the exact error. In its well-formed names
    // the last two digits are the remainder modulo 97 of the digits before them: 4000000000 leaves
    // 39, so 400000000039 passes and 400000000038 does not. A remainder of 0 is written 97, as in
    // 400000005897.
    struct Case {
        const char* container;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {nullptr, CRYPT_NEWKEYSET, NTE_EXISTS},
        {"400000000039", CRYPT_NEWKEYSET, NTE_EXISTS},
        {nullptr, CRYPT_DELETEKEYSET, NTE_PERM},
        {nullptr, 0x80, NTE_BAD_FLAGS},
        {"400000000038", 0, NTE_BAD_KEYSET_PARAM},   // wrong check digits
        {"500000000039", 0, NTE_BAD_KEYSET_PARAM},   // 12 characters must not start with 5
        {"4000000000390", 0, NTE_BAD_KEYSET_PARAM},  // 13 characters must start with 5
        {"5123456789053_x00000000001", 0, NTE_BAD_KEYSET_PARAM},
        {"\\\\.\\Reader A\\12345", 0, NTE_BAD_KEYSET_PARAM},
        // Well-formed names without an installed certificate.
        {"400000000039", 0, NTE_KEYSET_NOT_DEF},
        {"\\\\.\\Reader A\\400000005897", CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
        {"5123456789053", 0, NTE_KEYSET_NOT_DEF},
        {"5123456789053_200000000001", 0, NTE_KEYSET_NOT_DEF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container ? c.container : "(none)");
        HCRYPTPROV context = 0;
        EXPECT_FALSE(CryptAcquireContextA(&context, c.container, kProviderName, PROV_RSA_FULL, c.flags));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << GetLastError();
    }
}

TEST_F(AcquisitionTest, ContainerWithInstalledCertificate)
{
    // The optional part after the underscore is the certificate's serial in hexadecimal:
    // 0x200000000001 is found as _200000000001, while _200000000002 is well-formed but matches
    // nothing.
    installContainerCertificate("400000000039", "400000000039", "");
    installContainerCertificate("5123456789053", "", "5123456789053");
    installContainerCertificate("5123456789053_200000000001", "", "5123456789053", 1024, 0x200000000001);
    // A certificate of another card id under the container name does not count.
    installContainerCertificate("700000000044", "400000000039", "");

    for (const char* name : {"400000000039", "\\\\.\\Zorvak Test Reader 00 00\\400000000039", "5123456789053",
                             "5123456789053_200000000001"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(acquire(name, 0), 0u) << std::hex << GetLastError();
    }
    HCRYPTPROV context = 0;
    EXPECT_FALSE(CryptAcquireContextA(&context, "700000000044", kProviderName, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
    EXPECT_FALSE(CryptAcquireContextA(&context, "5123456789053_200000000002", kProviderName, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
}

TEST_F(AcquisitionTest, ReleasedContextIsGoneAndOthersStay)
{
    HCRYPTPROV first = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    HCRYPTPROV second = acquire(nullptr, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(CryptReleaseContext(first, 0));
    // The released handle is taken out of the fixture's list by position, so no other context may
    // be acquired before the first one here.
    m_contexts.erase(m_contexts.begin());
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(second, CALG_SHA_256, 0, 0, &hash)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptDestroyHash(hash));
}

TEST_F(AcquisitionTest, ReleaseWithFlagsKeepsTheContextAndSaysWhy)
{
    // This context must be the test's first, because the entry points below are called directly
    // with the provider's own handle 1, not with CryptoAPI's handle.
    ASSERT_NE(acquire(nullptr, CRYPT_VERIFYCONTEXT), 0u);
    auto release = entry<PFN_CPReleaseContext>("CPReleaseContext");
    ASSERT_NE(release, nullptr);
    // The provider's first context is handle 1.
    EXPECT_FALSE(release(1, 1));
    EXPECT_EQ(providerLastError(), NTE_BAD_FLAGS);
    auto create = entry<PFN_CPCreateHash>("CPCreateHash");
    auto destroy = entry<PFN_CPDestroyHash>("CPDestroyHash");
    HCRYPTHASH hash = 0;
    // Creating a hash on the same handle proves that the refused release left the context working.
    EXPECT_TRUE(create(1, CALG_SHA1, 0, 0, &hash));
    EXPECT_EQ(hash, 1u);
    EXPECT_TRUE(destroy(1, hash));
}

} // namespace
