/*
 * Opens real loopback connections and checks that the TCP tables list them with the right state,
 * ports and owner, and that a connection's two ends are enough to tell whether its socket belongs
 * to the current user. LoopbackPair supplies the sockets, endpointOf turns a descriptor into the
 * form the ownership query takes, and readTable performs the ask-for-size-then-fetch sequence.
 * Rows are matched by the ports of the pair, since other connections on the machine appear in the
 * same tables. The final test feeds handwritten kernel table text to the parser, for states that
 * live sockets pass through too briefly to catch.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win/iphlpapi.h"
#include "tcp_rows.h"

using namespace win;

namespace {

// A listening socket on loopback, one client connected to it and the accepted end.
struct LoopbackPair {
    // -1 marks a descriptor that was not opened, so the destructor can clean up after a
    // constructor that returned early.
    int listener = -1, client = -1, server = -1;
    std::uint16_t listenPort = 0, clientPort = 0; // host order
    // Stays false unless every step up to the accept succeeded. Tests assert on it for IPv4 and
    // treat IPv6 as optional.
    bool ok = false;

    explicit LoopbackPair(int family)
    {
        // Zeroed, so the port passed to bind is 0 and the kernel picks a free one.
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        }
        listener = socket(family, SOCK_STREAM, 0);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listener, 4) != 0)
            return;
        socklen_t l = len;
        // Writes the chosen port back into ss, which is then the address the client connects to.
        getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &l);
        client = socket(family, SOCK_STREAM, 0);
        // Works in a single thread because the kernel completes the connection into the listener's
        // backlog; accept merely collects it afterwards.
        if (connect(client, reinterpret_cast<sockaddr*>(&ss), len) != 0)
            return;
        server = accept(listener, nullptr, nullptr);
        listenPort = portOf(listener, true);
        clientPort = portOf(client, true);
        ok = server >= 0;
    }
    ~LoopbackPair()
    {
        for (int fd : {listener, client, server})
            if (fd >= 0)
                close(fd);
    }
    // Returns the port in host order, of the socket's own end or of its peer.
    static std::uint16_t portOf(int fd, bool local)
    {
        sockaddr_storage ss{};
        socklen_t l = sizeof ss;
        local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l) : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &l);
        return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    }
};

/// One end of a socket as the table names it.
TcpEndpoint endpointOf(int fd, bool local)
{
    // With local false this describes the peer, so one descriptor can name both ends of its
    // connection.
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l) : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &l);
    TcpEndpoint e;
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<sockaddr_in&>(ss);
        e.family = WIN_AF_INET;
        // The address is copied as it stands, in network order, while the port is converted to
        // host order. Table rows differ: they keep their ports in network order too.
        std::memcpy(e.address, &a.sin_addr, 4);
        e.port = ntohs(a.sin_port);
    } else {
        const auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        e.family = WIN_AF_INET6;
        std::memcpy(e.address, &a.sin6_addr, 16);
        e.port = ntohs(a.sin6_port);
    }
    return e;
}

// Table only sizes the spare room, so callers may name a row or a table type. The result is raw
// bytes, which the caller must cast to the table that matches cls.
template <class Table>
std::vector<BYTE> readTable(ULONG family, TCP_TABLE_CLASS cls, BOOL order = TRUE)
{
    ULONG size = 0;
    // With no buffer the call has to fail and store the required size.
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, order, family, cls, 0), ERROR_INSUFFICIENT_BUFFER);
    // The table can grow between the two calls, and without slack the second could fail for lack
    // of room. The enlarged size is also what that call is told as its capacity.
    size += 64 * sizeof(Table); // room for connections opened meanwhile
    std::vector<BYTE> buffer(size);
    EXPECT_EQ(GetExtendedTcpTable(buffer.data(), &size, order, family, cls, 0), NO_ERROR);
    return buffer;
}

} // namespace

TEST(TcpTable, Ipv4LoopbackListenerAndConnectionAppearWithStatesPortsAndOwner)
{
    LoopbackPair pair(AF_INET);
    ASSERT_TRUE(pair.ok);
    // Kept in network order, the form in which the rows hold their addresses.
    const DWORD loop = htonl(INADDR_LOOPBACK);

    auto buffer = readTable<MIB_TCPTABLE_OWNER_PID>(WIN_AF_INET, TCP_TABLE_OWNER_PID_ALL);
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    bool listening = false, clientSide = false, serverSide = false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& r = table->table[i];
        // The port occupies the low 16 bits of a 32-bit field, in network order, so it is narrowed
        // before the swap. On a little-endian machine port 8080 (0x1F90) reads as 0x901F, and
        // ntohs restores it.
        const auto lp = ntohs(static_cast<std::uint16_t>(r.dwLocalPort));
        const auto rp = ntohs(static_cast<std::uint16_t>(r.dwRemotePort));
        // A listener has no peer, so its remote address and port must both be zero.
        if (r.dwState == MIB_TCP_STATE_LISTEN && lp == pair.listenPort) {
            listening = r.dwLocalAddr == loop && r.dwRemoteAddr == 0 && rp == 0;
            EXPECT_EQ(r.dwOwningPid, static_cast<DWORD>(getpid()));
        }
        // Both ends live on this machine, so one connection yields two rows: this one, and its
        // mirror with the ports exchanged, checked next.
        if (r.dwState == MIB_TCP_STATE_ESTAB && lp == pair.clientPort && rp == pair.listenPort)
            clientSide = r.dwLocalAddr == loop && r.dwRemoteAddr == loop && r.dwOwningPid == DWORD(getpid());
        if (r.dwState == MIB_TCP_STATE_ESTAB && lp == pair.listenPort && rp == pair.clientPort)
            serverSide = r.dwRemoteAddr == loop;
        if (i > 0) { // sorted by local address, then local port
            const auto& p = table->table[i - 1];
            // Converted to host order first, because network-order words on a little-endian
            // machine would sort by the last byte of the address. Equal neighbours are allowed: a
            // listener and the connections accepted from it share local address and port.
            EXPECT_LE(std::make_pair(ntohl(p.dwLocalAddr), ntohs(std::uint16_t(p.dwLocalPort))),
                      std::make_pair(ntohl(r.dwLocalAddr), ntohs(std::uint16_t(r.dwLocalPort))));
        }
    }
    EXPECT_TRUE(listening);
    EXPECT_TRUE(clientSide);
    EXPECT_TRUE(serverSide);

    // The listener class holds only listening rows, the connections class none.
    auto listeners = readTable<MIB_TCPROW>(WIN_AF_INET, TCP_TABLE_BASIC_LISTENER);
    auto connections = readTable<MIB_TCPROW>(WIN_AF_INET, TCP_TABLE_BASIC_CONNECTIONS);
    const auto* lt = reinterpret_cast<const MIB_TCPTABLE*>(listeners.data());
    const auto* ct = reinterpret_cast<const MIB_TCPTABLE*>(connections.data());
    bool sawListener = false, sawClient = false;
    for (DWORD i = 0; i < lt->dwNumEntries; ++i) {
        EXPECT_EQ(lt->table[i].dwState, DWORD(MIB_TCP_STATE_LISTEN));
        // Accumulated with |= because the listener may be any one of the rows; the state, in
        // contrast, is checked on each.
        sawListener |= ntohs(std::uint16_t(lt->table[i].dwLocalPort)) == pair.listenPort;
    }
    for (DWORD i = 0; i < ct->dwNumEntries; ++i) {
        EXPECT_NE(ct->table[i].dwState, DWORD(MIB_TCP_STATE_LISTEN));
        sawClient |= ntohs(std::uint16_t(ct->table[i].dwLocalPort)) == pair.clientPort;
    }
    EXPECT_TRUE(sawListener);
    EXPECT_TRUE(sawClient);

    // GetTcpTable is the basic IPv4 table.
    ULONG size = 0;
    ASSERT_EQ(GetTcpTable(nullptr, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> basic(size + 64 * sizeof(MIB_TCPROW));
    // Raised to the real capacity, since the first call left the bare required size in it.
    size = ULONG(basic.size());
    ASSERT_EQ(GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(basic.data()), &size, TRUE), NO_ERROR);
    // At least the listener, the client end and the accepted end of the pair.
    EXPECT_GE(reinterpret_cast<MIB_TCPTABLE*>(basic.data())->dwNumEntries, 3u);
}

TEST(TcpTable, Ipv6LoopbackConnectionAppears)
{
    LoopbackPair pair(AF_INET6);
    // A machine may have no IPv6 loopback, which says nothing about the table, so the test is
    // skipped and not failed.
    if (!pair.ok)
        GTEST_SKIP() << "no IPv6 loopback";
    auto buffer = readTable<MIB_TCP6ROW_OWNER_PID>(WIN_AF_INET6, TCP_TABLE_OWNER_PID_ALL);
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    bool listening = false, connected = false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& r = table->table[i];
        const auto lp = ntohs(static_cast<std::uint16_t>(r.dwLocalPort));
        const auto rp = ntohs(static_cast<std::uint16_t>(r.dwRemotePort));
        // The address is a plain array of 16 bytes in network order, so it can be compared without
        // any conversion.
        const bool localLoop = std::memcmp(r.ucLocalAddr, &in6addr_loopback, 16) == 0;
        listening |= r.dwState == MIB_TCP_STATE_LISTEN && lp == pair.listenPort && localLoop;
        connected |= r.dwState == MIB_TCP_STATE_ESTAB && lp == pair.clientPort && rp == pair.listenPort && localLoop &&
                     std::memcmp(r.ucRemoteAddr, &in6addr_loopback, 16) == 0 && r.dwOwningPid == DWORD(getpid());
    }
    EXPECT_TRUE(listening);
    EXPECT_TRUE(connected);
}

TEST(TcpTable, SizesAndArguments)
{
    ULONG size = 0;
    ASSERT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, WIN_AF_INET, TCP_TABLE_BASIC_ALL, 0), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GE(size, sizeof(MIB_TCPTABLE));
    std::vector<BYTE> tooSmall(sizeof(DWORD));
    // Four bytes could hold the row count but no table. The call must refuse them and replace the
    // 4 with the size it needs.
    ULONG small = ULONG(tooSmall.size());
    EXPECT_EQ(GetExtendedTcpTable(tooSmall.data(), &small, FALSE, WIN_AF_INET, TCP_TABLE_BASIC_ALL, 0),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GE(small, sizeof(MIB_TCPTABLE));

    // cls is an int so that 9 can be listed and cast to the enum at the call. A class that exists
    // but is not provided gets ERROR_NOT_SUPPORTED, which keeps it apart from invalid arguments.
    struct Case {
        ULONG family;
        int cls;
        ULONG reserved;
        ULONG expected;
    } cases[] = {
        {WIN_AF_UNSPEC, TCP_TABLE_BASIC_ALL, 0, ERROR_INVALID_PARAMETER},
        {WIN_AF_INET, TCP_TABLE_BASIC_ALL, 1, ERROR_INVALID_PARAMETER},
        {WIN_AF_INET, 9, 0, ERROR_INVALID_PARAMETER},
        {WIN_AF_INET, TCP_TABLE_OWNER_MODULE_ALL, 0, ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        // A null buffer with size 0 would earn valid arguments ERROR_INSUFFICIENT_BUFFER, so these
        // results also show that the arguments are judged before the size.
        ULONG s = 0;
        EXPECT_EQ(GetExtendedTcpTable(nullptr, &s, FALSE, c.family, TCP_TABLE_CLASS(c.cls), c.reserved), c.expected)
            << c.family << "/" << c.cls;
    }
    // Without a size pointer there is nowhere to report the required size, so this is an invalid
    // argument and not a short buffer.
    EXPECT_EQ(GetExtendedTcpTable(nullptr, nullptr, FALSE, WIN_AF_INET, TCP_TABLE_BASIC_ALL, 0), ERROR_INVALID_PARAMETER);
}

TEST(TcpSocketUser, OwnSocketsAreKnownByTheirEndsInEitherTable)
{
    LoopbackPair v4(AF_INET), v6(AF_INET6);
    ASSERT_TRUE(v4.ok);
    // A dual-stack socket reaching the IPv4 listener through an IPv4-mapped address: its row is
    // in the IPv6 table, while the server sees an IPv4 peer.
    int mapped = socket(AF_INET6, SOCK_STREAM, 0);
    // Set explicitly because the system default may restrict IPv6 sockets to IPv6, and the mapped
    // connect below would then fail.
    int off = 0;
    setsockopt(mapped, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(v4.listenPort);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    ASSERT_EQ(connect(mapped, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The pair's own client was accepted in its constructor, so the next connection in the queue
    // is the mapped one.
    int mappedServer = accept(v4.listener, nullptr, nullptr);
    ASSERT_GE(mappedServer, 0);

    TcpEndpoint bogusFamily = endpointOf(v4.client, true);
    bogusFamily.family = 7;
    TcpEndpoint otherPort = endpointOf(v4.client, true);
    // Flipping the lowest bit gives a port that is certain to differ, for example 40001 becomes
    // 40000, while the rest of the endpoint stays real.
    otherPort.port = static_cast<USHORT>(otherPort.port ^ 1);
    // local is the end whose owner is in question and remote is its peer. Naming the client's end
    // from the server's descriptor works because both sockets are on this machine and belong to
    // this user.
    struct Case {
        const char* name;
        TcpEndpoint local, remote;
        BOOL expected;
    } cases[] = {
        {"client end", endpointOf(v4.client, true), endpointOf(v4.client, false), TRUE},
        {"accepted end", endpointOf(v4.server, true), endpointOf(v4.server, false), TRUE},
        {"peer named from the server's side", endpointOf(v4.server, false), endpointOf(v4.server, true), TRUE},
        {"mapped client seen as IPv4", endpointOf(mappedServer, false), endpointOf(mappedServer, true), TRUE},
        {"no such connection", otherPort, endpointOf(v4.client, false), FALSE},
        {"ends swapped onto nothing", endpointOf(v4.client, false), endpointOf(v4.client, false), FALSE},
        {"unknown family", bogusFamily, endpointOf(v4.client, false), FALSE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tcpSocketOfCurrentUser(c.local, c.remote), c.expected) << c.name;
    // Repeats the view from the server's side for a pure IPv6 connection, where there is one.
    if (v6.ok)
        EXPECT_TRUE(tcpSocketOfCurrentUser(endpointOf(v6.server, false), endpointOf(v6.server, true)));
    close(mapped);
    close(mappedServer);
}

TEST(TcpSocketUser, AnotherUsersSocketIsNotOurs)
{
    // Only root can switch the child process to a different user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    constexpr uid_t kNobody = 65534;
    LoopbackPair pair(AF_INET);
    ASSERT_TRUE(pair.ok);
    // One pipe per direction: the child reports its result on the first, then blocks on the second
    // until the parent has finished looking.
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The neighbour: an unprivileged user connecting to our listener.
        char result = 'x';
        // Groups are dropped before the user, since after setuid the process no longer has the
        // right to change them. The result stays 'x' if this fails, and becomes 'c' or 'f' for a
        // connection made or refused.
        if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(pair.listenPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            result = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 'c' : 'f';
        }
        (void)!write(toParent[1], &result, 1);
        (void)!read(toChild[0], &result, 1); // holds the connection until the parent has looked
        // Leaves without running destructors or the rest of the test program, which belong to the
        // parent.
        _exit(0);
    }
    char result = 0;
    // Blocks until the child has tried to connect, so the connection is already queued when accept
    // runs.
    ASSERT_EQ(read(toParent[0], &result, 1), 1);
    ASSERT_EQ(result, 'c');
    int server = accept(pair.listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    // The neighbour's end is his; the end accepted here is ours.
    EXPECT_FALSE(tcpSocketOfCurrentUser(endpointOf(server, false), endpointOf(server, true)));
    // The same connection with the ends exchanged gives the opposite answer: ownership follows the
    // local end, not the connection as a whole.
    EXPECT_TRUE(tcpSocketOfCurrentUser(endpointOf(server, true), endpointOf(server, false)));
    (void)!write(toChild[1], "q", 1);
    int status = 0;
    // Comes after the byte that releases the child; waiting first would leave each process blocked
    // on the other.
    waitpid(pid, &status, 0);
    close(server);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}

TEST(TcpSocketUser, OnlyRowsWithALiveSocketBelongToTheirUser)
{
    // 127.0.0.1:8080 (the server) and 127.0.0.1:50000 (its client), as the kernel prints them:
    // a native-order word per address, the port in hex.
    TcpEndpoint server, client;
    for (TcpEndpoint* e : {&server, &client}) {
        const std::uint32_t loop = htonl(INADDR_LOOPBACK);
        // The address goes in as network-order bytes, the same form endpointOf produces for a live
        // socket.
        std::memcpy(e->address, &loop, 4);
    }
    server.port = 8080;
    client.port = 50000;
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Fills in the fields that vary between cases and keeps the others fixed. An inode of 0 is how
    // the kernel lists a connection that no longer has a socket.
    auto row = [](const char* local, const char* remote, const char* state, unsigned uid, unsigned long inode) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "   0: %s %s %s 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 0000000000000000 20 4 "
                      "30 10 -1\n",
                      local, remote, state, uid, inode);
        return std::string(line);
    };
    // The bytes 7F 00 00 01 read as a little-endian word print as 0100007F. The port is plain hex:
    // C350 is 50000 and, below, 1F90 is 8080.
    const char* clientEnd = "0100007F:C350";
    const char* serverEnd = "0100007F:1F90";
    // An IPv6 address is printed as four such words. In the mapped form the first two are zero,
    // the third has the bytes 00 00 FF FF and so prints as FFFF0000, and the last is the IPv4
    // address.
    const char* mappedClient = "0000000000000000FFFF00000100007F:C350";
    const char* mappedServer = "0000000000000000FFFF00000100007F:1F90";
    // uid is the user being asked about, while the owner is the uid inside rows. Several cases ask
    // about user 0 on purpose: a row without a socket also says 0, so matching the number alone
    // would wrongly give it to root. The case with two rows for the same ends needs the search to
    // go on past the first, and the cut row ends before its uid field, so it must count for
    // nobody.
    struct Case {
        const char* name;
        std::string rows;
        bool v6;
        unsigned uid; // whose the question is
        bool expected;
    } const cases[] = {
        {"established, the user's own", row(clientEnd, serverEnd, "01", 1000, 4242), false, 1000, true},
        {"established, another user's", row(clientEnd, serverEnd, "01", 1000, 4242), false, 0, false},
        {"root's live socket", row(clientEnd, serverEnd, "01", 0, 4242), false, 0, true},
        // A client that sent its request and closed at once: the kernel keeps finishing the
        // connection without a socket, listed with user 0 whoever made it.
        {"FIN_WAIT1 without a socket", row(clientEnd, serverEnd, "04", 0, 0), false, 0, false},
        {"FIN_WAIT2 without a socket", row(clientEnd, serverEnd, "05", 0, 0), false, 0, false},
        {"CLOSING without a socket", row(clientEnd, serverEnd, "0B", 0, 0), false, 0, false},
        {"LAST_ACK without a socket", row(clientEnd, serverEnd, "09", 0, 0), false, 0, false},
        {"FIN_WAIT2 of a half-closed live socket", row(clientEnd, serverEnd, "05", 0, 4242), false, 0, true},
        {"TIME_WAIT", row(clientEnd, serverEnd, "06", 0, 4242), false, 0, false},
        {"a listener on the client's port", row(clientEnd, "00000000:0000", "0A", 0, 4242), false, 0, false},
        {"ends the other way round", row(serverEnd, clientEnd, "01", 0, 4242), false, 0, false},
        {"IPv4-mapped row of the IPv6 table", row(mappedClient, mappedServer, "01", 0, 4242), true, 0, true},
        {"IPv4-mapped remains without a socket", row(mappedClient, mappedServer, "05", 0, 0), true, 0, false},
        {"remains before the live socket", row(clientEnd, serverEnd, "05", 0, 0) + row(clientEnd, serverEnd, "01", 7, 99),
         false, 7, true},
        {"a cut row", "   0: 0100007F:C350 0100007F:1F90 01 00000000:00000000\n", false, 0, false},
    };
    // The client is passed as the local end, so a row that lists the server first describes the
    // other socket and must not match.
    for (const auto& c : cases)
        EXPECT_EQ(detail::tcpTextHoldsSocketOf(header + c.rows, c.v6, client, server, c.uid), c.expected) << c.name;
}
