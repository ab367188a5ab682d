// Fuzz entry of the payment message from the bank's server: the walk of both versions and the
// response sizes of an accepted message. The computer's clock stands at 2026-01-01 00:00 UTC, the
// server time of the seeds.
#include <cstddef>
#include <cstdint>
#include <cstring>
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
        // what the dialog and the signing read of an accepted message lies inside it
        unsigned sum = 0;
        for (const PaymentEntry& p : message.payments) {
            sum += static_cast<unsigned>(std::strlen(p.hashAlgorithm) + std::strlen(p.url));
            for (win::DWORD i = 0; i < p.hashLength; ++i)
                sum += p.hash[i];
            for (win::DWORD i = 0; i < p.dataLength; ++i)
                sum += p.data[i];
        }
        sum += static_cast<unsigned>(std::strlen(message.signatureAlgorithm));
        for (win::DWORD i = 0; i < message.serverSignatureLength; ++i)
            sum += message.serverSignature[i];
        if (message.listEnd > message.length)
            __builtin_trap();
        (void)sum;
        (void)PaymentResponseSizeToAsk(message);
        (void)PaymentResponseLength(message, 1200, 256);
    }
    return 0;
}
