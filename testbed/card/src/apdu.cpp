/*
 * Splits raw command bytes into header, data and expected length, appends status words, and
 * converts between bytes and hexadecimal text. The parser picks the form from the total length and
 * the fifth byte, and accepts a command only when its length fields account for every byte. The
 * functions keep no state and do not call one another.
 */
#include "testbed/card/apdu.h"

#include <stdexcept>
#include <string>

namespace testbed::card {

std::optional<Command> parseCommand(std::span<const std::uint8_t> a)
{
    if (a.size() < 4)
        return std::nullopt;
    Command c;
    c.cla = a[0];
    c.ins = a[1];
    c.p1 = a[2];
    c.p2 = a[3];
    const std::size_t n = a.size();
    if (n == 4)
        return c;
    if (n == 5) {
        c.le = a[4] == 0 ? 256u : a[4];
        return c;
    }
    if (a[4] != 0) {
        const std::size_t lc = a[4];
        // In 00 A4 00 0C 02 3F 00 the fifth byte gives lc = 2 and n is 7 = 5 + 2, so 3F 00 is data
        // and le stays unset. One more byte would be le.
        if (n == 5 + lc) {
            c.data.assign(a.begin() + 5, a.end());
            return c;
        }
        if (n == 6 + lc) {
            c.data.assign(a.begin() + 5, a.begin() + 5 + lc);
            c.le = a[5 + lc] == 0 ? 256u : a[5 + lc];
            return c;
        }
        return std::nullopt;
    }
    // Extended forms: a zero byte, then two-byte lengths.
    c.extended = true;
    if (n == 7) {
        const std::uint32_t le = (std::uint32_t(a[5]) << 8) | a[6];
        c.le = le == 0 ? 65536u : le;
        return c;
    }
    // Only a six-byte command gets here: too short for a two-byte length after the zero.
    if (n < 7)
        return std::nullopt;
    const std::size_t lc = (std::size_t(a[5]) << 8) | a[6];
    if (lc == 0)
        return std::nullopt;
    if (n == 7 + lc) {
        c.data.assign(a.begin() + 7, a.end());
        return c;
    }
    // After extended data, le is two bytes with no zero byte of its own, hence 7 + lc + 2.
    if (n == 9 + lc) {
        c.data.assign(a.begin() + 7, a.begin() + 7 + lc);
        const std::uint32_t le = (std::uint32_t(a[7 + lc]) << 8) | a[8 + lc];
        c.le = le == 0 ? 65536u : le;
        return c;
    }
    return std::nullopt;
}

Bytes withStatus(Bytes data, std::uint16_t sw)
{
    data.push_back(std::uint8_t(sw >> 8));
    data.push_back(std::uint8_t(sw & 0xFF));
    return data;
}

Bytes fromHex(std::string_view hex)
{
    Bytes out;
    // The first digit of a pair waits here, -1 meaning none. Separators do not reset it, so "3 B"
    // still gives the byte 3B.
    int high = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else if (ch == ' ' || ch == ':' || ch == '\n' || ch == '\t')
            continue;
        else
            throw std::invalid_argument("not a hexadecimal text");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(std::uint8_t(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hexadecimal digits");
    return out;
}

std::string toHex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

} // namespace testbed::card
