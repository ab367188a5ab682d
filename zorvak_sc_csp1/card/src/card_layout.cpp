// Card types, APDU building and the command exchange.
//
// CardTransmit:
//  - the extended form is used when the data length is 256 or more or Le is more than 256;
//  - T=0 (1) and T=1 (2) are the only protocols; anything else is a corrupted connection;
//  - a two-byte answer 61 xx on T=0 is followed by GET RESPONSE with Le = xx (00: 256 bytes),
//    whose answer replaces the response when it fits the caller's buffer;
//  - a two-byte answer 6C xx to READ BINARY is asked again once with Le = xx; a second 6C xx
//    is a refusal like any other status word;
//  - 90 00 is success; anything else is traced and gives NTE_BAD_DATA with the status word in
//    the last two bytes of the caller's buffer.
#include "zorvak/card/card_layout.h"

#include <cstring>
#include <vector>

#include "card_internal.h"
#include "win/errors.h"
#include "zorvak/trace.h"

using namespace win;
using zorvak::card::Format;

namespace {

// These two differ only in their last byte. They serve only the prefix test of IsZorvak512BitAtr;
// CardNameFromAtr doesn't know them.
constexpr BYTE kOld512Atr1[9] = {0x3B, 0xBF, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73, 0xC9};
constexpr BYTE kOld512Atr2[9] = {0x3B, 0xBF, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73, 0xFD};

// The lengths are compared first, so memcmp never reads past the shorter array.
bool SameAtr(const BYTE* atr, DWORD length, const BYTE* reference, DWORD referenceLength)
{
    return length == referenceLength && std::memcmp(atr, reference, length) == 0;
}

// Only as many bytes as the shorter of the two arrays are compared, so extra bytes at the end of
// either are ignored. A card ATR of 12 bytes matches when its first 9 equal a 9-byte reference,
// and an ATR cut to 3 bytes matches when those 3 agree. An empty ATR never matches.
bool StartsWithAtr(const BYTE* atr, DWORD length, const BYTE* reference, DWORD referenceLength)
{
    DWORD n = length < referenceLength ? length : referenceLength;
    return n > 0 && std::memcmp(atr, reference, n) == 0;
}

// Only the exact values for T=0 and T=1 have a header. Zero, or a mask with both bits set, gives
// nullptr, which Transmit turns into NTE_FAIL before anything is sent.
LPCSCARD_IO_REQUEST PciOf(DWORD protocol)
{
    if (protocol == SCARD_PROTOCOL_T0) {
        return SCARD_PCI_T0;
    }
    if (protocol == SCARD_PROTOCOL_T1) {
        return SCARD_PCI_T1;
    }
    return nullptr;
}

// Does the work of CardTransmit and CardTransmitShort. On entry *responseSize is the capacity of
// response; it is overwritten only once a final answer is in, so after an earlier error return it
// still holds the capacity. The retried flag is true only in the call this function makes to
// itself, which limits the 6C repetition to one.
DWORD Transmit(const CardConnection& connection, const char* label, BYTE ins, BYTE p1, BYTE p2, bool hasData,
               DWORD dataLength, const BYTE* data, bool hasLe, DWORD le, BYTE* response, DWORD* responseSize,
               bool retried)
{
    // 0xFFFF is the largest length that the two Lc bytes of the extended form can carry, and
    // 0x10000 the largest Le, written there as 00 00. Data may be null only when no bytes are
    // announced.
    if (!response || !responseSize || (hasData && dataLength > 0 && !data) || dataLength > 0xFFFF ||
        le > 0x10000) {
        TraceError("Invalid arguments given to CardTransmit");
        return NTE_FAIL;
    }
    const char* name = label ? label : "";
    // Room for the larger form: 4 header bytes, 3 for an extended Lc, the data, and up to 3 for
    // Le. The short form needs less, and commandLength tells how much is really sent.
    std::vector<BYTE> command(4 + 3 + dataLength + 3);
    DWORD commandLength;
    // A short Lc is one byte and ends at 255, while a short Le can still say 256 as 00. So 255
    // data bytes with Le 256 stay short, and 256 data bytes or Le 257 need the extended form.
    if (dataLength >= 256 || le > 256) {
        commandLength = BuildExtendedApdu(0x00, ins, p1, p2, hasData, dataLength, data, hasLe, le, command.data());
    } else {
        commandLength = BuildShortApdu(0x00, ins, p1, p2, hasData, dataLength, data, hasLe, le, command.data());
    }

    LPCSCARD_IO_REQUEST pci = PciOf(connection.activeProtocol);
    if (!pci) {
        TraceError("The protocol obtained at connection time is corrupted");
        return NTE_FAIL;
    }

    // SCardTransmit overwrites received with the count it got, so the capacity is kept apart for
    // the size checks below.
    DWORD capacity = *responseSize;
    DWORD received = capacity;
    LONG rc = SCardTransmit(connection.cardHandle, pci, command.data(), commandLength, nullptr, response, &received);
    zorvak::card::SecureZero(command.data(), command.size()); // may hold a PIN block
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCall(Format("SCardTransmit (%s)", name).c_str(), static_cast<DWORD>(rc));
        return static_cast<DWORD>(rc);
    }

