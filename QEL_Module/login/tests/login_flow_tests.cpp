// Whole logins of the core against the scripted provider, with an in-process "browser" that
// follows the authorization address to the redirect on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "fake_provider.h"
#include "neighbour.h"
#include "testbed/services/process.h"
#include "oidc_core.h"
#include "win/shellexec.h"

using namespace logintest;
namespace login = qel::login;
namespace fs = std::filesystem;

namespace {

// The write callback of curl: returning anything but the full byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

/// GET with redirects followed; the body of the last answer.
std::string browse(const std::string& url, long* status = nullptr)
{
    // A failed transfer is not reported as such: the body holds whatever arrived, and the status
    // is 0 when no answer came.
    std::string body;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // An empty proxy overrides the proxy variables of the environment, so loopback requests go out
    // directly.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(c);
    if (status)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(c);
    return body;
}

unsigned short freePort() { return svc::freeLoopbackPort(); }

// Follow visits the address at once, Idle does nothing, CancelInDialog cancels the login shortly
// after the address is opened, and Script runs the test's own function.
enum class Browser { Follow, Idle, CancelInDialog, Script };

/// The "state" of an authorization address, as anyone who lists the browser's command line reads it.
std::string stateOf(const std::string& url)
{
    // Gives an empty text both for an address without a query and for a query without a state.
    size_t q = url.find('?');
    return q == std::string::npos ? "" : parseForm(url.substr(q + 1))["state"];
}

/// A redirect to the login's port as a client would send it ("{state}" stands for the state).
std::string callbackRequest(std::string target, const std::string& state, unsigned short port)
{
    if (size_t at = target.find("{state}"); at != std::string::npos)
        target.replace(at, 7, state);
    return "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
}

// `run` blocks the test's thread inside the login. When the core asks for a browser, the hook
// notes the address and starts a thread that plays the user, so the redirect can reach the login
// while it waits. Those threads use the fixture's members and must be joined before these go away.
class LoginFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("ZORVAK_QEL_OIDC_HTTP_LOOPBACK", "1", 1);
        // Cleared for the whole process, so the login's own requests to the provider do not leave
        // for a proxy.
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::unsetenv(v);
        // The process id keeps test processes running side by side out of each other's folder.
        dir = fs::temp_directory_path() / ("qel_login_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        logFile = dir / "brisauth.log";
        login::SetLogFile(logFile.c_str());
        win::setShellExecuteHook([this](const win::ShellRequest& r) -> win::DWORD {
            opened.push_back(r.file);
            // The browser's part is fixed when it is asked, as a real one acts on what it has.
            browsers.emplace_back([this, url = r.file, mode = browser.load()] {
                if (mode == Browser::Idle)
                    return;
                if (mode == Browser::CancelInDialog) {
                    // The pause gives the login time to start waiting: a cancel that finds no
                    // login waiting is dropped.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    login::CancelBrisAuth();
                    return;
                }
                // Runs on the browser's thread. Scripts capture locals of the test by reference,
                // so a test joins the browsers before those locals end.
                if (mode == Browser::Script)
                    return script(url);
                follow(url);
            });
            return 0;
        });
    }
    void TearDown() override
    {
        // Comes first, since the browser threads still use the provider, the page and the hook's
        // captures.
        joinBrowsers();
        win::setShellExecuteHook({});
        fs::remove_all(dir);
    }

    void joinBrowsers()
    {
        for (auto& t : browsers)
            t.join();
        // Emptied so that a second call, such as the one in TearDown after a test has joined by
        // itself, does not join a finished thread again, which would throw.
        browsers.clear();
    }
    /// What the user's browser does with the authorization address: the provider's redirect is
    /// followed to the login's port.
    void follow(const std::string& url)
    {
        // Fetched before the lock is taken, so the lock is held only for the assignment.
        std::string body = browse(url);
        std::lock_guard g(pageLock);
        page = body;
    }

