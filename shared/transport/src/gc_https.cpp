// The socket HTTPS client (see zorvak/gc_https.h).
#include "zorvak/gc_https.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <string>

#include "zorvak/chain_check.h"
#include "zorvak/http_answer.h"
#include "zorvak/proxy.h"
#include "zorvak/proxy_tunnel.h"
#include "zorvak/server_name.h"

using namespace win;

namespace {

// Resetting the field to INVALID_SOCKET makes a second call harmless and keeps a closed handle
// from being used again.
void closeSocket(GcConnection* connection)
{
    if (connection->socket != INVALID_SOCKET) {
        closesocket(connection->socket);
        connection->socket = INVALID_SOCKET;
    }
}

/// Socket, options, non-blocking connect with its wait: the first connection and a reconnection
/// after the proxy closed one get the same. 0, 1, 2 or 6; the socket stays non-blocking.
int openSocket(GcConnection* connection, const IN_ADDR& address, int port, const char* hostForLog, char* errorText)
{
    // Every failure below goes through this lambda, which closes the new socket.
    // connection->socket is set only at the very end, so a failed attempt never leaves its handle
    // there.
    auto fail = [&](SOCKET s, int rc, const char* format, auto... args) {
        return GcSocketFailure(connection, s, rc, errorText, format, args...);
    };
    SOCKET s = socket(AF_INET_WIN, SOCK_STREAM_WIN, IPPROTO_TCP_WIN);
    if (s == INVALID_SOCKET) {
        return fail(s, 6, "Error %d from socket()", WSAGetLastError());
    }
    // Linger on with zero seconds makes closesocket drop the connection at once instead of waiting
    // for unsent data.
    LINGER linger{1, 0};
    if (setsockopt(s, SOL_SOCKET_WIN, SO_LINGER_WIN, reinterpret_cast<const char*>(&linger), sizeof linger) != 0) {
        return fail(s, 6, "Failed setsockopt(SO_LINGER)");
    }
    // Winsock takes these limits in milliseconds, so a wait of 30 seconds becomes 30000. They
    // matter once GC_SocketConnect has made the socket blocking again: the reads and writes
    // OpenSSL does then no longer pass through the select wait.
    DWORD ms = static_cast<DWORD>(GcWaitSeconds(connection)) * 1000;
    if (setsockopt(s, SOL_SOCKET_WIN, SO_SNDTIMEO_WIN, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
        return fail(s, 6, "Failed setsockopt(SO_SNDTIMEO)");
    }
    if (setsockopt(s, SOL_SOCKET_WIN, SO_RCVTIMEO_WIN, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
        return fail(s, 6, "Failed setsockopt(SO_RCVTIMEO)");
    }
    // Non-blocking mode lets connect return at once, so that GcConnectWithWait can bound the wait.
    ULONG on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        return fail(s, 6, "Error %d from ioctlsocket()", WSAGetLastError());
    }
    SOCKADDR_IN target{};
    target.sin_family = AF_INET_WIN;
    target.sin_port = htons(static_cast<USHORT>(port));
    target.sin_addr = address;
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%s", inet_ntoa(address));
    int wait = GcWaitSeconds(connection);
    int error = 0;
    switch (GcConnectWithWait(s, target, wait, &error)) {
    case GcConnectStep::Connected:
        break;
    case GcConnectStep::ConnectFailed:
        return fail(s, 1, "Error %d from connect(); host: %s (%s)", error, hostForLog, dotted);
    case GcConnectStep::SelectFailed:
        return fail(s, 1, "Error %d from select()", error);
    case GcConnectStep::TimedOut:
        return fail(s, 2, "connect() timed out (%d sec)", wait);
    case GcConnectStep::GetsockoptFailed:
        return fail(s, 1, "Error %d from getsockopt()", error);
    }
    // From here the connection owns the socket and closeSocket releases it.
    connection->socket = s;
    return 0;
}

// Installed as connection->reconnect by GC_SocketConnect. Returns 4 when the proxy's name does not
// resolve, otherwise the code of openSocket. errorText must not be null here, unlike in
// openSocket.
int reconnectToProxy(GcConnection* connection, const char* proxyHost, int proxyPort, char* errorText)
{
    HOSTENT* host = gethostbyname(proxyHost);
    if (!host || !host->h_addr_list[0]) {
        std::snprintf(errorText, 1024, "Error in checkAndReConnectConnection gethostbyname() failed.Host Name %80s",
                      proxyHost);
        return 4;
    }
    IN_ADDR address;
    // Only the first IPv4 address is used; the 4 bytes are already in network order, as sin_addr
    // needs them.
    std::memcpy(&address, host->h_addr_list[0], 4);
    return openSocket(connection, address, proxyPort, proxyHost, errorText);
}

// One deleter for three OpenSSL types: the overload is picked by the pointer's type, so a
// unique_ptr of each can name the same struct.
struct TlsFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(X509* x) const { X509_free(x); }
};

// The callback has only an integer for user data, so GC_CheckServerCertificate passes the log
// handler's address in it and it is cast back here. Levels other than CHAIN_LOG_ERROR are logged
// as detail.
void chainLogToGc(ULONGLONG userData, const char* text, LONG level)
{
    const auto* log = reinterpret_cast<const GcLogHandler*>(static_cast<uintptr_t>(userData));
    GcLog(log, level == CHAIN_LOG_ERROR ? GC_LOG_ERROR : GC_LOG_DETAIL, "%s", text);
}

} // namespace

