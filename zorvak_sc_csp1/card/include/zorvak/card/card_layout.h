// The maker's cards: card types and their ATRs, the files on the card and their layout, the
// command set, APDU building and the exchange over PC/SC.
#pragma once

#include <cstddef>

#include "win/types.h"
#include "win/winscard.h"

// ---- card types ---------------------------------------------------------------------------------
/// Card type kept in the CardConnection (32-bit signed).
using CardType = win::LONG;

inline constexpr CardType CARD_TYPE_CARDOS_M4 = 12;  // "Zorvak SSC CardOS" (and "Zorvak SAMOS")
inline constexpr CardType CARD_TYPE_CARDOS_68K = 14; // "Zorvak SSC CardOS 68K", CardOS V4.4
inline constexpr CardType CARD_TYPE_CARDOS_V53 = 15; // "Zorvak CardOS V5.3"
inline constexpr CardType CARD_TYPE_OTHER_31 = 31;   // accepted, never produced here

/// True for the card types the PIN and card-data operations accept (12, 14, 15, 31).
bool IsSupportedCardType(CardType type);

// Registered card names.
inline constexpr const char* CARD_NAME_SAMOS = "Zorvak SAMOS";
inline constexpr const char* CARD_NAME_CARDOS = "Zorvak SSC CardOS";
inline constexpr const char* CARD_NAME_CARDOS_68K = "Zorvak SSC CardOS 68K";
inline constexpr const char* CARD_NAME_CARDOS_V53 = "Zorvak CardOS V5.3";
inline constexpr const char* CARD_NAME_ZURE_V3 = "Zorvak SSC ZurereziVO V3";
inline constexpr const char* CARD_NAME_ZURE_V3R = "Zorvak SSC ZurereziVO V3R";

// ATRs of the registered card types (each with a mask of FF bytes of the same length).
inline constexpr win::BYTE ATR_CARDOS_M4[12] = {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C};
inline constexpr win::BYTE ATR_CARDOS_68K[12] = {0x3B, 0xD2, 0x18, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x0D, 0x51};
inline constexpr win::BYTE ATR_CARDOS_V53[19] = {0x3B, 0xDA, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x03,
                                                 0x5A, 0x4F, 0x52, 0x56, 0x41, 0x4B, 0x30, 0x31, 0x04};
inline constexpr win::BYTE ATR_SAMOS[9] = {0x3B, 0xB0, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73, 0xF2};

/// Card name of an ATR (exact match with one of the registered ATRs), or nullptr.
const char* CardNameFromAtr(const win::BYTE* atr, win::DWORD atrLength);
/// 14 for "Zorvak SSC CardOS 68K", 15 for "Zorvak CardOS V5.3", 12 for any other name or none.
CardType CardTypeFromCardName(const char* cardName);
/// True when the ATR begins with one of the ATRs of the old 512-bit cards (compared over the
/// shorter of the two lengths).
bool IsZorvak512BitAtr(const win::BYTE* atr, win::DWORD atrLength);
/// The chip OS name reported for a card type ("CardOS M4", "CardOS V4.4", "CardOS V5.3"), or "".
const char* ChipOsNameOfCardType(CardType type);

// ---- chip identity ------------------------------------------------------------------------------
/// The card's chip identity from the System EF (8 bytes). Two cards are the same card when batch
/// number and serial number agree.
struct CardChipId {
    win::BYTE serialBatch;
    win::BYTE zero;
    win::WORD serialNumber; // little-endian as kept
    win::BYTE chipA;
    win::BYTE chipB;
    win::BYTE chipC;
    win::BYTE reserved;
};
static_assert(sizeof(CardChipId) == 8);

inline bool SameCard(const CardChipId& a, const CardChipId& b)
{
    return a.serialBatch == b.serialBatch && a.serialNumber == b.serialNumber;
}

