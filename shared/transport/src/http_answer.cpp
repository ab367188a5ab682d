// Readers of HTTP answers (see zorvak/http_answer.h).
#include "zorvak/http_answer.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The length is compared first, so a text shorter than the prefix never matches.
bool startsNoCase(const std::string& text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return text.size() >= n && ::strncasecmp(text.c_str(), prefix, n) == 0;
}

/// A decimal number at the front of the text (after blanks); false when there is none.
bool leadingNumber(const char* text, long& out)
{
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    // A sign is no digit, so "-5" yields false and leaves out untouched. Parsing ends at the first
    // other character: "12; x" gives 12.
    if (!std::isdigit(static_cast<unsigned char>(*text))) {
        return false;
    }
    long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        // Clamping before the next digit is added avoids overflow, given a 64-bit long: the value
        // can grow to 1000000000009 at most and is then cut back. The remaining digits are still
        // consumed, and the result stays too large to be accepted.
        if (value > 100000000000L) {
            value = 100000000000L; // far beyond any accepted length
        } else {
            value = value * 10 + (*text - '0');
        }
        ++text;
    }
    out = value;
    return true;
}

} // namespace

// Reads the number at offset 9, just behind "HTTP/1.1 ", so "HTTP/1.1 407 x" gives 407. The
// 10-character minimum guarantees that the offset exists. Null, no number or one above 999 gives
// -1. The text before the number is not checked.
int ZOR_GetHttpStatus(const char* headers)
{
    if (!headers || std::strlen(headers) < 10) {
        return -1;
    }
    long status = 0;
    if (!leadingNumber(headers + 9, status) || status > 999) {
        return -1;
    }
    return static_cast<int>(status);
}

// ---- chunked transfer coding -----------------------------------------------------------------------

size_t HttpChunkDecoder::feed(const char* data, size_t length, std::string& out)
{
    size_t at = 0;
    // State, partial line and open byte count live in members, so input may be split anywhere
    // between calls. "5\r\nhello\r\n0\r\n\r\n" goes through SizeLine, Data, DataEnd, SizeLine and
    // Trailer to Done, and appends "hello". The return value is the number of bytes consumed,
    // which is below length when Done or Bad comes early.
    while (at < length && m_state != State::Done && m_state != State::Bad) {
        switch (m_state) {
        case State::SizeLine:
        case State::DataEnd:
        case State::Trailer: {
            // These three states all need a whole line, gathered byte by byte in m_line until a
            // line feed arrives.
            char c = data[at++];
            m_line += c;
            if (c != '\n') {
                // Bounds the memory a line without an end can take. m_line is not cleared, so the
                // text stays available to whoever handles the Bad state.
                if (m_line.size() > 1024) {
                    m_state = State::Bad;
                    return at;
                }
                break;
            }
            // The untouched line is kept because the line ending is cut off next. Each Bad exit
            // below puts it back, so that no byte of the input is lost.
            std::string raw = m_line;
            m_line.pop_back();
            // The carriage return is optional, so lines ending in a bare line feed are accepted
            // too.
            if (!m_line.empty() && m_line.back() == '\r') {
                m_line.pop_back();
            }
            if (m_state == State::DataEnd) {
                // The data of a chunk must be followed directly by its line end; anything else
                // means the announced size did not fit the data.
                if (!m_line.empty()) {
                    m_line = raw;
                    m_state = State::Bad;
                    return at;
                }
                m_state = State::SizeLine;
            } else if (m_state == State::Trailer) {
                // Trailer lines are read and dropped; the empty one completes the coding. Bytes
                // behind it are left unconsumed.
                if (m_line.empty()) {
                    m_state = State::Done;
                    m_line.clear();
                    return at;
                }
            } else {
                // hexadecimal size, then optional extensions after ';'
                size_t digits = 0;
                std::uint64_t size = 0;
                while (digits < m_line.size() && std::isxdigit(static_cast<unsigned char>(m_line[digits]))) {
                    // Checked before the multiplication: a size of at most 2^40 grows to at most
                    // 2^44 + 15, far from overflowing 64 bits. "1A" is computed as 1 * 16 + 10 =
                    // 26.
                    if (size > (UINT64_C(1) << 40)) {
                        m_line = raw;
                        m_state = State::Bad;
                        return at;
                    }
                    char h = m_line[digits];
                    size = size * 16 + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(h))
                                                                      ? h - '0'
                                                                      : (std::tolower(static_cast<unsigned char>(h)) - 'a' + 10));
                    ++digits;
                }
                size_t rest = m_line.find_first_not_of(" \t", digits);
                // Blanks and a ';' with extensions may follow the digits, so "5 ;x" is size 5,
                // while "5 x" and an empty line are bad.
                if (digits == 0 || (rest != std::string::npos && m_line[rest] != ';')) {
                    m_line = raw;
                    m_state = State::Bad;
                    return at;
                }
                m_remaining = size;
                // Size 0 marks the last chunk. It has no data part, so the trailer follows at
                // once.
                m_state = size == 0 ? State::Trailer : State::Data;
            }
            m_line.clear();
            break;
        }
        case State::Data: {
            // Takes what is left of the chunk or of the input, whichever is smaller. With 10 bytes
            // outstanding and 4 at hand, 4 are copied and the state stays Data with 6 to go.
            size_t take = static_cast<size_t>(std::min<std::uint64_t>(m_remaining, length - at));
            out.append(data + at, take);
            at += take;
            m_remaining -= take;
            if (m_remaining == 0) {
                m_state = State::DataEnd;
            }
            break;
        }
        default:
            break;
        }
    }
    return at;
}

