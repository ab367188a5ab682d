// Card data read after the PIN, the FPB repair, the card-id write, the raw private-key
// operation and the card data record.
#include "zorvak/card/card_data.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "card_internal.h"
#include "win/capi.h"
#include "win/errors.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/provider_record.h"
#include "zorvak/trace.h"

using namespace win;
using zorvak::card::CopyBounded;
using zorvak::card::Format;

// Reads the card's files into a provider record, writes card identifiers back and drives the
// card's raw private-key operation. File access follows one pattern: select a path, then read or
// update whatever is selected, passing the first non-zero code up unchanged. GetPinProtectedData
// is the centre: it fills the record's sPinProt file by file, checks the card against the opened
// container, repairs the FPB, and marks the record loaded as its last step. FillCardDataRecord
// then flattens that state for a caller without talking to the card. The last card read completely
// is also remembered process-wide in LastCardRecord.
LastCardInfo LastCardRecord{};
volatile LONG ErrorPageShown = 0;
volatile LONG CommErrorPageShown = 0;

namespace {

// Optional hook, null until installed. Its result is stored in LastCardRecord.contractType and
// later released with std::free, so the hook must return malloc'ed text or null and give up
// ownership.
ContractTypeForFpbFunction g_contractTypeForFpb = nullptr;

// The read call carries no file id, so it acts on the file selected just before; nothing may
// select another file in between. `out` must hold `length` bytes. Unused path levels are passed as
// CARD_FID_NONE.
DWORD SelectAndRead(const CardConnection& connection, const char* name, int fid1, int fid2, int fid3, DWORD length,
                    BYTE* out)
{
    DWORD rc = CardSelectPath(connection, Format("selection of %s", name).c_str(), fid1, fid2, fid3);
    if (rc != 0) {
        return rc;
    }
    return CardReadBinary(connection, Format("reading of %s", name).c_str(), 0, length, out);
}

// Write counterpart of SelectAndRead, with separate trace labels for the two steps and an offset,
// so that a single field can be changed without rewriting the file around it.
DWORD SelectAndUpdate(const CardConnection& connection, const char* selectLabel, const char* updateLabel, int fid1,
                      int fid2, int fid3, DWORD offset, DWORD length, const BYTE* data)
{
    DWORD rc = CardSelectPath(connection, selectLabel, fid1, fid2, fid3);
    if (rc != 0) {
        return rc;
    }
    return CardUpdateBinary(connection, updateLabel, offset, length, data);
}

// Prefers the name PC/SC reports for the live card handle over the one stored in the record, and
// falls back to the stored name, or to an empty string, when the status call fails.
std::string ReaderNameOfCard(const ProviderRecord* record)
{
    char names[1024] = {};
    DWORD size = sizeof names;
    if (SCardStatusA(record->connection.cardHandle, names, &size, nullptr, nullptr, nullptr, nullptr) ==
            SCARD_S_SUCCESS &&
        size > 0) {
        names[sizeof names - 1] = '\0';
        // PC/SC may answer with several zero-separated names; building the string from a char
        // pointer stops at the first zero and so keeps the first name.
        return names;
    }
    return record->readerName ? record->readerName : "";
}

} // namespace

void SetContractTypeForFpbFunction(ContractTypeForFpbFunction function)
{
    g_contractTypeForFpb = function;
}

// `uid` must have room for UID_LENGTH + 1 bytes. It is not written when the card access fails.
DWORD ReadCardUid(CardConnection connection, char* uid)
{
    BYTE header[HEADER_READ_LENGTH];
    DWORD rc = SelectAndRead(connection, "Header EF", CardFileIds::ZorvakDf, CardFileIds::UserKeyDf, CardFileIds::HeaderEf,
                             sizeof header, header);
    if (rc != 0) {
        return rc;
    }
    CopyBounded(uid, UID_LENGTH + 1, reinterpret_cast<const char*>(header + HEADER_OFFSET_UID), UID_LENGTH);
    return 0;
}

