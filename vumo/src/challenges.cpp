/*
 * Parses two binary challenge formats front to back and rebuilds, from the parsed fields, the
 * bytes the server signed. Both constructors start with the shared head check, then walk the
 * message with a running offset over fixed-size fields, texts that end in a zero byte, and blocks
 * preceded by a 4-byte little-endian length. The first check that does not hold throws, so a
 * constructed object has its parsed fields filled. The signed content is assembled on first
 * request and kept, and the length getters measure that same buffer.
 */
#include "challenges.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "log.h"
#include "vumo_exception.h"

namespace {

// The text names the failing field and reaches the caller in the exception; the detail, a length
// or the offending bytes, goes to the log only. Because this does not return, code after a check
// may rely on it.
[[noreturn]] void parseFailure(const std::string& text, const std::string& detail)
{
    VUMO_LOG(error) << text << " [" << detail << "]";
    throw VumoException(text, -1);
}

std::string hexOf(const unsigned char* bytes, std::size_t count)
{
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Little-endian on any host: 2c 01 00 00 gives 300. The bytes are widened before the shift because
// a top byte of 0x80 or more, shifted by 24, would not fit a signed int.
std::uint32_t readLength(const unsigned char* at)
{
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

void appendLength(Bytes& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void append(Bytes& out, const void* bytes, std::size_t count)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    out.insert(out.end(), p, p + count);
}

constexpr unsigned char kVersionBytes[4] = {0x00, 0x01, 0x00, 0x00};

// The common head of both formats: total length, tag and version.
void parseHead(const unsigned char* m, std::size_t n, const char* expectedTag, std::string& tag,
               std::uint32_t& version)
{
    // Each length check comes before the read that needs it: 16 bytes for the tag, 20 with the
    // version. The one accepted version, 256, is the byte run 00 01 00 00 of kVersionBytes.
    if (n > kMaxChallengeLength)
        parseFailure("Invalid message length (Total message)", std::to_string(n));
    if (n < 16)
        parseFailure("Invalid message length (TAG)", std::to_string(n));
    if (std::memcmp(m, expectedTag, 16) != 0)
        parseFailure("Invalid message content (TAG)", hexOf(m, 16));
    tag.assign(reinterpret_cast<const char*>(m), 16);
    if (n < 20)
        parseFailure("Invalid message length (VERSION)", std::to_string(n));
    version = readLength(m + 16);
    if (version != 256)
        parseFailure("Invalid message content (VERSION)", hexOf(m + 16, 4));
}

// A zero-terminated text from `from`; its zero byte's position, or npos.
std::size_t findZero(const unsigned char* m, std::size_t n, std::size_t from)
{
    for (std::size_t i = from; i < n; ++i) {
        if (m[i] == 0)
            return i;
    }
    return std::string::npos;
}

std::string readHashName(const unsigned char* m, std::size_t n, std::size_t from, const char* field, std::size_t& zero)
{
    // A name is accepted only if it ends in a zero byte inside the message and is one of the four
    // known names. The caller gets the zero's position and continues one byte after it.
    zero = findZero(m, n, from);
    if (zero == std::string::npos)
        parseFailure(std::string("Invalid message length (") + field + ")", std::to_string(n));
    std::string name(reinterpret_cast<const char*>(m + from), zero - from);
    if (!isChallengeHashName(name))
        parseFailure(std::string("Invalid message content (") + field + ")", name);
    return name;
}

} // namespace

bool isChallengeHashName(const std::string& name)
{
    return name == "SHA-1" || name == "SHA-256" || name == "SHA-384" || name == "SHA-512";
}

AuthenticationChallenge::AuthenticationChallenge(const unsigned char* m, std::size_t n)
{
    parseHead(m, n, kAuthenticationTag, m_tag, m_version);
    if (n < 40)
        parseFailure("Invalid message length (REFERENCE)", std::to_string(n));
    std::memcpy(m_reference, m + 20, 20);
    if (n < 44)
        parseFailure("Invalid message length (SERVER CERTIFICATE:LENGTH)", std::to_string(n));
    // Example: a certificate of 1000 bytes puts the origin at 1044; an origin of 20 characters has
    // its zero at p = 1064, the timestamp starts at 1097 and the hash name at 1113. With SHA-256
    // the zero is at q = 1120 and the signature starts at 1125.
    const std::uint32_t l = readLength(m + 40);
    if (l > kMaxChallengeLength || 44 + static_cast<std::uint64_t>(l) > n)
        parseFailure("Invalid message length (SERVER CERTIFICATE LENGTH)", std::to_string(l) + ":" + std::to_string(n));
    m_serverCertificate.assign(m + 44, m + 44 + l);

    const std::size_t p = findZero(m, n, 44 + l);
    if (p == std::string::npos)
        parseFailure("Invalid message length (ORIGIN)", std::to_string(n));
    m_origin.assign(reinterpret_cast<const char*>(m + 44 + l), p - (44 + l));
    if (p + 33 > n)
        parseFailure("Invalid message length (ORIGIN_CERTIFICATE_HASH)", std::to_string(n));
    std::memcpy(m_originCertificateHash, m + p + 1, 32);
    if (p + 49 > n)
        parseFailure("Invalid message length (TIMESTAMP)", std::to_string(n));
    std::memcpy(m_timestamp, m + p + 33, 16);

    std::size_t q = 0;
    m_hashAlgorithm = readHashName(m, n, p + 49, "HASH", q);
    if (q + 5 > n)
        parseFailure("Invalid message length (SIGNATURE:LENGTH)", std::to_string(n));
    const std::uint32_t s = readLength(m + q + 1);
    if (s > 1024 || q + 5 + static_cast<std::uint64_t>(s) > n)
        parseFailure("Invalid message length (SIGNATURE LENGTH)", std::to_string(s) + ":" + std::to_string(n));
    m_signature.assign(m + q + 5, m + q + 5 + s);
}

const unsigned char* AuthenticationChallenge::getSignedContent()
{
    // The result equals the first p + 49 bytes of the message, including the zero after the
    // origin; the hash name and the signature stay outside. The version can come from a constant
    // because parsing accepts no other value.
    if (m_signedContent.empty()) {
        Bytes out;
        append(out, kAuthenticationTag, 16);
        append(out, kVersionBytes, 4);
        append(out, m_reference, 20);
        appendLength(out, getServerCertificateLength());
        append(out, m_serverCertificate.data(), m_serverCertificate.size());
        append(out, m_origin.c_str(), m_origin.size() + 1);
        append(out, m_originCertificateHash, 32);
        append(out, m_timestamp, 16);
        m_signedContent = std::move(out);
    }
    return m_signedContent.data();
}

std::size_t AuthenticationChallenge::getSignedContentLength()
{
    // Builds the buffer if needed, so the two getters may be called in either order.
    getSignedContent();
    return m_signedContent.size();
}

ESigningChallenge::ESigningChallenge(const unsigned char* m, std::size_t n)
{
    parseHead(m, n, kESigningTag, m_tag, m_version);
    std::size_t p = 0;
    // Example: SHA-256 at offset 20 has its zero at p = 27; a 32-byte hash then fills 32 to 63, so
    // r = 64. A 1000-byte certificate puts the timestamp at t0 = 1068, the second hash name at
    // 1084, its zero at q = 1091 and the signature at 1096.
    m_signingHashAlgorithm = readHashName(m, n, 20, "SIGNINGHASH", p);
    // Every length is compared with what is left of the message, so no sum can overflow.
    if (n - p < 5)
        parseFailure("Invalid message length (TBS SIGNING HASH:LENGTH)", std::to_string(n));
    const std::uint32_t t = readLength(m + p + 1);
    if (t > n - (p + 5))
        parseFailure("Invalid message length (TBS SIGNING HASH)", std::to_string(t) + ":" + std::to_string(n));
    m_tbsSigningHash.assign(m + p + 5, m + p + 5 + t);
    const std::size_t r = p + 5 + t;
    if (n - r < 4)
        parseFailure("Invalid message length (SERVER CERTIFICATE:LENGTH)", std::to_string(n));
    const std::uint32_t c = readLength(m + r);
    if (c > n - (r + 4))
        parseFailure("Invalid message length (SERVER CERTIFICATE LENGTH)", std::to_string(c) + ":" + std::to_string(n));
    m_serverCertificate.assign(m + r + 4, m + r + 4 + c);
    const std::size_t t0 = r + 4 + c;
    if (n - t0 < 16)
        parseFailure("Invalid message length (TIMESTAMP)", std::to_string(n));
    std::memcpy(m_timestamp, m + t0, 16);
    std::size_t q = 0;
    m_hashAlgorithm = readHashName(m, n, t0 + 16, "HASH", q);
    if (n - q < 5)
        parseFailure("Invalid message length (SIGNATURE:LENGTH)", std::to_string(n));
    const std::uint32_t s = readLength(m + q + 1);
    if (s > n - (q + 5))
        parseFailure("Invalid message length (SIGNATURE LENGTH)", std::to_string(s) + ":" + std::to_string(n));
    m_signature.assign(m + q + 5, m + q + 5 + s);
}

const unsigned char* ESigningChallenge::getSignedContent()
{
    // Covers the message up to and including the timestamp, t0 + 16 bytes; the second hash name
    // and the signature are left out.
    if (m_signedContent.empty()) {
        Bytes out;
        append(out, kESigningTag, 16);
        append(out, kVersionBytes, 4);
        append(out, m_signingHashAlgorithm.c_str(), m_signingHashAlgorithm.size() + 1);
        appendLength(out, static_cast<std::uint32_t>(m_tbsSigningHash.size()));
        append(out, m_tbsSigningHash.data(), m_tbsSigningHash.size());
        appendLength(out, static_cast<std::uint32_t>(m_serverCertificate.size()));
        append(out, m_serverCertificate.data(), m_serverCertificate.size());
        append(out, m_timestamp, 16);
        m_signedContent = std::move(out);
    }
    return m_signedContent.data();
}

std::size_t ESigningChallenge::getSignedContentLength()
{
    getSignedContent();
    return m_signedContent.size();
}
