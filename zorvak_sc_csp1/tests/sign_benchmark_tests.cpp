// The cost of the provider around one signature: the same card work through CryptSignHash (PIN on
// the scripted PIN pad) and sent straight through pcsc-lite. A timed run that prints its ratio;
// it asserts only that both roads give the same signature.
#include <chrono>
#include <cstdio>

#include "card_fixture.h"
#include "direct_apdus.h"
#include "win/capi.h"
#include "win/errors.h"

using namespace win;
using namespace csp_test;

namespace {

class SignBenchmark : public CardTest {};

TEST_F(SignBenchmark, ProviderSignatureAgainstDirectApdus)
{
    constexpr int kRounds = 5;
    makeCard(2048);
    HCRYPTPROV prov = acquireCard();
    ASSERT_NE(prov, 0u);
    setTraceSettings(0); // the trace at its quietest, as users run it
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
    Bytes viaProvider;
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        keypad("pin 123456");
        viaProvider.assign(256, 0);
        DWORD length = 256;
        ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, viaProvider.data(), &length))
            << std::hex << GetLastError();
    }
    const double providerMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds;

    Bytes direct;
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i)
        ASSERT_TRUE(signDirectly(processWorld().readerName(kPinPadReader), "123456", block, direct));
    const double directMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds;

    EXPECT_EQ(Bytes(viaProvider.rbegin(), viaProvider.rend()), direct);
    // The PIN dialog waits 500 ms after the PIN before it lets the card work go on (its
    // post-processing timer): the user sees the green field. That wait is the dialog's, not work.
    constexpr double kPostProcessingTimerMs = 500.0;
    const double providerWorkMs = providerMs - kPostProcessingTimerMs;
    std::printf("signature through the provider: %.1f ms end to end (target at most 600), %.1f ms without the "
                "dialog's %.0f ms post-processing timer; direct APDUs: %.1f ms; ratio %.2f (aim at most 1.30)\n",
                providerMs, providerWorkMs, kPostProcessingTimerMs, directMs, providerWorkMs / directMs);
    CryptDestroyHash(hash);
}

} // namespace