// `chipId` may be null, in which case the read still takes place and merely tells whether the file
// is readable.
DWORD ReadSystemEf(CardConnection connection, CardChipId* chipId)
{
    BYTE data[SYSTEM_EF_READ_LENGTH];
    DWORD rc = SelectAndRead(connection, "System EF", CardFileIds::ZorvakDf, CardFileIds::SystemEf, CARD_FID_NONE,
                             sizeof data, data);
    if (rc != 0) {
        return rc;
    }
    if (chipId) {
        *chipId = CardChipId{};
        chipId->serialBatch = data[3];
        // The serial number is stored high byte first: bytes 0x12 0x34 give 0x1234, that is 4660.
        chipId->serialNumber = static_cast<WORD>((data[4] << 8) | data[5]);
        chipId->chipA = data[1];
        chipId->chipB = data[9];
        chipId->chipC = data[12];
    }
    return 0;
}

// `fpbRecord` must hold FPB_RECORD_LENGTH bytes. The file is read into a local buffer first, so a
// failed read leaves the caller's bytes as they were.
DWORD ReadFpbEf(CardConnection connection, BYTE* fpbRecord)
{
    if (!IsSupportedCardType(connection.cardType)) {
        // An unsupported card type counts as success here: the first two bytes are cleared, the
        // card is not accessed and the remaining bytes stay as the caller left them.
        fpbRecord[0] = 0;
        fpbRecord[1] = 0;
        return 0;
    }
    BYTE data[FPB_READ_LENGTH];
    DWORD rc = SelectAndRead(connection, "FPB EF", CardFileIds::ZorvakDf, CardFileIds::PublicZoneDf,
                             CardFileIds::FpbEf, sizeof data, data);
    if (rc != 0) {
        return rc;
    }
    std::memcpy(fpbRecord, data, FPB_RECORD_LENGTH);
    return 0;
}

// Takes the key location from the Header EF flags and the key size from the FPB, then reads the
// matching PKeys file. It works on a bare connection and neither uses nor updates a provider
// record.
DWORD ReadCardUserPublicKey(CardConnection connection, CardUserPublicKey* key)
{
    *key = CardUserPublicKey{};
    BYTE header[HEADER_READ_LENGTH];
    DWORD rc = SelectAndRead(connection, "Header EF", CardFileIds::ZorvakDf, CardFileIds::UserKeyDf,
                             CardFileIds::HeaderEf, sizeof header, header);
    if (rc != 0) {
        return rc;
    }
    const BYTE flags = header[HEADER_OFFSET_KEY_FLAGS];
    // A card without a stored user key is no error: 0 is returned and the key stays in the reset
    // state set above, so callers must look at the key lengths as well as the return code.
    if ((flags & HEADER_KEY_STORED) == 0) {
        return 0;
    }
    BYTE fpb[FPB_RECORD_LENGTH];
    rc = ReadFpbEf(connection, fpb);
    if (rc != 0) {
        return rc;
    }
    const bool second = (flags & HEADER_KEY_IN_PKEYS2) != 0;
    rc = CardSelectPath(connection, second ? "selection of PKeys2 EF" : "selection of PKeys1 EF", CardFileIds::ZorvakDf,
                        CardFileIds::UserKeyDf, second ? CardFileIds::PKeys2Ef : CardFileIds::PKeys1Ef);
    if (rc != 0) {
        return rc;
    }
    // The size byte 1 means a modulus of 256 bytes (2048 bits); any other value is taken as 128
    // bytes (1024 bits).
    const DWORD n = fpb[FPB_OFFSET_USER_KEY_SIZE] == 1 ? 256 : 128;
    // File layout: 2 bytes, the modulus, 2 more bytes, then a 3-byte exponent, so n + 7 in all.
    // With n = 256 the modulus is at 2 to 257 and the exponent at 260 to 262 of 263 bytes.
    BYTE data[256 + 7];
    rc = CardReadBinary(connection, "reading of User PK (several APDU)", 0, n + 7, data);
    if (rc != 0) {
        return rc;
    }
    key->modulusLength = n;
    std::memcpy(key->modulus, data + 2, n);
    key->exponentLength = 3;
    std::memcpy(key->exponent, data + n + 4, 3);
    return 0;
}

