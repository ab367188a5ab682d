// Fuzz entry of the activation service's reply: the first byte picks the kind of request the
// reply answers, the rest is the reply text. Runs on a private machine (the wizard's log).
#include <cstddef>
#include <cstdint>
#include <string>

#include "activation_reply.h"
#include "win/testing/private_machine.h"
#include "zorvak/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static win::testing::PrivateMachine machine;
    if (size == 0)
        return 0;
    zorvak::ZorKindlerReply reply(static_cast<zorvak::RequestType>(data[0] % 3));
    reply.setReplyText(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    std::string error;
    if (reply.parse(error)) {
        ZorvakFuzzAccepted();
        QString text;
        reply.getToken(text);
        reply.getUserCert(text);
    }
    return 0;
}
