// IP Helper: the machine's network adapters in the Windows shape (GetAdaptersAddresses and
// GetAdaptersInfo), read from the host's interfaces in the order the host lists them.
//
// Sizes follow Windows: a call with no buffer or a buffer that is too small answers
// ERROR_BUFFER_OVERFLOW and writes the size it needs; a machine without adapters answers
// ERROR_NO_DATA. Physical addresses longer than MAX_ADAPTER_ADDRESS_LENGTH bytes cannot be
// represented and are reported with the length 0, as loopback adapters are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win/errors.h"
#include "win/types.h"

namespace win {


inline constexpr ULONG MAX_ADAPTER_ADDRESS_LENGTH = 8;
inline constexpr ULONG MAX_ADAPTER_NAME_LENGTH = 256;
inline constexpr ULONG MAX_ADAPTER_DESCRIPTION_LENGTH = 128;

// Address families as Windows numbers them.
inline constexpr ULONG WIN_AF_UNSPEC = 0;
inline constexpr ULONG WIN_AF_INET = 2;
inline constexpr ULONG WIN_AF_INET6 = 23;

// GetAdaptersAddresses flags
inline constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
inline constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
inline constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
inline constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;

// interface types
inline constexpr ULONG IF_TYPE_OTHER = 1;
inline constexpr ULONG IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr ULONG IF_TYPE_PPP = 23;
inline constexpr ULONG IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr ULONG IF_TYPE_IEEE80211 = 71;
inline constexpr ULONG IF_TYPE_TUNNEL = 131;
inline constexpr UINT MIB_IF_TYPE_OTHER = 1;
inline constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
inline constexpr UINT MIB_IF_TYPE_PPP = 23;
inline constexpr UINT MIB_IF_TYPE_LOOPBACK = 24;

enum IF_OPER_STATUS : int {
    IfOperStatusUp = 1,
    IfOperStatusDown = 2,
    IfOperStatusTesting = 3,
    IfOperStatusUnknown = 4,
    IfOperStatusDormant = 5,
    IfOperStatusNotPresent = 6,
    IfOperStatusLowerLayerDown = 7,
};

struct SOCKADDR {
    USHORT sa_family;
    CHAR sa_data[14];
};

struct SOCKET_ADDRESS {
    SOCKADDR* lpSockaddr;
    INT iSockaddrLength;
};

struct alignas(8) IP_ADAPTER_UNICAST_ADDRESS {
    ULONG Length;
    DWORD Flags;
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    int PrefixOrigin;
    int SuffixOrigin;
    int DadState;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    UCHAR OnLinkPrefixLength;
};
using PIP_ADAPTER_UNICAST_ADDRESS = IP_ADAPTER_UNICAST_ADDRESS*;

struct alignas(8) IP_ADAPTER_ADDRESSES {
    ULONG Length;
    DWORD IfIndex;
    IP_ADAPTER_ADDRESSES* Next;
    CHAR* AdapterName;
    PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
    void* FirstAnycastAddress;
    void* FirstMulticastAddress;
    void* FirstDnsServerAddress;
    WCHAR* DnsSuffix;
    WCHAR* Description;
    WCHAR* FriendlyName;
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    ULONG Flags;
    ULONG Mtu;
    ULONG IfType;
    IF_OPER_STATUS OperStatus;
    ULONG Ipv6IfIndex;
    ULONG ZoneIndices[16];
};
using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

struct IP_ADDRESS_STRING {
    char String[16];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context;
};

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    IP_ADDR_STRING* CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    std::int64_t LeaseObtained;
    std::int64_t LeaseExpires;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;

/// Family: WIN_AF_UNSPEC, WIN_AF_INET or WIN_AF_INET6.
ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                           ULONG* SizePointer);
/// IPv4 adapters other than loopback.
ULONG GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, ULONG* SizePointer);

// ---- TCP connection tables (GetTcpTable, GetExtendedTcpTable) ----------------------------------
//
// Read from the host's /proc/net/tcp and /proc/net/tcp6. Addresses are in network byte order and
// ports in network byte order in the low 16 bits, as Windows writes them. A call with no buffer or
// a buffer that is too small answers ERROR_INSUFFICIENT_BUFFER and writes the size it needs.

enum MIB_TCP_STATE : DWORD {
    MIB_TCP_STATE_CLOSED = 1,
    MIB_TCP_STATE_LISTEN = 2,
    MIB_TCP_STATE_SYN_SENT = 3,
    MIB_TCP_STATE_SYN_RCVD = 4,
    MIB_TCP_STATE_ESTAB = 5,
    MIB_TCP_STATE_FIN_WAIT1 = 6,
    MIB_TCP_STATE_FIN_WAIT2 = 7,
    MIB_TCP_STATE_CLOSE_WAIT = 8,
    MIB_TCP_STATE_CLOSING = 9,
    MIB_TCP_STATE_LAST_ACK = 10,
    MIB_TCP_STATE_TIME_WAIT = 11,
    MIB_TCP_STATE_DELETE_TCB = 12,
};

