// The Schannel HTTPS client (see zorvak/https_comm.h).
#include "zorvak/https_comm.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <openssl/x509.h>

#include "win/registry.h"
#include "zorvak/http_answer.h"
#include "zorvak/proxy.h"
#include "zorvak/proxy_tunnel.h"
#include "zorvak/server_name.h"

using namespace win;

namespace {

// The first call and every later round in handshakeLoop pass this same set.
// ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate each output token itself, which is why every
// non-null out[0].pvBuffer has to go back through FreeContextBuffer.
constexpr ULONG kHandshakeRequests = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                     ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM; // 0xC11C
constexpr size_t kHandshakeBuffer = 65536;
// Returned when a send or receive of the handshake runs out of time. DoComm maps it to
// HTTPS_E_CONNECTION, while the other handshake errors become HTTPS_E_HANDSHAKE.
constexpr int kHandshakeTimeLimit = -28;
// The counterpart for HTTPS_PostData: DoComm reports it as HTTPS_E_CONNECTION and not as
// HTTPS_E_TRANSFER.
constexpr int kPostTimeLimit = -29;

// Formats one line and hands it to the client's callback. Detail lines are dropped unless
// logDetails is set; errors and notices pass whenever a callback exists. Text beyond 2047
// characters is cut off, which also limits how much of a long reply dump reaches the log. The
// attribute lets the compiler check the arguments against the format.
void say(HttpsComm* client, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void say(HttpsComm* client, int level, const char* format, ...)
{
    if (!client->log || (level == HTTPS_LOG_DETAIL && !client->logDetails)) {
        return;
    }
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    client->log(text, level);
}

/// The socket layer's log lines, in the client's levels.
void connectionLog(void* userData, const char* text, int level)
{
    auto* client = static_cast<HttpsComm*>(userData);
    // The text goes through "%s" because it is finished output: a percent sign in it must not be
    // read as a format directive. Levels other than GC_LOG_ERROR and 1 count as detail and so
    // depend on logDetails.
    if (level == GC_LOG_ERROR) {
        say(client, HTTPS_LOG_ERROR, "%s", text);
    } else if (level == 1) {
        say(client, HTTPS_LOG_NOTICE, "%s", text);
    } else {
        say(client, HTTPS_LOG_DETAIL, "%s", text);
    }
}

// Can be called repeatedly and at any stage: each half runs only if its resource exists and then
// marks it as gone. DoComm calls it on its exits after a successful connect, and ExitComm calls it
// once more.
void closeConnection(HttpsComm* client)
{
    if (client->connection.socket != INVALID_SOCKET) {
        shutdown(client->connection.socket, SD_BOTH);
        closesocket(client->connection.socket);
        client->connection.socket = INVALID_SOCKET;
    }
    if (client->haveContext) {
        DeleteSecurityContext(&client->context);
        client->haveContext = false;
    }
}

// Reads the time limit in seconds from the registry. A missing key or value, a wrong type, 0 or
// anything above 3600 gives 15; so 3600 is accepted as it is, while 3601 turns into 15.
int readTimeLimit()
{
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, KEY_QUERY_VALUE, &key) == 0) {
        if (RegQueryValueExA(key, "NormalCommTimeout", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0 ||
            type != REG_DWORD) {
            // A failed or wrongly typed query may have left bytes in value, so it is reset to 0,
            // which the return line turns into the default.
            value = 0;
        }
        RegCloseKey(key);
    }
    return value == 0 || value > 3600 ? 15 : static_cast<int>(value);
}

/// Sends all bytes; 0, the time-limit code, or -1 (WSA error in the last error).
int sendAll(HttpsComm* client, const unsigned char* data, size_t length, int timeLimitCode)
{
    // One send may take only part of the data, so the loop goes on from the offset reached. The
    // caller picks timeLimitCode, so that a timeout in the handshake and one in the post stay
    // distinguishable.
    size_t sent = 0;
    while (sent < length) {
        int timedOut = 0;
        int n = HTTPS_SendWithTimeout(&client->connection, reinterpret_cast<const char*>(data) + sent,
                                      static_cast<int>(length - sent), nullptr, &timedOut);
        if (n < 0) {
            return timedOut ? timeLimitCode : -1;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

// Resolves the name, connects with a bounded wait and stores the socket in the connection only on
// success. isProxy affects nothing but the code for a failed lookup: -31 for a proxy, -9 for the
// server itself. reconnectToProxy relies on that distinction.
int connectSocket(HttpsComm* client, const char* host, int port, bool isProxy, char* errorText)
{
    auto fail = [&](SOCKET s, int rc, const char* format, auto... args) {
        return GcSocketFailure(&client->connection, s, rc, errorText, format, args...);
    };
    SOCKET s = socket(AF_INET_WIN, SOCK_STREAM_WIN, IPPROTO_TCP_WIN);
    if (s == INVALID_SOCKET) {
        return fail(s, HTTPS_E_SETUP, "Unable to create socket. WSAGetLastError()=%d.", WSAGetLastError());
    }
    // Non-blocking mode has to be set before connecting; otherwise connect() would block for as
    // long as the system likes and the wait computed below could not limit it.
    ULONG on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        return fail(s, HTTPS_E_SETUP, "ioctlsocket() failed. WSAGetLastError()=%d.", WSAGetLastError());
    }
    // This lookup yields IPv4 addresses, hence the four bytes copied below. Only the first address
    // is tried.
    HOSTENT* found = gethostbyname(host);
    if (!found || !found->h_addr_list[0]) {
        return fail(s, isProxy ? -31 : -9, "gethostbyname() failed. WSAGetLastError()=%d.", WSAGetLastError());
    }
    SOCKADDR_IN target{};
    target.sin_family = AF_INET_WIN;
    target.sin_port = htons(static_cast<USHORT>(port));
    std::memcpy(&target.sin_addr, found->h_addr_list[0], 4);
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%s", inet_ntoa(target.sin_addr));
    int wait = GcWaitSeconds(&client->connection);
    int error = 0;
    switch (GcConnectWithWait(s, target, wait, &error)) {
    case GcConnectStep::Connected:
        break;
    case GcConnectStep::ConnectFailed:
        return fail(s, HTTPS_E_SERVER, "Connect failed. Host: %s (%s). WSAGetLastError()=%d.", client->host.c_str(),
                    dotted, error);
    case GcConnectStep::SelectFailed:
        return fail(s, HTTPS_E_SERVER, "select() failed. WSAGetLastError()=%d.", error);
    case GcConnectStep::GetsockoptFailed:
        return fail(s, HTTPS_E_SERVER, "getsockopt() failed. WSAGetLastError()=%d.", error);
    case GcConnectStep::TimedOut:
        return fail(s, -27, "connect() timed out (%d sec)", wait);
    }
    client->connection.socket = s;
    return 0;
}

/// After the proxy closed the connection: the same connect, with its wait.
int reconnectToProxy(GcConnection* connection, const char* proxyHost, int proxyPort, char* errorText)
{
    // The callback receives only the connection, so the client is recovered through the log
    // handler's userData. This works because InitComm points connection.log at the client's own
    // connectionLog.
    HttpsComm* client = static_cast<HttpsComm*>(connection->log->userData);
    int rc = connectSocket(client, proxyHost, proxyPort, true, errorText);
    // Translates connectSocket's codes into those of the reconnect callback: a failed proxy lookup
    // (-31) gives 4, a setup failure 6, and everything else 1, for instance a connect timeout
    // (-27).
    return rc == 0 ? 0 : rc == -31 ? 4 : rc == HTTPS_E_SETUP ? 6 : 1;
}

// DecryptMessage rewrites the buffer types in place, so its results have to be looked up by type
// and not by index. Returns the first match, or null if the type does not occur.
SecBuffer* findBuffer(SecBufferDesc& desc, ULONG type)
{
    for (ULONG i = 0; i < desc.cBuffers; ++i) {
        if (desc.pBuffers[i].BufferType == type) {
            return &desc.pBuffers[i];
        }
    }
    return nullptr;
}

// Exchanges tokens with the server until Schannel reports success. With initialRead true it first
// waits for server data, as after the opening token; with false it calls Schannel at once with
// whatever extraHandshakeData holds, as renegotiation needs. On success, bytes received beyond the
// handshake are left in extraHandshakeData for HTTPS_PostData. Failures return a code and leave
// the context for the caller to dispose of.
int handshakeLoop(HttpsComm* client, bool initialRead)
{
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(kHandshakeBuffer);
    } catch (const std::bad_alloc&) {
        say(client, HTTPS_LOG_ERROR, "Out of memory.");
        return HTTPS_E_MEMORY;
    }
    size_t count = 0;
    if (!client->extraHandshakeData.empty()) {
        count = std::min(client->extraHandshakeData.size(), buffer.size());
        std::memcpy(buffer.data(), client->extraHandshakeData.data(), count);
        client->extraHandshakeData.clear();
    }
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    bool read = initialRead;
    for (;;) {
        // More data is fetched only when nothing is buffered or the buffered message is
        // incomplete. In the second case the new bytes are appended after the existing ones, since
        // Schannel needs the message from its beginning.
        if ((count == 0 || status == SEC_E_INCOMPLETE_MESSAGE) && read) {
            // The message is still incomplete though the buffer is full. A receive with zero bytes
            // of room could make no progress, so the handshake ends here.
            if (count == buffer.size()) {
                say(client, HTTPS_LOG_ERROR, "Error reading data from server. WSAGetLastError()=%d.", 0);
                return -12;
            }
            int timedOut = 0;
            int n = HTTPS_RecvWithTimeout(&client->connection, reinterpret_cast<char*>(buffer.data() + count),
                                          static_cast<int>(buffer.size() - count), nullptr, &timedOut);
            if (n < 0) {
                if (timedOut) {
                    return kHandshakeTimeLimit;
                }
                say(client, HTTPS_LOG_ERROR, "Error reading data from server. WSAGetLastError()=%d.", WSAGetLastError());
                return -12;
            }
            if (n == 0) {
                say(client, HTTPS_LOG_ERROR, "Server unexpectedly disconnected.");
                return -12;
            }
            say(client, HTTPS_LOG_DETAIL, "%d bytes of handshake data received.", n);
            count += static_cast<size_t>(n);
        }
        // initialRead false suppresses the read for a single pass only. If Schannel then asks for
        // more data, the next pass must be able to receive it.
        read = true;
        // The second buffer starts empty; Schannel changes it to SECBUFFER_EXTRA when the input
        // holds more bytes than it consumed. Both are rebuilt on each pass because the call
        // modifies them.
        SecBuffer in[2] = {{static_cast<ULONG>(count), SECBUFFER_TOKEN, buffer.data()}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
        ULONG attributes = 0;
        TimeStamp expiry = 0;
        status = InitializeSecurityContextA(&client->credentials, &client->context, client->host.c_str(),
                                            kHandshakeRequests, 0, SECURITY_NATIVE_DREP, &inDesc, 0, &client->context,
                                            &outDesc, &attributes, &expiry);
        // A token can be produced together with an error status, such as an alert for the server,
        // so it is sent before the status is examined.
        if (out[0].cbBuffer > 0 && out[0].pvBuffer) {
            int rc = sendAll(client, static_cast<unsigned char*>(out[0].pvBuffer), out[0].cbBuffer, kHandshakeTimeLimit);
            FreeContextBuffer(out[0].pvBuffer);
            if (rc == kHandshakeTimeLimit) {
                return rc;
            }
            if (rc != 0) {
                say(client, HTTPS_LOG_ERROR, "Error sending data to server. WSAGetLastError=%d.", WSAGetLastError());
                return -12;
            }
            say(client, HTTPS_LOG_DETAIL, "%lu bytes of handshake data sent.", static_cast<unsigned long>(out[0].cbBuffer));
        } else if (out[0].pvBuffer) {
            FreeContextBuffer(out[0].pvBuffer);
        }
        // count stays as it is, so the next pass appends to the partial message.
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            continue;
        }
        if (status == SEC_E_OK) {
            say(client, HTTPS_LOG_DETAIL, "Handshake was successful.");
            // The unconsumed bytes are the last cbBuffer bytes of the input. They are already
            // encrypted application data and would be lost with the local buffer if they were not
            // kept here.
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
                client->extraHandshakeData.assign(buffer.data() + count - in[1].cbBuffer, buffer.data() + count);
                say(client, HTTPS_LOG_DETAIL, "%lu bytes of app data was bundled with handshake data.",
                    static_cast<unsigned long>(in[1].cbBuffer));
            }
            return 0;
        }
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            say(client, HTTPS_LOG_ERROR, "Incomplete security credentials");
            return -12;
        }
        if (status != SEC_I_CONTINUE_NEEDED) {
            say(client, HTTPS_LOG_ERROR, "Error 0x%x returned by InitializeSecurityContext (2).",
                static_cast<unsigned>(status));
            return -12;
        }
        // The server may pack several handshake messages into one receive. The unconsumed tail
        // moves to the front and is processed without waiting for the network: with 1000 bytes
        // received and 200 left over, bytes 800 to 999 move to 0 to 199 and count becomes 200. The
        // regions can overlap, hence memmove.
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
            std::memmove(buffer.data(), buffer.data() + count - in[1].cbBuffer, in[1].cbBuffer);
            count = in[1].cbBuffer;
            read = false;
        } else {
            count = 0;
        }
    }
}