    // Two bytes are a bare status word without data, the only shape in which 61 xx and 6C xx are
    // acted on.
    if (received == 2) {
        BYTE sw1 = response[0];
        BYTE sw2 = response[1];
        if (sw1 == 0x61 && connection.activeProtocol == SCARD_PROTOCOL_T0) {
            DWORD expected = sw2 == 0 ? 256 : sw2;
            // Holds the largest answer, 256 data bytes and the status word, so CardGetResponse has
            // room for any xx. The caller's buffer is compared only afterwards, with the real
            // count.
            BYTE answer[258];
            DWORD got = 0;
            DWORD result = CardGetResponse(connection.cardHandle, name, pci, expected, answer, sizeof answer, &got);
            if (result != 0) {
                return result;
            }
            if (got > capacity) {
                TraceError(Format("%d bytes received from Get Response do not fit into %d bytes (%s)",
                                  static_cast<int>(got), static_cast<int>(capacity), name)
                               .c_str());
                return static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER);
            }
            // The copied answer ends with its own status word, so the check at the end judges GET
            // RESPONSE and no longer the 61 xx.
            std::memcpy(response, answer, got);
            received = got;
        } else if (sw1 == 0x6C && ins == INS_READ_BINARY && !retried) {
            // The card offers another byte count: ask exactly that.
            DWORD offered = sw2 == 0 ? 256 : sw2;
            // The repeated answer brings the offered bytes plus two for the status word. For 6C 50
            // that is 80 + 2 = 82 bytes; with a smaller buffer the card's answer is reported as a
            // refusal without asking again.
            if (offered + 2 > capacity) {
                TraceBadCardResponse(name, static_cast<WORD>((sw1 << 8) | sw2));
                return NTE_BAD_DATA;
            }
            // *responseSize has not been changed yet, so the second call still reads the full
            // capacity from it.
            return Transmit(connection, label, ins, p1, p2, false, 0, nullptr, true, offered, response, responseSize,
                            true);
        }
    }

    // The size is stored before the status word is judged, so that after a refusal the caller can
    // find the two status bytes at the end of what was received.
    WORD statusWord = 0;
    *responseSize = received;
    if (!CheckStatusWord(response, received, &statusWord)) {
        TraceBadCardResponse(name, statusWord);
        return NTE_BAD_DATA;
    }
    return 0;
}

} // namespace

// CARD_TYPE_OTHER_31 is accepted here although ChipOsNameOfCardType has no name for it, so a
// supported type may still give an empty name.
bool IsSupportedCardType(CardType type)
{
    return type == CARD_TYPE_CARDOS_M4 || type == CARD_TYPE_CARDOS_68K || type == CARD_TYPE_CARDOS_V53 ||
           type == CARD_TYPE_OTHER_31;
}

// The whole ATR must match, length included, unlike the prefix test of IsZorvak512BitAtr. A null
// or unknown ATR gives nullptr, which CardTypeFromCardName accepts.
const char* CardNameFromAtr(const BYTE* atr, DWORD atrLength)
{
    if (!atr) {
        return nullptr;
    }
    if (SameAtr(atr, atrLength, ATR_SAMOS, sizeof ATR_SAMOS)) {
        return CARD_NAME_SAMOS;
    }
    if (SameAtr(atr, atrLength, ATR_CARDOS_M4, sizeof ATR_CARDOS_M4)) {
        return CARD_NAME_CARDOS;
    }
    if (SameAtr(atr, atrLength, ATR_CARDOS_68K, sizeof ATR_CARDOS_68K)) {
        return CARD_NAME_CARDOS_68K;
    }
    if (SameAtr(atr, atrLength, ATR_CARDOS_V53, sizeof ATR_CARDOS_V53)) {
        return CARD_NAME_CARDOS_V53;
    }
    return nullptr;
}

