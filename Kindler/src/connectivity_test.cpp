/*
 * Sends one getToken request through the curl transport and judges whether the service answered at
 * all, not whether it accepted the card. The body is built first, then the transport has to go
 * through Init, setRequest and perform in that order before the reply is parsed. Two helpers stand
 * beside the test: one picks the address for an environment, the other frames a text with its
 * length.
 */
#include "connectivity_test.h"

#include <QStringList>

#include "activation_request.h"
#include "log.h"
#include "win/test_switch.h"

namespace zorvak {

// The two unnamed parameters have no effect; the environment counts only through the address
// passed in.
KindlerConnectivityTest::KindlerConnectivityTest(const std::string& address, const QString&, const QString&)
    : m_transport(address)
{
    m_data.cardId = QString::fromLatin1(kTestCardId);
}

bool KindlerConnectivityTest::run()
{
    const std::string body = getTokenBody(m_data.cardId, m_data.url);
    if (!m_transport.Init()) {
        log_write(2, LOG_CODE_ACTIVATION, "Connectivity Test: ZorCardActivationWithCurl.Init() failed");
        return false;
    }
    if (!m_transport.setRequest(body)) {
        log_write(2, LOG_CODE_ACTIVATION, "Connectivity Test: ZorCardActivationWithCurl.setRequest() failed");
        return false;
    }
    std::string replyText;
    if (!m_transport.perform(replyText)) {
        log_write(2, LOG_CODE_ACTIVATION, "Connectivity Test: first message procesing failed.");
        return false;
    }
    ZorKindlerReply reply(enCardActivationInfo);
    reply.setReplyText(replyText);
    std::string errorText;
    bool parsed = reply.parse(errorText);
    // A parse failure is fatal only when the reply carries no status. An error reported by the
    // server still proves that it was reached, so it passes below; the code range merely selects
    // the log line, and 950 passes just as 400 does.
    if (!parsed && reply.status() == 0) {
        log_write(2, LOG_CODE_ACTIVATION, "Connectivity Test: parsing reply failed. error: %s.", errorText.c_str());
        return false;
    }
    if (reply.status() != 0) {
        const int code = reply.exceptionCode();
        if (code >= 100 && code <= 899) {
            log_write(2, 22002, "Connectivity Test Passed. server responded with response code: %d.", code);
        } else {
            log_write(2, LOG_CODE_ACTIVATION, "Connectivity Test Passed. But server code out-of-range: %d.", code);
        }
        return true;
    }
    reply.getToken(m_data.token);
    return true;
}

// The length counts the bytes of the text without the four in front: 300 bytes give 2C 01 00 00.
// Shifting keeps this order on any processor.
std::string kindlerTestAnswer(const std::string& text)
{
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    return out + text;
}

} // namespace zorvak

namespace zorvak {

std::string activationEndpoint(const QString& environment)
{
    // Test builds may point an environment at a local service ("<env>=https://...;...").
    if (auto redirect = win::testSwitch("KINDLER_TEST_ENDPOINTS")) {
        for (const QString& entry : QString::fromStdString(*redirect).split(';', Qt::SkipEmptyParts)) {
            const int eq = entry.indexOf('=');
            // The name must match exactly, including case, and the split is at the first '=', so
            // the address may contain more of them. Without a matching entry the built-in host is
            // used.
            if (eq > 0 && entry.left(eq) == environment) {
                return entry.mid(eq + 1).toStdString();
            }
        }
    }
    const QString env = environment.toLower();
    const QString host = env == "prod" ? QStringLiteral(KINDLER_ACTIVATION_HOST_PROD)
                                       : QStringLiteral(KINDLER_ACTIVATION_HOST_PATTERN).arg(env);
    return ("https://" + host + ":443/activation").toStdString();
}

} // namespace zorvak
