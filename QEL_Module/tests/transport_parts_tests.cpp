// Header lines of answers, the host-suffix check and the error texts.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "session.h"
#include "transport.h"

namespace qel {
namespace {

// Checks three pieces of the transport and session code that need no server: parseHeaderFile,
// hostAllowed and errorMessage. Each test walks a table of inputs and expected results. parse()
// serves the first test only: it puts a header text, NUL bytes included, into a temporary file and
// returns the parsed result.
ResponseHeader parse(const std::string& text)
{
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    // The stream is handed over positioned at its end, so parseHeaderFile has to go back to the
    // start by itself.
    ResponseHeader h = parseHeaderFile(f, nullptr);
    std::fclose(f);
    return h;
}

TEST(ResponseHeaderTest, StatusAndCountersWhateverTheLineEnds)
{
    // A missing status line leaves the status at -1, missing counters stay 0, and after an interim
    // answer the later status counts. In the long-line case "X-Pad: " and 1016 letters make 1023
    // characters, so a reader taking 1023 at a time would begin its next piece exactly at the
    // counter's name and wrongly read 9.
    struct Case {
        const char* label;
        std::string headers;
        int status, count, parts;
        bool unreadable;
    } const cases[] = {
        {"CR LF", "HTTP/1.1 200 OK\r\nqelResponseAttachmentCount: 2\r\nqelResponseAttachmentTotalParts: 12\r\n\r\n", 200,
         2, 12, false},
        {"bare LF keeps the last digit", "HTTP/1.1 200 OK\nqelResponseAttachmentCount: 2\nqelResponseAttachmentTotalParts: 12\n\n",
         200, 2, 12, false},
        {"no reason phrase", "HTTP/1.1 200\r\nqelresponseattachmenttotalparts:3\r\n\r\n", 200, 0, 3, false},
        {"interim 100, then 403", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\n\r\n", 403, 0, 0, false},
        {"no status line", "Content-Length: 0\r\n\r\n", -1, 0, 0, false},
        {"lower-case protocol", "http/1.0 500 Oops\r\n\r\n", 500, 0, 0, false},
        {"a line beginning with a NUL byte", std::string("HTTP/1.1 200 OK\r\n\0garbage\r\n", 28), 200, 0, 0, true},
        {"the tail of a long line is no line of its own",
         "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1016, 'p') + "qelResponseAttachmentTotalParts: 9\r\n\r\n", 200, 0,
         0, false},
        {"a long line within the bound is read whole",
         "HTTP/1.1 200 OK\r\nqelResponseAttachmentTotalParts: 4" + std::string(5000, ' ') + "\r\n\r\n", 200, 0, 4,
         false},
        {"a line over the bound is dropped whole",
         "HTTP/1.1 200 OK\r\nqelResponseAttachmentTotalParts: 4" + std::string(9000, ' ') + "\r\n\r\n", 200, 0, 0,
         false},
        {"a counter past int reads as the largest int",
         "HTTP/1.1 200 OK\r\nqelResponseAttachmentTotalParts: 99999999999\r\n\r\n", 200, 0, 2147483647, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ResponseHeader h = parse(c.headers);
        EXPECT_EQ(h.status, c.status);
        EXPECT_EQ(h.attachmentCount, c.count);
        EXPECT_EQ(h.totalParts, c.parts);
        EXPECT_EQ(h.unreadable, c.unreadable);
    }
}

TEST(HostSuffixTest, SuffixesMatchWholeLabels)
{
    const std::vector<std::string> allowed = {".example.com"};
    // The comparison is on the host alone, without regard to case, port or a trailing dot. The
    // bare domain matches the dotted suffix too, while a suffix that appears only in the query,
    // behind another host, does not count.
    struct Case {
        const char* url;
        bool allowed;
    } const cases[] = {
        {"https://qel.example.com/x", true},
        {"https://a.b.EXAMPLE.com:8443/x", true},
        {"https://example.com/", true},
        {"https://evilexample.com/", false},
        {"https://example.com.evil.net/", false},
        {"https://qel.example.com.:443/", true},
        {"https://user@evil.net/?.example.com", false},
        {"https://[::1]/", false},
        {"not a url", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostAllowed(c.url, allowed), c.allowed) << c.url;
    // A suffix written without its leading dot still matches whole labels only.
    EXPECT_FALSE(hostAllowed("https://evilexample.com/", {"example.com"}));
    EXPECT_TRUE(hostAllowed("https://qel.example.com/", {"example.com"}));
    // An empty list allows no host, rather than every host.
    EXPECT_FALSE(hostAllowed("https://qel.example.com/", {}));
    EXPECT_FALSE(hostAllowed("https://qel.example.com/", {""}));
}

TEST(ErrorTextTest, TableEntriesWinAndRangesAreFormatted)
{
    // The formatted number is the distance from the start of the range: -2601 gives 2601 - 2200 =
    // 401, -2207 gives 7, and -3005 gives -5. From -2300 downwards the text says http instead of
    // Curl. Codes with a text of their own come first: -2603 would otherwise read "http error
    // 403". -2200 itself, with distance 0, belongs to no range.
    struct Case {
        int code;
        const char* text;
    } const cases[] = {
        {-2601, "http error 401"},
        {-2207, "Curl error 7"},
        {-3005, "Vellumix error -5"},
        {-1500, "Unknown Error -1500"},
        {-2603, "You are not allowed for this service"},
        {-2299, "Empty header in http response"},
        {-2252, "Nothing was returned from the server (most probably an authentication problem)"},
        {-3001, "Memory allocation error while getting signature from CSP"},
        {-2197, "Proxy error"},
        {-2300, "http error 100"},
        {-2999, "http error 799"},
        {-2201, "Curl error 1"},
        {-2200, "Unknown Error -2200"},
        {0, "No Error !"},
        {7, "Unknown Error 7"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(errorMessage(c.code), c.text) << c.code;
}

} // namespace
} // namespace qel
