// Helpers shared by the entry points.
#pragma once

#include "frame.h"
#include "win/errors.h"
#include "zorvak/csp/handle_tables.h"
#include "zorvak/trace.h"

inline constexpr win::DWORD CODE_E_HANDLE = static_cast<win::DWORD>(win::E_HANDLE);
inline constexpr win::DWORD CODE_E_POINTER = static_cast<win::DWORD>(win::E_POINTER);
inline constexpr win::DWORD CODE_E_NOTIMPL = static_cast<win::DWORD>(win::E_NOTIMPL);

/// The frame's context check: E_HANDLE for 0, then the extended error of the previous call is
/// cleared (NTE_FAIL when the handle names no context).
inline win::DWORD CheckContext(win::HCRYPTPROV hProv)
{
    if (hProv == 0)
        return CODE_E_HANDLE;
    return CleanExtendedErrorChecked(hProv);
}

/// Reads the provider record; NTE_BAD_UID after the failed-call line.
inline win::DWORD ReadProvider(win::HCRYPTPROV hProv, ProviderRecord* record)
{
    if (int rc = CryptProv_Read(hProv, record); rc != 0) {
        TraceFailedCall("CryptProv_Read", static_cast<win::DWORD>(rc));
        return win::NTE_BAD_UID;
    }
    return 0;
}

/// The last error of a failed call, never 0.
inline win::DWORD FailedCallCode(const char* name)
{
    win::DWORD code = win::GetLastError();
    if (code == 0)
        code = win::NTE_FAIL;
    TraceFailedCall(name, code);
    return code;
}

inline unsigned long AsUlong(win::ULONG_PTR value)
{
    return static_cast<unsigned long>(value);
}
