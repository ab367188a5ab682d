// Certificates in the Windows shape: certificate contexts and stores, decoding of the encoded
// structures, names, the chain engine and signed messages (what crypt32 offers on Windows).
//
// Stores
//  - System stores (CERT_STORE_PROV_SYSTEM, CERT_STORE_PROV_SYSTEM_REGISTRY) "MY", "ROOT",
//    "CA", "Disallowed", "TrustedPublisher" (any name works) live in the registry as Windows keeps
//    them: <hive>\Software\Microsoft\SystemCertificates\<NAME>\Certificates\<SHA-1 thumbprint in
//    upper-case hex>, value "Blob" (REG_BINARY) holding the serialized properties followed by the
//    certificate. <hive> is HKCU for CERT_SYSTEM_STORE_CURRENT_USER and HKLM for
//    CERT_SYSTEM_STORE_LOCAL_MACHINE.
//  - The current user's view of "ROOT", "CA", "Disallowed" and "TrustedPublisher" also shows the
//    machine's certificates (physical store ".LocalMachine"); additions go to the user's own
//    physical store ".Default". "MY\.Default" (CERT_STORE_PROV_PHYSICAL or a system store name
//    with a backslash) opens one physical store alone.
//  - The registry is read again at every enumeration and search, so every process sees the
//    others' changes at once. An enumeration works on the state read at its first call.
//  - Writes to a machine store fail with ERROR_ACCESS_DENIED in a process that is not elevated
//    (win::machineFacts()); writes to a store opened with CERT_STORE_READONLY_FLAG fail with
//    E_ACCESSDENIED.
//
// Contexts are reference counted; every context handed out must be freed once
// (CertFreeCertificateContext), and enumeration and search functions free the previous context
// they are given, as on Windows. Memory that a decoder allocates with CRYPT_DECODE_ALLOC_FLAG is
// freed with LocalFree.
#pragma once

#include "win/errors.h"
#include "win/time.h"
#include "win/types.h"
#include "win/wincrypt_base.h"

namespace win {

using HCERTSTORE = void*;
using HCRYPTMSG = void*;
using HCERTCHAINENGINE = void*;
using HCERTSTOREPROV = void*;

// ---- object identifiers ----------------------------------------------------------------------
inline constexpr const char* szOID_RSA_RSA = "1.2.840.113549.1.1.1";
inline constexpr const char* szOID_RSA_MD5RSA = "1.2.840.113549.1.1.4";
inline constexpr const char* szOID_RSA_SHA1RSA = "1.2.840.113549.1.1.5";
inline constexpr const char* szOID_RSA_SHA256RSA = "1.2.840.113549.1.1.11";
inline constexpr const char* szOID_RSA_SHA384RSA = "1.2.840.113549.1.1.12";
inline constexpr const char* szOID_RSA_SHA512RSA = "1.2.840.113549.1.1.13";
inline constexpr const char* szOID_RSAES_OAEP = "1.2.840.113549.1.1.7";
inline constexpr const char* szOID_RSA_data = "1.2.840.113549.1.7.1";
inline constexpr const char* szOID_RSA_signedData = "1.2.840.113549.1.7.2";
inline constexpr const char* szOID_RSA_emailAddr = "1.2.840.113549.1.9.1";
inline constexpr const char* szOID_RSA_unstructName = "1.2.840.113549.1.9.2";
inline constexpr const char* szOID_RSA_contentType = "1.2.840.113549.1.9.3";
inline constexpr const char* szOID_RSA_messageDigest = "1.2.840.113549.1.9.4";
inline constexpr const char* szOID_RSA_signingTime = "1.2.840.113549.1.9.5";
inline constexpr const char* szOID_RSA_counterSign = "1.2.840.113549.1.9.6";
inline constexpr const char* szOID_OIWSEC_sha1 = "1.3.14.3.2.26";
inline constexpr const char* szOID_RSA_MD5 = "1.2.840.113549.2.5";
inline constexpr const char* szOID_NIST_sha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr const char* szOID_NIST_sha384 = "2.16.840.1.101.3.4.2.2";
inline constexpr const char* szOID_NIST_sha512 = "2.16.840.1.101.3.4.2.3";

inline constexpr const char* szOID_COMMON_NAME = "2.5.4.3";
inline constexpr const char* szOID_SUR_NAME = "2.5.4.4";
inline constexpr const char* szOID_DEVICE_SERIAL_NUMBER = "2.5.4.5";
inline constexpr const char* szOID_COUNTRY_NAME = "2.5.4.6";
inline constexpr const char* szOID_LOCALITY_NAME = "2.5.4.7";
inline constexpr const char* szOID_STATE_OR_PROVINCE_NAME = "2.5.4.8";
inline constexpr const char* szOID_STREET_ADDRESS = "2.5.4.9";
inline constexpr const char* szOID_ORGANIZATION_NAME = "2.5.4.10";
inline constexpr const char* szOID_ORGANIZATIONAL_UNIT_NAME = "2.5.4.11";
inline constexpr const char* szOID_TITLE = "2.5.4.12";
inline constexpr const char* szOID_DESCRIPTION = "2.5.4.13";
inline constexpr const char* szOID_POSTAL_CODE = "2.5.4.17";
inline constexpr const char* szOID_GIVEN_NAME = "2.5.4.42";
inline constexpr const char* szOID_INITIALS = "2.5.4.43";
inline constexpr const char* szOID_DOMAIN_COMPONENT = "0.9.2342.19200300.100.1.25";

inline constexpr const char* szOID_SUBJECT_KEY_IDENTIFIER = "2.5.29.14";
inline constexpr const char* szOID_KEY_USAGE = "2.5.29.15";
inline constexpr const char* szOID_SUBJECT_ALT_NAME2 = "2.5.29.17";
inline constexpr const char* szOID_ISSUER_ALT_NAME2 = "2.5.29.18";
inline constexpr const char* szOID_BASIC_CONSTRAINTS = "2.5.29.10";
inline constexpr const char* szOID_BASIC_CONSTRAINTS2 = "2.5.29.19";
inline constexpr const char* szOID_CRL_DIST_POINTS = "2.5.29.31";
inline constexpr const char* szOID_CERT_POLICIES = "2.5.29.32";
inline constexpr const char* szOID_AUTHORITY_KEY_IDENTIFIER2 = "2.5.29.35";
inline constexpr const char* szOID_ENHANCED_KEY_USAGE = "2.5.29.37";
inline constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
inline constexpr const char* szOID_PKIX_KP_CODE_SIGNING = "1.3.6.1.5.5.7.3.3";
inline constexpr const char* szOID_PKIX_KP_TIMESTAMP_SIGNING = "1.3.6.1.5.5.7.3.8";

// ---- certificate structures ------------------------------------------------------------------
struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};
using PCERT_EXTENSION = CERT_EXTENSION*;

