// The bank's side of a client-module session on this machine, for trying the module by hand:
// the installation's settings (CA file, server addresses, signed schema cabinet), an OpenID
// Connect provider over TLS whose authorization address redirects at once to the module's
// loopback address (the user is taken as logged in), and the document-server simulator.
//
//   qel_demo_services FOLDER
//
// FOLDER receives ca.pem (the CA of both servers); "ready" is printed once everything listens.
// On SIGTERM or SIGINT the program prints what the document server received and ends.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_provider.h"
#include "local_pki.h"
#include "oidc_core.h"
#include "qel/registry_helpers.h"
#include "schema_setup.h"
#include "testbed/services/document_server.h"
#include "testbed/services/loopback_server.h"
#include "testbed/services/tls_server.h"

namespace fs = std::filesystem;
namespace svc = testbed::services;
using json = nlohmann::json;

namespace {

constexpr const char* kAccessToken = "AT-demo-access-token-of-the-user";
constexpr const char* kUser = "USER00000042";
constexpr const char* kEnvironmentKey = "Software\\Zorvak\\QEL_Module\\prod";

/// The identity provider: discovery, an authorization endpoint that redirects at once, the token
/// endpoint (code and PKCE verifier checked) and the key set.
class Provider {
public:
    Provider(EVP_PKEY* key, X509* certificate)
        : m_server(key, certificate, [this](const std::string& request) { return answer(request); })
    {
    }
    std::string base() const { return "https://localhost:" + std::to_string(m_server.port()); }

private:
    svc::TlsAnswer json200(const std::string& body, const std::string& extra = "")
    {
        return svc::plainAnswer(body, "Content-Type: application/json\r\nConnection: close\r\n" + extra);
    }

    svc::TlsAnswer answer(const std::string& request)
    {
        const size_t headEnd = request.find("\r\n\r\n");
        const std::string body = headEnd == std::string::npos ? "" : request.substr(headEnd + 4);
        std::string target = request.substr(request.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        const std::string path = target.substr(0, target.find('?'));
        const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
        if (path == "/.well-known/openid-configuration")
            return json200(json{{"issuer", base()},
                                {"authorization_endpoint", base() + "/authorize"},
                                {"token_endpoint", base() + "/token"},
                                {"jwks_uri", base() + "/jwks"}}
                               .dump());
        if (path == "/authorize") {
            auto params = logintest::parseForm(query);
            std::lock_guard guard(m_lock);
            m_authorize = params;
            return svc::plainAnswer("", "Location: " + params["redirect_uri"] + "?code=" + m_code +
                                            "&state=" + params["state"] + "\r\nConnection: close\r\n",
                                    "HTTP/1.1 302 Found");
        }
        if (path == "/token") {
            auto form = logintest::parseForm(body);
            std::map<std::string, std::string> authorize;
            {
                std::lock_guard guard(m_lock);
                authorize = m_authorize;
            }
            if (form["code"] != m_code || form["client_id"] != "qel" ||
                qel::login::s256Challenge(form["code_verifier"]) != authorize["code_challenge"])
                return svc::plainAnswer(R"({"error":"invalid_grant"})", "Content-Type: application/json\r\n",
                                        "HTTP/1.1 400 Bad Request");
            const long long now = static_cast<long long>(std::time(nullptr));
            json header{{"alg", "RS256"}, {"kid", "demo-key"}, {"typ", "JWT"}};
            json claims{{"iss", base()}, {"aud", "qel"}, {"sub", kUser}, {"nonce", authorize["nonce"]},
                        {"exp", now + 600}, {"iat", now}};
            return json200(json{{"access_token", kAccessToken},
                                {"token_type", "Bearer"},
                                {"expires_in", 900},
                                {"id_token", m_forge.token(header, claims)}}
                               .dump());
        }
        if (path == "/jwks")
            return json200(m_forge.jwks("demo-key"));
        return svc::plainAnswer("{}", "", "HTTP/1.1 404 Not Found");
    }

    logintest::Forge m_forge;
    std::string m_code = "demo-authorization-code";
    std::mutex m_lock;
    std::map<std::string, std::string> m_authorize;
    svc::TlsServer m_server; // last: stopped first
};

void setText(const char* key, const char* name, const std::string& value)
{
    if (ZOR_Utl_RegWriteString(QEL_HKEY_LOCAL_MACHINE, key, name, value.c_str()) != 1)
        throw std::runtime_error(std::string("cannot write ") + key + "\\" + name);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qel_demo_services FOLDER\n");
        return 2;
    }
    const fs::path folder = fs::absolute(argv[1]);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // the servers' threads inherit the mask
    try {
        fs::create_directories(folder);
        const qeltest::LocalPki tls = qeltest::localPki("Zorvak Demo Services CA");
        std::ofstream(folder / "ca.pem") << tls.ca.pem();

        // The schemas of the request type, in a cabinet signed by a signer the installation pins.
        const auto codePki = qeltest::schema::CodePki::make("Zorvak Demo Code Root", true);
        {
            // For an installed machine, whose administrator puts it into the machine's ROOT.
            const auto der = codePki.root.der();
            std::ofstream(folder / "code-root.der", std::ios::binary)
                .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        }
        const auto signer = codePki.signer(folder / "signers", "Zorvak Demo Schema Signing");
        qeltest::schema::pin({signer});
        if (!qeltest::schema::install(folder / "install", "schemas/requests.cab",
                                      {{"request.xsd", qeltest::schema::openSchema("urn:zorvak:demo", {"eBankingRequest"})}},
                                      {"eBankingRequest"}, &signer))
            throw std::runtime_error("the schema cabinet could not be made");

        svc::DocumentServerOptions options;
        options.responseDocument =
            "<?xml version=\"1.0\"?>\n<eBankingResponse xmlns=\"urn:zorvak:demo\"><status>accepted</status>"
            "<reference>DEMO-0001</reference></eBankingResponse>";
        options.replyArchive = svc::tarGz({{"statement.xml", "<statement><balance currency=\"EUR\">1250.00</balance></statement>"}});
        options.expectedToken = kAccessToken;
        svc::DocumentServer documents(tls.serverKey.get(), tls.server.get(), options);
        Provider provider(tls.serverKey.get(), tls.server.get());

        setText(kEnvironmentKey, "CACertificateFile", (folder / "ca.pem").string());
        setText(kEnvironmentKey, "oidcUrl", provider.base() + "/.well-known/openid-configuration");
        setText(kEnvironmentKey, "eBankingRequestUrl", documents.url());
        setText("Software\\Zorvak\\QEL_Module", "AllowedHostSuffix", "localhost");
        std::printf("ready\n");
        std::fflush(stdout);

        int signal = 0;
        sigwait(&signals, &signal);
        for (const svc::ReceivedExchange& e : documents.exchanges()) {
            std::printf("request document received:\n%s\n", e.requestDocument.c_str());
            std::printf("attachments announced: %d; reply downloaded: %s\n", e.numberOfAttachments,
                        e.downloadConfirmed ? "yes" : "no");
        }
        for (const std::string& head : documents.heads()) {
            const std::string auth = svc::headerValue(head, "Authorization");
            std::printf("%s (Authorization: %s)\n", head.substr(0, head.find("\r\n")).c_str(),
                        auth == std::string("Bearer ") + kAccessToken ? "the user's token" : auth.empty() ? "none" : "other");
        }
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qel_demo_services: %s\n", e.what());
        return 1;
    }
    return 0;
}
