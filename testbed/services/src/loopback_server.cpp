// A TCP server on loopback with a thread per connection (see loopback_server.h).
#include "testbed/services/loopback_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testbed::services {

namespace {
// Queue length given to listen(); saturate() derives its number of filler connections from it.
constexpr int kBacklog = 8;
}

// Port 0 lets the kernel pick a free port, so the real number is read back with getsockname before
// m_port is set. The acceptor thread starts last because its loop needs the listening socket.
LoopbackServer::LoopbackServer(Handler handler, unsigned short port) : m_handler(std::move(handler))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        throw std::runtime_error("socket");
    }
    int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listener, kBacklog) != 0) {
        ::close(m_listener);
        throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    socklen_t l = sizeof a;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &l);
    m_port = ntohs(a.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer()
{
    // The acceptor is stopped and joined first, so nothing can be added to m_open or m_workers
    // while the steps below walk them.
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    {
        // Connections are shut down, not closed: a handler blocked in recv wakes up and returns,
        // and its worker closes the descriptor. The lock is released before the joins because each
        // worker needs it to finish.
        std::lock_guard guard(m_lock);
        for (int fd : m_open) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (std::thread& t : m_workers) {
        t.join();
    }
    for (int fd : m_fillers) {
        ::close(fd);
    }
}

void LoopbackServer::saturate()
{
    // An accept loop already inside poll() stays there for up to 100 ms, so the 150 ms sleep
    // outlasts one full wait.
    m_paused = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // the acceptor notices
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // the queue holds the backlog and one more; then SYNs are dropped
    for (int i = 0; i < kBacklog + 8; ++i) {
        // Non-blocking sockets let connect() return at once even when the queue is full. With a
        // backlog of 8 this makes 16 attempts, and the descriptors stay open in m_fillers until
        // the destructor so that the queue stays full.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        m_fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::string LoopbackServer::address() const { return "127.0.0.1:" + std::to_string(m_port); }

void LoopbackServer::acceptLoop()
{
    while (!m_stopping) {
        if (m_paused) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // The 100 ms limit makes the loop look at m_stopping and m_paused again even when no
        // client comes.
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++m_connections;
        // The descriptor is listed before its thread starts, so the worker's later remove() finds
        // it.
        std::lock_guard guard(m_lock);
        m_open.push_back(fd);
        m_workers.emplace_back([this, fd] {
            // An exception that left the thread function would end the whole process; swallowing
            // it also lets the connection be closed below.
            try {
                m_handler(fd);
            } catch (...) {
            }
            // Removing and closing under one lock keeps the destructor from shutting down a
            // descriptor number that has already been reused.
            std::lock_guard g(m_lock);
            m_open.remove(fd);
            ::close(fd);
        });
    }
}

// Repeats send() because one call may take only part of the data. MSG_NOSIGNAL turns a closed peer
// into a false result instead of a SIGPIPE.
bool sendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Starts with the bytes left over in rest. On success head ends with the blank line and rest holds
// what came after it, often the start of a body for readBody(). On failure the bytes read so far
// are dropped.
bool readHead(int fd, std::string& head, std::string& rest)
{
    std::string data = std::move(rest);
    rest.clear();
    for (;;) {
        size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = data.substr(0, end + 4);
            rest = data.substr(end + 4);
            return true;
        }
        if (data.size() > 65536) {
            return false;
        }
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}

// Compares names without regard to case and returns the first match: for "Content-Length: 12" the
// colon is at 14, the length of the name, and the result is "12". A missing header and an empty
// one both give an empty string.
std::string headerValue(const std::string& head, const std::string& name)
{
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) {
            end = head.size();
        }
        std::string line = head.substr(at, end - at);
        at = end + 2;
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon == name.size() && ::strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
            size_t v = line.find_first_not_of(" \t", colon + 1);
            return v == std::string::npos ? std::string() : line.substr(v);
        }
    }
    return {};
}

// Counts the bytes already in have and asks for no more than is missing, so a following request
// stays in the socket.
bool readBody(int fd, std::string& have, size_t n)
{
    while (have.size() < n) {
        char buffer[8192];
        ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - have.size()), 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        have.append(buffer, static_cast<size_t>(r));
    }
    return true;
}

void noDelay(int fd)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace testbed::services