inline constexpr DWORD CERT_V1 = 0;
inline constexpr DWORD CERT_V2 = 1;
inline constexpr DWORD CERT_V3 = 2;

/// The decoded body of a certificate. SerialNumber holds the INTEGER's content bytes least
/// significant first (as Windows keeps it, sign byte included); Issuer and Subject are the
/// encoded names.
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// ---- names -----------------------------------------------------------------------------------
inline constexpr DWORD CERT_RDN_ANY_TYPE = 0;
inline constexpr DWORD CERT_RDN_ENCODED_BLOB = 1;
inline constexpr DWORD CERT_RDN_OCTET_STRING = 2;
inline constexpr DWORD CERT_RDN_NUMERIC_STRING = 3;
inline constexpr DWORD CERT_RDN_PRINTABLE_STRING = 4;
inline constexpr DWORD CERT_RDN_TELETEX_STRING = 5;
inline constexpr DWORD CERT_RDN_T61_STRING = 5;
inline constexpr DWORD CERT_RDN_VIDEOTEX_STRING = 6;
inline constexpr DWORD CERT_RDN_IA5_STRING = 7;
inline constexpr DWORD CERT_RDN_GRAPHIC_STRING = 8;
inline constexpr DWORD CERT_RDN_VISIBLE_STRING = 9;
inline constexpr DWORD CERT_RDN_ISO646_STRING = 9;
inline constexpr DWORD CERT_RDN_GENERAL_STRING = 10;
inline constexpr DWORD CERT_RDN_UNIVERSAL_STRING = 11;
inline constexpr DWORD CERT_RDN_INT4_STRING = 11;
inline constexpr DWORD CERT_RDN_BMP_STRING = 12;
inline constexpr DWORD CERT_RDN_UNICODE_STRING = 12;
inline constexpr DWORD CERT_RDN_UTF8_STRING = 13;

/// One attribute of a name. For CERT_RDN_BMP_STRING, CERT_RDN_UTF8_STRING and
/// CERT_RDN_UNIVERSAL_STRING the value holds UTF-16 code units (cbData in bytes, no terminator);
/// for the other string types the bytes as encoded; for anything else (CERT_RDN_ENCODED_BLOB)
/// the whole encoded value.
struct CERT_RDN_ATTR {
    LPSTR pszObjId;
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};
using PCERT_RDN_ATTR = CERT_RDN_ATTR*;

struct CERT_RDN {
    DWORD cRDNAttr;
    PCERT_RDN_ATTR rgRDNAttr;
};
using PCERT_RDN = CERT_RDN*;

struct CERT_NAME_INFO {
    DWORD cRDN;
    PCERT_RDN rgRDN;
};
using PCERT_NAME_INFO = CERT_NAME_INFO*;

struct CERT_NAME_VALUE {
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};
using PCERT_NAME_VALUE = CERT_NAME_VALUE*;

// CertNameToStr string types and flags
inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
inline constexpr DWORD CERT_OID_NAME_STR = 2;
inline constexpr DWORD CERT_X500_NAME_STR = 3;
inline constexpr DWORD CERT_XML_NAME_STR = 4;
inline constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
inline constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
inline constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
inline constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
inline constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;
inline constexpr DWORD CERT_NAME_STR_FORWARD_FLAG = 0x01000000;
inline constexpr DWORD CERT_NAME_STR_DISABLE_IE4_UTF8_FLAG = 0x00010000;
inline constexpr DWORD CERT_NAME_STR_ENABLE_T61_UNICODE_FLAG = 0x00020000;
inline constexpr DWORD CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG = 0x00040000;
inline constexpr DWORD CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG = 0x00080000;

// CertGetNameString types and flags
inline constexpr DWORD CERT_NAME_EMAIL_TYPE = 1;
inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr DWORD CERT_NAME_DNS_TYPE = 6;
inline constexpr DWORD CERT_NAME_URL_TYPE = 7;
inline constexpr DWORD CERT_NAME_UPN_TYPE = 8;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;
inline constexpr DWORD CERT_NAME_DISABLE_IE4_UTF8_FLAG = 0x00010000;
inline constexpr DWORD CERT_NAME_SEARCH_ALL_NAMES_FLAG = 0x2;

