// The login core: discovery, authorization in the user's browser with a PKCE challenge, the
// redirect caught on the loopback address, the token exchange and the ID token's check. The
// authorization code, the tokens, the verifier, the state and the nonce never reach the log, and
// the log is the user's alone.
#include "oidc_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "files.h"
#include "jwt_check.h"
#include "success_page.h"
#include "win/errors.h"
#include "win/iphlpapi.h"
#include "win/shellexec.h"
#include "win/test_switch.h"

namespace qel::login {

namespace {

using json = nlohmann::json;

// ---- log file -------------------------------------------------------------------------------
std::mutex g_stateLock;
std::string g_logFileName;
// No value means that SetProxy has not succeeded yet; httpCall then leaves libcurl's own proxy
// choice alone. g_stateLock guards this and g_caFile.
std::optional<std::string> g_proxy;
std::string g_caFile;
FILE* g_log = nullptr; // open during SetProxy and ProcessOIDCHTTP
// Guards g_log and g_logFileName, since the login's thread and the redirect server's thread both
// write lines.
std::mutex g_logLock;

// Pairs with closeLog(). SetProxy and ProcessOIDCHTTP each open and close the one g_log, so they
// must run one after the other: the closeLog() of one would end the logging of the other.
bool openLog()
{
    std::lock_guard lock(g_logLock);
    // Without a file name the lines go to stderr, which closeLog() recognises and leaves open.
    if (g_logFileName.empty()) {
        g_log = stderr;
        return true;
    }
    g_log = qel::openOwnerOnlyLog(g_logFileName);
    if (!g_log) {
        std::fputs("Unable to open log-file\n", stderr);
        return false;
    }
    return true;
}

void closeLog()
{
    std::lock_guard lock(g_logLock);
    if (g_log && g_log != stderr)
        std::fclose(g_log);
    g_log = nullptr;
}

// Writes one stamped line and flushes it at once. It takes g_logLock itself, so it must not be
// called with that lock held.
void log(const std::string& text)
{
    std::lock_guard lock(g_logLock);
    if (!g_log)
        return; // lines of the server's threads after the login has ended
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp + text;
    // A text that brings its own newline does not get a second one.
    if (line.empty() || line.back() != '\n')
        line += '\n';
    std::fputs(line.c_str(), g_log);
    std::fflush(g_log);
}

// ---- HTTP client ----------------------------------------------------------------------------
struct HttpReply {
    // Stays 0 unless the transfer succeeded, because httpCall reads it from libcurl only then.
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool tooLarge = false;
};

// A discovery document, key set or token answer is a few kilobytes; a provider's reply may not
// grow the caller's memory without end.
constexpr size_t kMaxProviderReply = 1048576;

// libcurl's body callback. Returning fewer bytes than were offered makes libcurl abort the
// transfer, and tooLarge lets httpCall report the size instead of a write error.
size_t onBody(char* data, size_t size, size_t n, void* user)
{
    auto* reply = static_cast<HttpReply*>(user);
    // The body never grows beyond the limit, so the subtraction cannot wrap. With 1048000 bytes
    // held, a piece of 576 still fits and one of 577 ends the transfer.
    if (size * n > kMaxProviderReply - reply->body.size()) {
        reply->tooLarge = true;
        return 0; // ends the transfer
    }
    reply->body.append(data, size * n);
    return size * n;
}

// libcurl calls this once per header line, with the line end still attached. "Content-Type:
// text/html" is stored as the pair "Content-Type" and "text/html"; a line without a colon, such as
// the blank one at the end, is skipped.
size_t onHeader(char* data, size_t size, size_t n, void* user)
{
    auto* reply = static_cast<HttpReply*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0)
        reply->headers.clear(); // a new response (after a 100 or a proxy's CONNECT)
    else if (size_t colon = line.find(':'); colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        reply->headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    return size * n;
}

/// GET (form empty) or POST of a form. Empty on success, else the transport's error.
std::string httpCall(const std::string& url, const std::optional<std::string>& form, HttpReply& reply)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return "curl_easy_init failed";
    std::optional<std::string> proxy;
    std::string caFile;
    {
        // The settings are copied under the lock, so that the lock is not held during a transfer
        // that may take minutes.
        std::lock_guard lock(g_stateLock);
        proxy = g_proxy;
        caFile = g_caFile;
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: the addresses were checked by endpointAllowed(), and a redirect
    // would lead to one that was not. A 302 reaches the caller as an ordinary status.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would be wrong in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A provider that stops answering must not hold the user's program for ever.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // Together with the next option this ends a transfer that stays below one byte per second for
    // 60 seconds. A slow reply that keeps moving is not cut off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    // Refuses a reply whose announced length is over the limit before its body is read. onBody
    // covers replies that announce no length.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxProviderReply));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "WQZ6 QEL Module");
    if (proxy)
        curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
    if (!caFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
        // CAINFO replaces libcurl's default CA file, so the system's certificate directory is
        // named beside it to keep the system's authorities accepted.
        curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    struct curl_slist* headers = nullptr;
    if (form) {
        headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        // libcurl does not copy this text; the form must stay alive until curl_easy_perform has
        // returned, which the caller's reference ensures.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    // The list may be freed only after the transfer, as libcurl keeps the pointer. Freeing a null
    // list, as for a GET, does nothing.
    curl_slist_free_all(headers);
    // Tested before the general error, since the abort by onBody would otherwise read as a failure
    // to write received data.
    if (reply.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return "HTTP request failed: reply larger than " + std::to_string(kMaxProviderReply) + " bytes";
    if (rc != CURLE_OK)
        return std::string("HTTP request failed: ") + curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return {};
}

// The name is compared without regard to case, as HTTP header names are; a cookie's value is
// replaced by "xxx".
void logHeaders(const HttpReply& reply)
{
    for (const auto& [name, value] : reply.headers)
        log("Header(" + name + "): " + (strcasecmp(name.c_str(), "Set-Cookie") == 0 ? "xxx" : "[" + value + "]"));
}

// ---- URLs -----------------------------------------------------------------------------------
struct UrlParts {
    std::string scheme, host, port, query;
};

// Splits an address with libcurl's parser, the one that later performs the request, so both agree
// on what the host is. Without a scheme the text does not parse.
std::optional<UrlParts> parseUrl(const std::string& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    auto get = [&](CURLUPart part, std::string& out) {
        char* text = nullptr;
        if (curl_url_get(u.get(), part, &text, 0) == CURLUE_OK && text)
            out = text;
        curl_free(text);
    };
    get(CURLUPART_SCHEME, parts.scheme);
    get(CURLUPART_HOST, parts.host);
    get(CURLUPART_PORT, parts.port);
    get(CURLUPART_QUERY, parts.query);
    return parts;
}

// Escapes keys and values and joins them in the map's sorted key order. The result serves both as
// an address's query and as a POST body.
std::string formEncode(const std::map<std::string, std::string>& values)
{
    std::string out;
    for (const auto& [k, v] : values)
        out += (out.empty() ? "" : "&") + queryEscape(k) + "=" + queryEscape(v);
    return out;
}

// Reverses queryEscape: "a+b%2Fc" becomes "a b/c". A percent sign without two hex digits after it
// is kept as it stands, so broken input cannot make std::stoi throw.
std::string queryUnescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+')
            out += ' ';
        else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += text[i];
    }
    return out;
}

/// Calls `each` with every "key=value" pair of a query: raw pair, unescaped key, unescaped value.
template <class F> void forEachPair(const std::string& query, F each)
{
    size_t at = 0;
    // The bound includes the size itself so that an empty last piece also ends the loop normally.
    // "a=1&&b" gives "a" with "1", skips the empty pair and gives "b" with an empty value.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        std::string pair = query.substr(at, end - at);
        // Only the first "=" separates: "a=b=c" has the key "a" and the value "b=c".
        size_t eq = pair.find('=');
        if (!pair.empty())
            each(pair, queryUnescape(pair.substr(0, eq)),
                 eq == std::string::npos ? std::string() : queryUnescape(pair.substr(eq + 1)));
        at = end + 1;
    }
}

/// First value of each parameter of a query.
std::map<std::string, std::string> parseQuery(const std::string& query)
{
    std::map<std::string, std::string> out;
    forEachPair(query, [&](const std::string&, const std::string& key, const std::string& value) {
        // emplace leaves an existing key alone, which is what makes the first value win when a
        // parameter is repeated.
        out.emplace(key, value);
    });
    return out;
}

// ---- the queue of the current login --------------------------------------------------------
struct Message {
    // When this is set, the login fails with it and does not look at authCode.
    std::string err; // empty: none
    std::string authCode;
};

// Hands one outcome from the server's thread or a cancel to the login that waits in runLogin. It
// is held by shared_ptr, so a poster that still has it can post after the login has stopped
// waiting.
struct Queue {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Message> slot;

