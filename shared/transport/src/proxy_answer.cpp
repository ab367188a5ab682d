// The readers of a proxy's answers (see zorvak/proxy_tunnel.h): kept apart from the tunnel so
// that the fuzz target can take them without the security packages.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "proxy_answer_internal.h"
#include "zorvak/http_answer.h"
#include "zorvak/proxy_tunnel.h"

using namespace win;

namespace proxyanswer {

// Reads a proxy's answer from the connection and picks out what the tunnel needs.
// ReadHttpResponseHeaders collects bytes through receiveSome until the blank line, then takes the
// body by its chunked coding, its Content-Length or the closing of the connection. The header
// block it returns can then go to ZOR_CheckAuthSupportedMechanism, which looks for a usable
// authentication scheme. Both split the block with headerLines, and failures are described through
// setText, which accepts a null buffer but otherwise needs 1024 bytes.
void setText(char* errorText, const char* format, ...)
{
    if (!errorText) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, 1024, format, args);
    va_end(args);
}

bool startsNoCase(const std::string& text, size_t at, const char* prefix)
{
    size_t n = std::strlen(prefix);
    // The length is tested first, so an offset past the end gives false before a pointer is formed
    // from it.
    return text.size() >= at + n && ::strncasecmp(text.c_str() + at, prefix, n) == 0;
}

std::vector<std::string> headerLines(const std::string& headers)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < headers.size()) {
        size_t end = headers.find('\n', at);
        // A last line without a line end is still taken; the position then moves past the size and
        // ends the loop.
        if (end == std::string::npos) {
            end = headers.size();
        }
        std::string line = headers.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Empty lines are kept: "A: 1\r\n\r\n" gives "A: 1" and then an empty string.
        lines.push_back(line.substr(0, 511));
        at = end + 1;
    }
    return lines;
}

/// A receive through the client's operation: >0 bytes, 0 end, -1 time-out, else WSA - 10000.
int receiveSome(GcRecvFn receive, GcConnection* connection, char* buffer, int size, char* errorText)
{
    int timedOut = 0;
    int n = receive(connection, buffer, size, errorText, &timedOut);
    if (n >= 0) {
        return n;
    }
    if (timedOut) {
        return -1;
    }
    int e = WSAGetLastError();
    return e > 0 ? e - 10000 : -1;
}


} // namespace proxyanswer

using namespace proxyanswer;