    // Blocks until the login ends. The redirect address is kept so that a test can compare it with
    // what the provider received; `timeout` is in seconds.
    login::ProcessOIDCHTTP_return run(unsigned short port, int timeout = 20)
    {
        redirect = "http://localhost:" + std::to_string(port) + "/callback";
        return login::ProcessOIDCHTTP(provider.discoveryUrl().c_str(), "qel", redirect.c_str(), timeout);
    }
    std::string logText() const
    {
        std::ifstream in(logFile);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    /// Nothing secret in the log: the code, the verifier, the tokens, the state, the nonce and
    /// the challenge (with the state, whoever reads them could finish the login with a code of his own).
    void expectCleanLog()
    {
        std::string text = logText();
        for (const char* name : {"state", "nonce", "code_challenge"}) {
            std::string value = provider.authorizeParams()[name];
            // An empty text is found at position 0 of every string, so a value that was never sent
            // has to be passed over.
            if (!value.empty())
                EXPECT_EQ(text.find(value), std::string::npos) << name << ": " << text;
        }
        // The code that other clients put into their callbacks in the tests below.
        EXPECT_EQ(text.find("OTHER-CODE"), std::string::npos) << text;
        EXPECT_EQ(text.find(FakeProvider::kCode), std::string::npos) << text;
        EXPECT_EQ(text.find(FakeProvider::kAccessToken), std::string::npos) << text;
        EXPECT_EQ(text.find("secret-cookie"), std::string::npos) << text;
        std::string verifier = provider.tokenForm()["code_verifier"];
        if (!verifier.empty())
            EXPECT_EQ(text.find(verifier), std::string::npos) << text;
        std::string idToken = provider.idTokenSent();
        // Only the header part is searched for, so a log line holding just the beginning of the
        // token is caught too.
        if (!idToken.empty())
            EXPECT_EQ(text.find(idToken.substr(0, idToken.find('.'))), std::string::npos) << text;
    }

    FakeProvider provider;
    // Set on the test's thread and read by the hook when the browser is asked for, hence atomic.
    std::atomic<Browser> browser{Browser::Follow};
    std::function<void(const std::string& url)> script; // the browser's part in Browser::Script
    fs::path dir, logFile;
    std::string redirect, page;
    // Guards `page`, which a browser thread writes.
    std::mutex pageLock;
    std::list<std::string> opened;
    std::list<std::thread> browsers;
};

// The two texts belong to the caller and come from malloc. After a failed login both are null,
// which free accepts, so this can be called on any result.
void release(login::ProcessOIDCHTTP_return& r)
{
    std::free(r.accessToken);
    std::free(r.userId);
}

} // namespace

// The plain run with nothing bent; it also checks what was sent to the provider, opened in the
// browser and written to the log.
TEST_F(LoginFlow, LogsInWithPkceAndGivesTheTokenAndSubject)
{
    auto r = run(freePort());
    ASSERT_EQ(r.status, 0) << logText();
    EXPECT_STREQ(r.accessToken, FakeProvider::kAccessToken);
    EXPECT_STREQ(r.userId, "USER00000042");
    EXPECT_EQ(r.expiresIn, 900);
    release(r);

    auto auth = provider.authorizeParams();
    EXPECT_EQ(auth["response_type"], "code");
    EXPECT_EQ(auth["scope"], "openid");
    EXPECT_EQ(auth["client_id"], "qel");
    EXPECT_EQ(auth["redirect_uri"], redirect);
    EXPECT_EQ(auth.count("prompt"), 0u) << "the endpoint's own query is replaced";
    for (const char* name : {"state", "nonce"})
        EXPECT_EQ(auth[name].size(), 64u) << name;
    // Two values drawn separately: using one for both would still pass the length check above.
    EXPECT_NE(auth["state"], auth["nonce"]);
    EXPECT_EQ(provider.tokenForm()["code_verifier"].size(), 64u);
    // Only the provider's authorization address went to the browser, and the browser saw the page.
    ASSERT_EQ(opened.size(), 1u);
    // Searching backwards from position 0 makes this a test of the beginning. It also fixes the
    // order of the first two parameters.
    EXPECT_EQ(opened.front().rfind(provider.base() + "/authorize?client_id=qel&code_challenge=", 0), 0u)
        << opened.front();
    // The browser thread writes the page, possibly after the login has returned, so it is read
    // only once that thread has ended.
    for (auto& t : browsers)
        t.join();
    browsers.clear();
    EXPECT_NE(page.find("<title>Login Successful</title>"), std::string::npos);
    expectCleanLog();
}

