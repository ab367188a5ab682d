// The cost of the provider around one signature: the same card work on the same PIN path (the
// PIN entered on the scripted PIN pad, the PIN-pad VERIFY, MSE and PSO) through CryptSignHash and
// sent straight through pcsc-lite. Medians of alternating rounds and their ratio are printed; the
// PIN dialog's post-processing timer (it holds the card work back so that the user sees the
// green field) is timed as a timer of the platform's timer queue runs it, in every round, and
// taken out of the provider's time as measured, not as its nominal 500 ms. Nothing is timed in
// an assertion; a road that fails or gives another signature fails the test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "card_fixture.h"
#include "direct_apdus.h"
#include "win/capi.h"
#include "win/errors.h"
#include "win/sync.h"
#include "win/timer.h"

using namespace win;
using namespace csp_test;

namespace {

class SignBenchmark : public CardTest {};

TEST_F(SignBenchmark, ProviderSignatureAgainstDirectApdus)
{
    constexpr int kRounds = 7;
    makeCard(2048);
    // The trace at its quietest, as users run it: the provider reads the level when it is
    // loaded, which the context's acquisition does, so the level is set first.
    setTraceSettings(0);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    const Bytes data = pattern(200);

    // SHA-256 DigestInfo block for the direct road, as the provider builds it.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
    const Bytes digest = hashValue(hash);
    const Bytes prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes block(256, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[256 - 52] = 0x00;
    std::copy(prefix.begin(), prefix.end(), block.end() - 51);
    std::copy(digest.begin(), digest.end(), block.end() - 32);

    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point since) {
        return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    // The dialog's post-processing timer as the platform runs it: 500 ms, one tick, on the
    // timer thread; from its start to its tick.
    struct Tick {
        Clock::time_point at;
        HANDLE done = nullptr;
    };
    auto timerMs = [&] {
        Tick tick;
        tick.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE timer = nullptr;
        const auto start = Clock::now();
        const bool started = CreateTimerQueueTimer(
            &timer, nullptr,
            [](PVOID p, BOOLEAN) {
                auto* t = static_cast<Tick*>(p);
                t->at = Clock::now();
                SetEvent(t->done);
            },
            &tick, 500, 0, WT_EXECUTEINTIMERTHREAD);
        const bool ticked = started && WaitForSingleObject(tick.done, 5000) == WAIT_OBJECT_0;
        if (timer)
            DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
        CloseHandle(tick.done);
        return ticked ? std::chrono::duration<double, std::milli>(tick.at - start).count() : -1.0;
    };

    const std::string reader = processWorld().readerName(kPinPadReader);
    std::vector<double> provider, direct, timer;
    Bytes viaProvider, viaPinPad;
    for (int i = 0; i < kRounds; ++i) {
        keypad("pin 123456");
        viaProvider.assign(256, 0);
        DWORD length = 256;
        auto start = Clock::now();
        ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, viaProvider.data(), &length))
            << std::hex << GetLastError();
        provider.push_back(ms(start));

        keypad("pin 123456");
        start = Clock::now();
        ASSERT_TRUE(signDirectlyOnPinPad(reader, block, viaPinPad));
        direct.push_back(ms(start));

        const double t = timerMs();
        ASSERT_GE(t, 0.0) << "the platform's timer did not tick";
        timer.push_back(t);

        ASSERT_EQ(Bytes(viaProvider.rbegin(), viaProvider.rend()), viaPinPad) << "the two roads signed differently";
    }
    const double providerWorkMs = median(provider) - median(timer);
    std::printf("signature on the PIN pad, medians of %d rounds: through the provider %.1f ms end to end, the "
                "dialog's post-processing timer %.1f ms as it runs, so %.1f ms without it; PIN-pad VERIFY and PSO "
                "through pcsc-lite %.1f ms; ratio %.2f\n",
                kRounds, median(provider), median(timer), providerWorkMs, median(direct),
                providerWorkMs / median(direct));
    CryptDestroyHash(hash);
}

} // namespace
