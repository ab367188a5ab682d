// A library for zregsvr's tests: registration succeeds, unregistration is refused.
#include "win/errors.h"

extern "C" win::HRESULT DllRegisterServer()
{
    return win::S_OK;
}

extern "C" win::HRESULT DllUnregisterServer()
{
    return win::E_ACCESSDENIED;
}
