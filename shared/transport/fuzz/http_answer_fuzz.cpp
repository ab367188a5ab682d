// Fuzz entry of the HTTP answer readers: the socket client's answer (status line, headers,
// Content-length, body), chunked transfer coding, the Schannel client's answer (headers,
// cookies, chunked or plain body), the proxy's answer reader and its header scanners. The first
// byte chooses how the rest is cut into the pieces the network would deliver.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zorvak/fuzz_entry.h"
#include "zorvak/http_answer.h"
#include "zorvak/proxy_tunnel.h"

namespace {

struct Feed {
    const std::uint8_t* data;
    size_t size;
    size_t at = 0;
    unsigned pattern;
    /// The length of the next piece: 1 to 64 bytes, following the pattern.
    size_t next(size_t limit)
    {
        size_t n = 1 + ((pattern * 31u + at * 7u) % 64u);
        n = std::min({n, limit, size - at});
        return n;
    }
};

Feed* g_feed = nullptr;

int fakeReceive(GcConnection*, char* buffer, int size, char*, int* timedOut)
{
    *timedOut = 0;
    Feed& f = *g_feed;
    if (f.at >= f.size) {
        return 0; // the peer closed
    }
    size_t n = f.next(static_cast<size_t>(size));
    std::memcpy(buffer, f.data + f.at, n);
    f.at += n;
    return static_cast<int>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    unsigned pattern = data[0];
    const std::uint8_t* body = data + 1;
    size_t length = size - 1;
    const std::string text(reinterpret_cast<const char*>(body), length);

    (void)ZOR_GetHttpStatus(text.c_str());

    {
        GcAnswerReader reader;
        Feed f{body, length, 0, pattern};
        GcAnswerReader::Step step = GcAnswerReader::Step::More;
        while (step == GcAnswerReader::Step::More && f.at < f.size) {
            size_t room = reader.room();
            if (room == 0) {
                break;
            }
            size_t n = f.next(room);
            step = reader.feed(reinterpret_cast<const char*>(body + f.at), n);
            f.at += n;
        }
        if (step == GcAnswerReader::Step::More) {
            reader.end();
        }
        if (reader.headersDone() && step == GcAnswerReader::Step::Done &&
            reader.body().size() != static_cast<size_t>(reader.contentLength())) {
            __builtin_trap();
        }
    }
    {
        HttpChunkDecoder decoder;
        std::string out;
        Feed f{body, length, 0, pattern};
        while (f.at < f.size && !decoder.done() && !decoder.bad()) {
            size_t n = f.next(f.size);
            size_t taken = decoder.feed(reinterpret_cast<const char*>(body + f.at), n, out);
            if (taken > n) {
                __builtin_trap();
            }
            f.at += taken;
        }
        if (out.size() > length) {
            __builtin_trap(); // decoded data never outgrows the coding
        }
    }
    {
        HttpsAnswerReader::Cookies cookies;
        HttpsAnswerReader reader(cookies);
        Feed f{body, length, 0, pattern};
        while (f.at < f.size) {
            size_t n = f.next(f.size);
            if (!reader.feed(reinterpret_cast<const char*>(body + f.at), n)) {
                break;
            }
            f.at += n;
        }
        if (cookies.size() > HttpsAnswerReader::kMaxCookies) {
            __builtin_trap();
        }
    }
    {
        Feed f{body, length, 0, pattern};
        g_feed = &f;
        GcConnection connection;
        std::string answerBody, headers;
        char errorText[1024] = {};
        if (ReadHttpResponseHeaders(fakeReceive, &connection, answerBody, headers, errorText) == 0) {
            ZorvakFuzzAccepted();
            std::string mechanism;
            (void)ZOR_CheckAuthSupportedMechanism(headers, mechanism);
            (void)ZOR_GetHttpStatus(headers.c_str());
        }
        g_feed = nullptr;
    }
    return 0;
}
