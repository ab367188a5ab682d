// Where the client module's settings live.
#pragma once

namespace qel {

inline constexpr const char* kMachineRootKey = "Software\\Zorvak";         // HKLM
inline constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";          // HKLM
inline constexpr const char* kModuleKey = "Software\\Zorvak\\QEL_Module";  // HKLM (machine), HKCU (user)
inline constexpr const char* kDefaultLogDir = "C:\\ProgramData\\Zorvak Services\\LogFiles\\";
inline constexpr const char* kAgentText = "WQZ6 QEL Module";
inline constexpr const char* kModuleVersion = "7.0.3";

} // namespace qel
