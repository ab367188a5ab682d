// Helpers the exchange and the parameter set share.
#pragma once

#include <openssl/x509.h>

namespace getcert_internal {

/// True when the certificate's extended key usage lists the purpose (dotted OID).
bool hasPurpose(X509* cert, const char* oid);

} // namespace getcert_internal
