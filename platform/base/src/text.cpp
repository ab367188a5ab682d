/*
 * Converts text between Windows-1252, UTF-8 and UTF-16, and compares or changes case without
 * consulting a locale. Bytes become UTF-16 units through a table or the UTF-8 decoder; on the way
 * back, surrogate pairs are joined into code points before these are encoded. The two functions
 * with Windows signatures convert into a temporary string first and copy to the caller's buffer
 * last, reporting failure as 0 with SetLastError. The smaller helpers use the same converters but
 * replace what has no equivalent instead of failing.
 */
#include "win/text.h"

#include <cstring>

#include "win/errors.h"

namespace win {

namespace {

// Windows-1252 bytes 0x80..0x9F; the five unassigned bytes map to the C1 controls of the same
// value, as Windows does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t cp1252ToUnit(unsigned char c)
{
    if (c >= 0x80 && c <= 0x9F)
        return kCp1252High[c - 0x80];
    return c;
}

/// The Windows-1252 byte of a code point, or -1 when it has none.
int unitToCp1252(char32_t cp)
{
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<int>(cp);
    // U+20AC is entry 0 and so gives 0x80. Code points 0x80 to 0x9F match only the five slots that
    // map to themselves: U+0081 gives 0x81, but U+0080 gives -1.
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == cp)
            return 0x80 + i;
    return -1;
}

// The OEM and thread code pages are converted with the Windows-1252 table too, whatever the system
// is set to.
bool isAnsi(UINT cp)
{
    return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_1252;
}

// Decodes UTF-8; returns false on the first invalid sequence when `strict`.
bool decodeUtf8(std::string_view in, std::u16string& out, bool strict)
{
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        char32_t cp = 0;
        int extra = 0;
        // The lead byte fixes the length. 0xC0 and 0xC1 could only begin over-long forms, and 0xF5
        // upwards would pass U+10FFFF, so they end in the invalid branch together with stray
        // continuation bytes.
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            extra = 3;
        } else {
            if (strict)
                return false;
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        std::size_t j = 1;
        for (; ok && j <= static_cast<std::size_t>(extra); ++j) {
            if (i + j >= in.size()) {
                ok = false;
                break;
            }
            unsigned char d = static_cast<unsigned char>(in[i + j]);
            if ((d & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        if (ok) {
            // Over-long forms, surrogates and values above U+10FFFF are invalid.
            if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                ok = false;
        }
        if (!ok) {
            if (strict)
                return false;
            out.push_back(0xFFFD);
            // After a bad or absent continuation byte, j is its offset, so decoding resumes there:
            // E2 82 41 gives one U+FFFD and then 'A'. A complete sequence with a forbidden value
            // left j at extra + 1 and is replaced as a whole.
            i += (j > 1 ? j : 1);
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xF600; its upper bits 0x3D and lower ten bits 0x200 give the pair
            // D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return true;
}

// Walks UTF-16 code points; unpaired surrogates are reported as 0xFFFFFFFF.
template <typename F>
void forEachCodePoint(std::u16string_view in, F&& f)
{
    for (std::size_t i = 0; i < in.size(); ++i) {
        char16_t u = in[i];
        // The bounds test must come before the reads of in[i + 1]; a high surrogate at the very
        // end is reported as unpaired.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            f(cp);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            f(static_cast<char32_t>(0xFFFFFFFF));
        } else {
            f(static_cast<char32_t>(u));
        }
    }
}

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char16_t latinUpper(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - 32);
    // These Latin-1 letters lie 32 above their capitals. 0xF7 is the division sign and has no
    // case; 0xFF is excluded because its capital is U+0178, not 0xDF.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<char16_t>(c - 32);
    return c;
}

} // namespace

// With dstLen 0 nothing is written and the needed number of units is returned. A srcLen of -1
// includes the terminator, so "ab" counts 3; with an explicit length no terminator is added. Empty
// input is refused, which leaves 0 to mean failure alone.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen)
{
    if (src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dst == nullptr && dstLen != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string_view in = srcLen == -1 ? std::string_view(src, std::strlen(src) + 1)
                                       : std::string_view(src, static_cast<std::size_t>(srcLen));
    std::u16string out;
    if (isAnsi(codePage)) {
        out.reserve(in.size());
        for (char c : in)
            out.push_back(cp1252ToUnit(static_cast<unsigned char>(c)));
    } else if (codePage == CP_UTF8) {
        // Flags are checked for UTF-8 only; the ANSI branch ignores them, since each byte has a
        // mapping there.
        if (flags & ~MB_ERR_INVALID_CHARS) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        if (!decodeUtf8(in, out, (flags & MB_ERR_INVALID_CHARS) != 0)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dstLen == 0)
        return static_cast<int>(out.size());
    // The size is checked before the copy, so a buffer that is too small is left untouched.
    if (out.size() > static_cast<std::size_t>(dstLen)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
    return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar)
{
    if (src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dst == nullptr && dstLen != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view in = srcLen == -1 ? std::u16string_view(src, wideLength(src) + 1)
                                          : std::u16string_view(src, static_cast<std::size_t>(srcLen));
    std::string out;
    if (usedDefaultChar)
        *usedDefaultChar = FALSE;
    if (isAnsi(codePage)) {
        char fallback = defaultChar ? *defaultChar : '?';
        // Working on code points makes a surrogate pair yield one fallback character, not two. The
        // marker for an unpaired surrogate has no byte either and takes the same path.
        forEachCodePoint(in, [&](char32_t cp) {
            int b = unitToCp1252(cp);
            if (b < 0) {
                out.push_back(fallback);
                if (usedDefaultChar)
                    *usedDefaultChar = TRUE;
            } else {
                out.push_back(static_cast<char>(b));
            }
        });
    } else if (codePage == CP_UTF8) {
        // As in the Windows API, UTF-8 output admits neither a default character nor a flag
        // reporting its use.
        if (defaultChar || usedDefaultChar) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        bool bad = false;
        forEachCodePoint(in, [&](char32_t cp) {
            if (cp == 0xFFFFFFFF) {
                // An unpaired surrogate is written as U+FFFD and remembered; after the walk,
                // WC_ERR_INVALID_CHARS turns it into a failure of the whole call.
                bad = true;
                cp = 0xFFFD;
            }
            appendUtf8(out, cp);
        });
        if (bad && (flags & WC_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dstLen == 0)
        return static_cast<int>(out.size());
    if (out.size() > static_cast<std::size_t>(dstLen)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, out.data(), out.size());
    return static_cast<int>(out.size());
}

WString ansiToWide(std::string_view ansi)
{
    WString out;
    out.reserve(ansi.size());
    for (char c : ansi)
        out.push_back(cp1252ToUnit(static_cast<unsigned char>(c)));
    return out;
}

std::string wideToAnsi(WStringView wide)
{
    std::string out;
    // Each code point gives one byte, so the output cannot outgrow this reservation.
    out.reserve(wide.size());
    forEachCodePoint(wide, [&](char32_t cp) {
        int b = unitToCp1252(cp);
        out.push_back(b < 0 ? '?' : static_cast<char>(b));
    });
    return out;
}

WString utf8ToWide(std::string_view utf8)
{
    WString out;
    // Not strict, so the result can be ignored: invalid sequences are already U+FFFD in the
    // output.
    decodeUtf8(utf8, out, false);
    return out;
}

std::string wideToUtf8(WStringView wide)
{
    std::string out;
    forEachCodePoint(wide, [&](char32_t cp) { appendUtf8(out, cp == 0xFFFFFFFF ? 0xFFFD : cp); });
    return out;
}

std::string ansiToUtf8(std::string_view ansi)
{
    return wideToUtf8(ansiToWide(ansi));
}

// Goes through UTF-16. Characters outside Windows-1252 become '?', and so do invalid sequences, by
// way of U+FFFD.
std::string utf8ToAnsi(std::string_view utf8)
{
    return wideToAnsi(utf8ToWide(utf8));
}

// Runs the strict decoder and discards its output; empty input counts as valid.
bool isValidUtf8(std::string_view bytes)
{
    std::u16string scratch;
    return decodeUtf8(bytes, scratch, true);
}

std::size_t wideLength(LPCWSTR text)
{
    if (!text)
        return 0;
    std::size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

// Bytes are read as Windows-1252, so 0xE9 equals 0xC9. Comparing sizes first is right because
// mapping and case change are both one to one.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (latinUpper(cp1252ToUnit(static_cast<unsigned char>(a[i]))) !=
            latinUpper(cp1252ToUnit(static_cast<unsigned char>(b[i]))))
            return false;
    return true;
}

bool equalsNoCase(WStringView a, WStringView b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (latinUpper(a[i]) != latinUpper(b[i]))
            return false;
    return true;
}

WString toUpperNoLocale(WStringView text)
{
    WString out(text);
    for (auto& c : out)
        c = latinUpper(c);
    return out;
}

// Bytes from 0x80 up stay unchanged, so UTF-8 sequences survive intact.
std::string toUpperAscii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return out;
}

std::string toLowerAscii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

} // namespace win
