// PIN verification and PIN change on the card: host-entered PINs, vendor PIN-pad libraries and
// PC/SC part 10 PIN pads. PIN blocks are wiped after use on every path.
#include "zorvak/card/pin.h"

#include <cstring>
#include <string>

#include "card_internal.h"
#include "win/errors.h"
#include "win/module.h"
#include "win/sync.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/provider_record.h"
#include "zorvak/trace.h"

using namespace win;
using zorvak::card::Format;
using zorvak::card::SecureZero;

namespace {

// Turns a PIN check or PIN change into a card command and maps the outcome to one PinPadResult. A
// PIN given by the host is packed into a padded block and transmitted directly; vendor libraries,
// loaded at run time, and PC/SC part 10 readers instead get a command template with FF filler,
// because the PIN is keyed in at the reader. The verify routes and both vendor routes select the
// DF first. ReplacePinOnCard and PINpadV2_Change send no selection, so they work on the card state
// that earlier commands left. Small helpers decode the status words, trace the retry counter and
// open help pages.
constexpr DWORD ERROR_NO_MEDIA_IN_DRIVE_ = 1112;
constexpr DWORD ERROR_IO_DEVICE_ = 1117;
constexpr DWORD RPC_X_BAD_STUB_DATA_ = 1783;

// Covers the two PC/SC codes for a missing card. The part 10 functions add further driver codes of
// their own to this test, because a pulled card can surface there under a different error.
bool IsRemoval(DWORD rc)
{
    return rc == SCARD_W_REMOVED_CARD || rc == SCARD_E_NO_SMARTCARD;
}

// The second number is one lower because the last remaining try is the one that blocks the PIN:
// with a counter of 3, two bad PINs in a row still leave the card usable.
void TraceRetryCounter(int triesLeft)
{
    TraceError(Format("The PIN retry counter is %d, i.e. at most %d consecutive bad PINs are yet allowed", triesLeft,
                      triesLeft - 1)
                   .c_str());
}

// Returns 0 or the selection error. Most callers treat a nonzero result as a plain failure, while
// PINpadV2_Verif also looks in it for a removed card.
DWORD SelectZorvakDf(const CardConnection& connection)
{
    return CardSelectPath(connection, "selection of Zorvak DF", CardFileIds::ZorvakDf, CARD_FID_NONE, CARD_FID_NONE);
}

/// A vendor library loaded from the installation folder only; freed when the object goes.
class VendorLibrary {
public:
    // A failed load does not throw: it is traced and leaves an empty object, so callers test the
    // object before asking for an entry point. A null name is passed on as an empty string.
    explicit VendorLibrary(const char* fileName)
    {
        m_module = LoadLibraryFromCspPath(fileName ? fileName : "", m_path);
        if (!m_module) {
            TraceError(Format("Failed to load the PINpad reader DLL %s", m_path).c_str());
        }
    }
    // Function pointers obtained through entry() become invalid here, so the object has to stay in
    // scope until the last vendor call has returned.
    ~VendorLibrary()
    {
        if (m_module) {
            FreeLibrary(m_module);
        }
    }
    // Two copies would hold one module handle and free it twice.
    VendorLibrary(const VendorLibrary&) = delete;
    VendorLibrary& operator=(const VendorLibrary&) = delete;