/// Text of a name in the requested form ("CN=Name, O=Org" for CERT_X500_NAME_STR). Returns the
/// number of characters written including the terminator; with psz null or csz 0 the size
/// needed. A buffer too small receives a cut, terminated text.
DWORD CertNameToStrA(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPSTR psz, DWORD csz);
DWORD CertNameToStrW(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPWSTR psz, DWORD csz);
DWORD CertRDNValueToStrA(DWORD dwValueType, const CERT_RDN_VALUE_BLOB* pValue, LPSTR psz, DWORD csz);
DWORD CertRDNValueToStrW(DWORD dwValueType, const CERT_RDN_VALUE_BLOB* pValue, LPWSTR psz, DWORD csz);
/// The first attribute of the name with the object identifier, or null.
PCERT_RDN_ATTR CertFindRDNAttr(LPCSTR pszObjId, PCERT_NAME_INFO pName);
/// Returns the number of characters including the terminator (1 and an empty text when the
/// certificate has no such name).
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString);
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPWSTR pszNameString, DWORD cchNameString);

// ---- decoding --------------------------------------------------------------------------------
// Structure types of CryptDecodeObject(Ex); an object identifier text is accepted too for the
// extensions that have a structure here.
inline const LPCSTR X509_CERT = reinterpret_cast<LPCSTR>(1);
inline const LPCSTR X509_CERT_TO_BE_SIGNED = reinterpret_cast<LPCSTR>(2);
inline const LPCSTR X509_EXTENSIONS = reinterpret_cast<LPCSTR>(5);
inline const LPCSTR X509_NAME_VALUE = reinterpret_cast<LPCSTR>(6);
inline const LPCSTR X509_ANY_STRING = reinterpret_cast<LPCSTR>(6);
inline const LPCSTR X509_NAME = reinterpret_cast<LPCSTR>(7);
inline const LPCSTR X509_PUBLIC_KEY_INFO = reinterpret_cast<LPCSTR>(8);
inline const LPCSTR X509_BASIC_CONSTRAINTS = reinterpret_cast<LPCSTR>(13);
inline const LPCSTR X509_KEY_USAGE = reinterpret_cast<LPCSTR>(14);
inline const LPCSTR X509_BASIC_CONSTRAINTS2 = reinterpret_cast<LPCSTR>(15);
inline const LPCSTR X509_CERT_POLICIES = reinterpret_cast<LPCSTR>(16);
inline const LPCSTR RSA_CSP_PUBLICKEYBLOB = reinterpret_cast<LPCSTR>(19);
inline const LPCSTR X509_UNICODE_NAME = reinterpret_cast<LPCSTR>(20);
inline const LPCSTR X509_UNICODE_NAME_VALUE = reinterpret_cast<LPCSTR>(24);
inline const LPCSTR X509_UNICODE_ANY_STRING = reinterpret_cast<LPCSTR>(24);
inline const LPCSTR X509_OCTET_STRING = reinterpret_cast<LPCSTR>(25);
inline const LPCSTR X509_BITS = reinterpret_cast<LPCSTR>(26);
inline const LPCSTR X509_INTEGER = reinterpret_cast<LPCSTR>(27);
inline const LPCSTR X509_MULTI_BYTE_INTEGER = reinterpret_cast<LPCSTR>(28);
inline const LPCSTR X509_SEQUENCE_OF_ANY = reinterpret_cast<LPCSTR>(34);
inline const LPCSTR X509_ENHANCED_KEY_USAGE = reinterpret_cast<LPCSTR>(36);
inline const LPCSTR X509_MULTI_BYTE_UINT = reinterpret_cast<LPCSTR>(38);
inline const LPCSTR PKCS7_SIGNER_INFO = reinterpret_cast<LPCSTR>(500);

inline constexpr DWORD CRYPT_DECODE_NOCOPY_FLAG = 0x1;
inline constexpr DWORD CRYPT_DECODE_TO_BE_SIGNED_FLAG = 0x2;
inline constexpr DWORD CRYPT_DECODE_SHARE_OID_STRING_FLAG = 0x4;
inline constexpr DWORD CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG = 0x8;
inline constexpr DWORD CRYPT_DECODE_ALLOC_FLAG = 0x8000;
inline constexpr DWORD CRYPT_UNICODE_NAME_DECODE_DISABLE_IE4_UTF8_FLAG = 0x01000000;

using PFN_CRYPT_ALLOC = void* (*)(size_t cbSize);
using PFN_CRYPT_FREE = void (*)(void* pv);
struct CRYPT_DECODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
};
using PCRYPT_DECODE_PARA = CRYPT_DECODE_PARA*;

struct CRYPT_SEQUENCE_OF_ANY {
    DWORD cValue;
    PCRYPT_DER_BLOB rgValue;
};
using PCRYPT_SEQUENCE_OF_ANY = CRYPT_SEQUENCE_OF_ANY*;

struct CERT_BASIC_CONSTRAINTS2_INFO {
    BOOL fCA;
    BOOL fPathLenConstraint;
    DWORD dwPathLenConstraint;
};
using PCERT_BASIC_CONSTRAINTS2_INFO = CERT_BASIC_CONSTRAINTS2_INFO*;