enum TCP_TABLE_CLASS : int {
    TCP_TABLE_BASIC_LISTENER = 0,
    TCP_TABLE_BASIC_CONNECTIONS = 1,
    TCP_TABLE_BASIC_ALL = 2,
    TCP_TABLE_OWNER_PID_LISTENER = 3,
    TCP_TABLE_OWNER_PID_CONNECTIONS = 4,
    TCP_TABLE_OWNER_PID_ALL = 5,
    TCP_TABLE_OWNER_MODULE_LISTENER = 6,
    TCP_TABLE_OWNER_MODULE_CONNECTIONS = 7,
    TCP_TABLE_OWNER_MODULE_ALL = 8,
};

struct MIB_TCPROW {
    DWORD dwState;
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
};
struct MIB_TCPTABLE {
    DWORD dwNumEntries;
    MIB_TCPROW table[1];
};
using PMIB_TCPTABLE = MIB_TCPTABLE*;

struct MIB_TCPROW_OWNER_PID {
    DWORD dwState;
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
    DWORD dwOwningPid;
};
struct MIB_TCPTABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_TCPROW_OWNER_PID table[1];
};

struct MIB_TCP6ROW {
    MIB_TCP_STATE State;
    BYTE LocalAddr[16];
    DWORD dwLocalScopeId;
    DWORD dwLocalPort;
    BYTE RemoteAddr[16];
    DWORD dwRemoteScopeId;
    DWORD dwRemotePort;
};
struct MIB_TCP6TABLE {
    DWORD dwNumEntries;
    MIB_TCP6ROW table[1];
};

struct MIB_TCP6ROW_OWNER_PID {
    BYTE ucLocalAddr[16];
    DWORD dwLocalScopeId;
    DWORD dwLocalPort;
    BYTE ucRemoteAddr[16];
    DWORD dwRemoteScopeId;
    DWORD dwRemotePort;
    DWORD dwState;
    DWORD dwOwningPid;
};
struct MIB_TCP6TABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_TCP6ROW_OWNER_PID table[1];
};

/// The IPv4 table (/proc/net/tcp); Order sorts by local address and port, then remote address and port.
ULONG GetTcpTable(PMIB_TCPTABLE TcpTable, ULONG* SizePointer, BOOL Order);
/// Family WIN_AF_INET (MIB_TCPTABLE / MIB_TCPTABLE_OWNER_PID) or WIN_AF_INET6 (MIB_TCP6TABLE /
/// MIB_TCP6TABLE_OWNER_PID). The owner classes name the process owning the socket when it is one
/// this user may look into, else 0; module classes answer ERROR_NOT_SUPPORTED. Reserved must be 0.
ULONG GetExtendedTcpTable(PVOID TcpTable, ULONG* SizePointer, BOOL Order, ULONG Family,
                          TCP_TABLE_CLASS TableClass, ULONG Reserved);

// ---- the user behind a TCP socket (beyond Windows) ---------------------------------------------
//
// Windows names a socket's owner by process only. The host's tables also name the user who made
// each socket, which tells a server on loopback whether the other end of a connection is one of
// its own user's sockets, even when that user may not look into the other process.

/// One end of a TCP connection: `family` WIN_AF_INET (the address in the first 4 bytes) or
/// WIN_AF_INET6; the address in network byte order, the port in host order. An IPv4-mapped IPv6
/// address stands for its IPv4 address.
struct TcpEndpoint {
    ULONG family = WIN_AF_INET;
    BYTE address[16] = {};
    USHORT port = 0;
};

/// TRUE when this machine holds a TCP socket whose own end is `local` and whose other end is
/// `remote` (in either table), made by the effective user of the calling process. FALSE when
/// there is no such socket, when it lingers only as a closed connection (TIME_WAIT, or a
/// connection still being finished after its socket was closed: the kernel lists those with user
/// 0 and no socket, whoever made them), or when another user made it.
BOOL tcpSocketOfCurrentUser(const TcpEndpoint& local, const TcpEndpoint& remote);

// ---- where the adapters come from -------------------------------------------------------------

/// One host interface, as the stand-in reads it.
struct AdapterFacts {
    std::string name;
    WString description;
    DWORD index = 0;
    bool loopback = false;
    bool wireless = false;
    bool tunnel = false;
    bool pointToPoint = false;
    bool up = false;
    std::vector<BYTE> physicalAddress;
    std::vector<std::uint32_t> ipv4; // addresses in network byte order
    std::vector<std::uint32_t> ipv4Masks;
    ULONG mtu = 1500;
};

/// The host's interfaces in the order the host lists them.
std::vector<AdapterFacts> hostAdapters();
/// Replaces the host as the source of adapters (tests); an empty function restores the host.
void setAdapterSource(std::function<std::vector<AdapterFacts>()> source);

} // namespace win