// Writes the whole record from offset 0, so the caller must pass a complete record read beforehand
// and changed in place, not just the altered field.
DWORD UpdateFpbEf(CardConnection connection, const BYTE* fpbRecord)
{
    return SelectAndUpdate(connection, "selection of FPB EF", "binary updating of FPB EF", CardFileIds::ZorvakDf,
                           CardFileIds::PublicZoneDf, CardFileIds::FpbEf, 0, FPB_RECORD_LENGTH, fpbRecord);
}

// Stores the identifier in the RPB first and then in the FPB. If the second write fails, the RPB
// already holds the new value, and the next full GetPinProtectedData copies it into the FPB,
// because that function takes the RPB as the reference.
DWORD WriteCardIdToCard(CardConnection connection, const char* cardId)
{
    // The bound of 13 is enough to tell a 12-character text from a longer one without scanning
    // further. The exact length matters because 12 bytes are written without a terminator.
    if (!cardId || strnlen(cardId, CARD_ID_LENGTH + 1) != CARD_ID_LENGTH) {
        TraceError("The card identifier to write has not 12 characters");
        return NTE_BAD_DATA;
    }
    const BYTE* bytes = reinterpret_cast<const BYTE*>(cardId);
    DWORD rc = SelectAndUpdate(connection, "selection of RPB EF", "updating in RPB EF", CardFileIds::ZorvakDf,
                               CardFileIds::PublicZoneDf, CardFileIds::RpbEf, RPB_OFFSET_CARD_ID, CARD_ID_LENGTH,
                               bytes);
    if (rc != 0) {
        return rc;
    }
    TraceCritical(Format("Card identifier %s written to the RPB", cardId).c_str());
    rc = SelectAndUpdate(connection, "selection of FPB EF", "updating in FPB EF", CardFileIds::ZorvakDf,
                         CardFileIds::PublicZoneDf, CardFileIds::FpbEf, FPB_OFFSET_CARD_ID, CARD_ID_LENGTH, bytes);
    if (rc != 0) {
        return rc;
    }
    TraceCritical(Format("Card identifier %s written to the FPB", cardId).c_str());
    return 0;
}

// Builds the DER form of the public key, a SEQUENCE of modulus and exponent, in memory and hashes
// it with SHA-1 through the given provider. `exponent3` must point to 3 bytes and `digest20` to
// 20.
DWORD HashRsaPublicKeyDer(const BYTE* modulus, DWORD modulusLength, const BYTE* exponent3, HCRYPTPROV prov,
                          BYTE* digest20)
{
    if (!modulus || !exponent3 || !digest20 || modulusLength == 0 || modulusLength > 4096) {
        return NTE_BAD_DATA;
    }
    std::vector<BYTE> der;
    der.reserve(modulusLength + 14);
    // The content is 4 header bytes and a zero byte, the modulus, and 5 bytes for the exponent,
    // hence + 10; the outer header adds 4 more, hence the + 14 reserved. A 256-byte modulus gives
    // total 266 (0x010A), integer 257 (0x0101) and 270 bytes overall.
    DWORD total = modulusLength + 10;
    DWORD integer = modulusLength + 1;
    // The 0x82 form announces a two-byte length. The final 0x00 belongs to the modulus INTEGER and
    // keeps it positive when the top bit of the modulus is set.
    der.insert(der.end(), {0x30, 0x82, static_cast<BYTE>(total >> 8), static_cast<BYTE>(total & 0xFF), 0x02, 0x82,
                           static_cast<BYTE>(integer >> 8), static_cast<BYTE>(integer & 0xFF), 0x00});
    der.insert(der.end(), modulus, modulus + modulusLength);
    der.insert(der.end(), {0x02, 0x03, exponent3[0], exponent3[1], exponent3[2]});

    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)) {
        DWORD rc = GetLastError();
        TraceFailedCall("CryptCreateHash", rc);
        return rc;
    }
    DWORD rc = 0;
    if (!CryptHashData(hash, der.data(), static_cast<DWORD>(der.size()), 0)) {
        rc = GetLastError();
        TraceFailedCall("CryptHashData", rc);
    } else {
        DWORD size = 20;
        if (!CryptGetHashParam(hash, HP_HASHVAL, digest20, &size, 0)) {
            rc = GetLastError();
            TraceFailedCall("CryptGetHashParam", rc);
        }
    }
    // Reached after failed hashing calls too, so the hash object is released on each path once it
    // has been created.
    CryptDestroyHash(hash);
    return rc;
}

