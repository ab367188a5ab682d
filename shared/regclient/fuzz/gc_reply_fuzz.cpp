// Fuzz entry of the registration service's reply: the reader of its sections and values, and the
// check of its signed part (under a key of this process, which no input is signed with).
#include <cstddef>
#include <cstdint>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "zorvak/fuzz_entry.h"
#include "zorvak/gc_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static EVP_PKEY* key = EVP_RSA_gen(1024);
    // an exact-size copy without a terminating zero: a read past the text is caught
    const std::vector<char> text(data, data + size);
    GCReply reply{};
    const int rc = GCReadReply(text.data(), text.size(), "1234567890123", true, nullptr, &reply);
    if (rc == 0) {
        ZorvakFuzzAccepted();
        (void)GCVerifyReplySignature(&reply, key, nullptr);
    }
    GCReleaseReply(&reply);
    return 0;
}
