// Winsock on the host's BSD sockets (see win/winsock.h).
#include "win/winsock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "win/errors.h"

#undef htons
#undef ntohs

namespace win {

namespace {

// Offers the Winsock calls on top of the host's BSD sockets. A SOCKET is simply the host's
// descriptor number, so there is no table of sockets; each call checks it with fdOf, translates
// Windows constants and structures to the host's, makes the host call and translates the result
// back. Failures go through fail, failErrno or failIo, which leave a Winsock code as the thread's
// last error. Name look-ups that return pointers keep their storage in the per-thread t_host,
// whereas getaddrinfo allocates lists that freeaddrinfo here must release. Start-up and clean-up
// only keep a count, guarded by this mutex.
std::mutex g_startMutex;
int g_startCount = 0;

// INVALID_SOCKET, with all bits set, lies above INT32_MAX and so becomes -1, as does any other
// value no descriptor can have.
int fdOf(SOCKET s) { return s > static_cast<SOCKET>(INT32_MAX) ? -1 : static_cast<int>(s); }

// Returns SOCKET_ERROR so that a caller can write `return fail(...)`; functions returning a
// pointer or a SOCKET drop the result and return their own failure value.
int fail(int wsaError)
{
    WSASetLastError(wsaError);
    return SOCKET_ERROR;
}

// Must directly follow the failed host call, before anything else can change errno.
int failErrno() { return fail(wsaErrorFromErrno(errno)); }

bool isNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

/// A would-block errno on a blocking socket means its SO_RCVTIMEO/SO_SNDTIMEO expired.
int failIo(int fd)
{
    // Saved first, because the fcntl call in isNonBlocking may overwrite errno.
    int e = errno;
    // So an expired receive timeout gives WSAETIMEDOUT on a blocking socket, while the same errno
    // on a non-blocking one remains WSAEWOULDBLOCK.
    if ((e == EAGAIN || e == EWOULDBLOCK) && !isNonBlocking(fd)) {
        return fail(WSAETIMEDOUT);
    }
    return fail(wsaErrorFromErrno(e));
}

// Takes the return value of the host's getaddrinfo, which reports through its own EAI_ codes and
// not errno. EAI_SYSTEM is the exception, so this must run before errno is disturbed.
int resolverError(int rc)
{
    switch (rc) {
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_MEMORY:
        return WSA_NOT_ENOUGH_MEMORY;
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
        return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
        return WSATYPE_NOT_FOUND;
    case EAI_BADFLAGS:
        return WSAEINVAL;
#ifdef EAI_NODATA
    // An extension that not every C library defines, hence the guard.
    case EAI_NODATA:
        return WSANO_DATA;
#endif
    case EAI_SYSTEM:
        return wsaErrorFromErrno(errno);
    default:
        // Covers EAI_NONAME, the usual answer for an unknown host.
        return WSAHOST_NOT_FOUND;
    }
}

struct ThreadHostEntry {
    HOSTENT entry{};
    std::string name;
    std::vector<IN_ADDR> addresses;
    std::vector<char*> addressPointers;
    char* noAliases[1] = {nullptr};
    char dotted[16] = {};
};
// One per thread, so threads do not overwrite each other's results; the next look-up on the same
// thread does.
thread_local ThreadHostEntry t_host;

} // namespace

int wsaErrorFromErrno(int error)
{
    switch (error) {
    // Zero must stay zero: getsockopt passes SO_ERROR's value through here, and 0 there means no
    // pending error.
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    // A closed descriptor is EBADF to the host, but to a Winsock caller it is a handle that is not
    // a socket.
    case EBADF:
        return WSAENOTSOCK;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    // EWOULDBLOCK is the same number on Linux, so a case of its own would be a duplicate and not
    // compile.
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEWOULDBLOCK; // what Windows reports for a non-blocking connect under way
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    // Sending after the peer has gone gives EPIPE here, since send suppresses the signal; Winsock
    // callers expect a reset connection.
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return WSAEHOSTUNREACH;
    default:
        return WSAEINVAL;
    }
}

int WSAStartup(WORD versionRequested, WSADATA* data)
{
    // The major version is in the low byte and the minor in the high one: 0x0101 is 1.1, the
    // oldest accepted, and 0x0001 is 1.0, which is refused.
    BYTE major = static_cast<BYTE>(versionRequested & 0xff);
    BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    if (major < 1 || (major == 1 && minor < 1)) {
        // The code is returned directly and the last error is left alone, unlike the other calls
        // that fail through fail().
        return WSAVERNOTSUPPORTED;
    }
    if (data) {
        std::memset(data, 0, sizeof *data);
        // A 1.x request is echoed back; a major version of 2 or more is answered with 2.2.
        data->wVersion = major >= 2 ? MAKEWORD(2, 2) : versionRequested;
        data->wHighVersion = MAKEWORD(2, 2);
        std::strcpy(data->szDescription, "WinSock 2.0");
        std::strcpy(data->szSystemStatus, "Running");
    }
    std::lock_guard lock(g_startMutex);
    ++g_startCount;
    return 0;
}

int WSACleanup()
{
    std::lock_guard lock(g_startMutex);
    // A clean-up without a matching start-up is an error and must not take the count below zero.
    if (g_startCount == 0) {
        return fail(WSANOTINITIALISED);
    }
    --g_startCount;
    return 0;
}

// Winsock errors share the thread's slot with GetLastError, so any call that sets the one replaces
// the other.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

// Swaps the bytes unconditionally: 80, 0x0050, becomes 0x5000. Swapping twice restores the value,
// so ntohs can be the same function.
USHORT htons(USHORT value) { return static_cast<USHORT>((value >> 8) | (value << 8)); }
USHORT ntohs(USHORT value) { return htons(value); }

char* inet_ntoa(IN_ADDR address)
{
    in_addr a{};
    a.s_addr = address.s_addr;
    ::inet_ntop(AF_INET, &a, t_host.dotted, sizeof t_host.dotted);
    // The text is valid until the next call on this thread. It has its own buffer in t_host, so it
    // leaves a gethostbyname result intact.
    return t_host.dotted;
}

int gethostname(char* name, int length)
{
    // Zero-filled and passed one byte short, so the name is terminated even if the host call cuts
    // it.
    char host[256] = {0};
    // The caller's buffer must also hold the terminator: a name of three characters needs a length
    // of at least 4. A name is never shortened to fit.
    if (!name || length <= 0 || ::gethostname(host, sizeof host - 1) != 0 ||
        std::strlen(host) >= static_cast<std::size_t>(length)) {
        return fail(WSAEFAULT);
    }
    std::memcpy(name, host, std::strlen(host) + 1);
    return 0;
}

HOSTENT* gethostbyname(const char* name)
{
    if (!name) {
        fail(WSAEFAULT);
        return nullptr;
    }
    addrinfo hints{};
    // The result promises 4-byte addresses, so IPv6 ones must not be asked for.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) {
        fail(resolverError(rc));
        return nullptr;
    }
    // Touched only after the look-up succeeded, so a failed call leaves the thread's previous
    // result as it was.
    ThreadHostEntry& h = t_host;
    h.name = name;
    h.addresses.clear();
    for (addrinfo* a = result; a; a = a->ai_next) {
        IN_ADDR address{reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr};
        // Repeated addresses are dropped, keeping the first and the resolver's order.
        bool seen = false;
        for (const IN_ADDR& known : h.addresses) {
            seen = seen || known.s_addr == address.s_addr;
        }
        if (!seen) {
            h.addresses.push_back(address);
        }
    }
    ::freeaddrinfo(result);
    // Pointers are taken only once the address list is complete: a push_back may move the elements
    // and leave earlier pointers dangling.
    h.addressPointers.clear();
    for (IN_ADDR& a : h.addresses) {
        h.addressPointers.push_back(reinterpret_cast<char*>(&a));
    }
    // The caller finds the end of the list by this null pointer, as there is no count.
    h.addressPointers.push_back(nullptr);
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = h.noAliases;
    h.entry.h_addrtype = AF_INET_WIN;
    h.entry.h_length = 4;
    h.entry.h_addr_list = h.addressPointers.data();
    return &h.entry;
}

