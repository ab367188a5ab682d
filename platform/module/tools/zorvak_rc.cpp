// zorvak_rc: compiles resource scripts into a C++ source that puts the resources into the
// section "zorvak_rsrc" of the program or library it is linked into.
//
//   zorvak_rc -o <output.cpp> [-d <depfile>] <script.rc> ...
//
// The statements understood are listed in win/resources.h.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../src/resource_format.h"

namespace fs = std::filesystem;
namespace rf = win::resource_format;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- text helpers --------------------------------------------------------------------------------

std::u16string utf8ToUtf16(const std::string& s)
{
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- little-endian writers -----------------------------------------------------------------------

void put16(Bytes& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void put32(Bytes& b, std::uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void set16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
void set32(Bytes& b, std::size_t at, std::uint32_t v)
{
    set16(b, at, v & 0xFFFF);
    set16(b, at + 2, v >> 16);
}
void pad(Bytes& b, std::size_t alignment)
{
    while (b.size() % alignment)
        b.push_back(0);
}
std::uint32_t get16(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8);
}
std::uint32_t get32(const Bytes& b, std::size_t at)
{
    return get16(b, at) | (get16(b, at + 2) << 16);
}

// ---- resources -----------------------------------------------------------------------------------

struct Id {
    bool isName = false;
    std::uint32_t number = 0;
    std::string name; // upper-case

    bool operator<(const Id& o) const
    {
        if (isName != o.isName)
            return !isName;
        return isName ? name < o.name : number < o.number;
    }
};

struct Resource {
    Id type;
    Id name;
    std::uint16_t language = 0;
    Bytes data;
};

Id numberId(std::uint32_t n)
{
    Id id;
    id.number = n;
    return id;
}

// ---- tokens --------------------------------------------------------------------------------------

enum class Tok { End, Word, Number, String, Comma, Begin, Close, Pipe, Plus };

struct Token {
    Tok kind = Tok::End;
    std::string text;   // word or string contents (UTF-8)
    std::uint32_t value = 0;
    bool isLong = false;
    int line = 0;
};

using Defines = std::map<std::string, std::uint32_t>;

class Lexer {
public:
    Lexer(std::string text, std::string file, const Defines* defines)
        : m_text(std::move(text)), m_file(std::move(file)), m_defines(defines)
    {
        if (m_text.compare(0, 3, "\xEF\xBB\xBF") == 0) // UTF-8 byte order mark
            m_text.erase(0, 3);
    }

    Token next()
    {
        skip();
        Token t;
        t.line = m_line;
        if (m_pos >= m_text.size())
            return t;
        char c = m_text[m_pos];
        if (c == ',') {
            ++m_pos;
            t.kind = Tok::Comma;
        } else if (c == '{') {
            ++m_pos;
            t.kind = Tok::Begin;
        } else if (c == '}') {
            ++m_pos;
            t.kind = Tok::Close;
        } else if (c == '|') {
            ++m_pos;
            t.kind = Tok::Pipe;
        } else if (c == '+') {
            ++m_pos;
            t.kind = Tok::Plus;
        } else if (c == '"' || (c == 'L' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '"')) {
            if (c == 'L')
                ++m_pos;
            t.kind = Tok::String;
            t.text = string();
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            t.kind = Tok::Number;
            std::size_t end = m_pos;
            while (end < m_text.size() && std::isalnum(static_cast<unsigned char>(m_text[end])))
                ++end;
            std::string digits = m_text.substr(m_pos, end - m_pos);
            m_pos = end;
            while (!digits.empty() && (digits.back() == 'L' || digits.back() == 'l' || digits.back() == 'U' ||
                                       digits.back() == 'u')) {
                if (digits.back() == 'L' || digits.back() == 'l')
                    t.isLong = true;
                digits.pop_back();
            }
            try {
                std::size_t used = 0;
                unsigned long v = std::stoul(digits, &used, 0);
                if (used != digits.size())
                    fail("bad number " + digits);
                t.value = static_cast<std::uint32_t>(v);
            } catch (const std::logic_error&) {
                fail("bad number " + digits);
            }
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t end = m_pos;
            while (end < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[end])) ||
                                           m_text[end] == '_' || m_text[end] == '.'))
                ++end;
            t.text = m_text.substr(m_pos, end - m_pos);
            m_pos = end;
            std::string u = upper(t.text);
            auto defined = m_defines ? m_defines->find(t.text) : Defines::const_iterator();
            if (m_defines && defined != m_defines->end()) {
                t.kind = Tok::Number; // a name given a number by #define
                t.value = defined->second;
            } else if (u == "BEGIN")
                t.kind = Tok::Begin;
            else if (u == "END")
                t.kind = Tok::Close;
            else
                t.kind = Tok::Word;
        } else {
            fail(std::string("unexpected character '") + c + "'");
        }
        return t;
    }

    [[noreturn]] void fail(const std::string& what) const
    {
        throw Error(m_file + ":" + std::to_string(m_line) + ": " + what);
    }

