#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "win/iphlpapi.h"

using namespace win;

namespace {

// A listening socket on loopback, one client connected to it and the accepted end.
struct LoopbackPair {
    int listener = -1, client = -1, server = -1;
    std::uint16_t listenPort = 0, clientPort = 0; // host order
    bool ok = false;

    explicit LoopbackPair(int family)
    {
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
        getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &l);
        client = socket(family, SOCK_STREAM, 0);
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
    static std::uint16_t portOf(int fd, bool local)
    {
        sockaddr_storage ss{};
        socklen_t l = sizeof ss;
        local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l) : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &l);
        return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    }
};

template <class Table>
std::vector<BYTE> readTable(ULONG family, TCP_TABLE_CLASS cls, BOOL order = TRUE)
{
    ULONG size = 0;
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, order, family, cls, 0), ERROR_INSUFFICIENT_BUFFER);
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
    const DWORD loop = htonl(INADDR_LOOPBACK);

    auto buffer = readTable<MIB_TCPTABLE_OWNER_PID>(WIN_AF_INET, TCP_TABLE_OWNER_PID_ALL);
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    bool listening = false, clientSide = false, serverSide = false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& r = table->table[i];
        const auto lp = ntohs(static_cast<std::uint16_t>(r.dwLocalPort));
        const auto rp = ntohs(static_cast<std::uint16_t>(r.dwRemotePort));
        if (r.dwState == MIB_TCP_STATE_LISTEN && lp == pair.listenPort) {
            listening = r.dwLocalAddr == loop && r.dwRemoteAddr == 0 && rp == 0;
            EXPECT_EQ(r.dwOwningPid, static_cast<DWORD>(getpid()));
        }
        if (r.dwState == MIB_TCP_STATE_ESTAB && lp == pair.clientPort && rp == pair.listenPort)
            clientSide = r.dwLocalAddr == loop && r.dwRemoteAddr == loop && r.dwOwningPid == DWORD(getpid());
        if (r.dwState == MIB_TCP_STATE_ESTAB && lp == pair.listenPort && rp == pair.clientPort)
            serverSide = r.dwRemoteAddr == loop;
        if (i > 0) { // sorted by local address, then local port
            const auto& p = table->table[i - 1];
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
    size = ULONG(basic.size());
    ASSERT_EQ(GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(basic.data()), &size, TRUE), NO_ERROR);
    EXPECT_GE(reinterpret_cast<MIB_TCPTABLE*>(basic.data())->dwNumEntries, 3u);
}

TEST(TcpTable, Ipv6LoopbackConnectionAppears)
{
    LoopbackPair pair(AF_INET6);
    if (!pair.ok)
        GTEST_SKIP() << "no IPv6 loopback";
    auto buffer = readTable<MIB_TCP6ROW_OWNER_PID>(WIN_AF_INET6, TCP_TABLE_OWNER_PID_ALL);
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    bool listening = false, connected = false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& r = table->table[i];
        const auto lp = ntohs(static_cast<std::uint16_t>(r.dwLocalPort));
        const auto rp = ntohs(static_cast<std::uint16_t>(r.dwRemotePort));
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
    ULONG small = ULONG(tooSmall.size());
    EXPECT_EQ(GetExtendedTcpTable(tooSmall.data(), &small, FALSE, WIN_AF_INET, TCP_TABLE_BASIC_ALL, 0),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GE(small, sizeof(MIB_TCPTABLE));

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
        ULONG s = 0;
        EXPECT_EQ(GetExtendedTcpTable(nullptr, &s, FALSE, c.family, TCP_TABLE_CLASS(c.cls), c.reserved), c.expected)
            << c.family << "/" << c.cls;
    }
    EXPECT_EQ(GetExtendedTcpTable(nullptr, nullptr, FALSE, WIN_AF_INET, TCP_TABLE_BASIC_ALL, 0), ERROR_INVALID_PARAMETER);
}
