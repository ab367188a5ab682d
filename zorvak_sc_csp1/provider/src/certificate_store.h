// The certificate store lookups the provider's card operations use (the card CA in the trusted
// root store, the card's certificate in the user's store, contract types) and the certificate
// renewal step that runs before a card operation.
#pragma once

#include "win/types.h"
#include "zorvak/card/provider_record.h"
#include "zorvak/chain_check.h"

/// The card CA's certificate in the machine's trusted root store, found by the SHA-1 hash of its
/// RSA public key as the card carries it (a known wrong hash of the installation replaced by its
/// correction first). True with a malloc'ed DER copy.
bool FindCaCertInRootStore(const win::BYTE* caKeyHash20, win::BYTE** der, win::DWORD* length);

/// The card CA's public key, from its certificate in the trusted root store found as
/// FindCaCertInRootStore finds it. False when there is none or its key cannot be read.
bool FindCaKeyInRootStore(const win::BYTE* caKeyHash20, RsaPublicKeyRecord* caKey);

/// The card's certificate in the user's MY store: key-provider information naming this provider
/// (and the container when given), the card id in its serial number extension, accepted by the
/// chain check (against the CA key when given). 0 with *der null when there is none, 0 with a
/// malloc'ed copy of the one that ends last, or an error.
win::DWORD FindContainerCertInMyStore(const char* containerName, const char* cardId, const RsaPublicKeyRecord* caKey,
                                      win::BYTE** der, win::DWORD* length);

/// Contract type of the card behind a container name, or of a card by its FPB record: a malloc'ed
/// text ("UNDEFINED" when no certificate is stored for it). False on failure.
bool GetContractTypeForContainer(const char* containerName, char** contractType);
bool GetContractTypeForFpb(const win::BYTE* fpbRecord, char** contractType);

/// The client certificate for the card of the record: decides whether it must be renewed and
/// answers with the certificate to check signatures against (malloc'ed; none when the store holds
/// none). 0 or an error.
win::DWORD GetOrRenewClientCert(ProviderRecord* record, const RsaPublicKeyRecord* caKey, const win::BYTE* caCert,
                                win::DWORD caCertLength, win::BYTE** der, win::DWORD* length, win::DWORD mode);

/// Gives the card code and the help pages the store's contract-type look-ups.
void InstallContractTypeLookups();

/// HKLM Software\Zorvak\KRN value NoAutoGetCert: non-zero turns the renewal check off.
bool NoAutoGetCertSet();

/// The RSA public key of a DER certificate (big-endian, no leading zero). False when unreadable.
bool CertificateRsaKey(const win::BYTE* der, win::DWORD length, RsaPublicKeyRecord* key);