private:
    void skip()
    {
        bool lineStart = m_pos == 0 || m_text[m_pos - 1] == '\n';
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == '\n') {
                ++m_line;
                ++m_pos;
                lineStart = true;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++m_pos;
            } else if (c == '#' && lineStart) {
                while (m_pos < m_text.size() && m_text[m_pos] != '\n')
                    ++m_pos;
            } else if (c == '/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '/') {
                while (m_pos < m_text.size() && m_text[m_pos] != '\n')
                    ++m_pos;
            } else if (c == '/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '*') {
                std::size_t end = m_text.find("*/", m_pos + 2);
                if (end == std::string::npos)
                    fail("unterminated comment");
                for (std::size_t i = m_pos; i < end; ++i)
                    if (m_text[i] == '\n')
                        ++m_line;
                m_pos = end + 2;
            } else {
                return;
            }
        }
    }

    std::string string()
    {
        std::string out;
        ++m_pos; // opening quote
        while (true) {
            if (m_pos >= m_text.size())
                fail("unterminated string");
            char c = m_text[m_pos++];
            if (c == '"') {
                if (m_pos < m_text.size() && m_text[m_pos] == '"') {
                    out.push_back('"');
                    ++m_pos;
                    continue;
                }
                return out;
            }
            if (c == '\n')
                ++m_line;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_pos >= m_text.size())
                fail("unterminated string");
            char e = m_text[m_pos++];
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'a': out.push_back('\a'); break;
            case '0': out.push_back('\0'); break;
            case '\\': out.push_back('\\'); break;
            case '"': out.push_back('"'); break;
            case 'x': {
                std::string hex;
                while (m_pos < m_text.size() && hex.size() < 2 && std::isxdigit(static_cast<unsigned char>(m_text[m_pos])))
                    hex.push_back(m_text[m_pos++]);
                if (hex.empty())
                    fail("bad \\x escape");
                out.push_back(static_cast<char>(std::stoul(hex, nullptr, 16)));
                break;
            }
            default: out.push_back('\\'); out.push_back(e); break;
            }
        }
    }

    std::string m_text;
    std::string m_file;
    const Defines* m_defines;
    std::size_t m_pos = 0;
    int m_line = 1;
};

/// Collects "#define NAME number" lines of a script and of the headers it includes with
/// "#include" (found beside the including file; others are skipped, as are all other lines).
void collectDefines(const fs::path& file, const std::string& text, Defines& defines, std::vector<fs::path>& deps,
                    int depth)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line[at] != '#')
            continue;
        std::istringstream words(line.substr(at + 1));
        std::string directive;
        words >> directive;
        if (directive == "define") {
            std::string name, value;
            words >> name >> value;
            while (!value.empty() && value.front() == '(')
                value.erase(0, 1);
            while (!value.empty() && (value.back() == ')' || value.back() == 'L' || value.back() == 'l' ||
                                      value.back() == 'U' || value.back() == 'u'))
                value.pop_back();
            if (name.empty() || value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])))
                continue;
            try {
                std::size_t used = 0;
                unsigned long v = std::stoul(value, &used, 0);
                if (used == value.size())
                    defines[name] = static_cast<std::uint32_t>(v);
            } catch (const std::logic_error&) {
            }
        } else if (directive == "include" && depth < 8) {
            std::string rest;
            std::getline(words, rest);
            std::size_t open = rest.find_first_of("\"<");
            std::size_t close = open == std::string::npos ? open : rest.find_first_of("\">", open + 1);
            if (close == std::string::npos)
                continue;
            fs::path header = file.parent_path() / rest.substr(open + 1, close - open - 1);
            std::ifstream in(header, std::ios::binary);
            if (!in)
                continue;
            std::stringstream ss;
            ss << in.rdbuf();
            deps.push_back(fs::absolute(header));
            collectDefines(header, ss.str(), defines, deps, depth + 1);
        }
    }
}

