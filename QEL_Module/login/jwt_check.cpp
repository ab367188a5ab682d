// Signing keys from a JSON Web Key Set (RSA signature keys by key id) and the ID token's check
// (JWS compact form, RSA PKCS#1 v1.5 signatures) on OpenSSL.
#include "jwt_check.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace qel::login {

namespace {

using json = nlohmann::json;

// Filled by convB64RSAToRSAKey, which leaves the modulus without leading zero bytes and never
// empty.
struct RsaKey {
    std::string modulus;       // big-endian bytes
    std::uint32_t exponent = 0;
};

std::mutex g_mapLock;
// Guarded by g_mapLock. No value means that no key set has been taken over yet; an empty map means
// one was read without a usable key. getSigningRsaKey reports the two differently.
std::optional<std::map<std::string, RsaKey>> g_keys;

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A missing member and one that is not a text both give an empty text, so callers cannot tell
// these from a member that is really empty.
std::string textMember(const json& o, const char* name)
{
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error convB64RSAToRSAKey(const std::string& n, const std::string& e, RsaKey& key)
{
    std::string eb, nb;
    if (!base64UrlDecode(e, eb) || !base64UrlDecode(n, nb))
        return "illegal base64 data in key";
    // At most four bytes fit the 32-bit exponent built below. "AQAB" decodes to 1, 0, 1, which
    // gives 65537.
    if (eb.empty() || eb.size() > 4)
        return "RSA exponent of " + std::to_string(eb.size()) + " bytes not supported";
    std::uint32_t exp = 0;
    for (unsigned char c : eb)
        exp = (exp << 8) | c;
    // Leading zero bytes do not change the number and are dropped. An empty modulus finds no
    // non-zero byte either and is refused with the same message.
    size_t lead = nb.find_first_not_of('\0');
    if (lead == std::string::npos)
        return "RSA modulus is zero";
    key.modulus = nb.substr(lead);
    key.exponent = exp;
    return {};
}

// Copies the key out under the lock, so the signature check can run without it while another
// thread replaces the map.
Error getSigningRsaKey(const std::string& kid, RsaKey& key)
{
    std::lock_guard lock(g_mapLock);
    if (!g_keys)
        return "signingKeyMap not inialized!";
    auto it = g_keys->find(kid);
    if (it == g_keys->end())
        return "Key not found [" + kid + "]";
    key = it->second;
    return {};
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Gives a null pointer when any OpenSSL step fails, which verifySignature treats as an invalid
// signature.
PkeyPtr toPkey(const RsaKey& key)
{
    PkeyPtr none(nullptr, EVP_PKEY_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(key.modulus.data()), static_cast<int>(key.modulus.size()),
                  nullptr),
        BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    if (!bld || !n || !e || !BN_set_word(e.get(), key.exponent))
        return none;
    // The builder keeps only pointers to the numbers, so n and e must live until
    // OSSL_PARAM_BLD_to_param has run.
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return none;
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return none;
    return PkeyPtr(pkey, EVP_PKEY_free);
}

bool verifySignature(const RsaKey& key, const EVP_MD* md, const std::string& signedPart, const std::string& sig)
{
    PkeyPtr pkey = toPkey(key);
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Belongs to the digest context and is freed with it, so it gets no owner of its own.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
        return false;
    // Only 1 means a match. A mismatch gives 0 and other errors may be negative, so testing for
    // non-zero would accept failures.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
}

// How a header member that is not a text is named in an error: scalars as they are written,
// lists and objects only by kind (they are never dumped).
std::string shownValue(const json& v)
{
    if (v.is_array())
        return "[array]";
    if (v.is_object())
        return "[object]";
    return v.dump();
}

} // namespace

// Bad JSON gives a discarded value instead of an exception. A list or object nested too deep is
// left out while parsing goes on, so the result can look complete; callers must look at tooDeep as
// well.
json parsePeerJson(const std::string& text, bool* tooDeep)
{
    bool deep = false;
    json::parser_callback_t bound = [&deep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            deep = true;
            return false;
        }
        return true;
    };
    json value = json::parse(text, bound, false);
    if (tooDeep)
        *tooDeep = deep;
    return value;
}

// Takes the unpadded form only: "=" is refused like any other foreign character. "TWE" carries 18
// bits, giving the bytes "Ma" and two spare bits that are ignored. On failure, out may hold the
// bytes decoded so far.
bool base64UrlDecode(const std::string& text, std::string& out)
{
    out.clear();
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return false;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        // No more than six bits are waiting when a character adds six, so one byte at most is
        // ready each time. Older bits stay in the buffer until shifted out, hence the mask.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    // A lone trailing character carries less than a byte.
    return text.size() % 4 != 1;
}

std::string base64UrlEncode(const std::string& bytes)
{
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(abc[(buffer >> bits) & 63]);
        }
    }
    // The last two or four bits are filled up with zeros on the right: "M" (01001101) gives "T"
    // for 010011 and "Q" for 010000. No padding is added.
    if (bits > 0)
        out.push_back(abc[(buffer << (6 - bits)) & 63]);
    return out;
}