int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result)
{
    if (!result || (!node && !service)) {
        // This function returns the error code itself, not SOCKET_ERROR, and also records it as
        // the last error.
        WSASetLastError(WSAHOST_NOT_FOUND);
        return WSAHOST_NOT_FOUND;
    }
    *result = nullptr;
    // Without hints both address families are looked up. The type is fixed to stream, which also
    // stops the host from listing each address once per socket type.
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    if (hints) {
        if (hints->ai_family == AF_INET_WIN) {
            h.ai_family = AF_INET;
        } else if (hints->ai_family == AF_INET6_WIN) {
            h.ai_family = AF_INET6;
        } else if (hints->ai_family != AF_UNSPEC_WIN) {
            WSASetLastError(WSAEAFNOSUPPORT);
            return WSAEAFNOSUPPORT;
        }
        if (hints->ai_socktype != 0 && hints->ai_socktype != SOCK_STREAM_WIN) {
            WSASetLastError(WSAESOCKTNOSUPPORT);
            return WSAESOCKTNOSUPPORT;
        }
        if (hints->ai_flags & 1) // AI_PASSIVE
            h.ai_flags |= AI_PASSIVE;
    }
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(node, service, &h, &found);
    if (rc != 0) {
        int e = resolverError(rc);
        WSASetLastError(e);
        return e;
    }
    ADDRINFOA* head = nullptr;
    // Points at the link to fill next, so entries are appended in the resolver's order without a
    // special case for the first.
    ADDRINFOA** tail = &head;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (!a->ai_addr || (a->ai_family != AF_INET && a->ai_family != AF_INET6))
            continue;
        // Entry and address are separate allocations of exact types; freeaddrinfo relies on
        // ai_family to delete the address as the type created here.
        auto* entry = new ADDRINFOA{};
        if (a->ai_family == AF_INET) {
            auto* address = new SOCKADDR_IN{};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            address->sin_family = AF_INET_WIN;
            // Port and address are in network order on both sides and are copied unchanged; only
            // the family number differs.
            address->sin_port = in->sin_port;
            address->sin_addr.s_addr = in->sin_addr.s_addr;
            entry->ai_family = AF_INET_WIN;
            entry->ai_addrlen = sizeof(SOCKADDR_IN);
            entry->ai_addr = reinterpret_cast<SOCKADDR*>(address);
        } else {
            auto* address = new SOCKADDR_IN6{};
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            address->sin6_family = AF_INET6_WIN;
            address->sin6_port = in6->sin6_port;
            address->sin6_flowinfo = in6->sin6_flowinfo;
            std::memcpy(address->sin6_addr.u.Byte, &in6->sin6_addr, 16);
            address->sin6_scope_id = in6->sin6_scope_id;
            entry->ai_family = AF_INET6_WIN;
            entry->ai_addrlen = sizeof(SOCKADDR_IN6);
            entry->ai_addr = reinterpret_cast<SOCKADDR*>(address);
        }
        entry->ai_socktype = SOCK_STREAM_WIN;
        entry->ai_protocol = IPPROTO_TCP_WIN;
        *tail = entry;
        tail = &entry->ai_next;
    }
    ::freeaddrinfo(found);
    *result = head;
    return 0;
}

