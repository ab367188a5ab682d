// The chain check of the card's certificates, kept for the certificate bytes it was made on.
//
// Every card operation checks the card CA's certificate and the card's own certificates in the
// user's store, each time the same bytes against the same stores. An acceptance is kept for the
// certificate's bytes (and the CA key it had to find) as long as nothing it rests on has changed:
//  - nothing changed in the registry, where the trusted root, intermediate and distrusted
//    certificates of the user's and the machine's stores live (win::RegistryChangeStamp);
//  - the clock is past the moment of the check and before the first end of validity in the
//    accepted chain.
// A refusal is never kept: a certificate in error is checked again, with its trace lines, every
// time. The chain check reads no on-line state (no revocation look-up), so nothing else changes
// the answer.
#pragma once

#include "win/types.h"
#include "zorvak/chain_check.h"

/// VerifyCertificate(der, skip no chain, against `caKey` when given), its acceptance kept as
/// above. `withoutZorInfo` as VerifyCertificate gives it. 0 or the check's error.
win::DWORD VerifyCardCertificate(const win::BYTE* der, win::DWORD length, const RsaPublicKeyRecord* caKey,
                                 win::DWORD* withoutZorInfo);

/// Drops every kept acceptance (the provider's own store writes, and its detach).
void ForgetVerifiedCertificates();
