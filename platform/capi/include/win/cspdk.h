// The provider interface: what a cryptographic service provider library exports and what the
// CryptoAPI front end hands it.
//
// A provider is a shared library registered under
//   HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name>   ("Image Path", "Type", "SigInFile")
// that exports the CP* entry points below with C linkage. The front end calls CPAcquireContext
// with a VTableProvStruc; every later call gets the provider's own context handle and the
// provider's own hash and key handles. Entry points return TRUE, or FALSE with the reason set
// through SetLastError. Buffers follow the size-query rule: a null data pointer asks for the
// size (TRUE with the size), a buffer too small gives ERROR_MORE_DATA with the size needed.
#pragma once

#include "win/errors.h"
#include "win/types.h"
#include "win/wincrypt_base.h"

#ifndef WINAPI
#define WINAPI
#endif

/// Marks a provider entry point as exported from the provider library.
#define ZORVAK_CSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace win {

/// Checks the signature of a provider image; providers may call it for libraries they load.
using CRYPT_VERIFY_IMAGE_A = BOOL (*)(LPCSTR szImage, const BYTE* pbSigData);
using CRYPT_VERIFY_IMAGE_W = BOOL (*)(LPCWSTR szImage, const BYTE* pbSigData);
/// Gives the window a provider should own its dialogs by (set with PP_CLIENT_HWND).
using CRYPT_RETURN_HWND = void (*)(HWND* phWnd);

inline constexpr DWORD CSP_VTABLE_VERSION = 3;

/// Handed to CPAcquireContext; it stays valid until CPReleaseContext of that context.
struct VTableProvStruc {
    DWORD Version;
    CRYPT_VERIFY_IMAGE_A FuncVerifyImage;
    CRYPT_RETURN_HWND FuncReturnhWnd;
    DWORD dwProvType;
    BYTE* pbContextInfo;
    DWORD cbContextInfo;
    LPSTR pszProvName;
};
using PVTableProvStruc = VTableProvStruc*;

struct VTableProvStrucW {
    DWORD Version;
    CRYPT_VERIFY_IMAGE_W FuncVerifyImage;
    CRYPT_RETURN_HWND FuncReturnhWnd;
    DWORD dwProvType;
    BYTE* pbContextInfo;
    DWORD cbContextInfo;
    LPWSTR pszProvName;
};
using PVTableProvStrucW = VTableProvStrucW*;

// ---- entry point types (the names a front end looks up) -----------------------------------------
using PFN_CPAcquireContext = BOOL (*)(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable);
using PFN_CPAcquireContextW = BOOL (*)(HCRYPTPROV* phProv, LPCWSTR szContainer, DWORD dwFlags,
                                       PVTableProvStrucW pVTable);
using PFN_CPReleaseContext = BOOL (*)(HCRYPTPROV hProv, DWORD dwFlags);
using PFN_CPGenKey = BOOL (*)(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
using PFN_CPDeriveKey = BOOL (*)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hHash, DWORD dwFlags, HCRYPTKEY* phKey);
using PFN_CPDestroyKey = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey);
using PFN_CPSetKeyParam = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
using PFN_CPGetKeyParam = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, LPBYTE pbData,
                                   LPDWORD pcbDataLen, DWORD dwFlags);
using PFN_CPSetProvParam = BOOL (*)(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
using PFN_CPGetProvParam = BOOL (*)(HCRYPTPROV hProv, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen,
                                    DWORD dwFlags);
using PFN_CPSetHashParam = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                    DWORD dwFlags);
using PFN_CPGetHashParam = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, LPBYTE pbData,
                                    LPDWORD pcbDataLen, DWORD dwFlags);