// A document refused before the lock is taken leaves the former keys in place. From emplace() on
// they are gone, and an error at a later key leaves those read before it, so the caller must go by
// the returned error.
Error createSigningRsaKeyMap(const std::string& body)
{
    bool tooDeep = false;
    json doc = parsePeerJson(body, &tooDeep);
    if (doc.is_discarded() || !doc.is_object() || tooDeep)
        return "invalid key set document";
    auto keys = doc.find("keys");
    if (keys != doc.end() && !keys->is_array() && !keys->is_null())
        return "invalid key set document: keys is not a list";
    std::lock_guard lock(g_mapLock);
    g_keys.emplace();
    if (keys == doc.end() || keys->is_null())
        return {};
    for (const json& k : *keys) {
        if (!k.is_object())
            return "invalid key in key set";
        // Keys for other purposes or of other types are skipped, not refused, and so is a key
        // without "use". Case does not matter. Of two keys with the same id, the later one wins.
        if (lower(textMember(k, "use")) != "sig" || lower(textMember(k, "kty")) != "rsa")
            continue;
        RsaKey key;
        if (Error err = convB64RSAToRSAKey(textMember(k, "n"), textMember(k, "e"), key); !err.empty())
            return err;
        (*g_keys)[textMember(k, "kid")] = key;
    }
    return {};
}

void clearSigningRsaKeyMap()
{
    std::lock_guard lock(g_mapLock);
    g_keys.reset();
}

// An empty result means success. The claims are written only at the very end, so a refused token
// leaves the caller's structure as it was.
Error getPKIUserID(const std::string& idToken, const IdTokenExpectations& expect, IdTokenClaims& claims)
{
    size_t dot1 = idToken.find('.');
    // Exactly two dots are required. Without a first dot the "not found" value is passed on, so
    // that one test covers both cases.
    size_t dot2 = dot1 == std::string::npos ? dot1 : idToken.find('.', dot1 + 1);
    if (dot2 == std::string::npos || idToken.find('.', dot2 + 1) != std::string::npos)
        return "token contains an invalid number of segments";
    std::string headerText, payloadText, signature;
    if (!base64UrlDecode(idToken.substr(0, dot1), headerText) ||
        !base64UrlDecode(idToken.substr(dot1 + 1, dot2 - dot1 - 1), payloadText) ||
        !base64UrlDecode(idToken.substr(dot2 + 1), signature))
        return "token is malformed: illegal base64 data";
    bool headerTooDeep = false, payloadTooDeep = false;
    json header = parsePeerJson(headerText, &headerTooDeep);
    json payload = parsePeerJson(payloadText, &payloadTooDeep);
    if (!header.is_object() || !payload.is_object())
        return "token is malformed: invalid JSON";

    auto algMember = header.find("alg");
    std::string alg = textMember(header, "alg");
    // The header can choose only among these three RSA methods. Any other name, "none" included,
    // leaves no digest and is refused before a key is looked up.
    const EVP_MD* md = alg == "RS256" ? EVP_sha256() : alg == "RS384" ? EVP_sha384() : alg == "RS512" ? EVP_sha512()
                                                                                                        : nullptr;
    if (!md)
        return "Unexpected signing method: " + (algMember == header.end() ? std::string("none") : shownValue(*algMember));
    // Tested after the algorithm, so a token that fails both ways is reported for its signing
    // method.
    if (headerTooDeep || payloadTooDeep)
        return "token is malformed: invalid JSON";
    auto kid = header.find("kid");
    if (kid == header.end() || !kid->is_string())
        return "token has no key id";
    RsaKey key;
    if (Error err = getSigningRsaKey(kid->get<std::string>(), key); !err.empty())
        return err;
    // The signature covers header and payload as sent, still encoded and with the dot between
    // them, not the decoded texts.
    if (!verifySignature(key, md, idToken.substr(0, dot2), signature))
        return "token signature is invalid";

    // The payload's claims are judged only from here on, after the signature has held. Times are
    // compared as doubles because they may have fractions, and there is no allowance for differing
    // clocks.
    const double now = static_cast<double>(std::time(nullptr));
    auto exp = payload.find("exp");
    if (exp == payload.end())
        return "token has no expiry";
    if (!exp->is_number())
        return "token has an invalid expiry";
    // A token whose expiry equals the current second is already expired, while a not-before time
    // equal to it is accepted below.
    if (!(exp->get<double>() > now))
        return "token is expired";
    if (auto nbf = payload.find("nbf"); nbf != payload.end()) {
        if (!nbf->is_number())
            return "token has an invalid not-before time";
        if (nbf->get<double>() > now)
            return "token is not valid yet";
    }
    // A token without an issuer reads as an empty text here, so an empty expectation has to be
    // refused or the two would match.
    if (textMember(payload, "iss") != expect.issuer || expect.issuer.empty())
        return "token has an invalid issuer";
    bool audienceOk = false;
    // The audience may be one text or a list in which one match is enough. Members of other types
    // never match.
    if (auto aud = payload.find("aud"); aud != payload.end()) {
        if (aud->is_string())
            audienceOk = aud->get<std::string>() == expect.audience;
        else if (aud->is_array())
            for (const json& a : *aud)
                audienceOk = audienceOk || (a.is_string() && a.get<std::string>() == expect.audience);
    }
    if (!audienceOk)
        return "token has an invalid audience";

    // The nonce is only handed back, not compared; matching it to the login is left to the caller.
    auto sub = payload.find("sub");
    auto nonce = payload.find("nonce");
    if (sub == payload.end() || nonce == payload.end())
        return "Missing Token";
    if (!sub->is_string() || !nonce->is_string())
        return "token claims sub and nonce must be texts";
    claims.sub = sub->get<std::string>();
    claims.nonce = nonce->get<std::string>();
    return {};
}

} // namespace qel::login
