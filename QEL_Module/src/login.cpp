// The login and the request document's parse as far as this module carries them today: the
// OpenID Connect login and the schema check of request documents come with their own modules.
// Until then a session has no access token (its exchanges are refused), except in test builds,
// where the test switches ZORVAK_QEL_ACCESS_TOKEN, ZORVAK_QEL_USER_ID and
// ZORVAK_QEL_TOKEN_LIFETIME (seconds, may be negative) stand for the identity provider.
#include "login.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "files.h"
#include "session.h"
#include "win/test_switch.h"

namespace qel {

int getAccessToken(QelSession* session)
{
    auto token = win::testSwitch("ZORVAK_QEL_ACCESS_TOKEN");
    if (!token)
        return 0;
    session->accessToken = *token;
    session->userId = win::testSwitch("ZORVAK_QEL_USER_ID").value_or("TESTUSER00001");
    long lifetime = std::atol(win::testSwitch("ZORVAK_QEL_TOKEN_LIFETIME").value_or("3600").c_str());
    session->tokenExpiry = static_cast<std::int64_t>(std::time(nullptr)) + lifetime;
    return 0;
}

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
        at = text.find('>', at) + 1;
    }
    size_t start = at + 1, end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '>' &&
           text[end] != '/')
        ++end;
    std::string name = text.substr(start, end - start);
    if (size_t colon = name.rfind(':'); colon != std::string::npos)
        name = name.substr(colon + 1);
    if (name.empty() || text.find('>', end) == std::string::npos)
        return name.empty() ? -3 : -2;
    documentType = name;
    return 0;
}

} // namespace qel
