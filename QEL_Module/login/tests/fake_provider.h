// A scripted OpenID Connect provider on 127.0.0.1 (plain http) whose answers a test bends:
// discovery, an authorization endpoint that redirects at once (no login form), the token
// endpoint checking the PKCE verifier, and the key set.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include "oidc_core.h"
#include "testbed/services/loopback_server.h"
#include "token_forge.h"

namespace logintest {

namespace svc = testbed::services;

/// A socket on a loopback address holding a port (a busy redirect port): listening, or only
/// bound. The port is the system's choice unless one is given.
struct BusyPort {
    int fd = -1;
    // Stays 0 when bind, listen or getsockname fails, so callers test for 0 to learn whether the
    // port is held.
    unsigned short port = 0;
    // With `wanted` 0 the system picks the port at bind, and getsockname reads the choice back
    // into `port`. With `listening` false the listen step is skipped, yet the bind alone still
    // holds the port until the destructor closes the socket.
    explicit BusyPort(int family = AF_INET, bool listening = true, unsigned short wanted = 0)
    {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto& a = reinterpret_cast<sockaddr_in&>(ss);
            a.sin_family = AF_INET;
            a.sin_port = htons(wanted);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof a;
        } else {
            int only = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            auto& a = reinterpret_cast<sockaddr_in6&>(ss);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(wanted);
            a.sin6_addr = in6addr_loopback;
            len = sizeof a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && (!listening || ::listen(fd, 16) == 0) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    }
    ~BusyPort() { ::close(fd); }
    // A copy would close the same descriptor a second time.
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
};

/// Whether this host has an IPv6 loopback address (some containers have none).
inline bool ipv6Loopback()
{
    // The probe lives only for this call: its port is released again on return.
    BusyPort probe(AF_INET6);
    return probe.port != 0;
}

// Splits at "&" and then at the first "=", decoding both halves. "a=1&b=x+y&c" gives a → "1", b →
// "x y" and c → "". When a name comes twice the later value replaces the earlier one.
inline std::map<std::string, std::string> parseForm(const std::string& text)
{
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('&', at);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(at, end - at);
        size_t eq = pair.find('=');
        // The plus signs become spaces before the percent decoding, so an escaped plus survives:
        // "a%2Bb+c" becomes "a+b c".
        auto unescape = [](std::string s) {
            for (auto& c : s)
                if (c == '+')
                    c = ' ';
            // The decoded length is taken from curl rather than from a terminator, so a "%00" in
            // the text does not cut the result short.
            int n = 0;
            char* d = curl_easy_unescape(nullptr, s.c_str(), static_cast<int>(s.size()), &n);
            std::string r(d, static_cast<size_t>(n));
            curl_free(d);
            return r;
        };
        out[unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : unescape(pair.substr(eq + 1));
        at = end + 1;
    }
    return out;
}

// The server's handler runs `serve` for a connection, and what a request brought is kept for later
// requests and for the test. That record is shared under `m_lock`. The members a test bends are
// read without the lock, so set them before a login starts, not while one is running.
class FakeProvider {
public:
    static constexpr const char* kCode = "CODE-7f3a9b2c-the-authorization-code";
    static constexpr const char* kAccessToken = "AT-5e1d-the-access-token-of-the-user";

    // What a test may bend.
    std::function<void(json& header, json& claims)> bendIdToken = [](json&, json&) {};
    std::string jwksUse = "sig";
    // A value other than 200 refuses the exchange with that status, even when the form is right.
    int tokenStatus = 200;
    bool omitIdToken = false;
    std::string rawIdToken;      // sent as the ID token when set
    size_t tokenAnswerPadding = 0; // characters of a member "pad" in the token answer
    std::string redirectQuery; // replaces "code=...&state=..." when set ("{state}" is replaced)
    // Applies to the three endpoints only; the issuer keeps http, so the discovery document itself
    // is still fetched and matched as usual.
    std::string discoveryScheme = "http"; // scheme written into the endpoints
    int discoveryDelayMs = 0;

    FakeProvider() : m_server([this](int fd) { serve(fd); }) {}

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_server.port()); }
    std::string discoveryUrl() const { return base() + "/.well-known/openid-configuration"; }
    const Forge& forge() const { return m_forge; }

    // Hands out a copy made under the lock, so a test can index it freely while the server goes
    // on.
    std::map<std::string, std::string> authorizeParams() const
    {
        std::lock_guard g(m_lock);
        return m_authorize;
    }
    std::map<std::string, std::string> tokenForm() const
    {
        std::lock_guard g(m_lock);
        return m_tokenForm;
    }
    std::string idTokenSent() const
    {
        std::lock_guard g(m_lock);
        return m_idToken;
    }

