/*
 * Posts a request over HTTPS with libcurl and hands back the reply body, trusting just the two CA
 * certificates that GetCertConfigurator supplies. Init creates the handle, setRequest keeps the
 * body, and perform sets all options, runs the transfer and checks the HTTP status. During the
 * transfer libcurl calls back into this code: sslContextCallback loads the CA certificates,
 * appendToString collects the reply, and my_trace with dump writes the trace at log levels 5 to 7.
 */
#include "curl_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QString>

#include <cstring>

#include "config_unified.h"
#include "get_cert_configurator.h"
#include "log.h"

namespace zorvak {

namespace {

constexpr int kTraceLevel = 5;
constexpr int kTraceCode = 9999;

// Shared by all wrappers, so that libcurl's global setup runs before the first handle and is not
// repeated for later ones.
bool s_globalInit = false;

/// Adds one of the two CA files to the store; false (after its log line) when it cannot.
bool addCa(X509_STORE* store, bool fourK)
{
    ZorvakCertificate certificate;
    GetCertConfigurator& configurator = GetCertConfigurator::instance();
    bool loaded = fourK ? configurator.getCACertificate4K(certificate) : configurator.getCACertificate(certificate);
    if (!loaded) {
        log_write(2, LOG_CODE_HTTPS, fourK ? "getCACertificate4K failed...\n" : "getCACertificate failed...\n");
        return false;
    }
    std::vector<unsigned char> der;
    std::size_t count = 0;
    X509* x509 = nullptr;
    if (certificate.getDer(der, count)) {
        // d2i_X509 moves the pointer it is given, so it gets a copy of the start address. When
        // getDer fails, x509 stays null and the check below handles both failures.
        const unsigned char* p = der.data();
        x509 = d2i_X509(nullptr, &p, static_cast<long>(count));
    }
    if (!x509) {
        log_write(2, LOG_CODE_HTTPS_SETUP, fourK ? "d2i_X509 failed for CA4K...\n" : "d2i_X509 failed for CA2K...\n");
        return false;
    }
    bool ok = X509_STORE_add_cert(store, x509) == 1;
    if (!ok) {
        log_write(2, LOG_CODE_SIGNING, "error adding certificate, reason %s.",
                  ERR_reason_error_string(ERR_peek_last_error()) ? ERR_reason_error_string(ERR_peek_last_error())
                                                                 : "unknown");
    } else {
        char subject[512];
        X509_NAME_oneline(X509_get_subject_name(x509), subject, sizeof subject);
        log_write(2, LOG_CODE_SIGNING, "Certificate %s added", subject);
    }
    // The store takes its own reference when it adds a certificate, so this one has to be released
    // whether or not adding worked.
    X509_free(x509);
    return ok;
}

// libcurl calls this once it has set up the TLS context and before the handshake; any result but
// CURLE_OK ends the transfer. Both CA files are required: if one cannot be loaded, no connection
// is made, even if the other would have been enough. The context owns the certificate store, so it
// is not freed here.
CURLcode sslContextCallback(CURL*, void* context, void*)
{
    auto* ctx = static_cast<SSL_CTX*>(context);
    if (!ctx) {
        log_write(2, LOG_CODE_SIGNING, "sslctx is empty.");
        return CURLE_FAILED_INIT;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store) {
        log_write(2, LOG_CODE_SIGNING, "SSL_CTX_get_cert_store failed.");
        return CURLE_FAILED_INIT;
    }
    if (!addCa(store, false) || !addCa(store, true)) {
        return CURLE_FAILED_INIT;
    }
    return CURLE_OK;
}

bool isCookieHeader(const unsigned char* line, std::size_t length)
{
    static const char* const kNames[] = {"cookie:", "set-cookie:"};
    for (const char* name : kNames) {
        std::size_t n = std::strlen(name);
        if (length >= n && strncasecmp(reinterpret_cast<const char*>(line), name, n) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// libcurl may deliver the body in several pieces, which are not zero-terminated, so each is
// appended by length. Returning another number than the bytes received would make libcurl abort
// the transfer.
std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Writes a block as rows of up to 64 characters, each headed by its offset, with a dot for bytes
// outside printable ASCII. A CR LF pair ends a row and is skipped: "AB", CR LF, "CD" gives rows at
// offsets 0 and 4. Without line ends, 100 bytes give rows at 0 and 64. A line of exactly 64 bytes
// is followed by an empty row, because its CR LF is met only on the next pass.
void dump(const char* title, const unsigned char* data, std::size_t size)
{
    log_write(kTraceLevel, kTraceCode, log_with_location("%s, %010.10ld bytes (0x%08.8lx)\n"), title,
              static_cast<long>(size), static_cast<unsigned long>(size), __func__, __FILE__, __LINE__);
    constexpr std::size_t kWidth = 64;
    std::size_t lineStart = 0;
    bool cookieLine = false;
    for (std::size_t i = 0; i < size;) {
        // The header name stands only at the start of a line, so the test is made there and its
        // result kept for the further rows of a long line.
        if (i == lineStart) {
            cookieLine = isCookieHeader(data + i, size - i);
        }
        char offset[8];
        std::snprintf(offset, sizeof offset, "%4zu", i);
        std::string row = std::string(offset) + ":";
        std::size_t c = 0;
        bool lineEnd = false;
        for (; c < kWidth && i + c < size; ++c) {
            if (data[i + c] == '\r' && i + c + 1 < size && data[i + c + 1] == '\n') {
                lineEnd = true;
                break;
            }
            unsigned char b = data[i + c];
            row += (b >= 0x20 && b < 0x80) ? static_cast<char>(b) : '.';
        }
        i += c + (lineEnd ? 2 : 0);
        if (lineEnd) {
            lineStart = i;
        }
        if (cookieLine) {
            // The session cookie is a credential of the service: its value never reaches the log.
            std::size_t colon = row.find(':', 5);
            row = row.substr(0, colon == std::string::npos ? 5 : colon + 1) + " [hidden]";
        }
        log_write(kTraceLevel, kTraceCode, log_with_location("%s"), row.c_str(), __func__, __FILE__, __LINE__);
    }
}

// The mask chooses what is logged: 0x1 information texts, 0x10 headers, 0x100 body data, 0x1000
// raw TLS data. libcurl expects 0 back, also for kinds that are not logged.
int my_trace(CURL*, int kind, char* data, std::size_t size, void* mask)
{
    const unsigned bits = *static_cast<unsigned*>(mask);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    switch (kind) {
    case CURLINFO_TEXT:
        if (bits & 0x1) {
            // The data has no terminating zero, so the text is built from its length before it
            // goes to "%s".
            std::string text(data, size);
            // libcurl names the cookies it keeps in its information texts: not in our log.
            std::string lower = QString::fromStdString(text).toLower().toStdString();
            if (lower.find("cookie") != std::string::npos) {
                text = "[cookie text hidden]\n";
            }
            log_write(kTraceLevel, kTraceCode, log_with_location("== Info: %s"), text.c_str(), __func__, __FILE__,
                      __LINE__);
        }
        break;
    case CURLINFO_HEADER_IN:
        if (bits & 0x10) dump("<= Recv header", bytes, size);
        break;
    case CURLINFO_HEADER_OUT:
        if (bits & 0x10) dump("=> Send header", bytes, size);
        break;
    case CURLINFO_DATA_IN:
        if (bits & 0x100) dump("<= Recv data", bytes, size);
        break;
    case CURLINFO_DATA_OUT:
        if (bits & 0x100) dump("=> Send data", bytes, size);
        break;
    case CURLINFO_SSL_DATA_IN:
        if (bits & 0x1000) dump("<= Recv SSL data", bytes, size);
        break;
    case CURLINFO_SSL_DATA_OUT:
        if (bits & 0x1000) dump("=> Send SSL data", bytes, size);
        break;
    default:
        break;
    }
    return 0;
}

ZorCurlWrapper::ZorCurlWrapper(const std::string& address) : m_address(address) {}

ZorCurlWrapper::~ZorCurlWrapper()
{
    if (m_curl) {
        curl_easy_cleanup(m_curl);
        m_curl = nullptr;
        log_write(2, 22004, "curl_easy_cleanup called.");
    }
}

// Must succeed before perform, which returns false without a handle. Calling it again replaces the
// handle, and the cookies held in the old one are lost with it.
bool ZorCurlWrapper::Init()
{
    if (!s_globalInit) {
        curl_global_init(CURL_GLOBAL_ALL);
        s_globalInit = true;
    }
    bool had = m_curl != nullptr;
    if (m_curl) {
        curl_easy_cleanup(m_curl);
    }
    m_curl = curl_easy_init();
    if (!m_curl) {
        log_write(2, LOG_CODE_HTTPS_SETUP,
                  had ? "Could not re-initialize curl session." : "Could not initialize curl session.");
        return false;
    }
    return true;
}

ZorCardActivationWithCurl::~ZorCardActivationWithCurl() = default;

bool ZorCardActivationWithCurl::setRequest(const std::string& body)
{
    m_request = body;
    return true;
}

bool ZorCardActivationWithCurl::perform(std::string& out)
{
    m_reply.clear();
    if (!m_curl) {
        return false;
    }
    // Indexed by log level minus 5: level 5 traces texts and headers (0x11), 6 adds body data
    // (0x111) and 7 adds raw TLS data (0x1111). The array is static because the handle keeps a
    // pointer to the chosen entry after this method returns.
    static unsigned masks[] = {0x11, 0x111, 0x1111};
    CURL* c = m_curl;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, m_errorBuffer);
    curl_easy_setopt(c, CURLOPT_URL, m_address.c_str());
    curl_easy_setopt(c, CURLOPT_HEADER, 0L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // Only https, also for every redirect: the activation exchange never leaves TLS.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &m_reply);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // With 2 the certificate must also be issued for the host name in the address; a valid chain
    // alone is not enough.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // No default bundle or folder: the service's own CA files are the only anchors.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, sslContextCallback);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Zorvak Certificate Update");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the text, so m_request must stay unchanged until
    // the transfer is over. No size is set, so the body ends at its first zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, m_request.c_str());

    QString proxy;
    if (!ConfigUnified::instance().systemProxyFor(QByteArray::fromStdString(m_address), proxy)) {
        log_write(2, LOG_CODE_HTTPS, "could not get proxy settings.");
        return false;
    }
    std::string proxyText = proxy.toStdString();
    if (!proxyText.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxyText.c_str());
        // The tunnel makes the proxy pass the TLS connection through, so the certificate checked
        // is that of the service and the proxy sees no request content.
        curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(c, CURLOPT_PROXYTYPE, CURLPROXY_HTTP);
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANYSAFE);
        curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, "");
    } else {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }

    // Starts at 0 so that tracing stays off if the call below sets no level.
    int level = 0;
    GetCertConfigurator::instance().getLogLevel(&level);
    if (level >= 5 && level <= 7) {
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, my_trace);
        curl_easy_setopt(c, CURLOPT_DEBUGDATA, &masks[level - 5]);
    } else {
        curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string line = "curl return an error while processing url:" + m_address + ",Details:" + curl_easy_strerror(rc);
        log_write(2, LOG_CODE_HTTPS_SETUP, "%s", line.c_str());
        return false;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // CURLE_OK only says that the transfer worked; an HTTP error page also arrives that way.
    // Redirects have been followed by now, so this is the status of the last response, and
    // anything below 300 is accepted.
    if (status >= 300) {
        log_write(2, LOG_CODE_HTTPS_SETUP,
                  "curl operation in error while processing url:%s, http return code should be 200 and not %ld",
                  m_address.c_str(), status);
        return false;
    }
    // The reply is added to what out already holds, so pass an empty string to get the reply
    // alone. Going through c_str() ends it at the first zero byte.
    out += std::string(m_reply.c_str());
    return true;
}

} // namespace zorvak
