// Where the control panel's settings live, and small readers over the registry helpers.
#pragma once

#include <string>

#include "win/registry.h"

namespace quillbay {

inline constexpr const char* kMachineRootKey = "Software\\Zorvak";
inline constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";
inline constexpr const char* kControlPanelUserKey = "Software\\Zorvak\\KRN\\ControlPanel";
inline constexpr const char* kQelModuleUserKey = "Software\\Zorvak\\QEL_Module";
inline constexpr const char* kReinstallKey = "Software\\Zorvak\\Reinstall";

/// HKLM Software\Zorvak\<product>.
std::string ProductKey(const std::string& productCode);
/// HKLM Software\Zorvak\<product>\ControlPanel.
std::string ProductControlPanelKey(const std::string& productCode);
/// HKLM Software\Zorvak\KRN\GetCertificate\<environment>.
std::string GetCertMachineKey(const std::string& environment);
/// HKLM Software\Zorvak\<product>\ControlPanel\<environment> (the web domain of the environment).
std::string WebDomainKey(const std::string& productCode, const std::string& environment);

/// A string value, or `fallback` (and `found` false) when it cannot be read.
std::string ReadText(win::HKEY root, const std::string& key, const char* name, const char* fallback,
                     bool* found = nullptr);
/// The environment: "System" of the suite's key, default "prod".
std::string SuiteEnvironment();

} // namespace quillbay
