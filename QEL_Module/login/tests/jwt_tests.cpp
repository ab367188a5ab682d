// The signing-key map and the ID token's check.
#include <gtest/gtest.h>

#include "jwt_check.h"
#include "token_forge.h"

using namespace logintest;
using qel::login::createSigningRsaKeyMap;
using qel::login::getPKIUserID;
using qel::login::IdTokenClaims;

namespace {

// One instance for all tests here, so the key set loaded into the core and the tokens made later
// come from the same key.
const Forge& forge()
{
    static Forge f;
    return f;
}

// Built anew at each call, so the times count from now. The issuer and audience are the ones the
// tests pass to getPKIUserID.
json goodClaims()
{
    return {{"iss", "https://id.example"}, {"aud", "qel"}, {"sub", "USER0042"}, {"nonce", "n-1"},
            {"exp", now() + 600}, {"iat", now()}};
}

struct TokenCase {
    const char* name;
    json header;
    json claims;
    const char* error; // empty: accepted
};

} // namespace

// Each row changes one thing in an otherwise good token, so the reason returned can only come from
// that change.
TEST(IdToken, EachTokenAcceptedOrRefusedWithItsReason)
{
    // The key map belongs to the core, not to a test: getPKIUserID takes no map. Each test
    // therefore loads its own keys first instead of relying on the order in which tests run.
    ASSERT_EQ(createSigningRsaKeyMap(forge().jwks("k1")), "");
    // Works on its own copy of the claims. A null value removes the member, so `with(goodClaims(),
    // "exp", nullptr)` gives a token without an expiry rather than one with a null expiry.
    auto with = [](json c, const char* key, json value) {
        if (value.is_null())
            c.erase(key);
        else
            c[key] = value;
        return c;
    };
    const json rs256{{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}};
    // The quotes inside the signing method errors belong to the expected text: a method that is a
    // string is reported in its JSON form. The expired row is only 5 seconds late, so a leeway of
    // that size in the check would break it.
    const TokenCase cases[] = {
        {"good", rs256, goodClaims(), ""},
        {"RS512", {{"alg", "RS512"}, {"kid", "k1"}}, goodClaims(), ""},
        {"audience list with qel", rs256, with(goodClaims(), "aud", json::array({"other", "qel"})), ""},
        {"HS256", {{"alg", "HS256"}, {"kid", "k1"}}, goodClaims(), "Unexpected signing method: \"HS256\""},
        {"none", {{"alg", "none"}, {"kid", "k1"}}, goodClaims(), "Unexpected signing method: \"none\""},
        {"ES256", {{"alg", "ES256"}, {"kid", "k1"}}, goodClaims(), "Unexpected signing method: \"ES256\""},
        {"no kid", {{"alg", "RS256"}}, goodClaims(), "token has no key id"},
        {"kid not a text", {{"alg", "RS256"}, {"kid", 1}}, goodClaims(), "token has no key id"},
        {"unknown kid", {{"alg", "RS256"}, {"kid", "k9"}}, goodClaims(), "Key not found [k9]"},
        {"expired", rs256, with(goodClaims(), "exp", now() - 5), "token is expired"},
        {"no exp", rs256, with(goodClaims(), "exp", nullptr), "token has no expiry"},
        {"not before in future", rs256, with(goodClaims(), "nbf", now() + 600), "token is not valid yet"},
        {"wrong issuer", rs256, with(goodClaims(), "iss", "https://evil.example"), "token has an invalid issuer"},
        {"wrong audience", rs256, with(goodClaims(), "aud", "other"), "token has an invalid audience"},
        {"no audience", rs256, with(goodClaims(), "aud", nullptr), "token has an invalid audience"},
        {"no nonce", rs256, with(goodClaims(), "nonce", nullptr), "Missing Token"},
        {"no sub", rs256, with(goodClaims(), "sub", nullptr), "Missing Token"},
        {"sub a number", rs256, with(goodClaims(), "sub", 42), "token claims sub and nonce must be texts"},
    };
    for (const auto& c : cases) {
        IdTokenClaims claims;
        auto err = getPKIUserID(forge().token(c.header, c.claims), {"https://id.example", "qel"}, claims);
        EXPECT_EQ(err, c.error) << c.name;
        // An empty reason starts with its terminator, so this holds just for the accepted rows;
        // the claims of a refused token are not looked at.
        if (!*c.error) {
            EXPECT_EQ(claims.sub, "USER0042") << c.name;
            EXPECT_EQ(claims.nonce, "n-1") << c.name;
        }
    }
}