// ---- the version block ---------------------------------------------------------------------------

struct VersionNode {
    std::string key;
    bool text = true;
    Bytes value;               // UTF-16 text with terminator, or binary
    std::uint32_t valueLength = 0; // characters (text) or bytes (binary)
    std::vector<VersionNode> children;
};

void writeVersionNode(Bytes& out, const VersionNode& node)
{
    pad(out, 4);
    std::size_t start = out.size();
    put16(out, 0);
    put16(out, node.valueLength);
    put16(out, node.text ? 1 : 0);
    for (char16_t ch : utf8ToUtf16(node.key))
        put16(out, ch);
    put16(out, 0);
    pad(out, 4);
    out.insert(out.end(), node.value.begin(), node.value.end());
    for (const auto& child : node.children)
        writeVersionNode(out, child);
    if (out.size() - start > 0xFFFF)
        throw Error("version block too large");
    set16(out, start, static_cast<std::uint32_t>(out.size() - start));
}

// ---- the compiler --------------------------------------------------------------------------------

class Compiler {
public:
    std::vector<Resource> resources;
    std::vector<fs::path> dependencies;

    void compile(const fs::path& script)
    {
        std::ifstream in(script, std::ios::binary);
        if (!in)
            throw Error("cannot read " + script.string());
        std::stringstream ss;
        ss << in.rdbuf();
        m_folder = script.parent_path();
        m_defines.clear();
        collectDefines(script, ss.str(), m_defines, dependencies, 0);
        m_lexer = std::make_unique<Lexer>(ss.str(), script.string(), &m_defines);
        m_language = 0x0409;
        advance();
        while (m_tok.kind != Tok::End)
            statement();
    }

    Bytes link() const
    {
        // Keep the order stable: by type, name and language.
        std::vector<const Resource*> sorted;
        for (const auto& r : resources)
            sorted.push_back(&r);
        std::stable_sort(sorted.begin(), sorted.end(), [](const Resource* a, const Resource* b) {
            if (a->type < b->type || b->type < a->type)
                return a->type < b->type;
            if (a->name < b->name || b->name < a->name)
                return a->name < b->name;
            return a->language < b->language;
        });
        Bytes out;
        put32(out, rf::kMagic);
        put32(out, rf::kFormat);
        put32(out, 0); // size
        put32(out, static_cast<std::uint32_t>(sorted.size()));
        std::size_t entries = out.size();
        out.resize(out.size() + rf::kEntrySize * sorted.size(), 0);
        std::map<std::string, std::uint32_t> names;
        auto idValue = [&](const Id& id) -> std::uint32_t {
            if (!id.isName)
                return id.number;
            auto it = names.find(id.name);
            if (it != names.end())
                return it->second | rf::kNameFlag;
            pad(out, 2);
            std::uint32_t at = static_cast<std::uint32_t>(out.size());
            std::u16string w = utf8ToUtf16(id.name);
            put16(out, static_cast<std::uint32_t>(w.size()));
            for (char16_t c : w)
                put16(out, c);
            names[id.name] = at;
            return at | rf::kNameFlag;
        };
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            const Resource& r = *sorted[i];
            std::size_t e = entries + i * rf::kEntrySize;
            set32(out, e, idValue(r.type));
            set32(out, e + 4, idValue(r.name));
            set16(out, e + 8, r.language);
        }
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            const Resource& r = *sorted[i];
            std::size_t e = entries + i * rf::kEntrySize;
            pad(out, rf::kAlignment);
            set32(out, e + 12, static_cast<std::uint32_t>(out.size()));
            set32(out, e + 16, static_cast<std::uint32_t>(r.data.size()));
            out.insert(out.end(), r.data.begin(), r.data.end());
        }
        pad(out, rf::kAlignment);
        set32(out, 8, static_cast<std::uint32_t>(out.size()));
        return out;
    }

