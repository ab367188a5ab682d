// Certificate chain check with the maker's rules, and the maker's certificate extensions
// (ZorInfo, ZorContractType, the card-id serial number extension).
#pragma once

#include "win/types.h"
#include "win/wincrypt.h"

/// Levels of the log callback.
inline constexpr win::LONG CHAIN_LOG_DETAIL = -2;
inline constexpr win::LONG CHAIN_LOG_INFO = -1;
inline constexpr win::LONG CHAIN_LOG_NOTICE = 1;
inline constexpr win::LONG CHAIN_LOG_IGNORED = 2;
inline constexpr win::LONG CHAIN_LOG_ERROR = 3;

/// A log function and its user data.
struct LogCallback {
    void (*function)(win::ULONGLONG userData, const char* text, win::LONG level);
    win::ULONGLONG userData;
};

/// printf-style line to the callback (nothing when the callback or its function is missing).
void ChainLog(const LogCallback* log, win::LONG level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/// The provider's callback: level 3 error lines, 0 to 2 critical lines, -1 information, -2 detail.
void ProviderTraceLogCallback(win::ULONGLONG userData, const char* text, win::LONG level);
inline constexpr LogCallback PROVIDER_TRACE_LOG{ProviderTraceLogCallback, 0};

/// For the layers whose logging functions take the text first: calls `function` (when given) with
/// the text, level 1 and the user data.
void InvokeLogCallback(void (*function)(void* userData, const char* text, int level), void* userData,
                       const char* text);

/// An RSA public key: lengths and big-endian bytes without a leading zero byte.
struct RsaPublicKeyRecord {
    win::WORD modulusLength;
    win::BYTE modulus[512];
    win::WORD exponentLength;
    win::BYTE exponent[512];
};

inline constexpr win::DWORD OWNER_ALGO_PARAM_SIZE = 181; // 180 characters and a terminator
inline constexpr win::DWORD ZORINFO_SECOND_SIZE = 81;
inline constexpr win::DWORD ZORINFO_THIRD_SIZE = 681;

/// What VerifyCertificate tells about a certificate.
struct CertInfoRecord {
    win::BYTE version;
    char serialNumber[81];
    char issuerName[2049];
    char issuerCommonName[2049];
    char validFrom[21];
    char validTo[21];
    char subjectName[2049];
    char subjectCommonName[2049];
    char ownerAlgoParam[OWNER_ALGO_PARAM_SIZE];
    char ownerAlgoParamFields[OWNER_ALGO_PARAM_SIZE];
    RsaPublicKeyRecord publicKey;
    char zorInfoSecond[ZORINFO_SECOND_SIZE];
    char zorInfoThird[ZORINFO_THIRD_SIZE];
};

inline constexpr const char* szOID_ZOR_INFO = "2.999.1.8.1";
inline constexpr const char* szOID_ZOR_CONTRACT_TYPE = "2.999.1.8.2";
inline constexpr const char* szOID_ZOR_SERIAL_NUMBER = "2.5.4.5";

/// Builds and checks the chain (unless skipChain), applies the maker's rules, optionally requires
/// `expectedCaKey` (length and modulus read) in the chain, fills `info`, imports the public key
/// into `prov` when `key` is given. `withoutZorInfo` is set to 1 when a certificate of the
/// accepted chain has no ZorInfo. Returns 0 or an error.
win::DWORD VerifyCertificate(const LogCallback* log, const win::BYTE* der, win::DWORD derLength, bool skipChain,
                             const RsaPublicKeyRecord* expectedCaKey, win::HCRYPTPROV prov, win::HCRYPTKEY* key,
                             win::DWORD* withoutZorInfo, CertInfoRecord* info);
/// VerifyCertificate that also gives, when the certificate is accepted, the earliest end of
/// validity among the certificates of the accepted chain (the certificate's own when the chain
/// is skipped): the acceptance holds no longer than that.
win::DWORD VerifyCertificateUntil(const LogCallback* log, const win::BYTE* der, win::DWORD derLength, bool skipChain,
                                  const RsaPublicKeyRecord* expectedCaKey, win::HCRYPTPROV prov, win::HCRYPTKEY* key,
                                  win::DWORD* withoutZorInfo, CertInfoRecord* info, win::FILETIME* validUntil);

/// ZorInfo's elements as texts (each output optional: 181, 81 and 681 bytes). ERROR_NOT_FOUND
/// when the certificate has no ZorInfo.
win::DWORD GetZorInfoFromCert(const LogCallback* log, const win::CERT_INFO* certInfo, bool quiet,
                              char* ownerAlgoParam, char* second, char* third);
/// 1 when parsed into the 181-byte output, else 0.
int ParseOwnerAlgoParam(const char* text, char* out181);
/// The ZorContractType text (malloc'ed, freed by the caller).
win::DWORD GetContractTypeFromCert(const LogCallback* log, const win::BYTE* der, win::DWORD derLength, bool quiet,
                                   char** contractType);
/// The 12 characters of the 2.5.4.5 extension (13-byte output).
win::DWORD GetSubjectSerialNumber(const LogCallback* log, const win::CERT_INFO* certInfo, bool quiet, char* out13);
/// The first common name of a DER name, at most outSize - 1 characters.
win::DWORD GetCommonName(const win::BYTE* nameDer, win::DWORD nameLength, char* out, win::DWORD outSize);
/// Decodes a DER RSAPublicKey.
win::DWORD DecodeRsaPublicKey(const LogCallback* log, const win::BYTE* der, win::DWORD derLength,
                              RsaPublicKeyRecord* key);
/// Lower-case hexadecimal of a serial number (CERT_INFO order, least significant byte first),
/// most significant byte first; empty when it does not fit.
void SerialNumberToText(const win::CRYPT_INTEGER_BLOB* serial, win::DWORD outSize, char* out);