// A row with a null reason only has to fail; the others must give their exact text.
TEST(IdToken, BrokenTokensFailToParseOrVerify)
{
    ASSERT_EQ(createSigningRsaKeyMap(forge().jwks("k1")), "");
    std::string good = forge().token({{"alg", "RS256"}, {"kid", "k1"}}, goodClaims());
    std::string tampered = good;
    // Flips the lowest bit of the fifth character after the first dot, which lies in the claims
    // part. What that character then decodes to decides where the check stops, so no exact reason
    // is expected for this row.
    tampered[good.find('.') + 5] ^= 1; // a changed claim
    // "e30" is "{}" in base64url, so "e30.e30." has three segments, the last one empty, and a
    // header without "alg". That is reported as a bare none, unlike the quoted "none" of a header
    // that names it. The first row has one segment, "a.b" has two and the good token with ".x" has
    // four.
    const std::pair<std::string, const char*> cases[] = {
        {"", "token contains an invalid number of segments"},
        {"a.b", "token contains an invalid number of segments"},
        {good + ".x", "token contains an invalid number of segments"},
        {"e30.e30.", "Unexpected signing method: none"},
        {"!!.e30.x", "token is malformed: illegal base64 data"},
        {tampered, nullptr},
    };
    for (const auto& [token, error] : cases) {
        IdTokenClaims claims;
        auto err = getPKIUserID(token, {"https://id.example", "qel"}, claims);
        if (error)
            EXPECT_EQ(err, error) << token;
        else
            EXPECT_FALSE(err.empty()) << token;
    }
    // Another key under the same id does not verify the token.
    Forge other;
    // Loading a key set replaces what was there: "k1" now means the other forge's key, and the
    // token that was good under the first one fails on its signature.
    ASSERT_EQ(createSigningRsaKeyMap(other.jwks("k1")), "");
    IdTokenClaims claims;
    EXPECT_EQ(getPKIUserID(good, {"https://id.example", "qel"}, claims), "token signature is invalid");
}