// One provider serves all rows: each is reset, bent in one place, and must end with status -1,
// empty results and its reason in the log.
TEST_F(LoginFlow, BadTokensAndTokenAnswersAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(FakeProvider&)> bend;
        const char* logged;
    } cases[] = {
        {"HS256", [](FakeProvider& p) { p.bendIdToken = [](json& h, json&) { h["alg"] = "HS256"; }; },
         "Unexpected signing method: \"HS256\""},
        {"none", [](FakeProvider& p) { p.bendIdToken = [](json& h, json&) { h["alg"] = "none"; }; },
         "Unexpected signing method: \"none\""},
        {"wrong nonce", [](FakeProvider& p) { p.bendIdToken = [](json&, json& c) { c["nonce"] = "other"; }; },
         "Nonces are not equal (Replay attach)"},
        {"expired", [](FakeProvider& p) { p.bendIdToken = [](json&, json& c) { c["exp"] = now() - 10; }; },
         "token is expired"},
        {"no kid", [](FakeProvider& p) { p.bendIdToken = [](json& h, json&) { h.erase("kid"); }; },
         "token has no key id"},
        {"key without use", [](FakeProvider& p) { p.jwksUse = ""; }, "Key not found [key-1]"},
        {"wrong issuer", [](FakeProvider& p) { p.bendIdToken = [](json&, json& c) { c["iss"] = "https://other"; }; },
         "token has an invalid issuer"},
        {"wrong audience", [](FakeProvider& p) { p.bendIdToken = [](json&, json& c) { c["aud"] = "someone"; }; },
         "token has an invalid audience"},
        {"token endpoint 400", [](FakeProvider& p) { p.tokenStatus = 400; }, "Call failed with 400"},
        {"no id_token", [](FakeProvider& p) { p.omitIdToken = true; }, "invalid number of segments"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the bend of the row before, so that two of them never add up.
        provider.bendIdToken = [](json&, json&) {};
        provider.jwksUse = "sig";
        provider.tokenStatus = 200;
        provider.omitIdToken = false;
        c.bend(provider);
        // Emptied before each login, so a reason found in the log comes from this row and not from
        // an earlier one.
        std::ofstream(logFile, std::ios::trunc).close();
        auto r = run(freePort());
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.accessToken, nullptr);
        EXPECT_EQ(r.userId, nullptr);
        EXPECT_EQ(r.expiresIn, 0);
        EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
        // The refused paths are checked as well, since an error message is where a token or code
        // could slip into the log.
        expectCleanLog();
    }
}

// The oversized input reaches the core by way of the provider here, so the limits are tested
// within a whole login.
TEST_F(LoginFlow, HostileTokenAnswersEndTheLoginOnTheCallersThread)
{
    const std::string deepAlg = "{\"alg\":" + std::string(80000, '[') + std::string(80000, ']') + ",\"kid\":\"key-1\"}";
    struct Case {
        const char* name;
        std::string rawIdToken;
        size_t padding;
        const char* logged;
    } const cases[] = {
        {"an alg list 80,000 deep", base64UrlEncode(deepAlg) + ".e30.c2ln", 0, "Unexpected signing method: [array]"},
        {"a token answer over 1 MB", "", 1100000, "reply larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider.rawIdToken = c.rawIdToken;
        provider.tokenAnswerPadding = c.padding;
        std::ofstream(logFile, std::ios::trunc).close();
        auto r = run(freePort());
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.accessToken, nullptr);
        EXPECT_EQ(r.userId, nullptr);
        // The log excerpt is cut, so a failure does not print a huge answer.
        EXPECT_NE(logText().find(c.logged), std::string::npos) << logText().substr(0, 2000);
    }
    provider.rawIdToken.clear();
    provider.tokenAnswerPadding = 0;
}

