/*
 * Turns the text of one service reply into the fields and codes that the getters hand out.
 * setReplyText() stores the raw text; parse() then looks the values up with getValue() and fills
 * the members for the request type given at construction, so the getters have content only after
 * parse() has run. A refusal by the service is told by status() and exceptionCode(), a missing
 * field by errorText. wildcardMatch() helps parse() to tell apart the reasons behind one service
 * code.
 */
#include "activation_reply.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "log.h"

namespace zorvak {

ZorKindlerReply::ZorKindlerReply(RequestType type) : m_type(type) {}
ZorKindlerReply::~ZorKindlerReply() = default;

void ZorKindlerReply::append(QString& out, const std::string& value)
{
    out.clear();
    out += QString::fromUtf8(value.c_str()); // up to the first zero byte
}

// The search is plain text: the first `key` after `section`, the next '=' after it, then
// everything up to CR or LF, or to the end of the text. In "[RESULT]\r\nSTATUS=OK\r\n", STATUS
// gives "OK". A key with nothing behind its '=' succeeds with an empty string, and `out` keeps its
// old content when the result is false.
bool ZorKindlerReply::getValue(const std::string& section, const std::string& key, std::string& out) const
{
    std::size_t p = m_reply.find(section);
    if (p == std::string::npos) {
        return false;
    }
    std::size_t k = m_reply.find(key, p);
    if (k == std::string::npos) {
        return false;
    }
    std::size_t e = m_reply.find('=', k);
    if (e == std::string::npos) {
        return false;
    }
    std::size_t end = m_reply.find_first_of("\r\n", e + 1);
    out = m_reply.substr(e + 1, end == std::string::npos ? std::string::npos : end - e - 1);
    return true;
}

bool wildcardMatch(const std::string& text, const std::string& pattern)
{
    // `star` remembers the last '*' and `mark` the place in the text where its run ends at
    // present. On a mismatch the run grows by one character and matching restarts behind the star:
    // "*bc" on "abbc" fails at the second 'b', tries again from index 2 and succeeds.
    std::size_t t = 0, p = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // The text is used up, so what remains of the pattern may only be stars, which match an empty
    // run.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// The decimal code at the start of an EXCEPTION value; 0 when there is none or it does not fit
// 32 bits (a malformed code is no code).
static std::int32_t exceptionCodeOf(const std::string& value)
{
    // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
    // would turn a good code into 0.
    errno = 0;
    const long long code = std::strtoll(value.c_str(), nullptr, 10);
    if (errno == ERANGE || code < INT32_MIN || code > INT32_MAX) {
        return 0;
    }
    return static_cast<std::int32_t>(code);
}

bool ZorKindlerReply::fail(std::string& errorText, const char* reason)
{
    errorText = reason;
    log_write(2, LOG_CODE_ACTIVATION, "%s", reason);
    return false;
}

bool ZorKindlerReply::parse(std::string& errorText)
{
    static const std::string kSection = "[RESULT]";
    log_write(7, LOG_CODE_ACTIVATION, "parsing  [RESULT]");
    if (!getValue(kSection, "STATUS", m_statusText) || m_statusText.empty()) {
        m_status = -1;
        return fail(errorText, "NO RESULT IN REPLY");
    }
    if (m_statusText.rfind("OK", 0) == 0) {
        m_status = 0;
    }
    if (m_statusText.rfind("NOK", 0) == 0) {
        m_status = -1;
        std::string exception;
        if (!getValue(kSection, "EXCEPTION", exception)) {
            log_write(2, LOG_CODE_ACTIVATION, "status NOK but no exception");
            m_exception = 0;
            return false;
        }
        m_exception = exceptionCodeOf(exception);
        log_write(2, LOG_CODE_ACTIVATION, "EXCEPTION=%s", exception.c_str());
        // For 220 the text decides as well. The leading star takes in the code itself, so "220 The
        // certificate 12 is expired" becomes 225, while 220 with another text stays 220.
        if (m_exception == 220) {
            if (wildcardMatch(exception, "* certificate * is expired*")) {
                m_exception = kCodeCertificateUnusable;
                log_write(2, LOG_CODE_ACTIVATION, "The certificate has expired. Will report error code 225 instead of 220.");
            } else if (wildcardMatch(exception, "* certificate * is revoked*")) {
                m_exception = kCodeCertificateUnusable;
                log_write(2, LOG_CODE_ACTIVATION, "The certificate was revoked. Will report error code 225 instead of 220.");
            }
        }
        return false;
    }
    // FIRSTNAME, SUBSCRIPTION, BANKLOGO and CARDLOGO only have to be present; the other fields
    // must also have a value. Fields read before a failing one stay set, so the getters count only
    // after a true result.
    switch (m_type) {
    case enCardActivationInfo:
        if (!getValue(kSection, "TOKEN", m_token) || m_token.empty()) {
            return fail(errorText, "NO TOKEN IN REPLY");
        }
        return true;
    case enKindlerSignToken:
        if (!getValue(kSection, "NAME", m_name) || m_name.empty()) {
            return fail(errorText, "NO NAME IN REPLY");
        }
        if (!getValue(kSection, "FIRSTNAME", m_firstName)) {
            return fail(errorText, "NO FIRSTNAME IN REPLY");
        }
        if (!getValue(kSection, "SUBSCRIPTION", m_subscription)) {
            return fail(errorText, "NO SUBSCRIPTION IN REPLY");
        }
        if (!getValue(kSection, "BANKLOGO", m_bankLogo)) {
            return fail(errorText, "NO BANKLOGO IN REPLY");
        }
        if (!getValue(kSection, "CARDLOGO", m_cardLogo)) {
            return fail(errorText, "NO CARDLOGO IN REPLY");
        }
        if (!getValue(kSection, "EXPTS", m_expts) || m_expts.empty()) {
            return fail(errorText, "NO EXPTS IN REPLY");
        }
        if (!getValue(kSection, "UID", m_uid) || m_uid.empty()) {
            return fail(errorText, "NO UID IN REPLY");
        }
        if (!getValue(kSection, "USER_CERT", m_userCert) || m_userCert.empty()) {
            return fail(errorText, "NO USER_CERT IN REPLY");
        }
        if (!getValue(kSection, "CA_CERT", m_caCert) || m_caCert.empty()) {
            return fail(errorText, "NO CA_CERT IN REPLY");
        }
        return true;
    case enKindlerSendData:
    default:
        return true;
    }
}

} // namespace zorvak
