// Provider parameters: the standard ones of CPGetProvParam and the provider's private ids
// (the card CA key, the card record, card presence, the card's certificate, the extended error,
// the PIN change and the help-page switch).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card_operations.h"
#include "card_services.h"
#include "certificate_store.h"
#include "entry_common.h"
#include "win/cspdk.h"
#include "win/module.h"
#include "win/version.h"
#include "win/winscard.h"
#include "zorvak/card/card_data.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/readers.h"
#include "zorvak/getcert.h"
#include "zorvak/csp/algorithms.h"
#include "zorvak/csp/prov_param.h"
#include "zorvak/csp/provider_state.h"
#include "zorvak/dialogs/pin_dialogs.h"

using namespace win;

namespace {

// Size of the record built by enumAlgsRecord: three 4-byte values and a 20-byte name, 3 * 4 + 20 =
// 32. Change it together with that builder, because size queries are answered from this constant
// and not from the bytes built.
constexpr DWORD kEnumAlgsSize = 32;
// Size of the record built by enumAlgsExRecord: five values and the short name's length (24), the
// short name (20), the long name's length (4) and the long name (40), 88 in all.
constexpr DWORD kEnumAlgsExSize = 88;
// Answered to a size query for PP_ENUMCONTAINERS, although the name then delivered is a single
// zero byte. A filled call therefore reports length 1, not 64.
constexpr DWORD kContainerQuerySize = 64;
// An index, not a count: rows 0 to 7 of PROVIDER_ALGORITHMS are visited. A row added to the table
// stays out of the enumeration until this value follows.
constexpr DWORD kLastRow = 7;

// Appends the value in memory byte order, so the records match the DWORD fields a Windows caller
// expects.
void putDword(std::vector<BYTE>& out, DWORD value)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    out.insert(out.end(), p, p + 4);
}

// Appends a text field of fixed width. The bytes are zeroed first and at most field - 1 characters
// are copied, so a longer text is cut and the field still ends in a zero.
void putText(std::vector<BYTE>& out, const char* text, std::size_t field)
{
    std::size_t at = out.size();
    out.resize(at + field, 0);
    std::strncpy(reinterpret_cast<char*>(out.data() + at), text, field - 1);
}

/// The next offered row of the algorithm table from the position, or false at the end.
bool nextAlgorithmRow(DWORD* position, DWORD flags)
{
    // The position holds the row delivered last, so a continued enumeration starts one row after
    // it, while CRYPT_FIRST starts at row 0 whatever the position was.
    DWORD row = 0;
    if (flags == CRYPT_FIRST) {
        row = 0;
    } else if (*position >= kLastRow) {
        return false;
    } else {
        row = *position + 1;
    }
    // Rows not offered are stepped over. If the position is 2 and row 3 is not offered, the call
    // lands on row 4 and stores 4.
    while (row <= kLastRow && !PROVIDER_ALGORITHMS[row].offered)
        ++row;
    // Running off the end parks the position on the last row, so further calls without CRYPT_FIRST
    // keep returning false instead of starting again.
    if (row > kLastRow) {
        *position = kLastRow;
        return false;
    }
    *position = row;
    return true;
}

std::vector<BYTE> enumAlgsRecord(const ProviderAlgorithm& a)
{
    std::vector<BYTE> out;
    putDword(out, a.algId);
    putDword(out, a.defaultBits);
    // The stated name length counts the terminating zero, as does the one in the extended record,
    // while the name field itself always takes its full width.
    putDword(out, static_cast<DWORD>(std::strlen(a.shortName) + 1));
    putText(out, a.shortName, 20);
    return out;
}