// Accepts only lists built by getaddrinfo above: the host's own lists are allocated differently.
void freeaddrinfo(ADDRINFOA* info)
{
    while (info) {
        // Read before the entry is deleted, as the link goes with it.
        ADDRINFOA* next = info->ai_next;
        if (info->ai_family == AF_INET6_WIN)
            delete reinterpret_cast<SOCKADDR_IN6*>(info->ai_addr);
        else
            delete reinterpret_cast<SOCKADDR_IN*>(info->ai_addr);
        delete[] info->ai_canonname;
        delete info;
        info = next;
    }
}

SOCKET socket(int family, int type, int protocol)
{
    // Only IPv4 TCP sockets can be made, although getaddrinfo may also return IPv6 addresses.
    if (family != AF_INET_WIN) {
        fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM_WIN) {
        fail(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != IPPROTO_TCP_WIN) {
        fail(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    // SOCK_CLOEXEC keeps the socket from leaking into programs started by this process, which
    // would hold the connection open after closesocket.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        failErrno();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s)
{
    int fd = fdOf(s);
    if (fd < 0) {
        return fail(WSAENOTSOCK);
    }
    // Not retried on EINTR: Linux has released the descriptor by then, and a second close could
    // hit one just opened by another thread.
    if (::close(fd) != 0) {
        return failErrno();
    }
    return 0;
}

int connect(SOCKET s, const SOCKADDR_IN* address, int length)
{
    int fd = fdOf(s);
    if (fd < 0) {
        return fail(WSAENOTSOCK);
    }
    if (!address || length < static_cast<int>(sizeof(SOCKADDR_IN))) {
        return fail(WSAEFAULT);
    }
    if (address->sin_family != AF_INET_WIN) {
        return fail(WSAEAFNOSUPPORT);
    }
    // Rebuilt in the host's layout, because the family numbers and structures are declared
    // separately; port and address are already in network order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = address->sin_port;
    a.sin_addr.s_addr = address->sin_addr.s_addr;
    // On a non-blocking socket a connect under way also ends here, as WSAEWOULDBLOCK. The caller
    // then waits with select and reads SO_ERROR for the outcome.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return failErrno();
    }
    return 0;
}

int send(SOCKET s, const char* data, int length, int flags)
{
    int fd = fdOf(s);
    if (fd < 0) {
        return fail(WSAENOTSOCK);
    }
    if (length < 0 || (!data && length > 0)) {
        return fail(WSAEFAULT);
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a lost connection return EPIPE; otherwise SIGPIPE would by default
        // end the process.
        n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return failIo(fd);
    }
    // May be less than `length`; the caller has to send the rest.
    return static_cast<int>(n);
}

int recv(SOCKET s, char* buffer, int length, int flags)
{
    int fd = fdOf(s);
    if (fd < 0) {
        return fail(WSAENOTSOCK);
    }
    if (length < 0 || (!buffer && length > 0)) {
        return fail(WSAEFAULT);
    }
    int hostFlags = (flags & 2) ? MSG_PEEK : 0; // MSG_PEEK is 2 on Windows
    ssize_t n;
    do {
        // A signal that interrupts the wait is not reported: the call is simply repeated.
        n = ::recv(fd, buffer, static_cast<size_t>(length), hostFlags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return failIo(fd);
    }
    // Zero for a non-zero length means the peer has finished sending, which is not an error.
    return static_cast<int>(n);
}

int shutdown(SOCKET s, int how)
{
    int fd = fdOf(s);
    if (fd < 0) {
        return fail(WSAENOTSOCK);
    }
    // Unknown values become -1 and are refused, since the SHUT_ constants are not negative.
    int h = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
    if (h < 0) {
        return fail(WSAEINVAL);
    }
    if (::shutdown(fd, h) != 0) {
        return failErrno();
    }
    return 0;
}

int ioctlsocket(SOCKET s, long command, ULONG* argument)
{
    int fd = fdOf(s);
    if (fd < 0) {
        return fail(WSAENOTSOCK);
    }
    if (!argument) {
        return fail(WSAEFAULT);
    }
    // Accepts the Windows number of the command as well as the host's, as callers may be compiled
    // with either.
    if (command == WIN_FIONBIO || command == FIONBIO) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) {
            return failErrno();
        }
        // Changes only the one flag, keeping the descriptor's other status flags.
        flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (::fcntl(fd, F_SETFL, flags) != 0) {
            return failErrno();
        }
        return 0;
    }
    if (command == WIN_FIONREAD || command == FIONREAD) {
        // The host writes an int, so it goes through a local before being widened to the caller's
        // ULONG.
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0) {
            return failErrno();
        }
        *argument = static_cast<ULONG>(pending);
        return 0;
    }
    return fail(WSAEINVAL);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length)
{
    int fd = fdOf(s);
    if (fd < 0) {
        return fail(WSAENOTSOCK);
    }
    if (!value) {
        return fail(WSAEFAULT);
    }
    int rc = -1;
    if (level == SOL_SOCKET_WIN) {
        switch (name) {
        case SO_LINGER_WIN: {
            if (length < static_cast<int>(sizeof(LINGER))) {
                return fail(WSAEFAULT);
            }
            LINGER l;
            // Options arrive as a char pointer with no promise of alignment, so they are copied
            // out rather than read through a cast.
            std::memcpy(&l, value, sizeof l);
            // The Windows structure has 16-bit fields and the host's has ints, so the bytes cannot
            // be passed on as they are.
            linger h{l.l_onoff ? 1 : 0, l.l_linger};
            rc = ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &h, sizeof h);
            break;
        }
        case SO_SNDTIMEO_WIN:
        case SO_RCVTIMEO_WIN: {
            if (length < static_cast<int>(sizeof(DWORD))) {
                return fail(WSAEFAULT);
            }
            DWORD ms;
            std::memcpy(&ms, value, sizeof ms);
            // Windows gives milliseconds where the host wants seconds and microseconds: 1500
            // becomes 1 s and 500000 us. Zero means no timeout on both sides.
            timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
            rc = ::setsockopt(fd, SOL_SOCKET, name == SO_SNDTIMEO_WIN ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv);
            break;
        }
        case SO_REUSEADDR_WIN:
        case SO_KEEPALIVE_WIN: {
            if (length < static_cast<int>(sizeof(int))) {
                return fail(WSAEFAULT);
            }
            int v;
            std::memcpy(&v, value, sizeof v);
            v = v != 0;
            rc = ::setsockopt(fd, SOL_SOCKET, name == SO_REUSEADDR_WIN ? SO_REUSEADDR : SO_KEEPALIVE, &v, sizeof v);
            break;
        }
        default:
            return fail(WSAENOPROTOOPT);
        }
    } else if (level == IPPROTO_TCP_WIN && name == TCP_NODELAY_WIN) {
        if (length < 1) {
            return fail(WSAEFAULT);
        }
        int v = 0;
        // Accepts a flag of a single byte as well as a full int. With length 1 one byte is copied
        // over the zeroed v, and with more than 4 the copy stops at 4.
        std::memcpy(&v, value, std::min<size_t>(sizeof v, static_cast<size_t>(length)));
        v = v != 0;
        rc = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
    } else {
        return fail(WSAENOPROTOOPT);
    }
    return rc == 0 ? 0 : failErrno();
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length)
{
    int fd = fdOf(s);
    if (fd < 0) {
        return fail(WSAENOTSOCK);
    }
    if (!value || !length) {
        return fail(WSAEFAULT);
    }
    if (level != SOL_SOCKET_WIN) {
        return fail(WSAENOPROTOOPT);
    }
    switch (name) {
    case SO_ERROR_WIN: {
        if (*length < static_cast<int>(sizeof(int))) {
            return fail(WSAEFAULT);
        }
        // Reading SO_ERROR also clears it in the host, so a second query reports 0 unless a new
        // error came up.
        int e = 0;
        socklen_t l = sizeof e;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l) != 0) {
            return failErrno();
        }
        // The pending error is an errno value, and the caller expects a Winsock code.
        int w = wsaErrorFromErrno(e);
        std::memcpy(value, &w, sizeof w);
        *length = sizeof w;
        return 0;
    }
    case SO_SNDTIMEO_WIN:
    case SO_RCVTIMEO_WIN: {
        if (*length < static_cast<int>(sizeof(DWORD))) {
            return fail(WSAEFAULT);
        }
        timeval tv{};
        socklen_t l = sizeof tv;
        if (::getsockopt(fd, SOL_SOCKET, name == SO_SNDTIMEO_WIN ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, &l) != 0) {
            return failErrno();
        }
        // The reverse of setsockopt's conversion: 1 s and 500000 us give 1000 + 500 = 1500 ms.
        DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        std::memcpy(value, &ms, sizeof ms);
        *length = sizeof ms;
        return 0;
    }
    case SO_LINGER_WIN: {
        if (*length < static_cast<int>(sizeof(LINGER))) {
            return fail(WSAEFAULT);
        }
        linger h{};
        socklen_t l = sizeof h;
        if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &h, &l) != 0) {
            return failErrno();
        }
        LINGER w{static_cast<USHORT>(h.l_onoff ? 1 : 0), static_cast<USHORT>(h.l_linger)};
        std::memcpy(value, &w, sizeof w);
        *length = sizeof w;
        return 0;
    }
    default:
        return fail(WSAENOPROTOOPT);
    }
}

