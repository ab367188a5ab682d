// The wizard's test mode exchange: one getToken for a fixed test card; tells whether the
// activation service answered.
#pragma once

#include <QString>

#include <string>

#include "activation_reply.h"
#include "curl_transport.h"

namespace zorvak {

/// The card id of the test message.
inline constexpr const char* kTestCardId = "999999999999";

class KindlerConnectivityTest {
public:
    KindlerConnectivityTest(const std::string& address, const QString& language, const QString& environment);
    bool run();

private:
    ZorCardActivationWithCurl m_transport;
    ActivationData m_data;
};

/// The activation endpoint of an environment ("prod", "beta", "acc", "dev").
std::string activationEndpoint(const QString& environment);

/// The framed test answer: four length bytes, least significant first, then the text.
std::string kindlerTestAnswer(const std::string& text);

} // namespace zorvak
