/*
 * Prepares the surroundings the provider's tests run in and reads back what the provider left
 * there. One card world serves the whole process, while registry settings, trace files and
 * registrations belong to the current machine. The fixture starts the world, then registers the
 * software provider and ours; contexts acquired through it are collected and released in TearDown,
 * before its own library reference goes. Readers have to be chosen before the world first starts.
 */
#include "provider_fixture.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "testbed/pki/pki.h"
#include "win/errors.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "win/testing/private_machine.h"

extern char** environ;

using namespace win;

namespace csp_test {

namespace {
// Copied into the options when processWorld() first runs, and not looked at again after that.
std::vector<testbed::world::ReaderSpec> g_worldReaders = testbed::world::defaultReaders();
}

// A call after the first processWorld() changes only the variable; the running world keeps the
// readers it started with.
void chooseWorldReaders(std::vector<testbed::world::ReaderSpec> readers)
{
    g_worldReaders = std::move(readers);
}

testbed::world::World& processWorld()
{
    // The initializer of a local static runs once, on the first call, even when threads race for
    // it. Later calls return the same world until the process ends.
    static std::unique_ptr<testbed::world::World> world = [] {
        testbed::world::Options options;
        options.readers = g_worldReaders;
        auto w = testbed::world::World::start(options);
        w->exportToProcess();
        return w;
    }();
    return *world;
}

void setTraceSettings(DWORD level)
{
    HKEY key = nullptr;
    // A fatal assertion returns from this helper only; the calling test goes on unless it checks
    // for the failure itself.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char dir[] = "C:\\Logs\\";
    // sizeof counts the terminating null, which REG_SZ data includes: 8 characters and the null
    // make 9 bytes.
    EXPECT_EQ(RegSetValueExA(key, "LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level),
              ERROR_SUCCESS);
    RegCloseKey(key);
    std::filesystem::create_directories(hostPath("C:\\Logs"));
}

std::string readTrace()
{
    std::string all;
    // With an error code the iterator doesn't throw: a missing log folder gives an empty loop, and
    // so an empty trace.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(hostPath("C:\\Logs"), ec)) {
        // A search limited to position 0 is a prefix test, so a name that has the text further in
        // is skipped.
        if (entry.path().filename().string().rfind("zorsccsp", 0) != 0)
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        // Directory order is unspecified, so with several trace files a test can't rely on which
        // one comes first.
        all += text.str();
    }
    return all;
}

void clearTrace()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(hostPath("C:\\Logs"), ec)) {
        if (entry.path().filename().string().rfind("zorsccsp", 0) == 0)
            std::filesystem::remove(entry.path(), ec);
    }
}

void setMachineText(const char* keyPath, const char* name, const std::string& value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

int runSelf(const std::vector<std::string>& arguments, char** environment)
{
    std::string self = win::testing::selfExecutable().string();
    // posix_spawn takes non-const char pointers, hence the copies. argv points into self and
    // texts, so neither may change until the spawn has returned.
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv{self.data()};
    for (std::string& a : texts)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number, so anything but 0 is a failure. Without an environment
    // the child gets the current one, including variables the test has set.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environment ? environment : environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HRESULT callRegistration(const char* exportName)
{
    HMODULE module = LoadLibraryA(ZORVAK_CSP_PATH);
    if (!module)
        return E_FAIL;
    auto function = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, exportName));
    // The call has to finish before FreeLibrary, which may unmap the code. A missing export gives
    // E_FAIL, the same as a library that won't load.
    HRESULT result = function ? function() : E_FAIL;
    FreeLibrary(module);
    return result;
}

Bytes installContainerCertificate(const std::string& container, const std::string& cardId, const std::string& userId,
                                  int bits, long serial)
{
    // The key pair is made afresh and only its certificate is stored, so the certificate doesn't
    // match a key already in the container.
    testbed::pki::Key key = testbed::pki::Key::generateRsa(bits);
    testbed::pki::CertSpec spec;
    spec.commonName = "Test holder " + container;
    if (!cardId.empty())
        spec.cardId = cardId;
    else
        spec.cardIdInSubject = false;
    if (!userId.empty())
        spec.zorInfo = testbed::pki::ZorInfo{std::string("V:K:D:1:rest"), std::string("CA000001"), userId};
    spec.serial = serial;
    Bytes der = testbed::pki::issue(spec, key).der();

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
    EXPECT_NE(store, nullptr);
    PCCERT_CONTEXT context = nullptr;
    // The returned context refers to the certificate in the store, so the property set on it below
    // stays with the stored entry.
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &context))
        << std::hex << GetLastError();
    WString wideContainer = ansiToWide(container);
    WString wideProvider = ansiToWide(kProviderName);
    // The structure holds bare pointers into the two wide strings, which must therefore live until
    // the property has been set.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wideContainer.data();
    info.pwszProvName = wideProvider.data();
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    EXPECT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        << std::hex << GetLastError();
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
    return der;
}

void ProviderTest::SetUp()
{
    processWorld();
    // When either registration fails, GoogleTest skips the test body but still runs TearDown.
    ASSERT_EQ(registerProvider(MS_ENH_RSA_AES_PROV_A, ZORSOFTCSP_PATH, PROV_RSA_AES), 0);
    ASSERT_EQ(callRegistration("DllRegisterServer"), S_OK);
}

void ProviderTest::TearDown()
{
    // Each context from acquire() is released here, so a test must not release one itself.
    for (HCRYPTPROV context : m_contexts)
        CryptReleaseContext(context, 0);
    if (m_module)
        FreeLibrary(m_module);
}

HCRYPTPROV ProviderTest::acquire(const char* container, DWORD flags)
{
    HCRYPTPROV context = 0;
    if (!CryptAcquireContextA(&context, container, kProviderName, PROV_RSA_FULL, flags))
        return 0;
    m_contexts.push_back(context);
    return context;
}

Bytes ProviderTest::hashValue(HCRYPTHASH hash)
{
    DWORD size = 0;
    // The first call, without a buffer, only asks for the length; the second fills a buffer of
    // that size.
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0)) << std::hex << GetLastError();
    Bytes value(size);
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &size, 0)) << std::hex << GetLastError();
    value.resize(size);
    return value;
}

HMODULE ProviderTest::providerModule()
{
    if (!m_module)
        m_module = LoadLibraryA(ZORVAK_CSP_PATH);
    return m_module;
}

DWORD ProviderTest::providerLastError()
{
    // A provider built with its own copy of the platform base exports its last error; one that
    // shares the program's sets the program's.
    DWORD shared = GetLastError();
    // entry() may load the library and so disturb the last error, which is why `shared` is read
    // first. The symbol is the mangled form of win::GetLastError().
    auto get = entry<DWORD (*)()>("_ZN3win12GetLastErrorEv");
    return get ? get() : shared;
}

} // namespace csp_test
