/*
 * Posts a certificate request over HTTPS with libcurl and returns the reply text. Init() makes the
 * handle, setRequest() stores the body, and perform() sets the options, asks getProxyForUrl() for
 * a proxy and runs the transfer. The handle is released after the transfer, so Init() is needed
 * again before the next one. While it runs, libcurl calls back for the trust anchors from the
 * certificate store, to deliver reply data, and to ask whether m_abort or a shutdown should end
 * it.
 */
#include "zorcertupdate/curl_client.h"

#include <memory>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "zorcertupdate/cert_store_handler.h"
#include "zorcertupdate/getcert_state.h"
#include "zorvak/proxy.h"
#include "zorvak/trace.h"

// With port 8443 and path /a/b after the host, port becomes "8443" and resource "b", the text
// after the last slash only. The host stays empty unless a ':' or '/' follows it.
ZorUrlParts splitServiceUrl(const std::string& url)
{
    ZorUrlParts parts;
    const std::size_t colon = url.find(':');
    parts.scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    const std::size_t slashes = url.find("//");
    if (slashes != std::string::npos) {
        const std::size_t hostAt = slashes + 2;
        const std::size_t end = url.find_first_of(":/", hostAt);
        if (end != std::string::npos)
            parts.host = url.substr(hostAt, end - hostAt);
    }
    const std::size_t lastSlash = url.rfind('/');
    if (lastSlash != std::string::npos)
        parts.resource = url.substr(lastSlash + 1);
    const std::size_t lastColon = url.rfind(':');
    if (lastColon != std::string::npos) {
        const std::size_t slash = url.find('/', lastColon);
        if (slash != std::string::npos)
            parts.port = url.substr(lastColon + 1, slash - lastColon - 1);
    }
    // The scheme's own colon is not a port separator.
    if (lastColon == colon)
        parts.port.clear();
    if (parts.port.empty())
        parts.port = parts.scheme == "https" ? "443" : parts.scheme == "http" ? "80" : "";
    return parts;
}

bool getProxyForUrl(const std::string& url, std::string& proxy)
{
    const ZorUrlParts parts = splitServiceUrl(url);
    ProxyRecord record{};
    char* message = nullptr;
    const int rc = GetProxyUrl2Ex(parts.scheme.c_str(), parts.host.c_str(), parts.port.c_str(), parts.resource.c_str(),
                                  "Zorvak CSP", &record, &message);
    std::free(message);
    // The list is copied before ProxyRecord_Free() releases it. A return of 1 without a list gives
    // true and an empty proxy, which perform() treats as a direct connection.
    proxy = rc == 1 && record.list != nullptr ? std::string(record.list) : std::string();
    ProxyRecord_Free(&record);
    return rc == 1;
}

ZorCurlWrapper::~ZorCurlWrapper()
{
    if (m_handle != nullptr)
        curl_easy_cleanup(m_handle);
}

ZorOpenGetCertWithCurl::ZorOpenGetCertWithCurl(std::string url, ZorMSCertStoreHandler* store) : m_store(store)
{
    m_url = std::move(url);
}

bool ZorOpenGetCertWithCurl::Init()
{
    if (m_handle == nullptr)
        m_handle = curl_easy_init();
    return m_handle != nullptr;
}

bool ZorOpenGetCertWithCurl::setRequest(const std::string& request)
{
    // perform() hands libcurl a pointer into this copy and libcurl does not duplicate it, so
    // m_request must stay unchanged until the transfer ends.
    m_request = request;
    return true;
}

void ZorOpenGetCertWithCurl::release()
{
    if (m_handle != nullptr)
        curl_easy_cleanup(m_handle);
    m_handle = nullptr;
}