std::vector<BYTE> enumAlgsExRecord(const ProviderAlgorithm& a)
{
    std::vector<BYTE> out;
    putDword(out, a.algId);
    putDword(out, a.defaultBits);
    putDword(out, a.minBits);
    putDword(out, a.maxBits);
    // The protocols field of the extended record; no protocol flags are reported.
    putDword(out, 0);
    putDword(out, static_cast<DWORD>(std::strlen(a.shortName) + 1));
    putText(out, a.shortName, 20);
    putDword(out, static_cast<DWORD>(std::strlen(a.longName) + 1));
    putText(out, a.longName, 40);
    return out;
}

/// The file version of the provider's file as one value: each piece read as hexadecimal.
bool providerVersion(DWORD* value)
{
    char path[MAX_PATH + 1] = {};
    if (GetModuleFileNameA(ProviderModule, path, MAX_PATH) == 0)
        return false;
    DWORD size = GetFileVersionInfoSizeA(path, nullptr);
    if (size == 0)
        return false;
    std::vector<BYTE> block(size);
    void* fixed = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoA(path, 0, size, block.data()) || !VerQueryValueA(block.data(), "\\", &fixed, &length) ||
        length < sizeof(VS_FIXEDFILEINFO))
        return false;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    char text[64];
    // The text form is an intermediate step: the numbers are printed in decimal here so that their
    // digits can be read again as hexadecimal below.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", info->dwFileVersionMS >> 16, info->dwFileVersionMS & 0xFFFF,
                  info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
    DWORD result = 0;
    for (char* piece = std::strtok(text, ".,"); piece; piece = std::strtok(nullptr, ".,")) {
        unsigned part = 0;
        std::sscanf(piece, "%02x", &part);
        result = result * 256 + part;
    }
    *value = result;
    return true;
}

/// The card-id text of the caller's buffer, read no further than its length.
std::string cardIdTextOf(const BYTE* data, DWORD length)
{
    if (!data)
        return {};
    const char* text = reinterpret_cast<const char*>(data);
    // The text need not be zero-terminated: the scan stops at the caller's length or at
    // CARD_ID_LENGTH, whichever is smaller. A shorter text ends at its own zero.
    return std::string(text, strnlen(text, std::min<DWORD>(length, CARD_ID_LENGTH)));
}

/// 1006: whether the card whose data were read last is still in its reader.
DWORD cardStillPresent()
{
    // With no remembered card there is nothing to compare, so the answer is 0 without touching a
    // reader.
    if (!LastCardRecord.known)
        return 0;
    SCARD_READERSTATEA state{};
    // Comes before the wait and the connect, since both use ProviderCardContext.
    RenewStaleCardContext();
    int found = WaitForZorvakCardPresent(ProviderCardContext, 1, 0, LastCardRecord.readerName, nullptr, nullptr,
                                         &state, nullptr);
    // The wait can leave an allocated reader name in the state. It is released here, before the
    // result is examined, so that both outcomes free it.
    if (state.szReader)
        std::free(const_cast<char*>(state.szReader));
    CardConnection connection{};
    CardChipId chip{};
    // The connect is tried only when the wait found a card, so a handle exists to be disconnected
    // only past this block. Forgetting the card here makes later calls answer 0 at once until a
    // record is known again.
    if (found != CARD_WAIT_FOUND || !ConnectZorvakToken(ProviderCardContext, LastCardRecord.readerName,
                                                        SCARD_SHARE_SHARED, &connection, &chip)) {
        LastCardRecord.known = false;
        return 0;
    }
    // A card in the same reader is not enough: the chip id must match too, so a swapped card
    // counts as gone.
    const bool same = SameCard(chip, LastCardRecord.chipId);
    if (!same)
        LastCardRecord.known = false;
    // The remembered card is left as it is, so its state survives this check; a different card is
    // reset on disconnect.
    SCardDisconnect(connection.cardHandle, same ? SCARD_LEAVE_CARD : SCARD_RESET_CARD);
    return same ? 1 : 0;
}

