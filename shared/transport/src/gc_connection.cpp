// Receive and send with the exchange's time limits (see zorvak/gc_connection.h).
#include "zorvak/gc_connection.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

using namespace win;

// Both text sets are printf formats filled by withTimeout and checkLimit. Each takes exactly one
// %d: the limit for globalTimeout, the Winsock error for selectFailed, the seconds waited for the
// other two. A changed text must keep that one integer.
const GcTimeoutTexts GC_SOCKET_TEXTS = {"The global timeout (%d sec) has been reached", "Error %d from select()",
                                        "recv() timed out (%d sec)", "send() timed out (%d sec)"};
const GcTimeoutTexts GC_SCHANNEL_TEXTS = {"The global timeout (%d sec) has been reached.",
                                          "select() failed. WSAGetLastError()=%d.", "recv() timed out (%d sec)",
                                          "send() timed out (%d sec)"};

std::int64_t GC_Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

namespace {

// The clock counts whole seconds and the comparison is strict: with a timeout of 30, second 30
// still passes and second 31 fails. The limit runs from startTime, so it spans the whole exchange
// and not a single call.
int checkLimit(const GcTimeoutTexts& texts, GcConnection* connection, const GcLogHandler* log)
{
    if (GC_Now() - connection->startTime > connection->timeout) {
        GcLog(log, GC_LOG_ERROR, texts.globalTimeout, connection->timeout);
        return 1;
    }
    return 0;
}

bool wouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

// Shared frame of receive and send: check the global limit, try the call, and only if it would
// block wait for the socket and try once more. errorText may be null, otherwise it must hold 1024
// bytes. outTimedOut is 1 for the global limit and for an expired wait, and stays 0 for other
// errors.
template <typename Call>
int withTimeout(const GcTimeoutTexts& texts, GcConnection* connection, bool write, char* errorText, int* outTimedOut,
                Call call)
{
    *outTimedOut = 0;
    if (errorText) {
        errorText[0] = '\0';
    }
    if (checkLimit(texts, connection, connection->log)) {
        *outTimedOut = 1;
        return -1;
    }
    int n = call();
    // Data, an orderly end (0) and real errors go back at once. The caller can still read the
    // error with WSAGetLastError, as nothing has run in between.
    if (n != SOCKET_ERROR || !wouldBlock(WSAGetLastError())) {
        return n;
    }
    int wait = GcWaitSeconds(connection);
    int ready = GcWaitSocket(connection->socket, write, wait);
    char text[1024];
    if (ready < 0) {
        std::snprintf(text, sizeof text, texts.selectFailed, WSAGetLastError());
        if (errorText) {
            std::snprintf(errorText, 1024, "%s", text);
        }
        // The text is passed through "%s" because it is already formatted; used as a format
        // itself, a percent sign in it would be interpreted again.
        GcLog(connection->log, GC_LOG_ERROR, "%s", text);
        return -1;
    }
    if (ready == 0) {
        std::snprintf(text, sizeof text, write ? texts.sendTimedOut : texts.recvTimedOut, wait);
        if (errorText) {
            std::snprintf(errorText, 1024, "%s", text);
        }
        GcLog(connection->log, GC_LOG_ERROR, "%s", text);
        *outTimedOut = 1;
        return -1;
    }
    // The second result is returned as it is, with no further wait.
    return call();
}

} // namespace

// Returns 1 when ready, 0 when the time is up and -1 on an error, which WSAGetLastError then
// holds. Winsock ignores the first argument of select, hence the 0.
int GcWaitSocket(SOCKET socket, bool write, int seconds)
{
    win::fd_set set;
    FdZero(&set);
    FdSet(socket, &set);
    TIMEVAL tv{seconds, 0};
    int rc = select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
    if (rc == SOCKET_ERROR) {
        return -1;
    }
    return rc > 0 ? 1 : 0;
}

int GC_CheckGlobalTimeout(GcConnection* connection, const GcLogHandler* log)
{
    return checkLimit(GC_SOCKET_TEXTS, connection, log);
}

int GcRecvWithTexts(const GcTimeoutTexts& texts, GcConnection* connection, char* buffer, int size, char* errorText,
                    int* outTimedOut)
{
    return withTimeout(texts, connection, false, errorText, outTimedOut,
                       [&] { return win::recv(connection->socket, buffer, size, 0); });
}

int GcSendWithTexts(const GcTimeoutTexts& texts, GcConnection* connection, const char* data, int length,
                    char* errorText, int* outTimedOut)
{
    return withTimeout(texts, connection, true, errorText, outTimedOut,
                       [&] { return win::send(connection->socket, data, length, 0); });
}

int GC_RecvWithTimeout(GcConnection* connection, char* buffer, int size, char* errorText, int* outTimedOut)
{
    return GcRecvWithTexts(GC_SOCKET_TEXTS, connection, buffer, size, errorText, outTimedOut);
}

int GC_SendWithTimeout(GcConnection* connection, const char* data, int length, char* errorText, int* outTimedOut)
{
    return GcSendWithTexts(GC_SOCKET_TEXTS, connection, data, length, errorText, outTimedOut);
}

// Expects a non-blocking socket, since otherwise connect itself would wait and the seconds would
// have no effect. The socket is left open on every outcome, so closing it is up to the caller.
// outError stays 0 for Connected and TimedOut.
GcConnectStep GcConnectWithWait(SOCKET socket, const SOCKADDR_IN& target, int seconds, int* outError)
{
    *outError = 0;
    if (connect(socket, &target, sizeof target) == 0) {
        return GcConnectStep::Connected;
    }
    int e = WSAGetLastError();
    if (!wouldBlock(e)) {
        *outError = e;
        return GcConnectStep::ConnectFailed;
    }
    int ready = GcWaitSocket(socket, true, seconds);
    if (ready < 0) {
        *outError = WSAGetLastError();
        return GcConnectStep::SelectFailed;
    }
    if (ready == 0) {
        return GcConnectStep::TimedOut;
    }
    // The result of a connect that finished in the background is fetched through SO_ERROR. A
    // non-zero value is reported as ConnectFailed, the same as an immediate refusal, so callers
    // handle both in one case.
    int soError = 0;
    int length = sizeof soError;
    if (getsockopt(socket, SOL_SOCKET_WIN, SO_ERROR_WIN, reinterpret_cast<char*>(&soError), &length) != 0) {
        *outError = WSAGetLastError();
        return GcConnectStep::GetsockoptFailed;
    }
    if (soError != 0) {
        *outError = soError;
        return GcConnectStep::ConnectFailed;
    }
    return GcConnectStep::Connected;
}

// Logs, copies the text to errorText when given, closes the socket unless it is INVALID_SOCKET,
// and hands rc back so that a caller can fail in one return statement. A WSAGetLastError() among
// the arguments is evaluated before closesocket can change it.
int GcSocketFailure(GcConnection* connection, SOCKET socket, int rc, char* errorText, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    GcLog(connection->log, GC_LOG_ERROR, "%s", text);
    if (errorText) {
        std::snprintf(errorText, 1024, "%s", text);
    }
    if (socket != INVALID_SOCKET) {
        closesocket(socket);
    }
    return rc;
}