// ---- the socket client's answer ----------------------------------------------------------------------

size_t GcAnswerReader::room() const
{
    // The most that the next feed can take in. Before the blank line it is the free part of the
    // line buffer, afterwards the missing part of the body, and 0 after a failure.
    if (m_failed) {
        return 0;
    }
    if (!m_headersDone) {
        return kLineBuffer - 1 - m_line.size();
    }
    return static_cast<size_t>(m_contentLength) - m_body.size();
}

// A failure is final: m_failed makes later calls of feed and end return Failed, with the first
// error text kept.
GcAnswerReader::Step GcAnswerReader::fail(std::string text)
{
    m_failed = true;
    m_error = std::move(text);
    return Step::Failed;
}

// Works off every complete line in m_line and keeps an unfinished one for the next call. It
// returns Failed, Done when the body came along with the headers, or More.
GcAnswerReader::Step GcAnswerReader::headerLines()
{
    for (;;) {
        size_t end = m_line.find('\n');
        if (end == std::string::npos) {
            // The buffer is full without a line end, so room() would be 0 and no further read
            // could complete the line.
            if (m_line.size() >= kLineBuffer - 1) {
                return fail("HTTP header line longer than 255 bytes");
            }
            return Step::More;
        }
        // The line keeps its line feed, which is what the comparison with the blank line below
        // relies on.
        std::string line = m_line.substr(0, end + 1);
        m_line.erase(0, end + 1);
        if (m_firstLine) {
            m_firstLine = false;
            long status = 0;
            // Any minor version of HTTP/1 passes, but the status has to be exactly 200; other
            // successes such as 204 and interim answers such as 100 are refused.
            if (!startsNoCase(line, "HTTP/1.") || line.size() < 10 || !leadingNumber(line.c_str() + 9, status) ||
                status != 200) {
                return fail("HTTP response is not '200 OK'");
            }
            continue;
        }
        if (line == "\n" || line == "\r\n") {
            m_headersDone = true;
            // The length is required: without it, or with 0 or an unreadable number, the answer
            // fails. The check waits for the blank line because the header may come anywhere
            // before it.
            if (m_contentLength <= 0) {
                return fail("No 'Content-length' in the HTTP response");
            }
            if (m_contentLength > kMaxBody) {
                return fail("'Content-length' of the HTTP response is too large");
            }
            // What is left in m_line behind the blank line is already body. With a length of 10
            // and 4 bytes left over, the body starts with 4 and room() becomes 6. Bytes beyond the
            // length are dropped.
            size_t take = std::min(m_line.size(), static_cast<size_t>(m_contentLength));
            m_body.reserve(static_cast<size_t>(m_contentLength) + 1);
            m_body.assign(m_line, 0, take);
            m_line.clear();
            return m_body.size() == static_cast<size_t>(m_contentLength) ? Step::Done : Step::More;
        }
        if (startsNoCase(line, "Content-length:")) {
            long length = 0;
            // 15 is the length of "Content-length:". An unreadable number becomes 0, which the
            // blank line then rejects. A repeated header replaces the earlier value.
            m_contentLength = leadingNumber(line.c_str() + 15, length) ? length : 0;
        } else if (startsNoCase(line, "Content-type:")) {
            // 13 is the length of "Content-type:". The value runs to the line end, so parameters
            // such as a charset stay in it.
            size_t start = line.find_first_not_of(" \t", 13);
            std::string value = start == std::string::npos ? std::string() : line.substr(start);
            value = value.substr(0, value.find_first_of("\r\n"));
            m_contentType = value;
            m_hasContentType = true;
        }
    }
}

GcAnswerReader::Step GcAnswerReader::feed(const char* data, size_t length)
{
    if (m_failed) {
        return Step::Failed;
    }
    if (!m_headersDone) {
        // Bytes beyond room() are discarded without notice, so callers must size their reads by
        // it, as SSL_transmit does.
        m_line.append(data, std::min(length, kLineBuffer - 1 - m_line.size()));
        return headerLines();
    }
    // The body never grows past the content length, so this unsigned subtraction cannot wrap.
    size_t take = std::min(length, static_cast<size_t>(m_contentLength) - m_body.size());
    m_body.append(data, take);
    return m_body.size() == static_cast<size_t>(m_contentLength) ? Step::Done : Step::More;
}

