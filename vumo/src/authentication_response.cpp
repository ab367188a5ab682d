/*
 * Assembles two byte blocks from separately set fields: the block to be signed, and the message,
 * which is that block followed by the hash algorithm name and the signature. Each is built by the
 * first getter that needs it and then cached, while a setter call discards both. The caller sets
 * the block's fields, reads it, has it signed, then sets the name and signature before reading the
 * message.
 */
#include "authentication_response.h"

#include <cstring>

#include "log.h"
#include "vumo_exception.h"

namespace {

[[noreturn]] void missing(const char* field)
{
    const std::string text = std::string("critical data missing (") + field + ")";
    VUMO_LOG(error) << text;
    throw VumoException(text, -1);
}

// Writes the value as four bytes, lowest first, whatever the machine's byte order: the version 256
// becomes 00 01 00 00.
void appendLength(std::vector<unsigned char>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

} // namespace

void AuthenticationResponse::dropBlocks()
{
    m_toBeSigned.clear();
    m_message.clear();
    m_toBeSignedBuilt = false;
    m_messageBuilt = false;
}

void AuthenticationResponse::setChallengeSignature(const unsigned char* bytes, std::size_t length)
{
    m_challengeSignature = Bytes(bytes, bytes + length);
    dropBlocks();
}

// Reads exactly 20 bytes. Like the flag and both timestamps, a reference that was not set stays
// zero and enters the block without an error.
void AuthenticationResponse::setReference(const unsigned char* bytes20)
{
    std::memcpy(m_reference, bytes20, sizeof m_reference);
    dropBlocks();
}

void AuthenticationResponse::setClientCertificate(const unsigned char* bytes, std::size_t length)
{
    m_clientCertificate = Bytes(bytes, bytes + length);
    dropBlocks();
}

void AuthenticationResponse::setSerialNumberDestination(const unsigned char* bytes, std::size_t length)
{
    m_serialNumberDestination = Bytes(bytes, bytes + length);
    dropBlocks();
}

void AuthenticationResponse::setFlagByte(unsigned char flag)
{
    m_flagByte = flag;
    dropBlocks();
}

void AuthenticationResponse::setTimestamp(const unsigned char* bytes16)
{
    std::memcpy(m_timestamp, bytes16, sizeof m_timestamp);
    dropBlocks();
}

void AuthenticationResponse::setChallengeTimestamp(const unsigned char* bytes16)
{
    std::memcpy(m_challengeTimestamp, bytes16, sizeof m_challengeTimestamp);
    dropBlocks();
}

void AuthenticationResponse::setHashAlgorithm(const std::string& name)
{
    m_hashAlgorithm = name;
    dropBlocks();
}

// This discards the to-be-signed block too, but the rebuild yields the same bytes because the
// signature is not part of it.
void AuthenticationResponse::setSignature(const unsigned char* bytes, std::size_t length)
{
    m_signature = Bytes(bytes, bytes + length);
    dropBlocks();
}

void AuthenticationResponse::buildToBeSigned()
{
    if (m_toBeSignedBuilt)
        return;
    // Presence is tested, not size: a field set with length 0 passes and is written as a zero
    // length alone.
    if (!m_challengeSignature)
        missing("CHALLENGE SIGNATURE");
    if (!m_clientCertificate)
        missing("CLIENT CERTIFICATE");
    if (!m_serialNumberDestination)
        missing("SERIAL NUMBER DESTINATION");
    Bytes out;
    // The fixed part is 69 bytes: three lengths and the version (16), the reference (20), the flag
    // (1) and two timestamps (32).
    out.reserve(69 + m_challengeSignature->size() + m_clientCertificate->size() + m_serialNumberDestination->size());
    appendLength(out, static_cast<std::uint32_t>(m_challengeSignature->size()));
    out.insert(out.end(), m_challengeSignature->begin(), m_challengeSignature->end());
    appendLength(out, m_version);
    out.insert(out.end(), m_reference, m_reference + 20);
    appendLength(out, static_cast<std::uint32_t>(m_clientCertificate->size()));
    out.insert(out.end(), m_clientCertificate->begin(), m_clientCertificate->end());
    appendLength(out, static_cast<std::uint32_t>(m_serialNumberDestination->size()));
    out.insert(out.end(), m_serialNumberDestination->begin(), m_serialNumberDestination->end());
    out.push_back(m_flagByte);
    out.insert(out.end(), m_timestamp, m_timestamp + 16);
    out.insert(out.end(), m_challengeTimestamp, m_challengeTimestamp + 16);
    m_toBeSigned = std::move(out);
    m_toBeSignedBuilt = true;
}

void AuthenticationResponse::buildMessage()
{
    if (m_messageBuilt)
        return;
    buildToBeSigned();
    if (!m_hashAlgorithm)
        missing("HASH ALGORITHM");
    if (!m_signature)
        missing("SIGNATURE");
    // A copy, so the cached to-be-signed block stays intact for its own getters.
    Bytes out = m_toBeSigned;
    out.insert(out.end(), m_hashAlgorithm->begin(), m_hashAlgorithm->end());
    // The name has no length in front of it, so this zero byte marks its end.
    out.push_back(0);
    appendLength(out, static_cast<std::uint32_t>(m_signature->size()));
    out.insert(out.end(), m_signature->begin(), m_signature->end());
    m_message = std::move(out);
    m_messageBuilt = true;
}

// The pointer refers to this object's own buffer and holds only until the next setter call.
const unsigned char* AuthenticationResponse::getToBeSigned()
{
    buildToBeSigned();
    return m_toBeSigned.data();
}

std::size_t AuthenticationResponse::getToBeSignedLength()
{
    buildToBeSigned();
    return m_toBeSigned.size();
}

const unsigned char* AuthenticationResponse::getMessage()
{
    buildMessage();
    return m_message.data();
}

std::size_t AuthenticationResponse::getMessageLength()
{
    buildMessage();
    return m_message.size();
}
