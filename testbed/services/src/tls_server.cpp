// A scripted TLS server on loopback (see tls_server.h).
#include "testbed/services/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testbed::services {

TlsServer::TlsServer(EVP_PKEY* key, X509* certificate, Script script, unsigned short port)
    : m_script(std::move(script))
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The certificate goes in first, so that a private key that does not belong to it is refused
    // when it is loaded. SSL_CTX_free accepts the null pointer of a failed SSL_CTX_new.
    if (!ctx || SSL_CTX_use_certificate(ctx, certificate) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("TLS server context");
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    m_context = ctx;
    std::signal(SIGPIPE, SIG_IGN); // a client that goes away must not end the test program
    try {
        // m_context has to be set by now, since serve() uses it for the first connection. If the
        // server cannot start, the destructor will not run, so the context is freed in the
        // handler.
        m_server = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); }, port);
    } catch (...) {
        SSL_CTX_free(ctx);
        throw;
    }
}

TlsServer::~TlsServer()
{
    // Ends the stall loop in serve(). The context is freed last because serve() makes its
    // connections from it.
    m_stopping = true;
    m_server.reset();
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

std::string TlsServer::lastRequest() const
{
    std::lock_guard guard(m_lock);
    return m_lastRequest;
}

std::string TlsServer::lastServerName() const
{
    std::lock_guard guard(m_lock);
    return m_lastServerName;
}

void TlsServer::serve(int fd)
{
    noDelay(fd);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    {
        // The name is null when the client sent none; the empty string then replaces the name of
        // an earlier connection.
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard guard(m_lock);
        m_lastServerName = name ? name : "";
    }
    std::string data;
    size_t headEnd = std::string::npos;
    long length = 0;
    // Reads until head and body are complete. With a head of 60 bytes, blank line included, and
    // Content-Length 5, it stops once 65 bytes are there. No Content-Length counts as no body.
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string value = headerValue(data.substr(0, headEnd + 4), "Content-Length");
                length = value.empty() ? 0 : std::atol(value.c_str());
            }
        }
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + static_cast<size_t>(length)) {
            break;
        }
        char buffer[8192];
        int n = SSL_read(ssl, buffer, sizeof buffer);
        // A client that leaves before its request is complete is neither counted nor recorded, and
        // the script is not asked.
        if (n <= 0) {
            SSL_free(ssl);
            return;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    ++m_requests;
    {
        std::lock_guard guard(m_lock);
        m_lastRequest = data;
    }
    // Called without the lock held, so the script itself may call lastRequest().
    TlsAnswer answer = m_script(data);
    for (const std::string& piece : answer.pieces) {
        if (!piece.empty() && SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) <= 0) {
            break;
        }
    }
    if (answer.stallBytes > 0) {
        // write one more record into memory and send only its beginning
        BIO* mem = BIO_new(BIO_s_mem());
        BIO* sock = SSL_get_wbio(ssl);
        // SSL_set0_wbio drops the reference to the BIO it replaces. The extra one keeps the socket
        // BIO alive while the memory BIO stands in for it.
        BIO_up_ref(sock);
        SSL_set0_wbio(ssl, mem);
        SSL_write(ssl, answer.stallRecordPlaintext.data(), static_cast<int>(answer.stallRecordPlaintext.size()));
        char* bytes = nullptr;
        long total = BIO_get_mem_data(mem, &bytes);
        // Capped at the record's length: with stallBytes 20 and a record of 100 bytes the client
        // gets 20 and waits for the other 80.
        size_t part = std::min(answer.stallBytes, static_cast<size_t>(total));
        sendAll(fd, std::string(bytes, part));
        // Hands the extra reference back and frees the memory BIO, so bytes must not be used after
        // this.
        SSL_set0_wbio(ssl, sock);
        // hold the connection until the client gives up or the server stops
        pollfd p{fd, POLLIN, 0};
        while (!m_stopping.load()) {
            if (::poll(&p, 1, 100) > 0) {
                char c;
                // A peek result of 0 or less means the client has gone. Anything else is one byte
                // to throw away, or poll would report it again without waiting.
                if (::recv(fd, &c, 1, MSG_PEEK) <= 0) {
                    break;
                }
                ::recv(fd, &c, 1, 0);
            }
        }
        SSL_free(ssl);
        return;
    }
    // Without this call the client sees the connection end with no close_notify.
    if (!answer.abrupt) {
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
}

// Extra headers must be empty or end with CRLF, because the blank line follows directly; the
// status line comes without one. The body "hi" gives Content-Length 2.
TlsAnswer plainAnswer(const std::string& body, const std::string& extraHeaders, const std::string& statusLine)
{
    TlsAnswer a;
    a.pieces.push_back(statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: text/plain\r\n" + extraHeaders + "\r\n" + body);
    return a;
}

} // namespace testbed::services