// Purely informative: a failed query is logged and the request carries on. The error is logged
// even when details are off, which is why logDetails is tested only after the query.
void logConnectionInfo(HttpsComm* client)
{
    SecPkgContext_ConnectionInfo info{};
    SECURITY_STATUS s = QueryContextAttributesA(&client->context, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (s != SEC_E_OK) {
        say(client, HTTPS_LOG_ERROR, "Error 0x%x querying connection info.", static_cast<unsigned>(s));
        return;
    }
    if (!client->logDetails) {
        return;
    }
    // Values without a case of their own are printed in hex, here and in the switches below, so an
    // unfamiliar protocol or algorithm still shows up in the log.
    switch (info.dwProtocol) {
    case 2: say(client, HTTPS_LOG_DETAIL, "Protocol: PCT."); break;
    case 8: say(client, HTTPS_LOG_DETAIL, "Protocol: SSL2."); break;
    case 0x20: say(client, HTTPS_LOG_DETAIL, "Protocol: SSL3."); break;
    case 0x80: say(client, HTTPS_LOG_DETAIL, "Protocol: TLS1."); break;
    default: say(client, HTTPS_LOG_DETAIL, "Protocol: 0x%x.", static_cast<unsigned>(info.dwProtocol));
    }
    switch (info.aiCipher) {
    case 0x6601:
    case 0x660C: say(client, HTTPS_LOG_DETAIL, "Cipher: DES."); break;
    case 0x6602: say(client, HTTPS_LOG_DETAIL, "Cipher: RC2."); break;
    case 0x6603: say(client, HTTPS_LOG_DETAIL, "Cipher: Triple DES."); break;
    case 0x660A: say(client, HTTPS_LOG_DETAIL, "Cipher: Skipjack."); break;
    case 0x6801: say(client, HTTPS_LOG_DETAIL, "Cipher: RC4."); break;
    default: say(client, HTTPS_LOG_DETAIL, "Cipher: 0x%x.", static_cast<unsigned>(info.aiCipher));
    }
    say(client, HTTPS_LOG_DETAIL, "Cipher strength: %d.", static_cast<int>(info.dwCipherStrength));
    switch (info.aiHash) {
    case 0x8003: say(client, HTTPS_LOG_DETAIL, "Hash: MD5."); break;
    case 0x8004: say(client, HTTPS_LOG_DETAIL, "Hash: SHA."); break;
    default: say(client, HTTPS_LOG_DETAIL, "Hash: 0x%x.", static_cast<unsigned>(info.aiHash));
    }
    say(client, HTTPS_LOG_DETAIL, "Hash strength: %d.", static_cast<int>(info.dwHashStrength));
    switch (info.aiExch) {
    case 0x2400:
    case 0xA400: say(client, HTTPS_LOG_DETAIL, "Key exchange: RSA."); break;
    case 0xAA02: say(client, HTTPS_LOG_DETAIL, "Key exchange: DH Ephemeral."); break;
    case 0xAA04: say(client, HTTPS_LOG_DETAIL, "Key exchange: KEA."); break;
    default: say(client, HTTPS_LOG_DETAIL, "Key exchange: 0x%x.", static_cast<unsigned>(info.aiExch));
    }
    say(client, HTTPS_LOG_DETAIL, "Key exchange strength: %d.", static_cast<int>(info.dwExchStrength));
}

void chainLogToClient(ULONGLONG userData, const char* text, LONG level)
{
    // Reverses the cast in verifyServer, which carries the client pointer as a 64-bit integer in
    // the LogCallback.
    auto* client = reinterpret_cast<HttpsComm*>(static_cast<uintptr_t>(userData));
    say(client, level == CHAIN_LOG_ERROR ? HTTPS_LOG_ERROR : HTTPS_LOG_DETAIL, "%s", text);
}

// The verify callback that DoComm installs. The certificate has to pass VerifyCertificate against
// caKey first, and only then is its name compared with the requested host. Any failure sets the
// caller's serverRefusedFlag, if there is one, and returns -22, which ends the request before data
// is posted.
int verifyServer(HttpsComm* client, const BYTE* der, DWORD length)
{
    say(client, HTTPS_LOG_DETAIL, "Authenticating server");
    // Starting from a failure code means that a client without a caKey refuses the server instead
    // of skipping the check.
    DWORD rc = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    if (client->caKey) {
        LogCallback chainLog{chainLogToClient, static_cast<ULONGLONG>(reinterpret_cast<uintptr_t>(client))};
        rc = VerifyCertificate(&chainLog, der, length, false, client->caKey, 0, nullptr, nullptr, nullptr);
    }
    if (rc == 0) {
        // d2i_X509 advances the pointer it is given, so it works on a copy and der keeps pointing
        // to the start.
        const unsigned char* at = der;
        X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(length));
        int named = CheckServerIdentity(certificate, client->host.c_str(), &client->connectionLog);
        X509_free(certificate);
        rc = named == 0 ? 0 : static_cast<DWORD>(CERT_E_CN_NO_MATCH);
    }
    if (rc != 0) {
        say(client, HTTPS_LOG_ERROR, "VerifyCertificate for server certificate returned 0x%08lX.",
            static_cast<unsigned long>(rc));
        if (client->serverRefusedFlag) {
            *client->serverRefusedFlag = 1;
        }
        return -22;
    }
    return 0;
}

} // namespace

