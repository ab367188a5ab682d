/*
 * Simulates an activation service over HTTPS on loopback and keeps a record of what clients sent.
 * TlsServer hands each request to answer, which parses and records it, then serves a stored
 * picture, a scripted reply or the real protocol in handle. That protocol has a fixed order:
 * getToken opens a session and yields a token and a cookie, verifyToken checks the card's
 * signature over that token, and sendData accepts a signed statement only from a verified session.
 * The setters, the getters and the request path share their state under m_lock, so a test can
 * change or read it while the server runs.
 */
#include "testbed/services/activation_service.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <thread>

namespace testbed::services {

namespace {

// Finds a header by name, ignoring case, and returns its value without leading spaces, or an empty
// string when it is absent or blank. The search begins after the first CRLF, so the request line
// can never match. The head arrives without its closing blank line, so the last header has no CRLF
// after it and its value runs to the end of the string.
std::string header(const std::string& head, const std::string& name)
{
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        // The size check comes first so that the compare and the look at the colon stay inside the
        // head. The colon test keeps a longer name with the same beginning from matching.
        if (head.size() >= pos + name.size() + 1 && strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 &&
            head[pos + name.size()] == ':') {
            std::size_t start = head.find_first_not_of(' ', pos + name.size() + 1);
            std::size_t end = head.find("\r\n", pos);
            return start == std::string::npos || start >= end ? std::string() : head.substr(start, end - start);
        }
    }
    return {};
}

// Returns two hex digits for each random byte, so 20 bytes give a 40-character token and 16 bytes
// a 32-character session key. A byte 0x3F becomes "3F".
std::string randomText(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Decodes one unbroken base64 text and returns an empty string when OpenSSL rejects it. verify
// relies on that to treat undecodable and empty signatures alike.
std::string base64Decode(const std::string& text)
{
    std::string out((text.size() / 4 + 1) * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so its length is a multiple of three.
    // "TWE=" gives n = 3 with one '=', and the result is cut to the two real bytes "Ma".
    std::size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        ++pad;
    }
    out.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(pad, static_cast<std::size_t>(n)));
    return out;
}

constexpr const char* kCookieName = "KSESSION";

} // namespace

// Values follow the status line in the order given. answer later looks for "STATUS=OK" in this
// text, which a refusal never matches through its own status line because that reads "STATUS=NOK".
std::string activationResultOk(const std::vector<std::pair<std::string, std::string>>& values)
{
    std::string body = "[RESULT]\r\nSTATUS=OK\r\n";
    for (const auto& [key, value] : values) {
        body += key + "=" + value + "\r\n";
    }
    return body;
}

std::string activationResultNok(int code, const std::string& text)
{
    return "[RESULT]\r\nSTATUS=NOK\r\nEXCEPTION=" + std::to_string(code) + " " + text + "\r\n";
}

ActivationService::ActivationService(EVP_PKEY* key, X509* certificate)
    : m_server(std::make_unique<TlsServer>(key, certificate, [this](const std::string& r) { return answer(r); }))
{
}

// The explicit reset drops the server before any member is destroyed, whatever their order in the
// class, because its callback uses the lock, the sessions and the scripts.
ActivationService::~ActivationService() { m_server.reset(); }

unsigned short ActivationService::port() const { return m_server->port(); }

std::string ActivationService::url() const { return "https://localhost:" + std::to_string(port()) + "/activation"; }

void ActivationService::setCardPublicKey(const std::string& pem)
{
    std::lock_guard guard(m_lock);
    m_cardKeyPem = pem;
}

void ActivationService::setHolder(const ActivationHolder& holder)
{
    std::lock_guard guard(m_lock);
    m_holder = holder;
}

// A script stays in force for every later POST with this event until it is replaced or
// clearScripts runs. It does not affect GET requests, which answer settles before it looks at
// scripts.
void ActivationService::script(const std::string& event, const ActivationAnswer& answer)
{
    std::lock_guard guard(m_lock);
    m_scripts[event] = answer;
}

void ActivationService::clearScripts()
{
    std::lock_guard guard(m_lock);
    m_scripts.clear();
}

// The path has to equal the request target exactly, query string included. A second call with the
// same path replaces the first picture.
void ActivationService::addPicture(const std::string& path, const std::string& bytes, const std::string& contentType)
{
    std::lock_guard guard(m_lock);
    m_pictures[path] = {bytes, contentType};
}

std::vector<ActivationRequestSeen> ActivationService::requests() const
{
    std::lock_guard guard(m_lock);
    return m_requests;
}

std::vector<std::string> ActivationService::activatedCards() const
{
    std::lock_guard guard(m_lock);
    return m_activated;
}

