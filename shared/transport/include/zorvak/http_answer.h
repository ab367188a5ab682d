// Readers of HTTP answers, fed with whatever pieces the connection delivers: the socket
// client's answer (status line, Content-length, Content-type, body), chunked transfer coding,
// and the Schannel client's answer (headers, cookies, plain or chunked body).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/// The number that starts after "HTTP/1.x " (the tenth character), or -1 when the text is
/// missing or too short to hold one.
int ZOR_GetHttpStatus(const char* headers);

/// HTTP/1.1 chunked transfer coding.
class HttpChunkDecoder {
public:
    enum class State { SizeLine, Data, DataEnd, Trailer, Done, Bad };

    /// Decodes the bytes, appending data to `out`; returns how many bytes were taken (all of
    /// them, unless the coding ended or turned bad: then the rest is left).
    size_t feed(const char* data, size_t length, std::string& out);
    State state() const { return m_state; }
    bool done() const { return m_state == State::Done; }
    bool bad() const { return m_state == State::Bad; }
    /// The bytes of the line that turned the coding bad (taken, but not data).
    const std::string& badLine() const { return m_line; }

private:
    State m_state = State::SizeLine;
    std::string m_line;
    std::uint64_t m_remaining = 0;
};

/// The socket client's answer: a line buffer of 256 bytes for the headers, then exactly
/// Content-length bytes of body.
class GcAnswerReader {
public:
    enum class Step { More, Done, Failed };
    static constexpr size_t kLineBuffer = 256;
    /// Largest body accepted (registration answers are small).
    static constexpr long kMaxBody = 16L * 1024 * 1024;

    /// How many bytes the next read may bring (0 only when done or failed).
    size_t room() const;
    /// Takes the bytes of one read (at most room()).
    Step feed(const char* data, size_t length);
    /// The connection ended before the answer was whole.
    Step end();

    const std::string& error() const { return m_error; }
    bool headersDone() const { return m_headersDone; }
    long contentLength() const { return m_contentLength; }
    const std::string& contentType() const { return m_contentType; }
    bool hasContentType() const { return m_hasContentType; }
    std::string& body() { return m_body; }

private:
    Step fail(std::string text);
    Step headerLines();

    std::string m_line;
    bool m_firstLine = true;
    bool m_headersDone = false;
    long m_contentLength = -1;
    bool m_hasContentType = false;
    std::string m_contentType;
    std::string m_body;
    std::string m_error;
    bool m_failed = false;
};

/// The Schannel client's answer: header block up to "\r\n\r\n", cookies, then the body.
class HttpsAnswerReader {
public:
    using Cookies = std::vector<std::pair<std::string, std::string>>;
    static constexpr size_t kMaxCookies = 50;
    static constexpr size_t kMaxHeaderBlock = 65536;

    explicit HttpsAnswerReader(Cookies& cookies) : m_cookies(cookies) {}
    /// Takes one piece of plaintext; false when the header block grew too long.
    bool feed(const char* data, size_t length);

    bool headersParsed() const { return m_headersParsed; }
    bool chunked() const { return m_chunked; }
    const std::string& contentType() const { return m_contentType; }
    long contentLength() const { return m_contentLength; }
    const std::string& reply() const { return m_reply; }
    std::string& reply() { return m_reply; }

private:
    void parseHeaders(const std::string& block);
    void body(const char* data, size_t length);

    Cookies& m_cookies;
    std::string m_headerBlock;
    bool m_headersParsed = false;
    bool m_chunked = false;
    bool m_chunkingBroken = false;
    HttpChunkDecoder m_chunks;
    std::string m_contentType;
    long m_contentLength = -1;
    std::string m_reply;
};