// Needs a connected card on which the PIN has been verified. Fields of sPinProt are overwritten as
// the files are read, so after an error they may mix old and new data; cardDataLoaded tells
// whether they form a complete set.
DWORD GetPinProtectedData(DWORD keySpec, ProviderRecord* record, DWORD requestKind)
{
    if (!record) {
        return NTE_FAIL;
    }
    const CardConnection connection = record->connection;
    if (!IsSupportedCardType(connection.cardType)) {
        TraceError("Unexpected card type detected in GetPinProtectedData");
        return static_cast<DWORD>(E_NOTIMPL);
    }

    // The chip identity is read on each call, even when the data are held already, since it is
    // what reveals that the card was exchanged.
    CardChipId chip{};
    DWORD rc = ReadSystemEf(connection, &chip);
    if (rc != 0) {
        return rc;
    }
    // Held data are reused when both the chip and the key specification match; a call with the
    // other keySpec reads everything again.
    if (record->cardDataLoaded && SameCard(chip, record->cardChipId) && record->cardDataKeySpec == keySpec) {
        return 0;
    }
    // Cleared before the first overwrite and set again at the very end, so that any early return
    // below forces a full read next time.
    record->cardDataLoaded = 0;
    record->cardChipId = chip;
    PinProtData& data = record->sPinProt;

    BYTE rpb[RPB_READ_LENGTH];
    rc = SelectAndRead(connection, "RPB EF", CardFileIds::ZorvakDf, CardFileIds::PublicZoneDf, CardFileIds::RpbEf,
                       sizeof rpb, rpb);
    if (rc != 0) {
        return rc;
    }
    CopyBounded(data.cardIdText, sizeof data.cardIdText, reinterpret_cast<const char*>(rpb + RPB_OFFSET_CARD_ID),
                CARD_ID_LENGTH);
    std::memcpy(data.cardStatus, rpb + RPB_OFFSET_STATUS, 3);
    data.cardStatus[3] = '\0';

    // A request for the card data alone is served whatever the status is; other request kinds need
    // the status text "999".
    if (requestKind != CARD_DATA_REQUEST_CARD_DATA && std::memcmp(data.cardStatus, "999", 3) != 0) {
        // Per its contract this also sets the record's extended error code (-202 here, -203 for
        // the wrong-user cases below), even when the page itself is suppressed.
        ShowErrorHelp(ERRKEY_INACTIVE_CARD, &connection, nullptr, record);
        ErrorPageShown = 1;
        TraceError("The smart card status is not 999");
        return NTE_BAD_KEY_STATE;
    }
    const char* container = record->containerName ? record->containerName : "";
    std::size_t containerLength = std::strlen(container);
    // A 12-character container name is taken as a card identifier and must equal the one in the
    // RPB. Names of other lengths, including an empty one, skip this test.
    if (containerLength == CARD_ID_LENGTH && std::strcmp(container, data.cardIdText) != 0) {
        ShowErrorHelp(ERRKEY_WRONG_USER, &connection, nullptr, record);
        ErrorPageShown = 1;
        TraceError(Format("The card id in the card is %s while the currently opened container is %s",
                          data.cardIdText, container)
                       .c_str());
        return NTE_BAD_KEYSET;
    }

    BYTE header[HEADER_READ_LENGTH];
    rc = SelectAndRead(connection, "Header EF", CardFileIds::ZorvakDf, CardFileIds::UserKeyDf, CardFileIds::HeaderEf,
                       sizeof header, header);
    if (rc != 0) {
        return rc;
    }
    CopyBounded(data.uidText, sizeof data.uidText, reinterpret_cast<const char*>(header + HEADER_OFFSET_UID),
                UID_LENGTH);
    CopyBounded(data.userName, sizeof data.userName, reinterpret_cast<const char*>(header + HEADER_OFFSET_USER_NAME),
                24);
    // Longer names may carry further text after the UID, so just their first UID_LENGTH characters
    // are compared.
    if (containerLength >= UID_LENGTH && std::strncmp(container, data.uidText, UID_LENGTH) != 0) {
        ShowErrorHelp(ERRKEY_WRONG_USER, &connection, nullptr, record);
        ErrorPageShown = 1;
        TraceError(Format("The UID in the card is %s while the currently opened container is %s", data.uidText,
                          container)
                       .c_str());
        return NTE_BAD_KEYSET;
    }

    BYTE fpb[FPB_RECORD_LENGTH];
    rc = ReadFpbEf(connection, fpb);
    if (rc != 0) {
        return rc;
    }

    BYTE flags = header[HEADER_OFFSET_KEY_FLAGS];
    DWORD keyIndex = 0;
    if (flags & HEADER_KEY_STORED) {
        // Index 0 stands for PKeys1 and 1 for PKeys2. It also picks the matching version and date
        // entries in the RPB below, and stays 0 when no key is stored.
        keyIndex = (flags & HEADER_KEY_IN_PKEYS2) ? 1 : 0;
        const char* fileName = keyIndex ? "PKeys2" : "PKeys1";
        rc = CardSelectPath(connection, Format("selection of %s EF", fileName).c_str(), CardFileIds::ZorvakDf,
                            CardFileIds::UserKeyDf, keyIndex ? CardFileIds::PKeys2Ef : CardFileIds::PKeys1Ef);
        if (rc != 0) {
            return rc;
        }
        DWORD n = fpb[FPB_OFFSET_USER_KEY_SIZE] == 1 ? 256 : 128;
        // Same layout and size rule as in ReadCardUserPublicKey; a change to one has to be made in
        // the other.
        BYTE key[256 + 7];
        rc = CardReadBinary(connection, "reading of User PK (several APDU)", 0, n + 7, key);
        if (rc != 0) {
            TraceError("Reading User public key error");
            return rc;
        }
        data.userPublicKey = CardUserPublicKey{};
        data.userPublicKey.modulusLength = n;
        std::memcpy(data.userPublicKey.modulus, key + 2, n);
        data.userPublicKey.exponentLength = 3;
        std::memcpy(data.userPublicKey.exponent, key + n + 4, 3);
        data.userKeyAbsent = 0;
    } else {
        data.userKeyAbsent = 1;
    }
    data.userKeyIndex = keyIndex;
    // The RPB holds one 2-byte version and one 4-byte date per key slot, side by side; slot 1
    // therefore starts 2 and 4 bytes further on.
    std::memcpy(data.keyGeneratorVersion, rpb + RPB_OFFSET_GENERATOR_VERSION + 2 * keyIndex, 2);
    const BYTE* date = rpb + RPB_OFFSET_CREATION_DATE + 4 * keyIndex;
    // The date is stored low byte first: bytes 78 56 34 12 give 0x12345678. Assembling it by
    // shifts keeps the result independent of alignment and of the host's byte order.
    data.keyCreationDate = static_cast<DWORD>(date[0]) | (static_cast<DWORD>(date[1]) << 8) |
                           (static_cast<DWORD>(date[2]) << 16) | (static_cast<DWORD>(date[3]) << 24);

    BYTE caHeader[HEADER_READ_LENGTH];
    rc = SelectAndRead(connection, "CA Header EF", CardFileIds::ZorvakDf, CardFileIds::CaDf, CardFileIds::CaHeaderEf,
                       sizeof caHeader, caHeader);
    if (rc != 0) {
        return rc;
    }
    CopyBounded(data.caName, sizeof data.caName, reinterpret_cast<const char*>(caHeader + CA_HEADER_OFFSET_NAME), 24);
    // CA keys are twice the size of user keys: 512 bytes when the size byte is 1, otherwise 256.
    DWORD m = fpb[FPB_OFFSET_CA_KEY_SIZE] == 1 ? 512 : 256;
    rc = CardSelectPath(connection, "selection of CA PKeys1 EF", CardFileIds::ZorvakDf, CardFileIds::CaDf,
                        CardFileIds::CaPKeys1Ef);
    if (rc != 0) {
        return rc;
    }
    // Unlike the user key files, this one starts directly with the modulus and the 3-byte exponent
    // follows at once, so m + 3 bytes are read.
    BYTE caKey[512 + 3];
    rc = CardReadBinary(connection, "reading of CA PKeys1 EF (several APDU)", 0, m + 3, caKey);
    if (rc != 0) {
        TraceError("Reading CA public key error");
        return rc;
    }
    data.caModulusLength = m;
    // Clearing the whole array first keeps the tail of an earlier 512-byte modulus from staying
    // behind a 256-byte one.
    std::memset(data.abCaMod, 0, sizeof data.abCaMod);
    std::memcpy(data.abCaMod, caKey, m);
    data.caExponentLength = 3;
    std::memset(data.abCaPubExp, 0, sizeof data.abCaPubExp);
    std::memcpy(data.abCaPubExp, caKey + m, 3);

    bool hashRepaired = false;
    bool cardIdRepaired = false;
    BYTE digest[20];
    // The hash is recomputed from the key just read from the card and serves as the reference for
    // the copy kept in the FPB.
    rc = HashRsaPublicKeyDer(data.abCaMod, m, data.abCaPubExp, record->subProvider, digest);
    if (rc != 0) {
        return rc;
    }
    if (std::memcmp(digest, fpb + FPB_OFFSET_CA_HASH, 20) != 0) {
        TraceCritical("The CA Pk hash in the FPB EF of the card is not the one of the CA Pk in the PIN protected area");
        TraceHexDump("sNotPinProtData.abCaPkHash", fpb + FPB_OFFSET_CA_HASH, 20);
        TraceHexDump("abDigest", digest, 20);
        TraceHexDump("psCryptProv->sPinProt.abCaMod", data.abCaMod, static_cast<int>(m));
        TraceHexDump("psCryptProv->sPinProt.abCaPubExp", data.abCaPubExp, 3);
        // Changes the local copy; the card is written once further down, so that both possible
        // repairs share a single update.
        std::memcpy(fpb + FPB_OFFSET_CA_HASH, digest, 20);
        hashRepaired = true;
    }
    char fpbCardId[13];
    // The field is 13 bytes: 12 characters and a terminating zero.
    CopyBounded(fpbCardId, sizeof fpbCardId, reinterpret_cast<const char*>(fpb + FPB_OFFSET_CARD_ID), 13);
    if (std::strcmp(fpbCardId, data.cardIdText) != 0) {
        TraceCritical(fpbCardId[0] == '\0' ? "The card id is missing in the FPB EF of the card"
                                            : "The card id in the FPB EF of the card differs from the one in the RPB");
        // The whole field is cleared before the copy, so that no characters of the old identifier
        // remain and the terminator is present.
        std::memset(fpb + FPB_OFFSET_CARD_ID, 0, 13);
        std::memcpy(fpb + FPB_OFFSET_CARD_ID, data.cardIdText, std::strlen(data.cardIdText));
        cardIdRepaired = true;
    } else if (fpbCardId[0] == '\0') {
        // With both copies empty there is nothing to copy from. WriteCardIdToCard can fill both
        // files once the identifier is known from elsewhere.
        TraceCritical("The card id is missing in the FPB EF but also in the RPB EF; repair will only be possible "
                      "after the certificate will have been retrieved");
    }
    if (hashRepaired || cardIdRepaired) {
        rc = UpdateFpbEf(connection, fpb);
        if (rc != 0) {
            TraceError("The FPB EF of the card could not be updated");
            // A failed repair fails the whole call and leaves the data marked as not loaded,
            // although the reads themselves succeeded.
            return rc;
        }
        if (hashRepaired) {
            TraceCritical("The CA Pk hash has been corrected in the FPB");
        }
        if (cardIdRepaired) {
            TraceCritical("The card id has been corrected in the FPB");
        }
    }
    // Taken after the repair, so the record holds the FPB as it now stands on the card.
    std::memcpy(data.fpbRecord, fpb, FPB_RECORD_LENGTH);

    std::string reader = ReaderNameOfCard(record);
    LastCardRecord.known = true;
    CopyBounded(LastCardRecord.readerName, sizeof LastCardRecord.readerName, reader.c_str(), reader.size());
    LastCardRecord.chipId = chip;
    // The previous text is owned by LastCardRecord and has to be released before the pointer is
    // replaced; std::free accepts the initial null.
    std::free(LastCardRecord.contractType);
    LastCardRecord.contractType = g_contractTypeForFpb ? g_contractTypeForFpb(fpb) : nullptr;

    // The copy is allocated before the old name is freed, so a memory shortage leaves
    // record->cardDataReader valid and cardDataLoaded at 0.
    char* readerCopy = static_cast<char*>(std::malloc(reader.size() + 1));
    if (!readerCopy) {
        return TraceOutOfMemory();
    }
    std::memcpy(readerCopy, reader.c_str(), reader.size() + 1);
    std::free(record->cardDataReader);
    record->cardDataReader = readerCopy;
    record->cardDataKeySpec = keySpec;
    record->cardDataLoaded = 1;
    return 0;
}

