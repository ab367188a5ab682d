// Certificate field helpers of the registration client, on the crypto library's certificate
// objects.
#pragma once

#include <cstddef>

#include <openssl/x509.h>

#include "win/types.h"
#include "zorvak/gc_log.h"

/// Decodes DER bytes as an X.509 certificate into *out (the caller frees it with X509_free).
/// 1, or 0 with the failure and the crypto library's errors logged at level 3 (*out unchanged).
int DecodeCertificateLogged(const win::BYTE* der, win::DWORD length, const GcLogHandler* log, X509** out);

/// Whether the certificate's extended key usage allows the purpose (dotted OID text; registered
/// with the crypto library on first use when unknown): 0 it does; 1 no extended key usage at
/// all; 3 the purpose is not there (or the extension does not decode); 4 the text cannot be
/// registered.
int CertHasKeyPurpose(X509* certificate, const char* purposeOid);

/// The serial number as lower-case hexadecimal, most significant byte first; an empty text when
/// it does not fit (outSize - 1 < twice the byte count).
void SerialNumberToHex(X509* certificate, std::size_t outSize, char* out);

/// The 12-character card id of the extension 2.5.4.5 (a PrintableString of length 12) and a
/// terminating zero. 0, 1 (no such extension) or 2 (not a 12-character PrintableString).
int GetCardIdExtension(X509* certificate, char out[13]);

/// The subject's commonName, cut to the output size. 1 when a text was written, else 0.
int GetSubjectCommonName(X509* certificate, int outSize, char* out);
