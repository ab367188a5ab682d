// The Security Center's health query (wscapi.dll), which programs load at run time and look up by
// name. On Linux the machine's administrator (or a test) states the health of each provider class
// in the registry, under HKLM "Software\Microsoft\Security Center\Health": a REG_DWORD value per
// class, named by the class number in decimal ("1" firewall, "2" automatic updates, "4" antivirus,
// "8" antispyware, "16" Internet settings, "32" user account control, "64" the service itself).
// A class without a value is not monitored on this machine.
#pragma once

#include "win/types.h"

namespace win {

enum WSC_SECURITY_PROVIDER : DWORD {
    WSC_SECURITY_PROVIDER_FIREWALL = 0x1,
    WSC_SECURITY_PROVIDER_AUTOUPDATE_SETTINGS = 0x2,
    WSC_SECURITY_PROVIDER_ANTIVIRUS = 0x4,
    WSC_SECURITY_PROVIDER_ANTISPYWARE = 0x8,
    WSC_SECURITY_PROVIDER_INTERNET_SETTINGS = 0x10,
    WSC_SECURITY_PROVIDER_USER_ACCOUNT_CONTROL = 0x20,
    WSC_SECURITY_PROVIDER_SERVICE = 0x40,
};

enum WSC_SECURITY_PROVIDER_HEALTH : int {
    WSC_SECURITY_PROVIDER_HEALTH_GOOD = 0,
    WSC_SECURITY_PROVIDER_HEALTH_NOTMONITORED = 1,
    WSC_SECURITY_PROVIDER_HEALTH_POOR = 2,
    WSC_SECURITY_PROVIDER_HEALTH_SNOOZE = 3,
};

/// Registry key of the stated health (HKLM).
inline constexpr const char* kSecurityCenterHealthKey = "Software\\Microsoft\\Security Center\\Health";

/// The signature of the library's export "WscGetSecurityProviderHealth": S_OK with the health of
/// one provider class, E_INVALIDARG for anything but a single known class or a null output.
using WscGetSecurityProviderHealthFn = LONG (*)(DWORD providers, WSC_SECURITY_PROVIDER_HEALTH* health);

} // namespace win