// Three steps in fixed order after the directory selection: load the security environment, set the
// key reference, then send the block. Padding is left to the caller: `input` and `output` are full
// blocks of `blockLength` bytes.
DWORD CardPrivateKeyOperation(CardConnection connection, DWORD keySpec, DWORD keyIndex, const BYTE* input,
                              BYTE* output, DWORD blockLength)
{
    if (!input || !output || (blockLength != 128 && blockLength != 256)) {
        TraceError("Unexpected block length for the private key exponentiation");
        return NTE_BAD_LEN;
    }
    // keySpec changes just the trace label here; the same directory is selected either way and the
    // key itself is chosen by keyIndex further down.
    DWORD rc = CardSelectPath(connection, keySpec == AT_SIGNATURE ? "selection of UserKey0 DF" : "selection of UserKey1 DF",
                              CardFileIds::ZorvakDf, CardFileIds::UserKeyDf, CARD_FID_NONE);
    if (rc != 0) {
        return rc;
    }
    BYTE response[258 + 2];
    DWORD size = sizeof response;
    rc = CardTransmit(connection, "CSE loading", INS_MANAGE_SECURITY_ENVIRONMENT, 0xF3, 0x01, false, 0, nullptr, false,
                      0, response, &size);
    if (rc != 0) {
        return rc;
    }
    // The size is both input (room in the buffer) and output (bytes received), so it has to be
    // reset before each transmission.
    size = sizeof response;
    // The two card families expect different templates and a different P1. In both, the third byte
    // carries the key reference: 0x05 or 0x06 here, 0x30 or 0x31 below, for key index 0 or 1.
    if (connection.cardType == CARD_TYPE_CARDOS_V53) {
        const BYTE crt[9] = {0x84, 0x01, static_cast<BYTE>(keyIndex == 1 ? 0x06 : 0x05), 0x95, 0x01, 0x40, 0x80, 0x01,
                             0x08};
        rc = CardTransmit(connection, "Setting of the CON component", INS_MANAGE_SECURITY_ENVIRONMENT, 0x41, 0xB8,
                          true, sizeof crt, crt, false, 0, response, &size);
    } else {
        const BYTE crt[3] = {0x83, 0x01, static_cast<BYTE>(keyIndex == 1 ? 0x31 : 0x30)};
        rc = CardTransmit(connection, "Setting of the CON component", INS_MANAGE_SECURITY_ENVIRONMENT, 0xF1, 0xB8,
                          true, sizeof crt, crt, false, 0, response, &size);
    }
    if (rc != 0) {
        return rc;
    }
    BYTE data[257];
    // The block is sent with a leading zero byte, which makes 257 bytes for a 256-byte block and
    // explains the buffer size.
    data[0] = 0x00;
    std::memcpy(data + 1, input, blockLength);
    size = sizeof response;
    rc = CardTransmit(connection, "Private key exponentiation", INS_PERFORM_SECURITY_OPERATION, 0x80, 0x86, true,
                      blockLength + 1, data, true, blockLength, response, &size);
    // The input may be sensitive, so the copy is wiped right after sending, before the result is
    // even looked at; the response buffer is wiped on each exit after this point.
    zorvak::card::SecureZero(data, sizeof data);
    if (rc != 0) {
        zorvak::card::SecureZero(response, sizeof response);
        return rc;
    }
    // The received size includes the two status bytes. Should it be below 2, the unsigned
    // subtraction wraps to a huge value, which the next test refuses.
    DWORD resultLength = size - 2;
    if (resultLength > blockLength) {
        TraceError("The private key exponentiation answered more bytes than the block length");
        zorvak::card::SecureZero(response, sizeof response);
        return NTE_BAD_DATA;
    }
    // The result is a big-endian number, so a short answer is right-aligned behind zeros: 127
    // bytes received for a 128-byte block give one leading zero.
    std::memset(output, 0, blockLength - resultLength);
    std::memcpy(output + (blockLength - resultLength), response, resultLength);
    zorvak::card::SecureZero(response, sizeof response);
    return 0;
}