inline constexpr BYTE CERT_CA_SUBJECT_FLAG = 0x80;
inline constexpr BYTE CERT_END_ENTITY_SUBJECT_FLAG = 0x40;
struct CERT_BASIC_CONSTRAINTS_INFO {
    CRYPT_BIT_BLOB SubjectType;
    BOOL fPathLenConstraint;
    DWORD dwPathLenConstraint;
    DWORD cSubtreesConstraint;
    CERT_NAME_BLOB* rgSubtreesConstraint;
};
using PCERT_BASIC_CONSTRAINTS_INFO = CERT_BASIC_CONSTRAINTS_INFO*;

struct CERT_POLICY_QUALIFIER_INFO {
    LPSTR pszPolicyQualifierId;
    CRYPT_OBJID_BLOB Qualifier;
};
struct CERT_POLICY_INFO {
    LPSTR pszPolicyIdentifier;
    DWORD cPolicyQualifier;
    CERT_POLICY_QUALIFIER_INFO* rgPolicyQualifier;
};
using PCERT_POLICY_INFO = CERT_POLICY_INFO*;
struct CERT_POLICIES_INFO {
    DWORD cPolicyInfo;
    CERT_POLICY_INFO* rgPolicyInfo;
};
using PCERT_POLICIES_INFO = CERT_POLICIES_INFO*;

struct CTL_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
using CERT_ENHKEY_USAGE = CTL_USAGE;
using PCERT_ENHKEY_USAGE = CTL_USAGE*;
using PCTL_USAGE = CTL_USAGE*;

// Key usage bits (first byte of the X509_KEY_USAGE bit blob)
inline constexpr BYTE CERT_DIGITAL_SIGNATURE_KEY_USAGE = 0x80;
inline constexpr BYTE CERT_NON_REPUDIATION_KEY_USAGE = 0x40;
inline constexpr BYTE CERT_KEY_ENCIPHERMENT_KEY_USAGE = 0x20;
inline constexpr BYTE CERT_DATA_ENCIPHERMENT_KEY_USAGE = 0x10;
inline constexpr BYTE CERT_KEY_AGREEMENT_KEY_USAGE = 0x08;
inline constexpr BYTE CERT_KEY_CERT_SIGN_KEY_USAGE = 0x04;
inline constexpr BYTE CERT_CRL_SIGN_KEY_USAGE = 0x02;

struct CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    PCRYPT_ATTR_BLOB rgValue;
};
using PCRYPT_ATTRIBUTE = CRYPT_ATTRIBUTE*;
struct CRYPT_ATTRIBUTES {
    DWORD cAttr;
    PCRYPT_ATTRIBUTE rgAttr;
};
using PCRYPT_ATTRIBUTES = CRYPT_ATTRIBUTES*;

/// A PKCS #7 signer information (PKCS7_SIGNER_INFO, CMSG_SIGNER_INFO_PARAM). SerialNumber is
/// least significant byte first; EncryptedHash is the signature as encoded.
struct CMSG_SIGNER_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
};
using PCMSG_SIGNER_INFO = CMSG_SIGNER_INFO*;

/// Decodes `pbEncoded` as the structure `lpszStructType`. Without CRYPT_DECODE_ALLOC_FLAG the
/// structure and everything it points to is written into pvStructInfo (null: size query;
/// too small: ERROR_MORE_DATA, size needed in *pcbStructInfo). With the flag, pvStructInfo is a
/// pointer to a pointer that receives a new block freed with LocalFree (or pfnFree of the
/// decode parameters). Failures: CRYPT_E_ASN1_BADTAG, CRYPT_E_ASN1_ERROR (malformed input),
/// ERROR_FILE_NOT_FOUND (structure type unknown).
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                         DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo);
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);

inline constexpr DWORD CRYPT_ENCODE_ALLOC_FLAG = 0x8000;
struct CRYPT_ENCODE_PARA {
    DWORD cbSize;
    PFN_CRYPT_ALLOC pfnAlloc;
    PFN_CRYPT_FREE pfnFree;
};
using PCRYPT_ENCODE_PARA = CRYPT_ENCODE_PARA*;

/// Encodes RSA_CSP_PUBLICKEYBLOB (a PUBLICKEYBLOB in, the DER RSAPublicKey out),
/// X509_PUBLIC_KEY_INFO, X509_OCTET_STRING, X509_INTEGER, X509_MULTI_BYTE_INTEGER,
/// X509_MULTI_BYTE_UINT and X509_SEQUENCE_OF_ANY. Size query, ERROR_MORE_DATA and
/// CRYPT_ENCODE_ALLOC_FLAG (LocalFree) as for decoding; ERROR_FILE_NOT_FOUND for other types.
BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, DWORD dwFlags,
                         PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded);
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                       DWORD* pcbEncoded);

/// The extension with the object identifier, or null.
PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]);

/// Hash of an encoded certificate (or any bytes). Algid 0 means SHA-1; hCryptProv is not needed.
BOOL CryptHashCertificate(HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid, DWORD dwFlags, const BYTE* pbEncoded,
                          DWORD cbEncoded, BYTE* pbComputedHash, DWORD* pcbComputedHash);
/// The same with a hash name: u"SHA1", u"SHA256", u"SHA384", u"SHA512", u"MD5".
BOOL CryptHashCertificate2(LPCWSTR pwszCNGHashAlgid, DWORD dwFlags, void* pvReserved, const BYTE* pbEncoded,
                           DWORD cbEncoded, BYTE* pbComputedHash, DWORD* pcbComputedHash);

