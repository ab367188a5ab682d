// The places where start-up and the entry points hand over to the card and dialog code.
#pragma once

#include "win/types.h"
#include "zorvak/card/provider_record.h"

/// Writes the shared reader table to the trace (at start-up).
void ProviderDumpReaderTable();
/// Set-up and tear-down of the dialog locks.
void ProviderDialogLocksSetUp();
void ProviderDialogLocksTearDown();
/// Forgets the card last seen by this process.
void ProviderClearLastCardRecord();
/// Sets the record's extended error for an error key and opens its help page.
void ProviderShowErrorHelp(const char* errorKey, ProviderRecord* record);
/// Makes "winscard.dll" known to the loader as the system's smart-card library.
void RegisterSystemCardLibraryName();