    explicit operator bool() const { return m_module != nullptr; }
    // F has to match the exported function's real signature, since nothing checks it at run time.
    // Callers test the returned pointer for null before they call through it.
    template <typename F>
    F entry(const char* name) const
    {
        return procAddress<F>(m_module, name);
    }
    void traceMissingEntry() const
    {
        TraceError(Format("A required entry point was not found in the PINpad reader DLL %s", m_path).c_str());
    }

private:
    HMODULE m_module = nullptr;
    // Filled by the loader and kept for the error texts, in the constructor as well as later when
    // an entry point turns out to be missing.
    char m_path[MAX_PATH + 1] = {};
};

/// Status words common to the vendor-library variants. `otherSixtyThree` and `fallback` are the
/// results of 63 xx outside the table and of any other status word.
PinPadResult CommonStatusResult(WORD sw, PinPadResult otherSixtyThree, PinPadResult fallback, bool* handled)
{
    BYTE sw1 = static_cast<BYTE>(sw >> 8);
    BYTE sw2 = static_cast<BYTE>(sw & 0xFF);
    *handled = true;
    if (sw1 == 0x63) {
        if (sw2 == 0x00) {
            return PINPAD_WRONG_PIN;
        }
        // The low digit of 63 Cx is the number of tries left: 63 C3 gives C3 - C0 = 3. Only 1 to 4
        // are accepted as a counter; 63 C7, for example, ends in otherSixtyThree.
        if (sw2 >= 0xC1 && sw2 <= 0xC4) {
            TraceRetryCounter(sw2 - 0xC0);
            return PINPAD_WRONG_PIN;
        }
        // No tries left means the same as 69 83 below: the PIN is blocked already, so this is not
        // reported as one more wrong PIN.
        if (sw2 == 0xC0) {
            return PINPAD_BLOCKED;
        }
        return otherSixtyThree;
    }
    if (sw == 0x6983) {
        return PINPAD_BLOCKED;
    }
    *handled = false;
    // With handled set to false the caller knows that this table had no entry and may apply its
    // own codes; the returned fallback is then just a default.
    return fallback;
}

// The shared table is asked first and the 64 xx codes of this library second. A status word of 0,
// which PinPadSpe passes for an answer of unusable length, matches nothing and ends as
// PINPAD_OTHER_ERROR.
PinPadResult SpeAnswerResult(WORD sw, bool change)
{
    if (sw == 0x9000) {
        return PINPAD_DONE;
    }
    TraceBadCardResponse("Verify PIN", sw);
    bool handled = false;
    PinPadResult result = CommonStatusResult(sw, PINPAD_OTHER_ERROR, PINPAD_OTHER_ERROR, &handled);
    if (handled) {
        return result;
    }
    switch (sw) {
    case 0x6400:
    case 0x6401:
        return PINPAD_CANCELLED;
    case 0x6403:
        return PINPAD_WRONG_LENGTH;
    case 0x6402:
        // A mismatch between two entries can occur only when a new PIN is being set, so the same
        // code during a verification is a general error.
        return change ? PINPAD_PIN_MISMATCH : PINPAD_OTHER_ERROR;
    default:
        return PINPAD_OTHER_ERROR;
    }
}

// Runs both SPE operations; `change` selects the template, the entry point and the meaning of 64
// 02. The steps are selection, library, entry points, call, and then decoding of the status word
// at the end of the answer.
PinPadResult PinPadSpe(CardConnection connection, const char* dllName, bool change)
{
    if (SelectZorvakDf(connection) != 0) {
        return PINPAD_OTHER_ERROR;
    }
    VendorLibrary library(dllName);
    if (!library) {
        return PINPAD_OTHER_ERROR;
    }
    auto verify = library.entry<PFN_SCardSPEVerifyPin>("SCardSPEVerifyPin");
    auto modify = library.entry<PFN_SCardSPEChangePin>("SCardSPEChangePin");
    if (!verify || !modify) {
        library.traceMissingEntry();
        return PINPAD_OTHER_ERROR;
    }
    // Sized for the longer template: 10 head bytes + 16 filler + 3 trailing bytes = 29 for a
    // change, against 9 + 8 + 3 = 20 for a verification. The indexes of the trailing bytes below
    // follow from these sums.
    BYTE block[29];
    DWORD blockLength;
    if (!change) {
        const BYTE head[] = {0x52, 0x0F, 0x01, 0x06, 0x00, 0x20, 0x00, 0x82, 0x08};
        std::memcpy(block, head, sizeof head);
        std::memset(block + sizeof head, 0xFF, 8);
        block[17] = 0x80;
        block[18] = 0x01;
        block[19] = 0x3C;
        blockLength = 20;
    } else {
        const BYTE head[] = {0x52, 0x18, 0x01, 0x06, 0x0E, 0x00, 0x24, 0x00, 0x82, 0x10};
        std::memcpy(block, head, sizeof head);
        std::memset(block + sizeof head, 0xFF, 16);
        block[26] = 0x80;
        block[27] = 0x01;
        block[28] = 0x90;
        blockLength = 29;
    }
    BYTE answer[512] = {};
    // Holds the buffer size on the way in and the answer length on the way out, so it has to be
    // set before the call.
    DWORD answerLength = sizeof answer;
    LONG rc = (change ? modify : verify)(connection.cardHandle, block, blockLength, answer, &answerLength);
    if (rc != SCARD_S_SUCCESS) {
        if (IsRemoval(static_cast<DWORD>(rc))) {
            return PINPAD_CARD_GONE;
        }
        TraceFailedCall(change ? "SCardSPEChangePin" : "SCardSPEVerifyPin", static_cast<DWORD>(rc));
        return PINPAD_OTHER_ERROR;
    }
    WORD sw = 0;
    // The status word is the last two bytes, high byte first: 63 C2 at the end becomes 0x63C2. The
    // length comes from the vendor library, so it is checked before it serves as an index.
    if (answerLength >= 2 && answerLength <= sizeof answer) {
        sw = static_cast<WORD>((answer[answerLength - 2] << 8) | answer[answerLength - 1]);
    }
    return SpeAnswerResult(sw, change);
}

// The SPR library needs its calls in this order: connect with the two handles, set the resource
// path, then run the operation.
PinPadResult PinPadSpr(CardConnection connection, SCARDCONTEXT context, const char* dllName, bool change)
{
    if (SelectZorvakDf(connection) != 0) {
        return PINPAD_OTHER_ERROR;
    }
    VendorLibrary library(dllName);
    if (!library) {
        return PINPAD_OTHER_ERROR;
    }
    auto sprConnect = library.entry<PFN_SprConnect>("SprConnect");
    auto sprSetParam = library.entry<PFN_SprSetParam>("SprSetParam");
    auto operation = library.entry<PFN_SprReaderVerify>(change ? "SprReaderModify" : "SprReaderVerify");
    auto operationEx = library.entry<PFN_SprReaderVerify>(change ? "SprReaderModifyEx" : "SprReaderVerifyEx");
    if (!sprConnect || !sprSetParam || !operation || !operationEx) {
        library.traceMissingEntry();
        return PINPAD_OTHER_ERROR;
    }

    // Both handles are written low byte first, the context in bytes 0 to 7 and the card in bytes 8
    // to 15. Going through 64-bit values gives the same layout whatever the handle width: 0x0102
    // becomes 02 01 followed by six zeros.
    BYTE connectBlock[24] = {};
    ULONGLONG contextValue = context;
    ULONGLONG cardValue = connection.cardHandle;
    for (int i = 0; i < 8; ++i) {
        connectBlock[i] = static_cast<BYTE>((contextValue >> (8 * i)) & 0xFF);
        connectBlock[8 + i] = static_cast<BYTE>((cardValue >> (8 * i)) & 0xFF);
    }
    connectBlock[16] = 0x2D;
    connectBlock[17] = change ? 0x2D : 0x0F;
    connectBlock[18] = 0x02;
    LONG rc = sprConnect(connectBlock);
    if (static_cast<DWORD>(rc) == SCARD_E_INVALID_HANDLE) {
        TraceFailedCall("SPRCONNECT", static_cast<DWORD>(rc));
        return PINPAD_OTHER_ERROR;
    }

    char resourcePath[MAX_PATH + 1] = {};
    // Loaded just to learn its full path, which SprSetParam receives; the module is released again
    // before that call. If Windows cannot name the module, the path reported by the loader is
    // used.
    HMODULE resources = LoadLibraryFromCspPath(SPR_RESOURCE_LIBRARY, resourcePath);
    if (!resources) {
        TraceError(Format("Failed to load %s", SPR_RESOURCE_LIBRARY).c_str());
        return PINPAD_OTHER_ERROR;
    }
    char fullPath[MAX_PATH + 1] = {};
    if (GetModuleFileNameA(resources, fullPath, sizeof fullPath) == 0) {
        zorvak::card::CopyBounded(fullPath, sizeof fullPath, resourcePath, sizeof resourcePath);
    }
    FreeLibrary(resources);
    rc = sprSetParam(1, fullPath, static_cast<DWORD>(std::strlen(fullPath)));
    if (rc != 0) {
        TraceFailedCall("SprSetParam", static_cast<DWORD>(rc));
        return PINPAD_OTHER_ERROR;
    }

    BYTE params[20] = {0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x06, 0x00, 0x08, 0x00};
    BYTE command[21];
    DWORD commandLength;
    if (!change) {
        const BYTE head[] = {0x00, 0x20, 0x00, 0x82, 0x08};
        std::memcpy(command, head, sizeof head);
        std::memset(command + sizeof head, 0xFF, 8);
        commandLength = 13;
    } else {
        params[18] = 0x08;
        const BYTE head[] = {0x00, 0x24, 0x00, 0x82, 0x10};
        std::memcpy(command, head, sizeof head);
        std::memset(command + sizeof head, 0xFF, 16);
        commandLength = 21;
    }
    BYTE answer[2] = {};
    rc = operation(params, command, commandLength, answer);
    // Result for a status word outside the shared table. A change reports a refusal by the card,
    // distinct from the general error of a failed library call.
    PinPadResult refused = change ? PINPAD_CHANGE_REFUSED : PINPAD_OTHER_ERROR;
    if (rc != SCARD_S_SUCCESS) {
        DWORD code = static_cast<DWORD>(rc);
        if (code == SCARD_E_CANCELLED || code == SCARD_E_TIMEOUT) {
            return PINPAD_CANCELLED;
        }
        if (code == SCARD_E_INSUFFICIENT_BUFFER) {
            return PINPAD_WRONG_LENGTH;
        }
        if (IsRemoval(code)) {
            return PINPAD_CARD_GONE;
        }
        if (change && code == SCARD_E_INVALID_VALUE) {
            return PINPAD_PIN_MISMATCH;
        }
        TraceFailedCall(change ? "SprReaderModify" : "SprReaderVerify", code);
        return PINPAD_OTHER_ERROR;
    }
    WORD sw = static_cast<WORD>((answer[0] << 8) | answer[1]);
    if (sw == 0x9000) {
        return PINPAD_DONE;
    }
    TraceBadCardResponse(change ? "Change PIN" : "Verify PIN", sw);
    bool handled = false;
    // `handled` can be ignored here because both defaults are the same value, so there is no
    // second table to consult.
    return CommonStatusResult(sw, refused, refused, &handled);
}

struct V2Names {
    // More than a trace text: V2Result compares it with "Modify PIN" to decide whether to trace
    // the remaining tries, so rewording it changes behaviour.
    const char* label;
    const char* failedCall;
    // Set for verification and clear for change: ERROR_SEM_TIMEOUT counts as a removed card only
    // in the former.
    bool semTimeoutIsRemoval;
};

// Decodes a part 10 exchange in two stages, first the SCardControl result and then the card's
// status word. *triesLeft is written only on success and for 63 C1 to 63 C4, so the caller must
// give it a starting value to recognise the other outcomes.
PinPadResult V2Result(DWORD rc, const BYTE* answer, DWORD answerLength, const V2Names& names, ProviderRecord* record,
                      const CardConnection& connection, DWORD* triesLeft)
{
    if (rc != SCARD_S_SUCCESS) {
        if (IsRemoval(rc) || rc == ERROR_NO_MEDIA_IN_DRIVE_ || rc == RPC_X_BAD_STUB_DATA_ ||
            (names.semTimeoutIsRemoval && rc == ERROR_SEM_TIMEOUT)) {
            return PINPAD_CARD_GONE;
        }
        if (rc == SCARD_E_CANCELLED || rc == SCARD_E_TIMEOUT) {
            return PINPAD_CANCELLED;
        }
        if (rc == SCARD_E_INSUFFICIENT_BUFFER) {
            return PINPAD_WRONG_LENGTH;
        }
        TraceFailedCall(names.failedCall, rc);
        return PINPAD_OTHER_ERROR;
    }
    WORD sw = 0;
    CheckStatusWord(answer, answerLength, &sw);
    BYTE sw1 = static_cast<BYTE>(sw >> 8);
    BYTE sw2 = static_cast<BYTE>(sw & 0xFF);
    if (sw == 0x9000) {
        // Zero here means that no failed try is to be reported; it does not mean a blocked PIN.
        // The result code tells the two apart.
        if (triesLeft) {
            *triesLeft = 0;
        }
        return PINPAD_DONE;
    }
    // Handled ahead of the bad-response trace, because a user who pressed no key is not a card
    // error.
    if (sw == 0x6400) {
        TraceInfo(Format("Time-out without any key on the PIN pad (%s)", names.label).c_str());
        return PINPAD_NO_KEY_TIMEOUT;
    }
    TraceBadCardResponse(names.label, sw);
    if (sw1 == 0x63) {
        if (sw2 == 0x00) {
            return PINPAD_WRONG_PIN;
        }
        if (sw2 >= 0xC1 && sw2 <= 0xC4) {
            if (triesLeft) {
                *triesLeft = sw2 - 0xC0;
            }
            if (std::strcmp(names.label, "Modify PIN") == 0) {
                TraceError(Format("The PIN retry remaining is %d", sw2 - 0xC0).c_str());
            }
            return PINPAD_WRONG_PIN;
        }
        if (sw2 == 0xC0) {
            return PINPAD_BLOCKED;
        }
        return PINPAD_OTHER_ERROR;
    }
    if (sw1 == 0x69) {
        if (sw2 == 0x83) {
            ShowErrorHelp(ERRKEY_BLOCKED_PIN, &connection, nullptr, record);
            ErrorPageShown = 1;
            return PINPAD_BLOCKED;
        }
        return PINPAD_OTHER_ERROR;
    }
    if (sw1 == 0x64) {
        switch (sw2) {
        case 0x01:
            return PINPAD_CANCELLED;
        case 0x02:
            return PINPAD_WRONG_PIN;
        case 0x03:
            return PINPAD_WRONG_LENGTH;
        default:
            return PINPAD_OTHER_ERROR;
        }
    }
    if (sw == 0x6B80) {
        return PINPAD_PIN_MISMATCH;
    }
    return PINPAD_OTHER_ERROR;
}

// Sends a five-byte reader command, the function code followed by four zeros. The reader's output
// is received but not examined; success means only that the control call went through.
bool SendEscape(SCARDHANDLE card, BYTE function, const char* failure)
{
    BYTE input[5] = {function, 0x00, 0x00, 0x00, 0x00};
    BYTE output[512];
    DWORD returned = 0;
    LONG rc = SCardControl(card, IOCTL_CCID_ESCAPE, input, sizeof input, output, sizeof output, &returned);
    if (rc != SCARD_S_SUCCESS) {
        TraceFailedCall(failure, static_cast<DWORD>(rc));
        return false;
    }
    return true;
}

} // namespace

