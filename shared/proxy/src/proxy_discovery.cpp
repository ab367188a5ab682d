// Proxy discovery through WinHTTP (see zorvak/proxy.h).
#include "zorvak/proxy.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win/errors.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/winhttp.h"
#include "zorvak/pac_eval.h"

using namespace win;

namespace {

constexpr const char* kSuiteKey = "Software\\Zorvak\\KRN";
constexpr const char* kWinHttp = "winhttp.dll";

/// The first byte of a value of up to 4 bytes; the default when it cannot be read.
int readSwitch(const char* name, int fallback)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSuiteKey, 0, KEY_QUERY_VALUE, &key) != 0) {
        return fallback;
    }
    // A value longer than this buffer makes the query fail and so gives the fallback. A DWORD is
    // stored low byte first: 1 reads as 1, and 256 as 0.
    BYTE data[4] = {};
    DWORD size = sizeof data;
    LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, data, &size);
    RegCloseKey(key);
    return rc == 0 && size > 0 ? data[0] : fallback;
}

// The attribute lets the compiler check the arguments against the format. Results longer than 1023
// characters are cut.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

char* copyOut(const std::string& text)
{
    return strdup(text.c_str());
}

/// WinHTTP's texts, freed with GlobalFree whichever way discovery ends.
struct WinHttpTexts {
    std::vector<LPWSTR> texts;
    ~WinHttpTexts()
    {
        for (LPWSTR t : texts) {
            GlobalFree(t);
        }
    }
    // Takes over a text as soon as WinHTTP has returned it, so that the early returns of GetProxy
    // need no clean-up of their own. Nulls are skipped.
    void keep(LPWSTR t)
    {
        if (t) {
            texts.push_back(t);
        }
    }
};

bool toWide(const char* text, WString& out)
{
    // With length -1 the count includes the terminator: "abc" gives 4, and the final resize leaves
    // 3 characters. An empty text gives 1, so it still counts as converted.
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    out.assign(static_cast<size_t>(n), u'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n) <= 0) {
        return false;
    }
    out.resize(static_cast<size_t>(n - 1));
    return true;
}

/// Why WinHTTP's last look-up on this thread could not run its script, when the library says so.
std::string scriptProblem(HMODULE library)
{
    // The export is optional. The look-up can change the last error, so callers save theirs first.
    auto problem = procAddress<pfnZorvakGetProxyScriptProblem>(library, ZORVAK_GET_PROXY_SCRIPT_PROBLEM);
    if (!problem) {
        return {};
    }
    char text[512] = {};
    problem(text, sizeof text);
    return text;
}

/// The message, followed by why the proxy script could not run when that is known.
std::string withProblem(const std::string& message, const std::string& why)
{
    return why.empty() ? message : message + " - " + why;
}

bool isTolerated(DWORD error, std::initializer_list<DWORD> codes)
{
    for (DWORD c : codes) {
        if (error == c) {
            return true;
        }
    }
    return false;
}

} // namespace

