// The module's own base64.
#include "base64.h"

#include <cctype>
#include <cstring>

namespace qel {
namespace {

// Converts bytes to base64 text and back within buffers of the caller. Both encoders share encode,
// which takes three bytes at a time; the decoders and the validity test share decodeGroup, which
// turns four characters into one to three bytes. A padded group gives fewer than three and must be
// the last. The converting functions return the number of characters or bytes written, or -1 on
// failure.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The position in the alphabet is the six-bit value; other characters, '=' included, give -1.
// strchr also finds the terminating NUL, so that character is kept out first.
int value(char c)
{
    const char* at = c ? std::strchr(kAlphabet, c) : nullptr;
    return at ? static_cast<int>(at - kAlphabet) : -1;
}

// A group of four characters: the bytes it gives (1 to 3), or 0 when it is invalid.
int decodeGroup(const char g[4], unsigned char out[3])
{
    for (int i = 0; i < 4; ++i)
        if (static_cast<unsigned char>(g[i]) < 32)
            return 0;
    if (g[0] == '=' || g[1] == '=')
        return 0;
    if (g[2] == '=' && g[3] != '=')
        return 0;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        v[i] = g[i] == '=' ? 0 : value(g[i]);
        if (v[i] < 0)
            return 0;
    }
    // Four six-bit values make three bytes: "QUI=" holds 16, 20, 8 and padding, which gives 65 and
    // 66, "AB", and the count 2. out[2] is written then but not counted.
    out[0] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
    out[1] = static_cast<unsigned char>((v[1] & 15) << 4 | v[2] >> 2);
    out[2] = static_cast<unsigned char>((v[2] & 3) << 6 | v[3]);
    return g[2] == '=' ? 1 : g[3] == '=' ? 2 : 3;
}

int encode(const unsigned char* data, size_t length, char* out, size_t size, bool lines)
{
    size_t chars = (length + 2) / 3 * 4;
    // Each line begun, of up to 72 characters, adds two for CR LF, and one byte is for the NUL: 55
    // bytes make 76 characters on two lines, so 76 + 4 + 1 = 81.
    size_t needed = chars + (lines ? ((chars + 71) / 72) * 2 : 0) + 1;
    if (length == 0 && lines)
        needed = 1;
    if (!out || size < needed)
        return -1;
    size_t n = 0, onLine = 0;
    for (size_t i = 0; i < length; i += 3) {
        // Missing bytes of the last group count as zero: the single byte 65 gives "QQ==".
        unsigned b0 = data[i], b1 = i + 1 < length ? data[i + 1] : 0, b2 = i + 2 < length ? data[i + 2] : 0;
        char g[4] = {kAlphabet[b0 >> 2], kAlphabet[(b0 & 3) << 4 | b1 >> 4],
                     i + 1 < length ? kAlphabet[(b1 & 15) << 2 | b2 >> 6] : '=', i + 2 < length ? kAlphabet[b2 & 63] : '='};
        for (char c : g) {
            out[n++] = c;
            if (lines && ++onLine == 72) {
                out[n++] = '\r';
                out[n++] = '\n';
                onLine = 0;
            }
        }
    }
    // Ends a partly filled last line; a full one, as after 54 bytes, already has its CR LF.
    if (lines && onLine > 0) {
        out[n++] = '\r';
        out[n++] = '\n';
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

} // namespace

int ZOR_Utl_Base64EncodeBuf(const unsigned char* data, size_t length, char* out, size_t size)
{
    return encode(data, length, out, size, false);
}

int ZOR_Utl_Base64EncodeLines(const unsigned char* data, size_t length, char* out, size_t size)
{
    return encode(data, length, out, size, true);
}

int ZOR_Utl_Base64DecodeBuf(const char* text, size_t length, unsigned char* out, size_t size)
{
    size_t n = 0, at = 0;
    while (at < length) {
        if (length - at < 4)
            return -1; // an incomplete last group
        unsigned char bytes[3];
        int got = decodeGroup(text + at, bytes);
        at += 4;
        if (got == 0 || got < 3) {
            if (at < length)
                return -1; // characters after the group that ended the data
            if (got == 0)
                break;
        }
        if (n + static_cast<size_t>(got) > size)
            return -1;
        std::memcpy(out + n, bytes, static_cast<size_t>(got));
        n += static_cast<size_t>(got);
    }
    return static_cast<int>(n);
}

int ZOR_Utl_Base64DecodeSkipSpace(const char* text, size_t length, unsigned char* out, size_t size)
{
    size_t n = 0, at = 0;
    bool ended = false;
    for (;;) {
        char g[4];
        int have = 0;
        while (at < length && have < 4) {
            char c = text[at++];
            // The cast keeps characters above 127 from reaching isspace as negative numbers, for
            // which its behaviour is undefined.
            if (std::isspace(static_cast<unsigned char>(c)))
                continue;
            if (ended)
                return -1; // something after the padded group
            g[have++] = c;
        }
        if (have == 0)
            break;
        if (have < 4)
            return -1;
        unsigned char bytes[3];
        int got = decodeGroup(g, bytes);
        if (got == 0)
            return -1;
        if (n + static_cast<size_t>(got) >= size)
            return -1;
        std::memcpy(out + n, bytes, static_cast<size_t>(got));
        n += static_cast<size_t>(got);
        if (got < 3)
            ended = true;
    }
    return static_cast<int>(n);
}

int ZOR_Utl_Base64IsValid(const char* text)
{
    if (!text)
        return 0;
    size_t length = std::strlen(text);
    if (length % 4 != 0)
        return 0;
    // An empty text passes, and a padded group only in last place. The bytes are decoded just for
    // their count.
    for (size_t at = 0; at < length; at += 4) {
        unsigned char bytes[3];
        int got = decodeGroup(text + at, bytes);
        if (got == 0 || (got < 3 && at + 4 < length))
            return 0;
    }
    return 1;
}

} // namespace qel
