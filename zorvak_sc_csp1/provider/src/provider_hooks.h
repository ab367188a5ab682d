// The places where start-up and the entry points hand over to the card and dialog code.
#pragma once

#include "win/types.h"

/// Writes the shared reader table to the trace (at start-up).
void ProviderDumpReaderTable();
/// Set-up and tear-down of the dialog locks.
void ProviderDialogLocksSetUp();
void ProviderDialogLocksTearDown();
/// Forgets the card last seen by this process.
void ProviderClearLastCardRecord();
/// Opens the help page of an error key for the context's user (nothing on a silent context).
void ProviderShowErrorHelp(const char* errorKey);
/// Makes "winscard.dll" known to the loader as the system's smart-card library.
void RegisterSystemCardLibraryName();
