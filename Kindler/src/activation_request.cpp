#include "activation_request.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

#include "chip_card.h"
#include "log.h"

namespace zorvak {

namespace {

// DER DigestInfo prefix of a SHA-1 digest.
constexpr unsigned char kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                             0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

} // namespace

std::string getTokenBody(const QString& cardId, const QString& url)
{
    return ("Event=getToken&cardid=" + cardId + "&url=" + url).toStdString();
}

bool signWithCard(const CardConnection& connection, const QByteArray& message, const char* prefix, QString& base64,
                  std::string& errorText)
{
    unsigned char modulus[512];
    win::DWORD keyLength = sizeof modulus;
    if (Call_GetPublicKey(connection, modulus, &keyLength) != 0 || keyLength == 0) {
        errorText = std::string(prefix) + " Could not locate pub key on card.";
        return false;
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size()), digest);

    // EMSA-PKCS1-v1_5: 00 01 FF..FF 00 DigestInfo, as long as the key.
    const std::size_t t = sizeof kSha1DigestInfo + sizeof digest;
    if (keyLength < t + 11) {
        errorText = std::string(prefix) + " EVP_SignFinal OpenSSL Error:key too small";
        return false;
    }
    std::vector<unsigned char> block(keyLength, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[keyLength - t - 1] = 0x00;
    std::copy(std::begin(kSha1DigestInfo), std::end(kSha1DigestInfo), block.end() - static_cast<long>(t));
    std::copy(std::begin(digest), std::end(digest), block.end() - SHA_DIGEST_LENGTH);

    std::vector<unsigned char> signature(keyLength);
    log_write(7, LOG_CODE_SIGNING, "e_pcsc: e_pcsc_rsa_mod_exp: len %u %u", static_cast<unsigned>(keyLength),
              static_cast<unsigned>(keyLength - 1));
    win::DWORD rc = Call_PrivateKeyExponentiation(connection, block.data(), signature.data(), keyLength);
    if (rc != 0) {
        log_write(2, LOG_CODE_SIGNING, "e_pcsc: e_pcsc_rsa_mod_exp: Call_PrivateKeyExponentiation failed rc=%d",
                  static_cast<int>(rc));
        errorText = std::string(prefix) + " EVP_SignFinal OpenSSL Error:the card refused the private-key operation";
        return false;
    }
    base64 = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(signature.data()),
                                            static_cast<int>(signature.size()))
                                     .toBase64());
    return true;
}

ActivationRequest::ActivationRequest(CardConnection* connection) : m_connection(connection) {}

QString ActivationRequest::statementText(const ActivationData& data)
{
    return "DEM_ACTI_101:DEM_TOKENID:" + data.cardId + ":ALG_ASCII:A01:ALG_HASH:H01:ALG_SIGN:S02:EXPTS:" + data.expts +
           ":";
}

bool ActivationRequest::_signtoken(ActivationData& data, std::string& errorText)
{
    if (!m_connection || !m_connection->cardHandle) {
        errorText = "Could not init Openssl pcsc engine";
        return false;
    }
    return signWithCard(*m_connection, data.token.toUtf8(), "_signtoken", data.signature, errorText);
}

bool ActivationRequest::_signDemacti(ActivationData& data, std::string& errorText)
{
    if (!m_connection || !m_connection->cardHandle) {
        return false;
    }
    QString statement = statementText(data);
    QString signature;
    if (!signWithCard(*m_connection, statement.toUtf8(), "_signDemacti", signature, errorText)) {
        return false;
    }
    data.demacti = statement + "RES_SIGN:" + signature + ":";
    return true;
}

bool ActivationRequest::prepare(RequestType type, ActivationData& data, std::string& errorText)
{
    switch (type) {
    case enCardActivationInfo:
        m_request = "Event=getToken&cardid=" + data.cardId + "&url=" + data.url;
        return true;
    case enKindlerSignToken:
        if (!_signtoken(data, errorText)) {
            return false;
        }
        m_request = "Event=verifyToken&cardid=" + data.cardId + "&token=" + data.token + "&signature=" + data.signature;
        return true;
    case enKindlerSendData:
        if (!_signDemacti(data, errorText)) {
            return false;
        }
        m_request = "Event=sendData&cardid=" + data.cardId + "&demacti=" + data.demacti;
        return true;
    }
    return true;
}

bool ActivationRequest::getDataRequest(std::string& out, std::string& errorText) const
{
    out = m_request.toStdString();
    errorText.clear();
    return true;
}

bool ActivationRequest::resetEngine()
{
    log_write(2, LOG_CODE_CARD, "reset engine called ???");
    return true;
}

} // namespace zorvak
