// The certificate registration exchange: the machine and card facts of a request, the exchange
// with the registration service (request signed by the card or by the environment's
// request-signing key, reply checked for its hash, signature, signer and the signer's OCSP
// response), storing a received certificate for the provider's card container, and the renewal
// bookkeeping (due dates, LAST_CONNECTION). Shared by the provider and the update agent.
//
// Every routine reports through a GcLogHandler and returns integer codes; none throws. Buffers
// handed out are released with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "win/types.h"
#include "zorvak/gc_log.h"
#include "zorvak/gc_message.h"

struct KRNConfig;

// ---- codes of the exchange (the format codes of the message pass through) -----------------------
inline constexpr int GC_ERR_WINDOWS_VERSION = -2055;
inline constexpr int GC_ERR_FILE_VERSION = -2059;
inline constexpr int GC_ERR_CA_CERT_DECODE = -2074;
inline constexpr int GC_ERR_OCSP_OTHER = -2077;
inline constexpr int GC_ERR_OCSP_REVOKED = -2078;
inline constexpr int GC_ERR_OCSP_UNKNOWN = -2079;
inline constexpr int GC_ERR_STORE = -2085;
inline constexpr int GC_ERR_CA_CERT_CHAIN = -2101;
inline constexpr int GC_ERR_REPLY = -2108;
inline constexpr int GC_ERR_BAD_ADDRESS = -2113; // an address of the reply that is not https

/// Extended key usage of the registration service's signer.
inline constexpr const char* kOidCrsSigner = "1.3.6.1.4.1.32473.1.5";
/// The provider's name, written into the key-provider information of stored certificates.
inline constexpr const char* kGcProviderName = "Zorvak SC Cryptographic Provider 1";

// ---- request facts ---------------------------------------------------------------------------

/// Writes the [VKT] items (CR LF between them, none after the last) into a new text of at most
/// 2047 characters. certSerials: 13-byte entries ended by an empty one, or none. params: the
/// valid signed parameter set, or none. 0, -2054 or -2055.
int BuildInfo(const GCCardDataStruct* card, char** outText, const char* certSerials, const GcLogHandler* log,
              KRNConfig* params);

/// The context of the request builder (GcInfoBuilder) that BuildInfo serves.
struct GcInfoContext {
    const char* certSerials;
    KRNConfig* params;
};
/// A GcInfoBuilder over BuildInfo with the given context.
GcInfoBuilder GcInfoBuilderFor(GcInfoContext* context);

/// OSDETAILS ("Windows NT 10.0 Build 19045 ...") and the short text ("NT"). 0 or -2055.
int GetWindowsInfo(char* shortText, std::size_t shortSize, char* longText, std::size_t longSize);
/// FileVersion of the file's version resource (first translation). 0, -2054 or -2059.
int GetFileVersionString(const char* fileName, char* out, std::size_t size, const GcLogHandler* log);
/// The seven Security Center lines (CR LF between them); "Not applicable" for every class when
/// wscapi.dll or its function is missing. 0, or -1 when the text does not fit.
int GetSecurityCenterInfo(char* out, std::size_t size);
/// The maker's ZUZ8201 reader through its escape commands: -1 buffers too small, 0 not that
/// reader (or it does not identify itself), 1 with its firmware (4 characters) and serial.
int DetectZuz8201Reader(win::ULONG_PTR cardHandle, const char* readerName, char* firmware, std::size_t firmwareSize,
                        char* serial, std::size_t serialSize);
/// Connects to the reader (shared) for DetectZuz8201Reader: 0 when the name does not contain
/// "ZUZ8201", -1 when it cannot be connected, else DetectZuz8201Reader's answer.
int p_get_zor_reader_info_with_ctx(win::ULONG_PTR context, const char* readerName, char* firmware17,
                                   char* serial11);

// ---- the exchange ----------------------------------------------------------------------------

