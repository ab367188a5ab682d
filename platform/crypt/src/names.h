#pragma once

#include <vector>

#include "win/wincrypt.h"

namespace win::detail {

/// Text of a name in the CertNameToStr form (throws der::Error on a malformed name).
WString nameText(const CERT_NAME_BLOB& name, DWORD strType);
WString rdnValueText(DWORD type, const CERT_RDN_VALUE_BLOB& value);
/// The CertGetNameString text (empty when the certificate has no such name).
WString certNameString(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* typePara);
/// Alternative names of the subject (or issuer) with the context tag (0x81 e-mail, 0x82 DNS).
std::vector<WString> altNames(PCERT_INFO info, bool issuer, BYTE tag);

} // namespace win::detail
