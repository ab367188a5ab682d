// The agent's HTTPS client on libcurl: one POST of a registration request to the service, the
// server authenticated only by the maker's CA certificates in the user's ROOT store (no system
// bundle), through the proxy that proxy discovery names for the address. A transfer can be
// aborted from another thread (the agent's shutdown).
#pragma once

#include <atomic>
#include <string>

typedef void CURL;
class ZorMSCertStoreHandler;

/// The parts of a service address the proxy discovery is asked with.
struct ZorUrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string resource;
};
/// Splits the address; an empty port becomes 443 for https and 80 for http.
ZorUrlParts splitServiceUrl(const std::string& url);
/// The proxy for the address: true with the proxy text (empty: direct), false when the lookup fails.
bool getProxyForUrl(const std::string& url, std::string& proxy);

class ZorCurlWrapper {
public:
    virtual ~ZorCurlWrapper();
    virtual bool perform(std::string& out) = 0;

protected:
    char m_errorBuffer[256] = {};
    std::string m_response;
    CURL* m_handle = nullptr;
    std::string m_url;
    std::string m_request;
};

class ZorOpenGetCertWithCurl : public ZorCurlWrapper {
public:
    /// store: where the trusted CA certificates come from; none: the user's ROOT store for the
    /// configured CAs.
    explicit ZorOpenGetCertWithCurl(std::string url, ZorMSCertStoreHandler* store = nullptr);
    bool Init();
    bool setRequest(const std::string& request);
    bool perform(std::string& out) override;
    /// Ends a running transfer soon (it fails); callable from any thread.
    void abort() { m_abort = true; }
    /// The last failure's text ("curl return an error.Details:..."), empty after success.
    const std::string& lastError() const { return m_lastError; }
    /// The proxy the last perform used (empty: direct).
    const std::string& proxyUsed() const { return m_proxy; }

private:
    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user);
    static int progressCallback(void* user, long long, long long, long long, long long);
    static int sslContextCallback(CURL* handle, void* sslContext, void* user);
    void release();

    ZorMSCertStoreHandler* m_store;
    std::atomic<bool> m_abort{false};
    std::string m_lastError;
    std::string m_proxy;
};