// ---- connection ---------------------------------------------------------------------------------
/// One connected card; passed and copied by value.
struct CardConnection {
    win::SCARDHANDLE cardHandle;
    CardType cardType;
    win::DWORD activeProtocol; // SCARD_PROTOCOL_T0 (1) or SCARD_PROTOCOL_T1 (2)
    win::DWORD maxReadLength;  // always CARD_MAX_READ_LENGTH
    win::BYTE reserved[20];    // zeroed at connection, carried along unread
};

inline constexpr win::DWORD CARD_MAX_READ_LENGTH = 252;

// ---- files --------------------------------------------------------------------------------------
namespace CardFileIds {
inline constexpr int ZorvakDf = 0x0FFF;
inline constexpr int UserKeyDf = 0x1100; // "UserKey0" and "UserKey1" alike
inline constexpr int CaDf = 0x1200;
inline constexpr int PublicZoneDf = 0x1300;
inline constexpr int HeaderEf = 0x1000;   // in UserKey DF
inline constexpr int PKeys1Ef = 0x1011;   // in UserKey DF
inline constexpr int PKeys2Ef = 0x1012;   // in UserKey DF
inline constexpr int CaHeaderEf = 0x1000; // in CA DF
inline constexpr int CaPKeys1Ef = 0x1011; // in CA DF
inline constexpr int FpbEf = 0x0012;      // in public zone DF
inline constexpr int RpbEf = 0x0013;      // in public zone DF
inline constexpr int SystemEf = 0x0015;   // in the maker's DF
} // namespace CardFileIds

/// "No file identifier" for BuildCardPath.
inline constexpr int CARD_FID_NONE = -1;

// Read lengths and offsets.
inline constexpr win::DWORD RPB_READ_LENGTH = 112;
inline constexpr win::DWORD RPB_OFFSET_STATUS = 0;
inline constexpr win::DWORD RPB_OFFSET_GENERATOR_VERSION = 6; // + 2k
inline constexpr win::DWORD RPB_OFFSET_CREATION_DATE = 10;    // + 4k
inline constexpr win::DWORD RPB_OFFSET_CARD_ID = 50;
inline constexpr win::DWORD FPB_READ_LENGTH = 112;
inline constexpr win::DWORD FPB_RECORD_LENGTH = 37;
inline constexpr win::DWORD FPB_OFFSET_CA_HASH = 2;
inline constexpr win::DWORD FPB_OFFSET_CARD_ID = 22;
inline constexpr win::DWORD FPB_OFFSET_USER_KEY_SIZE = 35;
inline constexpr win::DWORD FPB_OFFSET_CA_KEY_SIZE = 36;
inline constexpr win::DWORD HEADER_READ_LENGTH = 48;
inline constexpr win::DWORD HEADER_OFFSET_UID = 0;
inline constexpr win::DWORD HEADER_OFFSET_USER_NAME = 21;
inline constexpr win::DWORD HEADER_OFFSET_KEY_FLAGS = 46;
inline constexpr win::BYTE HEADER_KEY_STORED = 2;
inline constexpr win::BYTE HEADER_KEY_IN_PKEYS2 = 4;
inline constexpr win::DWORD CA_HEADER_OFFSET_NAME = 21;
inline constexpr win::DWORD SYSTEM_EF_READ_LENGTH = 18;
inline constexpr win::DWORD CARD_ID_LENGTH = 12;
inline constexpr win::DWORD UID_LENGTH = 13;

// ---- commands -----------------------------------------------------------------------------------
inline constexpr win::BYTE INS_SELECT = 0xA4;
inline constexpr win::BYTE INS_READ_BINARY = 0xB0;
inline constexpr win::BYTE INS_UPDATE_BINARY = 0xD6;
inline constexpr win::BYTE INS_VERIFY = 0x20;
inline constexpr win::BYTE INS_CHANGE_REFERENCE_DATA = 0x24;
inline constexpr win::BYTE INS_MANAGE_SECURITY_ENVIRONMENT = 0x22;
inline constexpr win::BYTE INS_PERFORM_SECURITY_OPERATION = 0x2A;
inline constexpr win::BYTE INS_GET_RESPONSE = 0xC0;

