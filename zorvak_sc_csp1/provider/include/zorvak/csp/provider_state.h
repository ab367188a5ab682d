// Process-wide objects of the provider library, set up when the library is loaded and kept
// until it is unloaded.
#pragma once

#include <atomic>

#include "win/sync.h"
#include "win/types.h"
#include "win/winscard.h"
#include "zorvak/card/readers.h"
#include "zorvak/csp/provider_name.h"

/// The provider's name under which CryptoAPI knows it.
inline constexpr const char* PROVIDER_NAME = zorvak::SC_PROV_NAME_A;
/// The library's file name.
inline constexpr const char* PROVIDER_FILE_NAME = "zorvak_sc_csp1.dll";

// ReaderInfoMutex and ReaderInfos, the shared reader table's mutex and the process's view of
// the mapping "ZOR_ppr", are declared with the card access (zorvak/card/readers.h).

/// 1 when ReaderInfoMutex was obtained under the session-local name.
extern win::DWORD LocalNamespaceOnly;
/// The provider's own module (dialogs, resources).
extern win::HMODULE ProviderModule;

/// The one PC/SC context of the process, established by the first successful acquisition. Set
/// under the context lock (also when it is established again); read by any thread at any time.
extern std::atomic<win::SCARDCONTEXT> ProviderCardContext;
extern std::atomic<win::BOOL> ProviderCardContextReady;

/// Establishes the process's PC/SC context again when `failed`, answered on the context `used`,
/// says that the smart-card service no longer knows it (the service was restarted or stopped, a
/// reader replugged). True when a new context is in place, also one another thread put there
/// meanwhile: the caller then tries once more on ProviderCardContext.
bool RenewCardContext(win::SCARDCONTEXT used, win::LONG failed);
/// Asks the service about the process's context (a reader listing reaches the service) and
/// establishes it again when the service no longer knows it: card work starts on a live context.
void RenewStaleCardContext();

/// Serialise decryption on the card, the card-insertion intro dialog and the OCSP check of
/// payment signing.
extern win::CRITICAL_SECTION CardDecryptionLock;
extern win::CRITICAL_SECTION IntroDialogLock;
extern win::CRITICAL_SECTION PaymentSigningLock;

/// How long process attach waits for ReaderInfoMutex before giving up (ms).
inline constexpr win::DWORD READER_INFO_WAIT_MS = 10000;
