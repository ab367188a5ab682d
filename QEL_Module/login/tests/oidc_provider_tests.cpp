// The client module logging in against a real OpenID Connect provider (the oidc-provider package
// on Node, over TLS of a test CA) through a scripted browser that signs in on its login form,
// then sending the access token to the document server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "qel_fixture.h"
#include "testbed/services/loopback_server.h"
#include "testbed/services/process.h"

using namespace qeltest;
namespace svc = testbed::services;

namespace {

constexpr const char* kUser = "USER00000042";
constexpr const char* kPassword = "correct horse 42";

/// Installs the package into the build tree once; false (with the reason) when npm cannot.
bool installProvider(std::string& why)
{
    const fs::path prefix = OIDC_PROVIDER_PREFIX;
    fs::create_directories(prefix);
    // Cases run in parallel: one installs, the others wait for it.
    int lock = ::open((prefix / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    if (fs::exists(prefix / "node_modules" / "oidc-provider" / "lib" / "index.js"))
        return true;
    auto r = svc::runProgram({"/usr/bin/timeout", "120", NPM_PROGRAM, "install", "--prefix", prefix.string(),
                              "--no-audit", "--no-fund", "--fetch-retries=1", "--fetch-timeout=30000", "--save-exact",
                              "oidc-provider@9.16.1"});
    why = "npm install oidc-provider failed (registry unreachable?): " + r.output;
    return r.exitCode == 0 && fs::exists(prefix / "node_modules" / "oidc-provider" / "lib" / "index.js");
}

class RealProvider : public QelTest {
protected:
    void SetUp() override
    {
        QelTest::SetUp();
        std::string why;
        if (!installProvider(why))
            GTEST_SKIP() << why;
        writeAll(root / "oidc-cert.pem", serverCert.pem());
        writeAll(root / "oidc-key.pem", keys.server.privatePem());
        const std::string out = (root / "oidc-provider.log").string();
        pid = svc::startProgram({NODE_PROGRAM, OIDC_PROVIDER_SCRIPT, OIDC_PROVIDER_PREFIX,
                                 (root / "oidc-cert.pem").string(), (root / "oidc-key.pem").string(), kUser, kPassword},
                                {}, out);
        for (int i = 0; i < 300 && port == 0; ++i) {
            std::string text = readAll(out);
            if (size_t at = text.find("LISTENING "); at != std::string::npos)
                port = std::stoi(text.substr(at + 10));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(port, 0) << readAll(out);
        const char* env = "Software\\Zorvak\\QEL_Module\\prod";
        setMachineText(env, "oidcUrl", "https://127.0.0.1:" + std::to_string(port) + "/.well-known/openid-configuration");
        ZOR_Utl_RegWriteDword(QEL_HKEY_LOCAL_MACHINE, env, "oidcTimeout", 60);
        ::unsetenv("ZORVAK_QEL_ACCESS_TOKEN");
        ::setenv("ZORVAK_SHELL_OPEN", FORM_BROWSER, 1);
        ::setenv("QEL_BROWSER_CA", (root / "ca.pem").c_str(), 1);
        ::setenv("QEL_BROWSER_USER", kUser, 1);
        ::setenv("QEL_BROWSER_PAGE", (root / "browser-page.html").c_str(), 1);
    }
    void TearDown() override
    {
        if (pid > 0)
            svc::stopProgram(pid);
        for (const char* v : {"ZORVAK_SHELL_OPEN", "QEL_BROWSER_CA", "QEL_BROWSER_USER", "QEL_BROWSER_PASSWORD",
                              "QEL_BROWSER_PAGE"})
            ::unsetenv(v);
        QelTest::TearDown();
    }
    std::string loginLog() const { return readAll(root / "logs" / "brisauth.log"); }

    pid_t pid = -1;
    int port = 0;
};

} // namespace

TEST_F(RealProvider, SessionLogsInAndSendsTheAccessToken)
{
    // Whatever the umask, the logs are made for their user alone.
    struct Umask {
        mode_t saved = ::umask(0);
        ~Umask() { ::umask(saved); }
    } umaskZero;
    ::setenv("QEL_BROWSER_PASSWORD", kPassword, 1);
    auto server = startServer();
    QEL_SESSION s = readySession();
    ASSERT_NE(s, nullptr);
    ASSERT_NE(qel_getLogFile(s), nullptr);
    const std::string sessionLog = qel_getLogFile(s);
    const char* user = qel_getConnectedPKIUser(s);
    ASSERT_NE(user, nullptr) << loginLog();
    EXPECT_STREQ(user, kUser);
    EXPECT_NE(readAll(root / "browser-page.html").find("Login Successful"), std::string::npos);

    // The token the login got is the one that goes out with every request of the exchange.
    EXPECT_EQ(qel_call(s), 1) << qel_getLastErrorMessage(s) << "\n" << loginLog();
    ASSERT_FALSE(server->heads().empty());
    const std::string bearer = svc::headerValue(server->heads().front(), "Authorization");
    ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u) << bearer;
    for (const auto& head : server->heads())
        EXPECT_EQ(svc::headerValue(head, "Authorization"), bearer);
    qel_endSession(s);

    // It is the provider's token of this user: its userinfo endpoint answers with the subject.
    auto me = svc::runProgram({"/usr/bin/curl", "-sS", "--noproxy", "*", "--cacert", (root / "ca.pem").string(), "-H",
                               "Authorization: " + bearer, "https://127.0.0.1:" + std::to_string(port) + "/me"});
    EXPECT_NE(me.output.find(std::string("\"sub\":\"") + kUser + "\""), std::string::npos) << me.output;

    // The log names the steps but holds neither the token nor the code, nor the authorization
    // address's query (state, nonce, challenge); both logs are owner-only.
    const std::string log = loginLog();
    EXPECT_NE(log.find("Got an authorization code ***"), std::string::npos) << log;
    EXPECT_EQ(log.find(bearer.substr(7)), std::string::npos) << log;
    for (const char* part : {"state=", "nonce=", "code_challenge", "code_verifier"})
        EXPECT_EQ(log.find(part), std::string::npos) << part << "\n" << log;
    for (const std::string& file : {(root / "logs" / "brisauth.log").string(), sessionLog}) {
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        EXPECT_EQ(readAll(file).find(bearer.substr(7)), std::string::npos) << file;
    }
}

TEST_F(RealProvider, WrongPasswordLeavesTheSessionWithoutUser)
{
    // The browser stays on the login form; the dialog's time runs out.
    ZOR_Utl_RegWriteDword(QEL_HKEY_LOCAL_MACHINE, "Software\\Zorvak\\QEL_Module\\prod", "oidcTimeout", 3);
    ::setenv("QEL_BROWSER_PASSWORD", "wrong", 1);
    auto server = startServer();
    QEL_SESSION s = readySession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(qel_getConnectedPKIUser(s), nullptr);
    EXPECT_EQ(qel_call(s), 0);
    EXPECT_EQ(qel_getLastErrorCode(s), -2252);
    EXPECT_EQ(server->requests(), 0);
    qel_endSession(s);
    EXPECT_NE(loginLog().find("Timeout: Forced server shutted down"), std::string::npos) << loginLog();
}
