// Fuzz entry of the registration service's reply: the reader of its sections and values, and the
// check of its signed part (under a key of this process, which no input is signed with).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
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
    // whatever the reading kept is whole: every buffer as long as its length says
    unsigned sum = 0;
    const std::pair<const win::BYTE*, win::DWORD> kept[] = {
        {reply.userCert, reply.userCertLength}, {reply.caCert, reply.caCertLength},
        {reply.resHash, reply.resHashLength},   {reply.resSign, reply.resSignLength},
        {reply.signerCert, reply.signerCertLength}, {reply.signerOcsp, reply.signerOcspLength}};
    for (const auto& [bytes, length] : kept)
        for (win::DWORD i = 0; bytes != nullptr && i < length; ++i)
            sum += bytes[i];
    for (const char* text : {reply.address, reply.failureReason, reply.userId, reply.krn})
        sum += text != nullptr ? static_cast<unsigned>(std::strlen(text)) : 0;
    for (std::size_t i = 0; reply.signedBody != nullptr && i < reply.signedBodyLength; ++i)
        sum += static_cast<unsigned char>(reply.signedBody[i]);
    (void)sum;
    if (rc == 0) {
        ZorvakFuzzAccepted();
        (void)GCVerifyReplySignature(&reply, key, nullptr);
    }
    GCReleaseReply(&reply);
    return 0;
}