// Pads with FF and raises a to z to capitals, so "12ab" becomes 31 32 41 42 FF FF FF FF.
// Characters after the eighth are dropped, and a null PIN leaves pure filler, which is why the
// callers reject null and empty PINs first.
void BuildPinBlock(const char* pin, BYTE* block8)
{
    std::memset(block8, 0xFF, PIN_BLOCK_LENGTH);
    if (!pin) {
        return;
    }
    for (DWORD i = 0; i < PIN_BLOCK_LENGTH && pin[i] != '\0'; ++i) {
        char c = pin[i];
        block8[i] = static_cast<BYTE>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
}

// Needs a supported card type and a non-empty PIN, both checked before anything is sent, so a bad
// call does not use up a try. Wrong and blocked PINs also open a help page, with the number of
// tries where the card gave one.
PinPadResult VerifyPinOnCard(CardConnection connection, ProviderRecord* record, const char* pin)
{
    if (!IsSupportedCardType(connection.cardType)) {
        TraceError("Unexpected card type detected in the PIN verification function");
        return PINPAD_OTHER_ERROR;
    }
    if (!pin || pin[0] == '\0') {
        TraceError("No PIN given to the PIN verification function");
        return PINPAD_OTHER_ERROR;
    }
    if (SelectZorvakDf(connection) != 0) {
        return PINPAD_OTHER_ERROR;
    }
    BYTE block[PIN_BLOCK_LENGTH];
    BuildPinBlock(pin, block);
    BYTE response[258];
    DWORD size = sizeof response;
    DWORD rc = CardTransmit(connection, "Verify PIN", INS_VERIFY, 0x00, 0x82, true, PIN_BLOCK_LENGTH, block, false, 0,
                            response, &size);
    // Wiped before the result is examined, so that none of the returns below can leave the PIN on
    // the stack.
    SecureZero(block, sizeof block);
    if (rc == 0) {
        return PINPAD_DONE;
    }
    // The response is read for a status word only after NTE_BAD_DATA and with at least two bytes
    // present; other errors say nothing about the PIN.
    if (rc != NTE_BAD_DATA || size < 2) {
        return PINPAD_OTHER_ERROR;
    }
    BYTE sw1 = response[size - 2];
    BYTE sw2 = response[size - 1];
    if (sw1 == 0x63 && sw2 == 0x00 && connection.cardType != CARD_TYPE_CARDOS_V53) {
        ShowErrorHelp(ERRKEY_RED_PIN, &connection, nullptr, record);
        ErrorPageShown = 0;
        return PINPAD_WRONG_PIN;
    }
    if (sw1 == 0x63 && sw2 >= 0xC1 && sw2 <= 0xC4) {
        int tries = sw2 - 0xC0;
        TraceRetryCounter(tries);
        // One character is enough because the range test above limits tries to 1 to 4.
        char value[2] = {static_cast<char>('0' + tries), '\0'};
        ShowErrorHelpWithValue(ERRKEY_RED_PIN_X, &connection, nullptr, HELP_PLACEHOLDER_RED_PIN_X, value, record);
        ErrorPageShown = 0;
        return PINPAD_WRONG_PIN;
    }
    if ((sw1 == 0x63 && sw2 == 0xC0) || (sw1 == 0x69 && sw2 == 0x83)) {
        ShowErrorHelp(ERRKEY_BLOCKED_PIN, &connection, nullptr, record);
        ErrorPageShown = 1;
        return PINPAD_BLOCKED;
    }
    return PINPAD_OTHER_ERROR;
}

// Sends the new PIN alone, with P1 = 01, so the old PIN is not part of the command and has to have
// been dealt with beforehand. An unsupported card type gives its own result; the other failures
// are reported as a refused change.
PinPadResult ReplacePinOnCard(CardConnection connection, const char* newPin)
{
    if (!IsSupportedCardType(connection.cardType)) {
        TraceError("Unexpected card type detected in the PIN replacement function");
        return PINPAD_NOT_SUPPORTED;
    }
    if (!newPin || newPin[0] == '\0') {
        TraceError("No PIN given to the PIN replacement function");
        return PINPAD_CHANGE_REFUSED;
    }
    BYTE block[PIN_BLOCK_LENGTH];
    BuildPinBlock(newPin, block);
    BYTE response[258];
    DWORD size = sizeof response;
    DWORD rc = CardTransmit(connection, "Change PIN", INS_CHANGE_REFERENCE_DATA, 0x01, 0x82, true, PIN_BLOCK_LENGTH,
                            block, false, 0, response, &size);
    SecureZero(block, sizeof block);
    return rc == 0 ? PINPAD_DONE : PINPAD_CHANGE_REFUSED;
}

PinPadResult PinPadSpeVerifyPin(CardConnection connection, const char* dllName)
{
    return PinPadSpe(connection, dllName, false);
}

PinPadResult PinPadSpeChangePin(CardConnection connection, const char* dllName)
{
    return PinPadSpe(connection, dllName, true);
}

PinPadResult PinPadSprVerifyPin(CardConnection connection, SCARDCONTEXT context, const char* dllName)
{
    return PinPadSpr(connection, context, dllName, false);
}

PinPadResult PinPadSprChangePin(CardConnection connection, SCARDCONTEXT context, const char* dllName)
{
    return PinPadSpr(connection, context, dllName, true);
}

PinPadResult PINpadV2_Verif(CardConnection connection, DWORD verifyControlCode, ProviderRecord* record,
                            DWORD* triesLeft)
{
    DWORD rc = SelectZorvakDf(connection);
    if (rc != 0) {
        if (IsRemoval(rc) || rc == ERROR_NO_MEDIA_IN_DRIVE_ || rc == ERROR_IO_DEVICE_ || rc == RPC_X_BAD_STUB_DATA_) {
            return PINPAD_CARD_GONE;
        }
        return PINPAD_OTHER_ERROR;
    }
    // The part 10 verify structure: 19 header bytes followed by the 13-byte command 00 20 00 82 08
    // and its FF block, 32 in all. The decimal 13 is the command length, stored low byte first,
    // and must follow any change to the command.
    BYTE structure[32] = {0x06, 0x00, 0x82, 0x08, 0x00, 0x08, 0x06, 0x06, 0x01, 0x09, 0x04, 0x00, 0x00, 0x00, 0x00,
                          13,   0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x82, 0x08};
    std::memset(structure + 24, 0xFF, 8);
    BYTE answer[258] = {};
    DWORD returned = 0;
    LONG control = SCardControl(connection.cardHandle, verifyControlCode, structure, sizeof structure, answer,
                                sizeof answer, &returned);
    // A length beyond the buffer cannot describe this answer, so it is treated as no answer
    // instead of being used to read past the end.
    if (returned > sizeof answer) {
        returned = 0;
    }
    return V2Result(static_cast<DWORD>(control), answer, returned, V2Names{"Verify PIN", "PINpadV2_Verif", true},
                    record, connection, triesLeft);
}

PinPadResult PINpadV2_Change(CardConnection connection, DWORD modifyControlCode, ProviderRecord* record,
                             DWORD* triesLeft)
{
    // The modify structure has 24 header bytes, so with the 13-byte command it takes 37. The
    // command uses P1 = 01 and one 8-byte block, hence just the new PIN is requested at the
    // reader, and not the current one.
    BYTE structure[37] = {0x06, 0x00, 0x82, 0x08, 0x00, 0x00, 0x00, 0x08, 0x06, 0x01, 0x06, 0x02, 0x09,
                          0x04, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 13,   0x00, 0x00, 0x00, 0x00, 0x24,
                          0x01, 0x82, 0x08};
    std::memset(structure + 29, 0xFF, 8);
    BYTE answer[258] = {};
    DWORD returned = 0;
    LONG control = SCardControl(connection.cardHandle, modifyControlCode, structure, sizeof structure, answer,
                                sizeof answer, &returned);
    if (returned > sizeof answer) {
        returned = 0;
    }
    return V2Result(static_cast<DWORD>(control), answer, returned, V2Names{"Modify PIN", "PINpadV2_Change", false},
                    record, connection, triesLeft);
}

bool PinPadSendBeep(SCARDHANDLE card)
{
    return SendEscape(card, 0x08, "Error during Send Beep");
}

bool PinPadClearDisplay(SCARDHANDLE card)
{
    return SendEscape(card, 0x02, "Error during Clear Display");
}

// Blocks the caller for about 750 ms, as the pause also follows the third beep. The first failure
// ends the series.
bool PinPadBeepThrice(SCARDHANDLE card)
{
    for (int i = 0; i < 3; ++i) {
        if (!PinPadSendBeep(card)) {
            return false;
        }
        Sleep(250);
    }
    return true;
}