// Text made up of printable characters, CR, LF and tab is returned unchanged, as is empty data. A
// single other byte switches the whole output to a hex dump, 16 bytes per row after a hex offset:
// the bytes 00 41 give "0000: 00 41", and a 17th byte would begin a row with "0010:".
std::string FormatDataForTrace(const unsigned char* data, size_t length)
{
    bool printable = true;
    for (size_t i = 0; i < length && printable; ++i) {
        printable = std::isprint(data[i]) || data[i] == '\r' || data[i] == '\n' || data[i] == '\t';
    }
    if (printable) {
        return std::string(reinterpret_cast<const char*>(data), length);
    }
    std::string out;
    char line[24];
    for (size_t i = 0; i < length; ++i) {
        if (i % 16 == 0) {
            if (i) {
                out += '\n';
            }
            std::snprintf(line, sizeof line, "%04zx:", i);
            out += line;
        }
        std::snprintf(line, sizeof line, " %02x", data[i]);
        out += line;
    }
    return out;
}

// This and HTTPS_SendWithTimeout add the Schannel set of message texts to the shared socket
// routines. Both are also passed as callbacks to ZOR_ProxyConnectWithAuth, so their signatures
// have to stay in step with it.
int HTTPS_RecvWithTimeout(GcConnection* connection, char* buffer, int size, char* errorText, int* outTimedOut)
{
    return GcRecvWithTexts(GC_SCHANNEL_TEXTS, connection, buffer, size, errorText, outTimedOut);
}