// Builds one candidate from several sources, later ones replacing earlier ones: the machine's
// WinHTTP default, the user's manual proxy, then automatic detection or the configuration script.
// The return value says whether discovery worked, not whether a proxy was found; a direct
// connection is 1 with a null outProxy.
int GetProxy(const char* url, const char* userAgent, char** outProxy, int* outIsList, char** outMessage)
{
    if (outProxy) {
        *outProxy = nullptr;
    }
    if (outIsList) {
        *outIsList = 0;
    }
    if (outMessage) {
        *outMessage = nullptr;
    }
    if (!url || !outProxy) {
        return 0;
    }
    int noDetection = readSwitch("NoProxyDetection", 0);
    int winHttpFound = readSwitch("WinHttpFound", 1);
    // Detection that is switched off is a success without a proxy, and WinHTTP is not even loaded.
    if (noDetection != 0) {
        return 1;
    }

    std::string notice, problem;
    int result = 1;
    // Every exit below goes through here to deliver at most one message; a problem takes
    // precedence over a notice. A message may accompany success too.
    auto give = [&](int rc) {
        if (outMessage) {
            const std::string& m = !problem.empty() ? problem : notice;
            if (!m.empty()) {
                *outMessage = copyOut(m);
            }
        }
        return rc;
    };

    HMODULE library = LoadLibraryA(kWinHttp);
    // A system without WinHTTP is no failure: the result is 1 and no proxy. The registry switch
    // just decides how the notice is worded.
    if (!library) {
        DWORD e = GetLastError();
        notice = winHttpFound != 0
                     ? format("Failed to load %s (error 0x%08lx), while registry entry WinHttpFound is set.Ignored, no "
                              "proxy setting assumed.",
                              kWinHttp, static_cast<unsigned long>(e))
                     : format("Error 0x%08lx LoadLibrary(\"%s\"). Ignored, no proxy setting assumed.",
                              static_cast<unsigned long>(e), kWinHttp);
        return give(1);
    }
    if (winHttpFound == 0) {
        notice = format("Unexpected succeeded LoadLibrary(\"%s\"), registry entry WinHttpFound being not set.", kWinHttp);
    }

    // Declared before the session's guard and therefore destroyed after it: the session must be
    // closed while the library that holds the close function is still loaded.
    struct Unload {
        HMODULE m;
        ~Unload() { FreeLibrary(m); }
    } unload{library};

    auto open = procAddress<pfnWinHttpOpen>(library, "WinHttpOpen");
    auto ieConfig = procAddress<pfnWinHttpGetIEProxyConfigForCurrentUser>(library, "WinHttpGetIEProxyConfigForCurrentUser");
    auto forUrl = procAddress<pfnWinHttpGetProxyForUrl>(library, "WinHttpGetProxyForUrl");
    auto defaultConfig = procAddress<pfnWinHttpGetDefaultProxyConfiguration>(library, "WinHttpGetDefaultProxyConfiguration");
    auto close = procAddress<pfnWinHttpCloseHandle>(library, "WinHttpCloseHandle");
    // Tested from the last look-up back to the first, so the function named is the latest one that
    // failed, which is the one the last error is read for.
    const char* missing = !close           ? "WinHttpCloseHandle"
                          : !defaultConfig ? "WinHttpGetDefaultProxyConfiguration"
                          : !forUrl        ? "WinHttpGetProxyForUrl"
                          : !ieConfig      ? "WinHttpGetIEProxyConfigForCurrentUser"
                          : !open          ? "WinHttpOpen"
                                           : nullptr;
    if (missing) {
        problem = format("Error 0x%08lx from GetProcAddress(\"%s\")", static_cast<unsigned long>(GetLastError()), missing);
        return give(0);
    }

    WString wideAgent, wideUrl;
    if (!toWide(userAgent ? userAgent : "", wideAgent) || !toWide(url, wideUrl)) {
        problem = format("Error 0x%08lx from MultiByteToWideChar", static_cast<unsigned long>(GetLastError()));
        return give(0);
    }
    // The session serves just as the handle that the look-ups for the URL need.
    HINTERNET session = open(wideAgent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    if (!session) {
        problem = format("Error 0x%08lx from WinHttpOpen", static_cast<unsigned long>(GetLastError()));
        return give(0);
    }
    struct CloseSession {
        pfnWinHttpCloseHandle close;
        HINTERNET session;
        ~CloseSession() { close(session); }
    } closeSession{close, session};

    WinHttpTexts texts;
    WINHTTP_PROXY_INFO machine{};
    if (!defaultConfig(&machine)) {
        problem = format("Error 0x%08lx from WinHttpGetDefaultProxyConfiguration", static_cast<unsigned long>(GetLastError()));
        return give(0);
    }
    texts.keep(machine.lpszProxy);
    texts.keep(machine.lpszProxyBypass);
    // A copy of its own, so replacing the candidate later does not affect the texts kept for
    // release.
    WString candidate = machine.lpszProxy ? WString(machine.lpszProxy) : WString();
    bool isList = false;

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (!ieConfig(&user)) {
        problem = format("Error 0x%08lx from WinHttpGetIEProxyConfigForCurrentUser", static_cast<unsigned long>(GetLastError()));
        return give(0);
    }
    texts.keep(user.lpszProxy);
    texts.keep(user.lpszProxyBypass);
    texts.keep(user.lpszAutoConfigUrl);
    // The user's proxy overrides the machine's; an empty text does not count as a setting.
    if (user.lpszProxy && user.lpszProxy[0]) {
        candidate = user.lpszProxy;
    }

    // Detection comes before the script: when it is switched on, the script address is not
    // consulted, even if detection fails.
    if (user.fAutoDetect) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        options.fAutoLogonIfChallenged = FALSE;
        WINHTTP_PROXY_INFO found{};
        if (forUrl(session, wideUrl.c_str(), &options, &found)) {
            texts.keep(found.lpszProxy);
            texts.keep(found.lpszProxyBypass);
            // A successful answer replaces the manual proxy even when it names none, because that
            // means a direct connection.
            candidate = found.lpszProxy ? WString(found.lpszProxy) : WString();
            isList = true;
        } else {
            // Saved before the library is asked for its reason, since that look-up may change the
            // last error.
            DWORD e = GetLastError();
            const std::string why = scriptProblem(library);
            // These codes mean that detection gave no usable answer; discovery then goes on with
            // the candidate found so far. Other codes end it with 0.
            if (!isTolerated(e, {ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR, ERROR_WINHTTP_AUTODETECTION_FAILED,
                                 ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, ERROR_WINHTTP_UNRECOGNIZED_SCHEME})) {
                problem = withProblem(
                    format("GetProxy - Error 0x%08lx from WinHttpGetProxyForUrl(AutoDetect).", static_cast<unsigned long>(e)),
                    why);
                return give(0);
            }
            // A waiting notice is not displaced: a problem set here would hide it in the final
            // message.
            if (notice.empty()) {
                problem = withProblem(
                    format("GetProxy - Warning 0x%08lx from WinHttpGetProxyForUrl(AutoDetect). Will bypass Proxy.",
                           static_cast<unsigned long>(e)),
                    why);
            }
        }
    } else if (user.lpszAutoConfigUrl && user.lpszAutoConfigUrl[0]) {
        std::string scriptUrl = wideToAnsi(user.lpszAutoConfigUrl);
        size_t file = scriptUrl.find("file://");
        if (file != std::string::npos) {
            char* list = nullptr;
            char* error = nullptr;
            int ok = ZOR_GetPACFileProxyInfo(scriptUrl.c_str() + file + 7, url, &list, &error);
            // Read before the release below can change it. The error text itself is dropped; the
            // message is made from this code and PacLookupProblem().
            DWORD e = GetLastError();
            std::free(error);
            if (ok) {
                // The script's entries up to the first empty one, as a list WinHTTP would give.
                std::string joined;
                // The entries "a:1", "b:2" and an empty one become "a:1;b:2". A null list, left
                // when the script answered DIRECT, gives an empty text and so no proxy.
                for (const char* at = list; at && *at; at += std::strlen(at) + 1) {
                    joined += (joined.empty() ? "" : ";") + std::string(at);
                }
                std::free(list);
                candidate = ansiToWide(joined);
                isList = true;
            } else {
                std::free(list);
                problem = withProblem(format("Error 0x%08lx from WinHttpGetProxyForUrl(AutoConfig)", static_cast<unsigned long>(e)),
                                      PacLookupProblem());
                // With one of these codes discovery continues with the earlier candidate, and the
                // problem is still delivered as the message of a successful call.
                if (!isTolerated(e, {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT,
                                     ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT})) {
                    return give(0);
                }
            }
        } else {
            WINHTTP_AUTOPROXY_OPTIONS options{};
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
            options.fAutoLogonIfChallenged = FALSE;
            WINHTTP_PROXY_INFO found{};
            // No code is tolerated on this path: a script address that WinHTTP cannot use ends
            // discovery with 0.
            if (!forUrl(session, wideUrl.c_str(), &options, &found)) {
                DWORD e = GetLastError();
                problem = withProblem(format("Error 0x%08lx from WinHttpGetProxyForUrl", static_cast<unsigned long>(e)),
                                      scriptProblem(library));
                return give(0);
            }
            texts.keep(found.lpszProxy);
            texts.keep(found.lpszProxyBypass);
            candidate = found.lpszProxy ? WString(found.lpszProxy) : WString();
            isList = true;
        }
    }

    // An empty candidate leaves outProxy null, yet the list flag is reported in both cases, so it
    // can be 1 without a proxy.
    if (!candidate.empty()) {
        int n = WideCharToMultiByte(CP_ACP, 0, candidate.c_str(), -1, nullptr, 0, nullptr, nullptr);
        auto* text = n > 0 ? static_cast<char*>(std::calloc(static_cast<size_t>(n) + 1, 1)) : nullptr;
        if (!text || WideCharToMultiByte(CP_ACP, 0, candidate.c_str(), -1, text, n, nullptr, nullptr) <= 0) {
            std::free(text);
            problem = format("Error 0x%08lx from WideCharToMultiByte", static_cast<unsigned long>(GetLastError()));
            return give(0);
        }
        *outProxy = text;
        if (outIsList) {
            *outIsList = isList ? 1 : 0;
        }
    } else if (outIsList) {
        *outIsList = isList ? 1 : 0;
    }
    // A notice gets this far only when WinHTTP loaded although the registry said it was absent. It
    // is completed with the outcome: for "a:1;b:2" it names "a:1" as the default proxy.
    if (!notice.empty()) {
        notice += ". Ignored, ";
        if (*outProxy) {
            std::string first(*outProxy);
            notice += first.substr(0, first.find(';')) + " used as default proxy";
        } else {
            notice += "no proxy setting assumed";
        }
    }
    return give(result);
}

