// A forward proxy of our own on loopback for what squid cannot be made to do: 200 and 204
// answers to CONNECT, 403 and 500, Basic-only 407, NTLM authentication (accepted through
// gss-ntlmssp against its user file, NTLM_USER_FILE) with or without "Proxy-Connection: close"
// between the legs, 407 bodies of a given length or chunked, stalls, trickles and resets.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/services/loopback_server.h"

namespace testbed::services {

struct ProxyBehaviour {
    enum class Kind { Open200, Open204, Forbidden403, Error500, BasicOnly, Ntlm, Trickle, Stall, Reset };
    Kind kind = Kind::Open200;
    /// NTLM: answer the first leg with the challenge, "Proxy-Connection: close", and close.
    bool closeBetweenLegs = false;
    /// 407 answers carry this body: with Content-Length, or chunked (in chunks of 7 bytes).
    std::string body407;
    bool chunked407 = false;
    /// NTLM: answer the last leg with 407 although the exchange completed (the user is refused).
    bool refuseAuthenticated = false;
    /// Trickle: one byte of a never-ending header every this many milliseconds.
    int trickleMs = 1000;
    /// NTLM with close between the legs: before closing, stop answering new connections (their
    /// SYNs go unanswered, as with a proxy that went away).
    bool unreachableAfterClose = false;
};

class TestProxy {
public:
    explicit TestProxy(ProxyBehaviour behaviour);
    ~TestProxy();

    unsigned short port() const { return m_server->port(); }
    std::string address() const { return m_server->address(); }
    int connections() const { return m_server->connections(); }
    /// The CONNECT requests seen, in order (request line and headers).
    std::vector<std::string> requests() const;
    /// The user the NTLM exchange authenticated, empty before.
    std::string authenticatedUser() const;

private:
    void serve(int fd);
    bool ntlmLeg(int fd, const std::string& head, bool& relay);

    ProxyBehaviour m_behaviour;
    mutable std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::string m_user;
    std::atomic<bool> m_stopping{false};
    void* m_acceptor = nullptr; // gss_ctx_id_t of the NTLM exchange under way
    std::unique_ptr<LoopbackServer> m_server;
};

/// Copies bytes both ways between two sockets until one side closes.
void relay(int a, int b);

} // namespace testbed::services
