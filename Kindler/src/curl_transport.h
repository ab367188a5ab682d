// Posts one form body to the card activation service over HTTPS (libcurl, OpenSSL) and returns
// the reply text. Only the service's two CA certificates are trusted; redirects stay on https.
#pragma once

#include <string>

typedef void CURL;

namespace zorvak {

class ZorCurlWrapper {
public:
    explicit ZorCurlWrapper(const std::string& address);
    virtual ~ZorCurlWrapper();
    ZorCurlWrapper(const ZorCurlWrapper&) = delete;
    ZorCurlWrapper& operator=(const ZorCurlWrapper&) = delete;

    virtual bool perform(std::string& out) = 0;
    /// A new session (a new easy handle, so no cookies of an earlier one).
    virtual bool Init();

protected:
    char m_errorBuffer[256] = {};
    std::string m_reply;
    CURL* m_curl = nullptr;
    std::string m_address;
    std::string m_request;
};

class ZorCardActivationWithCurl : public ZorCurlWrapper {
public:
    using ZorCurlWrapper::ZorCurlWrapper;
    ~ZorCardActivationWithCurl() override;
    bool perform(std::string& out) override;
    virtual bool setRequest(const std::string& body);
};

/// The libcurl write function: appends to the std::string of `user`.
std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* user);
/// The libcurl debug function; `mask` points to the unsigned kinds mask.
int my_trace(CURL* handle, int kind, char* data, std::size_t size, void* mask);
/// One traced block as log lines. Cookie header values are never written.
void dump(const char* title, const unsigned char* data, std::size_t size);

} // namespace zorvak
