// The checks both HTTPS clients make of a server certificate beyond its chain: that it names the
// host that was asked for (subject alternative names; IP addresses for an address) and that it
// may serve for TLS server authentication (extended and plain key usage).
#pragma once

#include <openssl/x509.h>

#include "zorvak/gc_log.h"

/// 0 when the certificate names the host and serves for server authentication; else logs why
/// at error level and returns -1.
int CheckServerIdentity(X509* certificate, const char* host, const GcLogHandler* log);
