// Winsock in the Windows shape on the host's BSD sockets: SOCKET handles, WSA error codes read
// with WSAGetLastError, FIONBIO, select over Windows fd sets, millisecond SO_SNDTIMEO and
// SO_RCVTIMEO, SO_LINGER with Windows' linger record, gethostbyname and getaddrinfo with the
// Windows result codes.
//
// What differs on Linux and is mended here:
// - a non-blocking connect reports WSAEWOULDBLOCK, as Windows does;
// - a blocking call whose SO_RCVTIMEO/SO_SNDTIMEO expires fails with WSAETIMEDOUT;
// - a failed non-blocking connect is reported by select in the write set (Linux) and in the
//   except set (Windows): select puts such a socket into both sets that were asked for, and
//   SO_ERROR tells the WSA code;
// - send never raises SIGPIPE.
//
// The fd-set helpers are named FdZero/FdSet/FdIsSet/FdClr: the C library's FD_* macros would
// otherwise replace the Windows names.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace win {

using SOCKET = UINT_PTR;
inline constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
inline constexpr int SOCKET_ERROR = -1;

// ---- WSA error codes ------------------------------------------------------------------------------
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSA_INVALID_PARAMETER = 87;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;

/// The WSA code for a host errno value (0 for 0).
int wsaErrorFromErrno(int error);

// ---- start-up -----------------------------------------------------------------------------------
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
inline constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

/// Versions 1.1 to 2.2; 0 or WSAVERNOTSUPPORTED. Each start-up is matched by a WSACleanup.
int WSAStartup(WORD versionRequested, WSADATA* data);
/// 0, or SOCKET_ERROR with WSANOTINITIALISED when nothing was started.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// ---- addresses ----------------------------------------------------------------------------------
inline constexpr int AF_UNSPEC_WIN = 0;
inline constexpr int AF_INET_WIN = 2;
inline constexpr int AF_INET6_WIN = 23;
inline constexpr int SOCK_STREAM_WIN = 1;
inline constexpr int IPPROTO_TCP_WIN = 6;

struct IN_ADDR {
    std::uint32_t s_addr; // network order
};
struct SOCKADDR_IN {
    short sin_family;
    USHORT sin_port; // network order
    IN_ADDR sin_addr;
    char sin_zero[8];
};
/// The address of any family: look at sa_family, then at the family's own record.
struct SOCKADDR {
    short sa_family;
    char sa_data[14];
};
struct IN6_ADDR {
    union {
        std::uint8_t Byte[16];
        USHORT Word[8];
    } u;
};
struct SOCKADDR_IN6 {
    short sin6_family;
    USHORT sin6_port; // network order
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    ULONG sin6_scope_id;
};
struct HOSTENT {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};

// The C library may define these as macros; the Windows names are functions here.
#ifdef htons
#undef htons
#endif
#ifdef ntohs
#undef ntohs
#endif
USHORT htons(USHORT value);
USHORT ntohs(USHORT value);
/// Dotted text of an address, in a buffer of the calling thread.
char* inet_ntoa(IN_ADDR address);
/// The host's name (the host name of the machine, as the resolver knows it). 0, or SOCKET_ERROR
/// with WSAEFAULT when it does not fit in `length` bytes with its terminator.
int gethostname(char* name, int length);
/// IPv4 addresses of a name (dotted text is taken as it is). The record belongs to the calling
/// thread until its next call; nullptr with WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY or
/// WSANO_DATA.
HOSTENT* gethostbyname(const char* name);

struct ADDRINFOA {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    SIZE_T ai_addrlen;
    char* ai_canonname;
    SOCKADDR* ai_addr; // a SOCKADDR_IN (AF_INET_WIN) or a SOCKADDR_IN6 (AF_INET6_WIN)
    ADDRINFOA* ai_next;
};
/// Stream addresses of a node and service, of both families in the resolver's order (hints may
/// name AF_UNSPEC_WIN, AF_INET_WIN or AF_INET6_WIN, and SOCK_STREAM_WIN or 0). 0, or a WSA code
/// (also set as the last error).
int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result);
void freeaddrinfo(ADDRINFOA* info);

// ---- sockets ------------------------------------------------------------------------------------
SOCKET socket(int family, int type, int protocol);
int closesocket(SOCKET s);
int connect(SOCKET s, const SOCKADDR_IN* address, int length);
int send(SOCKET s, const char* data, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;
int shutdown(SOCKET s, int how);

// When the C library's <sys/ioctl.h> came first its FIONBIO/FIONREAD macros stand for these;
// ioctlsocket takes either value.
inline constexpr long WIN_FIONBIO = static_cast<long>(0x8004667EUL);
inline constexpr long WIN_FIONREAD = 0x4004667F;
#ifndef FIONBIO
inline constexpr long FIONBIO = WIN_FIONBIO;
#endif
#ifndef FIONREAD
inline constexpr long FIONREAD = WIN_FIONREAD;
#endif
int ioctlsocket(SOCKET s, long command, ULONG* argument);

inline constexpr int SOL_SOCKET_WIN = 0xffff;
inline constexpr int SO_REUSEADDR_WIN = 0x0004;
inline constexpr int SO_KEEPALIVE_WIN = 0x0008;
inline constexpr int SO_LINGER_WIN = 0x0080;
inline constexpr int SO_SNDTIMEO_WIN = 0x1005;
inline constexpr int SO_RCVTIMEO_WIN = 0x1006;
inline constexpr int SO_ERROR_WIN = 0x1007;
inline constexpr int TCP_NODELAY_WIN = 0x0001;

struct LINGER {
    USHORT l_onoff;
    USHORT l_linger;
};
/// SO_SNDTIMEO and SO_RCVTIMEO take a DWORD of milliseconds; SO_LINGER a LINGER record; the
/// others an int. SO_ERROR gives the WSA code of the socket's pending error.
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);

// ---- select -------------------------------------------------------------------------------------
inline constexpr unsigned FD_SETSIZE_WIN = 64;
struct fd_set {
    unsigned fd_count;
    SOCKET fd_array[FD_SETSIZE_WIN];
};
struct TIMEVAL {
    long tv_sec;
    long tv_usec;
};
void FdZero(fd_set* set);
void FdSet(SOCKET s, fd_set* set);
void FdClr(SOCKET s, fd_set* set);
bool FdIsSet(SOCKET s, const fd_set* set);
/// The number of sockets ready (the sets keep those), 0 when the wait expired, SOCKET_ERROR.
/// A null timeout waits without limit. The first argument is ignored, as on Windows.
int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const TIMEVAL* timeout);

} // namespace win