// Both redirects carry the right state, so they are this login's own answer and there is nothing
// more to wait for.
TEST_F(LoginFlow, ProviderRedirectsWithoutACodeEndTheLoginAtOnce)
{
    const std::pair<const char*, const char*> cases[] = {
        {"error=access_denied&error_description=refused&state={state}", "error redirect"},
        {"state={state}", "no code"},
    };
    for (const auto& [query, name] : cases) {
        SCOPED_TRACE(name);
        provider.redirectQuery = query;
        std::ofstream(logFile, std::ios::trunc).close();
        auto start = std::chrono::steady_clock::now();
        // The 30 second limit against the 10 seconds allowed below shows that the redirect ended
        // the login and not the time-out.
        auto r = run(freePort(), 30);
        EXPECT_EQ(r.status, -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_NE(logText().find("Didn't get an authorization code ["), std::string::npos) << logText();
        // Holds in both rows because one provider serves them and no login of this test may reach
        // the token endpoint.
        EXPECT_TRUE(provider.tokenForm().empty()) << "no token request";
        expectCleanLog();
    }
}

// "localhost" is 127.0.0.1 and ::1: a socket on either, listening or only bound, holds the port.
// Each address is a case of its own, so that a host without ::1 shows its rows as skipped.
struct TakenPort {
    // Becomes part of the test's name, so it may hold only letters and digits.
    const char* name;
    int family;
    bool listening;
};

// Lets a failed row be shown by its name instead of as raw bytes. It has to stand in the same
// namespace as TakenPort for the test library to find it.
void PrintTo(const TakenPort& row, std::ostream* out) { *out << row.name; }

class LoginFlowPortTaken : public LoginFlow, public ::testing::WithParamInterface<TakenPort> {};

TEST_P(LoginFlowPortTaken, IsBusyBeforeTheBrowserOpens)
{
    const TakenPort& row = GetParam();
    if (row.family == AF_INET6 && !ipv6Loopback())
        GTEST_SKIP() << "this host has no IPv6 loopback address: nobody can take ::1";
    BusyPort busy(row.family, row.listening);
    // Without a held port the login would run for another reason and the row would prove nothing.
    ASSERT_NE(busy.port, 0);
    std::ofstream(logFile, std::ios::trunc).close();
    auto r = run(busy.port);
    // A taken port has its own status, -3, apart from the -1 of a login that failed later on.
    EXPECT_EQ(r.status, -3);
    // The port has to be checked before the browser is asked for; otherwise the redirect with the
    // code would go to whoever holds the port.
    EXPECT_TRUE(opened.empty());
    EXPECT_NE(logText().find("is already in use"), std::string::npos) << logText();
}

INSTANTIATE_TEST_SUITE_P(EitherLoopbackAddress, LoginFlowPortTaken,
                         ::testing::Values(TakenPort {"Ipv4Listening", AF_INET, true},
                                           TakenPort {"Ipv4Bound", AF_INET, false},
                                           TakenPort {"Ipv6Listening", AF_INET6, true},
                                           TakenPort {"Ipv6Bound", AF_INET6, false}),
                         [](const ::testing::TestParamInfo<TakenPort>& info) { return std::string(info.param.name); });

// The same attempt at two moments: before the login it makes the port busy, and during the wait it
// must fail because the login holds ::1 itself.
TEST_F(LoginFlow, AnotherUserCannotTakeTheRedirectAddressOnIpv6)
{
    if (!Neighbour::otherUserPossible())
        GTEST_SKIP() << "needs root to act as a second user";
    if (!ipv6Loopback())
        GTEST_SKIP() << "this host has no IPv6 loopback address";
    {
        SCOPED_TRACE("taken before the login: a busy port, the browser is not sent there");
        unsigned short port = freePort();
        Neighbour squatter(Neighbour::Act::Squat6, port, true);
        // Reading the line first makes sure the address is taken before the login starts.
        ASSERT_EQ(squatter.line(), "bound");
        auto r = run(port);
        EXPECT_EQ(r.status, -3) << logText();
        EXPECT_TRUE(opened.empty());
        release(r);
    }
    {
        SCOPED_TRACE("tried while the login waits: refused, and the browser's code comes home");
        unsigned short port = freePort();
        std::string squat;
        browser = Browser::Script;
        // The second user tries before the redirect is followed, so the login is still waiting and
        // holding the port at that moment.
        script = [&](const std::string& url) {
            Neighbour late(Neighbour::Act::Squat6, port, true);
            squat = late.line();
            follow(url);
        };
        auto r = run(port);
        // Ends the thread that wrote `squat` before the value is read, and before the locals
        // captured by the script go out of scope.
        joinBrowsers();
        EXPECT_EQ(squat, "refused");
        EXPECT_EQ(r.status, 0) << logText();
        EXPECT_EQ(provider.tokenForm()["code"], FakeProvider::kCode);
        release(r);
    }
}

// Four moves are made one after another during a single wait, and the browser's redirect must
// still win at the end.
TEST_F(LoginFlow, AnotherUserCanNeitherDeliverACodeNorEndTheLogin)
{
    if (!Neighbour::otherUserPossible())
        GTEST_SKIP() << "needs root to act as a second user";
    // He knows the state (it is on the browser's command line) but his connections are not the
    // user's: each is dropped unanswered, and the login goes on until the browser's redirect.
    struct Move {
        const char* name;
        Neighbour::Act act;
        const char* target;
        // The lines the client is expected to report, in order. A request ends with "answer none"
        // even when its state is right, because the connection is refused before its content
        // counts.
        std::vector<std::string> seen;
    } const moves[] = {
        {"his code with her state", Neighbour::Act::Request, "/callback?code=OTHER-CODE&state={state}", {"answer none"}},
        {"the provider's refusal with her state", Neighbour::Act::Request,
         "/callback?error=access_denied&state={state}", {"answer none"}},
        {"a wrong state", Neighbour::Act::Request, "/callback?code=OTHER-CODE&state=guess", {"answer none"}},
        {"a trickled request", Neighbour::Act::Trickle, "", {"connected", "cut"}},
    };
    unsigned short port = freePort();
    std::vector<std::vector<std::string>> seen;
    browser = Browser::Script;
    script = [&](const std::string& url) {
        for (const auto& m : moves) {
            // The state is taken from the address the browser was given. The client lives for one
            // round, so it is gone before the next move starts.
            Neighbour n(m.act, port, true, callbackRequest(m.target, stateOf(url), port));
            seen.emplace_back();
            // Reads exactly as many lines as the row expects, so the moves stay in step with the
            // login.
            for (size_t i = 0; i < m.seen.size(); ++i)
                seen.back().push_back(n.line());
        }
        follow(url);
    };
    // A longer limit than usual, because all four moves take place before the redirect.
    auto r = run(port, 60);
    joinBrowsers();
    // Comes before the loop because an empty `seen`, from a script that never ran, would let the
    // loop pass without checking anything.
    ASSERT_EQ(seen.size(), std::size(moves));
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], moves[i].seen) << moves[i].name;
    EXPECT_EQ(r.status, 0) << logText();
    // The provider got its own code, so neither the other code nor the refusal was taken for the
    // answer.
    EXPECT_EQ(provider.tokenForm()["code"], FakeProvider::kCode);
    EXPECT_NE(logText().find("Connection refused: its other end is not a socket of this user"), std::string::npos)
        << logText();
    expectCleanLog();
    release(r);
}