int HTTPS_SendWithTimeout(GcConnection* connection, const char* data, int length, char* errorText, int* outTimedOut)
{
    return GcSendWithTexts(GC_SCHANNEL_TEXTS, connection, data, length, errorText, outTimedOut);
}

// Allocates the client and fills in what lasts across requests; nothing touches the network yet.
// Winsock and the credentials are set up by the first DoComm. Returns -1 for a null outClient or
// failed allocation; on success the caller owns the client and releases it with ExitComm.
int InitComm(HttpsComm** outClient, int mode, const char* contextText, void* reservedPointer, int reservedNumber,
             int logDetails)
{
    if (!outClient) {
        return -1;
    }
    auto* client = new (std::nothrow) HttpsComm;
    if (!client) {
        *outClient = nullptr;
        return -1;
    }
    client->mode = mode;
    client->contextText = contextText ? contextText : "";
    client->reservedPointer = reservedPointer;
    client->reservedNumber = reservedNumber;
    client->logDetails = logDetails != 0;
    client->cookies.reserve(HttpsAnswerReader::kMaxCookies);
    client->timeLimit = readTimeLimit();
    // The handler points back at the client and the connection points at the handler, which is a
    // member of the client. The object therefore must stay at its address; a copy would still
    // refer to the original.
    client->connectionLog = GcLogHandler{connectionLog, client};
    client->connection.log = &client->connectionLog;
    client->connection.timeout = client->timeLimit;
    client->connection.startTime = GC_Now();
    client->connection.tunnelCodes = GcTunnelCodes::SchannelClient;
    client->connection.reconnect = reconnectToProxy;
    *outClient = client;
    return 0;
}

// Winsock counts its startups, so a success here needs one matching WSACleanup. ExitComm makes
// that call, or DoComm does when creating the credentials fails right afterwards.
int HTTPS_InitWinSock(HttpsComm* client)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) {
        say(client, HTTPS_LOG_ERROR, "Loading WinSock failed.");
        return -7;
    }
    return 0;
}

// Acquires the outbound Schannel handle with the protocols and strength limits stored in the
// client. DoComm calls it only while the client is not yet initialised, so the handle is reused by
// later requests.
int HTTPS_CreateCredentials(HttpsComm* client)
{
    SCHANNEL_CRED& c = client->credentialDescription;
    c = SCHANNEL_CRED{};
    c.dwVersion = SCHANNEL_CRED_VERSION;
    c.grbitEnabledProtocols = client->protocols;
    c.dwMinimumCipherStrength = client->minimumStrength;
    c.dwMaximumCipherStrength = client->maximumStrength;
    // With manual validation Schannel does not judge the server's certificate itself, so
    // HTTPS_AuthenticateServer has to succeed before anything is posted. The second flag keeps
    // Schannel from looking for a client certificate on its own.
    c.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry = 0;
    SECURITY_STATUS s = AcquireCredentialsHandleA(nullptr, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr, &c, nullptr,
                                                  nullptr, &client->credentials, &expiry);
    if (s != SEC_E_OK) {
        say(client, HTTPS_LOG_ERROR, "AcquireCredentialsHandle failed. rc=%d.", static_cast<int>(s));
        return -11;
    }
    return 0;
}

