// Winsock in the Windows shape: error codes, the non-blocking connect, time-outs and resolving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// after the C library's headers, whose htons macro it replaces
#include "win/winsock.h"

namespace {

using Clock = std::chrono::steady_clock;

/// A listening loopback socket of the host (the peer of the sockets under test).
struct HostListener {
    int fd = -1;
    // Kept in host byte order: the constructor converts it from the address the kernel reports,
    // and loopback() turns it back into network order.
    unsigned short port = 0;
    // The port field stays 0 from the initialiser, so bind lets the kernel pick a free port and
    // getsockname reads back which one it was. With `listening` false the bind still holds the
    // port, so the number stays taken while the test connects to it.
    explicit HostListener(bool listening = true)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        if (listening) {
            ::listen(fd, 4);
        }
    }
    ~HostListener() { ::close(fd); }
    int accept() { return ::accept(fd, nullptr, nullptr); }
};

win::SOCKADDR_IN loopback(unsigned short port)
{
    win::SOCKADDR_IN a{};
    a.sin_family = win::AF_INET_WIN;
    a.sin_port = win::htons(port);
    // The host's htonl serves here because an IPv4 address is stored in network byte order in both
    // socket shapes.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/// A blocking Winsock socket connected to the listener, and the listener's side of it.
struct ConnectedPair {
    win::SOCKET s = win::INVALID_SOCKET;
    // A test that closes one of the two ends itself must set it back to -1 or INVALID_SOCKET, or
    // the destructor closes it a second time.
    int peer = -1;
    // One thread can connect and then accept, because the kernel completes the handshake through
    // the listener's backlog before accept is called. The checks are EXPECT_ ones since the
    // ASSERT_ macros return from the function, which a constructor does not allow.
    explicit ConnectedPair(HostListener& server)
    {
        s = win::socket(win::AF_INET_WIN, win::SOCK_STREAM_WIN, 0);
        win::SOCKADDR_IN a = loopback(server.port);
        EXPECT_EQ(win::connect(s, &a, sizeof a), 0);
        peer = server.accept();
        EXPECT_GE(peer, 0);
    }
    ~ConnectedPair()
    {
        if (peer >= 0) {
            ::close(peer);
        }
        if (s != win::INVALID_SOCKET) {
            win::closesocket(s);
        }
    }
};

int soError(win::SOCKET s)
{
    // Starts at -1 so that a call which leaves the value untouched cannot pass for "no error",
    // which is 0.
    int e = -1;
    int l = sizeof e;
    EXPECT_EQ(win::getsockopt(s, win::SOL_SOCKET_WIN, win::SO_ERROR_WIN, reinterpret_cast<char*>(&e), &l), 0);
    return e;
}

TEST(Winsock, ErrnoValuesBecomeWsaCodes)
{
    // Two pairs of errno values share one code: a pending connect (EINPROGRESS) is reported like
    // EAGAIN, and writing to a closed connection (EPIPE) like a reset.
    struct Case {
        int error;
        int wsa;
    } cases[] = {{0, 0},
                 {EAGAIN, win::WSAEWOULDBLOCK},
                 {EINPROGRESS, win::WSAEWOULDBLOCK},
                 {ECONNREFUSED, win::WSAECONNREFUSED},
                 {ETIMEDOUT, win::WSAETIMEDOUT},
                 {ECONNRESET, win::WSAECONNRESET},
                 {EPIPE, win::WSAECONNRESET},
                 {ENETUNREACH, win::WSAENETUNREACH},
                 {EHOSTUNREACH, win::WSAEHOSTUNREACH},
                 {EADDRINUSE, win::WSAEADDRINUSE},
                 {ENOTCONN, win::WSAENOTCONN},
                 {EBADF, win::WSAENOTSOCK}};
    for (const Case& c : cases) {
        EXPECT_EQ(win::wsaErrorFromErrno(c.error), c.wsa) << c.error;
    }
}

TEST(Winsock, NonBlockingConnectToAClosedPortFailsThroughSelectAndSoError)
{
    HostListener closed(false); // bound, not listening: connections are refused
    win::SOCKET s = win::socket(win::AF_INET_WIN, win::SOCK_STREAM_WIN, win::IPPROTO_TCP_WIN);
    ASSERT_NE(s, win::INVALID_SOCKET);
    win::ULONG on = 1;
    ASSERT_EQ(win::ioctlsocket(s, win::FIONBIO, &on), 0);
    win::SOCKADDR_IN a = loopback(closed.port);
    int rc = win::connect(s, &a, sizeof a);
    // A refusal over loopback may be known at once or a moment later, so both courses are accepted
    // and must end in the same code.
    if (rc == win::SOCKET_ERROR && win::WSAGetLastError() == win::WSAEWOULDBLOCK) {
        // The way the clients wait: for writability only. The failure must show up there.
        win::fd_set w;
        win::FdZero(&w);
        win::FdSet(s, &w);
        win::TIMEVAL tv{2, 0};
        // Winsock ignores the first argument, hence the 0; the result counts the ready sockets,
        // here the one in `w`.
        ASSERT_EQ(win::select(0, nullptr, &w, nullptr, &tv), 1);
        EXPECT_TRUE(win::FdIsSet(s, &w));
        EXPECT_EQ(soError(s), win::WSAECONNREFUSED);
    } else {
        ASSERT_EQ(rc, win::SOCKET_ERROR);
        EXPECT_EQ(win::WSAGetLastError(), win::WSAECONNREFUSED);
    }
    EXPECT_EQ(win::closesocket(s), 0);
}

TEST(Winsock, NonBlockingConnectReportsWouldBlockThenSucceeds)
{
    HostListener server;
    win::SOCKET s = win::socket(win::AF_INET_WIN, win::SOCK_STREAM_WIN, 0);
    win::ULONG on = 1;
    ASSERT_EQ(win::ioctlsocket(s, win::FIONBIO, &on), 0);
    win::SOCKADDR_IN a = loopback(server.port);
    int rc = win::connect(s, &a, sizeof a);
    // An immediate success is fine as well; otherwise the connect must be pending and become
    // writable within two seconds.
    if (rc != 0) {
        ASSERT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
        win::fd_set w;
        win::FdZero(&w);
        win::FdSet(s, &w);
        win::TIMEVAL tv{2, 0};
        ASSERT_EQ(win::select(0, nullptr, &w, nullptr, &tv), 1);
    }
    // Writability alone does not prove a connection, since a refused one becomes writable too; the
    // zero error tells them apart.
    EXPECT_EQ(soError(s), 0);
    // a read on the idle non-blocking socket would block
    char c;
    EXPECT_EQ(win::recv(s, &c, 1, 0), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEWOULDBLOCK);
    win::closesocket(s);
}

TEST(Winsock, BlockingReceiveEndsAtItsMillisecondTimeoutWithWsaeTimedOut)
{
    HostListener server;
    ConnectedPair pair(server);
    win::SOCKET s = pair.s;
    win::DWORD ms = 300;
    // Winsock takes this time-out as a DWORD of milliseconds where the host's sockets take a
    // timeval, so reading 300 back below checks the conversion in both directions.
    ASSERT_EQ(win::setsockopt(s, win::SOL_SOCKET_WIN, win::SO_RCVTIMEO_WIN, reinterpret_cast<char*>(&ms), sizeof ms),
              0);
    win::DWORD back = 0;
    int length = sizeof back;
    ASSERT_EQ(win::getsockopt(s, win::SOL_SOCKET_WIN, win::SO_RCVTIMEO_WIN, reinterpret_cast<char*>(&back), &length),
              0);
    EXPECT_EQ(back, 300u);
    auto start = Clock::now();
    char buffer[8];
    EXPECT_EQ(win::recv(s, buffer, sizeof buffer, 0), win::SOCKET_ERROR);
    // The host reports an expired receive time-out as EAGAIN, which the errno table turns into
    // WSAEWOULDBLOCK; a blocking socket therefore needs its own answer here.
    EXPECT_EQ(win::WSAGetLastError(), win::WSAETIMEDOUT);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The lower bound leaves 50 ms for timer inaccuracy; the upper one would catch 300 being taken
    // as seconds.
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 3000);
}

