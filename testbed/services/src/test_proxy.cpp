// A scripted forward proxy on loopback (see test_proxy.h).
#include "testbed/services/test_proxy.h"

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testbed::services {

namespace {

// The length counts the ten escaped bytes without the literal's closing zero. The cast is needed
// because the GSS structure holds a pointer to non-const data.
gss_OID_desc kNtlm = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

std::string base64(const std::string& bytes)
{
    // Four characters for every three bytes begun, plus one for the zero that EVP_EncodeBlock
    // appends. Five bytes need 8 + 1 = 9, and the resize below cuts that back to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unbase64(const std::string& text)
{
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3, two '=' are found,
    // and one byte is left. Without this the token would carry extra zeros at its end.
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        ++pad;
    }
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Splits "host:port" at the last colon and tries the first IPv4 address found. Gives -1 on any
// failure; otherwise the caller owns the descriptor and has to close it.
int connectTo(const std::string& authority)
{
    size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon), port = authority.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        noDelay(fd);
    }
    return fd;
}

// The authenticate text must be whole header lines, each with its CRLF, because the next header is
// appended directly. The close flag only adds a header; ending the connection is up to the caller.
std::string answer407(const ProxyBehaviour& b, const std::string& authenticate, bool close)
{
    std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\n" + authenticate;
    if (close) {
        head += "Proxy-Connection: close\r\n";
    }
    if (b.chunked407) {
        std::string body;
        // Pieces of seven bytes make a client join several chunks: a body of ten bytes goes out as
        // a chunk of 7, a chunk of 3 and the closing 0. An empty body is the closing chunk alone.
        for (size_t at = 0; at < b.body407.size(); at += 7) {
            std::string piece = b.body407.substr(at, 7);
            char size[16];
            std::snprintf(size, sizeof size, "%zx", piece.size());
            body += std::string(size) + "\r\n" + piece + "\r\n";
        }
        body += "0\r\n\r\n";
        return head + "Transfer-Encoding: chunked\r\n\r\n" + body;
    }
    return head + "Content-Length: " + std::to_string(b.body407.size()) + "\r\n\r\n" + b.body407;
}

} // namespace

// Copies in both directions until one side closes or fails, then ends both directions at once.
// Neither descriptor is closed here. The 200 ms timeout only starts another round.
void relay(int a, int b)
{
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
        if (::poll(p, 2, 200) < 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                // The check of n comes first, so that an error value of -1 is never turned into a
                // huge length.
                if (n <= 0 || !sendAll(p[1 - i].fd, std::string(buffer, static_cast<size_t>(n)))) {
                    return;
                }
            }
        }
    }
}

TestProxy::TestProxy(ProxyBehaviour behaviour) : m_behaviour(std::move(behaviour))
{
    // Started last, because serve() may be called as soon as the server exists and reads
    // m_behaviour.
    m_server = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); });
}

TestProxy::~TestProxy()
{
    // Set before the server goes, because the trickle and stall loops in serve() watch this flag.
    // The context of a handshake that was never finished is deleted only after that, when no
    // connection should need it any more.
    m_stopping = true;
    m_server.reset();
    if (m_acceptor) {
        OM_uint32 minor = 0;
        auto ctx = static_cast<gss_ctx_id_t>(m_acceptor);
        gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    }
}

std::vector<std::string> TestProxy::requests() const
{
    // The list is copied under the lock, so a test can look at it while serve() adds requests.
    std::lock_guard guard(m_lock);
    return m_requests;
}

std::string TestProxy::authenticatedUser() const
{
    std::lock_guard guard(m_lock);
    return m_user;
}

/// One NTLM leg; false when the connection is to be closed. `relay` set when authenticated.
bool TestProxy::ntlmLeg(int fd, const std::string& head, bool& relayNow)
{
    std::string authorization = headerValue(head, "Proxy-Authorization");
    // A request without an NTLM token starts the exchange: it gets the offer, and the connection
    // stays open for the next leg.
    if (authorization.rfind("NTLM ", 0) != 0) {
        return sendAll(fd, answer407(m_behaviour, "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n",
                                     false));
    }
    std::string token = unbase64(authorization.substr(5));
    OM_uint32 minor = 0;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    // Limits the acceptor credential to NTLM, so that the library does not pick another
    // mechanism's default.
    gss_OID_set_desc mechs{1, &kNtlm};
    if (GSS_ERROR(gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &cred, nullptr,
                                   nullptr))) {
        sendAll(fd, "HTTP/1.1 500 No NTLM acceptor\r\nContent-Length: 0\r\n\r\n");
        return false;
    }
    // The half-built context belongs to the proxy, not to the connection, so the second leg may
    // arrive on a new connection when closeBetweenLegs is set. It also means that one handshake at
    // a time can be under way.
    gss_ctx_id_t ctx;
    {
        std::lock_guard guard(m_lock);
        ctx = static_cast<gss_ctx_id_t>(m_acceptor);
    }
    gss_buffer_desc in{token.size(), token.data()};
    gss_buffer_desc out{0, nullptr};
    gss_name_t source = GSS_C_NO_NAME;
    // A null context makes this call begin a new handshake; one kept from the first leg is carried
    // on. The reply token is copied below before its buffer is released.
    OM_uint32 major = gss_accept_sec_context(&minor, &ctx, cred, &in, GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr,
                                             &out, nullptr, nullptr, nullptr);
    gss_release_cred(&minor, &cred);
    std::string reply(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    if (GSS_ERROR(major)) {
        if (ctx != GSS_C_NO_CONTEXT) {
            gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        }
        // With the pointer cleared the next token starts afresh, and the destructor does not
        // delete the context a second time.
        std::lock_guard guard(m_lock);
        m_acceptor = nullptr;
        return sendAll(fd, answer407(m_behaviour, "Proxy-Authenticate: NTLM\r\n", false));
    }
    if (major & GSS_S_CONTINUE_NEEDED) {
        {
            // Stored before the answer is sent, because the client may send its next token, even
            // on another connection, as soon as it has read this one.
            std::lock_guard guard(m_lock);
            m_acceptor = ctx;
        }
        bool close = m_behaviour.closeBetweenLegs;
        // This too has to come before the 407: once the client has read the answer it may
        // reconnect at once.
        if (close && m_behaviour.unreachableAfterClose) {
            m_server->saturate();
        }
        sendAll(fd, answer407(m_behaviour, "Proxy-Authenticate: NTLM " + base64(reply) + "\r\n", close));
        // False makes serve() return, which matches the close header just announced.
        return !close;
    }
    // The handshake has succeeded here, yet the client is told 407 again. The context and the
    // source name are released as on success, but no user is recorded.
    if (m_behaviour.refuseAuthenticated) {
        gss_release_name(&minor, &source);
        gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        {
            std::lock_guard guard(m_lock);
            m_acceptor = nullptr;
        }
        return sendAll(fd, answer407(m_behaviour, "Proxy-Authenticate: NTLM\r\n", false));
    }
    gss_buffer_desc name{0, nullptr};
    gss_display_name(&minor, source, &name, nullptr);
    {
        // The name is copied before its buffer is released. m_acceptor is cleared because the
        // context it may point to is deleted just below.
        std::lock_guard guard(m_lock);
        m_user.assign(static_cast<const char*>(name.value), name.length);
        m_acceptor = nullptr;
    }
    gss_release_buffer(&minor, &name);
    gss_release_name(&minor, &source);
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    // Only this path sets the flag. True with the flag still false tells serve() to wait for the
    // next request on the same connection.
    relayNow = true;
    return true;
}

