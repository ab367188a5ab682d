// The registration of the smart-card service SCardSvr, as the current Windows generation has it,
// written back by the reader support's repair.
#pragma once

#include <vector>

#include "win/types.h"

namespace quillbay {

inline constexpr const char* kSmartCardServiceKey = "SYSTEM\\CurrentControlSet\\Services\\SCardSvr";

/// The service key's security descriptor in self-relative form (176 bytes): owner and group
/// BUILTIN\Administrators; DACL (A;;0xf01ff;;;SY)(A;;0x201ff;;;BA)(A;;0x2018d;;;IU)(A;;0x2018d;;;SU);
/// SACL (AU;SAFA;0xc0000;;;BA).
std::vector<win::BYTE> SmartCardServiceSecurity();

/// The service's failure actions (44 bytes): reset after 900 s, restart after 2 and after 5
/// minutes, then nothing.
std::vector<win::BYTE> SmartCardServiceFailureActions();

/// Writes the whole registration under HKLM\SYSTEM\CurrentControlSet\Services\SCardSvr (needs
/// elevation). 0 or the registry's error code of the first failing write.
win::DWORD WriteSmartCardServiceRegistration();

} // namespace quillbay