TEST(Winsock, ZeroLingerResetsThePeerAndSelectTimesOut)
{
    HostListener server;
    ConnectedPair pair(server);
    win::SOCKET s = pair.s;

    win::fd_set r;
    win::FdZero(&r);
    win::FdSet(s, &r);
    // 100000 microseconds, a tenth of a second; nothing was sent, so the wait runs out and the set
    // must come back empty.
    win::TIMEVAL tv{0, 100000};
    EXPECT_EQ(win::select(0, &r, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(r.fd_count, 0u);

    // Lingering on with a time of zero makes the close send a reset instead of an orderly end, so
    // the peer's recv gives -1 with ECONNRESET and not 0.
    win::LINGER l{1, 0};
    ASSERT_EQ(win::setsockopt(s, win::SOL_SOCKET_WIN, win::SO_LINGER_WIN, reinterpret_cast<char*>(&l), sizeof l), 0);
    win::closesocket(s);
    pair.s = win::INVALID_SOCKET;
    char c;
    errno = 0;
    EXPECT_EQ(::recv(pair.peer, &c, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(Winsock, SendToAResetPeerFailsWithoutSignal)
{
    HostListener server;
    ConnectedPair pair(server);
    win::SOCKET s = pair.s;
    // This is the host's own linger structure, as the reset now comes from the host's side.
    linger l{1, 0};
    ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(pair.peer);
    pair.peer = -1;
    // Gives the reset time to reach the socket under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int rc = 0;
    // A send may still be accepted before the reset is noticed, so up to five are tried. An
    // unhandled SIGPIPE would end the whole test program, so getting past this loop is part of the
    // check.
    for (int i = 0; i < 5 && rc != win::SOCKET_ERROR; ++i) {
        rc = win::send(s, "x", 1, 0);
    }
    EXPECT_EQ(rc, win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAECONNRESET);
}

TEST(Winsock, ResolvingGivesWindowsCodes)
{
    win::HOSTENT* h = win::gethostbyname("127.0.0.1");
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    win::IN_ADDR first;
    std::memcpy(&first, h->h_addr_list[0], 4);
    EXPECT_STREQ(win::inet_ntoa(first), "127.0.0.1");

    // The ending ".invalid" is reserved and is not given to real hosts, so the lookup has to fail.
    EXPECT_EQ(win::gethostbyname("no-such-host.invalid"), nullptr);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAHOST_NOT_FOUND);

    win::ADDRINFOA hints{};
    hints.ai_family = 17; // AF_NETBIOS: no family of ours
    win::ADDRINFOA* result = nullptr;
    // getaddrinfo returns its error code directly, whereas gethostbyname above leaves it in the
    // last error.
    EXPECT_EQ(win::getaddrinfo("localhost", "80", &hints, &result), win::WSAEAFNOSUPPORT);
    hints.ai_family = win::AF_INET_WIN;
    ASSERT_EQ(win::getaddrinfo("127.0.0.1", "8080", &hints, &result), 0);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->ai_family, win::AF_INET_WIN);
    EXPECT_EQ(win::ntohs(reinterpret_cast<win::SOCKADDR_IN*>(result->ai_addr)->sin_port), 8080);
    win::freeaddrinfo(result);
    // Both families: an IPv6 address comes back as one, asked for by its family or for any.
    for (int family : {win::AF_INET6_WIN, win::AF_UNSPEC_WIN}) {
        SCOPED_TRACE(family);
        hints.ai_family = family;
        ASSERT_EQ(win::getaddrinfo("2001:db8::7", "443", &hints, &result), 0);
        ASSERT_NE(result, nullptr);
        ASSERT_EQ(result->ai_family, win::AF_INET6_WIN);
        ASSERT_EQ(result->ai_addrlen, sizeof(win::SOCKADDR_IN6));
        const auto* six = reinterpret_cast<const win::SOCKADDR_IN6*>(result->ai_addr);
        EXPECT_EQ(six->sin6_family, win::AF_INET6_WIN);
        EXPECT_EQ(win::ntohs(six->sin6_port), 443);
        // The first and last bytes of 2001:db8::7 show that the address arrives in network order
        // and in full length.
        EXPECT_EQ(six->sin6_addr.u.Byte[0], 0x20);
        EXPECT_EQ(six->sin6_addr.u.Byte[15], 0x07);
        win::freeaddrinfo(result);
    }
    hints.ai_family = win::AF_INET_WIN;
    EXPECT_EQ(win::getaddrinfo("no-such-host.invalid", "80", &hints, &result), win::WSAHOST_NOT_FOUND);
}

TEST(Winsock, StartupVersions)
{
    win::WSADATA data;
    // Version 1.0 is refused and 1.1 accepted; the cleanup at the end balances the one successful
    // start.
    EXPECT_EQ(win::WSAStartup(win::MAKEWORD(1, 0), &data), win::WSAVERNOTSUPPORTED);
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(data.wVersion, win::MAKEWORD(1, 1));
    EXPECT_EQ(win::WSACleanup(), 0);
}

} // namespace
