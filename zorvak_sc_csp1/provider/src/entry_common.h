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

/// Reads the provider record and keeps the table mutex; NTE_BAD_UID after the failed-call line.
inline win::DWORD ReadProviderLocked(win::HCRYPTPROV hProv, ProviderRecord* record)
{
    if (int rc = CryptProv_ReadLocked(hProv, record); rc != 0) {
        TraceFailedCall("CryptProv_ReadLocked", static_cast<win::DWORD>(rc));
        return win::NTE_BAD_UID;
    }
    return 0;
}

/// Puts back a provider record read with ReadProviderLocked, under the mutex still held. A record
/// already put back (the mutex released) is not written again: with a fresh lock the copy could
/// overwrite what another thread stored meanwhile. A failure turns a result of 0 into NTE_FAIL.
inline win::DWORD PutBackProvider(win::HCRYPTPROV hProv, const ProviderRecord* record, int stillLocked,
                                  win::DWORD result)
{
    if (stillLocked && CryptProv_ReplaceLocked(hProv, record) != 0) {
        TraceFailedCall("CryptProv_ReplaceLocked", RECORD_WRITE_FAILED);
        if (result == 0)
            result = win::NTE_FAIL;
    }
    return result;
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

/// The argument line of a pointer: its address, or NULL.
inline void TracePointerArgument(const char* name, const void* pointer)
{
    if (pointer)
        TraceArgumentF("%s=0x%08lx", name, AsUlong(reinterpret_cast<win::ULONG_PTR>(pointer)));
    else
        TraceArgumentF("%s=NULL", name);
}

/// The argument line of an in/out length: its value, or NULL.
inline void TraceLengthArgument(const char* name, const win::DWORD* length)
{
    if (length)
        TraceArgumentF("*%s=%lu", name, static_cast<unsigned long>(*length));
    else
        TraceArgumentF("%s=NULL", name);
}

/// The caller's buffer length of an in/out length, which is cleared; 0 without one.
inline win::DWORD TakeBufferLength(win::DWORD* pdwDataLen)
{
    win::DWORD bufferLength = 0;
    if (pdwDataLen) {
        bufferLength = *pdwDataLen;
        *pdwDataLen = 0;
    }
    return bufferLength;
}

/// Reads a key record; NTE_BAD_KEY after the failed-call line.
inline win::DWORD ReadKey(win::HCRYPTKEY hKey, win::HCRYPTPROV hProv, KeyRecord* key)
{
    if (int rc = CryptKey_Read(hKey, hProv, key); rc != 0) {
        TraceFailedCall("CryptKey_Read", static_cast<win::DWORD>(rc));
        return win::NTE_BAD_KEY;
    }
    return 0;
}

/// Reads a hash record; NTE_BAD_HASH after the failed-call line.
inline win::DWORD ReadHash(win::HCRYPTHASH hHash, win::HCRYPTPROV hProv, HashRecord* hash)
{
    if (int rc = CryptHash_Read(hHash, hProv, hash); rc != 0) {
        TraceFailedCall("CryptHash_Read", static_cast<win::DWORD>(rc));
        return win::NTE_BAD_HASH;
    }
    return 0;
}

/// The end of a parameter query passed on to the sub-provider: the length goes out on success
/// and on ERROR_MORE_DATA (then the code is that one); the data's bytes are traced when given.
inline win::DWORD FinishSubParamQuery(win::BOOL ok, const char* call, win::DWORD length, win::DWORD* pdwDataLen,
                                      const win::BYTE* tracedData)
{
    if (!ok) {
        win::DWORD code = win::GetLastError();
        if (code == win::ERROR_MORE_DATA) {
            *pdwDataLen = length;
            TraceOutputF("*pdwDataLen=%lu", static_cast<unsigned long>(length));
            return code;
        }
        return FailedCallCode(call);
    }
    *pdwDataLen = length;
    if (tracedData)
        TraceOutputBytes("pbData[]", tracedData, length);
    TraceOutputF("*pdwDataLen=%lu", static_cast<unsigned long>(length));
    return 0;
}
