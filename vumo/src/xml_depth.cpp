#include "xml_depth.h"

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What the reader takes into an element name (and an end tag's name).
bool isNameChar(char c)
{
    return !isSpace(c) && c != '/' && c != '>' && c != '?' && c != '\0';
}

// What the reader takes into an attribute name.
bool isAttributeNameChar(char c)
{
    return isNameChar(c) && c != '<' && c != '=' && c != '!';
}

std::size_t skipSpace(std::string_view text, std::size_t i)
{
    while (i < text.size() && isSpace(text[i]))
        ++i;
    return i;
}

/// The position just past the first `end` at or after `from`, or kNone.
std::size_t after(std::string_view text, std::size_t from, std::string_view end)
{
    const std::size_t at = text.find(end, from);
    return at == kNone ? kNone : at + end.size();
}

/// Past a start tag whose name begins at `from`: the name, attributes name="value" or
/// name='value', then ">" or "/>". kNone for anything else, a text cut off inside included.
/// `selfClosed` tells whether the tag ended with "/>".
std::size_t pastStartTag(std::string_view text, std::size_t from, bool& selfClosed)
{
    std::size_t i = from;
    while (i < text.size() && isNameChar(text[i]))
        ++i;
    if (i == from)
        return kNone;
    i = skipSpace(text, i);
    while (i < text.size() && isAttributeNameChar(text[i])) {
        while (i < text.size() && isAttributeNameChar(text[i]))
            ++i;
        i = skipSpace(text, i);
        if (i >= text.size() || text[i] != '=')
            return kNone;
        i = skipSpace(text, i + 1);
        if (i >= text.size() || (text[i] != '"' && text[i] != '\''))
            return kNone;
        const std::size_t close = text.find(text[i], i + 1);
        if (close == kNone)
            return kNone;
        i = skipSpace(text, close + 1);
    }
    if (i < text.size() && text[i] == '>') {
        selfClosed = false;
        return i + 1;
    }
    if (i + 1 < text.size() && text[i] == '/' && text[i + 1] == '>') {
        selfClosed = true;
        return i + 2;
    }
    return kNone;
}

/// Past an end tag whose name begins at `from` (the name may be empty; names are not matched
/// against the start tag), or kNone.
std::size_t pastEndTag(std::string_view text, std::size_t from)
{
    std::size_t i = from;
    while (i < text.size() && isNameChar(text[i]))
        ++i;
    i = skipSpace(text, i);
    return i < text.size() && text[i] == '>' ? i + 1 : kNone;
}

/// Past a document type whose body begins at `from`: up to a '>' outside brackets, where a '['
/// opens an internal subset that ends at its matching ']' (nested brackets counted, quotes and
/// '>' not special). kNone when the text ends first.
std::size_t pastDocumentType(std::string_view text, std::size_t from)
{
    std::size_t i = from;
    while (i < text.size()) {
        if (text[i] == '>')
            return i + 1;
        if (text[i] != '[') {
            ++i;
            continue;
        }
        ++i;
        std::size_t brackets = 1;
        while (brackets > 0) {
            if (i >= text.size())
                return kNone;
            if (text[i] == '[')
                ++brackets;
            else if (text[i] == ']')
                --brackets;
            ++i;
        }
    }
    return kNone;
}

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix)
{
    return text.substr(at, prefix.size()) == prefix;
}

} // namespace

bool xmlDepthWithin(std::string_view text, std::size_t limit)
{
    // The reader reads a zero-terminated copy: what follows a zero byte is never read.
    text = text.substr(0, text.find('\0'));
    std::size_t depth = 0;
    std::size_t i = 0;
    for (;;) {
        // Text between tags, up to the next '<', holds no markup (a character reference such
        // as "&lt;" only ever becomes text).
        const std::size_t open = text.find('<', i);
        if (open == kNone)
            return true; // elements still open here are refused by the reader
        std::size_t next;
        if (startsWith(text, open, "<!--")) {
            next = after(text, open + 4, "-->");
        } else if (startsWith(text, open, "<![CDATA[")) {
            next = after(text, open + 9, "]]>");
        } else if (startsWith(text, open, "<?")) {
            next = after(text, open + 2, "?>"); // the XML declaration included
        } else if (startsWith(text, open, "<!DOCTYPE") && open + 9 < text.size() && isSpace(text[open + 9])) {
            next = pastDocumentType(text, open + 10);
        } else if (startsWith(text, open, "<!")) {
            next = after(text, open + 2, ">");
        } else if (startsWith(text, open, "</")) {
            if (depth == 0)
                return false;
            next = pastEndTag(text, open + 2);
            --depth;
        } else {
            bool selfClosed = false;
            next = pastStartTag(text, open + 1, selfClosed);
            if (next != kNone && !selfClosed && ++depth > limit)
                return false;
        }
        if (next == kNone)
            return false;
        i = next;
    }
}