// What a parameter's helper hands back to CPGetProvParam, which does the copying into the caller's
// buffer and the length reporting in one place.
struct Answer {
    std::vector<BYTE> bytes;
    DWORD querySize = 0; // size answered to a size query when not the answer's own
    bool changed = false;
    // Lets the bytes reach the caller even with a failing result, for records that carry their own
    // status.
    bool deliverOnFailure = false;
};

/// Reads the card's public zone (signature key) into fpb and a new *info, which the caller frees;
/// the CA certificate is not kept. *info stays nullptr when it could not be allocated.
DWORD readPublicZone(ProviderRecord* provider, HCRYPTPROV hProv, BYTE* fpb, CertInfoRecord** info)
{
    *info = static_cast<CertInfoRecord*>(std::calloc(1, sizeof(CertInfoRecord)));
    // The null *info is how callers tell this failure from a card failure: they return at once,
    // with nothing to free and without dropping the card data.
    if (!*info)
        return TraceOutOfMemory();
    BYTE* caCert = nullptr;
    DWORD caCertLength = 0;
    // The CA certificate comes back in a buffer of its own, which is released right after the
    // call, whether or not the read succeeded.
    DWORD rc = ReadCardPublicZone(provider, hProv, AT_SIGNATURE, nullptr, fpb, *info, &caCert, &caCertLength);
    std::free(caCert);
    return rc;
}

/// 1001, 1002: the card CA's modulus or exponent.
DWORD caKeyPart(ProviderRecord* provider, HCRYPTPROV hProv, DWORD id, Answer& answer)
{
    // With the card data already loaded, the key part comes from the provider's record and no card
    // is needed. The stored lengths are capped at the array sizes, so a length too large cannot
    // read past the arrays.
    if (provider->cardDataLoaded) {
        const PinProtData& d = provider->sPinProt;
        if (id == PP_CA_MODULUS)
            answer.bytes.assign(d.abCaMod, d.abCaMod + std::min<DWORD>(d.caModulusLength, sizeof d.abCaMod));
        else
            answer.bytes.assign(d.abCaPubExp,
                                d.abCaPubExp + std::min<DWORD>(d.caExponentLength, sizeof d.abCaPubExp));
        return 0;
    }
    // Otherwise the public zone is read from the card for this one answer; the key found is not
    // stored in the provider record here.
    BYTE fpb[FPB_RECORD_LENGTH] = {};
    CertInfoRecord* info = nullptr;
    DWORD rc = readPublicZone(provider, hProv, fpb, &info);
    if (!info)
        return rc;
    if (rc != 0) {
        // After a failed read the card data held by the provider are no longer relied on, and a
        // later call has to read the card again.
        ProviderRecord_DropCardData(provider);
    } else {
        // A missing card id is only traced here and the key is still returned, whereas
        // certificateStatus treats the same finding as NTE_BAD_KEYSET.
        if (fpb[FPB_OFFSET_CARD_ID] == 0)
            TraceCritical("No card id found in the public zone of the smart card");
        const RsaPublicKeyRecord& key = info->publicKey;
        if (id == PP_CA_MODULUS)
            answer.bytes.assign(key.modulus, key.modulus + key.modulusLength);
        else
            answer.bytes.assign(key.exponent, key.exponent + key.exponentLength);
    }
    std::free(info);
    return rc;
}

