// The login driver: reads the login settings of the environment, runs the OpenID Connect login
// with the countdown dialog on a thread of its own, and gives the session its access token.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <atomic>
#include <new>
#include <random>

#include "countdown_dialog.h"
#include "files.h"
#include "login.h"
#include "login_driver.h"
#include "oidc_core.h"
#include "qel/registry_helpers.h"
#include "session.h"
#include "settings.h"
#include "win/test_switch.h"
#include "zorvak/proxy.h"

namespace qel {

namespace {

constexpr const char* kDefaultDiscovery = "https://login.zorvak.com/login/oauth2/.well-known/openid-configuration";
constexpr int kConfiguredPortRounds = 3; // a configured port that keeps answering ends the login
constexpr int kRandomPortRounds = 20;

// The result of the last login, kept for the copy requests that follow it.
login::ProcessOIDCHTTP_return g_kept{};
// Set after every login, a failed one too: a later copy request then gets -1 from the kept status
// and starts no second login.
bool g_haveKept = false;

// Reads one text value; a null result falls back to dflt and a null dflt to "", so no std::string
// is built from a null pointer.
std::string readText(QEL_HKEY root, const std::string& key, const char* name, const char* dflt)
{
    char* text = nullptr;
    ZOR_Utl_RegReadString(root, key.c_str(), name, &text, dflt);
    std::string out = text ? text : (dflt ? dflt : "");
    std::free(text);
    return out;
}

std::string environmentKey()
{
    std::string env = readText(QEL_HKEY_LOCAL_MACHINE, kMachineRootKey, "System", "prod");
    // With the default environment the key is kModuleKey, a backslash and "prod"; the text is cut
    // to 259 characters.
    return (std::string(kModuleKey) + "\\" + env).substr(0, 259);
}

// Takes over the two heap strings of r, so the caller must not free them afterwards. The strings
// of the previous result are released here.
void keep(login::ProcessOIDCHTTP_return r)
{
    std::free(g_kept.accessToken);
    std::free(g_kept.userId);
    g_kept = r;
    g_haveKept = true;
}

/// The installation's CA file, when it is PEM, is trusted for the provider besides the system.
void setTrust(const std::string& envKey)
{
    std::string file = readText(QEL_HKEY_LOCAL_MACHINE, envKey, "CACertificateFile", "");
    std::string host = file.empty() ? "" : hostPathOf(file);
    std::ifstream in(host, std::ios::binary);
    char head[10] = {};
    in.read(head, sizeof head);
    // The ten bytes of head are exactly the length of "-----BEGIN". A file that is absent or
    // shorter leaves the stream failed, and an empty path is then set.
    login::SetTrustedCaFile(in && std::memcmp(head, "-----BEGIN", 10) == 0 ? host : "");
}

// Asks for the proxy that fits the discovery address first and falls back to the "Proxy_URL"
// value. When neither gives one, login::SetProxy is not called and an earlier setting stays in
// force.
void setUpProxy(const QelSession* s, const std::string& discovery)
{
    ProxyRecord record{};
    char* message = nullptr;
    if (!GetProxyUrlEx(discovery.c_str(), "http", kAgentText, &record, &message)) {
        if (message)
            logLine(s, std::string("Unable to determine Proxy settings ! [") + message + "]");
        else
            logLine(s, "Unable to determine Proxy settings !");
    }
    std::free(message);
    if (record.list && record.list[0]) {
        login::SetProxy(record.list);
        logLine(s, std::string("Proxy found : [") + record.list + "]");
    } else {
        std::string configured = readText(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "Proxy_URL", "");
        if (!configured.empty())
            login::SetProxy(configured.c_str());
        else
            logLine(s, "Error no Proxy found !");
    }
    ProxyRecord_Free(&record);
}

} // namespace

// Callers use it in two steps: a call without a token buffer runs the login and reports the sizes,
// a call with buffers copies the kept result. The incoming lengths are not read, so the buffers
// must have the sizes reported before.
int performOidcLogin(const QelSession* s, char* token, size_t* tokenLength, char* userId, size_t* userIdLength,
                     std::int32_t* expiresIn)
{
    const std::string envKey = environmentKey();
    const std::string discovery = readText(QEL_HKEY_LOCAL_MACHINE, envKey, "oidcUrl", kDefaultDiscovery);
    std::uint32_t timeout = 300;
    ZOR_Utl_RegReadDword(QEL_HKEY_LOCAL_MACHINE, envKey.c_str(), "oidcTimeout", &timeout, 300);
    // The cap of one day keeps the cast to int lossless: 4000000000 becomes 86400.
    const int seconds = static_cast<int>(std::min<std::uint32_t>(timeout, 86400));
    login::SetLogFile(logDirectory().empty() ? "" : hostPathOf((logDirectory() + "brisauth.log").substr(0, 259)).c_str());

    if (!(token && g_haveKept)) {
        setTrust(envKey);
        std::atomic<bool> cancelled{false};
        // Arming comes before the countdown exists, because arming also clears a pending cancel
        // and would otherwise wipe out one that the dialog had just raised.
        login::ArmCancellation(true);
        login::Countdown countdown(seconds, [&cancelled] {
            cancelled = true;
            login::CancelBrisAuth();
        });
        std::mt19937 random(static_cast<unsigned>(std::time(nullptr)) ^ std::random_device{}());
        login::ProcessOIDCHTTP_return r;
        // Only status -3, a redirect port in use, leads to another round. The port setting is read
        // again each time: a configured port is tried in rounds 0, 1 and 2, a random one in up to
        // 20 rounds.
        for (int round = 0;; ++round) {
            std::uint32_t port = 0;
            ZOR_Utl_RegReadDword(QEL_HKEY_LOCAL_MACHINE, envKey.c_str(), "Port", &port, 0);
            // 0 and values above 65535 count as not configured, and a port from 1024 to 49150 is
            // drawn instead.
            const bool configured = port != 0 && port <= 65535;
            if (!configured)
                port = std::uniform_int_distribution<std::uint32_t>(1024, 49150)(random);
            char redirect[260];
            std::snprintf(redirect, sizeof redirect, "http://localhost:%lu/callback", static_cast<unsigned long>(port));
            setUpProxy(s, discovery);
            r = login::ProcessOIDCHTTP(discovery.c_str(), "qel", redirect, seconds);
            if (r.status != -3 || cancelled.load() ||
                round + 1 >= (configured ? kConfiguredPortRounds : kRandomPortRounds))
                break;
        }
        countdown.finish();
        login::ArmCancellation(false);
        // A cancel can arrive after the tokens did. They are freed and the status becomes -1, so
        // that the user's cancel wins over the finished login.
        if (cancelled.load() && r.status == 0) { // the user gave up as the login ended
            std::free(r.accessToken);
            std::free(r.userId);
            r = {};
            r.status = -1;
        }
        keep(r);
    }
    if (g_kept.status != 0)
        return -1;
    // Reached only with status 0, where both strings are set. The lengths include the terminating
    // null: a user ID of 13 characters reports 14.
    const size_t tl = std::strlen(g_kept.accessToken) + 1, ul = std::strlen(g_kept.userId) + 1;
    if (token)
        std::memcpy(token, g_kept.accessToken, tl);
    if (userId)
        std::memcpy(userId, g_kept.userId, ul);
    if (tokenLength)
        *tokenLength = tl;
    if (userIdLength)
        *userIdLength = ul;
    if (expiresIn)
        *expiresIn = g_kept.expiresIn;
    return 0;
}

int getAccessToken(QelSession* session)
{
    // Test builds only: a token of the test's choosing stands for the identity provider.
    if (auto token = win::testSwitch("ZORVAK_QEL_ACCESS_TOKEN")) {
        session->accessToken = *token;
        session->userId = win::testSwitch("ZORVAK_QEL_USER_ID").value_or("TESTUSER00001");
        long lifetime = std::atol(win::testSwitch("ZORVAK_QEL_TOKEN_LIFETIME").value_or("3600").c_str());
        session->tokenExpiry = static_cast<std::int64_t>(std::time(nullptr)) + lifetime;
        return 0;
    }
    size_t tokenLength = 0, userIdLength = 0;
    std::int32_t expiresIn = 0;
    // The null buffers make this call run the login and fetch the sizes; the call below only
    // copies.
    int rc = performOidcLogin(session, nullptr, &tokenLength, nullptr, &userIdLength, &expiresIn);
    if (rc != 0) {
        logLine(session, "getAccessToken() failed Return Code=" + std::to_string(rc));
        return 0;
    }
    std::string token(tokenLength, '\0'), user(userIdLength, '\0');
    performOidcLogin(session, token.data(), &tokenLength, user.data(), &userIdLength, &expiresIn);
    // Drops the terminating null that the reported length includes, so the string's size is the
    // text's length.
    token.resize(tokenLength - 1);
    user.resize(userIdLength - 1);
    session->userId = std::move(user);
    session->accessToken = std::move(token);
    // Turns the lifetime in seconds into an absolute time, counted from the moment of the copy.
    session->tokenExpiry = static_cast<std::int64_t>(std::time(nullptr)) + expiresIn;
    return 0;
}

} // namespace qel
