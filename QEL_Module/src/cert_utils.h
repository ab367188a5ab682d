// Small certificate utilities of the module: the user id of the maker's extension, the card's
// serial number, certificate files in DER or PEM, dates and BMP strings as text.
#pragma once

#include <string>

typedef struct x509_st X509;
typedef struct asn1_string_st ASN1_TIME;

namespace qel {

/// The user id (13 characters, element [2] of the ZorInfo extension 2.999.1.8.1): 0 and the id,
/// or 1 when there is none.
int getZorInfoUserId(const X509* certificate, std::string& out);
/// The same as text: the id, or "No userid in certificate".
std::string zorInfoUserIdText(const X509* certificate);
/// The 12-character PrintableString of the extension 2.5.4.5: 0, -1 absent, -2 of another form.
int getSerialNumberText(const X509* certificate, std::string& out);
/// DER when the first byte is "0", else PEM; null with the reason in `message`.
X509* loadCertificateFile(const std::string& path, std::string& message);
/// "dd/mm/yyyy" of a UTCTime (years from 50 in the 1900s) or GeneralizedTime: 1 when filled.
int formatAsn1Date(const ASN1_TIME* time, char (&out)[11]);
/// A BMP string (UTF-16, high byte first) as UTF-8, and raw bytes, on the standard output.
void printBmpString(const unsigned char* bytes, size_t length);
void printBytes(const unsigned char* bytes, size_t length);

} // namespace qel
