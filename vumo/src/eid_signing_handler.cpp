/*
 * Turns a base64 challenge into a JSON reply. The first 16 decoded bytes choose between e-signing
 * and authentication, EidSigning does the work, and its answer goes back base64-encoded.
 * VumoException and other standard exceptions end up as an error code in the reply.
 */
#include "eid_signing_handler.h"

#include <cstdlib>
#include <cstring>

#include "eid_signing.h"
#include "log.h"
#include "signing_interface.h"
#include "utilities.h"
#include "vumo_exception.h"

using nlohmann::json;

namespace {

// Each tag is exactly 16 characters; the comparisons below use that count and leave out the
// terminator.
constexpr char kESigningTag[] = "eIdSig_e-signing";
constexpr char kAuthenticationTag[] = "Zorvak_e-authent";

// Text for the trace lines around a signing: quotient 12 and remainder 345 give "[12:345]".
std::string tickText()
{
    utilities::TickTime time{};
    utilities::getTickTime(time);
    return "[" + std::to_string(time.quotient) + ":" + std::to_string(time.remainder) + "]";
}

} // namespace

// Members are initialised in declaration order, so m_verification must stay declared before
// m_signing, which borrows its pointer.
EidSigningHandler::EidSigningHandler()
    : m_verification(std::make_unique<VerificationInterface>()),
      m_signing(std::make_unique<EidSigning>(m_verification.get()))
{
}

EidSigningHandler::~EidSigningHandler() = default;

json& EidSigningHandler::signChallengeWithBeidCard(json& reply, const std::string& challenge)
{
    VUMO_LOG(trace) << "Entering EidSigningHandler::signChallengeWithBeidCard";
    // Declared outside the try block so that the buffer can be freed after success and after a
    // caught exception alike.
    unsigned char* answer = nullptr;
    std::uint32_t answerLength = 0;
    try {
        const std::string decoded = utilities::base64Decode(utilities::trimRight(challenge, '\n'));
        // The size test comes first, so memcmp never reads past a challenge shorter than 16 bytes;
        // such input matches neither tag and is refused with -666.
        const bool eSigning = decoded.size() >= 16 && std::memcmp(decoded.data(), kESigningTag, 16) == 0;
        const bool authentication = decoded.size() >= 16 && std::memcmp(decoded.data(), kAuthenticationTag, 16) == 0;
        if (!eSigning && !authentication) {
            VUMO_LOG(error) << "Invalid challenge tag failed. [" << -666 << "]";
            throw VumoException("EidSigningHandler::signChallengeWithBeidCard() Invalid challenge tag.", -666);
        }
        VUMO_LOG(trace) << "Start Signing " << tickText();
        const auto* bytes = reinterpret_cast<const unsigned char*>(decoded.data());
        const auto length = static_cast<std::uint32_t>(decoded.size());
        const int result = eSigning ? m_signing->eSign(bytes, length, &answer, &answerLength)
                                    : m_signing->authenticate(bytes, length, &answer, &answerLength);
        VUMO_LOG(trace) << "End Signing " << tickText();
        if (result != 0) {
            VUMO_LOG(error) << "EidSigningHandler::signChallengeWithBeidCard() failed. [" << result << "]";
            throw VumoException("EidSigningHandler::signChallengeWithBeidCard() failed.", result);
        }
        // The answer is encoded before the code is set to 0, so an exception while encoding cannot
        // leave a reply that claims success.
        reply["response"] = utilities::base64Encode(answer, answerLength);
        reply["error_code"] = 0;
    } catch (const VumoException& e) {
        reply["error_code"] = toResponseErrorCode(e.code());
    } catch (const std::exception& e) {
        VUMO_LOG(error) << "Unknwon error. " << (*e.what() ? e.what() : "Unknown exception");
        reply["error_code"] = toResponseErrorCode(-666);
    }
    // When no answer was allocated the pointer is still null, which std::free accepts.
    std::free(answer);
    VUMO_LOG(trace) << "Leaving EidSigningHandler::signChallengeWithBeidCard";
    return reply;
}
