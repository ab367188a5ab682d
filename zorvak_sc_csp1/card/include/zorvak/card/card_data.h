// What the card tells about its owner and keys (read after the PIN), the record handed to other
// programs, the raw private-key operation and the card-id write.
#pragma once

#include "win/types.h"
#include "win/wincrypt_base.h"
#include "zorvak/card/card_layout.h"

struct ProviderRecord;

/// A user public key as the card holds it (big-endian).
struct CardUserPublicKey {
    win::DWORD modulusLength; // 128 or 256
    win::BYTE modulus[256];
    win::DWORD exponentLength; // 3
    win::BYTE exponent[256];
};

/// The PIN-protected card data of a provider record (`sPinProt`).
struct PinProtData {
    char cardStatus[4];  // three characters from the RPB
    char cardIdText[13]; // card id from the RPB
    char uidText[14];    // UID from the Header EF
    char userName[25];   // UTF-8, from the Header EF
    char caName[25];     // UTF-8, from the CA Header EF
    win::DWORD userKeyAbsent;
    win::DWORD userKeyIndex; // 0 PKeys1, 1 PKeys2
    CardUserPublicKey userPublicKey;
    win::DWORD caModulusLength; // 256 or 512
    win::BYTE abCaMod[512];
    win::DWORD caExponentLength; // 3
    win::BYTE abCaPubExp[512];
    win::BYTE keyGeneratorVersion[2]; // the two RPB bytes in their card order
    win::DWORD keyCreationDate;       // little-endian 32-bit from the RPB
    win::BYTE fpbRecord[FPB_RECORD_LENGTH]; // as repaired
};

/// The last card whose data were read in this process (used by PP_CARD_STILL_PRESENT).
struct LastCardInfo {
    bool known;
    char readerName[129];
    CardChipId chipId;
    char* contractType; // heap (malloc), replaced on every read
};
extern LastCardInfo LastCardRecord;

/// Contract type of a card from its FPB record (the certificate renewal layer answers it);
/// returns a malloc'ed text or nullptr. Until set, no contract type is known.
using ContractTypeForFpbFunction = char* (*)(const win::BYTE* fpbRecord);
void SetContractTypeForFpbFunction(ContractTypeForFpbFunction function);

#pragma pack(push, 1)
/// The card data record of PP_CARD_DATA (1736 bytes, packed).
struct CardDataRecord {
    win::BYTE fpbHead[22]; // FPB record bytes 0 to 21
    char cardId[13];
    char uid[14];
    char userName[25];
    char caName[25];
    win::BYTE zero1;
    win::BYTE userModulus[256];
    win::DWORD userModulusLength;
    win::BYTE userExponent[256];
    win::DWORD userExponentLength;
    win::BYTE caModulus[512];
    win::DWORD caModulusLength;
    win::BYTE caExponent[512];
    win::DWORD caExponentLength;
    win::DWORD keyCreationDate;
    win::BYTE keyGeneratorVersion[2];
    char cardStatus[3];
    win::BYTE zero2;
    win::BYTE serialBatch;
    win::BYTE zero3;
    win::WORD serialNumber;
    win::BYTE chipBytes[3];
    win::BYTE fpbUserKeySize;
    win::BYTE fpbCaKeySize;
    char chipOsName[65];
};
#pragma pack(pop)
static_assert(sizeof(CardDataRecord) == 1736);

/// Request kind of PP_CARD_DATA: accepts a card that is not activated.
inline constexpr win::DWORD CARD_DATA_REQUEST_CARD_DATA = 6;

/// Reads the PIN-protected data into the record (inside the caller's transaction). Returns 0,
/// E_NOTIMPL, NTE_BAD_KEYSET, NTE_BAD_KEY_STATE, NTE_NO_MEMORY or a card error.
win::DWORD GetPinProtectedData(win::DWORD keySpec, ProviderRecord* record, win::DWORD requestKind);
/// Selects 0FFF/0015, reads 18 bytes and fills the chip identity.
win::DWORD ReadSystemEf(CardConnection connection, CardChipId* chipId);
/// The user id (UID) of the card from its Header EF: 13 characters and a terminator into `uid`.
win::DWORD ReadCardUid(CardConnection connection, char* uid);
/// The first 37 bytes of the FPB EF (types 12, 14, 15, 31); for other types the first two bytes
/// are cleared and 0 returned without card access.
win::DWORD ReadFpbEf(CardConnection connection, win::BYTE* fpbRecord);
/// The card's user public key from its public zone (Header EF key flags, FPB key size, PKeys EF),
/// no PIN needed: 0 with the key (modulus length 0 when the card holds no key), or a card error.
win::DWORD ReadCardUserPublicKey(CardConnection connection, CardUserPublicKey* key);
/// Writes the 37-byte FPB record at offset 0.
win::DWORD UpdateFpbEf(CardConnection connection, const win::BYTE* fpbRecord);
/// Writes a 12-character card id to the RPB (offset 50) and the FPB (offset 22).
win::DWORD WriteCardIdToCard(CardConnection connection, const char* cardId);
/// SHA-1 (through the CryptoAPI context) of 30 82 L 02 82 M 00 modulus 02 03 exponent.
win::DWORD HashRsaPublicKeyDer(const win::BYTE* modulus, win::DWORD modulusLength, const win::BYTE* exponent3,
                               win::HCRYPTPROV prov, win::BYTE* digest20);
/// The raw RSA private-key operation on the card; `blockLength` is 128 or 256.
win::DWORD CardPrivateKeyOperation(CardConnection connection, win::DWORD keySpec, win::DWORD keyIndex,
                                   const win::BYTE* input, win::BYTE* output, win::DWORD blockLength);
/// Fills the card data record from the provider record.
void FillCardDataRecord(const ProviderRecord* record, CardDataRecord* out);