    void post(Message m)
    {
        std::lock_guard g(lock);
        // The message is never taken out of the slot, so the "Server closed" text that the server
        // posts at its end cannot replace a code or a cancel.
        if (!slot) // a full slot drops the message: the login takes the first only
            slot = std::move(m);
        changed.notify_all();
    }
};

// ---- redirect server ------------------------------------------------------------------------
// The redirect address names "localhost", which a browser may reach on 127.0.0.1 or on ::1: the
// server holds the port on both, so that no other user can take the address the browser tries
// first. A connection is served only when its other end is a socket of this user (the code and
// the state are no secret from other users: they can list the browser's command line), every
// connection has a short deadline, and a callback that is not this login's is refused without
// ending the wait.

constexpr auto kConnectionDeadline = std::chrono::seconds(5); // from accept to the whole answer
// Checked after each piece that is read, so a head may exceed it by less than one read buffer
// before the connection is answered 431.
constexpr size_t kMaxRequestHead = 16384;
constexpr size_t kMaxConnections = 16;
constexpr int kLoggedRefusals = 10; // a flood of foreign connections does not fill the log

/// Replaces control bytes and cuts the text, for a log line that quotes a client.
std::string printable(const std::string& text, size_t limit = 512)
{
    // The text is cut before the replacement, so a huge request costs no more than the limit.
    std::string out = text.substr(0, limit);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text.size() > limit ? out + "..." : out;
}

/// The query as logged: the values of the code, the state, the nonce and of anything that looks
/// like a token are hidden.
std::string redactedQuery(const std::string& query)
{
    std::string out;
    // The key is compared in its unescaped form while the raw pair is printed, so "c%6Fde=abc" is
    // hidden as well and appears as "c%6Fde=***". "code=abc&error=denied" becomes
    // "code=***&error=denied".
    forEachPair(query, [&](const std::string& pair, const std::string& key, const std::string&) {
        size_t eq = pair.find('=');
        bool secret = eq != std::string::npos && (key == "code" || key == "state" || key == "nonce" ||
                                                   key.find("token") != std::string::npos);
        out += (out.empty() ? "" : "&") + (secret ? pair.substr(0, eq + 1) + "***" : pair);
    });
    return printable(out);
}

/// The address without its query and fragment: what may be logged of the authorization address.
std::string withoutQuery(const std::string& url)
{
    return url.substr(0, url.find_first_of("?#"));
}

// The address bytes keep network order while the port is turned into host order. The IPv4 branch
// fills only the first four bytes.
win::TcpEndpoint endpointOf(const sockaddr_storage& ss)
{
    win::TcpEndpoint e;
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        e.family = win::WIN_AF_INET6;
        std::memcpy(e.address, &a.sin6_addr, 16);
        e.port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        e.family = win::WIN_AF_INET;
        std::memcpy(e.address, &a.sin_addr, 4);
        e.port = ntohs(a.sin_port);
    }
    return e;
}

/// Whether the other end of an accepted connection is a socket of this process's user.
bool peerIsOurUser(int conn)
{
    sockaddr_storage self{}, peer{};
    socklen_t selfLength = sizeof self, peerLength = sizeof peer;
    if (::getsockname(conn, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
        ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return false;
    // The two ends are given as the client's socket sees them: its own address first, this
    // server's second. An end that cannot be determined counts as foreign.
    return win::tcpSocketOfCurrentUser(endpointOf(peer), endpointOf(self)) != 0;
}

/// 127.0.0.1 (AF_INET) or ::1 (AF_INET6) at the port; the address's length.
socklen_t loopbackAddress(int family, unsigned short port, sockaddr_storage& ss)
{
    // Clearing the whole structure also zeroes the flow and scope fields of the IPv6 form, which
    // are not set below.
    ss = {};
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof a;
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return sizeof a;
}

/// A socket listening on the loopback address of a family at the port; -1 with errno on failure.
int bindLoopback(int family, unsigned short port)
{
    // Non-blocking, so that accept4 cannot hang the server's thread when a client goes away
    // between poll and accept.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (family == AF_INET6) {
        int only = 1; // ::1 alone: 127.0.0.1 has a socket of its own
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    sockaddr_storage ss;
    const socklen_t length = loopbackAddress(family, port, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0 || ::listen(fd, 16) != 0) {
        // close() may change errno, and start() needs the value from bind or listen to tell a port
        // in use from other failures.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/// Sends the whole text before the deadline; false when the client does not take it in time.
bool sendAll(int conn, const std::string& data, std::chrono::steady_clock::time_point deadline)
{
    size_t at = 0;
    while (at < data.size()) {
        // MSG_NOSIGNAL turns a client that has closed its end into an error return; without it
        // SIGPIPE could end the whole process.
        ssize_t n = ::send(conn, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Waits at most 100 ms at a time and then tries again. The deadline is tested before each
        // wait, so a client that reads slowly cannot stretch it.
        pollfd p{conn, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    return true;
}

// Serves the redirect address for one login: start() binds, one thread accepts and answers, and
// the outcome goes to the queue. The object must not move or die while that thread runs, since the
// thread uses it through this; the destructor's stop() joins it first.
class RedirectServer {
public:
    enum class Start { Serving, PortInUse, Failed };

    RedirectServer(std::shared_ptr<Queue> queue, std::string state) : m_queue(std::move(queue)), m_state(std::move(state))
    {
    }
    ~RedirectServer() { stop(); }

    /// Binds 127.0.0.1 and ::1 at the port here, so that the address answers before the browser
    /// opens, and serves on a thread of its own. A port that another socket holds on either
    /// address is in use. A host without IPv6 loopback serves on 127.0.0.1 alone: nobody can
    /// take ::1 there either.
    Start start(unsigned short port)
    {
        std::vector<int> fds;
        std::string reason;
        bool inUse = false;
        for (int family : {AF_INET, AF_INET6}) {
            int fd = bindLoopback(family, port);
            if (fd >= 0) {
                fds.push_back(fd);
                continue;
            }
            // Only a missing IPv6 loopback is tolerated; the IPv4 socket bound before stays in
            // use. Other errors on either address fail the start.
            if (family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL))
                continue;
            inUse = errno == EADDRINUSE;
            reason = std::string("listen tcp ") + (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port) +
                     ": " + std::strerror(errno);
            for (int open : fds)
                ::close(open);
            fds.clear();
            break;
        }
        // No thread is started here, and nothing is posted; the caller learns of it from the
        // return value and the driver may choose another port.
        if (inUse)
            return Start::PortInUse;
        // The thread also starts when binding failed: with no listeners, serve() only logs the
        // reason and posts it, which ends the login's wait.
        m_thread = std::thread([this, fds, reason] { serve(fds, reason); });
        return fds.empty() ? Start::Failed : Start::Serving;
    }
    // May be called more than once: the exchange logs the shutdown a single time, and joinable()
    // is false after the first join. When it returns, the server's thread has ended and its
    // sockets are closed.
    void stop()
    {
        bool was = m_stopping.exchange(true);
        if (!was)
            log("Shutting down server");
        if (m_thread.joinable()) {
            m_thread.join();
            log("Server shutted down");
        }
    }

private:
    struct Connection {
        int fd;
        std::string head;
        std::chrono::steady_clock::time_point deadline;
    };

    void serve(std::vector<int> listeners, std::string reason)
    {
        if (!listeners.empty()) {
            std::vector<Connection> open;
            while (!m_stopping.load() && !m_done) {
                auto now = std::chrono::steady_clock::now();
                // 100 ms is the longest sleep, and so about the longest time an idle server takes
                // to notice stop().
                auto wait = std::chrono::milliseconds(100);
                std::vector<pollfd> polled;
                for (int fd : listeners)
                    polled.push_back({fd, POLLIN, 0});
                for (const auto& c : open) {
                    polled.push_back({c.fd, POLLIN, 0});
                    // The nearest deadline shortens the sleep. One that has passed gives a
                    // negative number, which is raised to 0 below because poll takes a negative
                    // timeout as endless.
                    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now));
                }
                ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));
                now = std::chrono::steady_clock::now();
                // The rows after those of the listeners follow `open` one to one.
                std::vector<Connection> kept;
                for (size_t i = 0; i < open.size(); ++i) {
                    // Errors and hang-ups count as ready too, so that read() meets them and the
                    // connection is closed.
                    const bool ready = polled[listeners.size() + i].revents != 0;
                    // Done with: answered, closed, or out of time (a client that does not finish
                    // its request in time is dropped).
                    const bool finished = m_done || (ready && read(open[i])) || now >= open[i].deadline;
                    if (finished)
                        ::close(open[i].fd);
                    else
                        kept.push_back(std::move(open[i]));
                }
                open = std::move(kept);
                // New connections are taken after the old ones were handled, so that the row
                // numbers in polled still fit open. One is accepted per listener and turn; the
                // others wait in the backlog for the next poll.
                for (size_t i = 0; i < listeners.size() && !m_done; ++i)
                    if (polled[i].revents & POLLIN)
                        accept(listeners[i], open, now);
            }
            for (const auto& c : open)
                ::close(c.fd);
            for (int fd : listeners)
                ::close(fd);
            reason = "http: Server closed";
        }
        log("ListenAndServe failed [" + reason + "]");
        // After a callback or a cancel the slot is already full and this message is dropped. It
        // matters when the server could not listen: the waiting login then ends with the reason.
        m_queue->post({reason, "Unknown"});
        log("I'm certain the server is shutted down");
    }

    void accept(int listener, std::vector<Connection>& open, std::chrono::steady_clock::time_point now)
    {
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0)
            return;
        // This test comes before the connection takes a place in open, so connections of other
        // users cannot use up the 16 places.
        if (!peerIsOurUser(conn)) {
            if (++m_refused <= kLoggedRefusals)
                log("Connection refused: its other end is not a socket of this user");
            ::close(conn);
            return;
        }
        if (open.size() >= kMaxConnections) {
            ::close(conn);
            return;
        }
        // The deadline is set once and not renewed by arriving data, so a client that sends byte
        // by byte is cut off all the same.
        open.push_back({conn, {}, now + kConnectionDeadline});
    }

    /// Reads what has arrived; true when the connection is done with (answered, closed or
    /// refused).
    bool read(Connection& c)
    {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n == 0)
                return true;
            // "Nothing more for now" and an interrupted call keep the connection open; the bytes
            // so far stay in c.head until the next poll. Other errors end it.
            if (n < 0)
                return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            c.head.append(buf, static_cast<size_t>(n));
            // The blank line ends the request head. A body after it is not waited for, since the
            // answer depends on the request line alone.
            if (c.head.find("\r\n\r\n") != std::string::npos) {
                handle(c);
                return true;
            }
            if (c.head.size() > kMaxRequestHead) {
                send(c, "431 Request Header Fields Too Large", "");
                return true;
            }
        }
    }

