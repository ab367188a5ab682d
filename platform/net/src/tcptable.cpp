// TCP connection tables of IP Helper, read from /proc/net/tcp and /proc/net/tcp6.
#include "win/iphlpapi.h"
#include "tcp_rows.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>

namespace win {

namespace {

// Reads the kernel's TCP tables and turns each line into a TcpEntry, which then serves two kinds
// of question. For the table calls, readProc and parseRows produce the rows, GetExtendedTcpTable
// filters, sorts and labels them, and writeTable copies them into the caller's buffer in the
// layout asked for. For the ownership calls, liveSocketUser searches the same rows for one
// connection and returns the user listed there. Nothing is cached: each query parses its text
// afresh, so two calls in a row may see different rows. Addresses stay in network byte order
// throughout, while ports stay in host order until a table is written.
struct TcpEntry {
    DWORD state = 0;
    std::array<BYTE, 16> local{};
    std::array<BYTE, 16> remote{};
    DWORD localPort = 0; // host order while sorting
    DWORD remotePort = 0;
    DWORD localScope = 0;
    DWORD remoteScope = 0;
    unsigned long inode = 0;
    DWORD pid = 0;
    unsigned uid = 0; // the user who made the socket
    unsigned linuxState = 0;
};

// Linux numbers its states from include/net/tcp_states.h.
DWORD windowsState(unsigned linuxState)
{
    switch (linuxState) {
    case 0x01: return MIB_TCP_STATE_ESTAB;
    case 0x02: return MIB_TCP_STATE_SYN_SENT;
    case 0x03: return MIB_TCP_STATE_SYN_RCVD;
    case 0x04: return MIB_TCP_STATE_FIN_WAIT1;
    case 0x05: return MIB_TCP_STATE_FIN_WAIT2;
    case 0x06: return MIB_TCP_STATE_TIME_WAIT;
    case 0x07: return MIB_TCP_STATE_CLOSED;
    case 0x08: return MIB_TCP_STATE_CLOSE_WAIT;
    case 0x09: return MIB_TCP_STATE_LAST_ACK;
    case 0x0A: return MIB_TCP_STATE_LISTEN;
    case 0x0B: return MIB_TCP_STATE_CLOSING;
    default: return MIB_TCP_STATE_CLOSED;
    }
}

// The kernel prints an address as 32-bit words in the machine's own order: the bytes of each
// word, read back as a native number, are the address bytes in network order.
bool parseAddress(const std::string& hex, std::array<BYTE, 16>& out, size_t words)
{
    // Eight hex digits per word: an IPv4 address must have exactly 8 and an IPv6 one exactly 32,
    // so a row of the wrong family is rejected here.
    if (hex.size() != words * 8)
        return false;
    for (size_t w = 0; w < words; ++w) {
        unsigned long v = 0;
        try {
            v = std::stoul(hex.substr(w * 8, 8), nullptr, 16);
        } catch (...) {
            return false;
        }
        const std::uint32_t word = static_cast<std::uint32_t>(v);
        std::memcpy(out.data() + w * 4, &word, 4);
    }
    return true;
}

bool parseEndpoint(const std::string& field, std::array<BYTE, 16>& addr, DWORD& port, size_t words)
{
    const auto colon = field.find(':');
    if (colon == std::string::npos)
        return false;
    if (!parseAddress(field.substr(0, colon), addr, words))
        return false;
    try {
        // Unlike the address, the port is printed as a plain hex number: "0050" becomes 80,
        // already in host order.
        port = static_cast<DWORD>(std::stoul(field.substr(colon + 1), nullptr, 16)) & 0xFFFF;
    } catch (...) {
        return false;
    }
    return true;
}

// A line that does not parse is skipped rather than failing the whole table, and a text without
// even a header gives no rows.
std::vector<TcpEntry> parseRows(std::istream& in, bool v6)
{
    std::vector<TcpEntry> rows;
    std::string line;
    if (!std::getline(in, line)) // header
        return rows;
    while (std::getline(in, line)) {
        // The %79s limits below leave room for the terminator. The longest well-formed field, an
        // IPv6 endpoint, takes 32 + 1 + 4 = 37 characters.
        char local[80] = {}, remote[80] = {};
        unsigned state = 0;
        unsigned long inode = 0;
        // The timeout is read only to step over its column to the inode. Fields suppressed with *
        // do not count towards sscanf's result, so a complete row yields 6.
        unsigned uid = 0, timeout = 0;
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*[0-9]: %79s %79s %x %*s %*s %*s %u %u %lu", local, remote, &state, &uid,
                        &timeout, &inode) != 6)
            continue;
        TcpEntry e;
        const size_t words = v6 ? 4 : 1;
        if (!parseEndpoint(local, e.local, e.localPort, words) || !parseEndpoint(remote, e.remote, e.remotePort, words))
            continue;
        e.state = windowsState(state);
        // The raw number is kept because windowsState folds unknown states into CLOSED, whereas
        // liveSocketUser tests the kernel's own values.
        e.linuxState = state;
        e.inode = inode;
        e.uid = uid;
        rows.push_back(e);
    }
    return rows;
}