/// 1007, 1008: whether the card's certificate is installed (and the certificate).
DWORD certificateStatus(ProviderRecord* provider, HCRYPTPROV hProv, DWORD id, Answer& answer)
{
    // Answers with two DWORDs, 8 bytes. With PP_CERTIFICATE_STATUS_WITH_CERTIFICATE an 8192-byte
    // certificate field and its length follow, 8204 bytes in all.
    BYTE fpb[FPB_RECORD_LENGTH] = {};
    CertInfoRecord* info = nullptr;
    DWORD rc = readPublicZone(provider, hProv, fpb, &info);
    if (!info)
        return rc;
    BYTE* der = nullptr;
    DWORD length = 0;
    // Zeroed because the id is copied from the card's record without a terminator; the spare byte
    // is what makes it usable as text below.
    char cardId[13] = {};
    std::memcpy(cardId, fpb + FPB_OFFSET_CARD_ID, CARD_ID_LENGTH);
    if (rc != 0) {
        ProviderRecord_DropCardData(provider);
    } else if (!cardId[0]) {
        TraceError("No card id found in the public zone of the smart card");
        rc = NTE_BAD_KEYSET;
    } else {
        // The look-up is tied to the provider's container, the card id and the public key just
        // read from the card.
        rc = FindContainerCertInMyStore(provider->containerName, cardId, &info->publicKey, &der, &length);
    }
    std::free(info);
    if (rc != 0)
        return rc;
    // A successful look-up that yields no certificate is an answer, not an error: the first value
    // is 0 and the call succeeds.
    putDword(answer.bytes, der ? 1 : 0);
    // The second value depends on the card id alone, being 1 when its first character is '8', and
    // is filled whether or not a certificate was found.
    putDword(answer.bytes, cardId[0] == '8' ? 1 : 0);
    if (id == PP_CERTIFICATE_STATUS_WITH_CERTIFICATE) {
        // Checked before the copy, since the certificate field has a fixed width. Exactly 8192
        // bytes still fit.
        if (length > 8192) {
            TraceError("Certificate too big for output buffer");
            std::free(der);
            return NTE_BAD_KEYSET;
        }
        std::size_t at = answer.bytes.size();
        // The field takes its full width even without a certificate, so the length that follows
        // always sits at offset 8200. It is 0 when none was found.
        answer.bytes.resize(at + 8192, 0);
        if (der)
            std::memcpy(answer.bytes.data() + at, der, length);
        putDword(answer.bytes, length);
    }
    std::free(der);
    return 0;
}

/// 1009, 1012: the card's certificate by card id, as a CertificateResult delivered also when
/// the call fails.
DWORD certificateForCardId(ProviderRecord* provider, HCRYPTPROV hProv, DWORD id, const std::string& wanted,
                           Answer& answer)
{
    // Set before anything can fail. The early returns that leave the bytes empty still deliver
    // nothing, because CPGetProvParam also asks for a non-empty answer.
    answer.deliverOnFailure = true;
    BYTE fpb[FPB_RECORD_LENGTH] = {};
    auto* info = static_cast<CertInfoRecord*>(std::calloc(1, sizeof(CertInfoRecord)));
    if (!info) {
        TraceError("Internal error");
        return NTE_FAIL;
    }
    BYTE* caCert = nullptr;
    DWORD caCertLength = 0;
    // Two results run side by side: status goes into the record for the caller to read, while rc
    // becomes the result of the call. Each failing branch below has to set both.
    LONG status = 0;
    BYTE* der = nullptr;
    DWORD length = 0;
    CardUserPublicKey cardKey{};
    // The quiet read also reports a status of its own, which goes into the record unchanged when
    // the read fails.
    DWORD rc = ReadCardPublicZoneQuiet(provider, hProv, AT_SIGNATURE, fpb, info, &caCert, &caCertLength, &status,
                                       &cardKey);
    char cardId[13] = {};
    std::memcpy(cardId, fpb + FPB_OFFSET_CARD_ID, CARD_ID_LENGTH);
    if (rc != 0) {
        ProviderRecord_DropCardData(provider);
    } else if (!cardId[0]) {
        TraceError("No card id found in the public zone of the smart card");
        status = -6;
        rc = NTE_FAIL;
    } else if (!wanted.empty() && wanted.compare(0, CARD_ID_LENGTH, cardId) != 0) {
        TraceErrorF("Card id found in the public zone of the smart card %s is not %s", cardId, wanted.c_str());
        status = -7;
        rc = NTE_FAIL;
    } else if (wanted.empty() && id == PP_CERTIFICATE_FOR_CARD_ID) {
        status = -12;
        rc = NTE_FAIL;
    } else {
        if (id == PP_ANONYMOUS_GETCERT) {
            TraceInfoF("Make anonymous getcert for cardid = %s", wanted.c_str());
            char environment[129];
            GcEnvironmentName(environment, sizeof environment, "Prod");
            const DWORD timeout = GcRenewalSetting("NormalCommTimeout", 30, 0, 0xFFFFFFFF, true, nullptr);
            // Its outcome shows in the store look-up that follows.
            // Only a certificate of the card's own key may take the card's container.
            AnonymousGetCert(environment, cardId, caCert, caCertLength, static_cast<int>(timeout), nullptr, 1,
                             provider->readerName, nullptr, nullptr, nullptr, nullptr, cardKey.modulus,
                             cardKey.modulusLength);
        }
        // Searched without a container name, unlike in certificateStatus, and finding no
        // certificate is a failure here, with status -8.
        if (FindContainerCertInMyStore(nullptr, cardId, &info->publicKey, &der, &length) != 0 || !der) {
            status = -8;
            rc = NTE_FAIL;
        } else if (length > 8192) {
            TraceError("Certificate too big for output buffer");
            status = -9;
            rc = NTE_BAD_KEYSET;
        }
    }
    std::free(caCert);
    std::free(info);
    BYTE* record = nullptr;
    DWORD size = 0;
    // The certificate is passed on only with status 0. One that is too big has status -9 by now
    // and goes in as null with length 0, so the record can still be built to report the error.
    if (BuildCertificateResult(status == 0 ? der : nullptr, status == 0 ? length : 0, status, &record, &size) != 0) {
        std::free(der);
        TraceError("Internal error");
        return NTE_FAIL;
    }
    // The answer takes its own copy, so the built record and the certificate can both be freed
    // before returning. A failing rc is returned even though the record was built.
    answer.bytes.assign(record, record + size);
    std::free(record);
    std::free(der);
    return rc;
}

