// The login driver: settings of the environment, rounds over busy ports, the countdown dialog's
// Cancel, and the session fields it fills.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <list>
#include <thread>

#include "countdown_dialog.h"
#include "fake_provider.h"
#include "files.h"
#include "login.h"
#include "qel/registry_helpers.h"
#include "session.h"
#include "transport.h"
#include "win/dialoghost.h"
#include "win/shellexec.h"
#include "win/testing/private_machine.h"

using namespace logintest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEnvKey = "Software\\Zorvak\\QEL_Module\\prod";

// A file that cannot be opened yields an empty string, so a missing log shows up as a count of 0
// or a failed search.
std::string readAll(const fs::path& p)
{
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa". An empty search text would match at each position.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Runs the real driver against a local provider, with a curl thread standing in for the browser.
// Tests steer it through registry values, the follow flag and the provider's fields, then read the
// session and the two logs.
class LoginDriver : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        ::setenv("ZORVAK_QEL_OIDC_HTTP_LOOPBACK", "1", 1);
        ::unsetenv("ZORVAK_QEL_ACCESS_TOKEN");
        // libcurl reads these variables, so a proxy set on the developer's machine could divert
        // the requests meant for the local provider.
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::unsetenv(v);
        logs = machineRootPath() / "logs";
        fs::create_directories(logs);
        ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module", "LogDir", (logs.string() + "/").c_str());
        ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, kEnvKey, "oidcUrl", provider.discoveryUrl().c_str());
        ZOR_Utl_RegWriteDword(QEL_HKEY_LOCAL_MACHINE, kEnvKey, "oidcTimeout", 30);
        qel::setUpLogDirectory();
        win::setShellExecuteHook([this](const win::ShellRequest& r) -> win::DWORD {
            ++opened;
            // The fetch follows the provider's redirect back to the login's own address. It runs
            // on its own thread so that the hook can return without waiting for that answer. With
            // follow off, the opening is counted but no redirect arrives, leaving the login
            // waiting.
            if (follow)
                browsers.emplace_back([url = r.file] {
                    CURL* c = curl_easy_init();
                    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
                    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
                    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
                    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
                    curl_easy_perform(c);
                    curl_easy_cleanup(c);
                });
            return 0;
        });
    }
    void TearDown() override
    {
        // Joined first, while the provider is still alive; destroying a thread that is still
        // joinable would terminate the program.
        for (auto& t : browsers)
            t.join();
        win::setShellExecuteHook({});
        win::ui::setShownHook(nullptr);
    }
    // Sessions live in a list so that references handed out earlier stay valid as more are added.
    // They share one session.log, so its lines add up within a test.
    qel::QelSession& newSession()
    {
        sessions.emplace_back();
        sessions.back().logFile = (logs / "session.log").string();
        return sessions.back();
    }

    FakeProvider provider;
    fs::path logs;
    bool follow = true;
    std::atomic<int> opened{0};
    std::list<std::thread> browsers;
    std::list<qel::QelSession> sessions;
};

} // namespace

TEST_F(LoginDriver, EachSessionLogsInAnewAndHoldsTokenUserAndExpiry)
{
    std::string firstNonce;
    for (int i = 0; i < 2; ++i) {
        auto& s = newSession();
        // Time before and after the login brackets the expiry: a login running from 1000 to 1002
        // with a lifetime of 900 seconds must expire between 1900 and 1902.
        const auto before = static_cast<std::int64_t>(std::time(nullptr));
        ASSERT_EQ(qel::getAccessToken(&s), 0);
        ASSERT_TRUE(s.accessToken) << readAll(logs / "brisauth.log");
        EXPECT_EQ(*s.accessToken, FakeProvider::kAccessToken);
        EXPECT_EQ(s.userId.value_or(""), "USER00000042");
        EXPECT_GE(s.tokenExpiry, before + 900);
        EXPECT_LE(s.tokenExpiry, static_cast<std::int64_t>(std::time(nullptr)) + 900);
        std::string nonce = provider.authorizeParams()["nonce"];
        // The first pass compares with an empty string and so demands a nonce; the second compares
        // with the first login's.
        EXPECT_NE(nonce, firstNonce) << "a new login, not the first session's result";
        firstNonce = nonce;
        // The redirect address is on a random port in 1024..49150.
        std::string redirect = provider.authorizeParams()["redirect_uri"];
        ASSERT_EQ(redirect.rfind("http://localhost:", 0), 0u) << redirect;
        // The prefix checked above is 17 characters long, so the port starts at index 17; stoi
        // stops at the first character that is not a digit, ignoring a path behind it.
        int port = std::stoi(redirect.substr(17));
        EXPECT_GE(port, 1024);
        EXPECT_LE(port, 49150);
    }
    EXPECT_EQ(opened.load(), 2);
}

TEST_F(LoginDriver, CancelInTheDialogEndsTheLoginWithoutToken)
{
    // Without a browser answering, only Cancel or the timeout can end the login.
    follow = false;
    win::ui::setShownHook([](QWidget* w) {
        if (dynamic_cast<qel::login::CAuthenticationProgessBox*>(w))
            w->findChild<QAbstractButton*>("2")->click();
    });
    // Cancel while the browser is out, and Cancel before the round has begun (discovery slow).
    for (int delayMs : {0, 1500}) {
        SCOPED_TRACE(delayMs);
        provider.discoveryDelayMs = delayMs;
        auto& s = newSession();
        const auto start = std::chrono::steady_clock::now();
        // A cancelled login still returns 0; the caller can tell only from the absent token and
        // user, and the log line.
        EXPECT_EQ(qel::getAccessToken(&s), 0);
        // Well under the configured timeout of 30, so a login that merely timed out would fail
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_FALSE(s.accessToken);
        EXPECT_FALSE(s.userId);
        // The log is shared by both passes: one failure line after the first, two after the
        // second.
        EXPECT_EQ(count(readAll(logs / "session.log"), "getAccessToken() failed Return Code=-1"), delayMs ? 2u : 1u);
    }
}

// A fixed port leaves the driver no other to try, so it must give up after a bounded number of
// rounds instead of looping.
TEST_F(LoginDriver, ConfiguredPortThatStaysBusyEndsAfterFewRounds)
{
    BusyPort busy;
    ASSERT_NE(busy.port, 0);
    ZOR_Utl_RegWriteDword(QEL_HKEY_LOCAL_MACHINE, kEnvKey, "Port", busy.port);
    auto& s = newSession();
    EXPECT_EQ(qel::getAccessToken(&s), 0);
    EXPECT_FALSE(s.accessToken);
    // The port is found busy before the browser step, so the user sees no login page that could
    // not report back.
    EXPECT_EQ(opened.load(), 0);
    // One line per round, so exactly three rounds were made before the single failure reached the
    // session's log.
    EXPECT_EQ(count(readAll(logs / "brisauth.log"), "is already in use"), 3u);
    EXPECT_NE(readAll(logs / "session.log").find("getAccessToken() failed Return Code=-1"), std::string::npos);
}