// A file that cannot be opened, such as tcp6 on a host without IPv6, ends at parseRows' header
// read and so counts as an empty table.
std::vector<TcpEntry> readProc(const char* path, bool v6)
{
    std::ifstream in(path);
    return parseRows(in, v6);
}

/// Both ends as IPv6 addresses, IPv4 ones mapped, so that a row of either table compares.
std::array<BYTE, 16> mapped(ULONG family, const BYTE* address)
{
    std::array<BYTE, 16> out{};
    if (family == WIN_AF_INET) {
        // Builds ::ffff:a.b.c.d: ten zero bytes, two of FF, then the IPv4 address. An IPv4
        // connection held by an IPv6 socket is listed in tcp6 in this form, so it still matches an
        // endpoint given as plain IPv4.
        out[10] = out[11] = 0xFF;
        std::memcpy(out.data() + 12, address, 4);
    } else {
        std::memcpy(out.data(), address, 16);
    }
    return out;
}

// Must be checked before mapped, which reads 16 address bytes for any family other than IPv4.
bool knownFamily(const TcpEndpoint& e)
{
    return e.family == WIN_AF_INET || e.family == WIN_AF_INET6;
}

/// The row of `rows` that is a live socket joining the two ends: its user, or nothing.
std::optional<unsigned> liveSocketUser(const std::vector<TcpEntry>& rows, bool v6, const TcpEndpoint& local,
                                       const TcpEndpoint& remote)
{
    const auto wantLocal = mapped(local.family, local.address);
    const auto wantRemote = mapped(remote.family, remote.address);
    const ULONG family = v6 ? WIN_AF_INET6 : WIN_AF_INET;
    for (const TcpEntry& e : rows) {
        // A closed connection's remains (TIME_WAIT, 0x06) and a connection whose socket was
        // closed while the kernel still finishes it (FIN_WAIT1/2, LAST_ACK, CLOSING ... with no
        // inode) belong to no socket: the kernel lists them with user 0, whoever made them. A
        // listener is no end of a connection.
        if (e.linuxState == 0x06 || e.linuxState == 0x0A || e.inode == 0)
            continue;
        // Both ports are compared in host order. The row's addresses are mapped by the family of
        // the table, the wanted ones by the family of each endpoint.
        if (e.localPort == local.port && e.remotePort == remote.port &&
            mapped(family, e.local.data()) == wantLocal && mapped(family, e.remote.data()) == wantRemote)
            return e.uid;
    }
    return std::nullopt;
}