// Returns 0 only when both the chain check against caKey and the identity check pass. A missing or
// unsuitable key and a failed encoding give -1, a failed chain its own code, so callers must test
// for non-zero and not for a negative value.
int GC_CheckServerCertificate(X509* certificate, EVP_PKEY* caKey, const char* host, const GcLogHandler* log)
{
    RsaPublicKeyRecord key{};
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // A key without "n" and "e", such as an elliptic curve key, fails here. The sizes are checked
    // before BN_bn2bin, which writes without knowing the room in the record. BN_free accepts null,
    // so one path serves however far the condition got.
    if (!caKey || !EVP_PKEY_get_bn_param(caKey, "n", &n) || !EVP_PKEY_get_bn_param(caKey, "e", &e) ||
        BN_num_bytes(n) > static_cast<int>(sizeof key.modulus) || BN_num_bytes(e) > static_cast<int>(sizeof key.exponent)) {
        BN_free(n);
        BN_free(e);
        return -1;
    }
    key.modulusLength = static_cast<WORD>(BN_bn2bin(n, key.modulus));
    // BN_bn2bin writes big-endian without leading zeros and returns the length: the exponent 65537
    // becomes the bytes 01 00 01 with length 3.
    key.exponentLength = static_cast<WORD>(BN_bn2bin(e, key.exponent));
    BN_free(n);
    BN_free(e);
    // With a null pointer i2d_X509 allocates the encoding itself, so it has to be released with
    // OPENSSL_free once the chain check has read it.
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        return -1;
    }
    LogCallback chainLog{chainLogToGc, static_cast<ULONGLONG>(reinterpret_cast<uintptr_t>(log))};
    DWORD rc = VerifyCertificate(&chainLog, der, static_cast<DWORD>(length), false, &key, 0, nullptr, nullptr, nullptr);
    OPENSSL_free(der);
    if (rc != 0) {
        return static_cast<int>(rc);
    }
    return CheckServerIdentity(certificate, host, log);
}

