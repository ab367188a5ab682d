// The provider under contention and PC/SC faults, as a bank's workstation meets them: several
// programs signing on one PIN-pad card, a card reset by another program between a connection and
// its transaction, the smart-card service killed or restarted and a reader replugged while a
// program holds its context. Every call must end, with a signature or a code the caller can act
// on; none may wait on a state nothing will change.
#include <QMessageBox>
#include <QWidget>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "win/capi.h"
#include "win/dialoghost.h"
#include "win/errors.h"
#include "win/shellexec.h"
#include "win/testing/reader_wait.h"
#include "win/testing/scard_faults.h"
#include "win/winscard.h"

extern char** environ;

using namespace win;
using namespace csp_test;

namespace {

constexpr const char* kSignerChild = "--signer-child";
constexpr int kProcesses = 4;
constexpr int kSignaturesEach = 20;

using Clock = std::chrono::steady_clock;

std::string toHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

Bytes fromHex(const std::string& text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

/// The data the signer process `process` signs in its call `call`.
Bytes signedData(int process, int call)
{
    return pattern(64, static_cast<unsigned>(process * 100 + call + 1));
}

/// One signature call of a signer process, as it reported it.
struct CallRecord {
    int process = 0;
    int call = 0;
    long long startNs = 0; // monotonic clock, shared by the processes of the machine
    long long endNs = 0;
    DWORD error = 0;
    Bytes signature;
    double ms() const { return static_cast<double>(endNs - startNs) / 1e6; }
};

/// Ends a call that never returns (the old fault): the test fails with a message instead of
/// sitting out the whole test time. A call that returns is never limited by it.
class HangBreaker {
public:
    explicit HangBreaker(const char* what, int seconds = 150)
    {
        m_thread = std::thread([this, what, seconds] {
            std::unique_lock l(m_mutex);
            if (!m_done.wait_for(l, std::chrono::seconds(seconds), [this] { return m_finished; })) {
                std::fprintf(stderr, "%s never returned\n", what);
                std::fflush(stderr);
                std::_Exit(1);
            }
        });
    }
    ~HangBreaker()
    {
        {
            std::lock_guard l(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

class Contention : public CardTest {
protected:
    void SetUp() override
    {
        CardTest::SetUp();
        // Help pages of card errors go nowhere; message boxes are left for nobody to answer.
        setShellExecuteHook([this](const ShellRequest& request) -> DWORD {
            std::lock_guard l(m_seenMutex);
            m_opened.push_back(request.file);
            return 0;
        });
        ui::setShownHook([this](QWidget* w) {
            if (qobject_cast<QMessageBox*>(w) != nullptr) {
                std::lock_guard l(m_seenMutex);
                ++m_boxes;
            }
        });
    }
    void TearDown() override
    {
        ui::setShownHook(nullptr);
        setShellExecuteHook({});
        CardTest::TearDown();
    }

    HCRYPTHASH hashOf(HCRYPTPROV prov, const Bytes& data)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) << std::hex << GetLastError();
        EXPECT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
        return hash;
    }

    /// One signature on `prov` with the PIN typed on the PIN pad: 0 when it verifies, else the
    /// call's error (or NTE_BAD_SIGNATURE for a signature that does not verify).
    DWORD signAndVerify(HCRYPTPROV prov, unsigned seed, bool typePin = true)
    {
        const Bytes data = pattern(80, seed);
        HCRYPTHASH hash = hashOf(prov, data);
        if (typePin)
            keypad("pin 123456");
        Bytes signature;
        DWORD rc = 0;
        {
            HangBreaker breaker("CryptSignHash");
            rc = signHash(hash, signature);
        }
        CryptDestroyHash(hash);
        if (rc != 0)
            return rc;
        return opensslVerifies(signature, sha256Of(data), "SHA256") ? 0 : static_cast<DWORD>(NTE_BAD_SIGNATURE);
    }

    /// How many times the PIN pad has asked for a PIN on its keypad.
    static std::size_t pinEntriesAwaited()
    {
        const std::vector<std::string> events = processWorld().events(kPinPadReader);
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), "pin-entry-awaited"));
    }

    void waitForCard()
    {
        ASSERT_TRUE(win::scard::testing::waitForReaderState(processWorld().readerName(kPinPadReader),
                                                            SCARD_STATE_PRESENT));
    }

    /// Failed-call lines of the trace that carry a success code.
    static std::vector<std::string> failuresWithSuccessCode(const std::string& trace)
    {
        std::vector<std::string> lines;
        std::istringstream in(trace);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("Failed call to") != std::string::npos &&
                line.find("ret code is 0x00000000") != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }

    std::mutex m_seenMutex;
    std::vector<std::string> m_opened;
    int m_boxes = 0;
};

// ---- several programs on one card -----------------------------------------------------------

class FourSigners : public Contention, public ::testing::WithParamInterface<int> {};

/// Starts a signer process; its pid.
pid_t startSigner(int process, const std::filesystem::path& results)
{
    std::string self = win::testing::selfExecutable().string();
    std::vector<std::string> texts = {self, kSignerChild, std::to_string(process), std::to_string(kSignaturesEach),
                                      results.string()};
    std::vector<char*> argv;
    for (std::string& t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

std::vector<CallRecord> readRecords(const std::filesystem::path& file, int process)
{
    std::vector<CallRecord> records;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        CallRecord r;
        std::string signature;
        r.process = process;
        fields >> r.call >> r.startNs >> r.endNs >> r.error >> signature;
        if (!fields.fail()) {
            r.signature = fromHex(signature);
            records.push_back(r);
        }
    }
    return records;
}

TEST_P(FourSigners, EveryCallReturnsWithASignatureThatVerifies)
{
    makeCard(1024);
    const int run = GetParam();
    // Enough entries for every signature, and some for a PIN entry that a reset cut short.
    for (int i = 0; i < kProcesses * kSignaturesEach + 20; ++i)
        keypad("pin 123456");
    const auto folder = machineRootPath() / ("signers" + std::to_string(run));
    std::filesystem::create_directories(folder);
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p)
        pids.push_back(startSigner(p, folder / ("signer" + std::to_string(p))));
    for (int p = 0; p < kProcesses; ++p) {
        ASSERT_GT(pids[p], 0);
        int status = 0;
        ASSERT_EQ(waitpid(pids[p], &status, 0), pids[p]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signer " << p << " status " << status;
    }

    std::vector<CallRecord> all;
    for (int p = 0; p < kProcesses; ++p) {
        std::vector<CallRecord> records = readRecords(folder / ("signer" + std::to_string(p)), p);
        EXPECT_EQ(records.size(), static_cast<std::size_t>(kSignaturesEach)) << "signer " << p;
        for (const CallRecord& r : records) {
            SCOPED_TRACE("signer " + std::to_string(p) + " call " + std::to_string(r.call));
            EXPECT_EQ(r.error, 0u) << std::hex << r.error;
            if (r.error == 0) {
                EXPECT_TRUE(opensslVerifies(r.signature, sha256Of(signedData(p, r.call)), "SHA256"));
            }
        }
        all.insert(all.end(), records.begin(), records.end());
    }
    ASSERT_FALSE(all.empty());

    // What each process waited: its calls' lengths, and how often one process signed several
    // times in a row while the others waited.
    std::sort(all.begin(), all.end(), [](const CallRecord& a, const CallRecord& b) { return a.endNs < b.endNs; });
    int longestStreak = 1;
    int streak = 1;
    for (std::size_t i = 1; i < all.size(); ++i) {
        streak = all[i].process == all[i - 1].process ? streak + 1 : 1;
        longestStreak = std::max(longestStreak, streak);
    }
    const auto longest = std::max_element(all.begin(), all.end(),
                                          [](const CallRecord& a, const CallRecord& b) { return a.ms() < b.ms(); });
    const double wholeRun = static_cast<double>(all.back().endNs - all.front().startNs) / 1e9;
    std::printf("run %d: %zu signatures by %d processes in %.1f s; longest call %.0f ms (signer %d, call %d); "
                "longest run of one signer's signatures in a row: %d\n",
                run, all.size(), kProcesses, wholeRun, longest->ms(), longest->process, longest->call, longestStreak);
    for (int p = 0; p < kProcesses; ++p) {
        double total = 0;
        double max = 0;
        int count = 0;
        for (const CallRecord& r : all) {
            if (r.process != p)
                continue;
            total += r.ms();
            max = std::max(max, r.ms());
            ++count;
        }
        std::printf("  signer %d: %d calls, mean %.0f ms, longest %.0f ms\n", p, count, count ? total / count : 0.0,
                    max);
    }
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(ThreeRuns, FourSigners, ::testing::Values(1, 2, 3));

// ---- a card reset by another program ----------------------------------------------------------

TEST_F(Contention, ACardResetByAnotherProgramIsReconnectedAndTheSignatureMade)
{
    // The reset answers the provider's first status or transaction call after its connection, as
    // when another program's signature ends between the two.
    makeCard(1024);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    struct Case {
        const char* name;
        win::scard::testing::Call call;
        int times;
    };
    // The dialog reads the card first for its branding (a failure there is tolerated), then
    // when the presence thread reports it, each read with a begin and, after a reset, a second.
    const Case cases[] = {
        {"status", win::scard::testing::Call::Status, 1},
        {"transaction", win::scard::testing::Call::BeginTransaction, 1},
        {"reset again after the first read's reconnect", win::scard::testing::Call::BeginTransaction, 3},
        // both reads fail: the dialog reads the card again a moment later
        {"reset again after both reconnects", win::scard::testing::Call::BeginTransaction, 4},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearTrace();
        {
            win::scard::testing::ScopedFaults faults;
            faults.fail(c.call, static_cast<win::scard::NativeResult>(SCARD_W_RESET_CARD), c.times);
            EXPECT_EQ(signAndVerify(prov, seed++), 0u);
            EXPECT_GE(faults.calls(win::scard::testing::Call::Reconnect), 1);
        }
        const bool readAtOnce = readTrace().find("Unable to read data on card") == std::string::npos;
        EXPECT_EQ(readAtOnce, c.times < 4);
    }
}

// ---- the smart-card service and the readers ---------------------------------------------------

TEST_F(Contention, TheContextHeldSignsAfterTheServiceRestartsOrTheReaderIsReplugged)
{
    makeCard(1024);
    struct Case {
        const char* name;
        std::function<void()> fault;
    };
    const Case cases[] = {
        {"service killed and started again",
         [] {
             processWorld().stopService(true);
             processWorld().startService();
         }},
        {"service stopped and started again",
         [] {
             processWorld().stopService(false);
             processWorld().startService();
         }},
        {"reader unplugged and plugged in again",
         [] {
             processWorld().plugReader(kPinPadReader, false);
             processWorld().plugReader(kPinPadReader, true);
         }},
    };
    unsigned seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HCRYPTPROV held = acquireCard();
        ASSERT_NE(held, 0u);
        ASSERT_EQ(signAndVerify(held, seed++), 0u);
        c.fault();
        waitForCard();
        EXPECT_EQ(signAndVerify(held, seed++), 0u) << "on the context held through the fault";
        HCRYPTPROV fresh = acquireCard();
        ASSERT_NE(fresh, 0u);
        EXPECT_EQ(signAndVerify(fresh, seed++), 0u) << "on a new context";
    }
    EXPECT_TRUE(failuresWithSuccessCode(readTrace()).empty());
}

TEST_F(Contention, ACallDuringWhichTheServiceDiesEndsWithAClearCode)
{
    // The service is killed while the PIN dialog waits for the PIN on the PIN pad, and stays
    // down a while: nobody is at the screen to close a box, and no card event will come.
    makeCard(1024);
    HCRYPTPROV held = acquireCard();
    ASSERT_NE(held, 0u);
    ASSERT_EQ(signAndVerify(held, 30), 0u);
    clearTrace();

    const Bytes data = pattern(80, 31);
    HCRYPTHASH hash = hashOf(held, data);
    const std::size_t askedBefore = pinEntriesAwaited();
    std::future<DWORD> call = std::async(std::launch::async, [hash] {
        Bytes signature;
        return signHash(hash, signature);
    });
    // The call has reached the card: the PIN pad asks for the PIN, which nobody types.
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (pinEntriesAwaited() == askedBefore && Clock::now() < limit &&
           call.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    ASSERT_GT(pinEntriesAwaited(), askedBefore) << "the PIN pad never asked for the PIN\n" << readTrace();
    processWorld().stopService(true);
    // However long the service stays down, the call must end; this bound only keeps a call that
    // never returns from holding the test until its time-out.
    if (call.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "CryptSignHash did not return within 120 s of the service's death\n" << readTrace();
        std::fflush(stdout);
        std::_Exit(1);
    }
    // The PIN pad's failure ends the dialog as a failure, not as a cancellation.
    EXPECT_EQ(call.get(), static_cast<DWORD>(NTE_BAD_KEYSET));
    // The dialog's presence thread saw the service gone; no failure is traced with a success code.
    const std::string trace = readTrace();
    EXPECT_NE(trace.find("--- SCPresenceThread stopped ---"), std::string::npos) << trace;
    EXPECT_EQ(failuresWithSuccessCode(trace), std::vector<std::string>{});
    CryptDestroyHash(hash);

    processWorld().startService();
    waitForCard();
    EXPECT_EQ(signAndVerify(held, 32), 0u) << "the next call on the context held";
}

} // namespace

/// A signer process: acquires the card's container and signs `count` hashes, one line per call
/// in the results file: call, start and end (monotonic ns), error, signature in hex.
int signerChild(int argc, char** argv)
{
    if (argc < 5)
        return 100;
    const int process = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    std::ofstream out(argv[4]);
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, kCardId, kProviderName, PROV_RSA_FULL, 0))
        return 2;
    int failures = 0;
    for (int call = 0; call < count; ++call) {
        const Bytes data = signedData(process, call);
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) ||
            !CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0))
            return 3;
        Bytes signature(256, 0);
        DWORD length = 256;
        const auto start = Clock::now();
        const BOOL ok = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length);
        const auto end = Clock::now();
        const DWORD error = ok ? 0 : GetLastError();
        signature.resize(ok ? length : 0);
        out << call << ' ' << std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()
            << ' ' << std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count() << ' '
            << error << ' ' << (signature.empty() ? std::string("-") : toHex(signature)) << '\n';
        out.flush();
        failures += ok ? 0 : 1;
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(prov, 0);
    return failures == 0 ? 0 : 4;
}