TEST_F(LoginFlow, AnotherUsersCallbackOnAConnectionHeClosedAtOnceIsRefused)
{
    if (!Neighbour::otherUserPossible())
        GTEST_SKIP() << "needs root to act as a second user";
    // Root's login: a connection whose socket its maker closed right after sending is listed
    // with user 0, root's own. Such a leftover is nobody's socket, so his code with her state
    // never reaches the provider, whichever of his connections the server looks at.
    unsigned short port = freePort();
    std::string seen;
    browser = Browser::Script;
    script = [&](const std::string& url) {
        // Sends the callback with the right state over many connections, so that the user check is
        // what has to stop it.
        Neighbour n(Neighbour::Act::Hurl, port, true,
                    callbackRequest("/callback?code=OTHER-CODE&state={state}", stateOf(url), port));
        seen = n.line();
        follow(url);
    };
    auto r = run(port, 60);
    joinBrowsers();
    EXPECT_EQ(seen, "sent " + std::to_string(Neighbour::kHurls));
    EXPECT_EQ(r.status, 0) << logText();
    EXPECT_EQ(provider.tokenForm()["code"], FakeProvider::kCode) << logText();
    // The first and last places found are the same, so the line is not written twice.
    EXPECT_EQ(logText().find("Got an authorization code ***\n"), logText().rfind("Got an authorization code ***\n"))
        << "one code only: the browser's" << logText();
    EXPECT_NE(logText().find("Connection refused: its other end is not a socket of this user"), std::string::npos)
        << logText();
    expectCleanLog();
    release(r);
}