// CARD_TYPE_CARDOS_M4 is also the fallback for null and for every name other than the two compared
// here, so this result alone doesn't prove that the card was recognised. The comparison is
// case-sensitive.
CardType CardTypeFromCardName(const char* cardName)
{
    if (cardName && std::strcmp(cardName, CARD_NAME_CARDOS_68K) == 0) {
        return CARD_TYPE_CARDOS_68K;
    }
    if (cardName && std::strcmp(cardName, CARD_NAME_CARDOS_V53) == 0) {
        return CARD_TYPE_CARDOS_V53;
    }
    return CARD_TYPE_CARDOS_M4;
}

// A prefix match with any of the three references is enough, so an ATR with further bytes at its
// end is still accepted. Null and empty ATRs are refused first.
bool IsZorvak512BitAtr(const BYTE* atr, DWORD atrLength)
{
    if (!atr || atrLength == 0) {
        return false;
    }
    return StartsWithAtr(atr, atrLength, kOld512Atr1, sizeof kOld512Atr1) ||
           StartsWithAtr(atr, atrLength, kOld512Atr2, sizeof kOld512Atr2) ||
           StartsWithAtr(atr, atrLength, ATR_SAMOS, sizeof ATR_SAMOS);
}

// The result is a string literal: it is never null and must not be freed.
const char* ChipOsNameOfCardType(CardType type)
{
    switch (type) {
    case CARD_TYPE_CARDOS_M4:
        return "CardOS M4";
    case CARD_TYPE_CARDOS_68K:
        return "CardOS V4.4";
    case CARD_TYPE_CARDOS_V53:
        return "CardOS V5.3";
    default:
        return "";
    }
}

// Writes each file identifier high byte first and returns the byte count; path needs room for 6
// bytes. A negative identifier is left out without a gap: 0x4401, -1, 0x4502 gives 44 01 45 02 and
// returns 4.
DWORD BuildCardPath(int fid1, int fid2, int fid3, BYTE* path)
{
    DWORD length = 0;
    for (int fid : {fid1, fid2, fid3}) {
        if (fid < 0) {
            continue;
        }
        path[length++] = static_cast<BYTE>((fid >> 8) & 0xFF);
        path[length++] = static_cast<BYTE>(fid & 0xFF);
    }
    return length;
}

// Returns the number of bytes written to out, which the caller must have made large enough. Lc is
// a single byte, so dataLength must not exceed 255; Transmit sees to that by its choice of form.
// Two data bytes and an Le give 4 + 1 + 2 + 1 = 8 bytes.
DWORD BuildShortApdu(BYTE cla, BYTE ins, BYTE p1, BYTE p2, bool hasData, DWORD dataLength, const BYTE* data,
                     bool hasLe, DWORD le, BYTE* out)
{
    DWORD n = 0;
    out[n++] = cla;
    out[n++] = ins;
    out[n++] = p1;
    out[n++] = p2;
    if (hasData) {
        out[n++] = static_cast<BYTE>(dataLength & 0xFF);
        if (dataLength > 0) {
            std::memcpy(out + n, data, dataLength);
        }
        n += dataLength;
    }
    if (hasLe) {
        out[n++] = static_cast<BYTE>(le & 0xFF); // 256 -> 00
    }
    return n;
}