/// One exchange with the service (request with [VKT], posted over the socket HTTPS client, reply
/// read and checked). On success the caller owns the DER user and CA certificates. On -2070 the
/// status number is set. The address (URL_INFO, or URL_ERROR of a status error) and the [KRN]
/// text are handed out whenever the reply held them and its signature, signer and OCSP checks
/// passed; an address that is not https is never handed out.
int GetCertificate(bool withInfo, const char* certSerials, int timeoutSeconds, const char* url, win::BYTE** outUserCert,
                   win::DWORD* outUserCertLength, win::BYTE** outCaCert, win::DWORD* outCaCertLength,
                   char** outAddress, char** outKrn, GCCardDataStruct* card, GcSignCallback sign, void* signContext,
                   const GcLogHandler* log, int* outStatus, KRNConfig* params, int urgency);

/// Checks a reply that GCReadReply read, against the card's CA key: the [DATA] CA certificate and
/// the signer chain to it, the signer's purpose, its OCSP response, the hash and the signature.
/// 0 or -2053, -2063, -2071, -2073, -2074, -2076, -2077, -2078, -2079, -2101.
/// A status error's reply has no CA certificate: its signer is then taken as issued by cardCa.
int VerifyReply_Security(GCReply* reply, EVP_PKEY* caKey, X509* cardCa, const GcLogHandler* log);

/// 0 when the certificate verifies under the CA key (chain check of the card CA), 1 when it does
/// not, 2 when it cannot be encoded or the key is not RSA.
int ValidateCertWithCaKey(X509* certificate, EVP_PKEY* caKey, const GcLogHandler* log);

/// The exchange with the card's own key or with the environment's key. Returns 0, 1 (bad
/// arguments), 2 (bad CA certificate), 3 (no connection), 4 (TLS), 6 (bad reply), 7 (reply CA
/// does not chain), 8 (no card id in the certificate), 15 (other), or the (negative) status.
/// outCardId (optional) receives a new 13-byte text of the certificate's card id.
int GC_GetCertificate(const char* cardId, const char* userId, const win::BYTE* cardModulus, win::DWORD cardModulusLength,
                      const win::BYTE* caCertDer, win::DWORD caCertLength, GcSignCallback sign, void* signContext,
                      const char* url, int timeoutSeconds, GcLogCallback logCallback, void* logData, KRNConfig* params,
                      int urgency, const char* readerName, const char* readerFirmware, const char* readerSerial,
                      win::BYTE** outCert, win::DWORD* outCertLength, char** outCardId, char** outAddress,
                      char** outKrn);

/// The exchange without PIN, signed with the environment's request-signing key; on success the
/// certificate is stored in the user's MY store for the card's container. With the card's public
/// key (modulus, most significant byte first) a certificate of another key is refused (-199) and
/// nothing is stored; a modulus length of 0 checks nothing. 0, -7, -20, -113 (no URI), -115
/// (layer), -147 (store), -179 (exchange), -199 (other).
int AnonymousGetCert(const char* environment, const char* cardId, const win::BYTE* caCertDer, win::DWORD caCertLength,
                     int timeoutSeconds, KRNConfig* params, int urgency, const char* readerName,
                     const char* readerFirmware, const char* readerSerial, char** outKrn, char** outAddress,
                     const win::BYTE* cardModulus, win::DWORD cardModulusLength);

/// Stores the certificate in the user's MY store with key-provider information naming the
/// provider and the container named by its card id. 0 or -2085.
int StoreCertInfoLocally(const win::BYTE* der, win::DWORD length, win::DWORD keySpec, GcLogCallback logCallback,
                         void* logData);

/// RSA PKCS#1 v1.5 signature over the hash (MD5 0x8003, SHA-1 0x8004, or the 36-byte
/// MD5+SHA-1 0x8008) with the environment's request-signing key. 0 with a new big-endian
/// signature, or a negative code.
int PEM_Signature(const char* environment, const win::BYTE* hash, win::DWORD hashLength, win::ALG_ID algorithm,
                  win::BYTE** outSignature, win::DWORD* outLength, const GcLogHandler* log);
