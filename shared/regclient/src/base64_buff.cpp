/*
 * Converts bytes to Base64 text and back in buffers the caller supplies, four characters for every
 * three bytes. Both directions use the same alphabet order, work group by group and allocate
 * nothing. They return -1 on bad arguments or as soon as the output has no room left, and groups
 * already written stay in the buffer, so its content counts only when the result is not negative.
 */
#include "zorvak/regclient_utils.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c)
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
    // '=' also ends here; the decoder handles padding before it asks for a sextet.
    return -1;
}

} // namespace

int sec_b64_encode_buff(const unsigned char* data, int length, char* out, int outSize)
{
    if (length < 0 || (length > 0 && data == nullptr) || outSize < 0)
        return -1;
    int written = 0;
    for (int i = 0; i < length; i += 3) {
        unsigned v = static_cast<unsigned>(data[i]) << 16;
        int left = length - i;
        if (left > 1)
            v |= static_cast<unsigned>(data[i + 1]) << 8;
        if (left > 2)
            v |= data[i + 2];
        // With two bytes left, 4D 61, v is 0x4D6100 and its sextets 19, 22 and 4 give "TWE=".
        char group[4] = {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63],
                         left > 1 ? kAlphabet[(v >> 6) & 63] : '=', left > 2 ? kAlphabet[v & 63] : '='};
        for (char c : group) {
            if (written >= outSize)
                return -1;
            out[written++] = c;
        }
    }
    return written;
}

int sec_b64_decode_buff(const char* text, int length, unsigned char* out, int outSize)
{
    // Whole groups are required up front, so the loop can read four characters on each pass. Empty
    // text decodes to 0 bytes.
    if (length < 0 || (length > 0 && text == nullptr) || outSize < 0 || length % 4 != 0)
        return -1;
    int written = 0;
    for (int i = 0; i < length; i += 4) {
        bool lastGroup = i + 4 == length;
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // padding only in the last one or two places of the last group
                if (!lastGroup || k < 2)
                    return -1;
                ++padding;
                values[k] = 0;
                continue;
            }
            if (padding > 0)
                return -1; // a character after padding
            values[k] = sextet(c);
            if (values[k] < 0)
                return -1;
        }
        unsigned v = (static_cast<unsigned>(values[0]) << 18) | (static_cast<unsigned>(values[1]) << 12) |
                     (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
        unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v)};
        // Each '=' takes one byte off the group: "TWE=" yields two bytes.
        for (int k = 0; k < 3 - padding; ++k) {
            if (written >= outSize)
                return -1;
            out[written++] = bytes[k];
        }
    }
    return written;
}