/// Bit length of the public key (0 with the last error set when it cannot be read).
DWORD CertGetPublicKeyLength(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey);
BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                              PCERT_PUBLIC_KEY_INFO pPublicKey2);
/// Imports an RSA public key into the provider context through CryptImportKey (PUBLICKEYBLOB).
BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                              HCRYPTKEY* phKey);
BOOL CryptImportPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                ALG_ID aiKeyAlg, DWORD dwFlags, void* pvAuxInfo, HCRYPTKEY* phKey);

// ---- certificate contexts ----------------------------------------------------------------------
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
/// Same issuer and serial number.
BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2);
/// Same encoded bytes.
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pCertName1, PCERT_NAME_BLOB pCertName2);
BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2);

// properties
inline constexpr DWORD CERT_KEY_PROV_HANDLE_PROP_ID = 1;
inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;
inline constexpr DWORD CERT_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_KEY_CONTEXT_PROP_ID = 5;
inline constexpr DWORD CERT_KEY_SPEC_PROP_ID = 6;
inline constexpr DWORD CERT_ENHKEY_USAGE_PROP_ID = 9;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
inline constexpr DWORD CERT_DESCRIPTION_PROP_ID = 13;
inline constexpr DWORD CERT_SIGNATURE_HASH_PROP_ID = 15;
inline constexpr DWORD CERT_KEY_IDENTIFIER_PROP_ID = 20;
inline constexpr DWORD CERT_SUBJECT_PUBLIC_KEY_MD5_HASH_PROP_ID = 25;
inline constexpr DWORD CERT_ARCHIVED_PROP_ID = 19;
inline constexpr DWORD CERT_FIRST_USER_PROP_ID = 0x8000;
inline constexpr DWORD CERT_LAST_USER_PROP_ID = 0x0000FFFF;

inline constexpr DWORD CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG = 0x40000000;
inline constexpr DWORD CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG = 0x80000000;

struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};
using PCRYPT_KEY_PROV_PARAM = CRYPT_KEY_PROV_PARAM*;

inline constexpr DWORD CERT_SET_KEY_PROV_HANDLE_PROP_ID = 0x00000001;
inline constexpr DWORD CERT_SET_KEY_CONTEXT_PROP_ID = 0x00000001;

/// Where the private key of a certificate lives.
struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;

/// pvData: CRYPT_KEY_PROV_INFO* for CERT_KEY_PROV_INFO_PROP_ID, CRYPT_DATA_BLOB* for the other
/// properties, null to remove the property. On a context of a registry store the change is
/// written to the store at once.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);
/// Size query and ERROR_MORE_DATA as usual; CRYPT_E_NOT_FOUND when the property is not set.
/// The hash properties and CERT_KEY_IDENTIFIER_PROP_ID are computed when asked.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);
/// The next property id set on the context after dwPropId (0 to start), 0 at the end.
DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId);

// ---- stores ----------------------------------------------------------------------------------
inline const LPCSTR CERT_STORE_PROV_MSG = reinterpret_cast<LPCSTR>(1);
inline const LPCSTR CERT_STORE_PROV_MEMORY = reinterpret_cast<LPCSTR>(2);
inline const LPCSTR CERT_STORE_PROV_PKCS7 = reinterpret_cast<LPCSTR>(5);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_A = reinterpret_cast<LPCSTR>(9);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(10);
inline const LPCSTR CERT_STORE_PROV_SYSTEM = CERT_STORE_PROV_SYSTEM_W;
inline const LPCSTR CERT_STORE_PROV_SYSTEM_REGISTRY_A = reinterpret_cast<LPCSTR>(12);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_REGISTRY_W = reinterpret_cast<LPCSTR>(13);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_REGISTRY = CERT_STORE_PROV_SYSTEM_REGISTRY_W;
inline const LPCSTR CERT_STORE_PROV_PHYSICAL_W = reinterpret_cast<LPCSTR>(14);
inline const LPCSTR CERT_STORE_PROV_PHYSICAL = CERT_STORE_PROV_PHYSICAL_W;

inline constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x00000001;
inline constexpr DWORD CERT_STORE_SET_LOCALIZED_NAME_FLAG = 0x00000002;
inline constexpr DWORD CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG = 0x00000004;
inline constexpr DWORD CERT_STORE_DELETE_FLAG = 0x00000010;
inline constexpr DWORD CERT_STORE_SHARE_CONTEXT_FLAG = 0x00000080;
inline constexpr DWORD CERT_STORE_MANIFOLD_FLAG = 0x00000100;
inline constexpr DWORD CERT_STORE_ENUM_ARCHIVED_FLAG = 0x00000200;
inline constexpr DWORD CERT_STORE_UPDATE_KEYID_FLAG = 0x00000400;
inline constexpr DWORD CERT_STORE_BACKUP_RESTORE_FLAG = 0x00000800;
inline constexpr DWORD CERT_STORE_MAXIMUM_ALLOWED_FLAG = 0x00001000;
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;

inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_SHIFT = 16;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER_ID = 1;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE_ID = 2;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;

inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;

/// Providers: MEMORY (pvPara unused), MSG (HCRYPTMSG: its certificates), PKCS7 (CRYPT_DATA_BLOB*
/// of a PKCS #7 signed message: its certificates), SYSTEM(_A/_W) and SYSTEM_REGISTRY(_A/_W)
/// (the store name, LPCSTR for _A, LPCWSTR otherwise; "NAME\.Default" names one physical store;
/// a system registry store is the location's own registry part, without the machine's view),
/// PHYSICAL (LPCWSTR "NAME\.Default" or "NAME\.LocalMachine").
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                         const void* pvPara);
/// The current user's system store of that name.
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
/// A store stays alive while contexts of it are held. With CERT_CLOSE_STORE_CHECK_FLAG the
/// result is FALSE with CRYPT_E_PENDING_CLOSE when contexts are still held.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);

