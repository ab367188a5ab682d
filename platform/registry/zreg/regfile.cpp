/*
 * Converts between the bytes of a registry script and a RegScript, in both directions. Parsing
 * turns the bytes into UTF-16, cuts them into lines, checks the header and then walks the lines
 * once, adding values to the section opened last. Writing builds one UTF-16 text in the version 5
 * form and puts a byte order mark before it. Both sides keep value data as raw registry bytes, so
 * texts carry their terminating NUL in the data and numbers lie in memory order.
 */
#include "regfile.h"

#include <cstring>

#include "win/registry.h"
#include "win/text.h"

namespace zreg {

using win::DWORD;
using win::WString;
using win::WStringView;

namespace {

const WString kHeader5 = u"Windows Registry Editor Version 5.00";
const WString kHeader4 = u"REGEDIT4";

// Picks the encoding by the strongest evidence first: a byte order mark, then bytes that form
// valid UTF-8, and the ANSI code page as the last resort. Marks are cut off, since one left in
// place would become part of the header line.
WString decode(const std::string& bytes)
{
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // The division drops an odd last byte, which is no whole UTF-16 unit.
        WString out((bytes.size() - 2) / 2, u'\0');
        if (!out.empty())
            std::memcpy(out.data(), bytes.data() + 2, out.size() * 2);
        return out;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return win::utf8ToWide(std::string_view(bytes).substr(3));
    if (win::isValidUtf8(bytes))
        return win::utf8ToWide(bytes);
    return win::ansiToWide(bytes);
}

/// Lines ended by CR LF, LF or a lone CR (as older editors write them).
std::vector<WString> splitLines(const WString& text)
{
    std::vector<WString> lines;
    size_t start = 0;
    // With <= a text that ends in a line break yields a last empty line, and an empty text yields
    // one empty line, so the result has at least one element.
    while (start <= text.size()) {
        size_t end = text.find_first_of(u"\r\n", start);
        if (end == WString::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // CR LF counts as one break; without this step "a\r\nb" would give an extra empty line and
        // shift the line numbers in errors.
        if (end + 1 < text.size() && text[end] == u'\r' && text[end + 1] == u'\n')
            ++end;
        start = end + 1;
    }
    return lines;
}

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

WString trim(WStringView s)
{
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return WString(s.substr(b, e - b));
}

bool startsWithNoCase(WStringView s, WStringView prefix)
{
    return s.size() >= prefix.size() && win::equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// Gives -1 for anything but a hex digit, so callers must test the result before adding it to a
// number.
int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

/// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing quote.
/// "\\" and "\"" stand for themselves; in value names (`lineBreaks`) "\n" and "\r" stand for
/// the line breaks a name may hold, which a line of the file cannot.
bool readQuoted(WStringView s, size_t& pos, WString& out, bool lineBreaks)
{
    ++pos;
    while (pos < s.size()) {
        char16_t c = s[pos++];
        if (c == u'"')
            return true;
        // This pair is taken before the line break escapes, so \\n in a name gives a backslash and
        // an n, not a line break. A backslash before any other character stays as it is.
        if (c == u'\\' && pos < s.size() && (s[pos] == u'\\' || s[pos] == u'"')) {
            out += s[pos++];
            continue;
        }
        if (c == u'\\' && lineBreaks && pos < s.size() && (s[pos] == u'n' || s[pos] == u'r')) {
            out += s[pos++] == u'n' ? u'\n' : u'\r';
            continue;
        }
        out += c;
    }
    return false;
}

// Copies the UTF-16 units as they lie in memory and adds no NUL; a caller that needs one appends
// it first.
std::string wideBytes(WStringView w)
{
    std::string out(w.size() * 2, '\0');
    if (!w.empty())
        std::memcpy(out.data(), w.data(), out.size());
    return out;
}

WString bytesWide(const std::string& bytes)
{
    WString w(bytes.size() / 2, u'\0');
    if (!w.empty())
        std::memcpy(w.data(), bytes.data(), w.size() * 2);
    return w;
}

// Appends to out, one or two digits per byte, so "1,ff" gives 01 FF. An empty list gives no bytes
// and one trailing comma is accepted. On failure out keeps the bytes read before the bad token.
bool parseHexBytes(WStringView list, std::string& out)
{
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(u',', pos);
        if (comma == WStringView::npos)
            comma = list.size();
        WString token = trim(list.substr(pos, comma - pos));
        if (!token.empty()) {
            if (token.size() > 2)
                return false;
            int value = 0;
            for (char16_t c : token) {
                int d = hexDigit(c);
                if (d < 0)
                    return false;
                value = value * 16 + d;
            }
            out += static_cast<char>(value);
        } else if (comma != list.size()) {
            return false; // ",," has an empty byte
        }
        pos = comma + 1;
    }
    return true;
}

} // namespace

// On failure error holds the reason, and script may already hold the sections read before the bad
// line. notAScript is set only when the file is blank or its first non-blank line is no known
// header, which sets such files apart from scripts with a bad line.
bool parseRegFile(const std::string& bytes, RegScript& script, std::string& error, bool& notAScript)
{
    notAScript = false;
    std::vector<WString> lines = splitLines(decode(bytes));
    size_t i = 0;
    while (i < lines.size() && trim(lines[i]).empty())
        ++i;
    if (i == lines.size()) {
        notAScript = true;
        error = "empty file";
        return false;
    }
    WString header = trim(lines[i]);
    bool version4 = false;
    if (header == kHeader4) {
        version4 = true;
    } else if (header != kHeader5) {
        notAScript = true;
        error = "no registry script header";
        return false;
    }
    ++i;

    RegSection* section = nullptr;
    for (; i < lines.size(); ++i) {
        // Taken before hex continuation lines move i on, so an error names the line where the
        // value starts.
        size_t lineNo = i + 1;
        auto bad = [&](const char* what) {
            error = std::string(what) + " on line " + std::to_string(lineNo);
            return false;
        };
        WString line = trim(lines[i]);
        if (line.empty() || line[0] == u';')
            continue;
        if (line[0] == u'[') {
            // The last bracket closes the name, so a key name may itself contain one: [HKCU\a]b]
            // names HKCU\a]b.
            size_t close = line.rfind(u']');
            if (close == WString::npos)
                return bad("unterminated key name");
            RegSection s;
            WString name = line.substr(1, close - 1);
            if (!name.empty() && name[0] == u'-') {
                s.remove = true;
                name.erase(0, 1);
            }
            // Trailing backslashes go before the test for an empty name, so [\] is rejected just
            // like [] and [-].
            while (!name.empty() && name.back() == u'\\')
                name.pop_back();
            if (name.empty())
                return bad("empty key name");
            s.key = std::move(name);
            script.sections.push_back(std::move(s));
            // push_back may move the sections, so the pointer is taken anew after it; values go
            // only to the last section, and the pointer stays valid until the next key line.
            section = &script.sections.back();
            continue;
        }
        if (!section)
            return bad("value outside of a key");
        RegValue v;
        size_t pos = 0;
        // The default value is the one with an empty name, so @ leaves v.name untouched.
        if (line[0] == u'@') {
            pos = 1;
        } else if (line[0] == u'"') {
            if (!readQuoted(line, pos, v.name, true))
                return bad("unterminated value name");
        } else {
            return bad("unexpected text");
        }
        while (pos < line.size() && isBlank(line[pos]))
            ++pos;
        if (pos >= line.size() || line[pos] != u'=')
            return bad("missing '='");
        WString data = trim(WStringView(line).substr(pos + 1));
        if (data == u"-") {
            v.remove = true;
        } else if (!data.empty() && data[0] == u'"') {
            size_t p = 0;
            WString text;
            if (!readQuoted(data, p, text, false))
                return bad("unterminated text");
            if (!trim(WStringView(data).substr(p)).empty())
                return bad("text after the closing quote");
            // The registry data of a text includes its NUL: "ab" becomes 6 bytes and "" becomes 2.
            text.push_back(u'\0');
            v.type = win::REG_SZ;
            v.data = wideBytes(text);
        } else if (startsWithNoCase(data, u"dword:")) {
            WString digits = trim(WStringView(data).substr(6));
            // At most eight digits keep the value within 32 bits; fewer are fine, so dword:1f is
            // 31.
            if (digits.empty() || digits.size() > 8)
                return bad("bad dword");
            DWORD value = 0;
            for (char16_t c : digits) {
                int d = hexDigit(c);
                if (d < 0)
                    return bad("bad dword");
                value = value * 16 + static_cast<DWORD>(d);
            }
            v.type = win::REG_DWORD;
            v.data.assign(reinterpret_cast<const char*>(&value), 4);
        } else if (startsWithNoCase(data, u"hex")) {
            size_t p = 3;
            v.type = win::REG_BINARY;
            // The type number is hex and has one to eight digits: hex(7) is REG_MULTI_SZ, while
            // plain hex stays REG_BINARY.
            if (p < data.size() && data[p] == u'(') {
                size_t close = data.find(u')', p);
                if (close == WString::npos || close == p + 1 || close - p - 1 > 8)
                    return bad("bad hex type");
                DWORD type = 0;
                for (size_t k = p + 1; k < close; ++k) {
                    int d = hexDigit(data[k]);
                    if (d < 0)
                        return bad("bad hex type");
                    type = type * 16 + static_cast<DWORD>(d);
                }
                v.type = type;
                p = close + 1;
            }
            if (p >= data.size() || data[p] != u':')
                return bad("missing ':' after hex");
            WString list = data.substr(p + 1);
            // A trailing backslash continues the list on the next line.
            while (!list.empty() && list.back() == u'\\') {
                list.pop_back();
                if (i + 1 >= lines.size())
                    break;
                list += trim(lines[++i]);
            }
            if (!parseHexBytes(list, v.data))
                return bad("bad hex data");
            // Version 4 scripts hold these text types as ANSI bytes, so they are widened to the
            // UTF-16 that version 5 data already has. Other types keep their bytes.
            if (version4 && (v.type == win::REG_SZ || v.type == win::REG_EXPAND_SZ || v.type == win::REG_MULTI_SZ))
                v.data = wideBytes(win::ansiToWide(v.data));
        } else {
            return bad("unknown value data");
        }
        section->values.push_back(std::move(v));
    }
    return true;
}

namespace {

/// A quoted text's escapes; value names (`lineBreaks`) also write their line breaks as "\n"
/// and "\r" (texts with line breaks are written as hex data instead).
WString escape(WStringView text, bool lineBreaks)
{
    WString out;
    for (char16_t c : text) {
        if (lineBreaks && (c == u'\n' || c == u'\r')) {
            out += c == u'\n' ? u"\\n" : u"\\r";
            continue;
        }
        if (c == u'\\' || c == u'"')
            out += u'\\';
        out += c;
    }
    return out;
}

/// A REG_SZ that regedit can write as a quoted text: whole UTF-16 units, exactly one NUL at
/// the end, no line breaks.
bool plainText(const std::string& data, WString& text)
{
    if (data.size() < 2 || data.size() % 2)
        return false;
    // The size test above guarantees at least one unit here, which back() needs.
    text = bytesWide(data);
    if (text.back() != u'\0')
        return false;
    text.pop_back();
    for (char16_t c : text)
        if (c == u'\0' || c == u'\r' || c == u'\n')
            return false;
    return true;
}

// Fills exactly width digits from the right, padding with zeros: 10 at width 8 gives 0000000a.
// Higher digits would be cut off, so the width must fit the value.
WString hexNumber(unsigned long long value, int width)
{
    static const char16_t digits[] = u"0123456789abcdef";
    WString out(static_cast<size_t>(width), u'0');
    for (int k = width - 1; k >= 0; --k) {
        out[static_cast<size_t>(k)] = digits[value & 0xF];
        value >>= 4;
    }
    return out;
}

// Writes prefix and bytes as one value, folded over several lines if long. Empty data leaves just
// the prefix, which parseRegFile reads back as zero bytes.
void appendHex(WString& out, WString prefix, const std::string& data)
{
    WString line = std::move(prefix);
    for (size_t k = 0; k < data.size(); ++k) {
        line += hexNumber(static_cast<unsigned char>(data[k]), 2);
        if (k + 1 < data.size()) {
            line += u',';
            // The break comes only after a comma, so the last byte never gets a backslash. A
            // continuation line starts with 2 blanks and takes 3 characters per byte, so it breaks
            // after 25 bytes at 77 characters, plus the backslash.
            if (line.size() > 76) { // regedit keeps lines within 80 columns
                out += line + u"\\\r\n";
                line = u"  ";
            }
        }
    }
    out += line + u"\r\n";
}

} // namespace

// Chooses the most readable form that still gives back the same type and data, and falls back to
// hex for the rest.
std::string writeRegFile(const RegScript& script)
{
    WString text = kHeader5 + u"\r\n\r\n";
    for (const auto& section : script.sections) {
        text += (section.remove ? u"[-" : u"[") + section.key + u"]\r\n";
        for (const auto& v : section.values) {
            WString name = v.name.empty() ? WString(u"@") : u"\"" + escape(v.name, true) + u"\"";
            // A removal needs only the name; type and data are ignored.
            if (v.remove) {
                text += name + u"=-\r\n";
                continue;
            }
            WString plain;
            if (v.type == win::REG_SZ && plainText(v.data, plain)) {
                // plainText has ruled out line breaks, so only backslashes and quotes need
                // escaping.
                text += name + u"=\"" + escape(plain, false) + u"\"\r\n";
            } else if (v.type == win::REG_DWORD && v.data.size() == 4) {
                DWORD value = 0;
                std::memcpy(&value, v.data.data(), 4);
                text += name + u"=dword:" + hexNumber(value, 8) + u"\r\n";
            } else if (v.type == win::REG_BINARY) {
                appendHex(text, name + u"=hex:", v.data);
            } else {
                WString type; // the type in lower-case hex without leading zeros
                static const char16_t digits[] = u"0123456789abcdef";
                DWORD t = v.type;
                // The body runs before the test so that type 0 still gives the digit 0; the parser
                // rejects empty parentheses.
                do {
                    type.insert(type.begin(), digits[t & 0xF]);
                    t >>= 4;
                } while (t);
                appendHex(text, name + u"=hex(" + type + u"):", v.data);
            }
        }
        text += u"\r\n";
    }
    // The mark lets decode recognise the text as UTF-16 when the file is read again.
    std::string out = "\xFF\xFE";
    out += wideBytes(text);
    return out;
}

} // namespace zreg
