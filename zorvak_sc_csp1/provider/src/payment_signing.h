// The payment road of CPSignHash: checks of the payment message and its server, the payment
// confirmation dialog, a card signature per payment and the signed response.
#pragma once

#include <string>
#include <vector>

#include "card_operations.h"
#include "payment_message.h"

/// What the payment dialog's call-back needs to sign inside the dialog (eject after use).
struct PaymentPostProcess {
    PostProcessRecord base;
    const PaymentMessage* message = nullptr;
    std::vector<win::BYTE> caCertificate; // the card CA's certificate from the trusted roots
    std::string contractType;
    char serialText[PAYMENT_SERIAL_TEXT_LENGTH + 1] = {};
    win::BYTE revocationChecked = 0;
    win::DWORD* responseLength = nullptr;
    win::DWORD result = 0;
};

/// The payment road of CPSignHash for a hash object that holds a payment message. Writes the
/// response (or the size to ask) into *signatureLength; *dropCardData tells that a card step
/// failed.
win::DWORD SignPaymentHash(const HashRecord* hash, ProviderRecord* provider, win::BYTE* signature,
                           win::DWORD bufferSize, win::DWORD* signatureLength, bool* dropCardData);

/// The signing steps after the PIN, run by the payment dialog when the card must be removed
/// after use: 1 when signed, else the error.
win::DWORD ZOR_PostProcessEpayment(PaymentPostProcess* record);