// Does not check cardDataLoaded, so the caller should have had a successful GetPinProtectedData on
// this record. `out` is zeroed first, so a null record yields an all-zero result and shorter
// values are followed by zeros.
void FillCardDataRecord(const ProviderRecord* record, CardDataRecord* out)
{
    if (!out) {
        return;
    }
    std::memset(out, 0, sizeof *out);
    if (!record) {
        return;
    }
    const PinProtData& data = record->sPinProt;
    std::memcpy(out->fpbHead, data.fpbRecord, sizeof out->fpbHead);
    CopyBounded(out->cardId, sizeof out->cardId, data.cardIdText, sizeof data.cardIdText);
    CopyBounded(out->uid, sizeof out->uid, data.uidText, sizeof data.uidText);
    CopyBounded(out->userName, sizeof out->userName, data.userName, sizeof data.userName);
    CopyBounded(out->caName, sizeof out->caName, data.caName, sizeof data.caName);
    // The stored lengths are capped at the size of the output arrays before copying, and the
    // capped length is what gets reported.
    DWORD userModulus = data.userPublicKey.modulusLength <= 256 ? data.userPublicKey.modulusLength : 256;
    std::memcpy(out->userModulus, data.userPublicKey.modulus, userModulus);
    out->userModulusLength = userModulus;
    DWORD userExponent = data.userPublicKey.exponentLength <= 256 ? data.userPublicKey.exponentLength : 256;
    std::memcpy(out->userExponent, data.userPublicKey.exponent, userExponent);
    out->userExponentLength = userExponent;
    DWORD caModulus = data.caModulusLength <= 512 ? data.caModulusLength : 512;
    std::memcpy(out->caModulus, data.abCaMod, caModulus);
    out->caModulusLength = caModulus;
    DWORD caExponent = data.caExponentLength <= 512 ? data.caExponentLength : 512;
    std::memcpy(out->caExponent, data.abCaPubExp, caExponent);
    out->caExponentLength = caExponent;
    out->keyCreationDate = data.keyCreationDate;
    std::memcpy(out->keyGeneratorVersion, data.keyGeneratorVersion, 2);
    std::memcpy(out->cardStatus, data.cardStatus, 3);
    out->serialBatch = record->cardChipId.serialBatch;
    out->serialNumber = record->cardChipId.serialNumber;
    out->chipBytes[0] = record->cardChipId.chipA;
    out->chipBytes[1] = record->cardChipId.chipB;
    out->chipBytes[2] = record->cardChipId.chipC;
    out->fpbUserKeySize = data.fpbRecord[FPB_OFFSET_USER_KEY_SIZE];
    out->fpbCaKeySize = data.fpbRecord[FPB_OFFSET_CA_KEY_SIZE];
    CopyBounded(out->chipOsName, sizeof out->chipOsName, ChipOsNameOfCardType(record->connection.cardType), 64);
}
