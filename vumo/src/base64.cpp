/*
 * Converts between bytes and base64 text in buffers the caller owns, three bytes to four
 * characters at a time. Both directions check the room left before storing and return the count
 * written or -1, so earlier groups may already be in the buffer on failure. Encoding leaves a
 * remainder of one or two bytes to the tail function, which adds the padding.
 */
#include "base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

int base64DecodeBuffer(const char* text, int length, unsigned char* out, int size)
{
    if (length < 1)
        return 0;
    int written = 0;
    auto put = [&](int byte) {
        if (written >= size)
            return false;
        out[written++] = static_cast<unsigned char>(byte);
        return true;
    };
    int position = 0;
    while (position < length) {
        if (length - position < 4)
            return -1; // the text ends inside a group
        const auto* group = reinterpret_cast<const unsigned char*>(text + position);
        const bool last = position + 4 == length;
        position += 4;
        bool bad = false;
        for (int i = 0; i < 4; ++i) {
            if (group[i] < 0x20 || group[i] > 0x7F)
                bad = true;
        }
        const int v1 = valueOf(group[0]);
        const int v2 = valueOf(group[1]);
        // Padding becomes -2 to keep it apart from the -1 of an invalid character; "=" in the
        // first two places stays -1.
        const int v3 = group[2] == '=' ? -2 : valueOf(group[2]);
        const int v4 = group[3] == '=' ? -2 : valueOf(group[3]);
        // An invalid group such as "TQ=A" ends decoding: in last place it adds nothing and the
        // earlier count stands, elsewhere the result is -1.
        if (bad || v1 < 0 || v2 < 0 || v3 == -1 || v4 == -1 || (v3 == -2 && v4 != -2))
            return last ? written : -1;
        // "TWE=" has the values 19, 22 and 4: 19*4 + 22/16 = 77, then 6*16 + 4/4 = 97, and the
        // padding stops there.
        if (!put(v1 * 4 + v2 / 16))
            return -1;
        if (v3 == -2)
            return last ? written : -1;
        if (!put((v2 % 16) * 16 + v3 / 4))
            return -1;
        if (v4 == -2)
            return last ? written : -1;
        if (!put((v3 % 4) * 64 + v4))
            return -1;
    }
    return written;
}

// Expects a count of 1 or 2 and room for four characters, which the caller checks. The single byte
// 77 gives indices 19 and 16, hence "TQ==".
void base64EncodeTail(const unsigned char* bytes, int count, char out[4])
{
    const unsigned b0 = bytes[0];
    const unsigned b1 = count > 1 ? bytes[1] : 0;
    out[0] = kAlphabet[b0 >> 2];
    out[1] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out[2] = count > 1 ? kAlphabet[(b1 & 0x0F) << 2] : '=';
    out[3] = '=';
}

int base64EncodeBuffer(const unsigned char* bytes, int count, char* out, int size)
{
    if (count <= 0)
        return 0;
    int written = 0;
    int i = 0;
    for (; i + 3 <= count; i += 3) {
        if (written + 4 > size)
            return -1;
        const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
        out[written++] = kAlphabet[(v >> 18) & 0x3F];
        out[written++] = kAlphabet[(v >> 12) & 0x3F];
        out[written++] = kAlphabet[(v >> 6) & 0x3F];
        out[written++] = kAlphabet[v & 0x3F];
    }
    if (i < count) {
        if (written + 4 > size)
            return -1;
        base64EncodeTail(bytes + i, count - i, out + written);
        written += 4;
    }
    return written;
}
