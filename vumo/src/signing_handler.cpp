/*
 * Answers two card requests by filling the caller's JSON reply. A signing request is decoded,
 * sorted by its leading 16-byte tag and passed to the signing interface, with failures mapped to
 * an error code in the reply. The version request runs one PC/SC session that identifies the card,
 * reads a marker byte and, when that is 0 or 255, derives the card code and sends the update
 * commands in a fixed order. The session stops at the first step that fails, and its connection is
 * closed before the reply is built.
 */
#include "signing_handler.h"

#include <cstdio>
#include <cstring>

#include "challenges.h"
#include "hash_calculator.h"
#include "log.h"
#include "registry_readers.h"
#include "utilities.h"
#include "vumo_exception.h"
#include "win/errors.h"
#include "win/sync.h"
#include "win/winscard.h"

using nlohmann::json;
using namespace win;

json& SigningHandler::signChallengeWithZorvakCard(json& reply, const std::string& challenge)
{
    VUMO_LOG(trace) << "Entering SigningHandler::signChallengeWithZorvakCard";
    try {
        // Line feeds at the end are cut before decoding. A text that decodes to nothing makes
        // base64Decode throw, which ends in the handlers below.
        const std::string decoded = utilities::base64Decode(utilities::trimRight(challenge, '\n'));
        const auto* bytes = reinterpret_cast<const unsigned char*>(decoded.data());
        // The size is tested first, so a challenge shorter than 16 bytes is not compared; it
        // matches neither tag and raises -666.
        const bool payment = decoded.size() >= 16 && std::memcmp(bytes, kPaymentTag, 16) == 0;
        const bool authentication = decoded.size() >= 16 && std::memcmp(bytes, kAuthenticationTag, 16) == 0;
        if (!payment && !authentication) {
            VUMO_LOG(error) << "Invalid challenge tag failed. [" << -666 << "]";
            throw VumoException("SigningHandler::signChallengeWithZorvakCard() Invalid challenge tag.", -666);
        }
        utilities::TickTime tick{};
        utilities::getTickTime(tick);
        VUMO_LOG(trace) << "Start Signing" << " [" << tick.quotient << ":" << tick.remainder << "]";
        std::vector<unsigned char> out;
        // Both paths get the whole decoded challenge, tag included. Payment data is hashed and
        // signed as it stands, while an authentication challenge is checked first and answered
        // with a complete response message.
        const int result = payment
                               ? m_signing.calculateHashAndSignData(bytes, static_cast<std::uint32_t>(decoded.size()), out)
                               : m_signing.signAuthenticationChallenge(bytes, static_cast<std::uint32_t>(decoded.size()), out);
        utilities::getTickTime(tick);
        VUMO_LOG(trace) << "End Signing" << " [" << tick.quotient << ":" << tick.remainder << "]";
        if (result != 0) {
            VUMO_LOG(error) << "SigningHandler::signChallengeWithZorvakCard() failed. [" << result << "]";
            // These two provider codes are reported as -18, other results keep their value. The
            // casts compare the 32-bit patterns, whatever the signedness of the constants.
            const bool cancelled = static_cast<std::uint32_t>(result) == static_cast<std::uint32_t>(NTE_SYS_ERR) ||
                                   static_cast<std::uint32_t>(result) == static_cast<std::uint32_t>(NTE_BAD_KEYSET);
            throw VumoException("SigningHandler::signChallengeWithZorvakCard() failed.", cancelled ? -18 : result);
        }
        // For an authentication challenge this member carries the entire response message, not a
        // bare signature.
        reply["response"] = {{"signature", utilities::base64Encode(out.data(), out.size())}};
        reply["error_code"] = 0;
    } catch (const VumoException& e) {
        reply["error_code"] = toResponseErrorCode(e.code());
    } catch (const std::exception& e) {
        const char* text = e.what();
        VUMO_LOG(error) << "Unknwon error. " << (text && *text ? text : "Unknown exception");
        reply["error_code"] = toResponseErrorCode(-666);
    }
    VUMO_LOG(trace) << "Leaving SigningHandler::signChallengeWithZorvakCard";
    return reply;
}

