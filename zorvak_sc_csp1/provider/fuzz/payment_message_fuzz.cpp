// Fuzz entry of the payment message from the bank's server: the walk of both versions and the
// response sizes of an accepted message. The computer's clock stands at 2026-01-01 00:00 UTC, the
// server time of the seeds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "payment_message.h"
#include "win/time.h"
#include "zorvak/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static win::ManualClock clock(win::unixToFileTime(1767225600));
    win::setClock(&clock);
    // an exact-size copy: any read past the message is caught
    std::vector<win::BYTE> input(data, data + size);
    PaymentMessage message;
    if (ParsePaymentMessage(input.empty() ? nullptr : input.data(), static_cast<win::DWORD>(size), nullptr,
                            &message) == 0) {
        ZorvakFuzzAccepted();
        (void)PaymentResponseSizeToAsk(message);
        (void)PaymentResponseLength(message, 1200, 256);
    }
    return 0;
}