/// Writes the present file identifiers (CARD_FID_NONE = absent), two bytes each, high byte
/// first; returns the length (0, 2, 4 or 6). `path` holds 6 bytes.
win::DWORD BuildCardPath(int fid1, int fid2, int fid3, win::BYTE* path);

/// CLA INS P1 P2 [Lc data] [Le]; Le 256 is written as 00. Returns the command length.
win::DWORD BuildShortApdu(win::BYTE cla, win::BYTE ins, win::BYTE p1, win::BYTE p2, bool hasData,
                          win::DWORD dataLength, const win::BYTE* data, bool hasLe, win::DWORD le, win::BYTE* out);
/// ISO/IEC 7816-4 extended form: CLA INS P1 P2 [00 Lc(2) data] [(00) Le(2)]; Le 65536 is 00 00.
win::DWORD BuildExtendedApdu(win::BYTE cla, win::BYTE ins, win::BYTE p1, win::BYTE p2, bool hasData,
                             win::DWORD dataLength, const win::BYTE* data, bool hasLe, win::DWORD le,
                             win::BYTE* out);

/// True only for a response of 2 bytes or more ending in 90 00. The status word (0 for a
/// response shorter than 2 bytes) goes to `statusWord` when given.
bool CheckStatusWord(const win::BYTE* response, win::DWORD length, win::WORD* statusWord);

/// Sends one command and judges the answer (see the card access notes in card_layout.cpp).
/// `responseSize`: in, the buffer's size; out, the bytes received (data and status word).
/// Returns 0, a smart-card error, NTE_FAIL, NTE_SYS_ERR or NTE_BAD_DATA (card refusal: the status
/// word is in the last two bytes of the buffer).
win::DWORD CardTransmit(CardConnection connection, const char* label, win::BYTE ins, win::BYTE p1, win::BYTE p2,
                        bool hasData, win::DWORD dataLength, const win::BYTE* data, bool hasLe, win::DWORD le,
                        win::BYTE* response, win::DWORD* responseSize);
/// The same with data length and Le of one byte each (Le 0 asks 256 bytes).
win::DWORD CardTransmitShort(CardConnection connection, const char* label, win::BYTE ins, win::BYTE p1,
                             win::BYTE p2, bool hasData, win::BYTE dataLength, const win::BYTE* data, bool hasLe,
                             win::BYTE le, win::BYTE* response, win::DWORD* responseSize);
/// Sends GET RESPONSE (Le = expected, 1 to 256) and requires exactly `expected` bytes and a
/// status word. The answer goes to `buffer` (`bufferSize` must hold expected + 2 bytes); the
/// bytes received to `received`.
win::DWORD CardGetResponse(win::SCARDHANDLE card, const char* label, win::LPCSCARD_IO_REQUEST pci,
                           win::DWORD expected, win::BYTE* buffer, win::DWORD bufferSize, win::DWORD* received);

/// " E Bad card response on %s; SW bytes are 0x%02X %02X" at every level.
void TraceBadCardResponse(const char* label, win::WORD statusWord);
/// The same as a " T " line from level 1.
void TraceBadCardResponseInfo(const char* label, win::WORD statusWord);

/// SELECT by path of up to three file identifiers (P2 00; on T=0 the control information is
/// fetched and dropped).
win::DWORD CardSelectPath(CardConnection connection, const char* label, int fid1, int fid2, int fid3);
/// READ BINARY of exactly `length` bytes from `offset`, in pieces of at most the connection's
/// maximum read length. A shorter file is a failure (NTE_BAD_DATA).
win::DWORD CardReadBinary(CardConnection connection, const char* label, win::DWORD offset, win::DWORD length,
                          win::BYTE* out);
/// UPDATE BINARY of `length` bytes (at most 255) at `offset`.
win::DWORD CardUpdateBinary(CardConnection connection, const char* label, win::DWORD offset, win::DWORD length,
                            const win::BYTE* data);