// Socket inode -> process, for the processes this user may look into.
std::map<unsigned long, DWORD> socketOwners()
{
    std::map<unsigned long, DWORD> owners;
    DIR* proc = opendir("/proc");
    if (!proc)
        return owners;
    while (dirent* d = readdir(proc)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(d->d_name, &end, 10);
        // Keeps only the numeric names, which are processes: "self" converts to 0, and a name with
        // trailing letters leaves *end non-zero.
        if (!pid || *end)
            continue;
        const std::string fdDir = std::string("/proc/") + d->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        // The directory of another user's process usually cannot be opened, and a process may exit
        // during the walk; its sockets then simply have no owner in the map.
        if (!fds)
            continue;
        while (dirent* f = readdir(fds)) {
            char target[64] = {};
            const std::string link = fdDir + "/" + f->d_name;
            // readlink adds no terminator, so one byte of the zeroed buffer is held back for it.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            unsigned long inode = 0;
            // A socket's link reads "socket:[12345]"; files and pipes do not match. When several
            // processes share a socket, emplace keeps the first one met.
            if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
                owners.emplace(inode, static_cast<DWORD>(pid));
        }
        closedir(fds);
    }
    closedir(proc);
    return owners;
}

std::uint32_t hostOrder(const std::array<BYTE, 16>& a, size_t word)
{
    std::uint32_t v = 0;
    std::memcpy(&v, a.data() + word * 4, 4);
    return ntohl(v);
}

// Orders by local address, local port, remote address, remote port. The key holds them at places
// 0-3, 4, 5-8 and 9; IPv4 fills only places 0 and 5 of the address words and leaves the others
// zero.
void sortRows(std::vector<TcpEntry>& rows, bool v6)
{
    const size_t words = v6 ? 4 : 1;
    auto key = [words](const TcpEntry& e) {
        std::array<std::uint32_t, 10> k{};
        for (size_t w = 0; w < words; ++w) {
            k[w] = hostOrder(e.local, w);
            k[5 + w] = hostOrder(e.remote, w);
        }
        k[4] = e.localPort;
        k[9] = e.remotePort;
        return k;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const TcpEntry& a, const TcpEntry& b) { return key(a) < key(b); });
}

// The port goes in the low 16 bits in network order, the upper bits zero: 80 (0x0050) becomes
// 0x5000 on a little-endian machine.
DWORD netPort(DWORD hostPort)
{
    return htons(static_cast<std::uint16_t>(hostPort));
}

template <class Table, class Row, class Fill>
ULONG writeTable(void* out, ULONG* size, const std::vector<TcpEntry>& rows, Fill fill)
{
    // Room for one row is required even when there are none, so an empty table needs as much space
    // as a table of one.
    const size_t needed = offsetof(Table, table) + sizeof(Row) * std::max<size_t>(rows.size(), 1);
    // The needed size is reported only on this path. The table is read anew on each call, so a
    // caller that allocates this size may still be told to enlarge the buffer if connections were
    // added meanwhile.
    if (!out || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    auto* table = static_cast<Table*>(out);
    std::memset(out, 0, needed);
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        fill(table->table[i], rows[i]);
    return NO_ERROR;
}

} // namespace

