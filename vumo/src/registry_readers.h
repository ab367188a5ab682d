// The host's registry readers. The host only reads the registry.
#pragma once

#include <string>

#include "win/registry.h"

/// The suite's settings key below HKEY_LOCAL_MACHINE.
inline constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";

/// Reads a 4-byte value (type not checked; a shorter value fills the low bytes). On failure
/// `out` receives `defaultValue` and the result is false.
bool readRegistryDword(win::HKEY root, const std::string& subkey, const std::string& valueName,
                       win::DWORD& out, win::DWORD defaultValue);
/// Reads a value as ANSI text up to its first NUL. `out` is always replaced: by the value, or by
/// the default (left empty without one). True when the value exists.
bool readRegistryString(win::HKEY root, const std::string& subkey, const std::string& valueName,
                        std::string& out, const char* defaultValue);
/// readRegistryString in a registry view: 32, 64, or any other number for no view flag.
bool readRegistryStringView(win::HKEY root, const std::string& subkey, const std::string& valueName,
                            std::string& out, const char* defaultValue, int view);
/// One subkey name per call: start with an empty `name`, then pass the name returned before.
bool enumRegistrySubkey(win::HKEY root, const std::string& subkey, std::string& name, int view);
/// One value name per call, like enumRegistrySubkey.
bool enumRegistryValueName(win::HKEY root, const std::string& subkey, std::string& name, int view);