// Hashes a 16-byte block: 12 characters of the card id, then filler bytes 12 to 15. The id must
// have at least 12 characters, which CardSession::run ensures before it calls.
int computeCardCode(const std::string& cardId, const unsigned char filler[16], char code[8])
{
    unsigned char block[16];
    std::memcpy(block, cardId.data(), 12);
    std::memcpy(block + 12, filler + 12, 4);
    HashCalculator hash("SHA-256");
    hash.hashData(block, sizeof block);
    if (hash.getHashLength() < 32)
        return -15;
    const unsigned char* digest = hash.getHash();
    // Each of the first 8 digest bytes is printed as three decimal digits and the last digit is
    // kept, which is the byte modulo 10: 0xC8 is 200 and gives '0', 0x07 is "007" and gives '7'.
    for (int i = 0; i < 8; ++i) {
        char text[8];
        if (std::snprintf(text, sizeof text, "%03d", digest[i]) != 3)
            return -16;
        code[i] = text[2];
    }
    return 0;
}

namespace {

// One run of getZorvakCardVersion: its card connection and the failing step.
class CardSession {
public:
    // The card is let go before the context it was opened in. The reset ensures that no file
    // selection or verified code outlasts the run.
    ~CardSession()
    {
        if (m_card)
            SCardDisconnect(m_card, SCARD_RESET_CARD);
        if (m_context)
            SCardReleaseContext(m_context);
    }

    // Records the failing step and hands its code back, so that run() can return it in one
    // statement. The detail is a PC/SC or transmitApdu result; 0 means there is none to report.
    int fail(int code, std::uint32_t detail = 0)
    {
        m_error = code;
        m_detail = detail;
        return code;
    }

    // See the header of the operation: 0 / PC/SC error / -101 / -1022 / -103 / answer length.
    long transmitApdu(const unsigned char* command, DWORD length, bool exact, unsigned char* buffer, DWORD bufferLength)
    {
        unsigned char answer[2048];
        DWORD answerLength = sizeof answer;
        const LONG rc = SCardTransmit(m_card, m_pci, command, length, nullptr, answer, &answerLength);
        if (rc != SCARD_S_SUCCESS)
            return rc;
        // With a length of 0 the answer is ignored, status bytes included, so `buffer` may be
        // null.
        if (bufferLength == 0)
            return 0;
        // Here `buffer` is input and holds the expected answer: another length gives -101, other
        // bytes -1022.
        if (exact) {
            if (answerLength != bufferLength)
                return -101;
            return std::memcmp(answer, buffer, bufferLength) == 0 ? 0 : -1022;
        }
        // Here `buffer` is output. The result counts the two status bytes as well, so 13 data
        // bytes come back as 15.
        if (answerLength > bufferLength)
            return -103;
        std::memcpy(buffer, answer, answerLength);
        return static_cast<long>(answerLength);
    }

    // Sends a command whose one accepted answer is the bare success status 90 00; 0 means the card
    // gave it.
    long exact(std::initializer_list<unsigned char> command)
    {
        const std::vector<unsigned char> bytes(command);
        unsigned char ok[2] = {0x90, 0x00};
        return transmitApdu(bytes.data(), static_cast<DWORD>(bytes.size()), true, ok, 2);
    }

    // Wraps the data in tag AB with its own length, and the outer length counts those two bytes
    // too: four data bytes give 80 DA 00 01 06 AB 04 and then the data for object 1. Both lengths
    // are single bytes, so the data may have at most 253.
    int putObjectData(unsigned char object, std::initializer_list<unsigned char> data)
    {
        std::vector<unsigned char> command = {0x80, 0xDA, 0x00, object, static_cast<unsigned char>(data.size() + 2), 0xAB,
                                              static_cast<unsigned char>(data.size())};
        command.insert(command.end(), data);
        unsigned char answer[2] = {};
        const long rc = transmitApdu(command.data(), static_cast<DWORD>(command.size()), false, answer, 2);
        return rc == 2 && answer[0] == 0x90 && answer[1] == 0x00 ? 0 : -1;
    }