std::size_t ZorOpenGetCertWithCurl::writeCallback(char* data, std::size_t size, std::size_t count, void* user)
{
    // The reply can arrive in several pieces, so each is appended. Returning a count other than
    // size * count would make libcurl end the transfer with a write error.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

int ZorOpenGetCertWithCurl::progressCallback(void* user, long long, long long, long long, long long)
{
    auto* self = static_cast<ZorOpenGetCertWithCurl*>(user);
    // A nonzero value makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which perform() reports
    // like another transfer error.
    return self->m_abort || zorvak::GetCertState::getInstance()->isShutdown() ? 1 : 0;
}

int ZorOpenGetCertWithCurl::sslContextCallback(CURL*, void* sslContext, void* user)
{
    auto* self = static_cast<ZorOpenGetCertWithCurl*>(user);
    // Keeps a handler made just for this call alive until the return; it stays empty when the
    // constructor was given a store.
    std::unique_ptr<ZorMSCertStoreHandler> own;
    ZorMSCertStoreHandler* store = self->m_store;
    if (store == nullptr)
        store = (own = std::make_unique<ZorMSCertStoreHandler>()).get();
    std::vector<ZorvakCertificate> cas;
    store->retrieveSupportedZorvakCACertificates(cas);
    // Without a CA there is nothing to check the server against; a result other than CURLE_OK
    // makes libcurl fail the connection before the handshake.
    if (cas.empty())
        return CURLE_FAILED_INIT;
    for (const ZorvakCertificate& ca : cas) {
        const std::uint8_t* bytes = nullptr;
        std::size_t length = 0;
        ca.getRawData(&bytes, &length);
        if (bytes == nullptr || length == 0)
            continue;
        const unsigned char* p = bytes;
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
        if (cert == nullptr) {
            TraceError("d2i_X509 failed...\n");
            return CURLE_FAILED_INIT;
        }
        if (sslContext == nullptr) {
            TraceError("sslctx is empty.");
            X509_free(cert);
            return CURLE_FAILED_INIT;
        }
        X509_STORE* certStore = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
        if (certStore == nullptr) {
            TraceError("SSL_CTX_get_cert_store failed.");
            X509_free(cert);
            return CURLE_FAILED_INIT;
        }
        if (X509_STORE_add_cert(certStore, cert) != 1)
            TraceError("Error adding CA certificate");
        // X509_STORE_add_cert takes a reference of its own, so this one is dropped whether adding
        // worked or not.
        X509_free(cert);
    }
    return CURLE_OK;
}

bool ZorOpenGetCertWithCurl::perform(std::string& out)
{
    m_lastError.clear();
    m_proxy.clear();
    m_response.clear();
    if (m_handle == nullptr)
        return false;
    // libcurl does not copy the list, so it is freed only after curl_easy_perform(), or when the
    // proxy lookup fails and no transfer follows.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain");
    curl_easy_setopt(m_handle, CURLOPT_ERRORBUFFER, m_errorBuffer);
    curl_easy_setopt(m_handle, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(m_handle, CURLOPT_HEADER, 0L);
    curl_easy_setopt(m_handle, CURLOPT_FOLLOWLOCATION, 1L);
    // The request is only ever sent over TLS, also after a redirection.
    curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(m_handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &writeCallback);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_response);
    curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // Only the maker's CAs of the ROOT store are trusted, never the system's bundle.
    curl_easy_setopt(m_handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(m_handle, CURLOPT_CAPATH, nullptr);
    // Connecting may use up to 10 s of the 20 s allowed for the whole transfer.
    curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(m_handle, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_FUNCTION, &sslContextCallback);
    curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(m_handle, CURLOPT_USERAGENT, "Zorvak Certificate Update");
    // Without this the progress callback is not called, and m_abort or a shutdown would go
    // unnoticed during the transfer.
    curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &progressCallback);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, this);
    // Keeps libcurl from using signals for its timeouts, which do not mix with several threads.
    curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_handle, CURLOPT_POST, 1L);
    curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, m_request.c_str());

    if (!getProxyForUrl(m_url, m_proxy)) {
        TraceError("could not get proxy settings.");
        curl_slist_free_all(headers);
        return false;
    }
    if (!m_proxy.empty()) {
        curl_easy_setopt(m_handle, CURLOPT_PROXY, m_proxy.c_str());
        curl_easy_setopt(m_handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(m_handle, CURLOPT_PROXYTYPE, 0L);
        curl_easy_setopt(m_handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANYSAFE));
        curl_easy_setopt(m_handle, CURLOPT_PROXYUSERPWD, "");
    } else {
        curl_easy_setopt(m_handle, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, headers);
    // An abort asked for before the transfer takes the same error path as one during it.
    const CURLcode rc = m_abort ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(m_handle);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        m_lastError = std::string("curl return an error.Details:") + curl_easy_strerror(rc) + " url: " + m_url;
        if (!m_proxy.empty())
            m_lastError += " proxy: " + m_proxy;
        TraceError(m_lastError.c_str());
        TraceInfo(m_errorBuffer);
        release();
        return false;
    }
    // Appended only after success, so a broken transfer leaves out as it was; text already in it
    // is kept.
    out += m_response;
    release();
    return true;
}