private:
    void advance() { m_tok = m_lexer->next(); }

    [[noreturn]] void fail(const std::string& what) const { m_lexer->fail(what); }

    Token expect(Tok kind, const char* what)
    {
        if (m_tok.kind != kind)
            fail(std::string("expected ") + what);
        Token t = m_tok;
        advance();
        return t;
    }

    void skipComma()
    {
        if (m_tok.kind == Tok::Comma)
            advance();
    }

    std::uint32_t constant(const std::string& word)
    {
        static const std::map<std::string, std::uint32_t> known = {
            {"VS_FF_DEBUG", 0x1}, {"VS_FF_PRERELEASE", 0x2}, {"VS_FF_PATCHED", 0x4},
            {"VS_FF_PRIVATEBUILD", 0x8}, {"VS_FF_INFOINFERRED", 0x10}, {"VS_FF_SPECIALBUILD", 0x20},
            {"VS_FFI_FILEFLAGSMASK", 0x3F}, {"VOS_UNKNOWN", 0}, {"VOS_NT", 0x40000},
            {"VOS__WINDOWS32", 0x4}, {"VOS_NT_WINDOWS32", 0x40004}, {"VFT_UNKNOWN", 0},
            {"VFT_APP", 1}, {"VFT_DLL", 2}, {"VFT_DRV", 3}, {"VFT_FONT", 4}, {"VFT_STATIC_LIB", 7},
            {"VFT2_UNKNOWN", 0}, {"LANG_NEUTRAL", 0}, {"LANG_ENGLISH", 0x09}, {"LANG_FRENCH", 0x0C},
            {"LANG_DUTCH", 0x13}, {"LANG_GERMAN", 0x07}, {"SUBLANG_NEUTRAL", 0}, {"SUBLANG_DEFAULT", 1},
            {"SUBLANG_ENGLISH_US", 1}};
        auto it = known.find(upper(word));
        if (it == known.end())
            fail("unknown constant " + word);
        return it->second;
    }

    // number ( ('|' | '+') number )*
    std::uint32_t numberExpr(bool* isLong = nullptr)
    {
        auto one = [&]() -> std::uint32_t {
            if (m_tok.kind == Tok::Number) {
                if (isLong && m_tok.isLong)
                    *isLong = true;
                std::uint32_t v = m_tok.value;
                advance();
                return v;
            }
            if (m_tok.kind == Tok::Word) {
                std::uint32_t v = constant(m_tok.text);
                advance();
                return v;
            }
            fail("expected a number");
        };
        std::uint32_t v = one();
        while (m_tok.kind == Tok::Pipe || m_tok.kind == Tok::Plus) {
            bool orOp = m_tok.kind == Tok::Pipe;
            advance();
            std::uint32_t w = one();
            v = orOp ? (v | w) : (v + w);
        }
        return v;
    }

    Id idFromToken(const Token& t)
    {
        Id id;
        if (t.kind == Tok::Number) {
            if (t.value > 0xFFFF)
                fail("resource number above 65535");
            id.number = t.value;
        } else {
            id.isName = true;
            id.name = upper(t.text);
            if (id.name.empty())
                fail("empty resource name");
        }
        return id;
    }

    void statement()
    {
        if (m_tok.kind == Tok::Word && upper(m_tok.text) == "LANGUAGE") {
            advance();
            std::uint32_t primary = numberExpr();
            skipComma();
            std::uint32_t sub = numberExpr();
            m_language = static_cast<std::uint16_t>((sub << 10) | primary);
            return;
        }
        if (m_tok.kind == Tok::Word && upper(m_tok.text) == "STRINGTABLE") {
            advance();
            stringTable();
            return;
        }
        if (m_tok.kind != Tok::Number && m_tok.kind != Tok::Word && m_tok.kind != Tok::String)
            fail("expected a resource name");
        Id name = idFromToken(m_tok);
        advance();
        if (m_tok.kind != Tok::Number && m_tok.kind != Tok::Word && m_tok.kind != Tok::String)
            fail("expected a resource type");
        Token typeTok = m_tok;
        advance();
        std::string typeWord = typeTok.kind == Tok::Word ? upper(typeTok.text) : std::string();
        if (typeWord == "VERSIONINFO") {
            versionInfo(name);
            return;
        }
        // Memory attributes of old scripts mean nothing here.
        while (m_tok.kind == Tok::Word) {
            std::string a = upper(m_tok.text);
            if (a == "DISCARDABLE" || a == "MOVEABLE" || a == "FIXED" || a == "PURE" || a == "IMPURE" ||
                a == "PRELOAD" || a == "LOADONCALL" || a == "SHARED" || a == "NONSHARED")
                advance();
            else
                fail("unexpected " + m_tok.text);
        }
        Token file = expect(Tok::String, "a file name");
        Bytes data = readFile(file.text);
        if (typeWord == "BITMAP") {
            add(numberId(2), name, bitmap(data, file.text));
        } else if (typeWord == "ICON") {
            icon(name, data, file.text);
        } else if (typeWord == "CURSOR" || typeWord == "DIALOG" || typeWord == "DIALOGEX" || typeWord == "MENU" ||
                   typeWord == "MENUEX" || typeWord == "ACCELERATORS") {
            fail(typeWord + " resources are not supported");
        } else {
            Id type;
            if (typeTok.kind == Tok::Number) {
                type = idFromToken(typeTok);
            } else if (typeWord == "RCDATA") {
                type = numberId(10);
            } else if (typeWord == "HTML") {
                type = numberId(23);
            } else if (typeWord == "MANIFEST") {
                type = numberId(24);
            } else {
                type = idFromToken(typeTok);
            }
            add(type, name, std::move(data));
        }
    }

    void add(const Id& type, const Id& name, Bytes data)
    {
        for (const auto& r : resources)
            if (!(r.type < type) && !(type < r.type) && !(r.name < name) && !(name < r.name) && r.language == m_language)
                fail("resource defined twice");
        Resource r;
        r.type = type;
        r.name = name;
        r.language = m_language;
        r.data = std::move(data);
        resources.push_back(std::move(r));
    }

    Bytes readFile(const std::string& name)
    {
        fs::path p = fs::path(name);
        if (p.is_relative())
            p = m_folder / p;
        std::ifstream in(p, std::ios::binary);
        if (!in)
            fail("cannot read " + p.string());
        dependencies.push_back(fs::absolute(p));
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Bytes bitmap(const Bytes& file, const std::string& name)
    {
        // A .bmp file: a 14-byte file header, then the DIB that the resource keeps.
        if (file.size() < 14 + 12 || file[0] != 'B' || file[1] != 'M')
            fail(name + " is not a .bmp file");
        std::uint32_t headerSize = get32(file, 14);
        if (headerSize < 12 || 14 + headerSize > file.size())
            fail(name + " has a damaged header");
        return Bytes(file.begin() + 14, file.end());
    }

    void icon(const Id& name, const Bytes& file, const std::string& fileName)
    {
        // An .ico file: ICONDIR (reserved, type 1, count), 16-byte entries, images.
        if (file.size() < 6 || get16(file, 0) != 0 || get16(file, 2) != 1)
            fail(fileName + " is not an .ico file");
        std::uint32_t count = get16(file, 4);
        if (count == 0 || 6 + 16 * count > file.size())
            fail(fileName + " has a damaged directory");
        Bytes group;
        put16(group, 0);
        put16(group, 1);
        put16(group, count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::size_t e = 6 + 16 * i;
            std::uint32_t size = get32(file, e + 8);
            std::uint32_t offset = get32(file, e + 12);
            if (offset > file.size() || size > file.size() - offset)
                fail(fileName + " has an image outside the file");
            std::uint32_t imageId = m_nextIconId++;
            if (imageId > 0xFFFF)
                fail("too many icon images");
            add(numberId(3), numberId(imageId), Bytes(file.begin() + offset, file.begin() + offset + size));
            group.insert(group.end(), file.begin() + e, file.begin() + e + 12); // w, h, colours, reserved, planes, bits, size
            put16(group, imageId);
        }
        add(numberId(14), name, std::move(group));
    }

    void stringTable()
    {
        while (m_tok.kind == Tok::Word) // attributes
            advance();
        expect(Tok::Begin, "BEGIN");
        while (m_tok.kind != Tok::Close) {
            std::uint32_t id = numberExpr();
            if (id > 0xFFFF)
                fail("string number above 65535");
            skipComma();
            Token text = expect(Tok::String, "a string");
            std::map<std::uint32_t, std::u16string>& block = m_strings[{m_language, (id >> 4) + 1}];
            if (block.count(id & 15))
                fail("string " + std::to_string(id) + " defined twice");
            block[id & 15] = utf8ToUtf16(text.text);
        }
        advance();
    }

    void versionInfo(const Id& name)
    {
        std::uint32_t fixed[13] = {};
        fixed[0] = 0xFEEF04BD;
        fixed[1] = 0x00010000;
        fixed[6] = 0x3F;
        fixed[8] = 0x40004;
        while (m_tok.kind == Tok::Word) {
            std::string w = upper(m_tok.text);
            advance();
            if (w == "FILEVERSION" || w == "PRODUCTVERSION") {
                std::uint32_t v[4] = {};
                for (int i = 0; i < 4; ++i) {
                    v[i] = numberExpr() & 0xFFFF;
                    if (i < 3 && m_tok.kind != Tok::Comma)
                        break;
                    if (i < 3)
                        advance();
                }
                int at = w == "FILEVERSION" ? 2 : 4;
                fixed[at] = (v[0] << 16) | v[1];
                fixed[at + 1] = (v[2] << 16) | v[3];
            } else if (w == "FILEFLAGSMASK") {
                fixed[6] = numberExpr();
            } else if (w == "FILEFLAGS") {
                fixed[7] = numberExpr();
            } else if (w == "FILEOS") {
                fixed[8] = numberExpr();
            } else if (w == "FILETYPE") {
                fixed[9] = numberExpr();
            } else if (w == "FILESUBTYPE") {
                fixed[10] = numberExpr();
            } else {
                fail("unknown VERSIONINFO statement " + w);
            }
        }
        VersionNode root;
        root.key = "VS_VERSION_INFO";
        root.text = false;
        for (std::uint32_t v : fixed)
            put32(root.value, v);
        root.valueLength = static_cast<std::uint32_t>(root.value.size());
        versionBlockBody(root);
        Bytes out;
        writeVersionNode(out, root);
        add(numberId(16), name, std::move(out));
    }

    // BEGIN (BLOCK "key" body | VALUE "key" [, values])* END
    void versionBlockBody(VersionNode& parent)
    {
        expect(Tok::Begin, "BEGIN");
        while (m_tok.kind != Tok::Close) {
            if (m_tok.kind != Tok::Word)
                fail("expected BLOCK or VALUE");
            std::string w = upper(m_tok.text);
            advance();
            VersionNode node;
            node.key = expect(Tok::String, "a key").text;
            if (w == "BLOCK") {
                node.text = true;
                versionBlockBody(node);
            } else if (w == "VALUE") {
                skipComma();
                if (m_tok.kind == Tok::String) {
                    std::string text;
                    while (m_tok.kind == Tok::String) { // adjacent texts are joined
                        text += m_tok.text;
                        advance();
                    }
                    std::u16string wide = utf8ToUtf16(text);
                    while (!wide.empty() && wide.back() == u'\0')
                        wide.pop_back();
                    for (char16_t c : wide)
                        put16(node.value, c);
                    put16(node.value, 0);
                    node.valueLength = static_cast<std::uint32_t>(wide.size() + 1);
                    node.text = true;
                } else {
                    node.text = false;
                    while (m_tok.kind == Tok::Number || m_tok.kind == Tok::Word) {
                        bool isLong = false;
                        std::uint32_t v = numberExpr(&isLong);
                        if (isLong)
                            put32(node.value, v);
                        else
                            put16(node.value, v & 0xFFFF);
                        if (m_tok.kind != Tok::Comma)
                            break;
                        advance();
                    }
                    node.valueLength = static_cast<std::uint32_t>(node.value.size());
                }
                pad(node.value, 4);
            } else {
                fail("expected BLOCK or VALUE");
            }
            parent.children.push_back(std::move(node));
        }
        advance();
    }

public:
    void finishStrings()
    {
        for (const auto& [key, strings] : m_strings) {
            Bytes block;
            for (std::uint32_t i = 0; i < 16; ++i) {
                auto it = strings.find(i);
                if (it == strings.end()) {
                    put16(block, 0);
                    continue;
                }
                put16(block, static_cast<std::uint32_t>(it->second.size()));
                for (char16_t c : it->second)
                    put16(block, c);
            }
            m_language = key.first;
            add(numberId(6), numberId(key.second), std::move(block));
        }
        m_strings.clear();
    }

private:
    std::unique_ptr<Lexer> m_lexer;
    Defines m_defines;
    Token m_tok;
    fs::path m_folder;
    std::uint16_t m_language = 0x0409;
    std::uint32_t m_nextIconId = 0x7000; // icon images get numbers no script is likely to use
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::map<std::uint32_t, std::u16string>> m_strings;
};