    // Takes the target from between the first two spaces of the request line: "GET
    // /callback?code=a&state=b HTTP/1.1" gives the path "/callback" and the query
    // "code=a&state=b". The method and the headers are not looked at.
    void handle(Connection& c)
    {
        const std::string& head = c.head;
        size_t sp1 = head.find(' ');
        size_t lineEnd = head.find("\r\n");
        size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        // read() calls this only once the blank line has arrived, so lineEnd exists. A second
        // space beyond it belongs to a header, and the request line is then malformed.
        if (sp2 == std::string::npos || sp2 > lineEnd)
            return send(c, "400 Bad Request", "");
        std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t q = target.find('?');
        std::string path = target.substr(0, q);
        std::string query = q == std::string::npos ? "" : target.substr(q + 1);
        if (path != "/callback") {
            log("Request for another path answered 404 [" + printable(path, 128) + "]");
            return send(c, "404 Not Found", "404 page not found\n");
        }
        auto params = parseQuery(query);
        auto code = params.find("code");
        auto state = params.find("state");
        // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both. Its running time does not depend on where the texts differ.
        const bool stateMatches = state != params.end() && state->second.size() == m_state.size() &&
                                  CRYPTO_memcmp(state->second.data(), m_state.data(), m_state.size()) == 0;
        // The state is tested before the code, so a refusal is also believed only when it carries
        // this login's state.
        if (!stateMatches) {
            // Not this login's redirect: whoever sent it cannot end the login.
            log("Didn't get an authorization code [" + redactedQuery(query) + "]");
            log("Callback answered 400: its state is not this login's; still waiting");
            return send(c, "400 Bad Request", "");
        }
        if (code == params.end()) {
            // The provider's own answer without a code (the user refused): the login ends.
            log("Didn't get an authorization code [" + redactedQuery(query) + "]");
            m_queue->post({"Cancel Brisauth", "Unknown"});
            m_done = true;
            return send(c, "200 OK", "");
        }
        log("Got an authorization code ***");
        // The login is woken before the page has been sent. Its stop() joins this thread, so the
        // answer is still written out, within the connection's deadline, before the login goes on.
        m_queue->post({"", code->second});
        m_done = true; // one matching callback, then the server closes
        send(c, "200 OK", successPage(), "text/html; charset=utf-8");
    }