// Unlike the second user's connections, these come from the same user, so they get as far as an
// answer; what tells them apart from the real redirect is their path, their state or their pace.
TEST_F(LoginFlow, CallbacksThatAreNotTheLoginsAreRefusedAndTheLoginKeepsWaiting)
{
    // Clients of the user's own: a callback that is not this login's is answered and logged,
    // a slow or silent one is dropped at its deadline while the login still waits, and the
    // browser's redirect that follows ends the login.
    struct Case {
        const char* name;
        Neighbour::Act act;
        const char* target;
        std::vector<std::string> seen; // all before the browser's redirect
        // The refused callbacks leave a line of their own, with code and state masked. For the
        // slow and the silent client the row looks only for the later success.
        const char* logged;
    } const cases[] = {
        {"wrong state", Neighbour::Act::Request, "/callback?code=OTHER-CODE&state=not-the-state",
         {"answer HTTP/1.1 400 Bad Request"}, "Didn't get an authorization code [code=***&state=***]"},
        {"no state", Neighbour::Act::Request, "/callback?code=OTHER-CODE",
         {"answer HTTP/1.1 400 Bad Request"}, "Didn't get an authorization code [code=***]"},
        {"stray path", Neighbour::Act::Request, "/other?code=OTHER-CODE&state={state}",
         {"answer HTTP/1.1 404 Not Found"}, "Request for another path answered 404 [/other]"},
        {"trickled request", Neighbour::Act::Trickle, "", {"connected", "cut"}, "Got an authorization code"},
        {"silent connection", Neighbour::Act::Idle, "", {"connected", "closed"}, "Got an authorization code"},
    };
    browser = Browser::Script;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(logFile, std::ios::trunc).close();
        unsigned short port = freePort();
        // Declared outside the script so that the client is still there when the login returns and
        // is closed at the end of the row.
        std::unique_ptr<Neighbour> client;
        std::vector<std::string> seen;
        script = [&](const std::string& url) {
            client = std::make_unique<Neighbour>(c.act, port, false, callbackRequest(c.target, stateOf(url), port));
            // Waits for the client's whole exchange before the redirect is followed, which shows
            // that the login was still waiting afterwards.
            while (seen.size() < c.seen.size())
                seen.push_back(client->line());
            follow(url);
        };
        auto r = run(port, 60);
        joinBrowsers();
        EXPECT_EQ(r.status, 0) << logText();
        EXPECT_EQ(provider.tokenForm()["code"], FakeProvider::kCode);
        // Compared as whole lists, so both the texts and their order have to match.
        EXPECT_EQ(seen, c.seen);
        EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
        expectCleanLog();
        release(r);
    }
}

