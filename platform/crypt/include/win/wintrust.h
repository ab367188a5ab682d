// Trust checks of signed files (WinVerifyTrust) for our signature format (win/codesign.h).
//
// Results: 0 when the file's signature verifies and its signer chains to a trusted root of the
// current user's view ("ROOT" of the user and of the machine), else
//   TRUST_E_NOSIGNATURE          no signature (last error TRUST_E_NOSIGNATURE; for a file that
//                                cannot be read, the system error, e.g. ERROR_ACCESS_DENIED for
//                                a folder; for a damaged signature, such as a digestAlgorithms set
//                                of anything but algorithm identifiers, the decoding error; for a
//                                content type other than the signed contentType attribute (or
//                                signed attributes without one), CRYPT_E_UNEXPECTED_MSG_TYPE)
//   TRUST_E_BAD_DIGEST           the content differs from the one signed
//   NTE_BAD_ALGID                a digest algorithm that is unknown or not in the digestAlgorithms
//                                set, or a signature algorithm that does not fit the signer's key
//                                (or names another digest)
//   NTE_BAD_SIGNATURE            the signer's signature over the signed attributes does not verify
//   TRUST_E_NO_SIGNER_CERT       the signature does not carry the signer's certificate
//   TRUST_E_EXPLICIT_DISTRUST    a certificate of the chain is in a "Disallowed" store
//   CERT_E_UNTRUSTEDROOT         the chain ends in a root that is not trusted
//   CERT_E_CHAINING              the chain does not reach a root
//   CERT_E_EXPIRED               the signer's chain is not valid at the signing time (the time of
//                                a trusted time stamp: a countersignature of a time-stamping
//                                certificate, see win/codesign.h) or, without one, now
//   CERT_E_WRONG_USAGE           the signer's certificate names purposes without code signing
//   TRUST_E_CERT_SIGNATURE       a certificate of the chain is not signed by its issuer's key
//   TRUST_E_SUBJECT_NOT_TRUSTED  any other fault of the chain (such as invalid basic constraints)
//   CRYPT_E_SECURITY_SETTINGS    the machine's policy (value "AuthenticodeFlags" of HKLM
//                                Software\Policies\Microsoft\SystemCertificates\TrustedPublisher\Safer
//                                with CERT_TRUST_PUB_ALLOW_MACHINE_ADMIN_TRUST or
//                                ..._ENTERPRISE_ADMIN_TRUST) accepts only publishers in the
//                                machine's "TrustedPublisher" store, and the signer is not there
//   TRUST_E_ACTION_UNKNOWN, TRUST_E_SUBJECT_FORM_UNKNOWN, TRUST_E_PROVIDER_UNKNOWN for requests
//                                outside what is described here.
// The result is also the thread's last error. Revocation is not checked (no revocation lists).
// Files of any size are checked: the content is hashed in pieces, never held in memory.
#pragma once

#include "win/types.h"
#include "win/wincrypt.h"

namespace win {


/// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
/// {64B9D180-8DA2-11cf-8736-00AA00A485EB}
inline constexpr GUID WIN_SPUB_ACTION_PUBLISHED_SOFTWARE = {
    0x64B9D180, 0x8DA2, 0x11CF, {0x87, 0x36, 0x00, 0xAA, 0x00, 0xA4, 0x85, 0xEB}};

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
};
using PWINTRUST_FILE_INFO = WINTRUST_FILE_INFO*;

inline constexpr DWORD WTD_UI_ALL = 1;
inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_UI_NOBAD = 3;
inline constexpr DWORD WTD_UI_NOGOOD = 4;

inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;

inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_CHOICE_CATALOG = 2;
inline constexpr DWORD WTD_CHOICE_BLOB = 3;
inline constexpr DWORD WTD_CHOICE_SIGNER = 4;
inline constexpr DWORD WTD_CHOICE_CERT = 5;

inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;
inline constexpr DWORD WTD_STATEACTION_AUTO_CACHE = 3;
inline constexpr DWORD WTD_STATEACTION_AUTO_CACHE_FLUSH = 4;

inline constexpr DWORD WTD_USE_IE4_TRUST_FLAG = 0x00000001;
inline constexpr DWORD WTD_NO_IE4_CHAIN_FLAG = 0x00000002;
inline constexpr DWORD WTD_NO_POLICY_USAGE_FLAG = 0x00000004;
inline constexpr DWORD WTD_REVOCATION_CHECK_NONE = 0x00000010;
inline constexpr DWORD WTD_REVOCATION_CHECK_END_CERT = 0x00000020;
inline constexpr DWORD WTD_REVOCATION_CHECK_CHAIN = 0x00000040;
inline constexpr DWORD WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x00000080;
inline constexpr DWORD WTD_SAFER_FLAG = 0x00000100;
inline constexpr DWORD WTD_HASH_ONLY_FLAG = 0x00000200;
inline constexpr DWORD WTD_USE_DEFAULT_OSVER_CHECK = 0x00000400;
inline constexpr DWORD WTD_LIFETIME_SIGNING_FLAG = 0x00000800;
inline constexpr DWORD WTD_CACHE_ONLY_URL_RETRIEVAL = 0x00001000;

inline constexpr DWORD WTD_UICONTEXT_EXECUTE = 0;
inline constexpr DWORD WTD_UICONTEXT_INSTALL = 1;

struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO* pFile;
        void* pCatalog;
        void* pBlob;
        void* pSgnr;
        void* pCert;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    void* pSignatureSettings;
};
using PWINTRUST_DATA = WINTRUST_DATA*;

// The older form used with WIN_SPUB_ACTION_PUBLISHED_SOFTWARE.
struct WIN_TRUST_SUBJECT_FILE {
    HANDLE hFile;
    LPCWSTR lpPath;
};
using LPWIN_TRUST_SUBJECT_FILE = WIN_TRUST_SUBJECT_FILE*;

struct WIN_TRUST_ACTDATA_CONTEXT_WITH_SUBJECT {
    HANDLE hClientToken;
    GUID* SubjectType;
    LPVOID Subject; // WIN_TRUST_SUBJECT_FILE*
};
using LPWIN_TRUST_ACTDATA_CONTEXT_WITH_SUBJECT = WIN_TRUST_ACTDATA_CONTEXT_WITH_SUBJECT*;

inline constexpr DWORD CERT_TRUST_PUB_ALLOW_TRUST_MASK = 0x00000003;
inline constexpr DWORD CERT_TRUST_PUB_ALLOW_END_USER_TRUST = 0x00000000;
inline constexpr DWORD CERT_TRUST_PUB_ALLOW_MACHINE_ADMIN_TRUST = 0x00000001;
inline constexpr DWORD CERT_TRUST_PUB_ALLOW_ENTERPRISE_ADMIN_TRUST = 0x00000002;

/// pWVTData: WINTRUST_DATA* for WINTRUST_ACTION_GENERIC_VERIFY_V2 (file choice; with
/// WTD_STATEACTION_VERIFY the state stays in hWVTStateData until WTD_STATEACTION_CLOSE),
/// WIN_TRUST_ACTDATA_CONTEXT_WITH_SUBJECT* for WIN_SPUB_ACTION_PUBLISHED_SOFTWARE. hwnd is not
/// used (no dialogs are shown). Results as described at the top.
LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);

} // namespace win
