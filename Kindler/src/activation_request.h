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

/// RSASSA-PKCS1-v1_5 with SHA-1 over `message`, the private operation done by the card on
/// `connection`. The signature as one line of standard Base64; false with `errorText` made of
/// `prefix` and the failing step.
bool signWithCard(const CardConnection& connection, const QByteArray& message, const char* prefix, QString& base64,
                  std::string& errorText);

} // namespace zorvak
