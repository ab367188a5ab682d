// CryptImportPublicKeyInfo: a certificate's RSA key handed to a provider as a PUBLICKEYBLOB.
#include <cstdlib>
#include <cstring>

#include "win/capi.h"
#include "win/wincrypt.h"

namespace win {

BOOL CryptImportPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                ALG_ID aiKeyAlg, DWORD, void*, HCRYPTKEY* phKey)
{
    if (!hCryptProv || !pInfo || !phKey || !pInfo->Algorithm.pszObjId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the plain RSA key OID is accepted, because the key bits are decoded below as an RSA
    // public key.
    if (std::strcmp(pInfo->Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
        SetLastError(NTE_BAD_ALGID);
        return FALSE;
    }
    BYTE* blob = nullptr;
    DWORD size = 0;
    // An encoding type of 0 falls back to X.509. On success the decoder allocates the blob, which
    // this function must release.
    if (!CryptDecodeObjectEx(dwCertEncodingType ? dwCertEncodingType : X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB,
                             pInfo->PublicKey.pbData, pInfo->PublicKey.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob,
                             &size))
        return FALSE;
    // An algorithm of 0 keeps the one the decoder put in the blob header.
    if (aiKeyAlg)
        reinterpret_cast<BLOBHEADER*>(blob)->aiKeyAlg = aiKeyAlg;
    BOOL ok = CryptImportKey(hCryptProv, blob, size, 0, 0, phKey);
    // The error is saved before LocalFree, which may change the last error, and restored only if
    // the import failed.
    DWORD err = GetLastError();
    LocalFree(blob);
    if (!ok)
        SetLastError(err);
    return ok;
}

BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                              HCRYPTKEY* phKey)
{
    return CryptImportPublicKeyInfoEx(hCryptProv, dwCertEncodingType, pInfo, 0, 0, nullptr, phKey);
}

} // namespace win