// Connects directly when proxy is null; otherwise connects to the proxy and has it open a tunnel.
// On return 0, connection.socket carries a stream to the server on which the handshake can begin.
int HTTPS_ConnectToServer(HttpsComm* client, const char* proxy)
{
    if (!proxy) {
        return connectSocket(client, client->host.c_str(), client->port, false, nullptr);
    }
    std::string text;
    try {
        text = proxy;
    } catch (const std::bad_alloc&) {
        say(client, HTTPS_LOG_ERROR, "Out of memory.");
        return HTTPS_E_MEMORY;
    }
    if (client->log) {
        char line[1100];
        std::snprintf(line, sizeof line, "Connecting via proxy %s", proxy);
        client->log(line, HTTPS_LOG_DETAIL);
    }
    int port = 80;
    size_t colon = text.rfind(':');
    std::string host = text;
    if (colon != std::string::npos && text.find('/', colon) == std::string::npos) {
        port = std::atoi(text.c_str() + colon + 1);
        host = text.substr(0, colon);
    }
    size_t slash = host.rfind('/');
    if (slash != std::string::npos) {
        host = host.substr(slash + 1);
    }
    int rc = connectSocket(client, host.c_str(), port, true, nullptr);
    if (rc != 0) {
        return rc;
    }
    if (ZOR_ProxyConnectWithAuth(&client->connection, host.c_str(), port, HTTPS_RecvWithTimeout,
                                 HTTPS_SendWithTimeout) != 0) {
        // No security context exists yet, so closing the socket is enough. Resetting the field
        // lets DoComm try the next proxy from a clean state.
        if (client->connection.socket != INVALID_SOCKET) {
            closesocket(client->connection.socket);
            client->connection.socket = INVALID_SOCKET;
        }
        return HTTPS_E_SERVER;
    }
    return 0;
}

// Creates the security context, sends the opening token and leaves the rest to handshakeLoop. On
// any failure after creation the context is deleted and haveContext cleared, so that
// closeConnection does not delete it a second time. The socket stays open for the caller to close.
int HTTPS_PerformClientHandshake(HttpsComm* client)
{
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    ULONG attributes = 0;
    TimeStamp expiry = 0;
    // Bytes left from an earlier connection would otherwise be fed into this handshake as if the
    // server had just sent them.
    client->extraHandshakeData.clear();
    SECURITY_STATUS s = InitializeSecurityContextA(&client->credentials, nullptr, client->host.c_str(),
                                                   kHandshakeRequests, 0, SECURITY_NATIVE_DREP, nullptr, 0,
                                                   &client->context, &outDesc, &attributes, &expiry);
    // A client's first call can only yield the opening token, so SEC_I_CONTINUE_NEEDED is its
    // success status and everything else is an error.
    if (s != SEC_I_CONTINUE_NEEDED) {
        say(client, HTTPS_LOG_ERROR, "Error %d returned by InitializeSecurityContext.", static_cast<int>(s));
        return -12;
    }
    client->haveContext = true;
    if (out[0].cbBuffer > 0 && out[0].pvBuffer) {
        int rc = sendAll(client, static_cast<unsigned char*>(out[0].pvBuffer), out[0].cbBuffer, kHandshakeTimeLimit);
        FreeContextBuffer(out[0].pvBuffer);
        if (rc != 0) {
            if (rc != kHandshakeTimeLimit) {
                say(client, HTTPS_LOG_ERROR, "Error sending data to server. WSAGetLastError=%d.", WSAGetLastError());
            }
            DeleteSecurityContext(&client->context);
            client->haveContext = false;
            return rc == kHandshakeTimeLimit ? rc : -12;
        }
        say(client, HTTPS_LOG_DETAIL, "%lu bytes of handshake data sent.", static_cast<unsigned long>(out[0].cbBuffer));
    }
    int rc = handshakeLoop(client, true);
    if (rc != 0) {
        DeleteSecurityContext(&client->context);
        client->haveContext = false;
    }
    return rc;
}