// Emptying the record after the release makes a second call harmless. The texts share one block,
// so a single free() is enough.
void ProxyRecord_Free(ProxyRecord* record)
{
    if (record) {
        std::free(record->list);
        *record = ProxyRecord{};
    }
}

namespace {

bool fillRecord(const std::vector<std::string>& entries, ProxyRecord* record)
{
    // One byte for the closing empty text plus each entry with its terminator: "a:1" and "b:22"
    // need 1 + 4 + 5 = 10 bytes. The zeroed block already contains the closing byte, and the
    // record is not touched if the allocation fails.
    size_t size = 1;
    for (const std::string& e : entries) {
        size += e.size() + 1;
    }
    auto* list = static_cast<char*>(std::calloc(size, 1));
    if (!list) {
        return false;
    }
    char* at = list;
    for (const std::string& e : entries) {
        std::memcpy(at, e.c_str(), e.size() + 1);
        at += e.size() + 1;
    }
    record->list = list;
    record->count = static_cast<std::int32_t>(entries.size());
    record->size = static_cast<std::int32_t>(size);
    return true;
}

} // namespace

// Interprets the text from GetProxy in one of three forms: a semicolon list from detection or a
// script, manual settings per scheme, or a single proxy for everything. The chosen entries are
// then packed into the record.
int GetProxyUrlEx(const char* url, const char* scheme, const char* userAgent, ProxyRecord* outRecord,
                  char** outMessage)
{
    if (!outRecord) {
        return 0;
    }
    *outRecord = ProxyRecord{};
    char* proxy = nullptr;
    int isList = 0;
    char* message = nullptr;
    // GetProxy sets the proxy text just before a successful return, so after a failure the message
    // is all there is to hand over or release.
    if (!GetProxy(url, userAgent, &proxy, &isList, &message)) {
        if (outMessage) {
            *outMessage = message;
        } else {
            std::free(message);
        }
        return 0;
    }
    int result = 1;
    std::vector<std::string> entries;
    if (proxy && proxy[0]) {
        std::string text(proxy);
        if (isList) {
            size_t start = 0;
            // Runs one step past the last character so that the final piece is closed too:
            // "a:1;b:2" is cut at positions 3 and 7.
            for (size_t i = 1; i <= text.size(); ++i) {
                if (i == text.size() || text[i] == ';') {
                    entries.push_back(text.substr(start, i - start));
                    start = i + 1;
                }
            }
            // an empty entry ends the list for its users
            for (size_t i = 0; i < entries.size(); ++i) {
                // "a:1;;b:2" gives three entries, the second of them empty, and is shortened to
                // "a:1".
                if (entries[i].empty()) {
                    entries.resize(i);
                    break;
                }
            }
        } else if (text.find('=') != std::string::npos) {
            // Settings such as "http=a:1;https=b:2" cannot be resolved without a scheme. The
            // message from GetProxy is replaced by one about the parameter.
            if (!scheme || !scheme[0]) {
                std::free(proxy);
                std::free(message);
                if (outMessage) {
                    *outMessage = strdup("A not-null value is required for the protocol parameter of GetProxyUrlEx");
                }
                return 0;
            }
            // The equals sign belongs to the comparison, so "http" does not match "https=b:2". For
            // "https" the first piece above is passed over and the second gives "b:2".
            std::string wanted = std::string(scheme) + "=";
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find(';', start);
                std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                // Leading spaces are skipped, and a piece made of nothing but spaces cannot match.
                size_t b = piece.find_first_not_of(' ');
                if (b != std::string::npos && equalsNoCase(std::string_view(piece).substr(b, wanted.size()), wanted)) {
                    std::string value = piece.substr(b + wanted.size());
                    // The first match ends the search even when its value is empty. No match and
                    // an empty value both leave the list empty, which means a direct connection.
                    if (!value.empty()) {
                        entries.push_back(value);
                    }
                    break;
                }
                if (end == std::string::npos) {
                    break;
                }
                start = end + 1;
            }
        } else {
            // Without an equals sign the setting applies to every scheme and is taken whole.
            entries.push_back(text);
        }
    }
    std::free(proxy);
    // Without entries the record keeps the zeros from the start and the call still succeeds. If
    // memory runs out, the result is 0 and the message is null.
    if (!entries.empty() && !fillRecord(entries, outRecord)) {
        std::free(message);
        message = nullptr;
        result = 0;
    }
    if (outMessage) {
        *outMessage = message;
    } else {
        std::free(message);
    }
    return result;
}

int GetProxyUrl2Ex(const char* scheme, const char* host, const char* port, const char* path, const char* userAgent,
                   ProxyRecord* outRecord, char** outMessage)
{
    // Cleared before the URL is built, so running out of memory there leaves a null message; the
    // record is emptied on that path as well.
    if (outMessage) {
        *outMessage = nullptr;
    }
    std::string url;
    try {
        url = std::string(scheme ? scheme : "") + "://" + (host ? host : "");
        if (port && port[0]) {
            url += std::string(":") + port;
        }
        if (path && path[0]) {
            if (path[0] != '/') {
                url += '/';
            }
            url += path;
        }
    } catch (const std::bad_alloc&) {
        if (outRecord) {
            *outRecord = ProxyRecord{};
        }
        return 0;
    }
    return GetProxyUrlEx(url.c_str(), scheme, userAgent, outRecord, outMessage);
}
