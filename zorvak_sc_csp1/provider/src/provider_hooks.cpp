#include "provider_hooks.h"

#include <cstdlib>

#include "win/module.h"
#include "zorvak/card/card_data.h"
#include "zorvak/card/error_help.h"
#include "zorvak/card/readers.h"
#include "zorvak/csp/provider_state.h"

using namespace win;

void ProviderDumpReaderTable()
{
    if (ReaderInfos)
        DumpReaderInfoTable();
}

// The dialogs keep their locks to themselves for now: nothing to set up here.
void ProviderDialogLocksSetUp() {}

void ProviderDialogLocksTearDown() {}

void ProviderClearLastCardRecord()
{
    LastCardRecord.known = false;
    std::free(LastCardRecord.contractType);
    LastCardRecord.contractType = nullptr;
}

void ProviderShowErrorHelp(const char* errorKey, ProviderRecord* record)
{
    ShowErrorHelp(errorKey, HELP_NO_CARD, nullptr, record);
}

void RegisterSystemCardLibraryName()
{
    // The process's PC/SC functions are the platform's own; the loader knows them under the
    // system library's name, as the system folder holds it.
    if (!GetModuleHandleA("winscard.dll"))
        registerBuiltinLibrary("winscard.dll", {});
}
