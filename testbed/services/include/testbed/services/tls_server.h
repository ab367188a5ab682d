// A TLS server on loopback under the test PKI that reads one HTTP request per connection and
// writes a scripted answer: whole, in pieces (each its own TLS record), stalled mid-record, or
// not at all.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/services/loopback_server.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace testbed::services {

struct TlsAnswer {
    /// The bytes of the answer, each piece written as its own TLS record (and flushed).
    std::vector<std::string> pieces;
    /// After the pieces: send the first `stallBytes` bytes of one more record and then nothing
    /// until the connection closes (0: no stall).
    std::string stallRecordPlaintext;
    size_t stallBytes = 0;
    /// Close without close_notify after the pieces.
    bool abrupt = false;
};

class TlsServer {
public:
    /// Answers each request with answerFor(requestHeadAndBody).
    using Script = std::function<TlsAnswer(const std::string& request)>;

    /// port 0: one of the system's choosing.
    TlsServer(EVP_PKEY* key, X509* certificate, Script script, unsigned short port = 0);
    ~TlsServer();

    unsigned short port() const { return m_server->port(); }
    int requests() const { return m_requests.load(); }
    std::string lastRequest() const;
    /// The server name the last client sent (SNI), empty when none.
    std::string lastServerName() const;

private:
    void serve(int fd);

    void* m_context = nullptr; // SSL_CTX
    Script m_script;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_lock;
    std::string m_lastRequest;
    std::string m_lastServerName;
    std::unique_ptr<LoopbackServer> m_server;
};

/// A plain answer with a Content-Length.
TlsAnswer plainAnswer(const std::string& body, const std::string& extraHeaders = "",
                      const std::string& statusLine = "HTTP/1.1 200 OK");

} // namespace testbed::services