int ReadHttpResponseHeaders(GcRecvFn receive, GcConnection* connection, std::string& outBody,
                            std::string& outHeaders, char* errorText)
{
    outBody.clear();
    outHeaders.clear();
    std::string buffer;
    size_t end = std::string::npos, endLength = 0;
    char chunk[PROXY_HEADER_BUFFER];
    while (end == std::string::npos) {
        // A header that has not ended within this many bytes is refused. The test also keeps the
        // size passed to the receive below at 1 or more.
        if (buffer.size() >= PROXY_HEADER_BUFFER - 1) {
            setText(errorText, "Header too long");
            return -1;
        }
        int n = receiveSome(receive, connection, chunk, static_cast<int>(PROXY_HEADER_BUFFER - 1 - buffer.size()),
                            errorText);
        if (n == 0) {
            setText(errorText, "Empty header");
            return -1;
        }
        if (n < 0) {
            return n;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        // The whole buffer is searched after each receive, because the blank line may arrive split
        // over two of them. The earlier of the two forms wins, so a "\n\n" inside the body is not
        // taken for the end of a CRLF header.
        size_t crlf = buffer.find("\r\n\r\n");
        size_t lf = buffer.find("\n\n");
        if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
            end = crlf;
            endLength = 4;
        } else if (lf != std::string::npos) {
            end = lf;
            endLength = 2;
        }
    }
    if (buffer.compare(0, 7, "HTTP/1.") != 0) {
        setText(errorText, "The proxy's answer is not HTTP");
        return -1;
    }
    outHeaders = buffer.substr(0, end + endLength);
    // The last receive may have gone past the header; these bytes are the start of the body.
    std::string rest = buffer.substr(end + endLength);

    long length = -1;
    bool chunked = false, close = false;
    for (const std::string& line : headerLines(outHeaders)) {
        if (startsNoCase(line, 0, "Content-Length:")) {
            // 15 is the length of the name with its colon, and strtol skips the blanks after it.
            // If the header is repeated, the last value counts.
            length = std::strtol(line.c_str() + 15, nullptr, 10);
        } else if (startsNoCase(line, 0, "Transfer-Encoding:")) {
            size_t v = line.find_first_not_of(" \t", 18);
            chunked = v != std::string::npos && startsNoCase(line, v, "chunked");
        } else if (startsNoCase(line, 0, "Connection:") || startsNoCase(line, 0, "Proxy-Connection:")) {
            size_t v = line.find_first_not_of(" \t", line.find(':') + 1);
            close = close || (v != std::string::npos && startsNoCase(line, v, "close"));
        }
    }
    // The chunked coding is tested before the length, so it takes precedence when an answer
    // carries both headers.
    if (chunked) {
        // the body is drained by its coding: up to the last chunk and its trailers
        HttpChunkDecoder decoder;
        std::string data;
        size_t taken = decoder.feed(rest.data(), rest.size(), data);
        // outBody gets the bytes as they arrived, chunk sizes included; the decoded text in data
        // is not handed out.
        outBody.assign(rest, 0, taken);
        while (!decoder.done()) {
            if (decoder.bad()) {
                setText(errorText, "Bad chunked body in the proxy's answer");
                return -1;
            }
            if (static_cast<long>(outBody.size()) > PROXY_MAX_BODY) {
                setText(errorText, "Cannot realloc %ld", static_cast<long>(outBody.size()));
                return -1;
            }
            int n = receiveSome(receive, connection, chunk, sizeof chunk, errorText);
            if (n <= 0) {
                if (n == 0) {
                    setText(errorText, "The proxy closed the connection inside a chunked body");
                }
                return n == 0 ? -1 : n;
            }
            taken = decoder.feed(chunk, static_cast<size_t>(n), data);
            outBody.append(chunk, taken);
        }
        explicit_bzero(data.data(), data.size());
        return 0;
    }
    if (length > 0) {
        if (length > PROXY_MAX_BODY) {
            setText(errorText, "Cannot realloc %ld", length);
            return -1;
        }
        // Bytes beyond the stated length are dropped. With a length of 100 and 30 bytes already
        // here, the loop asks for at most 70 more, so it does not read past the body.
        outBody.assign(rest, 0, std::min(rest.size(), static_cast<size_t>(length)));
        while (static_cast<long>(outBody.size()) < length) {
            int n = receiveSome(receive, connection, chunk,
                                static_cast<int>(std::min<long>(sizeof chunk, length - static_cast<long>(outBody.size()))),
                                errorText);
            if (n <= 0) {
                return n == 0 ? -1 : n;
            }
            outBody.append(chunk, static_cast<size_t>(n));
        }
        return 0;
    }
    if (length < 0 && close) {
        // no length: the body ends with the connection, which the proxy closes
        outBody = rest;
        for (;;) {
            if (static_cast<long>(outBody.size()) > PROXY_MAX_BODY) {
                setText(errorText, "Cannot realloc %ld", static_cast<long>(outBody.size()));
                return -1;
            }
            int n = receiveSome(receive, connection, chunk, sizeof chunk, errorText);
            // Here the end of the connection is the normal end of the body, whereas in the two
            // branches above it means the body was cut short.
            if (n == 0) {
                return 0;
            }
            if (n < 0) {
                return n;
            }
            outBody.append(chunk, static_cast<size_t>(n));
        }
    }
    // With a length of 0, or no length on a connection not marked to close, no body is awaited; a
    // receive could only wait for data that may never come.
    return 0;
}

// The proxy's own order decides: the first line offering Negotiate or NTLM wins, even if the other
// follows. The result is -1 when neither is found, and outMechanism then keeps its old value.
int ZOR_CheckAuthSupportedMechanism(const std::string& headers, std::string& outMechanism)
{
    int seen = 0;
    for (const std::string& line : headerLines(headers)) {
        if (line.compare(0, 20, "Proxy-Authenticate: ") != 0) {
            continue;
        }
        // Only the first 16 Proxy-Authenticate lines are looked at; the 17th ends the search.
        if (++seen > 16) {
            break;
        }
        std::string value = line.substr(20);
        if (value.compare(0, 9, "Negotiate") == 0) {
            outMechanism = "Negotiate";
            return 0;
        }
        if (value.compare(0, 4, "NTLM") == 0) {
            outMechanism = "NTLM";
            return 0;
        }
    }
    return -1;
}

