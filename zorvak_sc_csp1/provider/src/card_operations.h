// The provider's work on the card: signing a hash, deciphering a key-exchange block, card
// sessions and reads of the card's public zone.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"
#include "win/wincrypt_base.h"
#include "zorvak/card/card_layout.h"
#include "zorvak/card/provider_record.h"
#include "zorvak/chain_check.h"
#include "zorvak/csp/handle_tables.h"
#include "zorvak/dialogs/pin_dialogs.h"

/// What an operation hands to the PIN dialog so that the dialog can finish the card work itself
/// when the card must be removed after use. The dialog part carries the kind, the
/// eject-after-use flag, the call-back, the CA certificate, the dialog's connection and reader.
struct PostProcessRecord {
    zorvak::dialogs::DialogPostProcess dialog;
    ProviderRecord* provider = nullptr;
    win::DWORD keySpec = 0;
    /// Set by a call-back whose card work failed: the caller drops the card data of the context
    /// once the dialog has ended (the call-back runs on the dialog's thread, which does not hold
    /// the caller's table mutex).
    bool dropCardData = false;
    // kind 1: signing
    HashRecord* hash = nullptr;
    win::HCRYPTPROV context = 0;
    win::BYTE* signature = nullptr;
    win::DWORD* signatureLength = nullptr;
    win::DWORD signatureBufferSize = 0;
    // kinds 2 and 3: the operation; kind 3: the big-endian block and the output
    win::DWORD operation = 0;
    const win::BYTE* encryptedBlock = nullptr;
    win::BYTE* output = nullptr;
};

inline constexpr win::DWORD POSTPROCESS_SIGNING = 1;
inline constexpr win::DWORD POSTPROCESS_CARD_SESSION = 2;
inline constexpr win::DWORD POSTPROCESS_DECRYPTION = 3;

/// The card operation of a signature or decryption.
struct CardOperationRecord {
    CardConnection connection;
    win::DWORD keySpec;
    win::DWORD userKeyIndex;
    win::DWORD modulusLength;
};

/// Card session operations.
inline constexpr win::DWORD CARD_SESSION_GET_CERTIFICATE = 3;
inline constexpr win::DWORD CARD_SESSION_PUBLIC_KEY = 5;
inline constexpr win::DWORD CARD_SESSION_CARD_DATA = 6;
inline constexpr win::DWORD CARD_OPERATION_DECRYPTION = 4;

/// The certificate could not be checked or obtained (the security package's code).
inline constexpr win::DWORD CODE_SEC_E_CERT_UNKNOWN = 0x80090327;

// ---- signing ----------------------------------------------------------------------------------------
/// The PKCS#1 v1.5 signature of a hash value on the card, written little-endian.
win::DWORD ZorScCsp_SignHash(const win::BYTE* hashValue, win::DWORD hashLength, win::ALG_ID algId,
                             const CardOperationRecord* operation, win::BYTE* signature, win::DWORD* signatureLength);
/// Checks a little-endian signature of the hash value against the certificate's key.
win::DWORD AutoVerifySignature(win::HCRYPTPROV subProvider, const win::BYTE* hashValue, win::DWORD hashLength,
                               const win::BYTE* signature, win::DWORD signatureLength, const win::BYTE* certificate,
                               win::DWORD certificateLength);
win::DWORD ZOR_PostProcessSignHash(PostProcessRecord* record);

// ---- decryption -------------------------------------------------------------------------------------
win::DWORD SmartCardDecryption(ProviderRecord* record, win::HCRYPTPROV context, win::DWORD operation,
                               win::DWORD keySpec, const win::BYTE* block, win::DWORD blockLength, win::BYTE* output);
win::DWORD ZOR_PostProcessSmardCardDecryption(PostProcessRecord* record);

// ---- card sessions and public-zone reads --------------------------------------------------------
win::DWORD RunCardSession(ProviderRecord* record, win::HCRYPTPROV context, win::DWORD operation, win::DWORD keySpec,
                          const char* contractType);
win::DWORD CardSessionCallback(PostProcessRecord* record);
win::DWORD ReadCardPublicZone(ProviderRecord* record, win::HCRYPTPROV context, win::DWORD keySpec,
                              const char* contractType, win::BYTE* fpbRecord, CertInfoRecord* caInfo,
                              win::BYTE** caCert, win::DWORD* caCertLength);
/// `cardKey` (optional) receives the card's user public key read on the same connection (modulus
/// length 0 when it could not be read).
win::DWORD ReadCardPublicZoneQuiet(ProviderRecord* record, win::HCRYPTPROV context, win::DWORD keySpec,
                                   win::BYTE* fpbRecord, CertInfoRecord* caInfo, win::BYTE** caCert,
                                   win::DWORD* caCertLength, win::LONG* status, CardUserPublicKey* cardKey = nullptr);

// ---- shared helpers ---------------------------------------------------------------------------------
/// The card CA key of the record's card data as the renewal step takes it.
void CaKeyOfRecord(const ProviderRecord* record, RsaPublicKeyRecord* key);
/// The renewal step on a copy of the record, with the card CA's key and the CA certificate the
/// dialog found (none when empty); the client certificate comes back in *certificate.
win::DWORD RenewClientCertificate(const ProviderRecord* record, const std::vector<win::BYTE>& caCertificate,
                                  win::DWORD operation, win::BYTE** certificate, win::DWORD* certificateLength);
/// Sets the record's reader name to the chosen reader when it has none.
void TakeChosenReader(ProviderRecord* record, const std::string& reader);

/// A post-processing call-back's hold on the card the dialog has connected: when the dialog's
/// connection is one of ours, the provider record takes its connection, chip id and reader name
/// (held), and gets its own reader name back when the hold ends.
class DialogCardHold {
public:
    explicit DialogCardHold(PostProcessRecord* record);
    ~DialogCardHold();
    DialogCardHold(const DialogCardHold&) = delete;
    DialogCardHold& operator=(const DialogCardHold&) = delete;

    bool held = false;
    CardConnection connection{};

private:
    ProviderRecord* m_provider;
    std::string m_reader;
    char* m_ownReader = nullptr;
};

/// The PIN dialog's answer and the card connection it hands back. True when the card work is to
/// be done here on *connection: the record then holds that connection, the chip id and the chosen
/// reader. False with *result set otherwise; when the dialog has done the card work itself (eject
/// after use), its connection is closed here and, with takeReaderAfterEject, a success takes the
/// chosen reader.
bool TakeDialogAnswer(int answer, const zorvak::dialogs::DialogPostProcess& post, bool takeReaderAfterEject, ProviderRecord* record,
                      const std::string& chosenReader, const zorvak::dialogs::DialogConnection& dialogConnection,
                      CardConnection* connection, win::DWORD* result);
/// Zeroes memory in a way the compiler keeps.
void WipeMemory(void* data, std::size_t size);
