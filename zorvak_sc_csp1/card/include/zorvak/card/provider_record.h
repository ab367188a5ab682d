// The provider record of one context, as the handle table keeps it, and the process-wide flags
// that card operations set. The card access sits below the provider's entry points and reads and
// fills this record, so the record is declared here where both see it.
#pragma once

#include "win/types.h"
#include "win/wincrypt_base.h"
#include "zorvak/card/card_data.h"
#include "zorvak/card/card_layout.h"

namespace win {
struct VTableProvStruc;
}

struct ProviderRecord {
    char* containerName;             // heap text or none: last path component of the container
    win::BYTE* containerCert;        // heap DER or none: certificate found for the container
    win::DWORD containerCertLength;
    win::DWORD verifyContext;        // 1 with CRYPT_VERIFYCONTEXT
    win::DWORD silent;               // 1 with CRYPT_SILENT
    win::VTableProvStruc* provCallbacks;
    win::HCRYPTPROV subProvider;     // verify-only context on the software provider
    win::DWORD algEnumIndex;
    win::DWORD algExEnumIndex;
    win::DWORD containerEnumIndex;
    char* readerName;                // heap text or none
    CardConnection connection;
    win::DWORD cardDataLoaded;       // 1 while sPinProt is valid
    char* cardDataReader;            // heap text or none
    PinProtData sPinProt;
    CardChipId cardChipId;           // card whose data are held
    win::DWORD cardDataKeySpec;      // AT_KEYEXCHANGE (1) or AT_SIGNATURE (2)
    win::BYTE suppressHelpPages;     // PP_SUPPRESS_HTML_ERRORS
    win::LONG extendedError;         // ZorExtendedError of the current or last call; 0 none
};

/// A specific help page of a card or reader problem was shown during the current operation.
extern volatile win::LONG ErrorPageShown;
/// The help page of a failed connection to the certificate service was shown.
extern volatile win::LONG CommErrorPageShown;