    static void send(Connection& c, const char* status, const std::string& body,
                     const char* type = "text/plain; charset=utf-8")
    {
        // Content-Length counts the bytes of the body, and each answer closes its connection, so a
        // connection carries one request only.
        std::string reply = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                            "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (sendAll(c.fd, reply, c.deadline))
            ::shutdown(c.fd, SHUT_WR);
    }

    std::shared_ptr<Queue> m_queue;
    std::string m_state;
    std::atomic<bool> m_stopping{false};
    bool m_done = false; // server thread only
    int m_refused = 0;   // server thread only
    std::thread m_thread;
};

// Guards the four variables below. runLogin posts to a queue while holding it, so the order is
// this lock first and the queue's lock second; nothing may take them the other way round.
std::mutex g_currentLock;
std::shared_ptr<Queue> g_currentQueue;
RedirectServer* g_currentServer = nullptr;
bool g_cancelArmed = false;   // a driver's login runs: a cancel between its rounds is kept
bool g_cancelPending = false;

/// Whether something answers at the port on 127.0.0.1 or on ::1 (both are "localhost").
bool portAnswers(unsigned short port)
{
    for (int family : {AF_INET, AF_INET6}) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        sockaddr_storage ss;
        const socklen_t length = loopbackAddress(family, port, ss);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), length) == 0;
        ::close(fd);
        if (ok)
            return true;
    }
    return false;
}