// With a umask of 0 nothing narrows the mode of a new file, so the owner-only mode has to come
// from the core itself. The umask belongs to the whole process and is put back at the end.
TEST_F(LoginFlow, LogIsTheUsersAloneWhateverTheUmask)
{
    const mode_t saved = ::umask(0);
    // The link's target, which does not exist: if it appears, the log was written through the
    // link.
    const fs::path elsewhere = dir / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int status;
    } const cases[] = {
        {"a new log", [&] { fs::remove(logFile); }, 0},
        {"a log that all may read",
         [&] {
             // An existing log keeps its mode when it is opened, so the core must narrow this one
             // from 0666 to 0600.
             std::ofstream(logFile, std::ios::trunc) << "an earlier line\n";
             fs::permissions(logFile, fs::perms(0666));
         },
         0},
        {"a link in its place", [&] {
             // The name must be free before a link can be made there.
             fs::remove(logFile);
             fs::create_symlink(elsewhere, logFile);
         },
         -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto r = run(freePort());
        EXPECT_EQ(r.status, c.status) << logText();
        struct stat st {};
        // lstat looks at the name itself; stat would follow the link and fail on its missing
        // target.
        ASSERT_EQ(::lstat(logFile.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission and special bits.
        if (c.status == 0)
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_FALSE(fs::exists(elsewhere)) << "a link is not followed";
        release(r);
        joinBrowsers();
    }
    fs::remove(logFile);
    ::umask(saved);
}

// Three ways to end a wait in which no redirect comes. A limit of 0 counts as a time-out like any
// other and does not mean waiting without end.
TEST_F(LoginFlow, CancelAndTimeoutEndTheWait)
{
    struct Case {
        const char* name;
        Browser browser;
        int timeout;
        const char* logged;
    } cases[] = {
        {"cancel while waiting", Browser::CancelInDialog, 30, "Failed to get an access-code"},
        {"time-out", Browser::Idle, 1, "Timeout: Forced server shutted down"},
        {"time-out 0", Browser::Idle, 0, "Timeout: Forced server shutted down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browser = c.browser;
        std::ofstream(logFile, std::ios::trunc).close();
        auto start = std::chrono::steady_clock::now();
        auto r = run(freePort(), c.timeout);
        EXPECT_EQ(r.status, -1);
        // The limit plus 5 seconds, so 35, 6 and 5 in these rows. For the cancel the log line is
        // what tells it from a time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(c.timeout + 5));
        EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
    }
    // A cancel with no login waiting is dropped and does not end the next login.
    login::CancelBrisAuth();
    // The fixture's default, set back because the last row left the browser idle.
    browser = Browser::Follow;
    auto r = run(freePort());
    EXPECT_EQ(r.status, 0) << logText();
    release(r);
}

// The hook's browser does nothing here; a thread of the test plays the user, so that another
// request comes before the redirect.
TEST_F(LoginFlow, RedirectServerAnswersOtherPaths404AndKeepsWaiting)
{
    browser = Browser::Idle;
    unsigned short port = freePort();
    std::thread user([&] {
        // Wait for the browser to be asked, then a tab icon request, then the real redirect.
        for (int i = 0; i < 200 && opened.empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        long status = 0;
        // Sent to the login's own port. The 404 must not end the wait, or the redirect after it
        // would find nobody listening.
        browse("http://127.0.0.1:" + std::to_string(port) + "/favicon.ico", &status);
        EXPECT_EQ(status, 404);
        page = browse(opened.empty() ? "" : opened.front());
    });
    auto r = run(port);
    // The thread uses locals of this test, so it has to end before they do.
    user.join();
    EXPECT_EQ(r.status, 0) << logText();
    release(r);
}

// Checks the rule by itself first, then its effect on a login.
TEST_F(LoginFlow, EndpointsMustBeHttpsExceptLoopbackInTests)
{
    // Each row holds the address, whether the switch is set, and whether the address is allowed.
    // The switch opens http for loopback hosts only; https needs no switch, and other schemes stay
    // refused with it.
    const std::tuple<const char*, bool, bool> cases[] = {
        {"https://id.example/authorize", false, true},
        {"http://127.0.0.1:8080/token", true, true},
        {"http://localhost/token", true, true},
        {"http://127.0.0.1:8080/token", false, false},
        {"http://id.example/token", true, false},
        {"ftp://id.example/jwks", true, false},
        {"javascript:alert(1)", true, false},
        {"", true, false},
    };
    for (const auto& [url, loopbackSwitch, allowed] : cases) {
        if (loopbackSwitch)
            ::setenv("ZORVAK_QEL_OIDC_HTTP_LOOPBACK", "1", 1);
        else
            ::unsetenv("ZORVAK_QEL_OIDC_HTTP_LOOPBACK");
        EXPECT_EQ(login::endpointAllowed(url), allowed) << url;
    }
    // Discovery that names a non-https endpoint: nothing is opened in the browser.
    ::setenv("ZORVAK_QEL_OIDC_HTTP_LOOPBACK", "1", 1);
    provider.discoveryScheme = "file";
    auto r = run(freePort());
    EXPECT_EQ(r.status, -1);
    EXPECT_TRUE(opened.empty());
}

TEST(LoginPieces, VerifierChallengeAndEscaping)
{
    // RFC 7636, appendix B.
    EXPECT_EQ(login::s256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Two draws must differ; the length is the same 64 that the login test expects of the state,
    // nonce and verifier.
    std::string a = login::randomText(), b = login::randomText();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    // The characters a PKCE verifier may consist of, none of which changes when put into a query.
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
    // A space becomes "+", as in form encoding, while "~" stays as it is.
    EXPECT_EQ(login::queryEscape("http://localhost:5/callback a~b"), "http%3A%2F%2Flocalhost%3A5%2Fcallback+a~b");
}

// Accepts an http or https address, or a host with a port. Another scheme, or a bare host without
// a port, gives -1.
TEST(LoginPieces, SetProxyAcceptsUrlsAndHostPorts)
{
    const std::pair<const char*, int> cases[] = {
        {"http://proxy.example:3128", 0}, {"https://proxy.example", 0}, {"proxy.example:8080", 0},
        {"[::1]:3128", 0},                {"socks5://proxy:1080", -1},  {"proxy-without-port", -1},
    };
    login::SetLogFile("");
    for (const auto& [text, rc] : cases)
        EXPECT_EQ(login::SetProxy(text), rc) << text;
    // The folder does not exist, so no log can be created there. Both calls then report -2,
    // although the proxy text has a form accepted in the rows above.
    login::SetLogFile("/nonexistent-folder/brisauth.log");
    EXPECT_EQ(login::SetProxy("proxy:1"), -2);
    EXPECT_EQ(login::ProcessOIDCHTTP("https://x", "qel", "http://localhost:1/callback", 1).status, -2);
}
