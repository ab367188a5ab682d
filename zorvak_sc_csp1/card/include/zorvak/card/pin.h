// PIN verification and PIN change: host-entered PINs, the two kinds of vendor PIN-pad
// libraries and the PC/SC part 10 PIN pads, beeps and display clear.
#pragma once

#include "win/types.h"
#include "win/winscard.h"
#include "zorvak/card/card_layout.h"

struct ProviderRecord;

/// Result of every PIN operation (32-bit).
enum PinPadResult : win::LONG {
    PINPAD_DONE = 0,              // PIN verified or replaced
    PINPAD_CANCELLED = 1,         // cancelled by the user or timed out on the reader
    PINPAD_CARD_GONE = 2,         // the card (or the reader) went away
    PINPAD_NO_KEY_TIMEOUT = 3,    // PC/SC v2 PIN pad: time-out without any key (64 00)
    PINPAD_WRONG_LENGTH = 4,      // the PIN entered has a wrong length
    PINPAD_WRONG_PIN = 5,         // wrong PIN; more tries allowed
    PINPAD_BLOCKED = 6,           // PIN blocked
    PINPAD_CHANGE_REFUSED = 7,    // PIN replacement refused
    PINPAD_OTHER_ERROR = 8,       // any other error
    PINPAD_NOT_SUPPORTED = 9,     // card type not supported by the replacement
    PINPAD_PIN_MISMATCH = 10,     // new PIN and confirmation differ, or PIN format refused
};

inline constexpr win::DWORD PIN_BLOCK_LENGTH = 8;

/// First 8 characters at most, ASCII letters upper-cased, FF-padded to 8 bytes.
void BuildPinBlock(const char* pin, win::BYTE* block8);

// Host-entered PIN (card types 12, 14, 15, 31).
PinPadResult VerifyPinOnCard(CardConnection connection, ProviderRecord* record, const char* pin);
PinPadResult ReplacePinOnCard(CardConnection connection, const char* newPin);

// Secure-PIN-entry libraries ("SCardSPEVerifyPin", "SCardSPEChangePin"), loaded from the CSPpath
// folder only.
PinPadResult PinPadSpeVerifyPin(CardConnection connection, const char* dllName);
PinPadResult PinPadSpeChangePin(CardConnection connection, const char* dllName);

// Reader-session libraries ("SprConnect", "SprSetParam", "SprReaderVerify", "SprReaderVerifyEx",
// "SprReaderModify", "SprReaderModifyEx"), loaded from the CSPpath folder only.
PinPadResult PinPadSprVerifyPin(CardConnection connection, win::SCARDCONTEXT context, const char* dllName);
PinPadResult PinPadSprChangePin(CardConnection connection, win::SCARDCONTEXT context, const char* dllName);
inline constexpr const char* SPR_RESOURCE_LIBRARY = "ZorSprRes.dll";

// PC/SC part 10 PIN pads (control codes from the reader table).
PinPadResult PINpadV2_Verif(CardConnection connection, win::DWORD verifyControlCode, ProviderRecord* record,
                            win::DWORD* triesLeft);
PinPadResult PINpadV2_Change(CardConnection connection, win::DWORD modifyControlCode, ProviderRecord* record,
                             win::DWORD* triesLeft);

bool PinPadSendBeep(win::SCARDHANDLE card);
bool PinPadClearDisplay(win::SCARDHANDLE card);
/// Up to three beeps with 250 ms after each; true when all three succeeded.
bool PinPadBeepThrice(win::SCARDHANDLE card);

// Entry points of the vendor libraries.
using PFN_SCardSPEVerifyPin = win::LONG (*)(win::SCARDHANDLE card, const win::BYTE* block, win::DWORD blockLength,
                                            win::BYTE* answer, win::DWORD* answerLength);
using PFN_SCardSPEChangePin = PFN_SCardSPEVerifyPin;
using PFN_SprConnect = win::LONG (*)(const win::BYTE* block24);
using PFN_SprSetParam = win::LONG (*)(win::DWORD param, const char* value, win::DWORD length);
using PFN_SprReaderVerify = win::LONG (*)(const win::BYTE* params20, const win::BYTE* command,
                                          win::DWORD commandLength, win::BYTE* answer2);
using PFN_SprReaderModify = win::LONG (*)(const win::BYTE* params20, const win::BYTE* command,
                                          win::DWORD commandLength, win::BYTE* answer2);