ULONG GetExtendedTcpTable(PVOID TcpTable, ULONG* SizePointer, BOOL Order, ULONG Family, TCP_TABLE_CLASS TableClass,
                          ULONG Reserved)
{
    if (!SizePointer || Reserved != 0 || (Family != WIN_AF_INET && Family != WIN_AF_INET6))
        return ERROR_INVALID_PARAMETER;
    if (TableClass < TCP_TABLE_BASIC_LISTENER || TableClass > TCP_TABLE_OWNER_MODULE_ALL)
        return ERROR_INVALID_PARAMETER;
    if (TableClass >= TCP_TABLE_OWNER_MODULE_LISTENER)
        return ERROR_NOT_SUPPORTED;
    const bool v6 = Family == WIN_AF_INET6;
    const bool owner = TableClass >= TCP_TABLE_OWNER_PID_LISTENER;
    // The classes run in groups of three in this same order, so the remainder picks the kind:
    // TCP_TABLE_OWNER_PID_ALL is 5, and 5 % 3 = 2 means all.
    const int which = static_cast<int>(TableClass) % 3; // 0 listeners, 1 connections, 2 all

    std::vector<TcpEntry> rows = readProc(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", v6);
    // For listeners this erases whatever is not LISTEN; for connections the comparison flips and
    // erases the LISTEN rows.
    if (which != 2)
        std::erase_if(rows, [&](const TcpEntry& e) { return (e.state == MIB_TCP_STATE_LISTEN) != (which == 0); });
    if (Order)
        sortRows(rows, v6);
    // Walking the descriptors of every process is costly, and pids do not change the size needed,
    // so a call that only asks for the size skips it. A row whose inode has no known owner keeps
    // pid 0.
    if (owner && TcpTable && *SizePointer >= offsetof(MIB_TCP6TABLE_OWNER_PID, table)) {
        const auto owners = socketOwners();
        for (auto& e : rows)
            if (auto it = owners.find(e.inode); it != owners.end())
                e.pid = it->second;
    }

    if (!v6 && !owner)
        return writeTable<MIB_TCPTABLE, MIB_TCPROW>(TcpTable, SizePointer, rows, [](MIB_TCPROW& r, const TcpEntry& e) {
            r.dwState = e.state;
            // Copied byte for byte: the field holds the address in network order, as the entry
            // does.
            std::memcpy(&r.dwLocalAddr, e.local.data(), 4);
            std::memcpy(&r.dwRemoteAddr, e.remote.data(), 4);
            r.dwLocalPort = netPort(e.localPort);
            r.dwRemotePort = netPort(e.remotePort);
        });
    if (!v6)
        return writeTable<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(
            TcpTable, SizePointer, rows, [](MIB_TCPROW_OWNER_PID& r, const TcpEntry& e) {
                r.dwState = e.state;
                std::memcpy(&r.dwLocalAddr, e.local.data(), 4);
                std::memcpy(&r.dwRemoteAddr, e.remote.data(), 4);
                r.dwLocalPort = netPort(e.localPort);
                r.dwRemotePort = netPort(e.remotePort);
                r.dwOwningPid = e.pid;
            });
    if (!owner)
        return writeTable<MIB_TCP6TABLE, MIB_TCP6ROW>(TcpTable, SizePointer, rows, [](MIB_TCP6ROW& r, const TcpEntry& e) {
            r.State = static_cast<MIB_TCP_STATE>(e.state);
            std::memcpy(r.LocalAddr, e.local.data(), 16);
            std::memcpy(r.RemoteAddr, e.remote.data(), 16);
            r.dwLocalPort = netPort(e.localPort);
            r.dwRemotePort = netPort(e.remotePort);
        });
    return writeTable<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(
        TcpTable, SizePointer, rows, [](MIB_TCP6ROW_OWNER_PID& r, const TcpEntry& e) {
            r.dwState = e.state;
            std::memcpy(r.ucLocalAddr, e.local.data(), 16);
            std::memcpy(r.ucRemoteAddr, e.remote.data(), 16);
            r.dwLocalPort = netPort(e.localPort);
            r.dwRemotePort = netPort(e.remotePort);
            r.dwOwningPid = e.pid;
        });
}

BOOL tcpSocketOfCurrentUser(const TcpEndpoint& local, const TcpEndpoint& remote)
{
    if (!knownFamily(local) || !knownFamily(remote))
        return FALSE;
    const unsigned me = static_cast<unsigned>(::geteuid());
    // The IPv4 table is searched first, and the first live match decides: if it belongs to another
    // user the answer is FALSE without a look at tcp6.
    for (const bool v6 : {false, true})
        if (const auto user = liveSocketUser(readProc(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", v6), v6, local, remote))
            return *user == me ? TRUE : FALSE;
    return FALSE;
}

namespace detail {

bool tcpTextHoldsSocketOf(const std::string& text, bool v6, const TcpEndpoint& local, const TcpEndpoint& remote,
                          unsigned uid)
{
    if (!knownFamily(local) || !knownFamily(remote))
        return false;
    std::istringstream in(text);
    const auto user = liveSocketUser(parseRows(in, v6), v6, local, remote);
    // No matching row and a row of another user both give false.
    return user && *user == uid;
}

} // namespace detail

ULONG GetTcpTable(PMIB_TCPTABLE TcpTable, ULONG* SizePointer, BOOL Order)
{
    return GetExtendedTcpTable(TcpTable, SizePointer, Order, WIN_AF_INET, TCP_TABLE_BASIC_ALL, 0);
}

} // namespace win