// To be called when the peer has closed the connection. Only a complete body counts as success;
// otherwise the text says whether headers or body were cut short.
GcAnswerReader::Step GcAnswerReader::end()
{
    if (m_failed) {
        return Step::Failed;
    }
    if (m_headersDone && m_body.size() == static_cast<size_t>(m_contentLength)) {
        return Step::Done;
    }
    return fail(m_headersDone ? "The connection ended inside the HTTP body"
                              : "The connection ended inside the HTTP headers");
}

// ---- the Schannel client's answer ---------------------------------------------------------------------

void HttpsAnswerReader::parseHeaders(const std::string& block)
{
    // The block comes without its closing blank line, so the last line may have no line end and
    // runs to the end of the block. The status line normally has no colon and is skipped like any
    // other such line.
    size_t at = 0;
    while (at < block.size()) {
        size_t end = block.find("\r\n", at);
        if (end == std::string::npos) {
            end = block.size();
        }
        // Only the first 511 characters of a line are looked at; the rest is dropped and not read
        // as a line of its own.
        std::string line = block.substr(at, std::min<size_t>(end - at, 511));
        at = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        // The bound keeps substr within the line: a header that ends at its colon gets an empty
        // value.
        std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        if (::strcasecmp(name.c_str(), "transfer-encoding") == 0) {
            if (::strcasecmp(value.c_str(), "chunked") == 0) {
                m_chunked = true;
            }
        } else if (name == "Set-Cookie") {
            // "id=7; Path=/" is stored as name "id" and value "7": the value is cut from the '='
            // on, freed of leading '=' and blanks, and ends at the first ';'. Attributes are not
            // kept.
            size_t eq = value.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            std::string cookieName = value.substr(0, eq);
            std::string cookieValue = value.substr(eq);
            size_t start = cookieValue.find_first_not_of("= \t");
            cookieValue = start == std::string::npos ? std::string() : cookieValue.substr(start);
            cookieValue = cookieValue.substr(0, cookieValue.find(';'));
            bool known = false;
            // A cookie sent again replaces its value in place, even when the list is full; the
            // limit applies only to new names.
            for (auto& cookie : m_cookies) {
                if (cookie.first == cookieName) {
                    cookie.second = cookieValue;
                    known = true;
                }
            }
            if (!known && m_cookies.size() < kMaxCookies) {
                m_cookies.emplace_back(cookieName, cookieValue);
            }
        } else if (::strcasecmp(name.c_str(), "Content-type") == 0) {
            m_contentType = value;
        } else if (::strcasecmp(name.c_str(), "Content-length") == 0) {
            long length = 0;
            // An unreadable length is stored as -1, which keeps it distinct from a real 0.
            m_contentLength = leadingNumber(value.c_str(), length) ? length : -1;
        }
    }
}

// Plain answers are appended as they come; chunked ones go through m_chunks, which appends only
// the decoded data to m_reply.
void HttpsAnswerReader::body(const char* data, size_t length)
{
    if (!m_chunked || m_chunkingBroken) {
        m_reply.append(data, length);
        return;
    }
    if (m_chunks.done()) {
        return; // after the last chunk only trailers may come, and they are not body
    }
    size_t taken = m_chunks.feed(data, length, m_reply);
    if (m_chunks.bad()) {
        // a size line that cannot be read ends the decoding: it and the rest are plain body
        m_chunkingBroken = true;
        // Chunks decoded earlier stay in m_reply. The rejected line and the unconsumed input are
        // appended in their original order, and m_chunkingBroken sends later calls down the plain
        // path.
        m_reply += m_chunks.badLine();
        m_reply.append(data + taken, length - taken);
    }
}

// Collects input until the headers are complete, then passes everything on as body. Returns false
// only when the header block exceeds kMaxHeaderBlock and its end has not been found.
bool HttpsAnswerReader::feed(const char* data, size_t length)
{
    if (m_headersParsed) {
        body(data, length);
        return true;
    }
    size_t before = m_headerBlock.size();
    m_headerBlock.append(data, length);
    // The blank line may be split between two calls, so the search steps back 3 bytes: with 20
    // bytes already held it starts at 17 and finds "\r\n\r" followed by "\n". Older bytes need no
    // second look.
    size_t end = m_headerBlock.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
        return m_headerBlock.size() <= kMaxHeaderBlock;
    }
    // Saved before the block is cut. The headers must be parsed before this remainder goes to
    // body(), because they decide whether it is chunked.
    std::string rest = m_headerBlock.substr(end + 4);
    m_headerBlock.resize(end);
    parseHeaders(m_headerBlock);
    m_headersParsed = true;
    m_headerBlock.clear();
    body(rest.data(), rest.size());
    return true;
}
