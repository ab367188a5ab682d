// The socket HTTPS client against a local TLS server: directly, through squid (CONNECT, Basic,
// Negotiate with a private KDC), through our own proxy (NTLM, answers squid cannot give) and a
// proxy list with a fresh time limit for each proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testbed/services/kdc.h"
#include "testbed/services/squid.h"
#include "testbed/services/test_proxy.h"
#include "transport_fixture.h"
#include "zorvak/gc_https.h"

namespace {

using namespace transporttest;
using namespace testbed::services;
using Clock = std::chrono::steady_clock;

// Runs GC_Https against a TLS server started on a local port and checks the result code, the body
// and the log. In each test the server hands out a canned answer, post() makes the call and turns
// the client's raw buffers into a Reply, and the assertions compare that Reply with what the
// server or proxy recorded. Tests with a proxy start it first, because its address is needed for
// the user settings, and write those settings before the call. The squid tests follow the same
// path but are skipped where the programs they need are not installed.
struct Reply {
    int result = -1;
    std::string body;
    // Stays -1 when the client hands back no buffer, which keeps a missing body apart from an
    // empty one of length 0.
    int length = -1;
    bool terminated = false;
    std::string contentType;
};

// Makes one call and takes over both buffers the client allocates, so that a test never has to
// free anything. The time limit is in seconds and can be shortened by tests that wait for it to
// run out.
Reply post(const std::string& url, LogLines& log, int timeout = 10, const std::string& body = "REQUEST=1")
{
    Reply r;
    char* type = nullptr;
    char* out = nullptr;
    int length = 0;
    // The key of the test CA is the trust anchor of the call: a server whose certificate another
    // CA issued is refused.
    r.result = GC_Https(keys().ca.get(), body.data(), static_cast<int>(body.size()), url.c_str(), "text/plain",
                        timeout, &log.handler, &type, &out, &length);
    if (out) {
        // Copied by length and not as a C string, so a null byte inside the body would not cut it
        // short.
        r.body.assign(out, static_cast<size_t>(length));
        // Looks at the byte just behind the reported length. The client has to allocate one byte
        // more than the body and set it to null, since callers may treat the body as text.
        r.terminated = out[length] == '\0';
        r.length = length;
    }
    r.contentType = type ? type : "";
    // Both results are copied by now, and free() accepts the null pointers of a failed call.
    std::free(out);
    std::free(type);
    return r;
}

std::string url(unsigned short port, const std::string& path = "/reg", const std::string& host = "localhost")
{
    return "https://" + host + ":" + std::to_string(port) + path;
}

class GcHttpsTest : public TransportTest {};

// Feeds the client complete, split, short and malformed answers. An answer that cannot be used
// ends in the same code, -2112, whatever is wrong with it.
TEST_F(GcHttpsTest, AnswersOfTheServer)
{
    struct Case {
        const char* name;
        TlsAnswer answer;
        int result;
        std::string body;
    };
    std::string bytewise = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    TlsAnswer split;
    for (char c : bytewise) {
        // One string of a single character per byte, so the 43 bytes of this answer become 43
        // pieces and both the header lines and the body have to be put together from fragments.
        split.pieces.emplace_back(1, c);
    }
    TlsAnswer shortBody;
    // Announces 10 bytes but sends 5 before the answer ends. The client must report an error and
    // not pass on the 5 bytes as a full body.
    shortBody.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"};
    // Header names are matched without regard to case and a tab may precede the value. With a
    // length of 2, "hello" yields "he". A missing length is an error, although the end of the
    // connection could mark the end of the body. The long header line has 308 characters.
    const Case cases[] = {
        {"plain", plainAnswer("hello"), 0, "hello"},
        {"any case", {{"HTTP/1.0 200 OK\r\ncontent-LENGTH: 5\r\nCONTENT-TYPE:\t text/x\r\n\r\nhello"}}, 0, "hello"},
        {"every byte its own record", split, 0, "hello"},
        {"bytes after the length are not read", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello"}}, 0, "he"},
        {"no length", {{"HTTP/1.1 200 OK\r\n\r\nhello"}}, -2112, ""},
        {"not found", plainAnswer("no", "", "HTTP/1.0 404 Not Found"), -2112, ""},
        {"not HTTP", {{"SMTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi"}}, -2112, ""},
        {"header line too long", {{"HTTP/1.1 200 OK\r\nX-Long: " + std::string(300, 'a') + "\r\nContent-Length: 2\r\n\r\nhi"}},
         -2112, ""},
        {"body cut short", shortBody, -2112, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a server of its own that ends with the loop pass, so the handler may hold
        // the case by reference.
        TlsServer server(keys().server.get(), good.get(), [&](const std::string&) { return c.answer; });
        LogLines log;
        Reply r = post(url(server.port()), log);
        EXPECT_EQ(r.result, c.result) << log.all();
        if (c.result == 0) {
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.length, static_cast<int>(c.body.size()));
            EXPECT_TRUE(r.terminated);
        }
    }
}

TEST_F(GcHttpsTest, RequestAndUrlForms)
{
    TlsServer server(keys().server.get(), good.get(), [](const std::string&) { return plainAnswer("ok"); });
    struct Case {
        std::string url;
        int result;
        std::string requestLine;
    } cases[] = {
        {url(server.port(), "/reg/x"), 0, "POST /reg/x HTTP/1.0\r\n"},
        {"https://localhost:" + std::to_string(server.port()), 0, "POST / HTTP/1.0\r\n"},
        {"localhost:" + std::to_string(server.port()) + "/x", 0, "POST /x HTTP/1.0\r\n"},
        {"http://localhost:" + std::to_string(server.port()) + "/x", -2109, ""},
        {"HTTPS://localhost:" + std::to_string(server.port()) + "/x", -2109, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // All cases share one server and its counter keeps growing, so a refused address is
        // recognised by an unchanged count and not by zero.
        int before = server.requests();
        LogLines log;
        // The body holds a line break on purpose: 3 + 2 + 3 bytes give the Content-Length of 8
        // expected below, and the break must arrive unchanged.
        Reply r = post(c.url, log, 10, "A=1\r\nB=2");
        EXPECT_EQ(r.result, c.result) << log.all();
        if (c.result == 0) {
            std::string request = server.lastRequest();
            EXPECT_EQ(request.substr(0, c.requestLine.size()), c.requestLine);
            // The expected text runs from the headers through the blank line into the body, so it
            // also fixes the header order and a Host header without the port.
            EXPECT_NE(request.find("Connection: close\r\nContent-Length: 8\r\nContent-Type: text/plain\r\nHost: "
                                   "localhost\r\n\r\nA=1\r\nB=2"),
                      std::string::npos)
                << request;
            EXPECT_EQ(r.contentType, "text/plain");
        } else {
            EXPECT_EQ(server.requests(), before); // refused before any network activity
        }
    }
}

// Changes one property of the server certificate at a time: the name, the allowed usage or the
// issuer. Each must lead to a refusal of its own, which only the log can tell apart because the
// result is -2112 for all three.
TEST_F(GcHttpsTest, ServerCertificateChecks)
{
    pki::Certificate otherCa = caCertificate(keys().otherCa, "Another CA");
    struct Case {
        const char* name;
        pki::Certificate certificate;
        std::string host;
        int result;
        std::string logged;
    };
    // The first two cases use the same certificate, once by name and once by address, so it has to
    // carry both kinds of entry. The certificate with the wrong usage allows TLS client
    // authentication only.
    const Case cases[] = {
        {"right host name", good, "localhost", 0, ""},
        {"right address", good, "127.0.0.1", 0, ""},
        {"another host name under the same CA", serverCertificate(ca, keys().ca, {"other.example"}, {}), "localhost",
         -2112, "The server certificate is not issued to localhost"},
        {"no server-authentication usage", serverCertificate(ca, keys().ca, {"localhost"}, {}, {"1.3.6.1.5.5.7.3.2"}),
         "localhost", -2112, "may not serve for TLS server authentication"},
        {"another CA", serverCertificate(otherCa, keys().otherCa, {"localhost"}, {}), "localhost", -2112,
         "Failed to validate the server certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(keys().server.get(), c.certificate.get(), [](const std::string&) { return plainAnswer("ok"); });
        LogLines log;
        Reply r = post(url(server.port(), "/reg", c.host), log);
        EXPECT_EQ(r.result, c.result) << log.all();
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << log.all();
            EXPECT_EQ(server.requests(), 0); // nothing was posted to a refused server
        }
    }
}

// Covers the CONNECT exchange with a proxy whose behaviour is set case by case. Failures in the
// exchange give -2110, and the number in the log message shows whether the first CONNECT (1) or
// the one after authentication (2) was turned down.
TEST_F(GcHttpsTest, ThroughOurProxy)
{
    using Kind = ProxyBehaviour::Kind;
    struct Case {
        const char* name;
        ProxyBehaviour behaviour;
        int result;
        std::string logged;
    };
    // A body behind the 407 has to be read to its end before the next leg goes out on the same
    // connection; left-over bytes would otherwise be taken for the start of the next answer.
    std::string html(300, 'h');
    // The values after the kind are, in order: close between the legs, the body of the 407, send
    // that body chunked, and refuse the last leg. A 204 opens the tunnel as well as a 200 does.
    const Case cases[] = {
        {"200", {Kind::Open200}, 0, ""},
        {"204", {Kind::Open204}, 0, ""},
        {"403", {Kind::Forbidden403}, -2110, "Proxy connection Failed (1), HTTP CONNECT returns 403"},
        {"500", {Kind::Error500}, -2110, "Proxy connection Failed (1), HTTP CONNECT returns 500"},
        {"reset", {Kind::Reset}, -2110, "HTTPS_ConnectToServer returned 1"},
        {"NTLM", {Kind::Ntlm}, 0, ""},
        {"NTLM, close between the legs", {Kind::Ntlm, true}, 0, ""},
        {"NTLM, 407 with a body", {Kind::Ntlm, false, html}, 0, ""},
        {"NTLM, 407 with a chunked body", {Kind::Ntlm, false, html, true}, 0, ""},
        {"NTLM, refused after the last leg", {Kind::Ntlm, false, "", false, true}, -2110,
         "Proxy connection Failed (2), HTTP CONNECT returns 407"},
        {"Basic only", {Kind::BasicOnly, false, html}, -2110,
         "Proxy Authentication Error, no supported authentication mechanism from server"},
    };
    TlsServer server(keys().server.get(), good.get(), [](const std::string&) { return plainAnswer("through"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestProxy proxy(c.behaviour);
        // The second field is the proxy's address. The settings must be rewritten in each pass,
        // since every proxy of the loop has a new address.
        proxytest::writeUserSettings({false, proxy.address(), "", ""});
        LogLines log;
        Reply r = post(url(server.port()), log);
        EXPECT_EQ(r.result, c.result) << log.all();
        if (c.result == 0) {
            EXPECT_EQ(r.body, "through");
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << log.all();
        }
        EXPECT_FALSE(log.contains("TlRMTVNTU")) << "an NTLM token reached the log";
        if (c.behaviour.kind == Kind::Ntlm && c.result == 0) {
            EXPECT_FALSE(proxy.authenticatedUser().empty());
            auto requests = proxy.requests();
            // NTLM takes three CONNECT requests: one without credentials, one that opens the
            // negotiation and one that answers the challenge. The assertion is fatal because the
            // next line reads the third element.
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_EQ(headerValue(requests[2], "Proxy-Authorization").substr(0, 5), "NTLM ");
            // The legs share one connection unless the proxy closes it after the challenge; then
            // the client has to connect again and carry on with the last leg.
            EXPECT_EQ(proxy.connections(), c.behaviour.closeBetweenLegs ? 2 : 1);
        }
    }
}

TEST_F(GcHttpsTest, ReconnectionToAProxyThatWentAwayEndsAtTheConnectWait)
{
    // The proxy closes after its challenge and then answers no new connection: the new
    // connection to it waits no longer than the first one may, (4 + 1) / 2 seconds.
    ProxyBehaviour b{ProxyBehaviour::Kind::Ntlm, true};
    b.unreachableAfterClose = true;
    TestProxy proxy(b);
    TlsServer server(keys().server.get(), good.get(), [](const std::string&) { return plainAnswer("x"); });
    proxytest::writeUserSettings({false, proxy.address(), "", ""});
    LogLines log;
    auto start = Clock::now();
    Reply r = post(url(server.port()), log, 4);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(r.result, -2110) << log.all();
    // The wait is computed in whole seconds: (4 + 1) / 2 is 5 / 2, rounded down to the 2 in the
    // message.
    EXPECT_TRUE(log.contains("connect() timed out (2 sec)")) << log.all();
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(GcHttpsTest, ProxyListFailsOverWithAFreshTimeLimit)
{
    // The first proxy trickles a never-ending answer: it uses up the whole limit of 4 s. The
    // second proxy is tried with a limit of its own and works.
    ProxyBehaviour trickle{ProxyBehaviour::Kind::Trickle};
    // A pause of 1.5 s is shorter than the 2 s that a single wait lasts at a limit of 4, so no
    // single wait runs out and only the global limit can end this attempt.
    trickle.trickleMs = 1500;
    TestProxy slow(trickle);
    TestProxy open(ProxyBehaviour{ProxyBehaviour::Kind::Open200});
    TlsServer server(keys().server.get(), good.get(), [](const std::string&) { return plainAnswer("second"); });
    HttpFileServer web;
    // The SOCKS entry between the two proxies must be passed over without ending the search.
    web.put("/list.pac", "function FindProxyForURL(url, host) { return 'PROXY " + slow.address() + "; SOCKS s:1080; PROXY " +
                             open.address() + "'; }");
    // The fourth field holds the address of the PAC script; the fixed proxy in the second field
    // stays empty.
    proxytest::writeUserSettings({false, "", "", web.url("/list.pac")});
    LogLines log;
    auto start = Clock::now();
    Reply r = post(url(server.port()), log, 4);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(r.result, 0) << log.all();
    EXPECT_EQ(r.body, "second");
    EXPECT_TRUE(log.contains("The global timeout (4 sec) has been reached")) << log.all();
    // More than 4 s shows that the first proxy used up its full limit. With one limit for the
    // whole list, nothing would have been left for the second proxy.
    EXPECT_GT(elapsed, std::chrono::seconds(4));
    EXPECT_EQ(open.connections(), 1);
}

class GcHttpsSquidTest : public TransportTest {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once, so the base set-up is not done without squid, and
        // GoogleTest then leaves out the test body.
        if (!Squid::available()) {
            GTEST_SKIP() << "squid is not installed";
        }
        TransportTest::SetUp();
    }
};

// Two squids run one after the other, each in a block of its own so that the first is gone before
// the second starts. The TLS server stays up across both.
TEST_F(GcHttpsSquidTest, ConnectAndBasicOnly)
{
    TlsServer server(keys().server.get(), good.get(), [](const std::string&) { return plainAnswer("via squid"); });
    {
        Squid squid(SquidOptions{});
        proxytest::writeUserSettings({false, squid.address(), "", ""});
        LogLines log;
        Reply r = post(url(server.port()), log);
        EXPECT_EQ(r.result, 0) << log.all();
        EXPECT_EQ(r.body, "via squid");
        // The client would also get its answer without a proxy; the CONNECT line in squid's log
        // proves that the tunnel was used.
        EXPECT_NE(squid.accessLog().find("CONNECT localhost:" + std::to_string(server.port())), std::string::npos)
            << squid.accessLog();
    }
    {
        SquidOptions basic;
        basic.auth = SquidOptions::Auth::Basic;
        Squid squid(basic);
        proxytest::writeUserSettings({false, squid.address(), "", ""});
        LogLines log;
        Reply r = post(url(server.port()), log);
        EXPECT_EQ(r.result, -2110) << log.all();
        EXPECT_TRUE(log.contains("no supported authentication mechanism")) << log.all();
        // The one request is that of the first block. The call through the Basic proxy never got
        // as far as the server.
        EXPECT_EQ(server.requests(), 1);
    }
}

TEST_F(GcHttpsSquidTest, NegotiateWithKerberos)
{
    if (!Kdc::available()) {
        GTEST_SKIP() << "the MIT Kerberos KDC is not installed";
    }
    Kdc kdc;
    kdc.addUser("alice", "alice-password");
    // The keytab holds a service key for each of the two names, so squid can accept tickets asked
    // for under either.
    std::string keytab = kdc.serviceKeytab({"localhost", "127.0.0.1"});
    std::string cache = kdc.ticketCache("alice", "alice-password");
    // the logged-on user's Kerberos set-up, as a desktop session would have it
    ::setenv("KRB5_CONFIG", kdc.config().c_str(), 1);
    ::setenv("KRB5CCNAME", cache.c_str(), 1);
    SquidOptions negotiate;
    negotiate.auth = SquidOptions::Auth::Negotiate;
    negotiate.krb5Config = kdc.config();
    negotiate.keytab = keytab;
    Squid squid(negotiate);
    TlsServer server(keys().server.get(), good.get(), [](const std::string&) { return plainAnswer("kerberos"); });
    // The proxy is given by name, because the client asks for a Kerberos ticket for the service on
    // that host, and this name has to be in the keytab.
    proxytest::writeUserSettings({false, "localhost:" + std::to_string(squid.port()), "", ""});
    LogLines log;
    Reply r = post(url(server.port()), log);
    EXPECT_EQ(r.result, 0) << log.all();
    EXPECT_EQ(r.body, "kerberos");
    // squid writes the tunnel's line when it has closed it
    for (int i = 0; i < 100 && squid.accessLog().find("alice@ZORVAK.TEST") == std::string::npos; ++i) {
        // Waits 50 ms up to 100 times, so about 5 s at most, and stops as soon as the user's name
        // appears.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The full principal in squid's log shows that the proxy authenticated this user and did not
    // just let the tunnel through.
    EXPECT_NE(squid.accessLog().find("alice@ZORVAK.TEST"), std::string::npos) << squid.accessLog() << squid.cacheLog();
    EXPECT_FALSE(log.contains("YII")) << "a Negotiate token reached the log";
}

} // namespace