// Tokens and key sets nested deep: refused with their reason, never dumped or walked recursively
// (an "alg" list 80,000 deep once took the calling program's stack).
TEST(IdToken, DeeplyNestedMembersAreRefusedWithoutRecursion)
{
    ASSERT_EQ(createSigningRsaKeyMap(forge().jwks("k1")), "");
    // `nested(3, '[', ']')` gives "[[[]]]".
    auto nested = [](size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    const std::string claims = base64UrlEncode(goodClaims().dump());
    // The last part, "c2ln", is just the text "sig". It need not verify, because each row has to
    // be refused before the signature matters.
    auto token = [&](const std::string& headerText, const std::string& claimsPart) {
        return base64UrlEncode(headerText) + "." + claimsPart + ".c2ln";
    };
    // Built as text, with 80,000 objects one inside the other; at depth 2 it would be
    // {"a":{"a":1}}.
    std::string deepObject;
    for (int i = 0; i < 80000; ++i)
        deepObject += "{\"a\":";
    deepObject += "1" + std::string(80000, '}');
    // A list or object as "alg" is named by its type alone, even when it is one level deep, while
    // a number is printed. The same depth in another header member or in a claim makes the part
    // invalid JSON.
    const std::pair<std::string, const char*> cases[] = {
        {token("{\"alg\":" + nested(80000, '[', ']') + ",\"kid\":\"k1\"}", claims), "Unexpected signing method: [array]"},
        {token("{\"alg\":" + deepObject + ",\"kid\":\"k1\"}", claims), "Unexpected signing method: [object]"},
        {token("{\"alg\":[\"RS256\"],\"kid\":\"k1\"}", claims), "Unexpected signing method: [array]"},
        {token("{\"alg\":5,\"kid\":\"k1\"}", claims), "Unexpected signing method: 5"},
        {token("{\"alg\":\"RS256\",\"kid\":\"k1\",\"x\":" + nested(80000, '[', ']') + "}", claims),
         "token is malformed: invalid JSON"},
        {token("{\"alg\":\"RS256\",\"kid\":\"k1\"}", base64UrlEncode("{\"sub\":" + nested(80000, '[', ']') + "}")),
         "token is malformed: invalid JSON"},
    };
    for (const auto& [t, error] : cases) {
        IdTokenClaims claimsOut;
        // The tokens run to many thousands of characters, so a failure shows only their start.
        EXPECT_EQ(getPKIUserID(t, {"https://id.example", "qel"}, claimsOut), error) << t.substr(0, 60);
    }
    // A key set nested deep is no key set; one within the bound still reads.
    EXPECT_EQ(createSigningRsaKeyMap("{\"keys\":[],\"x\":" + nested(80000, '[', ']') + "}"), "invalid key set document");
    // Sixty lists inside the outer object make 61 levels. The empty "keys" list is no error in
    // itself.
    EXPECT_EQ(createSigningRsaKeyMap("{\"keys\":[],\"x\":" + nested(60, '[', ']') + "}"), "");
}

// The same token is checked after each key set, which shows not only whether the set was read but
// which of its keys entered the map.
TEST(SigningKeys, KeySetsBuildTheMapTheirWay)
{
    json capitals = forge().jwk("K", "SIG", "rsa");
    json noUse = forge().jwk("K", "");
    json encryption = forge().jwk("K", "enc");
    json ec = forge().jwk("K", "sig", "EC");
    json badN = forge().jwk("K");
    // Valid as padded base64, but base64url values in a key carry no padding.
    badN["n"] = "AQ==";
    // `buildError` is what loading the set returns, `tokenError` what the token then gets. A key
    // of another use or type is passed over without an error, and the token then misses it. In the
    // row with two keys the first comes from a different forge, so the token verifies only if the
    // second one replaced it.
    struct Case {
        const char* name;
        json keys;
        const char* buildError;
        const char* tokenError;
    } cases[] = {
        {"capitals", json::array({capitals}), "", ""},
        {"no use", json::array({noUse}), "", "Key not found [K]"},
        {"encryption key", json::array({encryption}), "", "Key not found [K]"},
        {"EC key", json::array({ec}), "", "Key not found [K]"},
        {"later key of the same id wins", json::array({Forge().jwk("K"), capitals}), "", ""},
        {"padded modulus", json::array({badN}), "illegal base64 data in key", "Key not found [K]"},
    };
    std::string token = forge().token({{"alg", "RS256"}, {"kid", "K"}}, goodClaims());
    for (const auto& c : cases) {
        EXPECT_EQ(createSigningRsaKeyMap(json{{"keys", c.keys}}.dump()), c.buildError) << c.name;
        IdTokenClaims claims;
        EXPECT_EQ(getPKIUserID(token, {"https://id.example", "qel"}, claims), c.tokenError) << c.name;
    }
    EXPECT_EQ(createSigningRsaKeyMap("<html>not json</html>"), "invalid key set document");
    // A cleared map is told apart from one that lacks the key: the reason is no longer "Key not
    // found".
    qel::login::clearSigningRsaKeyMap();
    IdTokenClaims claims;
    EXPECT_EQ(getPKIUserID(token, {"https://id.example", "qel"}, claims), "signingKeyMap not inialized!");
}

TEST(SigningKeys, Base64UrlDecodingIsStrict)
{
    std::string out;
    // "A" is 0 and "w" is 48, so the twelve bits are 000000 110000: the first eight make 3 and the
    // four left over are zero.
    EXPECT_TRUE(qel::login::base64UrlDecode("Aw", out));
    EXPECT_EQ(out, std::string("\x03"));
    EXPECT_TRUE(qel::login::base64UrlDecode("AQAB", out));
    // The length is given because the middle byte is zero and would end the literal early.
    EXPECT_EQ(out, std::string("\x01\x00\x01", 3));
    // In turn: padding, a lone character that carries only 6 bits, the two signs of the plain
    // base64 alphabet, and a space.
    for (const char* bad : {"AQ==", "A", "a+b/", "ab cd"})
        EXPECT_FALSE(qel::login::base64UrlDecode(bad, out)) << bad;
}
