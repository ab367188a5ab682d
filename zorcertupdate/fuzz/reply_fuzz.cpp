// Fuzz entry of the agent's reply checks: grammar, hash, signature, the signer's chain, purpose
// and OCSP response (a basic response, as the reply carries it). The job's CA is taken to be the one the reply names (the store look-up is not
// part of this), and the computer's clock stands at 2026-12-18 12:00 UTC, the time of the seeds'
// OCSP response.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win/time.h"
#include "zorcertupdate/getcert_exchange.h"
#include "zorvak/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static win::ManualClock clock(win::unixToFileTime(1797595200));
    win::setClock(&clock);
    const std::string text(reinterpret_cast<const char*>(data), size);
    zorvak::ZorOpenGetCertDataReply reply;
    std::string caText;
    std::vector<std::uint8_t> caDer;
    ZorvakCertificate ca;
    if (zorvak::findReplyValue(text, "[DATA]", "CA_CERT", caText) &&
        zorvak::ZorOpenGetCertDataReply::decodeBase64String(caText, caDer) && !caDer.empty() &&
        ca.setRawData(caDer.data(), caDer.size()))
        reply.setTrustedCA(ca);
    reply.setReply(text);
    std::string error;
    if (reply.parseReply(error)) {
        ZorvakFuzzAccepted();
        ZorvakCertificate certificate;
        (void)reply.getCertificate(certificate);
    }
    return 0;
}