/// Host path of the environment's request-signing key: HKLM Software\Zorvak\KRN value
/// "IDR_RC_<ENV>_KEY" (DEV, ACC, BETA, PROD for every other name) names the PEM file. Empty when
/// the installation supplies none.
bool RequestSigningKeyPath(const char* environment, char* out, std::size_t size);
/// The signing call-back of the anonymous exchange: the context is the environment name.
bool GetCertSignCallback(void* context, const win::BYTE* digest, win::DWORD digestLength, const GcLogHandler* log,
                         win::BYTE** outSignature, win::DWORD* outLength);

/// The trace's log handlers of the layer: levels 0 to 2 critical lines, -1 information, -2 detail,
/// every other level an error line.
void GcTraceCallback(void* userData, const char* text, int level);
void KRNConfigTraceCallback(void* userData, const char* text, int level);

/// The environment name (HKLM Software\Zorvak\KRN value "system"), or the default.
void GcEnvironmentName(char* out, std::size_t size, const char* defaultName);

// ---- CA key hashes that cards carry in error ----------------------------------------------------
inline constexpr std::size_t CA_KEY_HASH_LENGTH = 20;
/// HKLM key of the installation's corrections: one REG_BINARY value per environment ("DEV",
/// "ACC", "BETA", "PROD"), 40 bytes: the wrong hash some cards carry, then the hash of that
/// environment's CA key that replaces it.
inline constexpr const char* kCaKeyHashPairsKey = "Software\\Zorvak\\KRN\\CaPkHashCorrection";
/// "DEV", "ACC" or "BETA" for those names in any letter case, "PROD" for every other name.
const char* CaKeyHashEnvironment(const char* environment);
/// The environment's pair; false when the installation supplies none (or not 40 bytes).
bool ReadCaKeyHashPair(const char* environment, win::BYTE* wrong20, win::BYTE* correct20);
/// Replaces the environment's known wrong hash by its correct one (logging "Wrong CA Pk hash
/// detected, using the corrected value" at critical level); true when it did.
bool CorrectCaKeyHashFor(const char* environment, win::BYTE* hash20, const GcLogHandler* log);
/// The same for the machine's environment (HKLM Software\Zorvak\KRN value "system", "Prod"
/// when absent).
bool CorrectCaKeyHash(win::BYTE* hash20, const GcLogHandler* log);

/// True only for an address that begins with "https://" (any letter case): the one kind of
/// address the client ever opens.
bool GcIsHttpsAddress(const char* address);

// ---- renewal bookkeeping ---------------------------------------------------------------------

/// A 32-bit setting of GetCertMachineKey (nb_days_bef_exp, check_freq) or of Software\Zorvak\KRN
/// (fromSuiteKey): its value when it lies in [minimum, maximum], else the default (logged).
win::DWORD GcRenewalSetting(const char* name, win::DWORD defaultValue, win::DWORD minimum, win::DWORD maximum,
                            bool fromSuiteKey, const GcLogHandler* log);
/// Reads LAST_CONNECTION's text as local time: 8 digits (a day's midnight) or 14 digits; years
/// from 2036 counted as 2035. False for any other text.
bool ParseLastConnection(const char* text, std::int64_t* outUnixSeconds);
/// True when an exchange is due for the container: no LAST_CONNECTION, an unreadable one, or one
/// older than check_freq days.
bool IsGetCertificateDue(const char* containerName, const GcLogHandler* log);
/// Records the current local time as LAST_CONNECTION of the container. False on failure.
bool SetLastConnection(const char* containerName, const GcLogHandler* log);
/// True when a certificate ending at notAfter (Unix seconds, UTC) must be renewed now, i.e. it
/// ends before now + days.
bool CertificateExpiresWithin(std::int64_t notAfter, std::int64_t now, win::DWORD days);
/// The current time (platform clock) in Unix seconds.
std::int64_t GcNow();
