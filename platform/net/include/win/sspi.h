// SSPI in the Windows shape: the security packages "Negotiate" (SPNEGO with Kerberos), "Kerberos"
// and "NTLM" on GSSAPI (MIT Kerberos and gss-ntlmssp), and Schannel ("Microsoft Unified Security
// Protocol Provider") on OpenSSL memory BIOs; DsMakeSpn.
//
// Credentials: without authentication data the logged-on user's are used (the Kerberos
// credentials cache, KRB5CCNAME; for NTLM gss-ntlmssp's user file, NTLM_USER_FILE); with a
// SEC_WINNT_AUTH_IDENTITY_A the given user and password. Schannel takes a SCHANNEL_CRED: the
// protocol mask (TLS 1.2 and 1.3; older versions are refused) and manual validation, which is
// the only validation there is: the caller checks the certificate of QueryContextAttributes.
// No token, key or password is written anywhere by this library.
#pragma once

#include <cstdint>

#include "win/types.h"
#include "win/wincrypt.h"

namespace win {

using SECURITY_STATUS = LONG;

inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<LONG>(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<LONG>(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<LONG>(0x80090302);
inline constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = static_cast<LONG>(0x80090303);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<LONG>(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<LONG>(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<LONG>(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = static_cast<LONG>(0x8009030C);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<LONG>(0x8009030E);
inline constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<LONG>(0x8009030F);
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<LONG>(0x80090318);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<LONG>(0x80090321);
inline constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<LONG>(0x80090322);
inline constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = static_cast<LONG>(0x80090325);
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<LONG>(0x80090326);
inline constexpr SECURITY_STATUS SEC_E_ENCRYPT_FAILURE = static_cast<LONG>(0x80090329);
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<LONG>(0x80090330);
inline constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<LONG>(0x80090331);
inline constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = static_cast<LONG>(0x80090317);

struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using PCredHandle = CredHandle*;
using PCtxtHandle = CtxtHandle*;
using TimeStamp = LONGLONG;

inline constexpr ULONG SECBUFFER_VERSION = 0;
inline constexpr ULONG SECBUFFER_EMPTY = 0;
inline constexpr ULONG SECBUFFER_DATA = 1;
inline constexpr ULONG SECBUFFER_TOKEN = 2;
inline constexpr ULONG SECBUFFER_MISSING = 4;
inline constexpr ULONG SECBUFFER_EXTRA = 5;
inline constexpr ULONG SECBUFFER_STREAM_TRAILER = 6;
inline constexpr ULONG SECBUFFER_STREAM_HEADER = 7;
inline constexpr ULONG SECBUFFER_ALERT = 17;

struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};
struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    SecBuffer* pBuffers;
};

struct SecPkgInfoA {
    ULONG fCapabilities;
    USHORT wVersion;
    USHORT wRPCID;
    ULONG cbMaxToken;
    char* Name;
    char* Comment;
};

inline constexpr ULONG SECPKG_CRED_INBOUND = 1;
inline constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
inline constexpr ULONG SECURITY_NATIVE_DREP = 0x10;

inline constexpr ULONG ISC_REQ_DELEGATE = 0x00000001;
inline constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x00000002;
inline constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x00000004;
inline constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x00000008;
inline constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x00000010;
inline constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x00000100;
inline constexpr ULONG ISC_REQ_EXTENDED_ERROR = 0x00004000;
inline constexpr ULONG ISC_REQ_STREAM = 0x00008000;
inline constexpr ULONG ISC_REQ_INTEGRITY = 0x00010000;
inline constexpr ULONG ISC_REQ_MANUAL_CRED_VALIDATION = 0x00080000;

struct SEC_WINNT_AUTH_IDENTITY_A {
    unsigned char* User;
    ULONG UserLength;
    unsigned char* Domain;
    ULONG DomainLength;
    unsigned char* Password;
    ULONG PasswordLength;
    ULONG Flags;
};
inline constexpr ULONG SEC_WINNT_AUTH_IDENTITY_ANSI = 1;

// ---- Schannel ------------------------------------------------------------------------------------
inline constexpr const char* UNISP_NAME_A = "Microsoft Unified Security Protocol Provider";
inline constexpr DWORD SCHANNEL_CRED_VERSION = 4;
inline constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x00000008;
inline constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x00000010;
inline constexpr DWORD SP_PROT_SSL2_CLIENT = 0x00000008;
inline constexpr DWORD SP_PROT_SSL3_CLIENT = 0x00000020;
inline constexpr DWORD SP_PROT_TLS1_CLIENT = 0x00000080;
inline constexpr DWORD SP_PROT_TLS1_1_CLIENT = 0x00000200;
inline constexpr DWORD SP_PROT_TLS1_2_CLIENT = 0x00000800;
inline constexpr DWORD SP_PROT_TLS1_3_CLIENT = 0x00002000;
inline constexpr DWORD SP_PROT_UNI_CLIENT = 0x80000000;

struct SCHANNEL_CRED {
    DWORD dwVersion;
    DWORD cCreds;
    PCCERT_CONTEXT* paCred;
    void* hRootStore;
    DWORD cMappers;
    void** aphMappers;
    DWORD cSupportedAlgs;
    ALG_ID* palgSupportedAlgs;
    DWORD grbitEnabledProtocols;
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
    DWORD dwSessionLifespan;
    DWORD dwFlags;
    DWORD dwCredFormat;
};

inline constexpr ULONG SECPKG_ATTR_SIZES = 0;
inline constexpr ULONG SECPKG_ATTR_STREAM_SIZES = 4;
inline constexpr ULONG SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
inline constexpr ULONG SECPKG_ATTR_CONNECTION_INFO = 0x5a;

struct SecPkgContext_StreamSizes {
    ULONG cbHeader;
    ULONG cbTrailer;
    ULONG cbMaximumMessage;
    ULONG cBuffers;
    ULONG cbBlockSize;
};

struct SecPkgContext_ConnectionInfo {
    DWORD dwProtocol;
    ALG_ID aiCipher;
    DWORD dwCipherStrength;
    ALG_ID aiHash;
    DWORD dwHashStrength;
    ALG_ID aiExch;
    DWORD dwExchStrength;
};

// ---- functions -----------------------------------------------------------------------------------
SECURITY_STATUS EnumerateSecurityPackagesA(ULONG* count, SecPkgInfoA** packages);
SECURITY_STATUS FreeContextBuffer(void* buffer);
SECURITY_STATUS AcquireCredentialsHandleA(const char* principal, const char* package, ULONG credentialUse,
                                          void* logonId, void* authData, void* getKeyFn, void* getKeyArgument,
                                          PCredHandle credential, TimeStamp* expiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential);
SECURITY_STATUS InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context, const char* targetName,
                                           ULONG contextRequests, ULONG reserved1, ULONG targetDataRep,
                                           SecBufferDesc* input, ULONG reserved2, PCtxtHandle newContext,
                                           SecBufferDesc* output, ULONG* contextAttributes, TimeStamp* expiry);
SECURITY_STATUS CompleteAuthToken(PCtxtHandle context, SecBufferDesc* token);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context);
/// SECPKG_ATTR_STREAM_SIZES, SECPKG_ATTR_CONNECTION_INFO and SECPKG_ATTR_REMOTE_CERT_CONTEXT
/// (a certificate context to free with CertFreeCertificateContext) of a Schannel context.
SECURITY_STATUS QueryContextAttributesA(PCtxtHandle context, ULONG attribute, void* buffer);
/// Stream buffers: STREAM_HEADER, DATA, STREAM_TRAILER (sizes of SECPKG_ATTR_STREAM_SIZES).
SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG qop, SecBufferDesc* message, ULONG sequence);
/// One DATA buffer with the received bytes in, four buffers out: the plaintext (DATA, in place),
/// and EXTRA for bytes behind the record; SEC_E_INCOMPLETE_MESSAGE while a record is not whole.
SECURITY_STATUS DecryptMessage(PCtxtHandle context, SecBufferDesc* message, ULONG sequence, ULONG* qop);

/// "class/name:port" (the port when not 0), or "class/name". ERROR_INVALID_PARAMETER without
/// class or name, ERROR_BUFFER_OVERFLOW (with the length needed) when it does not fit.
DWORD DsMakeSpnA(const char* serviceClass, const char* serviceName, const char* instanceName, USHORT instancePort,
                 const char* referrer, DWORD* spnLength, char* spn);

} // namespace win
