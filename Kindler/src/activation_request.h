// The request builder of the activation exchange: the three form bodies, and the signatures
// over the token and the activation statement, made by the card.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>

#include "activation_reply.h"
#include "zorvak/card/card_layout.h"

namespace zorvak {

class ActivationRequest {
public:
    explicit ActivationRequest(CardConnection* connection);

    /// Builds the body of `type`; verifyToken and sendData sign first (false with the reason).
    bool prepare(RequestType type, ActivationData& data, std::string& errorText);
    bool getDataRequest(std::string& out, std::string& errorText) const;
    bool resetEngine();
    /// Loads the card-key provider, points it at this builder's connection and opens its card
    /// session with `pin` (the card's public key loaded); false, logged, when a step fails.
    bool initPcscEngine(const QString& pin);

    const QString& requestText() const { return m_request; }

    /// The statement that the card signs for sendData.
    static QString statementText(const ActivationData& data);

private:
    bool _signtoken(ActivationData& data, std::string& errorText);
    bool _signDemacti(ActivationData& data, std::string& errorText);

    CardConnection* m_connection;
    QString m_request;
};

/// The form body of a getToken message.
std::string getTokenBody(const QString& cardId, const QString& url);

/// The failure texts of one of the two signatures.
struct SigningTexts {
    const char* init;
    const char* update;
    const char* noKey;
    const char* final;
    const char* flush;
};

/// RSASSA-PKCS1-v1_5 with SHA-1 over `message` through EVP_DigestSign* with the card key of the
/// provider's session: the signature as one line of standard Base64; false with the failing
/// step's text (and OpenSSL's reason, where the step has one) in `errorText`.
bool signWithCardKey(const QByteArray& message, const SigningTexts& texts, QString& base64, std::string& errorText);

} // namespace zorvak
