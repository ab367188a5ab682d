// Download of a proxy script over plain http (see script_download.h).
#include "script_download.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "win/text.h"
#include "win/winhttp.h"

namespace win::pac {

namespace {

// Fetches one http resource into a string with a small HTTP/1.0 exchange on a non-blocking IPv4
// socket. downloadScript splits the URL, resolves the host, connects, sends the request, reads
// until the peer closes and cuts the body off after the header block. Its socket waits go through
// waitFor, which asks remainingMs what is left of one absolute deadline, so connect, send and
// receive share a single time budget.
int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// The timeout is recomputed on each pass, so interrupting signals cannot extend the wait. Past the
// deadline it is 0, and poll reports only what is already ready. An error or hang-up on the socket
// also counts as ready; the caller's next socket call brings it to light.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, remainingMs(deadline));
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

} // namespace

unsigned long downloadScript(const std::string& url, std::chrono::steady_clock::time_point deadline,
                             std::string& body)
{
    constexpr unsigned long kFailed = ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    std::string lower = toLowerAscii(url);
    if (lower.rfind("http://", 0) != 0) {
        return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    }
    std::string rest = url.substr(7);
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = authority, port = "80";
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        return kFailed;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ::freeaddrinfo(found);
        return kFailed;
    }
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    int soError = 0;
    socklen_t soLength = sizeof soError;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
    // attempt ends either way, and SO_ERROR then tells success from failure.
    if ((rc != 0 && errno != EINPROGRESS) || !waitFor(fd, POLLOUT, deadline) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0 || soError != 0) {
        ::close(fd);
        return kFailed;
    }
    // HTTP/1.0 with Connection: close makes the end of the stream the end of the body, so the read
    // loop needs no Content-Length.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + authority +
                          "\r\nUser-Agent: WinHttp-Autoproxy-Service/5.1\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) {
            ::close(fd);
            return kFailed;
        }
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
        // process.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0 && errno != EAGAIN) {
            ::close(fd);
            return kFailed;
        }
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    std::string answer;
    constexpr size_t kLimit = 4 * 1024 * 1024;
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline)) {
            ::close(fd);
            return kFailed;
        }
        char buffer[8192];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            ::close(fd);
            return kFailed;
        }
        answer.append(buffer, static_cast<size_t>(n));
        // The limit covers headers and body together and stops an endless answer from filling
        // memory.
        if (answer.size() > kLimit) {
            ::close(fd);
            return kFailed;
        }
    }
    ::close(fd);
    size_t end = answer.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string::npos) {
        end = answer.find("\n\n");
        skip = 2;
    }
    // In "HTTP/1.1 200 OK" the status code sits at offset 9, so 12 characters are the least that
    // can hold it. Redirects fail here as well.
    if (end == std::string::npos || answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12 ||
        answer.compare(9, 3, "200") != 0) {
        return kFailed;
    }
    std::string head = toLowerAscii(answer.substr(0, end));
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        return kFailed; // an HTTP/1.0 request gets no chunked answer from a sound server
    }
    body = answer.substr(end + skip);
    return 0;
}

} // namespace win::pac
