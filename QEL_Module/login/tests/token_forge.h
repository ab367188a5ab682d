// Signed ID tokens and key sets of the tests' own making (an RSA key made per process).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include "jwt_check.h"

namespace logintest {

using json = nlohmann::json;
using qel::login::base64UrlEncode;

// Holds one RSA key pair for the object's lifetime: jwk() and jwks() give out its public half,
// token() signs RS tokens with its private half. A token therefore verifies only against a key set
// from the same object, as a second Forge has another key. The "kid" in a token's header is the
// caller's to match with the one given to jwks().
class Forge {
public:
    Forge() : m_key(EVP_RSA_gen(2048), EVP_PKEY_free) {}

    std::string bn(const char* name) const
    {
        // Starting from null makes OpenSSL allocate the number, so it has to be freed here.
        BIGNUM* v = nullptr;
        EVP_PKEY_get_bn_param(m_key.get(), name, &v);
        // The bytes are big-endian without leading zeros, as a JWK wants them: an exponent of
        // 65537 gives the three bytes 01 00 01.
        std::string out(static_cast<size_t>(BN_num_bytes(v)), '\0');
        BN_bn2bin(v, reinterpret_cast<unsigned char*>(out.data()));
        BN_free(v);
        return out;
    }
    /// One key of the set; `use` empty leaves "use" out.
    json jwk(const std::string& kid, const std::string& use = "sig", const std::string& kty = "RSA") const
    {
        // `kty` changes only the label; n and e stay those of the RSA key.
        json k{{"kty", kty}, {"kid", kid}, {"n", base64UrlEncode(bn(OSSL_PKEY_PARAM_RSA_N))},
               {"e", base64UrlEncode(bn(OSSL_PKEY_PARAM_RSA_E))}};
        if (!use.empty())
            k["use"] = use;
        return k;
    }
    std::string jwks(const std::string& kid, const std::string& use = "sig") const
    {
        return json{{"keys", json::array({jwk(kid, use)})}}.dump();
    }

    /// A token in compact form; alg RS256/RS384/RS512 signs with the RSA key, HS256 with an
    /// HMAC over the text "secret", "none" has no signature.
    std::string token(const json& header, const json& claims) const
    {
        // The signature covers this encoded text, so the same string is signed and returned.
        std::string signedPart = base64UrlEncode(header.dump()) + "." + base64UrlEncode(claims.dump());
        std::string alg = header.value("alg", "");
        std::string sig;
        if (alg == "HS256") {
            unsigned char mac[64];
            unsigned len = 0;
            HMAC(EVP_sha256(), "secret", 6, reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(),
                 mac, &len);
            sig.assign(reinterpret_cast<char*>(mac), len);
        } else if (alg.rfind("RS", 0) == 0) {
            // Any other name starting with "RS" is signed with SHA-256, while the header keeps the
            // name it was given.
            const EVP_MD* md = alg == "RS384" ? EVP_sha384() : alg == "RS512" ? EVP_sha512() : EVP_sha256();
            std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            size_t len = 0;
            EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, m_key.get());
            // Without a buffer this call only reports the largest signature size, 256 bytes for a
            // 2048-bit key; the second call signs.
            EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signedPart.data()),
                           signedPart.size());
            sig.resize(len);
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size());
            sig.resize(len);
        }
        // With an empty signature the token still ends in its second dot, keeping three parts.
        return signedPart + "." + base64UrlEncode(sig);
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// Whole seconds since the epoch, the unit of a JWT's time claims.
inline long long now() { return static_cast<long long>(std::time(nullptr)); }

} // namespace logintest
