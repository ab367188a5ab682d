// One reply of the card activation service: the "[RESULT]" section of KEY=VALUE lines, and the
// kinds of message the wizard sends.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

namespace zorvak {

enum RequestType : int {
    enCardActivationInfo = 0, // getToken
    enKindlerSignToken = 1,   // verifyToken
    enKindlerSendData = 2,    // sendData
};

/// The texts one activation exchange is built from.
struct ActivationData {
    QString cardId;
    QString url;
    QString token;
    QString signature;
    QString demacti;
    QString expts;
    QString pin;
    void clear() { *this = ActivationData(); }
};

/// Service codes that mean something to the wizard.
inline constexpr int kCodeCertificateUnusable = 225;
inline constexpr int kCodeAlreadyActivated = 902;

class ZorKindlerReply {
public:
    explicit ZorKindlerReply(RequestType type);
    virtual ~ZorKindlerReply();

    void setReplyText(const std::string& text) { m_reply = text; }
    /// Reads the record. A NOK reply fails with errorText unchanged: status and exception code
    /// then tell the caller what the service said.
    bool parse(std::string& errorText);
    bool getValue(const std::string& section, const std::string& key, std::string& out) const;

    RequestType type() const { return m_type; }
    int status() const { return m_status; }
    int exceptionCode() const { return m_exception; }
    void getToken(QString& out) const { append(out, m_token); }
    void getName(QString& out) const { append(out, m_name); }
    void getFirstName(QString& out) const { append(out, m_firstName); }
    void getSubscription(QString& out) const { append(out, m_subscription); }
    void getBankLogo(QString& out) const { append(out, m_bankLogo); }
    void getCardLogo(QString& out) const { append(out, m_cardLogo); }
    void getUid(QString& out) const { append(out, m_uid); }
    void getUserCert(QString& out) const { append(out, m_userCert); }
    void getExpts(QString& out) const { append(out, m_expts); }

private:
    static void append(QString& out, const std::string& value);
    bool fail(std::string& errorText, const char* reason);

    std::string m_reply;
    std::string m_statusText, m_token, m_name, m_firstName, m_subscription, m_bankLogo, m_cardLogo, m_uid,
        m_userCert, m_caCert, m_expts;
    std::int32_t m_status = -1;
    std::int32_t m_exception = 0;
    RequestType m_type;
};

/// Whole-text match of a pattern whose '*' stands for any run of characters (case-sensitive).
bool wildcardMatch(const std::string& text, const std::string& pattern);

} // namespace zorvak