// find types
inline constexpr DWORD CERT_COMPARE_SHIFT = 16;
inline constexpr DWORD CERT_INFO_ISSUER_FLAG = 4;
inline constexpr DWORD CERT_INFO_SUBJECT_FLAG = 7;
inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_SHA1_HASH = 1u << 16;
inline constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
inline constexpr DWORD CERT_FIND_MD5_HASH = 4u << 16;
inline constexpr DWORD CERT_FIND_PROPERTY = 5u << 16;
inline constexpr DWORD CERT_FIND_PUBLIC_KEY = 6u << 16;
inline constexpr DWORD CERT_FIND_SUBJECT_NAME = (2u << 16) | CERT_INFO_SUBJECT_FLAG;
inline constexpr DWORD CERT_FIND_ISSUER_NAME = (2u << 16) | CERT_INFO_ISSUER_FLAG;
inline constexpr DWORD CERT_FIND_SUBJECT_STR_A = (7u << 16) | CERT_INFO_SUBJECT_FLAG;
inline constexpr DWORD CERT_FIND_SUBJECT_STR_W = (8u << 16) | CERT_INFO_SUBJECT_FLAG;
inline constexpr DWORD CERT_FIND_SUBJECT_STR = CERT_FIND_SUBJECT_STR_W;
inline constexpr DWORD CERT_FIND_ISSUER_STR_A = (7u << 16) | CERT_INFO_ISSUER_FLAG;
inline constexpr DWORD CERT_FIND_ISSUER_STR_W = (8u << 16) | CERT_INFO_ISSUER_FLAG;
inline constexpr DWORD CERT_FIND_ISSUER_STR = CERT_FIND_ISSUER_STR_W;
inline constexpr DWORD CERT_FIND_KEY_SPEC = 9u << 16;
inline constexpr DWORD CERT_FIND_SUBJECT_CERT = 11u << 16;
inline constexpr DWORD CERT_FIND_ISSUER_OF = 12u << 16;
inline constexpr DWORD CERT_FIND_EXISTING = 13u << 16;
inline constexpr DWORD CERT_FIND_KEY_IDENTIFIER = 15u << 16;
inline constexpr DWORD CERT_FIND_CERT_ID = 16u << 16;

inline constexpr DWORD CERT_ID_ISSUER_SERIAL_NUMBER = 1;
inline constexpr DWORD CERT_ID_KEY_IDENTIFIER = 2;
inline constexpr DWORD CERT_ID_SHA1_HASH = 3;
struct CERT_ISSUER_SERIAL_NUMBER {
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
};
struct CERT_ID {
    DWORD dwIdChoice;
    union {
        CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
        CRYPT_HASH_BLOB KeyId;
        CRYPT_HASH_BLOB HashId;
    };
};
using PCERT_ID = CERT_ID*;

/// Searches from the certificate after pPrevCertContext (which is freed). pvFindPara by type:
/// CRYPT_HASH_BLOB* (hashes, key identifier), LPCSTR/LPCWSTR (the _STR types: a case-insensitive
/// part of the name's text), CERT_NAME_BLOB* (the _NAME types, exact bytes), CERT_PUBLIC_KEY_INFO*,
/// PCERT_INFO (CERT_FIND_SUBJECT_CERT: issuer and serial number), PCCERT_CONTEXT (EXISTING,
/// ISSUER_OF), CERT_ID*, DWORD* (KEY_SPEC, PROPERTY). Null with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);
inline constexpr DWORD CERT_STORE_SIGNATURE_FLAG = 0x00000001;
inline constexpr DWORD CERT_STORE_TIME_VALIDITY_FLAG = 0x00000002;
inline constexpr DWORD CERT_STORE_REVOCATION_FLAG = 0x00000004;
inline constexpr DWORD CERT_STORE_NO_CRL_FLAG = 0x00010000;
inline constexpr DWORD CERT_STORE_NO_ISSUER_FLAG = 0x00020000;

/// An issuer of the certificate in the store (its subject is the certificate's issuer), after
/// pPrevIssuerContext (freed). A self-signed certificate gives null with CRYPT_E_SELF_SIGNED.
/// *pdwFlags asks for checks; on return a flag stays set when its check failed:
/// CERT_STORE_SIGNATURE_FLAG (the subject's signature under the issuer's key),
/// CERT_STORE_TIME_VALIDITY_FLAG (the subject's validity now), CERT_STORE_REVOCATION_FLAG (always
/// with CERT_STORE_NO_CRL_FLAG: no revocation lists are kept).
PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pSubjectContext,
                                                 PCCERT_CONTEXT pPrevIssuerContext, DWORD* pdwFlags);

inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;
inline constexpr DWORD CERT_STORE_ADD_NEWER = 6;
inline constexpr DWORD CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES = 7;

/// Adds a copy of the certificate with its properties. A certificate already in the store (same
/// SHA-1 thumbprint) is handled by the disposition: NEW fails with CRYPT_E_EXISTS, USE_EXISTING
/// keeps it (adding properties it lacks), REPLACE_EXISTING replaces it, ..._INHERIT_PROPERTIES
/// keeps its properties the new one lacks, NEWER replaces only an older certificate of the same
/// issuer and serial number (else CRYPT_E_EXISTS), ALWAYS adds (a registry store holds one copy
/// per thumbprint, so there it replaces).
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
/// Deletes the certificate from its store and always frees the context (even on failure).
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);


