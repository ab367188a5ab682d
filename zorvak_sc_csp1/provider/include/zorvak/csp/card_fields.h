// The card-side fields a provider record carries: the card connection, the PIN-protected card
// data and the chip identity. Their layouts belong to the card code; the provider only keeps,
// copies and clears them.
#pragma once

#include "win/types.h"

/// One connected card, passed by value to every card operation.
struct CardConnection {
    win::ULONG_PTR cardHandle;
    win::LONG cardType;
    win::DWORD activeProtocol;
    win::DWORD maxReadLength;
    win::BYTE reserved[36];
};

/// Identity of a card's chip (batch and serial number).
struct CardChipId {
    win::BYTE bytes[8];
};

/// The PIN-protected card data read after PIN verification.
struct ProviderCardData {
    char uidText[14];
    win::DWORD userKeyAbsent;
    win::DWORD userKeyIndex;
    char cardIdText[13];
    win::DWORD caModulusLength;
    win::BYTE abCaMod[512];
    win::DWORD caExponentLength;
    win::BYTE abCaPubExp[512];
    struct {
        win::DWORD modulusLength;
        win::BYTE modulus[256];
        win::DWORD exponentLength;
        win::BYTE exponent[256];
    } userPublicKey;
};

/// Card fields that outlive a dropped card-data block.
struct ProviderCardExtra {
    win::BYTE reserved[64];
};
