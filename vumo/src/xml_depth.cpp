#include "xml_depth.h"

namespace {

/// The position just past `end` searched from `from`, or npos.
std::size_t after(std::string_view text, std::size_t from, std::string_view end)
{
    const std::size_t at = text.find(end, from);
    return at == std::string_view::npos ? at : at + end.size();
}

/// Past the '>' that ends a tag begun at `from`, stepping over quoted attribute values; npos
/// when the text ends first. `selfClosed` tells whether the tag ended with "/>".
std::size_t pastTag(std::string_view text, std::size_t from, bool& selfClosed)
{
    selfClosed = false;
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            selfClosed = i > from && text[i - 1] == '/';
            return i + 1;
        }
    }
    return std::string_view::npos;
}

/// Past a declaration "<!..." begun at `from` (a document type with its internal subset in
/// brackets included); npos when the text ends first.
std::size_t pastDeclaration(std::string_view text, std::size_t from)
{
    std::size_t brackets = 0;
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']' && brackets > 0) {
            --brackets;
        } else if (c == '>' && brackets == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

} // namespace

bool xmlDepthWithin(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('<', i);
        if (open == std::string_view::npos)
            break;
        const std::string_view rest = text.substr(open);
        std::size_t next;
        if (rest.substr(0, 4) == "<!--") {
            next = after(text, open + 4, "-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            next = after(text, open + 9, "]]>");
        } else if (rest.substr(0, 2) == "<?") {
            next = after(text, open + 2, "?>");
        } else if (rest.substr(0, 2) == "<!") {
            next = pastDeclaration(text, open + 2);
        } else if (rest.substr(0, 2) == "</") {
            bool ignored = false;
            next = pastTag(text, open + 2, ignored);
            if (depth > 0)
                --depth;
        } else {
            bool selfClosed = false;
            // Counted before its end is found: a text cut off inside a start tag still counts it.
            if (++depth > limit)
                return false;
            next = pastTag(text, open + 1, selfClosed);
            if (selfClosed)
                --depth;
        }
        if (next == std::string_view::npos)
            break;
        i = next;
    }
    return true;
}
