/*
 * Reads and writes DER elements and converts OIDs and times between their encoded and everyday
 * forms. The reader keeps one position in the input and moves it past each element it returns, so
 * elements come out strictly in order. Malformed encodings are reported by throwing an Error,
 * whereas malformed OID text gives an empty result. The writer builds elements from the inside
 * out, because the length of the content has to be known before the header can be written.
 */
#include "der.h"

#include <cstdio>

#include "win/errors.h"
#include "win/time.h"

namespace win::der {

Tlv Reader::next()
{
    if (atEnd())
        throw Error{CRYPT_E_ASN1_ERROR};
    std::size_t start = m_pos;
    BYTE tag = m_data[m_pos++];
    if ((tag & 0x1F) == 0x1F) // multi-byte tags are not used by anything we read
        throw Error{CRYPT_E_ASN1_BADTAG};
    if (atEnd())
        throw Error{CRYPT_E_ASN1_ERROR};
    std::size_t length = m_data[m_pos++];
    if (length & 0x80) {
        std::size_t n = length & 0x7F;
        // A count of 0 is the indefinite form, which DER forbids, and the limit of 4 keeps the
        // length within 32 bits. Example: 82 01 00 gives n = 2 and a length of 256.
        if (n == 0 || n > 4)
            throw Error{CRYPT_E_ASN1_ERROR};
        length = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (atEnd())
                throw Error{CRYPT_E_ASN1_ERROR};
            length = (length << 8) | m_data[m_pos++];
        }
    }
    // Compared with the bytes left, not as m_pos + length, a sum that could wrap where size_t has
    // 32 bits. Both subspan calls below rely on this check to stay in range.
    if (length > m_data.size() - m_pos)
        throw Error{CRYPT_E_ASN1_ERROR};
    Tlv t;
    t.tag = tag;
    t.content = m_data.subspan(m_pos, length);
    t.whole = m_data.subspan(start, m_pos + length - start);
    m_pos += length;
    return t;
}

Tlv Reader::expect(BYTE tag)
{
    if (atEnd())
        throw Error{CRYPT_E_ASN1_ERROR};
    if (peekTag() != tag)
        throw Error{CRYPT_E_ASN1_BADTAG};
    return next();
}

// An absent or different tag leaves the position where it was, so the caller can test for another
// one. A matching tag with a bad length still throws.
std::optional<Tlv> Reader::optional(BYTE tag)
{
    if (atEnd() || peekTag() != tag)
        return std::nullopt;
    return next();
}

Tlv parseOne(Span data, bool allowTrailing)
{
    Reader r(data);
    Tlv t = r.next();
    if (!allowTrailing && !r.atEnd())
        throw Error{CRYPT_E_ASN1_ERROR};
    return t;
}

std::string oidToText(Span content)
{
    std::string out;
    std::uint64_t value = 0;
    bool first = true;
    for (std::size_t i = 0; i < content.size(); ++i) {
        value = (value << 7) | (content[i] & 0x7F);
        if (content[i] & 0x80) {
            // Tested before the next shift by 7, so an arc too large for 64 bits throws instead of
            // losing its high bits.
            if (value > (UINT64_MAX >> 8))
                throw Error{CRYPT_E_ASN1_ERROR};
            continue;
        }
        if (first) {
            // The first number packs two arcs as a * 40 + b, where b can pass 39 only under a = 2.
            // Example: 2A is 42 and gives 1.2, while 88 37 is 1079 and gives 2.999.
            std::uint64_t a = value < 40 ? 0 : (value < 80 ? 1 : 2);
            out = std::to_string(a) + "." + std::to_string(value - a * 40);
            first = false;
        } else {
            out += "." + std::to_string(value);
        }
        value = 0;
    }
    // Refuses empty content, and content whose last byte still announces another one.
    if (first || (!content.empty() && (content.back() & 0x80)))
        throw Error{CRYPT_E_ASN1_ERROR};
    return out;
}

Bytes oidFromText(const std::string& text)
{
    std::vector<std::uint64_t> arcs;
    std::uint64_t v = 0;
    bool digit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            v = v * 10 + static_cast<unsigned>(c - '0');
            digit = true;
        } else if (c == '.' && digit) {
            arcs.push_back(v);
            v = 0;
            digit = false;
        } else {
            return {};
        }
    }
    if (!digit)
        return {};
    arcs.push_back(v);
    if (arcs.size() < 2 || arcs[0] > 2)
        return {};
    Bytes out;
    // Splits x into groups of 7 bits, lowest first, then writes them in reverse with the high bit
    // set on all but the last byte. Example: 840 is written as 86 48.
    auto put = [&](std::uint64_t x) {
        BYTE tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<BYTE>(x & 0x7F);
            x >>= 7;
        } while (x);
        while (n > 0) {
            BYTE b = tmp[--n];
            out.push_back(n ? (b | 0x80) : b);
        }
    };
    put(arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i)
        put(arcs[i]);
    return out;
}

std::uint64_t timeToFileTime(const Tlv& t)
{
    std::string s(t.content.begin(), t.content.end());
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    std::size_t pos = 0;
    auto num = [&](int digits) {
        int v = 0;
        for (int i = 0; i < digits; ++i) {
            if (pos >= s.size() || s[pos] < '0' || s[pos] > '9')
                throw Error{CRYPT_E_ASN1_ERROR};
            v = v * 10 + (s[pos++] - '0');
        }
        return v;
    };
    if (t.tag == TAG_UTC_TIME) {
        year = num(2);
        // Two-digit years cover 1950 to 2049: 50 becomes 1950 and 49 becomes 2049.
        year += year >= 50 ? 1900 : 2000;
    } else if (t.tag == TAG_GENERALIZED_TIME) {
        year = num(4);
    } else {
        throw Error{CRYPT_E_ASN1_BADTAG};
    }
    mon = num(2);
    day = num(2);
    hour = num(2);
    min = num(2);
    if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
        sec = num(2);
    if (pos < s.size() && s[pos] == '.') { // fractions are dropped
        ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
            ++pos;
    }
    // A time with an offset such as +0100 ends up here and is refused.
    if (pos >= s.size() || s[pos] != 'Z')
        throw Error{CRYPT_E_ASN1_ERROR};
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(mon);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(min);
    st.wSecond = static_cast<WORD>(sec);
    FILETIME ft{};
    // num() only checks for digits, so a field out of range, such as month 13, is caught by this
    // conversion.
    if (!SystemTimeToFileTime(&st, &ft))
        throw Error{CRYPT_E_ASN1_ERROR};
    return fileTimeToU64(ft);
}

// Lengths below 128 take a single byte. Longer ones take a count byte followed by the length, most
// significant byte first: 300 becomes 82 01 2C.
void appendLength(Bytes& out, std::size_t length)
{
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
        return;
    }
    BYTE tmp[8];
    int n = 0;
    while (length) {
        tmp[n++] = static_cast<BYTE>(length & 0xFF);
        length >>= 8;
    }
    out.push_back(static_cast<BYTE>(0x80 | n));
    while (n > 0)
        out.push_back(tmp[--n]);
}

Bytes encode(BYTE tag, Span content)
{
    Bytes out;
    out.reserve(content.size() + 6);
    out.push_back(tag);
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes encode(BYTE tag, const Bytes& content) { return encode(tag, span(content)); }

// Malformed text does not throw here but gives an element without content, 06 00, which a caller
// can recognize by its size of 2.
Bytes encodeOid(const std::string& text) { return encode(TAG_OID, oidFromText(text)); }

Bytes concat(std::initializer_list<Span> parts)
{
    Bytes out;
    for (auto p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace win::der