bool isLoopbackHost(const std::string& host)
{
    // libcurl returns an IPv6 host with its brackets; the bare form is accepted as well.
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

struct LoginResult {
    std::string err;
    bool portInUse = false;
    std::string accessToken, userId;
    int expiresIn = 0;
};

// Builds a result that carries only an error, with no tokens and portInUse false.
LoginResult fail(const std::string& err)
{
    LoginResult r;
    r.err = err;
    return r;
}

// Runs one login from start to end on the calling thread and blocks while the user is in the
// browser. Each step returns through fail() at its first error; an empty err in the result means
// that the ID token was accepted and an access token is present.
LoginResult runLogin(const std::string& discoveryUrl, const std::string& clientId, const std::string& redirectUrl,
                     int timeoutSeconds)
{
    // 1. discovery
    log("get OIDC Configuration(" + discoveryUrl + ")");
    if (!endpointAllowed(discoveryUrl)) {
        log("Unable to get configuration [the discovery address must be an https address]");
        return fail("discovery address not allowed");
    }
    HttpReply disc;
    std::string err = httpCall(discoveryUrl, std::nullopt, disc);
    if (err.empty() && disc.status != 200)
        err = "OIDC server error " + std::to_string(disc.status);
    json config;
    if (err.empty()) {
        bool tooDeep = false;
        config = parsePeerJson(disc.body, &tooDeep);
        if (!config.is_object() || tooDeep)
            err = "invalid discovery document";
    }
    if (!err.empty()) {
        log("Unable to get configuration [" + err + "]");
        return fail(err);
    }
    std::string authorizationEndpoint, tokenEndpoint, jwksUri, issuer;
    // Names are matched without regard to case. The object's keys come in sorted order with
    // capitals before small letters, so the all-lowercase spelling is read last and wins. A value
    // that is not a string counts as empty.
    for (auto it = config.begin(); it != config.end(); ++it) {
        std::string key;
        for (char ch : it.key())
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = it->is_string() ? it->get<std::string>() : std::string();
        if (key == "authorization_endpoint")
            authorizationEndpoint = value;
        else if (key == "token_endpoint")
            tokenEndpoint = value;
        else if (key == "jwks_uri")
            jwksUri = value;
        else if (key == "issuer")
            issuer = value;
    }
    // An endpoint that the document does not name is an empty text, which endpointAllowed()
    // refuses, so this also checks that all three are present.
    for (const std::string* endpoint : {&authorizationEndpoint, &tokenEndpoint, &jwksUri}) {
        if (!endpointAllowed(*endpoint)) {
            err = "discovery names an endpoint that is not an https address [" + *endpoint + "]";
            log("Unable to get configuration [" + err + "]");
            return fail(err);
        }
    }

    // 2. authorization address
    std::string verifier = randomText(), state = randomText(), nonce = randomText();
    if (verifier.empty() || state.empty() || nonce.empty()) {
        log("Random generator returns an error.");
        return fail("Random generator returns an error.");
    }
    std::map<std::string, std::string> params{{"response_type", "code"},
                                              {"client_id", clientId},
                                              {"scope", "openid"},
                                              {"state", state},
                                              {"nonce", nonce},
                                              {"code_challenge", s256Challenge(verifier)},
                                              {"code_challenge_method", "S256"},
                                              {"redirect_uri", redirectUrl}};
    std::string authorizationUrl;
    {
        // The query is already escaped by formEncode, and the flags of 0 keep libcurl from
        // escaping it a second time.
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
        char* text = nullptr;
        if (!u || curl_url_set(u.get(), CURLUPART_URL, authorizationEndpoint.c_str(), 0) != CURLUE_OK ||
            curl_url_set(u.get(), CURLUPART_QUERY, formEncode(params).c_str(), 0) != CURLUE_OK ||
            curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
            log("url.Parse(" + authorizationEndpoint + ") failed with invalid address");
            return fail("invalid authorization endpoint");
        }
        authorizationUrl = text;
        curl_free(text);
    }

    // 3.-4. redirect port
    log("Starting HTTP Server started");
    auto redirect = parseUrl(redirectUrl);
    if (!redirect) {
        log("Invalid redirect address [" + redirectUrl + "]");
        return fail("invalid redirect address");
    }
    // The port that an http address without one stands for.
    unsigned long port = 80;
    if (!redirect->port.empty()) {
        char* end = nullptr;
        port = std::strtoul(redirect->port.c_str(), &end, 10);
        // *end is not zero when something other than digits follows the number. The range check
        // makes the later cast to unsigned short lossless.
        if (*end || port == 0 || port > 65535) {
            log("Invalid redirect port [" + redirect->port + "]");
            return fail("invalid redirect port");
        }
    }
    auto portInUse = [&] {
        log("The redirect port (" + std::to_string(port) + ") is already in use");
        LoginResult r = fail("Redirect port in use");
        // ProcessOIDCHTTP turns this flag into status -3, the one status for which the driver
        // tries another round.
        r.portInUse = true;
        return r;
    };
    if (portAnswers(static_cast<unsigned short>(port)))
        return portInUse();

    // 5. queue and server
    auto queue = std::make_shared<Queue>();
    auto server = std::make_unique<RedirectServer>(queue, state);
    {
        // From here on CancelBrisAuth() reaches this login. The queue is published before the
        // server starts and the browser opens, so a cancel during either one is not lost.
        std::lock_guard lock(g_currentLock);
        g_currentQueue = queue;
        g_currentServer = server.get();
        if (g_cancelPending) // the user gave up before this round began
            queue->post({"Cancel Brisauth", ""});
    }
    // Runs on each way out of the function. Being declared after server, it is destroyed first, so
    // the global pointer is cleared while the server still exists. The server is stopped after the
    // lock is released, because the join can take a while.
    struct Unpublish {
        std::unique_ptr<RedirectServer>& server;
        ~Unpublish()
        {
            {
                std::lock_guard lock(g_currentLock);
                g_currentQueue.reset();
                g_currentServer = nullptr;
            }
            server->stop();
        }
    } unpublish{server};
    // A port bound on either loopback address by a socket that does not listen is in use too.
    const auto started = server->start(static_cast<unsigned short>(port));
    if (started == RedirectServer::Start::PortInUse)
        return portInUse();
    log("local HTTP Server started");

    // 6. browser: only the provider's authorization address is ever opened. Its query (state,
    // nonce, challenge) stays out of the log. A server that could not listen has posted why, and
    // the browser is not sent to it.
    if (started == RedirectServer::Start::Serving) {
        // The port is listening by now, so even a browser that redirects at once finds the server.
        log("Calling browser with [" + withoutQuery(authorizationUrl) + "]");
        win::SHELLEXECUTEINFOA info{};
        info.cbSize = sizeof info;
        info.lpVerb = "open";
        info.lpFile = authorizationUrl.c_str();
        info.nShow = win::SW_SHOWNORMAL;
        if (!win::ShellExecuteExA(&info)) {
            log("ShellExecute failed with " + std::to_string(win::GetLastError()));
            return fail("the browser could not be opened");
        }
    }

    // 7. wait
    log("Waiting for response (timeout: " + std::to_string(timeoutSeconds) + "s)");
    Message message;
    {
        // The predicate is tested before the first wait, so a message posted earlier, such as a
        // pending cancel or a failed start, is taken at once. A negative timeout counts as 0.
        std::unique_lock lock(queue->lock);
        if (!queue->changed.wait_for(lock, std::chrono::seconds(std::max(timeoutSeconds, 0)),
                                     [&] { return queue->slot.has_value(); })) {
            // The server's thread posts to this queue as it ends. Keeping the lock during stop()
            // would block that post, and the join would never return.
            lock.unlock();
            log("Timeout: Forced server shutted down");
            server->stop();
            return fail("Timeout after " + std::to_string(timeoutSeconds) + "s seconds");
        }
        message = *queue->slot;
    }
    if (!message.err.empty()) {
        log("Failed to get an access-code");
        return fail(message.err);
    }
    log("Got an authorization code XXX");
    // The port is freed before the token exchange; one code is all that this login needs.
    server->stop();

    // 8.-10. token request
    std::string form = formEncode({{"grant_type", "authorization_code"},
                                   {"redirect_uri", redirectUrl},
                                   {"client_id", clientId},
                                   {"code", message.authCode},
                                   {"code_verifier", verifier}});
    log("Get token from (" + tokenEndpoint + ")");
    HttpReply tokenReply;
    if (err = httpCall(tokenEndpoint, form, tokenReply); !err.empty()) {
        log(err);
        return fail(err);
    }
    if (tokenReply.status != 200) {
        log("Call failed with " + std::to_string(tokenReply.status));
        logHeaders(tokenReply);
        log("resp.Body: " + tokenReply.body);
        return fail("HTTP Call failed (status != 200)");
    }
    logHeaders(tokenReply);
    log("resp.Body: xxx");
    bool tooDeep = false;
    json tokens = parsePeerJson(tokenReply.body, &tooDeep);
    if (!tokens.is_object() || tooDeep) {
        log("invalid token response");
        return fail("invalid token response");
    }
    // Gives an empty text for a member that is absent or not a string. The checks below then
    // refuse an empty ID token or access token.
    auto text = [&](const char* name) {
        auto it = tokens.find(name);
        return it != tokens.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    int expiresIn = 0;
    if (auto it = tokens.find("expires_in"); it != tokens.end()) {
        if (!it->is_number_integer()) {
            log("invalid token response: expires_in");
            return fail("invalid token response");
        }
        // Brings the value into the range of int: -5 becomes 0 and 3600 stays. An answer without
        // expires_in reports 0.
        expiresIn = static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, INT32_MAX));
    }

    // 11. signing keys
    HttpReply keys;
    if (err = httpCall(jwksUri, std::nullopt, keys); err.empty())
        err = createSigningRsaKeyMap(keys.body);
    if (!err.empty()) {
        log("Unable to get the signing keys [" + err + "]");
        return fail(err);
    }

    // 12.-13. ID token
    IdTokenClaims claims;
    // The issuer expected in the token is the one the discovery document named, and the audience
    // is this client's ID.
    if (err = getPKIUserID(text("id_token"), {issuer, clientId}, claims); !err.empty()) {
        log("ID token refused [" + err + "]");
        return fail(err);
    }
    // The signature shows who issued the token, not for which login. Only the nonce of this run
    // shows that it is not a token from an earlier one.
    if (claims.nonce != nonce) {
        log("Nonces are not equal (Replay attach)");
        return fail("Nonces are not equal (Replay attack)");
    }
    if (text("access_token").empty()) {
        log("The token response has no access token");
        return fail("no access token");
    }
    LoginResult r;
    r.accessToken = text("access_token");
    // The user ID is taken from the checked claims and not from the token answer's plain members.
    r.userId = claims.sub;
    r.expiresIn = expiresIn;
    return r;
}

