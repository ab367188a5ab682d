// wscapi.dll: the Security Center's health query over the health stated in the registry.
#include "win/errors.h"
#include "win/registry.h"
#include "win/wscapi.h"

#include <string>

using namespace win;

// C linkage keeps the exported name unmangled, so a lookup by the plain string finds it. With
// E_INVALIDARG nothing is written to the output.
extern "C" LONG WscGetSecurityProviderHealth(DWORD providers, WSC_SECURITY_PROVIDER_HEALTH* health)
{
    if (health == nullptr)
        return E_INVALIDARG;
    // The whole value is compared, so a mask of two classes matches no case: 0x1 | 0x4 is 5 and
    // ends in the default.
    switch (providers) {
    case WSC_SECURITY_PROVIDER_FIREWALL:
    case WSC_SECURITY_PROVIDER_AUTOUPDATE_SETTINGS:
    case WSC_SECURITY_PROVIDER_ANTIVIRUS:
    case WSC_SECURITY_PROVIDER_ANTISPYWARE:
    case WSC_SECURITY_PROVIDER_INTERNET_SETTINGS:
    case WSC_SECURITY_PROVIDER_USER_ACCOUNT_CONTROL:
    case WSC_SECURITY_PROVIDER_SERVICE:
        break;
    default:
        return E_INVALIDARG;
    }
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    const std::string name = std::to_string(providers);
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSecurityCenterHealthKey, 0, KEY_QUERY_VALUE, &key);
    if (rc == ERROR_SUCCESS) {
        rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
    }
    // A missing key or value, another type or another size all count as not monitored; the call
    // itself still succeeds.
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) {
        *health = WSC_SECURITY_PROVIDER_HEALTH_NOTMONITORED;
        return S_OK;
    }
    *health = static_cast<WSC_SECURITY_PROVIDER_HEALTH>(value);
    return S_OK;
}
