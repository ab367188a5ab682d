// The HTTP CONNECT tunnel with proxy authentication (see zorvak/proxy_tunnel.h).
#include "zorvak/proxy_tunnel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "proxy_answer_internal.h"
#include "zorvak/http_answer.h"
#include "zorvak/regclient_utils.h"

using namespace win;
using namespace proxyanswer;

namespace {

/// The code for a failure of the client whose codes the connection names.
int code(const GcConnection* connection, int socketClientCode)
{
    // Code in this file speaks in GC_TUNNEL_ values. They pass unchanged for a SocketClient
    // connection and are translated for the other kind, where a value without its own case becomes
    // HTTPS_TUNNEL_FAILED.
    if (connection->tunnelCodes == GcTunnelCodes::SocketClient) {
        return socketClientCode;
    }
    switch (socketClientCode) {
    case GC_TUNNEL_NO_MECHANISM:
        return HTTPS_TUNNEL_NO_MECHANISM;
    case GC_TUNNEL_BAD_ANSWER:
        return HTTPS_TUNNEL_BAD_ANSWER;
    default:
        return HTTPS_TUNNEL_FAILED;
    }
}

// The bytes are zeroed before clear(), which only resets the length and would leave the token
// readable in memory. explicit_bzero is used because a plain memset on a dying buffer may be
// optimized away.
void wipe(std::string& s)
{
    if (!s.empty()) {
        explicit_bzero(s.data(), s.size());
    }
    s.clear();
}

} // namespace

// The two flags record which handles exist, so this can run after a failure at any stage, or
// twice, and release each handle once. The security context goes before the credentials it was
// built from.
void ProxyAuthContext_Free(ProxyAuthContext* context)
{
    if (context->haveContext) {
        DeleteSecurityContext(&context->context);
        context->haveContext = false;
    }
    if (context->haveCredentials) {
        FreeCredentialsHandle(&context->credentials);
        context->haveCredentials = false;
    }
    if (!context->outputToken.empty()) {
        explicit_bzero(context->outputToken.data(), context->outputToken.size());
    }
    context->outputToken.clear();
    wipe(context->tokenText);
    context->headerPrefix.clear();
}

// Replaces the socket when the proxy's answer announces that it will close the connection. A
// result of 0 means either that nothing had to be done or that a new connection is in place, so a
// caller must read connection->socket again rather than keep an older copy.
int checkAndReConnectConnection(GcConnection* connection, const std::string& headers, const char* proxyHost,
                                int proxyPort, char* errorText)
{
    bool close = false;
    for (const std::string& line : headerLines(headers)) {
        size_t value = 0;
        if (startsNoCase(line, 0, "Connection: ")) {
            // The offsets are the lengths of the prefixes, blank included: 12 for "Connection: "
            // and 18 for "Proxy-Connection: ".
            value = 12;
        } else if (startsNoCase(line, 0, "Proxy-Connection: ")) {
            value = 18;
        } else {
            continue;
        }
        if (startsNoCase(line, value, "close")) {
            close = true;
        }
        // The first of the two headers found settles the question; later ones are not read.
        break;
    }
    if (!close) {
        return 0;
    }
    if (closesocket(connection->socket) != 0) {
        setText(errorText, "Error in checkAndReConnectConnection closesocket() failed. WSAGetLastError()=%d.",
                WSAGetLastError());
        connection->socket = INVALID_SOCKET;
        return 6;
    }
    // The old handle is dropped before anything else can fail, so an error below does not leave a
    // closed socket to be used or closed again.
    connection->socket = INVALID_SOCKET;
    // A connection with its own reconnect operation does the whole job there, including storing
    // the new socket, and its result is returned unchanged.
    if (connection->reconnect) {
        return connection->reconnect(connection, proxyHost, proxyPort, errorText);
    }
    HOSTENT* host = gethostbyname(proxyHost);
    if (!host || !host->h_addr_list[0]) {
        setText(errorText, "Error in checkAndReConnectConnection gethostbyname() failed.Host Name %80s", proxyHost);
        return 4;
    }
    SOCKET s = socket(AF_INET_WIN, SOCK_STREAM_WIN, IPPROTO_TCP_WIN);
    SOCKADDR_IN address{};
    address.sin_family = AF_INET_WIN;
    address.sin_port = htons(static_cast<USHORT>(proxyPort));
    // The four bytes are an IPv4 address; only the first address of the host is tried.
    std::memcpy(&address.sin_addr, host->h_addr_list[0], 4);
    // One branch covers both failures: connect is not reached when socket() failed, and only a
    // real socket is closed. The error is read before closesocket, which could replace it.
    if (s == INVALID_SOCKET || connect(s, &address, sizeof address) != 0) {
        setText(errorText, "Error in checkAndReConnectConnection connect() failed. WSAGetLastError()=%d.",
                WSAGetLastError());
        if (s != INVALID_SOCKET) {
            closesocket(s);
        }
        return 1;
    }
    // Non-blocking mode is switched on only after connect. Set earlier, connect would return at
    // once with the connection still pending, and that would be taken for a failure here.
    ULONG on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        setText(errorText, "Error in checkAndReConnectConnection ioctlsocket() failed. WSAGetLastError()=%d.",
                WSAGetLastError());
        closesocket(s);
        return 6;
    }
    // The socket is stored only when fully set up; until then the connection holds INVALID_SOCKET.
    connection->socket = s;
    return 0;
}