std::string ActivationService::lastToken() const
{
    std::lock_guard guard(m_lock);
    return m_lastToken;
}

std::string ActivationService::lastStatement() const
{
    std::lock_guard guard(m_lock);
    return m_lastStatement;
}

// Splits an application/x-www-form-urlencoded body, leaving names and values in their raw form
// without percent-decoding. A name without '=' gets an empty value, empty pairs are skipped, and
// the last of a repeated name wins.
std::map<std::string, std::string> ActivationService::formFields(const std::string& body)
{
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    while (pos <= body.size()) {
        std::size_t amp = body.find('&', pos);
        std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        std::size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            // Only the first '=' separates name from value, so base64 padding survives:
            // "signature=ab==" gives "ab==".
            fields[pair.substr(0, eq)] = pair.substr(eq + 1);
        } else if (!pair.empty()) {
            fields[pair] = "";
        }
        if (amp == std::string::npos) {
            break;
        }
        pos = amp + 1;
    }
    return fields;
}

// Checks a SHA-1 signature over message with the card's key. While no key has been set, a
// signature only has to decode to at least one byte. It reads m_cardKeyPem without locking, so the
// caller must hold m_lock, as handle does.
bool ActivationService::verify(const std::string& message, const std::string& signatureBase64) const
{
    const std::string signature = base64Decode(signatureBase64);
    if (signature.empty()) {
        return false;
    }
    if (m_cardKeyPem.empty()) {
        return true;
    }
    BIO* bio = BIO_new_mem_buf(m_cardKeyPem.data(), static_cast<int>(m_cardKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    if (!key) {
        // The failed public key read has consumed the buffer. Resetting a read-only memory BIO
        // rewinds it, so the same PEM text can be tried again as a private key.
        BIO_reset(bio);
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    }
    BIO_free(bio);
    if (!key) {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both calls must return exactly 1, since OpenSSL reports a mismatch as 0 and other errors may
    // be negative.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Turns one request into one reply. A GET is served from the pictures alone. For other methods a
// scripted raw body comes first, then a scripted exception, and only then the real protocol. The
// first two bypass handle, so they neither open nor advance a session.
TlsAnswer ActivationService::answer(const std::string& request)
{
    const std::size_t headEnd = request.find("\r\n\r\n");
    const std::string head = request.substr(0, headEnd);
    ActivationRequestSeen seen;
    // For "POST /activation HTTP/1.1" the spaces are at 4 and 16, so the path is the 11 characters
    // from position 5.
    const std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    seen.method = head.substr(0, sp1);
    seen.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    seen.cookie = header(head, "Cookie");
    seen.body = headEnd == std::string::npos ? std::string() : request.substr(headEnd + 4);
    const auto fields = formFields(seen.body);
    if (auto it = fields.find("Event"); it != fields.end()) seen.event = it->second;
    if (auto it = fields.find("cardid"); it != fields.end()) seen.cardId = it->second;

    ActivationAnswer scripted;
    bool hasScript = false;
    std::string picture, pictureType;
    {
        // The request is recorded before anything is decided, so requests() also shows those that
        // are refused or delayed. Script and picture are copied out because the lock has to be
        // free again before the delay and before handle takes it.
        std::lock_guard guard(m_lock);
        m_requests.push_back(seen);
        if (auto it = m_scripts.find(seen.event); it != m_scripts.end()) {
            scripted = it->second;
            hasScript = true;
        }
        if (seen.method == "GET") {
            if (auto it = m_pictures.find(seen.path); it != m_pictures.end()) {
                picture = it->second.first;
                pictureType = it->second.second;
            }
        }
    }
    if (seen.method == "GET") {
        // A picture stored with no bytes counts as missing and also gets the 404.
        if (picture.empty()) {
            return plainAnswer("not here", "Connection: close\r\n", "HTTP/1.1 404 Not Found");
        }
        TlsAnswer a;
        a.pieces.push_back("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(picture.size()) +
                           "\r\nContent-Type: " + pictureType + "\r\nConnection: close\r\n\r\n" + picture);
        return a;
    }
    if (hasScript && scripted.delay.count() > 0) {
        std::this_thread::sleep_for(scripted.delay);
    }
    std::string extra = "Connection: close\r\n" + (hasScript ? scripted.extraHeaders : std::string());
    std::string body;
    if (hasScript && scripted.rawBody) {
        body = *scripted.rawBody;
    } else if (hasScript && scripted.exceptionCode != 0) {
        body = activationResultNok(scripted.exceptionCode, scripted.exceptionText);
    } else {
        std::string cookie;
        body = handle(seen, fields);
        // handle returns only the body, so the cookie is found again as the key of the session
        // that holds the last issued token. Refusals set no cookie. A script that only changes
        // headers, delay or status line still passes through here.
        if (seen.event == "getToken" && body.find("STATUS=OK") != std::string::npos) {
            std::lock_guard guard(m_lock);
            for (const auto& [value, session] : m_sessions) {
                if (session.token == m_lastToken) cookie = value;
            }
        }
        if (!cookie.empty()) {
            extra += "Set-Cookie: " + std::string(kCookieName) + "=" + cookie + "; Path=/; Secure; HttpOnly\r\n";
        }
    }
    return plainAnswer(body, extra, hasScript ? scripted.statusLine : "HTTP/1.1 200 OK");
}

// Runs the protocol under m_lock from start to end and returns a result body, with refusals
// expressed as NOK results rather than HTTP errors. fields must come from the same request as
// seen.
std::string ActivationService::handle(const ActivationRequestSeen& seen,
                                      const std::map<std::string, std::string>& fields)
{
    std::lock_guard guard(m_lock);
    auto field = [&](const char* name) {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    if (seen.path != "/activation") {
        return activationResultNok(100, "unknown address");
    }
    if (seen.event == "getToken") {
        if (seen.cardId.size() != 12 || fields.count("url") == 0) {
            return activationResultNok(101, "malformed request");
        }
        Session session{seen.cardId, randomText(20), false};
        m_lastToken = session.token;
        // The session key is separate from the token: the client gets the key in the cookie and
        // the token in the body, and needs both for verifyToken.
        m_sessions[randomText(16)] = session;
        return activationResultOk({{"TOKEN", session.token}});
    }
    // The two later messages belong to the session that getToken opened.
    const std::string prefix = std::string(kCookieName) + "=";
    // From "KSESSION=AB12; other=1" this takes "AB12". Without the cookie the value stays empty,
    // which matches no session because every key is 32 characters long.
    std::size_t at = seen.cookie.find(prefix);
    std::string value;
    if (at != std::string::npos) {
        value = seen.cookie.substr(at + prefix.size());
        value = value.substr(0, value.find(';'));
    }
    auto it = m_sessions.find(value);
    // The card id must be the one that opened the session, so a cookie cannot be used for another
    // card.
    if (it == m_sessions.end() || it->second.cardId != seen.cardId) {
        return activationResultNok(102, "no session");
    }
    Session& session = it->second;
    if (seen.event == "verifyToken") {
        if (field("token") != session.token || !verify(session.token, field("signature"))) {
            return activationResultNok(212, "signature of the token refused");
        }
        // Set only after both token and signature match. It stays set for the life of the session,
        // and sendData depends on it.
        session.verified = true;
        const ActivationHolder& h = m_holder;
        return activationResultOk({{"NAME", h.name},
                                   {"FIRSTNAME", h.firstName},
                                   {"SUBSCRIPTION", h.subscription},
                                   {"BANKLOGO", h.bankLogo},
                                   {"CARDLOGO", h.cardLogo},
                                   {"EXPTS", h.expts},
                                   {"UID", h.uid},
                                   {"USER_CERT", h.userCertBase64},
                                   {"CA_CERT", h.caCertBase64}});
    }
    if (seen.event == "sendData") {
        if (!session.verified) {
            return activationResultNok(230, "token not verified");
        }
        const std::string statement = field("demacti");
        // Kept before any check, so lastStatement() also returns a statement that is then refused.
        m_lastStatement = statement;
        // Rebuilt from the session and the current holder, so changing the holder's EXPTS between
        // verifyToken and sendData makes the client's statement fail.
        const std::string expected = "DEM_ACTI_101:DEM_TOKENID:" + session.cardId +
                                     ":ALG_ASCII:A01:ALG_HASH:H01:ALG_SIGN:S02:EXPTS:" + m_holder.expts + ":";
        const std::string marker = "RES_SIGN:";
        if (statement.rfind(expected + marker, 0) != 0 || statement.back() != ':') {
            return activationResultNok(231, "statement malformed");
        }
        // What lies between "RES_SIGN:" and the final colon is the signature, and the 1 removes
        // that colon. It covers only the text before the marker. A statement that ends right after
        // the marker gives an empty signature, which verify refuses.
        const std::string signature =
            statement.substr(expected.size() + marker.size(), statement.size() - expected.size() - marker.size() - 1);
        if (!verify(expected, signature)) {
            return activationResultNok(232, "signature of the statement refused");
        }
        // Each accepted statement adds an entry, so a card activated twice is listed twice.
        m_activated.push_back(session.cardId);
        return activationResultOk({});
    }
    return activationResultNok(100, "unknown event");
}

} // namespace testbed::services
