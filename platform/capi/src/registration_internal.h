// Looking up a registered provider for the front end.
#pragma once

#include <string>

#include "win/types.h"

namespace win::capi {

struct ProviderEntry {
    std::string name;
    std::string imagePath;
    DWORD type = 0;
};

/// Finds the provider `name` (or, when empty, the default provider of `type`) and checks that it
/// is registered under `type`. Returns ERROR_SUCCESS or the NTE_ code for CryptAcquireContext.
DWORD findProvider(const std::string& name, DWORD type, ProviderEntry& entry);

} // namespace win::capi