void FdZero(fd_set* set) { set->fd_count = 0; }

// A socket already present is not added twice, and once the set is full a further socket is
// dropped without notice; FdIsSet tells whether it went in.
void FdSet(SOCKET s, fd_set* set)
{
    for (unsigned i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            return;
        }
    }
    if (set->fd_count < FD_SETSIZE_WIN) {
        set->fd_array[set->fd_count++] = s;
    }
}

void FdClr(SOCKET s, fd_set* set)
{
    for (unsigned i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            // The last socket fills the gap, so order is not kept: removing 5 from {5, 7, 9}
            // leaves {9, 7}.
            set->fd_array[i] = set->fd_array[--set->fd_count];
            return;
        }
    }
}

bool FdIsSet(SOCKET s, const fd_set* set)
{
    // A null set counts as empty, so the set passed as null to select can be tested as well.
    for (unsigned i = 0; set && i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            return true;
        }
    }
    return false;
}

int select(int, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const TIMEVAL* timeout)
{
    // Uses poll, so descriptor numbers are not bound by the host's FD_SETSIZE; only the number of
    // sockets per set is limited.
    std::vector<pollfd> polls;
    // Adds one set's sockets to the poll list; a null set adds nothing, and false means a value
    // that cannot be a descriptor.
    auto add = [&](fd_set* set, short events) {
        for (unsigned i = 0; set && i < set->fd_count; ++i) {
            int fd = fdOf(set->fd_array[i]);
            if (fd < 0) {
                return false;
            }
            // Each descriptor gets one entry with the events of all its sets combined. `keep`
            // relies on this, as it would list a socket once per matching entry.
            bool merged = false;
            for (pollfd& p : polls) {
                if (p.fd == fd) {
                    p.events |= events;
                    merged = true;
                }
            }
            if (!merged) {
                polls.push_back(pollfd{fd, events, 0});
            }
        }
        return true;
    };
    if (!add(readSet, POLLIN) || !add(writeSet, POLLOUT) || !add(exceptSet, POLLPRI)) {
        return fail(WSAENOTSOCK);
    }
    if (polls.empty()) {
        return fail(WSAEINVAL); // Windows refuses a select without sockets
    }
    // Without a timeout poll waits indefinitely, which is its meaning of -1.
    int ms = -1;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            return fail(WSAEINVAL);
        }
        // Rounded up so that a short wait does not become a mere check: 1 us gives (1 + 999) /
        // 1000 = 1 ms, while 0 stays 0. Totals beyond an int are capped below.
        long long total = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        ms = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
    }
    int n;
    do {
        n = ::poll(polls.data(), polls.size(), ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return failErrno();
    }
    // poll reports a closed descriptor in its entry rather than by failing. One such socket fails
    // the whole call, before any of the caller's sets is changed.
    for (const pollfd& p : polls) {
        if (p.revents & POLLNVAL) {
            return fail(WSAENOTSOCK);
        }
    }
    // Replaces a set by those of its sockets that are ready, in their old order, and returns how
    // many there are. After a timeout nothing is ready, so the sets end up empty and the total is
    // 0.
    auto keep = [&](fd_set* set, short ready) {
        if (!set) {
            return 0;
        }
        fd_set kept{};
        for (unsigned i = 0; i < set->fd_count; ++i) {
            int fd = fdOf(set->fd_array[i]);
            for (const pollfd& p : polls) {
                if (p.fd == fd && (p.revents & ready)) {
                    kept.fd_array[kept.fd_count++] = set->fd_array[i];
                }
            }
        }
        *set = kept;
        return static_cast<int>(kept.fd_count);
    };
    // A failed connect shows as POLLERR/POLLHUP: Linux puts it in the write set, Windows in the
    // except set; it lands in whichever of the two was asked for.
    int total = keep(readSet, POLLIN | POLLHUP | POLLERR);
    total += keep(writeSet, POLLOUT | POLLERR | POLLHUP);
    total += keep(exceptSet, POLLPRI | POLLERR);
    // A socket is counted once for each set it remains in: one both readable and writable adds 2.
    return total;
}

} // namespace win