using PFN_CPExportKey = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                                 LPBYTE pbData, LPDWORD pcbDataLen);
using PFN_CPImportKey = BOOL (*)(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                                 DWORD dwFlags, HCRYPTKEY* phKey);
using PFN_CPEncrypt = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                               LPBYTE pbData, LPDWORD pcbDataLen, DWORD cbBufLen);
using PFN_CPDecrypt = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                               LPBYTE pbData, LPDWORD pcbDataLen);
using PFN_CPCreateHash = BOOL (*)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
using PFN_CPHashData = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                                DWORD dwFlags);
using PFN_CPHashSessionKey = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
using PFN_CPSignHash = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                DWORD dwFlags, LPBYTE pbSignature, LPDWORD pcbSigLen);
using PFN_CPDestroyHash = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash);
using PFN_CPVerifySignature = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                                       HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
using PFN_CPGenRandom = BOOL (*)(HCRYPTPROV hProv, DWORD cbLen, LPBYTE pbBuffer);
using PFN_CPGetUserKey = BOOL (*)(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
using PFN_CPDuplicateHash = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, LPDWORD pdwReserved, DWORD dwFlags,
                                     HCRYPTHASH* phHash);
using PFN_CPDuplicateKey = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, LPDWORD pdwReserved, DWORD dwFlags,
                                    HCRYPTKEY* phKey);

// ---- the entry points a provider library defines ---------------------------------------------
// Declared with C linkage so that a provider's definitions carry the plain names; the front end
// never calls them directly but through the addresses it looks up in the loaded library.
// CPAcquireContextW, CPDuplicateHash and CPDuplicateKey are optional.
ZORVAK_CSP_EXPORT BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                               PVTableProvStruc pVTable);
ZORVAK_CSP_EXPORT BOOL WINAPI CPAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, DWORD dwFlags,
                                                PVTableProvStrucW pVTable);
ZORVAK_CSP_EXPORT BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
ZORVAK_CSP_EXPORT BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
ZORVAK_CSP_EXPORT BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hHash, DWORD dwFlags,
                                          HCRYPTKEY* phKey);
ZORVAK_CSP_EXPORT BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
ZORVAK_CSP_EXPORT BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                            DWORD dwFlags);
ZORVAK_CSP_EXPORT BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, LPBYTE pbData,
                                            LPDWORD pcbDataLen, DWORD dwFlags);
ZORVAK_CSP_EXPORT BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
ZORVAK_CSP_EXPORT BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen,
                                             DWORD dwFlags);
ZORVAK_CSP_EXPORT BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                             DWORD dwFlags);
ZORVAK_CSP_EXPORT BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, LPBYTE pbData,
                                             LPDWORD pcbDataLen, DWORD dwFlags);
ZORVAK_CSP_EXPORT BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                                          DWORD dwFlags, LPBYTE pbData, LPDWORD pcbDataLen);
ZORVAK_CSP_EXPORT BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                                          DWORD dwFlags, HCRYPTKEY* phKey);
ZORVAK_CSP_EXPORT BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                        LPBYTE pbData, LPDWORD pcbDataLen, DWORD cbBufLen);
ZORVAK_CSP_EXPORT BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                        LPBYTE pbData, LPDWORD pcbDataLen);
ZORVAK_CSP_EXPORT BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                           HCRYPTHASH* phHash);
ZORVAK_CSP_EXPORT BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                                         DWORD dwFlags);
ZORVAK_CSP_EXPORT BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
ZORVAK_CSP_EXPORT BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                         DWORD dwFlags, LPBYTE pbSignature, LPDWORD pcbSigLen);
ZORVAK_CSP_EXPORT BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
ZORVAK_CSP_EXPORT BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                                DWORD cbSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription,
                                                DWORD dwFlags);
ZORVAK_CSP_EXPORT BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD cbLen, LPBYTE pbBuffer);
ZORVAK_CSP_EXPORT BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
ZORVAK_CSP_EXPORT BOOL WINAPI CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, LPDWORD pdwReserved, DWORD dwFlags,
                                              HCRYPTHASH* phHash);
ZORVAK_CSP_EXPORT BOOL WINAPI CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, LPDWORD pdwReserved, DWORD dwFlags,
                                             HCRYPTKEY* phKey);

} // namespace win
