// The name under which the CryptoAPI knows the provider of the maker's cards, for applications
// that acquire it: CryptAcquireContextA(&context, container, zorvak::SC_PROV_NAME_A,
// PROV_RSA_FULL, 0). Installed with the platform headers.
#pragma once

#include "win/types.h"

namespace zorvak {

inline constexpr const char* SC_PROV_NAME_A = "Zorvak SC Cryptographic Provider 1";
inline constexpr const win::WCHAR* SC_PROV_NAME_W = u"Zorvak SC Cryptographic Provider 1";

} // namespace zorvak