// Hands the server's encoded certificate to the verify callback and returns its verdict. Without a
// callback the result is -22, a refusal. The subject and issuer names are built for the log only,
// and a failure there does not affect the outcome.
int HTTPS_AuthenticateServer(HttpsComm* client)
{
    PCCERT_CONTEXT certificate = nullptr;
    SECURITY_STATUS s = QueryContextAttributesA(&client->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (s != SEC_E_OK || !certificate) {
        say(client, HTTPS_LOG_ERROR, "Error 0x%x querying remote certificate.", static_cast<unsigned>(s));
        return -13;
    }
    if (client->logDetails) {
        char name[1024];
        if (CertNameToStrA(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, name, sizeof name) > 0) {
            say(client, HTTPS_LOG_DETAIL, "Server subject: %s.", name);
        } else {
            say(client, HTTPS_LOG_ERROR, "Error 0x%x building subject name.", static_cast<unsigned>(GetLastError()));
        }
        if (CertNameToStrA(X509_ASN_ENCODING, &certificate->pCertInfo->Issuer, CERT_X500_NAME_STR, name, sizeof name) > 0) {
            say(client, HTTPS_LOG_DETAIL, "Server issuer: %s.", name);
        } else {
            say(client, HTTPS_LOG_ERROR, "Error 0x%x building issuer name.", static_cast<unsigned>(GetLastError()));
        }
    }
    int rc = client->verify ? client->verify(client, certificate->pbCertEncoded, certificate->cbCertEncoded) : -22;
    // The query returned a reference that belongs to this function. The callback gets pointers
    // into the certificate, so it is released only after the callback has returned.
    CertFreeCertificateContext(certificate);
    return rc;
}

// Sends the request as a single TLS record, then decrypts the answer until the server ends it. The
// client's reply fields are filled only at the end, so every error return leaves them as DoComm
// reset them. Returns 0, kPostTimeLimit, -1 for lack of memory, or -23.
int HTTPS_PostData(HttpsComm* client, const BYTE* body, int bodyLength, const char* contentType)
{
    SecPkgContext_StreamSizes sizes{};
    SECURITY_STATUS s = QueryContextAttributesA(&client->context, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (s != SEC_E_OK) {
        say(client, HTTPS_LOG_ERROR, "Error 0x%x reading SECPKG_ATTR_STREAM_SIZES.", static_cast<unsigned>(s));
        return -23;
    }
    say(client, HTTPS_LOG_DETAIL, "Header: %d, Trailer: %d, MaxMessage: %d.", static_cast<int>(sizes.cbHeader),
        static_cast<int>(sizes.cbTrailer), static_cast<int>(sizes.cbMaximumMessage));
    // HTTP/1.0 with "Connection: close" makes the server mark the end of its answer by closing,
    // which is what the receive loop below waits for.
    std::string request = "POST " + client->path + " HTTP/1.0\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(bodyLength) + "\r\nContent-Type: " + (contentType ? contentType : "") +
                          "\r\nHost: " + client->host + "\r\n";
    // Each pair is followed by a semicolon, the last one too: a=1 and b=2 are sent as "Cookie:
    // a=1;b=2;". The same container is given to the answer reader below.
    if (!client->cookies.empty()) {
        request += "Cookie: ";
        for (const auto& cookie : client->cookies) {
            request += cookie.first + "=" + cookie.second + ";";
        }
        request += "\r\n";
    }
    request += "\r\n";
    size_t total = request.size() + static_cast<size_t>(bodyLength);
    // Headers and body share one record and are not split, so together they must fit. With a
    // maximum of 16384 and 300 bytes of headers, the body can have at most 16084 bytes.
    if (total > sizes.cbMaximumMessage) {
        say(client, HTTPS_LOG_ERROR, "Data to be sent (%d bytes) exceeds maximum message size (%d bytes).",
            static_cast<int>(total), static_cast<int>(sizes.cbMaximumMessage));
        return -23;
    }
    std::vector<unsigned char> io;
    try {
        // Room for one full record. The same buffer serves for sending and afterwards for
        // receiving.
        io.resize(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
    } catch (const std::bad_alloc&) {
        say(client, HTTPS_LOG_ERROR, "Error allocating memory for pbIoBuffer.");
        return -1;
    }
    // EncryptMessage works in place, so the plaintext starts after the space reserved for the
    // record header.
    std::memcpy(io.data() + sizes.cbHeader, request.data(), request.size());
    if (bodyLength > 0) {
        std::memcpy(io.data() + sizes.cbHeader + request.size(), body, static_cast<size_t>(bodyLength));
    }
    say(client, HTTPS_LOG_DETAIL, "Sending plaintext: %d bytes.", static_cast<int>(total));
    // Header, data and trailer lie directly behind one another, so the encrypted record can be
    // sent as one run from the start of io. The trailer follows the actual data, not the maximum
    // size.
    SecBuffer message[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, io.data()},
                            {static_cast<ULONG>(total), SECBUFFER_DATA, io.data() + sizes.cbHeader},
                            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, io.data() + sizes.cbHeader + total},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc messageDesc{SECBUFFER_VERSION, 4, message};
    s = EncryptMessage(&client->context, 0, &messageDesc, 0);
    if (s != SEC_E_OK) {
        say(client, HTTPS_LOG_ERROR, "Error 0x%x returned by EncryptMessage.", static_cast<unsigned>(s));
        return -23;
    }
    // Summed from the sizes after encryption, because the trailer actually written may be shorter
    // than the cbTrailer reserved for it.
    size_t encrypted = message[0].cbBuffer + message[1].cbBuffer + message[2].cbBuffer;
    int rc = sendAll(client, io.data(), encrypted, kPostTimeLimit);
    if (rc != 0) {
        if (rc != kPostTimeLimit) {
            say(client, HTTPS_LOG_ERROR, "Error %d sending data to server.", WSAGetLastError());
        }
        return rc == kPostTimeLimit ? rc : -23;
    }
    say(client, HTTPS_LOG_DETAIL, "%d bytes of application data sent.", static_cast<int>(encrypted));

    HttpsAnswerReader reader(client->cookies);
    size_t count = 0;
    // Application data that arrived along with the end of the handshake is the beginning of the
    // answer and has to be decrypted before anything newly received.
    if (!client->extraHandshakeData.empty()) {
        count = std::min(client->extraHandshakeData.size(), io.size());
        std::memcpy(io.data(), client->extraHandshakeData.data(), count);
        client->extraHandshakeData.clear();
    }
    SECURITY_STATUS status = SEC_E_OK;
    bool closedWhileWaiting = false;
    for (;;) {
        // Reads only when no bytes are waiting or the current record is incomplete. Several
        // records from one receive are thus all decrypted before the socket is used again, which
        // avoids waiting for data that is already here.
        if (count == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
            if (count == io.size()) {
                say(client, HTTPS_LOG_ERROR, "Error %d reading data from server.", 0);
                return -23;
            }
            int timedOut = 0;
            int n = HTTPS_RecvWithTimeout(&client->connection, reinterpret_cast<char*>(io.data() + count),
                                          static_cast<int>(io.size() - count), nullptr, &timedOut);
            if (n < 0) {
                if (timedOut) {
                    return kPostTimeLimit;
                }
                say(client, HTTPS_LOG_ERROR, "Error %d reading data from server.", WSAGetLastError());
                return -23;
            }
            if (n == 0) {
                // Bytes still buffered at this point belong to a record that never became
                // complete, so the answer is reported as broken off after the loop.
                closedWhileWaiting = count > 0;
                break;
            }
            say(client, HTTPS_LOG_DETAIL, "%d bytes of (encrypted) application data received.", n);
            count += static_cast<size_t>(n);
        }
        // Decryption happens in place and relabels these four buffers as header, data, trailer and
        // extra, so they are set up afresh for each record.
        SecBuffer in[4] = {{static_cast<ULONG>(count), SECBUFFER_DATA, io.data()},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 4, in};
        status = DecryptMessage(&client->context, &inDesc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            continue;
        }
        // The server has sent its TLS close message: the regular end of the answer.
        if (status == SEC_I_CONTEXT_EXPIRED) {
            break;
        }
        if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
            say(client, HTTPS_LOG_ERROR, "Error 0x%x returned by DecryptMessage.", static_cast<unsigned>(status));
            return -23;
        }
        if (SecBuffer* data = findBuffer(inDesc, SECBUFFER_DATA); data && data->cbBuffer > 0) {
            if (!reader.feed(static_cast<const char*>(data->pvBuffer), data->cbBuffer)) {
                say(client, HTTPS_LOG_ERROR, "Error %d reading data from server.", -1);
                return -23;
            }
        }
        // The extra buffer points into io at the start of the next record. If 500 bytes came in
        // and the first record took 300, the remaining 200 move to the front and count becomes
        // 200. This must wait until the reader has taken the decrypted data, since the move
        // overwrites it.
        if (SecBuffer* extra = findBuffer(inDesc, SECBUFFER_EXTRA); extra && extra->cbBuffer > 0) {
            std::memmove(io.data(), extra->pvBuffer, extra->cbBuffer);
            count = extra->cbBuffer;
        } else {
            count = 0;
        }
        if (status == SEC_I_RENEGOTIATE) {
            say(client, HTTPS_LOG_DETAIL, "Server requested renegotiate!");
            // The leftover bytes belong to the new handshake, so they are passed over through
            // extraHandshakeData. The argument false makes handshakeLoop call Schannel before it
            // waits for the server, which may be expecting the client to speak first.
            client->extraHandshakeData.assign(io.data(), io.data() + count);
            count = 0;
            int r = handshakeLoop(client, false);
            if (r != 0) {
                say(client, HTTPS_LOG_ERROR, "Renegotiating Client Handshake loop failed. rc=%d.", r);
                return -23;
            }
            // handshakeLoop uses the same field for the way back: application data received behind
            // the new handshake continues the answer here.
            if (!client->extraHandshakeData.empty()) {
                count = client->extraHandshakeData.size();
                std::memcpy(io.data(), client->extraHandshakeData.data(), count);
                client->extraHandshakeData.clear();
            }
            // Whether the next pass reads now depends on count alone.
            status = SEC_E_OK;
        }
    }
    if (closedWhileWaiting) {
        say(client, HTTPS_LOG_ERROR, "Server unexpectedly disconnected.");
        return -23;
    }
    client->reply.assign(reader.reply().begin(), reader.reply().end());
    client->replyPresent = reader.headersParsed();
    client->contentType = reader.contentType();
    client->contentLength = static_cast<std::int32_t>(reader.contentLength());
    return 0;
}

// Runs one complete request: proxy lookup, connect, handshake, server check, post and close.
// Winsock, credentials and cookies stay with the client for the next call, while the connection
// does not. The outputs are cleared before the arguments are checked, so on every failure a
// non-null outReply holds null and outReplyLength 0. On success the caller releases the reply with
// FreeReply.
int DoComm(HttpsComm* client, const char* host, const char* path, int port, const char* contentType, const BYTE* body,
           int bodyLength, int method, int reservedNumber, DWORD minStrength, DWORD maxStrength, DWORD protocols,
           const RsaPublicKeyRecord* caKey, BYTE** outReply, int* outReplyLength, HttpsLogCallback log)
{
    if (outReply) {
        *outReply = nullptr;
    }
    if (outReplyLength) {
        *outReplyLength = 0;
    }
    if (!client || !host || !outReply || !outReplyLength) {
        return HTTPS_E_MEMORY;
    }
    client->host = host;
    client->path = path && path[0] ? path : "/";
    client->port = port;
    client->log = log;
    client->verify = verifyServer;
    client->caKey = caKey;
    client->reservedNumber = reservedNumber;
    client->minimumStrength = minStrength;
    client->maximumStrength = maxStrength;
    client->protocols = protocols;
    // Points into the string assigned above. A new assignment can move its storage, so the pointer
    // has to be refreshed for every request.
    client->connection.host = client->host.data();
    client->connection.port = port;
    // each request gets the whole limit, however long the client has lived
    client->connection.startTime = GC_Now();
    say(client, HTTPS_LOG_DETAIL, "Contacting %s:%d%s%s", host, port, client->path[0] == '/' ? "" : "/",
        client->path.c_str());
    if (method != 0) {
        say(client, HTTPS_LOG_ERROR, "Unknown HTTP method: %d.", method);
        return HTTPS_E_METHOD;
    }
    // The flag is set only once both steps have succeeded. If the credentials fail, the Winsock
    // startup is undone, so a later call can repeat both without upsetting the startup count.
    if (!client->initialised) {
        int rc = HTTPS_InitWinSock(client);
        if (rc != 0) {
            say(client, HTTPS_LOG_ERROR, "HTTPS_InitWinSock returned %d.", rc);
            return HTTPS_E_SETUP;
        }
        rc = HTTPS_CreateCredentials(client);
        if (rc != 0) {
            WSACleanup();
            say(client, HTTPS_LOG_ERROR, "HTTPS_CreateCredentials returned %d.", rc);
            return HTTPS_E_SETUP;
        }
        client->initialised = true;
    }
    ProxyRecord proxies{};
    char* message = nullptr;
    std::string portText = std::to_string(port);
    // A message can come with success as well as with failure: as a notice in the first case, as
    // the error text in the second. Failure without a message is taken as lack of memory. The
    // message is released with free() in either case.
    if (!GetProxyUrl2Ex("https", host, portText.c_str(), client->path.c_str(), "Zorvak CSP", &proxies, &message)) {
        if (!message) {
            say(client, HTTPS_LOG_ERROR, "Out of memory error from GetProxyUrl2Ex.");
            return HTTPS_E_MEMORY;
        }
        say(client, HTTPS_LOG_ERROR, "%s", message);
        std::free(message);
        return HTTPS_E_DISCOVERY;
    }
    if (message) {
        say(client, HTTPS_LOG_NOTICE, "%s", message);
        std::free(message);
    }
    int rc = 0;
    if (!proxies.list || proxies.list[0] == '\0') {
        rc = HTTPS_ConnectToServer(client, nullptr);
    } else {
        bool first = true;
        // The list is a run of zero-terminated strings closed by an empty one, as in "a:80",
        // "b:80", "". Entries are tried in order up to the first success; if none works, rc keeps
        // the last failure.
        for (const char* entry = proxies.list; *entry; entry += std::strlen(entry) + 1) {
            // The first entry uses the start time set at the top of the request. Each further
            // proxy gets a new one, so time spent on a dead proxy is not charged to the next.
            if (!first) {
                client->connection.startTime = GC_Now();
            }
            first = false;
            rc = HTTPS_ConnectToServer(client, entry);
            if (rc == 0) {
                break;
            }
        }
    }
    // Freed only after the loop, because entry points into the list.
    ProxyRecord_Free(&proxies);
    if (rc != 0) {
        say(client, HTTPS_LOG_ERROR, "HTTPS_ConnectToServer returned %d.", rc);
        return HTTPS_E_CONNECTION;
    }
    rc = HTTPS_PerformClientHandshake(client);
    if (rc != 0) {
        say(client, HTTPS_LOG_ERROR, "HTTPS_PerformClientHandshake returned %d.", rc);
        closeConnection(client);
        return rc == kHandshakeTimeLimit ? HTTPS_E_CONNECTION : HTTPS_E_HANDSHAKE;
    }
    // This has to stay ahead of HTTPS_PostData: the handshake alone does not establish who the
    // server is, and the request carries the body and the cookies.
    rc = HTTPS_AuthenticateServer(client);
    if (rc != 0) {
        say(client, HTTPS_LOG_ERROR, "HTTPS_AuthenticateServer returned %d.", rc);
        closeConnection(client);
        return HTTPS_E_SERVER;
    }
    logConnectionInfo(client);
    // Removes the previous request's answer, so that a failed post cannot leave old data looking
    // like the new reply.
    client->reply.clear();
    client->replyPresent = false;
    client->contentType.clear();
    client->contentLength = -1;
    rc = HTTPS_PostData(client, body, bodyLength, contentType);
    if (rc != 0) {
        say(client, HTTPS_LOG_ERROR, "HTTPS_PostData returned %d.", rc);
        closeConnection(client);
        return rc == kPostTimeLimit || rc == kHandshakeTimeLimit ? HTTPS_E_CONNECTION : HTTPS_E_TRANSFER;
    }
    if (!client->reply.empty()) {
        // The extra zeroed byte terminates the reply, so it can be used as a string; it is not
        // counted in outReplyLength. An empty reply still ends in HTTPS_OK, with a null pointer
        // and length 0.
        auto* copy = static_cast<BYTE*>(std::calloc(client->reply.size() + 1, 1));
        if (!copy) {
            closeConnection(client);
            say(client, HTTPS_LOG_ERROR, "Out of memory.");
            return HTTPS_E_MEMORY;
        }
        std::memcpy(copy, client->reply.data(), client->reply.size());
        *outReply = copy;
        *outReplyLength = static_cast<int>(client->reply.size());
    }
    closeConnection(client);
    // Tested here as well as in say() to spare building the dump of the whole reply when nobody
    // will see it.
    if (client->logDetails) {
        if (client->reply.empty()) {
            say(client, HTTPS_LOG_DETAIL, "No reply received.");
        } else {
            say(client, HTTPS_LOG_DETAIL, "Reply follows (%d bytes):", static_cast<int>(client->reply.size()));
            say(client, HTTPS_LOG_DETAIL, "%s", FormatDataForTrace(client->reply.data(), client->reply.size()).c_str());
        }
    }
    return HTTPS_OK;
}

// Pairs with the calloc in DoComm, so the reply is released by the same runtime library that
// allocated it. A null reply is allowed.
int FreeReply(HttpsComm*, BYTE* reply)
{
    std::free(reply);
    return 0;
}

// Accepts null and a client that never ran a request. The order matters: the security context goes
// before the credentials it was built from, Winsock is shut down after the socket is closed, and
// the client is deleted last because say() still needs its callback.
int ExitComm(HttpsComm* client)
{
    if (!client) {
        return 0;
    }
    closeConnection(client);
    if (client->initialised) {
        SECURITY_STATUS s = FreeCredentialsHandle(&client->credentials);
        if (s != SEC_E_OK) {
            say(client, HTTPS_LOG_ERROR, "FreeCredentialsHandle failed. rc=%d.", static_cast<int>(s));
        }
        WSACleanup();
    }
    delete client;
    return 0;
}