// Lengths take two bytes, high byte first, after a single 00 that marks the extended form. 300
// data bytes are announced as 00 01 2C.
DWORD BuildExtendedApdu(BYTE cla, BYTE ins, BYTE p1, BYTE p2, bool hasData, DWORD dataLength, const BYTE* data,
                        bool hasLe, DWORD le, BYTE* out)
{
    DWORD n = 0;
    out[n++] = cla;
    out[n++] = ins;
    out[n++] = p1;
    out[n++] = p2;
    if (hasData) {
        out[n++] = 0x00;
        out[n++] = static_cast<BYTE>((dataLength >> 8) & 0xFF);
        out[n++] = static_cast<BYTE>(dataLength & 0xFF);
        if (dataLength > 0) {
            std::memcpy(out + n, data, dataLength);
        }
        n += dataLength;
    }
    if (hasLe) {
        // The 00 marker appears once per command. With data it already stands before Lc, so an Le
        // of 512 is just 02 00; without data it must come here, giving 00 02 00.
        if (!hasData) {
            out[n++] = 0x00;
        }
        out[n++] = static_cast<BYTE>((le >> 8) & 0xFF); // 65536 -> 00 00
        out[n++] = static_cast<BYTE>(le & 0xFF);
    }
    return n;
}

// Reads the status word from the last two bytes, whatever data comes before it, and accepts only
// 90 00. A null or too short response yields status word 0 and false. statusWord may be null when
// only the verdict matters.
bool CheckStatusWord(const BYTE* response, DWORD length, WORD* statusWord)
{
    if (!response || length < 2) {
        if (statusWord) {
            *statusWord = 0;
        }
        return false;
    }
    WORD sw = static_cast<WORD>((response[length - 2] << 8) | response[length - 1]);
    if (statusWord) {
        *statusWord = sw;
    }
    return sw == 0x9000;
}

// *responseSize goes in as the capacity of response and comes out as the count received, status
// word included, so a caller has to subtract 2 to get the data length.
DWORD CardTransmit(CardConnection connection, const char* label, BYTE ins, BYTE p1, BYTE p2, bool hasData,
                   DWORD dataLength, const BYTE* data, bool hasLe, DWORD le, BYTE* response, DWORD* responseSize)
{
    return Transmit(connection, label, ins, p1, p2, hasData, dataLength, data, hasLe, le, response, responseSize,
                    false);
}

// An le of 0 stands for 256 here, as in the encoded byte. With both lengths held in a BYTE,
// neither limit for the extended form can be passed, so the command is always short.
DWORD CardTransmitShort(CardConnection connection, const char* label, BYTE ins, BYTE p1, BYTE p2, bool hasData,
                        BYTE dataLength, const BYTE* data, bool hasLe, BYTE le, BYTE* response, DWORD* responseSize)
{
    DWORD fullLe = le == 0 ? 256 : le;
    return Transmit(connection, label, ins, p1, p2, hasData, dataLength, data, hasLe, fullLe, response, responseSize,
                    false);
}

// Fetches exactly the announced number of bytes and returns them with the status word behind them.
// That status word is not judged here: Transmit does it after copying the answer. received may be
// null.
DWORD CardGetResponse(SCARDHANDLE card, const char* label, LPCSCARD_IO_REQUEST pci, DWORD expected, BYTE* buffer,
                      DWORD bufferSize, DWORD* received)
{
    const char* name = label ? label : "";
    if (!buffer || expected == 0 || expected > 256 || bufferSize < expected + 2) {
        TraceError(Format("No room for %d bytes of Get Response (%s)", static_cast<int>(expected), name).c_str());
        return static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER);
    }
    // The last byte is Le; 256 is sent as 00.
    BYTE command[5] = {0x00, INS_GET_RESPONSE, 0x00, 0x00, static_cast<BYTE>(expected & 0xFF)};
    DWORD got = bufferSize;
    LONG rc = SCardTransmit(card, pci, command, sizeof command, nullptr, buffer, &got);
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCall(Format("ScardTransmit (Get Response (%s))", name).c_str(), static_cast<DWORD>(rc));
        return static_cast<DWORD>(rc);
    }
    // Any other count is an error, so a card that answers with a bare status word ends here too:
    // with 16 bytes expected, only 18 are accepted.
    if (got != expected + 2) {
        TraceError(Format("%d bytes received from Get Response while %d asked", static_cast<int>(got),
                          static_cast<int>(expected))
                       .c_str());
        return NTE_SYS_ERR;
    }
    if (received) {
        *received = got;
    }
    return 0;
}