// On success the socket is connected, blocking and, with a proxy, already tunnelled to the target,
// ready for TLS. On failure the socket opened here is closed. 5 means the proxy's name did not
// resolve, 4 the host's own; the other codes are those of openSocket, and a failed tunnel gives 1.
int GC_SocketConnect(GcConnection* connection, const char* proxy)
{
    connection->reconnect = reconnectToProxy;
    std::string proxyHost;
    int proxyPort = 80;
    const char* target = connection->host;
    if (proxy) {
        GcLog(connection->log, GC_LOG_TRACE, "Connecting via proxy %s", proxy);
        std::string text(proxy);
        // "proxy:8080" gives the host "proxy" and port 8080, while "proxy" alone keeps port 80.
        // With no colon, substr takes the whole text because npos means "to the end".
        size_t colon = text.find(':');
        proxyHost = text.substr(0, colon);
        if (colon != std::string::npos) {
            proxyPort = std::atoi(text.c_str() + colon + 1);
        }
        target = proxyHost.c_str();
    }
    HOSTENT* host = gethostbyname(target);
    if (!host || !host->h_addr_list[0]) {
        GcLog(connection->log, GC_LOG_ERROR, "Error %d from gethostbyname()", WSAGetLastError());
        return proxy ? 5 : 4;
    }
    IN_ADDR address;
    std::memcpy(&address, host->h_addr_list[0], 4);
    int rc = openSocket(connection, address, proxy ? proxyPort : connection->port, connection->host, nullptr);
    if (rc != 0) {
        return rc;
    }
    if (proxy) {
        // The tunnel has to run while the socket is still non-blocking: the receive and send
        // operations passed here start their timed wait only when a call reports that it would
        // block.
        if (ZOR_ProxyConnectWithAuth(connection, proxyHost.c_str(), proxyPort, GC_RecvWithTimeout, GC_SendWithTimeout) !=
            0) {
            closeSocket(connection);
            return 1;
        }
    }
    // SSL_transmit and the handshake treat any non-positive result as final and never retry, which
    // fits only a blocking socket.
    ULONG off = 0;
    if (ioctlsocket(connection->socket, FIONBIO, &off) != 0) {
        GcLog(connection->log, GC_LOG_ERROR, "Error %d from ioctlsocket()", WSAGetLastError());
        closeSocket(connection);
        return 6;
    }
    return 0;
}

// Sends one POST and reads its answer. Returns 0, 9 for a failed transfer or answer, 10 for the
// global limit, or GC_HTTPS_OUT_OF_MEMORY. The outputs are set only on success and belong to the
// caller, who releases them with free.
int SSL_transmit(GcConnection* connection, SSL* tls, const char* path, const char* contentType, const char* body,
                 int length, char** outContentType, char** outBody, int* outLength)
{
    // HTTP/1.0 with "Connection: close" keeps the answer simple: a server may not use chunked
    // coding towards a 1.0 client, and GcAnswerReader has no decoder for it.
    std::string request = "POST " + std::string(path) + " HTTP/1.0\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(length) + "\r\nContent-Type: " + contentType + "\r\nHost: " + connection->host +
                          "\r\n\r\n";
    // Appended by length and not as a C string, so a body with zero bytes is sent whole.
    request.append(body, static_cast<size_t>(length));
    size_t sent = 0;
    while (sent < request.size()) {
        // The limit is only looked at between calls; a single blocking SSL_write or SSL_read is
        // bounded by the socket's own send and receive timeouts.
        if (GC_CheckGlobalTimeout(connection, connection->log)) {
            return 10;
        }
        int n = SSL_write(tls, request.data() + sent, static_cast<int>(request.size() - sent));
        if (n <= 0) {
            GcLog(connection->log, GC_LOG_ERROR, "Error %d from SSL_write()", SSL_get_error(tls, n));
            return 9;
        }
        sent += static_cast<size_t>(n);
    }
    GcLog(connection->log, GC_LOG_TRACE, "gc_https::SSL_transmit. %d data bytes sent", static_cast<int>(request.size()));

    GcAnswerReader reader;
    char buffer[GcAnswerReader::kLineBuffer];
    GcAnswerReader::Step step = GcAnswerReader::Step::More;
    bool announced = false;
    while (step == GcAnswerReader::Step::More) {
        if (GC_CheckGlobalTimeout(connection, connection->log)) {
            return 10;
        }
        // The reader drops what exceeds its room, so no more than that is requested. While the
        // step is More the room is at least 1: the header line is not full or the body not
        // complete. SSL_read is therefore never asked for 0 bytes.
        size_t room = std::min(reader.room(), sizeof buffer);
        int n = SSL_read(tls, buffer, static_cast<int>(room));
        if (n <= 0) {
            int e = SSL_get_error(tls, n);
            // Both cases mean the peer ended the connection, with or without a TLS close
            // notification. reader.end() decides what that means: inside the body the SSL error is
            // logged here, inside the headers the loop is left and the reader's own text is logged
            // below.
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && n == 0)) {
                step = reader.end();
                if (step == GcAnswerReader::Step::Failed && reader.headersDone()) {
                    GcLog(connection->log, GC_LOG_ERROR, "Error %d from SSL_read()", e);
                    return 9;
                }
                break;
            }
            GcLog(connection->log, GC_LOG_ERROR, "Error %d from SSL_read()", e);
            return 9;
        }
        step = reader.feed(buffer, static_cast<size_t>(n));
        // Logged once, as soon as the headers are through. A failed step is excluded because the
        // length may be missing or out of range then.
        if (reader.headersDone() && !announced && step != GcAnswerReader::Step::Failed) {
            announced = true;
            GcLog(connection->log, GC_LOG_TRACE, "gc_https::SSL_transmit.. Http headers read; content-length is %ld",
                  reader.contentLength());
        }
    }
    if (step == GcAnswerReader::Step::Failed) {
        GcLog(connection->log, GC_LOG_ERROR, "%s", reader.error().c_str());
        return 9;
    }
    std::string& answer = reader.body();
    // One zeroed byte more than the body lets callers treat it as text: a body of 5 bytes gets 6,
    // and outLength still says 5.
    auto* out = static_cast<char*>(std::calloc(answer.size() + 1, 1));
    char* type = nullptr;
    // Both allocations are made before any output is assigned, so running out of memory leaves the
    // caller's pointers untouched. The type is copied only when the caller wants it and the answer
    // had one.
    if (!out || (outContentType && reader.hasContentType() && !(type = strdup(reader.contentType().c_str())))) {
        std::free(out);
        GcLog(connection->log, GC_LOG_ERROR, "Out of memory");
        return GC_HTTPS_OUT_OF_MEMORY;
    }
    std::memcpy(out, answer.data(), answer.size());
    GcLog(connection->log, GC_LOG_TRACE, "gc_https::SSL_transmit.. %d data bytes read", static_cast<int>(answer.size()));
    *outBody = out;
    *outLength = static_cast<int>(answer.size());
    if (outContentType) {
        *outContentType = type;
    }
    return 0;
}

