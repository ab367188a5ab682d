// The CryptoAPI front end: provider contexts, hashes and keys, routed to the provider library
// that is registered for a name or a provider type.
//
// Providers are registered under HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name>
// ("Image Path" REG_SZ: the library, a Windows path or a host path; "Type" REG_DWORD; "SigInFile"
// REG_DWORD or "Signature" REG_BINARY). The default provider of a type is the "Name" of
// ...\Defaults\Provider Types\Type NNN (NNN the type in three decimal digits), unless the user
// chose another one under HKCU\Software\Microsoft\Cryptography\Provider\Type NNN.
//
// The handles given out here are the front end's own: each names the provider context, hash or
// key inside its provider. A handle that names nothing (never issued, destroyed, of another kind,
// or of a released context) fails with NTE_BAD_UID (contexts), NTE_BAD_HASH (hashes) or
// NTE_BAD_KEY (keys) and never reaches a provider. A hash or key handed to a call together with
// a context or object of another context fails the same way. Every function returns TRUE, or FALSE
// with the reason in GetLastError (the provider's own code where the provider refused).
#pragma once

#include <string>
#include <string_view>

#include "win/errors.h"
#include "win/types.h"
#include "win/wincrypt_base.h"

namespace win {

// ---- contexts ---------------------------------------------------------------------------------
/// Loads the provider named `pszProvider` (or the default provider of `dwProvType` when it is
/// null) and opens a context on it. The container name goes to the provider as given.
/// Errors: NTE_KEYSET_NOT_DEF (no such provider), NTE_PROV_TYPE_NOT_DEF (no default provider for
/// the type), NTE_PROV_TYPE_NO_MATCH (registered under another type), NTE_PROV_TYPE_ENTRY_BAD /
/// NTE_KEYSET_ENTRY_BAD (incomplete registration), NTE_PROV_DLL_NOT_FOUND (library missing),
/// NTE_PROVIDER_DLL_FAIL (library without the entry points), NTE_BAD_FLAGS, or the provider's code.
BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags);
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags);
/// Drops one reference; the last one closes the provider context (its hashes and keys become
/// invalid) and unloads the library when no other context uses it. dwFlags must be 0.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
/// Adds a reference to a context (pdwReserved null, dwFlags 0).
BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);

// ---- keys ---------------------------------------------------------------------------------------
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                    DWORD* pdwDataLen);
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey);
/// `*pdwDataLen` is the plain length in and the cipher length out; with pbData null only the
/// length needed is returned; a dwBufLen too small gives ERROR_MORE_DATA with that length.
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen);
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);

// ---- hashes -------------------------------------------------------------------------------------
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
/// Signs the hash with the context's key pair `dwKeySpec`; the signature is little-endian.
BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen);
/// Checks a little-endian signature over the hash with the public key `hPubKey`.
BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCSTR szDescription, DWORD dwFlags);
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags);

// ---- provider -----------------------------------------------------------------------------------
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
/// With hProv 0 and PP_CLIENT_HWND, pbData points to the HWND that providers get from
/// FuncReturnhWnd for their dialogs; every other parameter goes to the context's provider.
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);

// ---- registered providers -------------------------------------------------------------------------
inline constexpr DWORD CRYPT_MACHINE_DEFAULT = 0x00000001;
inline constexpr DWORD CRYPT_USER_DEFAULT = 0x00000002;
inline constexpr DWORD CRYPT_DELETE_DEFAULT = 0x00000004;

/// The dwIndex-th registered provider (in name order) with its type; the name size is in bytes
/// (A) or bytes of UTF-16 (W), terminator included. ERROR_NO_MORE_ITEMS past the last one.
BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPSTR szProvName,
                         DWORD* pcbProvName);
BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPWSTR szProvName,
                         DWORD* pcbProvName);
/// The dwIndex-th registered provider type with its "TypeName".
BOOL CryptEnumProviderTypesA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPSTR szTypeName,
                             DWORD* pcbTypeName);
BOOL CryptEnumProviderTypesW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                             LPWSTR szTypeName, DWORD* pcbTypeName);
/// The default provider of a type, of the machine (CRYPT_MACHINE_DEFAULT) or of the user
/// (CRYPT_USER_DEFAULT, falling back to the machine's). NTE_PROV_TYPE_NOT_DEF when none.
BOOL CryptGetDefaultProviderA(DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags, LPSTR pszProvName,
                              DWORD* pcbProvName);
BOOL CryptGetDefaultProviderW(DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags, LPWSTR pszProvName,
                              DWORD* pcbProvName);
/// Sets (or with CRYPT_DELETE_DEFAULT removes) the machine or user default provider of a type.
BOOL CryptSetProviderExA(LPCSTR pszProvName, DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags);
BOOL CryptSetProviderExW(LPCWSTR pszProvName, DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags);

// ---- registration (installers and tests) -------------------------------------------------------------
/// Registers the provider `name`: "Image Path" = imagePath, "Type" = type, "SigInFile" = 0.
/// Returns a Win32 error code (ERROR_ACCESS_DENIED for a process that may not write HKLM).
LONG registerProvider(std::string_view name, std::string_view imagePath, DWORD type);
/// Removes the provider's key; a provider that is not registered is no error.
LONG unregisterProvider(std::string_view name);
/// Makes `defaultProvider` the machine default of `type` and names the type ("TypeName").
LONG registerProviderType(DWORD type, std::string_view defaultProvider, std::string_view typeName);
/// The registry key path (below HKLM) of a provider and of a provider type.
std::string providerKeyPath(std::string_view name);
std::string providerTypeKeyPath(DWORD type);

} // namespace win
