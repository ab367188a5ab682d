// A stand-in of the card activation service on loopback, over TLS of the test PKI: the three
// form POSTs of an activation (getToken, verifyToken, sendData) with their "[RESULT]" replies,
// a session cookie set by getToken and required by the two others, the checks of the card's
// signatures, scripted result codes, raw bodies, HTTP statuses and delays, and the bank logo and
// card pictures for GET requests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testbed/services/tls_server.h"

namespace testbed::services {

/// What the service answers one event with instead of its own reply.
struct ActivationAnswer {
    /// "[RESULT]" STATUS=NOK with EXCEPTION=<code> <text> (0: no scripted code).
    int exceptionCode = 0;
    std::string exceptionText = "scripted failure";
    /// A raw body sent as it stands (with the status line below); overrides the code.
    std::optional<std::string> rawBody;
    std::string statusLine = "HTTP/1.1 200 OK";
    /// Header lines added to the answer, each ended by CR LF (a Location for a redirect).
    std::string extraHeaders;
    std::chrono::milliseconds delay{0};
};

/// The holder's data of the verifyToken reply.
struct ActivationHolder {
    std::string name = "Janssens";
    std::string firstName = "Marie";
    std::string subscription = "Zorvak Business";
    std::string uid = "5123456789053123";
    std::string expts = "20261218T010000Z";
    std::string bankLogo = "logo.bmp";
    std::string cardLogo = "smartcard.png";
    std::string userCertBase64 = "MIIBdGVzdA==";
    std::string caCertBase64 = "MIIBY2E=";
};

/// One request the service received.
struct ActivationRequestSeen {
    std::string method;
    std::string path;
    std::string event;
    std::string cardId;
    std::string cookie; // the Cookie header as received
    std::string body;
};

class ActivationService {
public:
    /// Serves with the server key and certificate (made by the test PKI for localhost).
    ActivationService(EVP_PKEY* key, X509* certificate);
    ~ActivationService();

    unsigned short port() const;
    /// "https://localhost:<port>/activation"
    std::string url() const;

    /// The card's public key (PEM): signatures of verifyToken and sendData are checked with it.
    /// Without one they are only checked for form.
    void setCardPublicKey(const std::string& pem);
    void setHolder(const ActivationHolder& holder);
    /// A scripted answer for the event ("getToken", "verifyToken", "sendData"), for every later
    /// request of that event.
    void script(const std::string& event, const ActivationAnswer& answer);
    void clearScripts();
    /// A picture served for GET <path> (for example "/ZorLayer/logo.bmp").
    void addPicture(const std::string& path, const std::string& bytes, const std::string& contentType);

    std::vector<ActivationRequestSeen> requests() const;
    /// Card ids whose activation statement was accepted.
    std::vector<std::string> activatedCards() const;
    /// The token handed out last, the statement received last.
    std::string lastToken() const;
    std::string lastStatement() const;

    /// The form fields of a body (no percent-decoding: the client sends them raw).
    static std::map<std::string, std::string> formFields(const std::string& body);

private:
    TlsAnswer answer(const std::string& request);
    std::string handle(const ActivationRequestSeen& seen, const std::map<std::string, std::string>& fields);
    bool verify(const std::string& message, const std::string& signatureBase64) const;

    mutable std::mutex m_lock;
    std::string m_cardKeyPem;
    ActivationHolder m_holder;
    std::map<std::string, ActivationAnswer> m_scripts;
    std::map<std::string, std::pair<std::string, std::string>> m_pictures;
    std::vector<ActivationRequestSeen> m_requests;
    std::vector<std::string> m_activated;
    // session cookie value -> (card id, token, verified)
    struct Session {
        std::string cardId;
        std::string token;
        bool verified = false;
    };
    std::map<std::string, Session> m_sessions;
    std::string m_lastToken, m_lastStatement;
    std::unique_ptr<TlsServer> m_server;
};

/// The "[RESULT]" body of an OK reply with the given KEY=VALUE lines.
std::string activationResultOk(const std::vector<std::pair<std::string, std::string>>& values);
/// The "[RESULT]" body of a NOK reply.
std::string activationResultNok(int code, const std::string& text);

} // namespace testbed::services