// The texts are string literals, so the caller must not free them. Each is shorter than the 127
// characters that BuildCertificateResult copies; a longer one would be cut there.
const char* certificateResultMessage(LONG status)
{
    switch (status) {
    case 0: return "";
    case -1: return "Smartcard connection error.";
    case -2: return "Smartcard detection failed.";
    case -3: return "No readers found.";
    case -4: return "General smartcard error.";
    case -5: return "No authorised readers found.";
    case -6: return "Unable to read Non PIN protected data from smartcard.";
    case -7: return "CardId does not match CardID on smartcard.";
    case -8: return "Certificate not found.";
    case -9: return "Internal Error.";
    case -10: return "CA Certificate does not match CAPK on smartcard.";
    case -11: return "CA Certificate not found.";
    case -12: return "No CardID specified.";
    case -13: return "No Zorvak card found in reader(s).";
    default: return "Unknown Error.";
    }
}

} // namespace

// Builds one zeroed block with fixed offsets: certificate at 13, its length at 8208, status at
// 8212 and message at 8216. On success the caller owns the block and releases it with free; on
// failure *record stays null and *size 0.
DWORD BuildCertificateResult(const BYTE* certificate, DWORD length, LONG status, BYTE** record, DWORD* size)
{
    *record = nullptr;
    *size = 0;
    // The largest certificate ends at 13 + 8192 = 8205, just short of the length field at 8208.
    // Raising this limit means moving the fields behind it.
    if (length > 8192)
        return NTE_BAD_LEN;
    auto* out = static_cast<BYTE*>(std::calloc(1, CERTIFICATE_RESULT_SIZE));
    if (!out)
        return NTE_NO_MEMORY;
    // With a failing status or no certificate, both the certificate field and its length keep the
    // zeros of the allocation.
    if (status == 0 && certificate) {
        std::memcpy(out + 13, certificate, length);
        std::memcpy(out + 8208, &length, 4);
    }
    std::memcpy(out + 8212, &status, 4);
    // At most 127 characters go into the field, and the zeroed block supplies the terminator, so
    // CERTIFICATE_RESULT_SIZE has to reach at least 8216 + 128.
    std::strncpy(reinterpret_cast<char*>(out + 8216), certificateResultMessage(status), 127);
    *record = out;
    *size = CERTIFICATE_RESULT_SIZE;
    return 0;
}