// ---- chains ----------------------------------------------------------------------------------
inline HCERTCHAINENGINE const HCCE_CURRENT_USER = nullptr;
inline HCERTCHAINENGINE const HCCE_LOCAL_MACHINE = reinterpret_cast<HCERTCHAINENGINE>(static_cast<ULONG_PTR>(1));

// dwErrorStatus
inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_NESTED = 0x00000002;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
inline constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
inline constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
inline constexpr DWORD CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x00000200;
inline constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
inline constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x00000800;
inline constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;
inline constexpr DWORD CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY = 0x02000000;
inline constexpr DWORD CERT_TRUST_IS_EXPLICIT_DISTRUST = 0x04000000;
inline constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x08000000;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
inline constexpr DWORD CERT_TRUST_CTL_IS_NOT_TIME_VALID = 0x00020000;
inline constexpr DWORD CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID = 0x00040000;
inline constexpr DWORD CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE = 0x00080000;

// dwInfoStatus
inline constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x00000001;
inline constexpr DWORD CERT_TRUST_HAS_KEY_MATCH_ISSUER = 0x00000002;
inline constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;
inline constexpr DWORD CERT_TRUST_HAS_PREFERRED_ISSUER = 0x00000100;
inline constexpr DWORD CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY = 0x00000200;
inline constexpr DWORD CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS = 0x00000400;
inline constexpr DWORD CERT_TRUST_IS_PEER_TRUSTED = 0x00000800;
inline constexpr DWORD CERT_TRUST_IS_COMPLEX_CHAIN = 0x00010000;

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};
using PCERT_TRUST_STATUS = CERT_TRUST_STATUS*;

struct CERT_REVOCATION_INFO;
struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    CERT_REVOCATION_INFO* pRevocationInfo;
    PCERT_ENHKEY_USAGE pIssuanceUsage;
    PCERT_ENHKEY_USAGE pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;
using PCCERT_CHAIN_ELEMENT = const CERT_CHAIN_ELEMENT*;

struct CERT_TRUST_LIST_INFO;
struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT* rgpElement;
    CERT_TRUST_LIST_INFO* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;
using PCCERT_SIMPLE_CHAIN = const CERT_SIMPLE_CHAIN*;

struct CERT_CHAIN_CONTEXT;
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;
struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN* rgpChain;
    DWORD cLowerQualityChainContext;
    PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
using PCERT_CHAIN_CONTEXT = CERT_CHAIN_CONTEXT*;

inline constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
inline constexpr DWORD USAGE_MATCH_TYPE_OR = 1;
struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};
struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};
using PCERT_CHAIN_PARA = CERT_CHAIN_PARA*;

inline constexpr DWORD CERT_CHAIN_CACHE_END_CERT = 0x00000001;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;
inline constexpr DWORD CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS = 0x00000080;
inline constexpr DWORD CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE = 0x00000100;
inline constexpr DWORD CERT_CHAIN_TIMESTAMP_TIME = 0x00000200;

/// Builds the chains of the certificate on the current user's (HCCE_CURRENT_USER, null) or the
/// machine's (HCCE_LOCAL_MACHINE) engine: issuers are looked up in the certificate's own store,
/// hAdditionalStore and the engine's "CA" and "ROOT" stores; a self-signed certificate of the
/// engine's "ROOT" store is a trusted root; any certificate of "Disallowed" is explicitly
/// distrusted. pTime null means now (win::GetSystemTimeAsFileTime). The best chain is returned;
/// with CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS the others follow in
/// rgpLowerQualityChainContext, best first. Revocation is not checked.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const FILETIME* pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                             void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

inline const LPCSTR CERT_CHAIN_POLICY_BASE = reinterpret_cast<LPCSTR>(1);
inline const LPCSTR CERT_CHAIN_POLICY_SSL = reinterpret_cast<LPCSTR>(4);

inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG = 0x00000001;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_CTL_NOT_TIME_VALID_FLAG = 0x00000002;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_NOT_TIME_NESTED_FLAG = 0x00000004;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS = 0x00000007;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG = 0x00000008;
inline constexpr DWORD CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG = 0x00000010;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG = 0x00000020;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG = 0x00000040;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_INVALID_POLICY_FLAG = 0x00000080;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS = 0x00000F00;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_NOT_SUPPORTED_CRITICAL_EXT_FLAG = 0x00002000;

struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
};
using PCERT_CHAIN_POLICY_PARA = CERT_CHAIN_POLICY_PARA*;

/// dwError 0 when the policy is met; otherwise the error and the chain and element it belongs
/// to (-1 when it belongs to the whole chain context or chain).
struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
};
using PCERT_CHAIN_POLICY_STATUS = CERT_CHAIN_POLICY_STATUS*;

inline constexpr DWORD AUTHTYPE_CLIENT = 1;
inline constexpr DWORD AUTHTYPE_SERVER = 2;
inline constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x00000080;
inline constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;
inline constexpr DWORD SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x00000200;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;

/// pvExtraPolicyPara of CERT_CHAIN_POLICY_SSL.
struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwAuthType;
    DWORD fdwChecks;
    WCHAR* pwszServerName;
};
using HTTPSPolicyCallbackData = SSL_EXTRA_CERT_CHAIN_POLICY_PARA;