std::string escapeDepPath(const std::string& p)
{
    std::string out;
    for (char c : p) {
        if (c == ' ' || c == '#' || c == '\\')
            out.push_back('\\');
        if (c == '$')
            out.push_back('$');
        out.push_back(c);
    }
    return out;
}

void writeFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw Error("cannot write " + path.string());
}

} // namespace

int main(int argc, char** argv)
{
    try {
        fs::path output, depfile;
        std::vector<fs::path> scripts;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "-o" && i + 1 < argc)
                output = argv[++i];
            else if (a == "-d" && i + 1 < argc)
                depfile = argv[++i];
            else
                scripts.push_back(a);
        }
        if (output.empty() || scripts.empty()) {
            std::cerr << "usage: zorvak_rc -o <output.cpp> [-d <depfile>] <script.rc> ...\n";
            return 2;
        }
        Compiler compiler;
        for (const auto& s : scripts) {
            compiler.compile(s);
            compiler.dependencies.push_back(fs::absolute(s));
        }
        compiler.finishStrings();
        Bytes blob = compiler.link();

        std::ostringstream src;
        src << "// Generated by zorvak_rc from";
        for (const auto& s : scripts)
            src << " " << s.filename().string();
        src << "; do not edit.\n"
            << "namespace {\n"
            << "alignas(8) __attribute__((used, retain, section(\"" << rf::kSectionName << "\")))\n"
            << "const unsigned char kResources[" << blob.size() << "] = {";
        for (std::size_t i = 0; i < blob.size(); ++i) {
            if (i % 24 == 0)
                src << "\n";
            src << static_cast<unsigned>(blob[i]) << ",";
        }
        src << "\n};\n} // namespace\n";
        writeFile(output, src.str());

        if (!depfile.empty()) {
            std::ostringstream dep;
            dep << escapeDepPath(fs::absolute(output).string()) << ":";
            for (const auto& d : compiler.dependencies)
                dep << " \\\n  " << escapeDepPath(d.string());
            dep << "\n";
            writeFile(depfile, dep.str());
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "zorvak_rc: " << e.what() << "\n";
        return 1;
    }
}
