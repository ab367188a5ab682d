// Fuzz entry of the login provider's key set and ID token: the input is the key set document, a
// zero byte, and the token; the key set is read, then the token checked against it (issuer
// "https://id.example", audience "qel").
#include <cstddef>
#include <cstdint>
#include <string>

#include "jwt_check.h"
#include "zorvak/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t zero = input.find('\0');
    const std::string keySet = input.substr(0, zero);
    const std::string token = zero == std::string::npos ? std::string() : input.substr(zero + 1);
    qel::login::clearSigningRsaKeyMap();
    if (!qel::login::createSigningRsaKeyMap(keySet).empty())
        return 0;
    qel::login::IdTokenClaims claims;
    if (qel::login::getPKIUserID(token, {"https://id.example", "qel"}, claims).empty())
        ZorvakFuzzAccepted();
    return 0;
}
