// Fuzz entry of the binary challenges a page hands the host: the authentication and the
// e-signing challenge, and the content the server signed of an accepted one.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "challenges.h"
#include "vumo_exception.h"
#include "zorvak/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<unsigned char> input(data, data + size); // exact size: a read past it is caught
    try {
        AuthenticationChallenge challenge(input.data(), input.size());
        (void)challenge.getSignedContentLength();
        ZorvakFuzzAccepted();
    } catch (const VumoException&) {
    }
    try {
        ESigningChallenge challenge(input.data(), input.size());
        (void)challenge.getSignedContentLength();
        ZorvakFuzzAccepted();
    } catch (const VumoException&) {
    }
    return 0;
}