// Works on a copy of the provider record: the switch builds the answer, one block below delivers
// it, and the record is then put back. A size query runs the same switch, so asking for the size
// of card data runs the card session as well.
ZORVAK_CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, LPBYTE pbData, LPDWORD pdwDataLen,
                                      DWORD dwFlags)
{
    EntryFrame frame("CPGetProvParam");
    if (TraceEnabled()) {
        TraceArgumentF("hProv=%lu", AsUlong(hProv));
        TraceArgumentF("dwParam=%lu", static_cast<unsigned long>(dwParam));
        TracePointerArgument("pbData", pbData);
        TraceLengthArgument("pdwDataLen", pdwDataLen);
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
    }
    // The length is 0 on every failure that states no size, the refused handle included.
    DWORD bufferLength = TakeBufferLength(pdwDataLen);
    if (hProv == 0)
        return frame.finish(CODE_E_HANDLE);
    // Reading the extended error must not clear it first; any other parameter starts with a clean
    // one.
    if (dwParam != PP_GET_EXTENDED_ERROR) {
        if (DWORD rc = CleanExtendedErrorChecked(hProv); rc != 0)
            return frame.finish(rc);
    }
    if (!pdwDataLen)
        return frame.finish(CODE_E_POINTER);
    // The caller's data (a card-id text) is read before the answer overwrites it.
    const std::string wantedCardId = dwParam == PP_CERTIFICATE_FOR_CARD_ID || dwParam == PP_ANONYMOUS_GETCERT
                                         ? cardIdTextOf(pbData, bufferLength)
                                         : std::string();
    ProviderRecord provider{};
    // Once this succeeds, the cases below must set result and break rather than return, so that
    // PutBackProvider is reached on failures too.
    if (DWORD rc = ReadProviderLocked(hProv, &provider); rc != 0)
        return frame.finish(rc);
    int stillLocked = 1;
    Answer answer;
    DWORD result = 0;
    switch (dwParam) {
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: {
        // A reference into the provider copy, so the new position travels back with the record.
        // The two enumerations keep separate positions and can be interleaved.
        DWORD& position = dwParam == PP_ENUMALGS ? provider.algEnumIndex : provider.algExEnumIndex;
        answer.changed = true;
        answer.querySize = dwParam == PP_ENUMALGS ? kEnumAlgsSize : kEnumAlgsExSize;
        if (!nextAlgorithmRow(&position, dwFlags))
            result = ERROR_NO_MORE_ITEMS;
        else
            answer.bytes = dwParam == PP_ENUMALGS ? enumAlgsRecord(PROVIDER_ALGORITHMS[position])
                                                  : enumAlgsExRecord(PROVIDER_ALGORITHMS[position]);
        break;
    }
    case PP_ENUMCONTAINERS:
        // The enumeration has one entry, an empty name, and any call without CRYPT_FIRST ends it.
        if (dwFlags & CRYPT_FIRST) {
            answer.bytes.assign(1, 0);
            answer.querySize = kContainerQuerySize;
        } else {
            result = ERROR_NO_MORE_ITEMS;
        }
        break;
    case PP_IMPTYPE:
        putDword(answer.bytes, CRYPT_IMPL_MIXED);
        break;
    case PP_NAME:
        answer.bytes.assign(PROVIDER_NAME, PROVIDER_NAME + std::strlen(PROVIDER_NAME) + 1);
        break;
    case PP_VERSION: {
        DWORD version = 0;
        if (!providerVersion(&version))
            result = NTE_FAIL;
        else
            putDword(answer.bytes, version);
        break;
    }
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER: {
        // A provider without a container name answers an empty text, one zero byte, rather than
        // failing.
        const char* name = provider.containerName ? provider.containerName : "";
        answer.bytes.assign(name, name + std::strlen(name) + 1);
        break;
    }
    case PP_PROVTYPE:
        putDword(answer.bytes, PROV_RSA_FULL);
        break;
    case PP_CA_MODULUS:
    case PP_CA_PUB_EXP:
        result = caKeyPart(&provider, hProv, dwParam, answer);
        break;
    case PP_CARD_DATA:
        // The session has to succeed before the record is filled, as FillCardDataRecord takes its
        // data from the provider. After a failure the card data are dropped and no bytes are
        // delivered.
        result = RunCardSession(&provider, hProv, CARD_SESSION_CARD_DATA, 0, nullptr);
        if (result != 0) {
            ProviderRecord_DropCardData(&provider);
        } else {
            CardDataRecord record{};
            FillCardDataRecord(&provider, &record);
            answer.bytes.assign(reinterpret_cast<BYTE*>(&record), reinterpret_cast<BYTE*>(&record) + sizeof record);
            answer.changed = true;
        }
        break;
    case PP_CARD_STILL_PRESENT:
        putDword(answer.bytes, cardStillPresent());
        break;
    case PP_CERTIFICATE_STATUS:
    case PP_CERTIFICATE_STATUS_WITH_CERTIFICATE:
        result = certificateStatus(&provider, hProv, dwParam, answer);
        break;
    case PP_CERTIFICATE_FOR_CARD_ID:
    case PP_ANONYMOUS_GETCERT:
        result = certificateForCardId(&provider, hProv, dwParam, wantedCardId, answer);
        break;
    case PP_GET_EXTENDED_ERROR:
        putDword(answer.bytes, static_cast<DWORD>(provider.extendedError));
        break;
    default:
        TraceErrorF("dwParam value %08lx is not implemented", static_cast<unsigned long>(dwParam));
        result = CODE_E_NOTIMPL;
        break;
    }

    DWORD delivered = 0;
    // A failure without a deliverable record skips this block, so the caller's length keeps the 0
    // set at entry.
    if (result == 0 || (answer.deliverOnFailure && !answer.bytes.empty())) {
        const DWORD size = static_cast<DWORD>(answer.bytes.size());
        // Only a query without a buffer uses querySize; the comparison and the copy below go by
        // the real size.
        if (!pbData) {
            delivered = answer.querySize ? answer.querySize : size;
        } else if (bufferLength < size) {
            // The needed size is reported and nothing is copied. A result that already failed
            // keeps its own code, so a short buffer does not hide the reason behind
            // ERROR_MORE_DATA.
            delivered = size;
            if (result == 0)
                result = ERROR_MORE_DATA;
        } else {
            std::memcpy(pbData, answer.bytes.data(), size);
            delivered = size;
        }
        *pdwDataLen = delivered;
        TraceOutputF("*pdwDataLen=%lu", static_cast<unsigned long>(delivered));
    }
    // The bytes can hold card data, so they are overwritten before the vector gives its memory
    // back.
    WipeMemory(answer.bytes.data(), answer.bytes.size());
    return frame.finish(PutBackProvider(hProv, &provider, stillLocked, result));
}