// Posts the body to the url and returns 0 or one of the GC_HTTPS codes. Steps in order: split the
// url, find proxies, connect, shake hands, check the certificate, transmit. The outputs are
// cleared first, so they are null and 0 after any failure.
int GC_Https(EVP_PKEY* caKey, const char* body, int bodyLength, const char* url, const char* contentType, int timeout,
             const GcLogHandler* log, char** outContentType, char** outBody, int* outLength)
{
    if (outContentType) {
        *outContentType = nullptr;
    }
    *outBody = nullptr;
    *outLength = 0;
    std::string text(url ? url : "");
    std::string hostPart = text;
    size_t slashes = text.find("//");
    if (slashes != std::string::npos) {
        if (text.substr(0, slashes) != "https:") {
            GcLog(log, GC_LOG_ERROR, "The protocol in the URL (%s) passed to GC_Https() is not https", text.c_str());
            return GC_HTTPS_NOT_HTTPS;
        }
        hostPart = text.substr(slashes + 2);
    }
    size_t slash = hostPart.find('/');
    std::string path = slash == std::string::npos ? "/" : hostPart.substr(slash);
    std::string authority = hostPart.substr(0, slash);
    size_t colon = authority.find(':');
    int port = colon == std::string::npos ? 443 : std::atoi(authority.c_str() + colon + 1);
    std::string host = authority.substr(0, colon);
    GcLog(log, 0, "Contacting %s:%d%s%s", host.c_str(), port, path[0] == '/' ? "" : "/", path.c_str());

    GcConnection connection;
    connection.port = port;
    // The connection only borrows this pointer, so host must neither change nor go out of scope
    // while the connection is used.
    connection.host = host.data();
    connection.log = log;
    connection.timeout = timeout;
    connection.startTime = GC_Now();
    connection.tunnelCodes = GcTunnelCodes::SocketClient;

    ProxyRecord proxies{};
    char* message = nullptr;
    std::string portText = std::to_string(port);
    if (!GetProxyUrl2Ex("https", host.c_str(), portText.c_str(), path.c_str(), "GC_Https", &proxies, &message)) {
        // A failure without a message is taken as lack of memory. A message may also come with
        // success; it has to be freed in both cases.
        if (!message) {
            GcLog(log, GC_LOG_ERROR, "Out of memory");
            return GC_HTTPS_OUT_OF_MEMORY;
        }
        GcLog(log, GC_LOG_ERROR, "%s", message);
        std::free(message);
        return GC_HTTPS_PROXY_DISCOVERY;
    }
    if (message) {
        GcLog(log, 1, "%s", message);
        std::free(message);
    }
    int rc = 0;
    if (!proxies.list || proxies.list[0] == '\0') {
        rc = GC_SocketConnect(&connection, nullptr);
    } else {
        bool first = true;
        // The list holds zero-terminated entries one after another and ends with an empty one, as
        // in "p1:80\0p2:80\0\0". The first proxy that connects wins. When all fail there is no
        // direct attempt, and rc keeps the code of the last one.
        for (const char* entry = proxies.list; *entry; entry += std::strlen(entry) + 1) {
            if (!first) {
                connection.startTime = GC_Now(); // every proxy tried gets the whole limit
            }
            first = false;
            rc = GC_SocketConnect(&connection, entry);
            if (rc == 0) {
                break;
            }
        }
    }
    // Freed only after the loop, since entry points into the list.
    ProxyRecord_Free(&proxies);
    if (rc != 0) {
        GcLog(log, GC_LOG_ERROR, "HTTPS_ConnectToServer returned %d", rc);
        return GC_HTTPS_NO_CONNECTION;
    }

    // Preset to the TLS failure so that every break below leads to the shared cleanup with the
    // right code; only SSL_transmit's outcome replaces it.
    int result = GC_HTTPS_TLS;
    std::unique_ptr<SSL_CTX, TlsFree> context(SSL_CTX_new(TLS_client_method()));
    std::unique_ptr<SSL, TlsFree> tls;
    std::unique_ptr<X509, TlsFree> certificate;
    do {
        if (!context) {
            GcLog(log, GC_LOG_ERROR, "Failed call to SSL_CTX_new");
            break;
        }
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
        SSL_CTX_set_quiet_shutdown(context.get(), 1);
        tls.reset(SSL_new(context.get()));
        if (!tls) {
            GcLog(log, GC_LOG_ERROR, "Failed call to SSL_new");
            break;
        }
        // SSL_set_fd does not hand over ownership: SSL_free leaves the socket open, and
        // closeSocket closes it at the end.
        SSL_set_fd(tls.get(), static_cast<int>(connection.socket));
        if (GC_CheckGlobalTimeout(&connection, log)) {
            break;
        }
        // SSL_get_error also looks at this thread's error queue, so an entry left by earlier
        // OpenSSL calls could disguise the real result of the handshake.
        ERR_clear_error();
        int hs = SSL_connect(tls.get());
        if (hs != 1) {
            GcLog(log, GC_LOG_ERROR, "Error %d from SSL_connect()", SSL_get_error(tls.get(), hs));
            GcLogCryptoErrors(log, GC_LOG_ERROR);
            break;
        }
        GcLog(log, GC_LOG_TRACE, "Handshake is OK");
        // The get1 form returns a reference of its own, which the unique_ptr releases.
        certificate.reset(SSL_get1_peer_certificate(tls.get()));
        if (!certificate) {
            GcLog(log, GC_LOG_ERROR, "Failed call to SSL_get_peer_certificate");
            break;
        }
        // OpenSSL's client default does not abort the handshake over an unverified certificate, so
        // the decision falls here. This must stay ahead of SSL_transmit, or the body would go to a
        // server not yet checked.
        if (GC_CheckServerCertificate(certificate.get(), caKey, host.c_str(), log) != 0) {
            GcLog(log, GC_LOG_ERROR, "Failed to validate the server certificate");
            break;
        }
        rc = SSL_transmit(&connection, tls.get(), path.c_str(), contentType, body, bodyLength, outContentType, outBody,
                          outLength);
        // The codes 9 and 10 are merged into GC_HTTPS_TLS; the log tells them apart. Only lack of
        // memory keeps its own code.
        result = rc == 0 ? 0 : rc == GC_HTTPS_OUT_OF_MEMORY ? GC_HTTPS_OUT_OF_MEMORY : GC_HTTPS_TLS;
    } while (false);
    // The TLS object still refers to the socket, so it goes before the socket is closed.
    tls.reset();
    context.reset();
    shutdown(connection.socket, SD_BOTH);
    closeSocket(&connection);
    return result;
}
