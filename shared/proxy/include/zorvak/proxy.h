// Proxy discovery: which proxies the HTTPS clients use for a URL, from the user's browser
// settings through WinHTTP (manual proxy, automatic detection, configuration script; a local
// script is evaluated by the PAC library), and the browser option checks of the request.
#pragma once

#include <cstdint>

/// Proxies for one URL: texts one after another, each ended by a zero byte, the list ended by
/// an empty text. All zero for a direct connection. The list is released with free().
struct ProxyRecord {
    char* list;
    std::int32_t count;
    std::int32_t size; // bytes including every terminator
};

/// 1 (success, possibly no proxy) or 0. outProxy: the proxy text (free()), or nothing;
/// outIsList: 1 when it came from automatic detection or a script ("a;b" lists);
/// outMessage: a text for the caller's log (free()), or nothing.
int GetProxy(const char* url, const char* userAgent, char** outProxy, int* outIsList, char** outMessage);

/// GetProxy for the URL, turned into the record for the scheme. 1 or 0.
int GetProxyUrlEx(const char* url, const char* scheme, const char* userAgent, ProxyRecord* outRecord,
                  char** outMessage);

/// Builds scheme://host[:port][/path] and calls GetProxyUrlEx. 1 or 0.
int GetProxyUrl2Ex(const char* scheme, const char* host, const char* port, const char* path, const char* userAgent,
                   ProxyRecord* outRecord, char** outMessage);

/// Releases the record's list and empties it.
void ProxyRecord_Free(ProxyRecord* record);

/// The browser's advanced options the request reports: 1 checked, 0 unchecked, -1 cannot tell.
int IEOptionCachePages();
int IEOptionCacheFlush();
int IEOptionProxyHttp11();