// Written whatever the trace level, unlike TraceBadCardResponseInfo. The status word is split into
// its bytes, so 0x6A82 shows as 0x6A 82.
void TraceBadCardResponse(const char* label, WORD statusWord)
{
    TraceWrite(Format(" E Bad card response on %s; SW bytes are 0x%02X %02X", label ? label : "",
                      (statusWord >> 8) & 0xFF, statusWord & 0xFF)
                   .c_str());
}

// For refusals that are worth noting only from trace level 1 on; the line is marked T instead of
// E.
void TraceBadCardResponseInfo(const char* label, WORD statusWord)
{
    if (TraceGetLevel() >= 1) {
        TraceWrite(Format(" T Bad card response on %s; SW bytes are 0x%02X %02X", label ? label : "",
                          (statusWord >> 8) & 0xFF, statusWord & 0xFF)
                       .c_str());
    }
}

// P1 = 08 selects by a path that starts below the master file, so the master file's own identifier
// is not part of it. Negative identifiers are skipped, which allows shorter paths. No Le is sent,
// and whatever the card returns is dropped.
DWORD CardSelectPath(CardConnection connection, const char* label, int fid1, int fid2, int fid3)
{
    BYTE path[6];
    DWORD pathLength = BuildCardPath(fid1, fid2, fid3, path);
    BYTE response[258];
    DWORD size = sizeof response;
    return CardTransmit(connection, label, INS_SELECT, 0x08, 0x00, true, pathLength, path, false, 0, response, &size);
}

// Reads in pieces until length bytes are in out, which must have room for them all. With pieces of
// 100, 250 bytes are read as 100, 100 and 50. After an error, out may already hold the earlier
// pieces. A length of 0 succeeds without a command.
DWORD CardReadBinary(CardConnection connection, const char* label, DWORD offset, DWORD length, BYTE* out)
{
    DWORD piece = connection.maxReadLength;
    // A limit of 0 counts as not set, and a larger one than CARD_MAX_READ_LENGTH is cut down to
    // it.
    if (piece == 0 || piece > CARD_MAX_READ_LENGTH) {
        piece = CARD_MAX_READ_LENGTH;
    }
    DWORD done = 0;
    while (done < length) {
        DWORD want = length - done < piece ? length - done : piece;
        DWORD at = offset + done;
        // The offset travels in P1 and P2, and the top bit of P1 has another meaning in READ
        // BINARY, so 15 bits remain. The check is repeated for each piece because the offset
        // grows.
        if (at > 0x7FFF) {
            TraceError(Format("Offset %u out of range on %s", static_cast<unsigned>(at), label ? label : "").c_str());
            return NTE_BAD_DATA;
        }
        BYTE response[258];
        DWORD size = sizeof response;
        DWORD rc = CardTransmit(connection, label, INS_READ_BINARY, static_cast<BYTE>((at >> 8) & 0xFF),
                                static_cast<BYTE>(at & 0xFF), false, 0, nullptr, true, want, response, &size);
        if (rc != 0) {
            return rc;
        }
        // The 6C repetition in Transmit can succeed with another count than the one asked: want
        // 200, answer 6C 50, then 80 bytes. Copying want bytes would then take in bytes that were
        // never received. Success implies at least two bytes, so the subtraction can't wrap.
        if (size - 2 != want) {
            TraceError(Format("%d bytes read on %s while %d asked", static_cast<int>(size - 2), label ? label : "",
                              static_cast<int>(want))
                           .c_str());
            return NTE_BAD_DATA;
        }
        std::memcpy(out + done, response, want);
        done += want;
    }
    return 0;
}

// Sends a single command and doesn't split, so a caller with more than 255 bytes must cut them up
// itself. The offset has the same 15-bit limit as in CardReadBinary.
DWORD CardUpdateBinary(CardConnection connection, const char* label, DWORD offset, DWORD length, const BYTE* data)
{
    if (length > 255 || offset > 0x7FFF) {
        TraceError(Format("Update of %u bytes at %u refused on %s", static_cast<unsigned>(length),
                          static_cast<unsigned>(offset), label ? label : "")
                       .c_str());
        return NTE_BAD_DATA;
    }
    BYTE response[258];
    DWORD size = sizeof response;
    return CardTransmit(connection, label, INS_UPDATE_BINARY, static_cast<BYTE>((offset >> 8) & 0xFF),
                        static_cast<BYTE>(offset & 0xFF), true, length, data, false, 0, response, &size);
}