// Makes one exchange: sends a CONNECT, reads the answer and reopens the connection if the proxy is
// closing it. A result of 0 means only that an answer was read, whatever its status, so the caller
// must still check outHeaders for 200 or 407.
int ZOR_ProxyConnect(GcConnection* connection, const char* proxyHost, int proxyPort, const char* headerPrefix,
                     const char* token, std::string& outBody, std::string& outHeaders, char* errorText,
                     GcRecvFn receive, GcSendFn send)
{
    std::string request = "CONNECT " + std::string(connection->host) + ":" + std::to_string(connection->port) +
                          " HTTP/1.1\r\nHost: " + connection->host + ":" + std::to_string(connection->port) +
                          "\r\nProxy-Connection: Keep-Alive\r\nUser-Agent: Zorvak CSP\r\nContent-Length: "
                          "0\r\nPragma: no-cache\r\n";
    // The prefix holds the header name and the mechanism: "Proxy-Authorization: NTLM" with the
    // token "abcd" gives "Proxy-Authorization: NTLM abcd". The first CONNECT passes null for both
    // and gets no such line.
    if (headerPrefix && token) {
        request += std::string(headerPrefix) + " " + token + "\r\n";
    }
    request += "\r\n";
    size_t sent = 0;
    int result = 0;
    // A send may take only part of the request. If 120 of 300 bytes go out, the next call starts
    // at offset 120 with 180 left. A count of 0 is treated as a failure, since the loop would
    // otherwise make no progress.
    while (sent < request.size()) {
        int timedOut = 0;
        int n = send(connection, request.data() + sent, static_cast<int>(request.size() - sent), errorText, &timedOut);
        if (n <= 0) {
            result = -1;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    // The request may contain the authentication token, so it is wiped whether or not the send
    // succeeded.
    wipe(request);
    if (result == 0) {
        result = ReadHttpResponseHeaders(receive, connection, outBody, outHeaders, errorText);
    }
    if (result == 0) {
        // This must come before the next round: a proxy may answer 407 and close, and the
        // following CONNECT then needs a new connection.
        int rc = checkAndReConnectConnection(connection, outHeaders, proxyHost, proxyPort, errorText);
        if (rc != 0) {
            result = -1;
        }
    }
    // The general text is used only when no earlier step has left a more exact one.
    if (result != 0 && errorText && errorText[0] == '\0') {
        int e = result < -1 ? result + 10000 : 0;
        setText(errorText, "%s", e > 0 ? std::strerror(e) : "Proxy connection failed");
    }
    return result;
}

// Moves the proxy's challenge into tokenText. A header without a token is no error: the result is
// 0 with tokenText empty, and ZOR_client_establish_context then runs without input, as it does
// when a handshake begins.
int ZOR_Read_NextProxyAuthenticationMessage(ProxyAuthContext* context, const std::string& headers, char* errorText)
{
    if (context->mechanism.empty()) {
        setText(errorText, "Error in ZOR_Read_NextProxyAuthenticationMessage, no AuthName in ctx");
        return -1;
    }
    // a round only answers the challenge of this answer, never an earlier token
    wipe(context->tokenText);
    std::string wanted = "Proxy-Authenticate: " + context->mechanism;
    for (const std::string& line : headerLines(headers)) {
        if (line.compare(0, wanted.size(), wanted) != 0) {
            continue;
        }
        size_t start = line.find_first_not_of(' ', wanted.size());
        // The blank right after the mechanism is required, so a longer scheme name that merely
        // begins with the same letters yields no token. The size is tested before the character is
        // read. "Proxy-Authenticate: NTLM abcd" gives "abcd".
        if (start != std::string::npos && wanted.size() < line.size() && line[wanted.size()] == ' ') {
            context->tokenText = line.substr(start);
        }
        break;
    }
    return 0;
}

// Tells three cases apart: -1 when the packages cannot be listed, 0 when none has this name, and
// otherwise the package's largest token in bytes. The caller fails on -1 but replaces 0 with a
// default size.
long ZOR_get_package_max_token_size(const char* mechanism)
{
    ULONG count = 0;
    SecPkgInfoA* packages = nullptr;
    if (EnumerateSecurityPackagesA(&count, &packages) != SEC_E_OK) {
        return -1;
    }
    long size = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (std::strcmp(packages[i].Name, mechanism) == 0) {
            size = packages[i].cbMaxToken;
            break;
        }
    }
    // The list was allocated by the security library and must be returned to it; the size has been
    // copied out by then.
    FreeContextBuffer(packages);
    return size;
}

// Takes one step of the handshake: decodes the challenge in tokenText, passes it to the security
// package and leaves the answer in outputToken as raw bytes. The mechanism and proxyHost must be
// set beforehand. Credentials and security context stay in the context between calls, so each
// round continues the one before.
int ZOR_client_establish_context(ProxyAuthContext* context, char* errorText)
{
    std::vector<unsigned char> input;
    if (!context->tokenText.empty()) {
        // Base64 text is longer than the data it encodes, so a buffer of the text's size is
        // enough; it is cut to the decoded length afterwards.
        input.resize(context->tokenText.size());
        int n = sec_b64_decode_buff(context->tokenText.c_str(), static_cast<int>(context->tokenText.size()),
                                    input.data(), static_cast<int>(input.size()));
        if (n < 0) {
            setText(errorText, "Error in ZOR_client_establish_context, sec_b64_decode_buff returns en error");
            return -1;
        }
        input.resize(static_cast<size_t>(n));
        if (input.empty()) {
            setText(errorText, "Error in ZOR_client_establish_context, no Authentication Data");
            return -1;
        }
    }
    auto wipeInput = [&] {
        if (!input.empty()) {
            explicit_bzero(input.data(), input.size());
        }
    };
    // The credentials are acquired in the first round and kept for the rest. With no account data
    // passed, the package uses those of the current logon.
    if (!context->haveCredentials) {
        TimeStamp expiry = 0;
        SECURITY_STATUS s = AcquireCredentialsHandleA(nullptr, context->mechanism.c_str(), SECPKG_CRED_OUTBOUND,
                                                      nullptr, nullptr, nullptr, nullptr, &context->credentials,
                                                      &expiry);
        if (s != SEC_E_OK) {
            wipeInput();
            setText(errorText, "Error in ZOR_client_establish_context, acquiring credentials returns 0x%x",
                    static_cast<unsigned>(s));
            return -1;
        }
        context->haveCredentials = true;
    }
    char spn[512];
    DWORD spnLength = sizeof spn;
    const char* target = spn;
    if (DsMakeSpnA("HTTP", context->proxyHost.c_str(), nullptr, context->proxyPort, nullptr, &spnLength, spn) != 0) {
        target = nullptr; // the round goes on without a target name
    }
    long maxToken = ZOR_get_package_max_token_size(context->mechanism.c_str());
    if (maxToken < 0) {
        wipeInput();
        setText(errorText, "Error in ZOR_client_establish_context, ZOR_get_package_max_token_size returns -1.");
        return -1;
    }
    // A package that was not found, or that states no size, gets 65536 bytes.
    std::vector<unsigned char> output(static_cast<size_t>(maxToken > 0 ? maxToken : 65536));
    SecBuffer inBuffer{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    SecBuffer outBuffer{static_cast<ULONG>(output.size()), SECBUFFER_TOKEN, output.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    ULONG attributes = 0;
    TimeStamp expiry = 0;
    CtxtHandle next{};
    // The first round passes neither a context nor input; later rounds pass the stored context
    // together with the proxy's challenge.
    SECURITY_STATUS s = InitializeSecurityContextA(
        &context->credentials, context->haveContext ? &context->context : nullptr, target, ISC_REQ_MUTUAL_AUTH, 0,
        SECURITY_NATIVE_DREP, input.empty() ? nullptr : &inDesc, 0, &next, &outDesc, &attributes, &expiry);
    wipeInput();
    // Some packages need this call to finish the token, so it must come before the output is
    // copied.
    if (s == SEC_I_COMPLETE_NEEDED || s == SEC_I_COMPLETE_AND_CONTINUE) {
        CompleteAuthToken(&next, &outDesc);
    }
    if (s == SEC_I_COMPLETE_NEEDED || s == SEC_I_COMPLETE_AND_CONTINUE || s == SEC_I_CONTINUE_NEEDED || s == SEC_E_OK) {
        // The handle returned by this round is the one the next round must continue, and
        // haveContext makes ProxyAuthContext_Free delete it.
        context->context = next;
        context->haveContext = true;
        if (!context->outputToken.empty()) {
            explicit_bzero(context->outputToken.data(), context->outputToken.size());
        }
        // cbBuffer now holds the number of bytes written, which may be far below the size of the
        // buffer.
        context->outputToken.assign(output.begin(), output.begin() + outBuffer.cbBuffer);
        explicit_bzero(output.data(), output.size());
        // State 3 marks the handshake as complete on this side, after which
        // ZOR_ProxyConnectWithAuth takes another 407 as a refusal. State 2 allows a further round.
        context->state = s == SEC_E_OK ? 3 : 2;
        return 0;
    }
    setText(errorText, "Error in ZOR_client_establish_context, InitializeSecurityContext returns 0x%x",
            static_cast<unsigned>(s));
    return -1;
}

// Encodes outputToken for the next request. tokenText changes its role here: until now it held the
// proxy's challenge, from now on our answer, so this must run after ZOR_client_establish_context
// has read it.
int ZOR_Prepare_NextProxyAuthenticationMessage(ProxyAuthContext* context, char* errorText)
{
    if (context->headerPrefix.empty()) {
        context->headerPrefix = "Proxy-Authorization: " + context->mechanism;
    }
    size_t n = context->outputToken.size();
    // Leaves room for padding and a terminating zero. For n = 10 the size is 40 / 3 + 5 = 18,
    // while the base64 text takes 16 characters.
    std::string encoded(4 * n / 3 + 5, '\0');
    int rc = sec_b64_encode_buff(context->outputToken.data(), static_cast<int>(n), encoded.data(),
                                 static_cast<int>(encoded.size()));
    if (rc < 0) {
        wipe(encoded);
        setText(errorText, "Error in ZOR_Prepare_NextProxyAuthenticationMessage, unable to encode in base64, rc=%d", rc);
        return -1;
    }
    // Cut to the encoded length, so the zero bytes that filled the buffer do not end up in the
    // header.
    encoded.resize(static_cast<size_t>(rc));
    wipe(context->tokenText);
    context->tokenText = std::move(encoded);
    return 0;
}

// Opens the tunnel, authenticating only if the proxy asks for it. The first CONNECT carries no
// token; a 407 that offers a known mechanism starts rounds of reading the challenge, computing an
// answer and sending CONNECT again. The result is 0 once the proxy accepts. A failure of the first
// exchange is returned as it came, while later failures are translated by code().
int ZOR_ProxyConnectWithAuth(GcConnection* connection, const char* proxyHost, int proxyPort, GcRecvFn receive,
                             GcSendFn send)
{
    char errorText[1024] = {};
    std::string body, headers;
    int result = 0;
    ProxyAuthContext auth;
    auth.proxyHost = proxyHost;
    auth.proxyPort = static_cast<std::uint16_t>(proxyPort);

    int rc = ZOR_ProxyConnect(connection, proxyHost, proxyPort, nullptr, nullptr, body, headers, errorText, receive, send);
    if (rc != 0) {
        result = rc;
    } else {
        int status = ZOR_GetHttpStatus(headers.c_str());
        if (status == 200 || status == 204) {
            result = 0;
        } else if (status != 407) {
            std::snprintf(errorText, sizeof errorText, "Proxy connection Failed (1), HTTP CONNECT returns %d ", status);
            // A 502 gives GC_TUNNEL_FAILED and a 403 gives GC_TUNNEL_BAD_ANSWER, each then
            // translated for the connection's client.
            result = code(connection, status >= 500 ? GC_TUNNEL_FAILED : GC_TUNNEL_BAD_ANSWER);
        } else if (ZOR_CheckAuthSupportedMechanism(headers, auth.mechanism) != 0) {
            std::snprintf(errorText, sizeof errorText,
                          "Proxy Authentication Error, no supported authentication mechanism from server, "
                          "ZOR_CheckAuthSupportedMechanism returns %d ",
                          -1);
            result = code(connection, GC_TUNNEL_NO_MECHANISM);
        } else {
            for (int round = 0;; ++round) {
                // The limit stops a proxy that answers each round with another challenge from
                // holding the client in this loop.
                if (round >= PROXY_MAX_AUTH_ROUNDS) {
                    std::snprintf(errorText, sizeof errorText,
                                  "Proxy connection Failed (2), no agreement after %d authentication rounds", round);
                    result = code(connection, GC_TUNNEL_FAILED);
                    break;
                }
                // The order is fixed, since each step uses what the one before left in auth; the
                // first failure skips the rest.
                if (ZOR_Read_NextProxyAuthenticationMessage(&auth, headers, errorText) != 0 ||
                    ZOR_client_establish_context(&auth, errorText) != 0 ||
                    ZOR_Prepare_NextProxyAuthenticationMessage(&auth, errorText) != 0) {
                    result = code(connection, GC_TUNNEL_FAILED);
                    break;
                }
                // The old headers can go only now that their challenge has been read. The new ones
                // feed the next round.
                body.clear();
                headers.clear();
                rc = ZOR_ProxyConnect(connection, proxyHost, proxyPort, auth.headerPrefix.c_str(),
                                      auth.tokenText.c_str(), body, headers, errorText, receive, send);
                if (rc != 0) {
                    result = code(connection, GC_TUNNEL_FAILED);
                    break;
                }
                int status = ZOR_GetHttpStatus(headers.c_str());
                if (status == 200 || status == 204) {
                    result = 0;
                    break;
                }
                // In a typical NTLM exchange, round 0 sends the opening message and leaves state
                // 2, so the 407 with the challenge leads to round 1. That round completes the
                // context with state 3, and a further 407 ends the loop.
                if (status == 407 && auth.state != 3) {
                    continue;
                }
                // A 407 after the security context is complete means the proxy refused this user.
                std::snprintf(errorText, sizeof errorText, "Proxy connection Failed (2), HTTP CONNECT returns %d ",
                              status);
                result = code(connection, status >= 500 ? GC_TUNNEL_FAILED : GC_TUNNEL_BAD_ANSWER);
                break;
            }
        }
    }
    // Success and failure both end here, so the handles and tokens are released on either path.
    ProxyAuthContext_Free(&auth);
    if (errorText[0] != '\0' && result != 0) {
        GcLog(connection->log, GC_LOG_ERROR, "%s", errorText);
    }
    return result;
}
