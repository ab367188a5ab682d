// The Schannel HTTPS client against a local TLS server: chunked answers cut anywhere, cookies,
// the size limit of one record, a stalled server, server checks and proxies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "testbed/services/test_proxy.h"
#include "rsa_key_record.h"
#include "transport_fixture.h"
#include "zorvak/https_comm.h"

namespace {

using namespace transporttest;
using namespace testbed::services;
using Clock = std::chrono::steady_clock;

// The client's log callback has no context: one collector for the running test.
LogLines* g_log = nullptr;
// Passes a line of the running client to the current test's collector. Only the error level is
// translated, since the two clients number it separately; other levels go through as they are.
// Lines that arrive while no collector is set are dropped.
void collect(const char* text, int level)
{
    if (g_log) {
        LogLines::callback(g_log, text, level == HTTPS_LOG_ERROR ? GC_LOG_ERROR : level);
    }
}

// What one call gave back, copied out of the client's buffer. Without a reply buffer the text is
// empty and terminated stays false, so a test can tell that apart from an empty reply.
struct Outcome {
    int result = -1;
    std::string reply;
    bool terminated = false;
};

class HttpsCommTest : public TransportTest {
protected:
    // The collector and the CA key record are in place before the client is opened. If InitComm
    // fails, the fatal assertion keeps the test body from running with an unusable client.
    void SetUp() override
    {
        TransportTest::SetUp();
        g_log = &log;
        caKey = rsaKeyRecord(keys().ca);
        ASSERT_EQ(InitComm(&client, 3, "context", nullptr, 0, 1), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(ExitComm(client), 0);
        // The collector is a member of the fixture and goes away with it, so the global pointer
        // must not outlive the test.
        g_log = nullptr;
    }

    // Sends one request over the fixture's client, which keeps its cookies from call to call. A
    // null key stands for the key of the test CA, and method 0 is a POST.
    Outcome request(unsigned short port, const std::string& body = "ocsp-request", const char* host = "localhost",
                    const RsaPublicKeyRecord* key = nullptr, int method = 0)
    {
        Outcome o;
        win::BYTE* reply = nullptr;
        int length = 0;
        o.result = DoComm(client, host, "/ocsp", port, "application/ocsp-request",
                          reinterpret_cast<const win::BYTE*>(body.data()), static_cast<int>(body.size()), method, 0, 128,
                          168, 0x80000000, key ? key : &caKey, &reply, &length, collect);
        if (reply) {
            o.reply.assign(reinterpret_cast<char*>(reply), static_cast<size_t>(length));
            // Reads one byte behind the reported length, where the client has to put a null.
            o.terminated = reply[length] == 0;
        }
        // The buffer goes back through the client that supplied it and not through free(). The
        // call is made even when there is no reply.
        FreeReply(client, reply);
        return o;
    }

    LogLines log;
    HttpsComm* client = nullptr;
    RsaPublicKeyRecord caKey{};
};

// Sends the same chunked answer once for every place at which it can be split in two, so that a
// cut falls inside each header, chunk size, chunk and line end. The chunks "abcd" and "efg" must
// always come out as "abcdefg".
TEST_F(HttpsCommTest, ChunkedAnswerCutAtEveryByteAndCookies)
{
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-type: application/ocsp-response\r\n"
                               "Transfer-Encoding: chunked\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b= 2\r\n\r\n"
                               "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
    size_t cut = 0;
    TlsServer server(keys().server.get(), good.get(), [&](const std::string&) {
        TlsAnswer a;
        // The handler holds the cut by reference and sees the loop's current value. At 0 the first
        // piece is empty and the second is the whole answer.
        a.pieces = {answer.substr(0, cut), answer.substr(cut)};
        return a;
    });
    for (cut = 0; cut < answer.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Outcome o = request(server.port());
        // Fatal, so that one broken cut does not repeat its failure for all the cuts that follow.
        ASSERT_EQ(o.result, 0) << log.all();
        EXPECT_EQ(o.reply, "abcdefg");
        EXPECT_TRUE(o.terminated);
        EXPECT_EQ(client->contentType, "application/ocsp-response");
        // The first request has nothing to send back. After it, "a=1; path=/" is returned as "a=1"
        // without its attribute and "b= 2" as "b=2" without the space.
        if (cut > 0) {
            // every request after the first carries the cookies of the answers before it
            EXPECT_NE(server.lastRequest().find("\r\nCookie: a=1;b=2;\r\n"), std::string::npos) << server.lastRequest();
        }
    }
    // Every answer sets the same two cookies again. They must replace the stored ones, or the list
    // would grow with each pass.
    EXPECT_EQ(client->cookies.size(), 2u);
}

TEST_F(HttpsCommTest, AnswersAndRequests)
{
    struct Case {
        const char* name;
        TlsAnswer answer;
        std::string body;
        int method;
        int result;
        std::string reply;
        bool posted;
    };
    // "xyz" is no chunk size, so the bytes are delivered undecoded and the call still succeeds. A
    // TLS record holds at most 16384 bytes of data, so a request with a body of 17000 cannot fit
    // into one and is refused before anything is sent.
    const Case cases[] = {
        {"plain answer", plainAnswer("response"), "req", 0, 0, "response", true},
        {"answer without body", plainAnswer(""), "req", 0, 0, "", true},
        {"chunked coding broken: the rest is body", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n"}},
         "req", 0, 0, "xyz\r\n", true},
        {"body larger than one record", plainAnswer("never"), std::string(17000, 'b'), 0, HTTPS_E_TRANSFER, "", false},
        {"unknown method", plainAnswer("never"), "req", 1, HTTPS_E_METHOD, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(keys().server.get(), good.get(), [&](const std::string&) { return c.answer; });
        Outcome o = request(server.port(), c.body, "localhost", nullptr, c.method);
        EXPECT_EQ(o.result, c.result) << log.all();
        EXPECT_EQ(o.reply, c.reply);
        EXPECT_EQ(server.requests(), c.posted ? 1 : 0);
        if (c.posted) {
            EXPECT_EQ(server.lastServerName(), "localhost"); // SNI
            // The text runs without a gap from the request line to the body, so an additional
            // header, such as a cookie, would fail the check.
            EXPECT_NE(server.lastRequest().find("POST /ocsp HTTP/1.0\r\nConnection: close\r\nContent-Length: 3\r\n"
                                                "Content-Type: application/ocsp-request\r\nHost: localhost\r\n\r\nreq"),
                      std::string::npos)
                << server.lastRequest();
        }
    }
    // The log covers all cases of the loop. The size reported is the body of 17000 plus the
    // headers, hence only its first two digits are compared.
    EXPECT_TRUE(log.contains("Data to be sent (17"));
    EXPECT_TRUE(log.contains("Unknown HTTP method: 1."));
}

TEST_F(HttpsCommTest, StalledServerEndsAtTheTimeLimit)
{
    proxytest::writeSuiteSwitch("NormalCommTimeout", 4);
    // The client has to be closed and opened again after the switch is written for the new limit
    // to count. TearDown later closes the new client.
    ExitComm(client);
    ASSERT_EQ(InitComm(&client, 3, "context", nullptr, 0, 1), 0);
    TlsServer server(keys().server.get(), good.get(), [](const std::string&) {
        TlsAnswer a;
        a.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"};
        a.stallRecordPlaintext = std::string(100, 'x');
        // The header of a TLS record takes 5 of the 10 bytes, so the client knows how much is to
        // come and blocks waiting for the rest.
        a.stallBytes = 10; // a record header and the first bytes of its body, then silence
        return a;
    });
    auto start = Clock::now();
    Outcome o = request(server.port());
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(o.result, HTTPS_E_CONNECTION) << log.all();
    EXPECT_TRUE(log.contains("recv() timed out (2 sec)")) << log.all(); // the wait of a blocked call: (4 + 1) / 2
    EXPECT_TRUE(log.contains("HTTPS_PostData returned -29.")) << log.all();
    // The lower bound shows that the client really waited its 2 s, the upper one that it did not
    // go on waiting again and again.
    EXPECT_GE(elapsed, std::chrono::seconds(2));
    EXPECT_LT(elapsed, std::chrono::seconds(6));
}

// A server that fails the check gets no HTTP request at all; the failure is reported as
// HTTPS_E_SERVER and not as a connection error.
TEST_F(HttpsCommTest, ServerChecks)
{
    pki::Certificate otherHost = serverCertificate(ca, keys().ca, {"other.example"}, {});
    struct Case {
        const char* name;
        const pki::Certificate* certificate;
        bool withKey;
        int result;
    } cases[] = {
        {"right server", &good, true, 0},
        {"another host name under the same CA", &otherHost, true, HTTPS_E_SERVER},
        {"no CA key", &good, false, HTTPS_E_SERVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(keys().server.get(), c.certificate->get(), [](const std::string&) { return plainAnswer("ok"); });
        RsaPublicKeyRecord none{};
        // A null pointer makes request() use the test CA's key, so the case without a key has to
        // pass a record of its own.
        Outcome o = request(server.port(), "req", "localhost", c.withKey ? nullptr : &none);
        EXPECT_EQ(o.result, c.result) << log.all();
        if (c.result != 0) {
            EXPECT_TRUE(log.contains("VerifyCertificate for server certificate returned 0x")) << log.all();
            EXPECT_EQ(server.requests(), 0);
        }
    }
}

// Runs the request through a proxy set in the user settings. A proxy that refuses the tunnel
// counts as a connection error, and only the log names the cause.
TEST_F(HttpsCommTest, ThroughProxies)
{
    using Kind = ProxyBehaviour::Kind;
    struct Case {
        const char* name;
        ProxyBehaviour behaviour;
        std::string proxyText; // "%s" stands for the proxy's address
        int result;
        std::string logged;
    };
    const Case cases[] = {
        {"open", {Kind::Open200}, "%s", 0, ""},
        {"proxy written as a URL", {Kind::Open200}, "http://%s", 0, ""},
        {"NTLM with close between the legs", {Kind::Ntlm, true}, "%s", 0, ""},
        {"403", {Kind::Forbidden403}, "%s", HTTPS_E_CONNECTION, "HTTP CONNECT returns 403"},
        {"Basic only", {Kind::BasicOnly}, "%s", HTTPS_E_CONNECTION, "no supported authentication mechanism"},
    };
    TlsServer server(keys().server.get(), good.get(), [](const std::string&) { return plainAnswer("proxied"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestProxy proxy(c.behaviour);
        std::string text = c.proxyText;
        text.replace(text.find("%s"), 2, proxy.address());
        proxytest::writeUserSettings({false, text, "", ""});
        Outcome o = request(server.port());
        EXPECT_EQ(o.result, c.result) << log.all();
        if (c.result == 0) {
            EXPECT_EQ(o.reply, "proxied");
        } else {
            EXPECT_TRUE(log.contains(c.logged)) << log.all();
        }
    }
}

} // namespace
