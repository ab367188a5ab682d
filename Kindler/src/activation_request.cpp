/*
 * Builds the form bodies of the activation messages and has the card sign what two of them need.
 * prepare() is the way in: for verifyToken and sendData it opens the card session through
 * initPcscEngine(), signs with signWithCardKey(), stores the result in the caller's ActivationData
 * and puts the body together from it. The body stays in m_request until the next successful
 * prepare(), and getDataRequest() hands out whatever is there, so the result of prepare() has to
 * be checked first.
 */
#include "activation_request.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "log.h"
#include "pcsc_provider.h"
#include "pcsc_step_failure.h"

namespace zorvak {

namespace {

// OpenSSL's reason text of its last error, or nothing.
std::string lastOpenSslReason()
{
    // Peeking leaves the entry in OpenSSL's error queue. The reason can be null, from which no
    // std::string may be built.
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    return reason ? reason : "";
}

// The initialisers go by position: init, update, noKey, final, flush, as SigningTexts declares
// them.
const SigningTexts kTokenTexts = {"_signtoken EVP_SignInit OpenSSL Error:", "_signtoken EVP_SignUpdate OpenSSL Error:",
                                  "_signtoken Could not locate pub key on card.",
                                  "_signtoken EVP_SignFinal OpenSSL Error:", "_signtoken BIO_flush failed."};
const SigningTexts kStatementTexts = {
    "_signDemacti EVP_SignInit OpenSSL Error:", "_signDemacti EVP_SignUpdate OpenSSL Error:",
    "_signDemacti Could not get PubKey from the card.", "_signDemacti EVP_SignFinal OpenSSL Error:",
    "_signDemacti BIO_flush error."};

// Standard Base64 on one line, through OpenSSL's Base64 filter.
bool base64Line(const unsigned char* data, std::size_t length, QString& out)
{
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return false;
    }
    BIO* chain = BIO_push(b64, mem);
    const bool written = BIO_write(chain, data, static_cast<int>(length)) == static_cast<int>(length);
    // The flush writes the last incomplete group and its padding; without it the end of the
    // signature would be missing.
    const bool flushed = written && BIO_flush(chain) == 1 && !pcscStepFailsForTest("bio_flush");
    if (flushed) {
        char* text = nullptr;
        // The filter breaks its output into lines of 64 characters: 256 signature bytes give 344
        // characters on six lines. simplified() turns the breaks into blanks and remove() drops
        // them. The text belongs to `mem`, so it is copied before the chain is freed.
        const long size = BIO_get_mem_data(mem, &text);
        out = QString::fromLatin1(text, static_cast<int>(size)).simplified().remove(' ');
    }
    BIO_free_all(chain);
    return flushed;
}

} // namespace

std::string getTokenBody(const QString& cardId, const QString& url)
{
    return ("Event=getToken&cardid=" + cardId + "&url=" + url).toStdString();
}

bool signWithCardKey(const QByteArray& message, const SigningTexts& texts, QString& base64, std::string& errorText)
{
    // The key comes first: EVP_DigestSign* takes it at its start.
    EVP_PKEY* key = e_get_card_pubkey();
    if (!key) {
        errorText = texts.noKey;
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestSignInit_ex(ctx, nullptr, "SHA1", nullptr, nullptr, key, nullptr) != 1) {
        errorText = texts.init + lastOpenSslReason();
        EVP_MD_CTX_free(ctx);
        return false;
    }
    bool ok = false;
    // Room for a 2048-bit RSA signature; `length` goes in as the capacity and comes back as the
    // real size.
    unsigned char signature[256];
    std::size_t length = sizeof signature;
    if (EVP_DigestSignUpdate(ctx, message.constData(), static_cast<std::size_t>(message.size())) != 1) {
        errorText = texts.update + lastOpenSslReason();
    } else if (EVP_DigestSignFinal(ctx, signature, &length) != 1) {
        errorText = texts.final + lastOpenSslReason();
    } else if (!base64Line(signature, length, base64)) {
        errorText = texts.flush;
    } else {
        ok = true;
    }
    EVP_MD_CTX_free(ctx);
    return ok;
}

ActivationRequest::ActivationRequest(CardConnection* connection) : m_connection(connection) {}

// With card id 123 and EXPTS 456 the text ends in "EXPTS:456:". The closing colon matters, because
// _signDemacti() appends "RES_SIGN:" directly behind it.
QString ActivationRequest::statementText(const ActivationData& data)
{
    return "DEM_ACTI_101:DEM_TOKENID:" + data.cardId + ":ALG_ASCII:A01:ALG_HASH:H01:ALG_SIGN:S02:EXPTS:" + data.expts +
           ":";
}

bool ActivationRequest::initPcscEngine(const QString& pin)
{
    auto failed = [](const char* text) {
        log_write(2, LOG_CODE_CARD, "%s", text);
        return false;
    };
    if (!ENGINE_load_pcsc())
        return failed("ENGINE_load_pcsc failed");
    // A failed lookup leaves the pointer null, so the next call looks again.
    static OSSL_PROVIDER* engine = nullptr; // looked up once per process
    if (!engine)
        engine = pcscProviderByName();
    if (!engine)
        return failed("ENGINE_by_id return NULL");
    e_pcsc_ctrl(engine, PCSC_CMD_STORE_CALLBACK, 0, nullptr, nullptr);
    // The connection is set before the PIN goes out, since the PIN command opens the session on
    // it.
    if (!e_pcsc_ctrl(engine, PCSC_CMD_CONNECTION, 0, m_connection, nullptr))
        return failed("ENGINE_ctrl set pinpad read handle");
    if (!pcscSigningAvailable())
        return failed("ENGINE_set_default failed");
    QByteArray text = pin.toUtf8();
    const int opened = e_pcsc_ctrl(engine, PCSC_CMD_PIN, 0, text.data(), nullptr);
    // The UTF-8 copy of the PIN is wiped before the result is looked at, so a failure wipes it
    // too.
    OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()));
    if (!opened)
        return failed("cmd(pin) to pcsc engine failed");
    return true;
}

bool ActivationRequest::_signtoken(ActivationData& data, std::string& errorText)
{
    if (!initPcscEngine(data.pin)) {
        errorText = "Could not init Openssl pcsc engine";
        return false;
    }
    return signWithCardKey(data.token.toUtf8(), kTokenTexts, data.signature, errorText);
}

bool ActivationRequest::_signDemacti(ActivationData& data, std::string& errorText)
{
    if (!initPcscEngine(data.pin)) {
        return false;
    }
    // The card signs exactly these bytes; the signature is added afterwards and does not cover
    // itself. data.cardId and data.expts have to be filled by now.
    const QString statement = statementText(data);
    QString signature;
    if (!signWithCardKey(statement.toUtf8(), kStatementTexts, signature, errorText)) {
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
        // Signing comes first because the body quotes data.signature, which _signtoken() fills.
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
