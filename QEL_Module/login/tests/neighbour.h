// Another local program acting against the login's redirect port: a child process that, as
// another user ("nobody", when the tests run as root) or as the same user, squats the port on
// ::1, sends requests or trickles one, and tells what it saw, one line at a time, through a pipe.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace logintest {

class Neighbour {
public:
    enum class Act {
        Squat6,  // bind [::1]:port and listen; report "bound" or "refused", then what one client sent
        Request, // connect to 127.0.0.1:port, send the request; report the answer's status line or "none"
        Trickle, // connect, then send one byte every 2 s; report "cut" once the server drops it
        Idle,    // connect and send nothing; report "closed" once the server drops it
        Hurl,    // kHurls times: connect, send the request and close at once, before any answer;
                 // report "sent <n>" with the number of requests sent whole
    };
    static constexpr int kHurls = 8;
    static constexpr uid_t kNobody = 65534;

    /// Whether a second user can be played here (the tests run as root in CI).
    static bool otherUserPossible() { return ::geteuid() == 0; }

    Neighbour(Act act, unsigned short port, bool otherUser, std::string request = {})
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Nothing of the test process but the pipe: no listening socket of the login lives on here.
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != fds[1])
                    ::close(fd);
            m_out = fds[1];
            if (otherUser && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                say("no-drop");
                ::_exit(1);
            }
            run(act, port, request);
            ::_exit(0);
        }
        ::close(fds[1]);
        m_in = fds[0];
    }
    ~Neighbour()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0)
            ::close(m_in);
    }
    Neighbour(const Neighbour&) = delete;
    Neighbour& operator=(const Neighbour&) = delete;

    /// The next line the neighbour reports; "eof" when it ended without one (a minute at most).
    std::string line()
    {
        std::string out;
        for (;;) {
            pollfd p{m_in, POLLIN, 0};
            if (m_in < 0 || ::poll(&p, 1, 60000) <= 0)
                return out.empty() ? "eof" : out;
            char c = 0;
            if (::read(m_in, &c, 1) != 1)
                return out.empty() ? "eof" : out;
            if (c == '\n')
                return out;
            out += c;
        }
    }

private:
    void say(const std::string& text)
    {
        std::string l = text + "\n";
        (void)!::write(m_out, l.data(), l.size());
    }

    static int connectTo(unsigned short port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    /// The first line that arrives on the connection within the time, or "none".
    static std::string firstLine(int fd, int timeoutMs)
    {
        std::string got;
        char buf[1024];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            if (got.find("\r\n") != std::string::npos)
                break;
        }
        got = got.substr(0, got.find("\r\n"));
        return got.empty() ? "none" : got;
    }

    void run(Act act, unsigned short port, const std::string& request)
    {
        ::signal(SIGPIPE, SIG_IGN);
        if (act == Act::Squat6) {
            int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            int only = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
                say("refused");
                return;
            }
            say("bound");
            int conn = ::accept(fd, nullptr, nullptr); // held until the test ends it
            say("got " + (conn < 0 ? std::string("none") : firstLine(conn, 10000)));
            return;
        }
        if (act == Act::Hurl) {
            // Each connection's socket is gone before the server looks at it: what is left of it
            // is a connection the kernel finishes on its own.
            int sent = 0;
            for (int i = 0; i < kHurls; ++i) {
                int fd = connectTo(port);
                if (fd < 0)
                    continue;
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
                    ++sent;
                ::close(fd);
            }
            say("sent " + std::to_string(sent));
            return;
        }
        int fd = connectTo(port);
        if (fd < 0) {
            say("no-connect");
            return;
        }
        if (act == Act::Request) {
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            say("answer " + firstLine(fd, 20000));
        } else if (act == Act::Idle) {
            say("connected");
            say(firstLine(fd, 120000) == "none" ? "closed" : "answered");
        } else {
            say("connected");
            const std::string head = "GET /callback?state=x HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
            for (size_t i = 0;; ++i) {
                char c = i < head.size() ? head[i] : 'a';
                if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                    break;
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 2000) > 0) { // an answer or the server's close
                    char b;
                    if (::recv(fd, &b, 1, MSG_PEEK) <= 0)
                        break;
                }
            }
            say("cut");
        }
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
};

} // namespace logintest