// Allocated with malloc because the receiver releases it with std::free. Gives null when there is
// no memory.
char* heapCopy(const std::string& s)
{
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p)
        std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace

// Gives 64 random characters that need no escaping in an address, or an empty text when the
// generator fails; callers must test for that.
std::string randomText()
{
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::string out;
    while (out.size() < 64) {
        unsigned char b[64];
        if (RAND_bytes(b, sizeof b) != 1)
            return {};
        for (unsigned char c : b)
            if (c < 198 && out.size() < 64)
                out += abc[c % 66];
    }
    return out;
}

// The 32 bytes of the SHA-256 digest become 43 characters of base64url. The raw digest is encoded,
// not its hex form, as the S256 method requires.
std::string s256Challenge(const std::string& verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64UrlEncode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string queryEscape(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else {
            out += '%';
            // The high half of the byte comes first: "/" is 0x2F and becomes "%2F". Bytes of a
            // UTF-8 character are escaped one by one.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The rule for addresses that come from the settings or the provider: https with a host. Plain
// http passes only for a loopback host and only with the test switch set to "1".
bool endpointAllowed(const std::string& url)
{
    auto parts = parseUrl(url);
    if (!parts || parts->host.empty())
        return false;
    if (parts->scheme == "https")
        return true;
    return parts->scheme == "http" && isLoopbackHost(parts->host) &&
           win::testSwitch("ZORVAK_QEL_OIDC_HTTP_LOOPBACK").value_or("") == "1";
}

// Takes effect at the next openLog(); a log that is already open keeps its file.
void SetLogFile(const char* name)
{
    std::lock_guard lock(g_logLock);
    g_logFileName = name ? name : "";
}

// An empty path goes back to libcurl's default certificates. httpCall reads the setting at its
// start, so it applies from the next request on.
void SetTrustedCaFile(const std::string& pemFile)
{
    std::lock_guard lock(g_stateLock);
    g_caFile = pemFile;
}

// Accepts an http or https address or a bare "host:port". It returns 0 on success, -1 for a text
// it cannot use and -2 when the log cannot be opened; in both failures the earlier proxy stays
// set.
std::int32_t SetProxy(const char* proxyText)
{
    if (!openLog())
        return -2;
    std::string text = proxyText ? proxyText : "";
    auto parts = parseUrl(text);
    std::optional<std::string> proxy;
    if (parts && text.find("://") != std::string::npos) {
        log("Proxy Scheme: " + parts->scheme);
        if (parts->scheme == "http" || parts->scheme == "https") {
            log("Set proxy uri to (URL): " + text);
            proxy = text;
        }
    }
    if (!proxy && text.find("://") == std::string::npos) {
        size_t colon = text.rfind(':');
        std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
        std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
        bool bracketsOk = host.find(':') == std::string::npos || (host.front() == '[' && host.back() == ']');
        if (colon != std::string::npos && bracketsOk && host.find_first_of("/ ") == std::string::npos &&
            port.find_first_of("/ []") == std::string::npos) {
            proxy = "http://" + host + ":" + port;
            log("Set proxy uri to (host:port): " + text);
        }
    }
    if (!proxy) {
        log("Unable to parse proxy uri: " + text);
        if (!parts)
            log("err 1: invalid URL");
        log("err 2: address " + text + ": missing port in address");
        closeLog();
        return -1;
    }
    {
        std::lock_guard lock(g_stateLock);
        g_proxy = proxy;
    }
    closeLog();
    return 0;
}

// Wraps runLogin for the driver: it opens the log around it, takes null texts as empty and turns
// the result into a status. 0 is success, -1 a failed login, -2 a log that cannot be opened and -3
// a redirect port in use. On success the caller owns both strings and frees them with std::free.
ProcessOIDCHTTP_return ProcessOIDCHTTP(const char* discoveryUrl, const char* clientId, const char* redirectUrl,
                                       int timeoutSeconds)
{
    ProcessOIDCHTTP_return out;
    if (!openLog()) {
        out.status = -2;
        return out;
    }
    LoginResult r = runLogin(discoveryUrl ? discoveryUrl : "", clientId ? clientId : "",
                             redirectUrl ? redirectUrl : "", timeoutSeconds);
    if (r.err.empty()) {
        out.accessToken = heapCopy(r.accessToken);
        out.userId = heapCopy(r.userId);
        // Both copies or none: when one allocation fails the other string is freed, so the caller
        // gets no half result.
        if (out.accessToken && out.userId) {
            out.status = 0;
            out.expiresIn = r.expiresIn;
        } else {
            std::free(out.accessToken);
            std::free(out.userId);
            out.accessToken = out.userId = nullptr;
        }
    } else {
        out.status = r.portInUse ? -3 : -1;
    }
    closeLog();
    return out;
}

// Called with true before the driver's rounds and with false after them. Either call forgets a
// pending cancel, so that it cannot end a later login.
void ArmCancellation(bool armed)
{
    std::lock_guard lock(g_currentLock);
    g_cancelArmed = armed;
    g_cancelPending = false;
}

// May be called from another thread than the login's. With a login under way its queue gets the
// message; between two rounds there is no queue, and the pending flag makes the next round post
// the cancel itself. When not armed and without a login, it has no effect.
void CancelBrisAuth()
{
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(g_currentLock);
        // The copy keeps the queue alive after the lock is released, even if the login ends before
        // the message is posted.
        queue = g_currentQueue;
        if (g_cancelArmed)
            g_cancelPending = true;
    }
    // The server stops when the waiting login ends; the message ends the wait at once.
    if (queue)
        queue->post({"Cancel Brisauth", ""});
}

} // namespace qel::login
