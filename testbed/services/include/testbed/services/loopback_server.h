// A TCP server on 127.0.0.1 (a port of the system's choosing, or a given one) that runs a handler
// on a thread per connection; stopped (and its threads joined) by its destructor.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace testbed::services {

class LoopbackServer {
public:
    /// The handler gets the connected socket (a host file descriptor, closed after it returns).
    using Handler = std::function<void(int fd)>;

    /// port 0: one of the system's choosing. Throws std::runtime_error when the port is taken.
    explicit LoopbackServer(Handler handler, unsigned short port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return m_port; }
    /// "127.0.0.1:<port>"
    std::string address() const;
    /// Connections accepted so far.
    int connections() const { return m_connections.load(); }
    bool stopping() const { return m_stopping.load(); }
    /// Stops taking connections from the queue and fills the queue up with connections of its
    /// own, so that a new connection's SYN goes unanswered (as with an unreachable host).
    void saturate();

private:
    void acceptLoop();

    Handler m_handler;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_paused{false};
    std::list<int> m_fillers;
    std::atomic<int> m_connections{0};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::list<std::thread> m_workers;
    std::list<int> m_open;
};

// ---- small socket helpers for handlers ----------------------------------------------------------

/// Sends all bytes (false when the peer went away).
bool sendAll(int fd, const std::string& data);
/// Reads up to and including "\r\n\r\n" (false on end or error); `rest` keeps bytes after it.
bool readHead(int fd, std::string& head, std::string& rest);
/// The value of a header (name without regard to case), or empty.
std::string headerValue(const std::string& head, const std::string& name);
/// Reads exactly n bytes after `have` (appending to it). false on end or error.
bool readBody(int fd, std::string& have, size_t n);
/// Sets TCP_NODELAY on a socket.
void noDelay(int fd);

} // namespace testbed::services