// Handles one connection: reads a request head, answers it as the behaviour says, then leaves,
// reads the next head or becomes a tunnel. Bytes read beyond a head are kept in rest for the next
// round or for the tunnel.
void TestProxy::serve(int fd)
{
    noDelay(fd);
    std::string rest;
    for (;;) {
        std::string head;
        if (!readHead(fd, head, rest)) {
            return;
        }
        {
            std::lock_guard guard(m_lock);
            m_requests.push_back(head);
        }
        // Skips the eight characters of "CONNECT ": in "CONNECT host:443 HTTP/1.1" the next space
        // is at 16, so 16 - 8 = 8 characters, "host:443", are taken. The method itself is not
        // checked.
        std::string target = head.substr(8, head.find(' ', 8) - 8);
        bool relayNow = false;
        switch (m_behaviour.kind) {
        case ProxyBehaviour::Kind::Open200:
            sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
            relayNow = true;
            break;
        case ProxyBehaviour::Kind::Open204:
            sendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
            relayNow = true;
            break;
        case ProxyBehaviour::Kind::Forbidden403:
            sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return;
        case ProxyBehaviour::Kind::Error500:
            sendAll(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
            return;
        case ProxyBehaviour::Kind::BasicOnly:
            if (!sendAll(fd, answer407(m_behaviour, "Proxy-Authenticate: Basic realm=\"x\"\r\n", false))) {
                return;
            }
            // Goes on with the outer loop, so a client can try again on the same connection; a
            // break would only leave the switch.
            continue;
        case ProxyBehaviour::Kind::Ntlm:
            if (!ntlmLeg(fd, head, relayNow)) {
                return;
            }
            if (!relayNow) {
                continue;
            }
            sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
            break;
        case ProxyBehaviour::Kind::Trickle: {
            // After this text comes an endless run of 'x', so the head never reaches its blank
            // line. A client that only limits the wait for each read would never give up.
            const std::string line = "HTTP/1.1 200 Connection established\r\nX-Slow: ";
            for (size_t i = 0; !m_stopping.load(); ++i) {
                if (!sendAll(fd, std::string(1, i < line.size() ? line[i] : 'x'))) {
                    return;
                }
                // Sleeps in steps of 50 ms to notice a stop quickly. The pause is therefore
                // rounded up: 120 ms become three steps, 150 ms.
                for (int waited = 0; waited < m_behaviour.trickleMs && !m_stopping.load(); waited += 50) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            return;
        }
        case ProxyBehaviour::Kind::Stall:
            while (!m_stopping.load()) {
                pollfd p{fd, POLLIN, 0};
                // Input is read and dropped, never answered. Reading is what reveals that the
                // client has closed; the 100 ms timeout is there to look at m_stopping.
                if (::poll(&p, 1, 100) > 0) {
                    char c;
                    if (::recv(fd, &c, 1, 0) <= 0) {
                        return;
                    }
                }
            }
            return;
        case ProxyBehaviour::Kind::Reset: {
            // Lingering switched on with a time of zero makes the close send a reset instead of an
            // orderly end.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            return;
        }
        }
        if (relayNow) {
            // The success answer has already gone out, so a target that cannot be reached shows up
            // at the client as a tunnel that closes at once.
            int upstream = connectTo(target);
            if (upstream < 0) {
                return;
            }
            // What the client sent right behind its request head, such as the start of a TLS
            // handshake, already belongs to the tunnel and has to reach the target before anything
            // relay() reads.
            if (!rest.empty()) {
                sendAll(upstream, rest);
            }
            relay(fd, upstream);
            ::close(upstream);
            return;
        }
    }
}

} // namespace testbed::services
