// The PAC library (jsproxy.dll) in the Windows shape, loaded at run time by name. The script is
// kept per thread by InternetInitializeAutoProxyDll; each InternetGetProxyInfo runs it in a new
// engine, so threads evaluate at once. Answers are allocated on the process heap (HeapFree).
#pragma once

#include <cstdlib>

#include "win/types.h"

namespace win {

struct AUTO_PROXY_SCRIPT_BUFFER {
    DWORD dwStructSize;
    LPSTR lpszScriptBuffer;
    DWORD dwScriptBufferSize;
};

using pfnInternetInitializeAutoProxyDll = BOOL (*)(DWORD version, LPSTR downloadedTempFile, LPSTR mime,
                                                    void* autoProxyCallbacks, AUTO_PROXY_SCRIPT_BUFFER* scriptBuffer);
using pfnInternetGetProxyInfo = BOOL (*)(LPCSTR url, DWORD urlLength, LPSTR hostName, DWORD hostNameLength,
                                          LPSTR* proxyHostName, LPDWORD proxyHostNameLength);

inline HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(1)); }
inline BOOL HeapFree(HANDLE, DWORD, void* memory)
{
    std::free(memory);
    return 1;
}

/// Error of a script that fails or gives no answer.
inline constexpr DWORD JSPROXY_E_SCRIPT = 1003;

/// How long one InternetGetProxyInfo may run the script before the engine stops it.
inline constexpr DWORD JSPROXY_SCRIPT_LIMIT_MS = 15000;

// ---- why a script could not run (beyond Windows) ----------------------------------------------
//
// Windows answers a failed look-up with an error code alone, the same for a broken script and for
// an evaluation that could not run at all. Both libraries also export
// ZorvakGetProxyScriptProblem (looked up by name like the others; absent from a library that
// has no such notion): why the last look-up of the calling thread (InternetGetProxyInfo,
// WinHttpGetProxyForUrl) could not run the script or lost its evaluator (the evaluator is
// missing, could not start, crashed, ...), in the library's own words, never the script's; empty
// when the script ran. It gives the text's length (0: none) and copies at most size - 1
// characters and a terminating zero into buffer when buffer is given and size is not 0.
using pfnZorvakGetProxyScriptProblem = DWORD (*)(LPSTR buffer, DWORD size);
inline constexpr const char* ZORVAK_GET_PROXY_SCRIPT_PROBLEM = "ZorvakGetProxyScriptProblem";

} // namespace win