/// Base policy: the first error of the chain context in this order: explicit distrust, a
/// signature that does not verify, a partial chain (CERT_E_CHAINING), an untrusted root
/// (CERT_E_UNTRUSTEDROOT), a certificate outside its validity (CERT_E_EXPIRED), invalid basic
/// constraints (TRUST_E_BASIC_CONSTRAINTS), a wrong usage (CERT_E_WRONG_USAGE), revocation
/// (CRYPT_E_REVOKED). SSL policy: the base checks (an untrusted or partial chain gives
/// CERT_E_UNTRUSTEDROOT) and then the server name against the end certificate's DNS names or,
/// without those, its common name (CERT_E_CN_NO_MATCH), and the server or client purpose when
/// the certificate names purposes (CERT_E_WRONG_USAGE). Returns FALSE only for bad arguments.
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

inline constexpr DWORD TRUST_E_BASIC_CONSTRAINTS = 0x80096019;
inline constexpr DWORD CRYPT_E_SECURITY_SETTINGS = 0x80092026;
inline constexpr DWORD CRYPT_E_PENDING_CLOSE = 0x8009200F;
inline constexpr DWORD CRYPT_E_INVALID_INDEX = 0x80091008;

// ---- signed messages -------------------------------------------------------------------------
inline constexpr DWORD CMSG_TYPE_PARAM = 1;
inline constexpr DWORD CMSG_CONTENT_PARAM = 2;
inline constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;
inline constexpr DWORD CMSG_SIGNER_INFO_PARAM = 6;
inline constexpr DWORD CMSG_SIGNER_CERT_INFO_PARAM = 7;
inline constexpr DWORD CMSG_CERT_COUNT_PARAM = 11;
inline constexpr DWORD CMSG_CERT_PARAM = 12;
inline constexpr DWORD CMSG_ENCODED_SIGNER = 28;
inline constexpr DWORD CMSG_SIGNED = 2;

/// CMSG_SIGNER_COUNT_PARAM and CMSG_CERT_COUNT_PARAM: a DWORD; CMSG_SIGNER_INFO_PARAM: a
/// CMSG_SIGNER_INFO; CMSG_SIGNER_CERT_INFO_PARAM: a CERT_INFO with Issuer and SerialNumber;
/// CMSG_CERT_PARAM: an encoded certificate; CMSG_TYPE_PARAM: CMSG_SIGNED; CMSG_ENCODED_SIGNER: the
/// signer information as encoded.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData);
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);

/// Checks that the encoded countersignature signs the encoded signer information's signature with
/// the key of `pciCountersigner` (its SubjectPublicKeyInfo): TRUE, or FALSE with
/// CRYPT_E_HASH_VALUE (it countersigns another signature), NTE_BAD_SIGNATURE, NTE_BAD_ALGID (an
/// algorithm unknown or not fitting the key) or CRYPT_E_ASN1_* (malformed input).
BOOL CryptMsgVerifyCountersignatureEncoded(HCRYPTPROV_LEGACY hCryptProv, DWORD dwEncodingType,
                                            const BYTE* pbSignerInfo, DWORD cbSignerInfo,
                                            const BYTE* pbSignerInfoCountersignature,
                                            DWORD cbSignerInfoCountersignature, PCERT_INFO pciCountersigner);

inline constexpr DWORD CERT_QUERY_OBJECT_FILE = 0x00000001;
inline constexpr DWORD CERT_QUERY_OBJECT_BLOB = 0x00000002;

inline constexpr DWORD CERT_QUERY_CONTENT_CERT = 1;
inline constexpr DWORD CERT_QUERY_CONTENT_SERIALIZED_STORE = 4;
inline constexpr DWORD CERT_QUERY_CONTENT_PKCS7_SIGNED = 8;
inline constexpr DWORD CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED = 10;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_CERT = 1u << CERT_QUERY_CONTENT_CERT;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_SERIALIZED_STORE = 1u << CERT_QUERY_CONTENT_SERIALIZED_STORE;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED = 1u << CERT_QUERY_CONTENT_PKCS7_SIGNED;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED = 1u << CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_ALL = 0x00003FFE;

inline constexpr DWORD CERT_QUERY_FORMAT_BINARY = 1;
inline constexpr DWORD CERT_QUERY_FORMAT_BASE64_ENCODED = 2;
inline constexpr DWORD CERT_QUERY_FORMAT_FLAG_BINARY = 1u << CERT_QUERY_FORMAT_BINARY;
inline constexpr DWORD CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED = 1u << CERT_QUERY_FORMAT_BASE64_ENCODED;
inline constexpr DWORD CERT_QUERY_FORMAT_FLAG_ALL = CERT_QUERY_FORMAT_FLAG_BINARY | CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED;

/// Opens a file (pvObject: LPCWSTR path) or a blob (CRYPT_DATA_BLOB*) as one of the expected
/// content types: a certificate (ppvContext receives a PCCERT_CONTEXT, phCertStore a store
/// with it), a PKCS #7 signed message, or a file carrying our embedded signature (see
/// win/codesign.h; phMsg receives the signature message, phCertStore its certificates).
/// CRYPT_E_NO_MATCH when the object is none of the expected types.
BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD dwFlags, DWORD* pdwMsgAndCertEncodingType,
                      DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg,
                      const void** ppvContext);

} // namespace win