private:
    // `extra` holds whole header lines, each with its own "\r\n", because it is pasted in just
    // before Content-Length.
    void reply(int fd, const std::string& status, const std::string& body, const std::string& extra = "")
    {
        svc::sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    void serve(int fd)
    {
        std::string head, rest;
        if (!svc::readHead(fd, head, rest))
            return;
        // From "GET /authorize?x=1 HTTP/1.1" this keeps "/authorize?x=1", which then splits into
        // the path "/authorize" and the query "x=1". Without a "?" the query is empty.
        std::string target = head.substr(head.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        std::string path = target.substr(0, target.find('?'));
        std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
        const std::string endpoint = discoveryScheme + "://127.0.0.1:" + std::to_string(m_server.port());
        if (path == "/.well-known/openid-configuration") {
            std::this_thread::sleep_for(std::chrono::milliseconds(discoveryDelayMs));
            // The authorization endpoint is offered under a name with capitals and with a query of
            // its own; the login test expects that query to be gone from the request.
            reply(fd, "200 OK",
                  json{{"issuer", base()},
                       {"Authorization_Endpoint", endpoint + "/authorize?prompt=login"},
                       {"token_endpoint", endpoint + "/token"},
                       {"jwks_uri", endpoint + "/jwks"}}
                      .dump());
        } else if (path == "/authorize") {
            // The parameters are stored before the redirect goes out, since the token request that
            // follows is checked against them.
            auto params = parseForm(query);
            {
                std::lock_guard g(m_lock);
                m_authorize = params;
            }
            std::string q = "code=" + std::string(kCode) + "&state=" + params["state"];
            if (!redirectQuery.empty()) {
                q = redirectQuery;
                if (size_t at = q.find("{state}"); at != std::string::npos)
                    q.replace(at, 7, params["state"]);
            }
            reply(fd, "302 Found", "", "Location: " + params["redirect_uri"] + "?" + q + "\r\n");
        } else if (path == "/token") {
            // The leading "0" lets an empty header value read as 0 instead of throwing. "27"
            // becomes "027", which is still 27 in base ten.
            size_t length = std::stoul("0" + svc::headerValue(head, "Content-Length"));
            // `rest` may already hold the start of the body, read together with the head.
            svc::readBody(fd, rest, length);
            auto form = parseForm(rest);
            std::map<std::string, std::string> auth;
            {
                std::lock_guard g(m_lock);
                m_tokenForm = form;
                auth = m_authorize;
            }
            // Hashing the verifier sent now must give the challenge sent with the authorization
            // request. `auth` is a copy, so the comparison runs without the lock.
            const bool pkceOk = qel::login::s256Challenge(form["code_verifier"]) == auth["code_challenge"] &&
                                auth["code_challenge_method"] == "S256";
            // The form has to repeat the redirect address and client of the authorization request
            // and carry the code handed out there; one mismatch is enough for a 400.
            if (tokenStatus != 200 || form["code"] != kCode || !pkceOk || form["grant_type"] != "authorization_code" ||
                form["redirect_uri"] != auth["redirect_uri"] || form["client_id"] != "qel") {
                reply(fd, std::to_string(tokenStatus == 200 ? 400 : tokenStatus) + " Bad Request",
                      R"({"error":"invalid_grant"})", "Set-Cookie: session=secret-cookie\r\n");
                return;
            }
            json header{{"alg", "RS256"}, {"kid", "key-1"}, {"typ", "JWT"}};
            json claims{{"iss", base()}, {"aud", "qel"}, {"sub", "USER00000042"}, {"nonce", auth["nonce"]},
                        {"exp", now() + 300}, {"iat", now()}};
            // The bend comes after the good values are filled in and before the token is made, so
            // a test changes just the member it is about.
            bendIdToken(header, claims);
            std::string idToken = m_forge.token(header, claims);
            {
                // The forged token is recorded even when the answer leaves it out or carries
                // `rawIdToken` in its place.
                std::lock_guard g(m_lock);
                m_idToken = idToken;
            }
            json body{{"access_token", kAccessToken}, {"token_type", "Bearer"}, {"expires_in", 900},
                      {"scope", "openid"}};
            if (!omitIdToken)
                body["id_token"] = rawIdToken.empty() ? idToken : rawIdToken;
            if (tokenAnswerPadding)
                body["pad"] = std::string(tokenAnswerPadding, 'p');
            // The cookie is there to be searched for: the login tests fail if its value turns up
            // in the log.
            reply(fd, "200 OK", body.dump(), "Set-Cookie: session=secret-cookie\r\n");
        } else if (path == "/jwks") {
            // Same key id as in the token header above, and the same forge, so an unbent token
            // finds its key here.
            reply(fd, "200 OK", m_forge.jwks("key-1", jwksUse));
        } else {
            reply(fd, "404 Not Found", "{}");
        }
    }

    // One forge makes both the tokens and the key set, which is why they match.
    Forge m_forge;
    // Mutable so that the const getters can lock it.
    mutable std::mutex m_lock;
    // Each holds the latest request of its kind and is not cleared between logins of one test.
    std::map<std::string, std::string> m_authorize, m_tokenForm;
    std::string m_idToken;
    svc::LoopbackServer m_server; // last: stopped first
};

} // namespace logintest
