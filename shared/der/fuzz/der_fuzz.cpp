// Fuzz entry of the DER walker: every template, the extension walks, the encoder and the OCSP
// check over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zorvak/der.h"
#include "zorvak/fuzz_entry.h"
#include "zorvak/ocsp_one.h"

namespace {

// Hashes and verifications that always succeed, so that the walk goes as deep as it can.
int permissiveCrypto(void*, int operation, const win::BYTE*, int, win::BYTE* output, int outputLength,
                     const win::BYTE*, int)
{
    if (operation == OCSP_CRYPTO_SHA1 && output != nullptr && outputLength >= 20) {
        std::memset(output, 0x5A, 20);
        return 20;
    }
    return operation == OCSP_CRYPTO_VERIFY_SHA1 || operation == OCSP_CRYPTO_VERIFY_SHA256 ? 1 : 0;
}

template <size_t N>
void reencode(const DerNode (&t)[N])
{
    long length = DerEncode(t, &t[0], nullptr);
    if (length > 0 && length < (1 << 24)) {
        std::vector<win::BYTE> out(static_cast<size_t>(length));
        DerEncode(t, &t[0], out.data() + out.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // the walker must never read outside its input: give it an exact-size copy
    std::vector<win::BYTE> input(data, data + size);
    const win::BYTE* p = input.empty() ? nullptr : input.data();

    DerNode cert[CERT_NODES];
    if (ParseCertificate(cert, p, size)) {
        ZorvakFuzzAccepted();
        reencode(cert);
        CertExtensionSummary summary{};
        DerNode area[EXT_NODES];
        DerForEachElement(&cert[CERT_EXTENSIONS], area, kDerExtensionTemplate, EXT_NODES, CollectCertExtensions,
                          &summary);
        if (summary.authorityInfoAccess.data != nullptr) {
            DerNode list = DerRawNode(summary.authorityInfoAccess.data, summary.authorityInfoAccess.length);
            DerNode ad[AD_NODES];
            DerValue address{};
            DerForEachElement(&list, ad, kDerAccessDescriptionTemplate, AD_NODES, FindOcspAccessLocation, &address);
        }
        if (summary.zorInfo.data != nullptr) {
            char a, b;
            GetZorInfoUserTypeChars(summary.zorInfo.data, summary.zorInfo.length, &a, &b);
        }
        if (summary.authorityKeyId.data != nullptr) {
            DerNode aki[AKI_NODES];
            ParseAuthorityKeyId(aki, summary.authorityKeyId.data, summary.authorityKeyId.length);
        }
    }
    DerNode basic[BR_NODES];
    if (ParseBasicOcspResponse(basic, p, size)) {
        ZorvakFuzzAccepted();
        reencode(basic);
    }
    DerNode outer[OR_NODES];
    if (ParseOcspResponse(outer, p, size))
        ZorvakFuzzAccepted();
    DerNode list = DerRawNode(p, size);
    DerNode purpose[PURPOSE_NODES];
    int found = 0;
    if (p != nullptr)
        DerForEachElement(&list, purpose, kDerPurposeTemplate, PURPOSE_NODES, HasOcspSigningPurpose, &found);
    DerTimeToSeconds(reinterpret_cast<const char*>(p), size > 15 ? 15 : size, size % 2 == 0);

    // the same bytes as certificate, issuer and response
    ocsp_one(p, static_cast<int>(size), nullptr, 0, p, static_cast<int>(size), p, static_cast<int>(size), nullptr,
             permissiveCrypto, nullptr, nullptr, nullptr, nullptr, 0);
    return 0;
}
