// The request document's parse as far as this module carries it today: the schema check of
// request documents comes with its own module. The login lives in login/.
#include "login.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "files.h"
#include "session.h"

namespace qel {

// Finds the local name of a document's root element and hands it back as the document type,
// without a full parse. The whole file is read, then a byte order mark, white space, processing
// instructions, comments and other markup opening with <! are stepped over until the first plain
// tag. documentType is set only on success; -2 means an unreadable file or no complete tag, -3 a
// tag without a name.
int parseRequestDocument(QelSession*, const std::string& path, std::string& documentType)
{
    std::ifstream in(hostPathOf(path), std::ios::binary);
    if (!in)
        return -2;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (;;) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
        if (at >= text.size() || text[at] != '<')
            return -2;
        if (text.compare(at, 2, "<?") == 0) {
            at = text.find("?>", at);
        } else if (text.compare(at, 4, "<!--") == 0) {
            at = text.find("-->", at);
        } else if (text.compare(at, 2, "<!") == 0) {
            at = text.find('>', at);
        } else {
            break;
        }
        if (at == std::string::npos)
            return -2;
        // The searches above stop at the first character of the closing mark, so for ?> and -->
        // the final > still has to be found.
        at = text.find('>', at) + 1;
    }
    size_t start = at + 1, end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '>' &&
           text[end] != '/')
        ++end;
    std::string name = text.substr(start, end - start);
    // A namespace prefix is dropped: <a:order id="1"> gives order.
    if (size_t colon = name.rfind(':'); colon != std::string::npos)
        name = name.substr(colon + 1);
    if (name.empty() || text.find('>', end) == std::string::npos)
        return name.empty() ? -3 : -2;
    documentType = name;
    return 0;
}

} // namespace qel
