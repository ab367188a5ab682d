// The connection record of the socket layer and its receive and send operations with the
// exchange's time limits, shared by both HTTPS clients and the proxy tunnel.
#pragma once

#include <cstdint>

#include "win/winsock.h"
#include "zorvak/gc_log.h"

struct GcConnection;

/// Receive and send on the connection: the byte count, or -1 with outTimedOut = 1 when the time
/// limit or the wait expired. errorText (1024 bytes) receives the failure message.
using GcRecvFn = int (*)(GcConnection* connection, char* buffer, int size, char* errorText, int* outTimedOut);
using GcSendFn = int (*)(GcConnection* connection, const char* data, int length, char* errorText, int* outTimedOut);

/// Opens a new socket to the proxy after it closed the connection, with the client's own connect
/// wait and socket options; 0, or 1 (connect), 4 (name not resolved), 6 (socket option or mode).
using GcReconnectFn = int (*)(GcConnection* connection, const char* proxyHost, int proxyPort, char* errorText);

/// Whose result codes the tunnel gives (the clients number its failures differently).
enum class GcTunnelCodes { SocketClient, SchannelClient };

struct GcConnection {
    std::int32_t port = 0;
    char* host = nullptr;
    win::SOCKET socket = win::INVALID_SOCKET;
    const GcLogHandler* log = nullptr;
    std::int32_t timeout = 0;
    std::int64_t startTime = 0;
    // for the tunnel
    GcTunnelCodes tunnelCodes = GcTunnelCodes::SocketClient;
    GcReconnectFn reconnect = nullptr;
};

/// The texts of the messages, which differ a little between the two clients.
struct GcTimeoutTexts {
    const char* globalTimeout;
    const char* selectFailed;
    const char* recvTimedOut;
    const char* sendTimedOut;
};
extern const GcTimeoutTexts GC_SOCKET_TEXTS;
extern const GcTimeoutTexts GC_SCHANNEL_TEXTS;

/// Current time in seconds since 1970.
std::int64_t GC_Now();
/// 0 while inside the limit, else logs "The global timeout (%d sec) has been reached" at level 3
/// and returns 1.
int GC_CheckGlobalTimeout(GcConnection* connection, const GcLogHandler* log);
int GC_RecvWithTimeout(GcConnection* connection, char* buffer, int size, char* errorText, int* outTimedOut);
int GC_SendWithTimeout(GcConnection* connection, const char* data, int length, char* errorText, int* outTimedOut);

/// The receive and send above with the given message texts.
int GcRecvWithTexts(const GcTimeoutTexts& texts, GcConnection* connection, char* buffer, int size, char* errorText,
                    int* outTimedOut);
int GcSendWithTexts(const GcTimeoutTexts& texts, GcConnection* connection, const char* data, int length,
                    char* errorText, int* outTimedOut);

/// The wait of a connect or a blocked call: (t + 1) / 2 seconds.
inline int GcWaitSeconds(const GcConnection* connection) { return (connection->timeout + 1) / 2; }

/// Waits for the socket to become readable (write = false) or writable; 1 ready, 0 expired,
/// -1 select failed (the WSA error is the last error).
int GcWaitSocket(win::SOCKET socket, bool write, int seconds);

/// A failed step of opening a socket: logs the message at error level through the connection's
/// log, copies it into errorText (when given), closes the socket (when open); returns rc.
int GcSocketFailure(GcConnection* connection, win::SOCKET socket, int rc, char* errorText, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

/// How a non-blocking connect with its wait ended.
enum class GcConnectStep { Connected, ConnectFailed, SelectFailed, TimedOut, GetsockoptFailed };
/// Connects the non-blocking socket, waiting for writability at most `seconds` when the connect
/// is under way; then SO_ERROR tells. outError: the WSA error of the failed step.
GcConnectStep GcConnectWithWait(win::SOCKET socket, const win::SOCKADDR_IN& target, int seconds, int* outError);