// Parameters are checked before the provider record is taken, so refused calls never need to put
// it back. After that, each branch leaves its outcome in result and all of them end in
// PutBackProvider.
ZORVAK_CSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    EntryFrame frame("CPSetProvParam");
    if (TraceEnabled()) {
        TraceArgumentF("hProv=%lu", AsUlong(hProv));
        TraceArgumentF("dwParam=%lu", static_cast<unsigned long>(dwParam));
        TraceArgumentF("dwFlags=0x%08lX", static_cast<unsigned long>(dwFlags));
    }
    // PP_RESERVED_2001 may pass with a zero handle, but it is not among the parameters accepted
    // below and ends there as CODE_E_NOTIMPL at the latest.
    if (hProv == 0 && dwParam != PP_RESERVED_2001)
        return frame.finish(CODE_E_HANDLE);
    if (DWORD rc = CleanExtendedErrorChecked(hProv); rc != 0)
        return frame.finish(rc);
    // Leaves three parameters, which is why the last branch of the chain below can take
    // PP_SUPPRESS_HTML_ERRORS for granted.
    if (dwParam != PP_GET_CERTIFICATE && dwParam != PP_CHANGE_PIN && dwParam != PP_SUPPRESS_HTML_ERRORS)
        return frame.finish(CODE_E_NOTIMPL);
    // Only this parameter requires data, because its branch reads a byte directly. For
    // PP_GET_CERTIFICATE a null pointer simply means an empty contract type.
    if (dwParam == PP_SUPPRESS_HTML_ERRORS && !pbData)
        return frame.finish(CODE_E_POINTER);
    ProviderRecord provider{};
    if (DWORD rc = ReadProviderLocked(hProv, &provider); rc != 0)
        return frame.finish(rc);
    int stillLocked = 1;
    DWORD result = 0;
    if (dwParam == PP_GET_CERTIFICATE) {
        // Cleared before the session so that a flag found set afterwards belongs to this run and
        // not to an earlier one.
        ErrorPageShown = 0;
        CommErrorPageShown = 0;
        // The contract-type text is the caller's zero-terminated text; no more than a contract
        // type can hold is read from it.
        std::string contract;
        if (pbData)
            contract.assign(reinterpret_cast<const char*>(pbData), strnlen(reinterpret_cast<const char*>(pbData), 260));
        result = RunCardSession(&provider, hProv, CARD_SESSION_GET_CERTIFICATE, AT_SIGNATURE, contract.c_str());
        if (result != 0)
            ProviderRecord_DropCardData(&provider);
        // The general help page appears only when the session failed, the user did not cancel and
        // no error page was already shown, so the user does not get two pages for one failure.
        if (result != 0 && result != ERROR_CANCELLED && !ErrorPageShown && !CommErrorPageShown)
            ShowErrorHelp(ERRKEY_FAILED_GET_CERT, HELP_NO_CARD, nullptr, &provider);
        ErrorPageShown = 0;
        CommErrorPageShown = 0;
    } else if (dwParam == PP_CHANGE_PIN) {
        char* contractType = nullptr;
        // Checked before the dialog code is reached, because a CRYPT_SILENT context must not show
        // any user interface.
        if (provider.silent) {
            TraceError("CSP not authorized to inquire the PIN because of CRYPT_SILENT specified");
            result = NTE_SILENT_CONTEXT;
        } else if (!GetContractTypeForContainer(nullptr, &contractType)) {
            result = NTE_BAD_KEYSET;
        } else {
            std::string chosenReader;
            zorvak::dialogs::DialogConnection connection;
            int answer = zorvak::dialogs::InquirePIN(contractType, provider.readerName, 1,
                                                     reinterpret_cast<const char*>(pbData), &provider, nullptr,
                                                     &chosenReader, &connection, nullptr);
            if (answer != 0) {
                // The dialog's answer 1 means cancelled and becomes ERROR_CANCELLED; any other
                // non-zero answer becomes NTE_BAD_KEYSET. Both drop the card data held by the
                // provider.
                result = answer == 1 ? ERROR_CANCELLED : NTE_BAD_KEYSET;
                ProviderRecord_DropCardData(&provider);
            }
        }
        // Reached from all three outcomes; in the silent case the pointer is still null, which
        // free accepts.
        std::free(contractType);
    } else {
        // Just the first byte of the caller's data is read. The setting lives in the provider copy
        // and takes effect through the put-back below.
        provider.suppressHelpPages = pbData[0];
    }
    return frame.finish(PutBackProvider(hProv, &provider, stillLocked, result));
}