    int run(const std::string& reader, const std::string& cardid, json& reply);

    // Zero means not open. run() sets a handle back to 0 when its call failed, so that the
    // destructor does not release it.
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    LPCSCARD_IO_REQUEST m_pci = SCARD_PCI_T1;
    int m_error = 0;
    std::uint32_t m_detail = 0;
};

// Two digits make one byte, so a text starting with 0A1F gives 0A and 1F. A missing value, a
// length other than 32 or a pair that yields no number makes it fail.
bool readFiller(unsigned char filler[16])
{
    std::string text;
    if (!readRegistryString(HKEY_LOCAL_MACHINE, kSuiteKey, kCardCodeFillerValue, text, nullptr) || text.size() != 32)
        return false;
    for (int i = 0; i < 16; ++i) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1)
            return false;
        filler[i] = static_cast<unsigned char>(value);
    }
    return true;
}

// A negative result names the step that stopped the run; 0 comes with an "scversion" in the reply.
// The order matters: the card's type, id and platform are checked before a command that changes
// the card is sent.
int CardSession::run(const std::string& reader, const std::string& cardid, json& reply)
{
    // The id comparison and computeCardCode both read 12 bytes of it, so another length has to
    // stop here.
    if (cardid.size() != 12)
        return fail(-1);
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context);
    if (rc != SCARD_S_SUCCESS) {
        m_context = 0;
        return fail(-2, static_cast<std::uint32_t>(rc));
    }
    DWORD protocol = 0;
    rc = SCardConnectA(m_context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card,
                       &protocol);
    if (rc != SCARD_S_SUCCESS) {
        m_card = 0;
        return fail(-3, static_cast<std::uint32_t>(rc));
    }
    // Both protocols were offered, and transmissions need the header of the one agreed on.
    m_pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    unsigned char atr[256];
    DWORD atrLength = sizeof atr;
    rc = SCardGetAttrib(m_card, SCARD_ATTR_ATR_STRING, atr, &atrLength);
    if (rc != SCARD_S_SUCCESS)
        return fail(-4, static_cast<std::uint32_t>(rc));
    const int type = utilities::getZorvakCardType(atr, atrLength);
    if (type == 4)
        return fail(-5);
    // Only type 3 goes on from here. Types 1 and 2 are answered with -1 and no command is sent to
    // them.
    if (type == 1 || type == 2) {
        reply["response"]["scversion"] = -1;
        return 0;
    }

    // Selects a file by its path from the master file (08) and asks for no data back (0C), so that
    // 90 00 is the whole answer.
    long r = exact({0x00, 0xA4, 0x08, 0x0C, 0x06, 0x0F, 0xFF, 0x13, 0x00, 0x00, 0x12});
    if (r != 0)
        return fail(-6, static_cast<std::uint32_t>(r));
    unsigned char answer[16] = {};
    // Reads 13 bytes (0D) from offset 0x16; with the two status bytes this makes the 15 required
    // below.
    const unsigned char readId[] = {0x00, 0xB0, 0x00, 0x16, 0x0D};
    r = transmitApdu(readId, sizeof readId, false, answer, sizeof answer);
    if (r != 15)
        return fail(-7, static_cast<std::uint32_t>(r));
    // The card in the reader must be the one the request names, or the update would hit another
    // card.
    if (std::memcmp(answer, cardid.data(), 12) != 0)
        return fail(-8);
    const unsigned char getPlatform[] = {0x00, 0xCA, 0x01, 0x96, 0x00};
    unsigned char platformData[16] = {};
    r = transmitApdu(getPlatform, sizeof getPlatform, false, platformData, sizeof platformData);
    // Six data bytes and the status, which therefore sits at indexes 6 and 7.
    if (r != 8)
        return fail(-9, static_cast<std::uint32_t>(r));
    if (platformData[6] != 0x90 || platformData[7] != 0x00)
        return fail(-10);
    const unsigned char platform = platformData[2];
    // The platform decides which data object 1 receives near the end, so a value without such data
    // must stop here.
    if (platform != 2 && platform != 3)
        return fail(-11);

    r = exact({0x00, 0xA4, 0x08, 0x0C, 0x04, 0x0F, 0xFF, 0x00, 0x15});
    if (r != 0)
        return fail(-12, static_cast<std::uint32_t>(r));
    const unsigned char readMarker[] = {0x00, 0xB0, 0x00, 0x10, 0x01};
    unsigned char markerAnswer[3] = {};
    r = transmitApdu(readMarker, sizeof readMarker, false, markerAnswer, sizeof markerAnswer);
    // One data byte and the status make 3. If the card sends just a status, its first byte becomes
    // the marker, for example 0x6A, and is refused below with -14.
    if (r < 0 || r > 3)
        return fail(-13, static_cast<std::uint32_t>(r));
    const unsigned char marker = r == 0 ? 0 : markerAnswer[0];
    // These cards are reported as they are, and nothing is written to them.
    if (marker == 1 || marker == 2) {
        reply["response"]["scversion"] = marker;
        return 0;
    }
    // 0 and 255 lead to the update. 255 is also what the steps below write at their start, so a
    // run that broke off midway leaves it behind.
    if (marker != 0 && marker != 255)
        return fail(-14);

    unsigned char filler[16];
    if (!readFiller(filler)) {
        VUMO_LOG(error) << "The card code filler is not configured (" << kCardCodeFillerValue << ")";
        return fail(-15);
    }
    char code[8];
    const int codeResult = computeCardCode(cardid, filler, code);
    if (codeResult != 0)
        return fail(codeResult);

    // Sets the computed digits as the new code of reference 81, which the verify command after it
    // then presents. If the card refuses this, the later steps cannot be authorised.
    std::vector<unsigned char> reset = {0x00, 0x2C, 0x02, 0x81, 0x08};
    reset.insert(reset.end(), code, code + 8);
    unsigned char ok[2] = {0x90, 0x00};
    r = transmitApdu(reset.data(), static_cast<DWORD>(reset.size()), true, ok, 2);
    if (r != 0) {
        // -1022 means that the card answered with another status than 90 00. With marker 255 this
        // is reported as version "1", as text and not as a number; a PC/SC error or an answer of
        // another length still fails.
        if (marker == 255 && r == -1022) {
            reply["response"]["scversion"] = "1";
            return 0;
        }
        return fail(-17, static_cast<std::uint32_t>(r));
    }
    // The code travels inside a data object (80, length 08), which makes the command body 10 bytes
    // (0A).
    std::vector<unsigned char> verify = {0x0C, 0x20, 0x00, 0x81, 0x0A, 0x80, 0x08};
    verify.insert(verify.end(), code, code + 8);
    r = transmitApdu(verify.data(), static_cast<DWORD>(verify.size()), true, ok, 2);
    if (r != 0)
        return fail(-18, static_cast<std::uint32_t>(r));
    if ((r = exact({0x80, 0x10, 0x00, 0x20})) != 0)
        return fail(-19, static_cast<std::uint32_t>(r));
    if ((r = exact({0x00, 0xDA, 0x01, 0x6F, 0x11, 0xAB, 0x0F, 0x80, 0x01, 0x01, 0x90, 0x00, 0x81, 0x00, 0xA4, 0x06, 0x83,
                    0x01, 0x01, 0x95, 0x01, 0x08})) != 0)
        return fail(-20, static_cast<std::uint32_t>(r));
    // Writes FF to the marker byte at offset 0x10 before the objects change. If the run breaks off
    // after this, the next one finds 255 and not a finished version.
    if ((r = exact({0x00, 0xD6, 0x00, 0x10, 0x01, 0xFF})) != 0)
        return fail(-21, static_cast<std::uint32_t>(r));
    if ((r = exact({0x00, 0xA4, 0x08, 0x0C, 0x02, 0x0F, 0xFF})) != 0)
        return fail(-22, static_cast<std::uint32_t>(r));
    if ((r = exact({0x80, 0x10, 0x00, 0x20})) != 0)
        return fail(-23, static_cast<std::uint32_t>(r));
    if (putObjectData(2, {0x80, 0x01, 0xC0, 0x90, 0x00, 0x80, 0x01, 0xA0, 0xA4, 0x06, 0x83, 0x01, 0x02, 0x95, 0x01, 0x08,
                          0x8C, 0x02, 0x80, 0xDA, 0xA4, 0x06, 0x83, 0x01, 0x01, 0x95, 0x01, 0x08}) != 0)
        return fail(-24);
    if ((r = exact({0x00, 0xA4, 0x00, 0x0C})) != 0)
        return fail(-25, static_cast<std::uint32_t>(r));
    if ((r = exact({0x80, 0x10, 0x00, 0x20})) != 0)
        return fail(-26, static_cast<std::uint32_t>(r));
    // Object 1 depends on the platform: 2 takes the 28-byte form, and 3, the one other value that
    // gets this far, takes the four-byte form.
    if (platform == 2) {
        if (putObjectData(1, {0x80, 0x01, 0xC0, 0x90, 0x00, 0x80, 0x01, 0xA0, 0xA4, 0x06, 0x83, 0x01, 0x01, 0x95, 0x01,
                              0x08, 0x8C, 0x02, 0x80, 0xDA, 0xA4, 0x06, 0x83, 0x01, 0x01, 0x95, 0x01, 0x08}) != 0)
            return fail(-27);
    } else if (putObjectData(1, {0x81, 0x00, 0x97, 0x00}) != 0) {
        return fail(-28);
    }
    // The card's answer to this command is not looked at; the length of 0 lets just a PC/SC error
    // stop the run.
    const unsigned char m[] = {0x80, 0x10, 0x00, 0x10};
    if ((r = transmitApdu(m, sizeof m, false, nullptr, 0)) != 0)
        return fail(-29, static_cast<std::uint32_t>(r));
    // The selections in between moved away from the marker file, so it is selected again. The 01
    // must be written last, because later runs take it as a finished version 1.
    if ((r = exact({0x00, 0xA4, 0x08, 0x0C, 0x04, 0x0F, 0xFF, 0x00, 0x15})) != 0)
        return fail(-30, static_cast<std::uint32_t>(r));
    if ((r = exact({0x00, 0xD6, 0x00, 0x10, 0x01, 0x01})) != 0)
        return fail(-31, static_cast<std::uint32_t>(r));
    // 11 tells a card updated in this run from one that already carried the marker 1.
    reply["response"]["scversion"] = 11;
    return 0;
}

} // namespace

json& getZorvakCardVersion(json& reply, const std::string& reader, const std::string& cardid)
{
    // The run fills a separate object, so that a failed run leaves none of its response members in
    // the caller's reply.
    json answer = json::object();
    int result = 0;
    std::uint32_t detail = 0;
    {
        // The inner block ends the session before the reply is filled, which resets and releases
        // the card; the detail has to be copied out while the session still exists.
        CardSession session;
        result = session.run(reader, cardid, answer);
        detail = session.m_detail;
    }
    if (result == 0) {
        reply["error_code"] = 0;
        reply["response"] = answer["response"];
    } else {
        reply["error_code"] = -1;
        reply["response"]["error"] = result;
        if (detail != 0) {
            char text[16];
            // A negative detail shows up as its unsigned 32-bit pattern: -1022 is printed as
            // 0xFFFFFC02.
            std::snprintf(text, sizeof text, "0x%02X", detail);
            reply["response"]["msg"] = text;
        }
    }
    return reply;
}
