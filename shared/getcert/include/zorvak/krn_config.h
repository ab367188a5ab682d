// The signed parameter set of a card (KRNConfig): received in the [KRN] section of a registration
// reply, checked (signer, signature, hashes, time window), stored per user, environment and token
// id, and read by the provider's dialogs as KRNSecureParams. Shared by the provider and the update
// agent; the stored set is guarded by one named lock per token id (KRNConfig_LockName).
#pragma once

#include <cstddef>
#include <string>

#include "win/types.h"
#include "zorvak/gc_log.h"

/// Extended key usage of the parameter set's signer.
inline constexpr const char* kOidParameterSigner = "1.3.6.1.4.1.32473.1.3";

// Check results.
inline constexpr int KRN_VALID = 0;
inline constexpr int KRN_REFRESH_DUE = 1;
inline constexpr int KRN_INVALID = 2;
inline constexpr int KRN_OUT_OF_WINDOW = 3;
inline constexpr int KRN_INTERNAL = -1;
inline constexpr int KRN_UNPARSABLE = -2;

/// How long a process waits for another one holding the set's lock before it gives up.
inline constexpr win::DWORD KRN_LOCK_WAIT_MS = 30000;

struct KRNConfig {
    win::HANDLE lock = nullptr;
    std::string paramList; // Base64
    std::string paramSignature;
    std::string paramCert;
    std::string uid;
    std::string seeAllJpg;   // Base64
    std::string ipBlockList; // Base64
    int timeDiff = 0;        // minutes
    std::string timestamp;
    std::string nextUpdate;
    int retryAfter = 0; // minutes
    std::string endDate;
    std::string tokenId;
    win::DWORD krnFlag = 0;
    std::string allowedCardReaders;
    bool hasAllowedCardReaders = false;
    std::string seeAllJpgHash;
    int ipBlockListId = 0;
    std::string ipBlockListHash;
    std::string reschedNextUpdate;
};

struct KRNSecureParams {
    int isSeeAllJpeg = 0;
    int ejectAfterSignPlainReader = 0;
    int ejectAfterPaymentPlainReader = 0;
    int ejectAfterSignPinPad = 0;
    int ejectAfterPaymentPinPad = 0;
    int pinPadRequired = 0;
    int reportSecurityCenter = 0;
    int isCheckBlockIP = 0;
    int isCheckAllowedReaders = 0;
    std::string uid;
    std::string allowedCardReaders;
    bool hasAllowedCardReaders = false;
    std::string seeAllJpg; // decoded bytes
    std::string ipBlockList;
    int ipBlockListId = 0;
    int isNewlyFetched = 0;
};

/// The lock's name for a token id: "Global\KRNConfig_" + token id, or "KRNConfig_" + token id
/// when the process may not use global names. Named objects belong to the user who made them,
/// so the lock is the user's own.
std::string KRNConfig_LockName(const char* tokenId);

/// A set received from the service ([KRN] section body). The object is handed out only with 0.
int KRNConfig_InitFromCRS(const char* environment, const char* krnSection, const win::BYTE* caCertDer,
                          win::DWORD caCertLength, const GcLogHandler* log, KRNConfig** out);
/// The stored set of the token id. Handed out with 0, 1 and 3.
int KRNConfig_InitFromRegistry(const char* environment, const char* tokenId, const win::BYTE* caCertDer,
                               win::DWORD caCertLength, const GcLogHandler* log, KRNConfig** out);
/// Stores the set (registry values and parameter files) under its lock.
bool KRNConfig_Save(const char* environment, KRNConfig* config, const GcLogHandler* log);
/// Checks the set: source 1 from the service, 0 from storage.
int KRNConfig_Validate(KRNConfig* config, int source, const win::BYTE* caCertDer, win::DWORD caCertLength,
                       const GcLogHandler* log);
/// Decodes ParamList into the fields. 0, -1 or -2.
int KRNConfig_ExtractParams(KRNConfig* config, const GcLogHandler* log);
void KRNConfig_Free(KRNConfig* config);
/// ReschedNextUpdate = now + RetryAfter minutes (UTC).
void KRNConfig_Reschedule(KRNConfig* config);

int KRNConfig_isSeeAllJpeg(const KRNConfig* config, std::string* outBytes);
int KRNConfig_isCheckBlockIP(const KRNConfig* config, std::string* outBytes, int* outId);
int KRNConfig_isCheckAllowedReaders(const KRNConfig* config, std::string* outReaders);
int KRNConfig_isFlagBit1(const KRNConfig* config);
int KRNConfig_isFlagBit2(const KRNConfig* config);
int KRNConfig_isFlagBit3(const KRNConfig* config);
int KRNConfig_isFlagBit4(const KRNConfig* config);
int KRNConfig_isFlagBit7(const KRNConfig* config);
int KRNConfig_isFlagBit8(const KRNConfig* config);

/// Keeps the stored set of the token id fresh (anonymous exchange when due or invalid) and hands
/// out its values. False when no valid set can be had; then *outError carries the exchange's code
/// (-7, -20, ...) when there was one and *outAddress a (https) address the reply gave.
/// `cardModulus` (optional): the card's public key; a certificate of another key that the exchange
/// brings is not stored.
bool GetKRNSecureParams(const char* tokenId, const win::BYTE* caCertDer, win::DWORD caCertLength,
                        const char* readerName, const char* readerFirmware, const char* readerSerial,
                        KRNSecureParams* out, std::string* outAddress, int* outError,
                        const win::BYTE* cardModulus = nullptr, win::DWORD cardModulusLength = 0);

/// The token id of the user's stored set whose signer the CA vouches for: 1 found (the newest
/// by ReschedNextUpdate), 0 none, -1 the search failed.
int GetTokenIdFromUserID(const char* userId, const win::BYTE* caCertDer, win::DWORD caCertLength,
                         std::string* outTokenId);
/// GetKRNSecureParams for the set stored for that user id (no reader facts); false when there is
/// none or its Uid is another user's.
bool GetKRNSecureParamsForUserID(const char* userId, const win::BYTE* caCertDer, win::DWORD caCertLength,
                                 KRNSecureParams* out);

/// "YYYYMMDDhhmmss" (UTC) as Unix seconds; false when fewer than six numbers read.
bool KRNConfig_ParseTime(const std::string& text, long long* outUnixSeconds);
