// The provider driven as outside programs drive it: two threads signing while one signature
// fails on the card, containers named by a user id, a machine without the smart-card service,
// and the lengths handed back by refused calls.
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "win/capi.h"
#include "win/dialoghost.h"
#include "win/errors.h"
#include "win/shellexec.h"

extern char** environ;

using namespace win;
using namespace csp_test;

namespace {

constexpr const char* kNoCardServiceChild = "--no-card-service-child";

class SignFaults : public CardTest {
protected:
    HCRYPTHASH hashSha256(HCRYPTPROV prov, const Bytes& data)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) << std::hex << GetLastError();
        EXPECT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
        return hash;
    }
};

TEST_F(SignFaults, TwoThreadsSigningWhileOneFailsOnTheCardAlwaysEnd)
{
    // A card that is not activated: the card work of every signature fails after the PIN.
    m_cardSpec.status = "000";
    makeCard(1024);
    constexpr int kRuns = 50;
    std::atomic<bool> dialogShown{false};
    ui::setShownHook([&dialogShown](QWidget* w) {
        if (w->objectName() == "Auth_DlgBox")
            dialogShown = true;
    });
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        HCRYPTPROV first = acquireCard();
        HCRYPTPROV second = acquireCard();
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        HCRYPTHASH firstHash = hashSha256(first, pattern(40, 1));
        HCRYPTHASH secondHash = hashSha256(second, pattern(40, 2));
        keypad("pin 123456");
        keypad("pin 123456");
        std::atomic<int> ended{0};
        DWORD firstError = 0;
        DWORD secondError = 0;
        auto signer = [&ended](HCRYPTHASH hash, DWORD* error) {
            Bytes signature;
            *error = signHash(hash, signature);
            ++ended;
        };
        dialogShown = false;
        std::thread firstThread(signer, firstHash, &firstError);
        // The second signature waits for the first one, which holds the contexts meanwhile.
        while (!dialogShown.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::thread secondThread(signer, secondHash, &secondError);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ended.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended.load() < 2) {
            // Threads that wait for each other for ever cannot be joined: end the test here.
            std::fprintf(stderr, "run %d: the two signing threads never ended (deadlock)\n", run);
            std::fflush(stderr);
            std::_Exit(1);
        }
        firstThread.join();
        secondThread.join();
        EXPECT_EQ(firstError, NTE_BAD_KEY_STATE) << std::hex << firstError;
        EXPECT_EQ(secondError, NTE_BAD_KEY_STATE) << std::hex << secondError;
        CryptDestroyHash(firstHash);
        CryptDestroyHash(secondHash);
        CryptReleaseContext(first, 0);
        CryptReleaseContext(second, 0);
        m_contexts.clear();
        if (HasFailure())
            break;
    }
    ui::setShownHook(nullptr);
}

