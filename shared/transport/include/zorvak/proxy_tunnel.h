// The HTTP CONNECT tunnel through a proxy, with Negotiate or NTLM proxy authentication of the
// logged-on user through SSPI. Used by both HTTPS clients through their receive and send
// operations. No token or credential is ever written to a log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/sspi.h"
#include "zorvak/gc_connection.h"

// result codes of the socket client; the Schannel client's are the negative ones
inline constexpr int GC_TUNNEL_FAILED = 9;
inline constexpr int GC_TUNNEL_NO_MECHANISM = 32;
inline constexpr int GC_TUNNEL_BAD_ANSWER = 33;
inline constexpr int HTTPS_TUNNEL_FAILED = -23;
inline constexpr int HTTPS_TUNNEL_NO_MECHANISM = -32;
inline constexpr int HTTPS_TUNNEL_BAD_ANSWER = -33;

/// Size of the buffer the header reader fills.
inline constexpr int PROXY_HEADER_BUFFER = 16384;
/// Largest answer body the tunnel drains.
inline constexpr long PROXY_MAX_BODY = 1024L * 1024;
/// Rounds of one authentication before the tunnel gives up.
inline constexpr int PROXY_MAX_AUTH_ROUNDS = 8;

/// One authentication with the proxy (zero state at the start, freed by ProxyAuthContext_Free).
struct ProxyAuthContext {
    int state = 0; // 0 new, 2 a further round is needed, 3 the security context is complete
    win::CredHandle credentials{};
    bool haveCredentials = false;
    win::CtxtHandle context{};
    bool haveContext = false;
    std::vector<unsigned char> outputToken;
    std::string headerPrefix;
    std::string tokenText;
    std::string mechanism;
    std::string proxyHost;
    std::uint16_t proxyPort = 0;
};

/// Releases the handles and wipes the tokens.
void ProxyAuthContext_Free(ProxyAuthContext* context);

/// Opens the tunnel to the connection's host and port; 0 or the client's code (see the codes
/// above). The failure text is logged once, at error level.
int ZOR_ProxyConnectWithAuth(GcConnection* connection, const char* proxyHost, int proxyPort, GcRecvFn receive,
                             GcSendFn send);

/// One CONNECT (with "headerPrefix token" as its authorization line when given) and its answer.
/// 0, -1, or a Winsock error minus 10000.
int ZOR_ProxyConnect(GcConnection* connection, const char* proxyHost, int proxyPort, const char* headerPrefix,
                     const char* token, std::string& outBody, std::string& outHeaders, char* errorText,
                     GcRecvFn receive, GcSendFn send);

/// Reads one answer (headers, then its body by Content-Length or chunked coding, or up to the
/// end of the connection when it is closed without a length). 0, -1 or a Winsock error minus
/// 10000.
int ReadHttpResponseHeaders(GcRecvFn receive, GcConnection* connection, std::string& outBody,
                            std::string& outHeaders, char* errorText);

/// Opens a new connection to the proxy when the answer says "close"; 0, 1, 4 or 6.
int checkAndReConnectConnection(GcConnection* connection, const std::string& headers, const char* proxyHost,
                                int proxyPort, char* errorText);

/// The first "Proxy-Authenticate: " (at most 16) offering Negotiate or NTLM; 0 or -1.
int ZOR_CheckAuthSupportedMechanism(const std::string& headers, std::string& outMechanism);

int ZOR_Read_NextProxyAuthenticationMessage(ProxyAuthContext* context, const std::string& headers, char* errorText);
int ZOR_client_establish_context(ProxyAuthContext* context, char* errorText);
int ZOR_Prepare_NextProxyAuthenticationMessage(ProxyAuthContext* context, char* errorText);
/// The maximum token size of the package, 0 for an unknown one, -1 when they cannot be listed.
long ZOR_get_package_max_token_size(const char* mechanism);
