// Registration of the software provider under its three names.
#include <dlfcn.h>

#include <string>

#include "win/capi.h"
#include "win/cspdk.h"
#include "win/machine.h"
#include "win/registry.h"

using namespace win;

namespace {

const char* const kNames[] = {MS_ENH_RSA_AES_PROV_A, MS_ENH_RSA_AES_PROV_XP_A, MS_ENHANCED_PROV_A};

DWORD typeOf(const char* name)
{
    return std::string(name) == MS_ENHANCED_PROV_A ? PROV_RSA_FULL : PROV_RSA_AES;
}

bool typeHasDefault(DWORD type)
{
    char name[256];
    DWORD size = sizeof name;
    return CryptGetDefaultProviderA(type, nullptr, CRYPT_MACHINE_DEFAULT, name, &size);
}

HRESULT asHresult(LONG code)
{
    return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(code));
}

} // namespace

/// Registers this library as the software provider; the provider types get it as their
/// default when they have none.
ZORVAK_CSP_EXPORT HRESULT DllRegisterServer()
{
    // "Image Path" is the library's full file name in Windows form, as the loader reports it.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) || !info.dli_fname)
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    std::string image = windowsPath(info.dli_fname);
    for (const char* name : kNames) {
        LONG rc = registerProvider(name, image, typeOf(name));
        if (rc != ERROR_SUCCESS)
            return asHresult(rc);
    }
    if (!typeHasDefault(PROV_RSA_FULL)) {
        LONG rc = registerProviderType(PROV_RSA_FULL, MS_ENHANCED_PROV_A, "RSA Full (Signature and Key Exchange)");
        if (rc != ERROR_SUCCESS)
            return asHresult(rc);
    }
    if (!typeHasDefault(PROV_RSA_AES)) {
        LONG rc = registerProviderType(PROV_RSA_AES, MS_ENH_RSA_AES_PROV_A, "RSA Full and AES");
        if (rc != ERROR_SUCCESS)
            return asHresult(rc);
    }
    return S_OK;
}

ZORVAK_CSP_EXPORT HRESULT DllUnregisterServer()
{
    for (const char* name : kNames)
        unregisterProvider(name);
    return S_OK;
}
