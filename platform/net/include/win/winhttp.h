// WinHTTP's proxy functions in the Windows shape (winhttp.dll, loaded at run time by name):
// the machine's default proxy configuration, the current user's browser proxy settings and
// the proxy for a URL by automatic detection or a configuration script.
//
// The settings live in the registry where Windows keeps them:
// - the user's: HKCU Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections,
//   binary value "DefaultConnectionSettings" (version, counter, flags PROXY_TYPE_*, then the
//   proxy list, the bypass list and the script URL, each as a DWORD length and its bytes);
//   without it the values ProxyEnable, ProxyServer, ProxyOverride and AutoConfigURL of
//   Internet Settings are read;
// - the machine's default: HKLM ...\Internet Settings\Connections, binary value
//   "WinHttpSettings" (size, counter, access flags, proxy list, bypass list, as above).
// Automatic detection asks DNS for the host "wpad" and downloads http://wpad/wpad.dat. Scripts
// are fetched over http and run by the same engine as the PAC library. Texts handed out are
// freed with GlobalFree.
#pragma once

#include <cstdlib>

#include "win/types.h"

namespace win {

using HINTERNET = void*;

inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

inline constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
inline constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
inline constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;

inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
inline constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr DWORD ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR = 12178;
inline constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

// flags of DefaultConnectionSettings
inline constexpr DWORD PROXY_TYPE_DIRECT = 0x01;
inline constexpr DWORD PROXY_TYPE_PROXY = 0x02;
inline constexpr DWORD PROXY_TYPE_AUTO_PROXY_URL = 0x04;
inline constexpr DWORD PROXY_TYPE_AUTO_DETECT = 0x08;

struct WINHTTP_PROXY_INFO {
    DWORD dwAccessType;
    LPWSTR lpszProxy;
    LPWSTR lpszProxyBypass;
};

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
    BOOL fAutoDetect;
    LPWSTR lpszAutoConfigUrl;
    LPWSTR lpszProxy;
    LPWSTR lpszProxyBypass;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
    DWORD dwFlags;
    DWORD dwAutoDetectFlags;
    LPCWSTR lpszAutoConfigUrl;
    LPVOID lpvReserved;
    DWORD dwReserved;
    BOOL fAutoLogonIfChallenged;
};

using pfnWinHttpOpen = HINTERNET (*)(LPCWSTR userAgent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass,
                                     DWORD flags);
using pfnWinHttpCloseHandle = BOOL (*)(HINTERNET handle);
using pfnWinHttpGetIEProxyConfigForCurrentUser = BOOL (*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
using pfnWinHttpGetDefaultProxyConfiguration = BOOL (*)(WINHTTP_PROXY_INFO* info);
using pfnWinHttpGetProxyForUrl = BOOL (*)(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                                          WINHTTP_PROXY_INFO* info);

inline void* GlobalFree(void* memory)
{
    std::free(memory);
    return nullptr;
}

/// How long WinHttpGetProxyForUrl may download and run a script.
inline constexpr DWORD WINHTTP_SCRIPT_LIMIT_MS = 15000;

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
