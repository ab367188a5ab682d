// The socket HTTPS client of the certificate registration exchange: one HTTP/1.0 POST over TLS,
// directly or through the proxies discovery finds (CONNECT tunnel with proxy authentication),
// inside the caller's time limit. The server is accepted when its certificate chains to the
// caller's CA key, names the host asked for and may serve as a TLS server.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "zorvak/gc_connection.h"
#include "zorvak/gc_log.h"

inline constexpr int GC_HTTPS_OUT_OF_MEMORY = -2054;
inline constexpr int GC_HTTPS_NOT_HTTPS = -2109;
inline constexpr int GC_HTTPS_NO_CONNECTION = -2110;
inline constexpr int GC_HTTPS_PROXY_DISCOVERY = -2111;
inline constexpr int GC_HTTPS_TLS = -2112;

/// 0 answer received; -2054, -2109, -2110, -2111, -2112 (see above). outBody (free()) holds the
/// body and a zero byte; outContentType (optional, free()) the answer's Content-type.
int GC_Https(EVP_PKEY* caKey, const char* body, int bodyLength, const char* url, const char* contentType,
             int timeout, const GcLogHandler* log, char** outContentType, char** outBody, int* outLength);

/// The TCP connection, directly or to the proxy ("host[:port]") and through its tunnel. 0, or
/// 1, 2, 4, 5, 6, -1 or a tunnel failure.
int GC_SocketConnect(GcConnection* connection, const char* proxy);

/// Writes the request and reads the answer on the TLS session: 0, 9, 10 or -2054.
int SSL_transmit(GcConnection* connection, SSL* tls, const char* path, const char* contentType, const char* body,
                 int length, char** outContentType, char** outBody, int* outLength);

/// The server certificate check: the chain to the CA key (VerifyCertificate), the host name
/// and the server-authentication usage. 0 when accepted.
int GC_CheckServerCertificate(X509* certificate, EVP_PKEY* caKey, const char* host, const GcLogHandler* log);