TEST_F(SignFaults, ContainersNamedByAUserIdSignOnTheirCard)
{
    struct Case {
        const char* container;
        std::int64_t certificateSerial; // the 26-character name carries it from offset 14
    };
    const Case cases[] = {
        {"5123456789053", 0},
        {"5123456789053_200000000001", 0x200000000001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        m_container = c.container;
        m_userId = "5123456789053";
        m_certificateSerial = c.certificateSerial;
        makeCard(1024);
        HCRYPTPROV prov = acquireCard();
        ASSERT_NE(prov, 0u) << std::hex << GetLastError();
        const Bytes data = pattern(300, 5);
        HCRYPTHASH hash = hashSha256(prov, data);
        keypad("pin 123456");
        Bytes signature;
        ASSERT_EQ(signHash(hash, signature), 0u);
        EXPECT_TRUE(opensslVerifies(signature, sha256Of(data), "SHA256"));
        EXPECT_EQ(readTrace().find("WrongCard"), std::string::npos);
        CryptDestroyHash(hash);
        removeCard();
    }
}

TEST_F(SignFaults, RefusedCallsHandBackALengthOfZero)
{
    installContainerCertificate(kCardId, kCardId, "5000000000001");
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    HCRYPTHASH hash = hashSha256(prov, pattern(10));
    // The provider's own entry points, as the CryptoAPI calls them, with the front end's handles
    // of our provider: the first context and hash of the process are 1.
    auto signHash = entry<BOOL (*)(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*)>("CPSignHash");
    auto getProvParam = entry<BOOL (*)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD)>("CPGetProvParam");
    ASSERT_NE(signHash, nullptr);
    ASSERT_NE(getProvParam, nullptr);
    struct Case {
        const char* name;
        HCRYPTPROV context;
        HCRYPTHASH hash;
        bool signature; // CPSignHash, else CPGetProvParam(PP_CONTAINER)
    };
    const Case cases[] = {
        {"sign without context", 0, 1, true},
        {"sign with a context that does not exist", 77, 1, true},
        {"sign without hash", 1, 0, true},
        {"parameter without context", 0, 0, false},
        {"parameter of a context that does not exist", 77, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer(300, 0);
        DWORD length = 256;
        const BOOL ok = c.signature ? signHash(c.context, c.hash, AT_KEYEXCHANGE, nullptr, 0, buffer.data(), &length)
                                    : getProvParam(c.context, PP_CONTAINER, buffer.data(), &length, 0);
        EXPECT_FALSE(ok);
        EXPECT_EQ(length, 0u);
    }
    CryptDestroyHash(hash);
}

/// Runs this program again as a process whose smart-card service cannot be reached; its exit
/// code tells what it saw (see noCardServiceChild).
int runWithoutCardService(DWORD flags, const char* container)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "PCSCLITE_CSOCK_NAME=", 20) != 0)
            environment.emplace_back(*e);
    }
    environment.emplace_back("PCSCLITE_CSOCK_NAME=" +
                             (std::filesystem::temp_directory_path() / "no-pcscd-here" / "pcscd.comm").string());
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    return runSelf({kNoCardServiceChild, std::to_string(flags), container ? container : "-"}, envp.data());
}

class NoCardService : public ProviderTest {};

TEST_F(NoCardService, VerifyOnlyContextsWorkAndSilentOnesOpenNothing)
{
    installContainerCertificate(kCardId, kCardId, "5000000000001");
    struct Case {
        const char* name;
        DWORD flags;
        const char* container;
        int outcome; // 1 acquired and hashed, 2 refused with NTE_FAIL
        int opened;  // help pages and windows opened
    };
    const Case cases[] = {
        {"silent verify-only", CRYPT_VERIFYCONTEXT | CRYPT_SILENT, nullptr, 1, 0},
        {"verify-only", CRYPT_VERIFYCONTEXT, nullptr, 1, 0},
        {"silent container", CRYPT_SILENT, kCardId, 2, 0},
        {"container", 0, kCardId, 2, 1}, // the smart-card service's help page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runWithoutCardService(c.flags, c.container), c.outcome * 10 + c.opened);
    }
}

} // namespace

/// The process without smart-card service: acquires with the flags and container, hashes on a
/// context it got, and counts what it opened (help pages through the shell, windows).
/// Exit code: 10 × (1 acquired and hashed, 2 refused with NTE_FAIL, 8 refused otherwise, 9 the
/// hash failed) + the number opened (at most 9).
int noCardServiceChild(int argc, char** argv)
{
    if (argc < 4)
        return 100;
    const DWORD flags = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    const char* container = std::strcmp(argv[3], "-") == 0 ? nullptr : argv[3];
    std::atomic<int> opened{0};
    setShellExecuteHook([&opened](const ShellRequest&) -> DWORD {
        ++opened;
        return 0;
    });
    ui::setShownHook([&opened](QWidget*) { ++opened; });
    HCRYPTPROV prov = 0;
    int outcome = 8;
    if (CryptAcquireContextA(&prov, container, kProviderName, PROV_RSA_FULL, flags)) {
        HCRYPTHASH hash = 0;
        BYTE value[32] = {};
        DWORD length = sizeof value;
        const bool hashed = CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) &&
                            CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0) &&
                            CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0) && length == 32 &&
                            value[0] == 0xBA && value[31] == 0xAD; // SHA-256 of "abc"
        outcome = hashed ? 1 : 9;
        if (hash)
            CryptDestroyHash(hash);
        CryptReleaseContext(prov, 0);
    } else if (GetLastError() == NTE_FAIL) {
        outcome = 2;
    }
    setShellExecuteHook({});
    ui::setShownHook(nullptr);
    return outcome * 10 + std::min(opened.load(), 9);
}
