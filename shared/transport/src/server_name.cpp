// Host name and server-usage check of a server certificate (see zorvak/server_name.h).
#include "zorvak/server_name.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/x509v3.h>

// Returns 0 only for a certificate that names the host and may act as a TLS server; other input is
// logged and gets -1. Who issued the certificate is not examined here.
int CheckServerIdentity(X509* certificate, const char* host, const GcLogHandler* log)
{
    if (!certificate || !host || !host[0]) {
        GcLog(log, GC_LOG_ERROR, "No server certificate or host name to check");
        return -1;
    }
    unsigned char address[16];
    bool isAddress = inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
    int named = isAddress ? X509_check_ip_asc(certificate, host, 0)
                          : X509_check_host(certificate, host, std::strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                            nullptr);
    if (named != 1) {
        GcLog(log, GC_LOG_ERROR, "The server certificate is not issued to %s", host);
        return -1;
    }
    if (X509_check_purpose(certificate, X509_PURPOSE_SSL_SERVER, 0) != 1) {
        GcLog(log, GC_LOG_ERROR, "The server certificate may not serve for TLS server authentication");
        return -1;
    }
    return 0;
}
