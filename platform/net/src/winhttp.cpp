// WinHTTP's proxy functions (see win/winhttp.h).
#include <cstdlib>
#include <netdb.h>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "script_download.h"
#include "win/errors.h"
#include "win/pac_engine.h"
#include "win/registry.h"
#include "win/text.h"
#include "win/winhttp.h"

using namespace win;

namespace {

// Answers WinHTTP's questions about which proxy to use, either from settings stored in the
// registry or by fetching and running a proxy script for one URL. The two configuration calls read
// a binary blob through readValue and take it apart with BlobReader; the current user's call falls
// back to separate registry values when there is no blob. WinHttpGetProxyForUrl finds the script's
// address, downloads and evaluates it, and reduces its answer with proxiesOfAnswer. Results leave
// as strings made by globalCopy, which the caller owns and frees. If the evaluator itself failed,
// its message stays in t_problem for a later ZorvakGetProxyScriptProblem call on the same thread.
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kConnections = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

struct Session {
    std::u16string userAgent;
};

// Each look-up on the thread clears it first, so it must be fetched on the same thread before the
// next look-up.
thread_local std::string t_problem; // why this thread's last look-up could not run its script

// An empty text becomes a null pointer, so callers of the API see "not set" and "set to nothing"
// alike. Exhaustion is thrown, and the exported functions must catch it to turn it into an error
// code.
LPWSTR globalCopy(const std::string& text)
{
    if (text.empty()) {
        return nullptr;
    }
    WString wide = utf8ToWide(text);
    auto* out = static_cast<WCHAR*>(std::malloc((wide.size() + 1) * sizeof(WCHAR)));
    if (!out) {
        throw std::bad_alloc();
    }
    std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return out;
}

// Yields nothing when the key or value cannot be read; `type` is written only on success, so
// callers preset it.
std::optional<std::vector<BYTE>> readValue(HKEY root, const char* key, const char* name, DWORD* type = nullptr)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, key, 0, KEY_READ, &k) != 0) {
        return std::nullopt;
    }
    DWORD t = 0, size = 0;
    std::optional<std::vector<BYTE>> out;
    // The first query asks only for the size, the second fetches that many bytes.
    if (RegQueryValueExA(k, name, nullptr, &t, nullptr, &size) == 0) {
        std::vector<BYTE> data(size);
        if (RegQueryValueExA(k, name, nullptr, &t, data.data(), &size) == 0) {
            // The second query reports how much it really wrote, which may be less than was
            // allocated.
            data.resize(size);
            out = std::move(data);
            if (type) {
                *type = t;
            }
        }
    }
    RegCloseKey(k);
    return out;
}

std::string readText(HKEY root, const char* key, const char* name)
{
    DWORD type = 0;
    auto v = readValue(root, key, name, &type);
    if (!v || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    std::string text(v->begin(), v->end());
    // Registry strings are normally stored with their terminator; the cut removes it and whatever
    // follows.
    return text.substr(0, text.find('\0'));
}

std::optional<DWORD> readDword(HKEY root, const char* key, const char* name)
{
    DWORD type = 0;
    auto v = readValue(root, key, name, &type);
    // A value of another type or shorter than four bytes counts as absent, so the caller's default
    // applies.
    if (!v || type != REG_DWORD || v->size() < 4) {
        return std::nullopt;
    }
    DWORD d;
    std::memcpy(&d, v->data(), 4);
    return d;
}

/// Reads DWORD-prefixed fields of a connection-settings blob.
class BlobReader {
public:
    // Keeps a reference, not a copy: the vector must outlive the reader.
    explicit BlobReader(const std::vector<BYTE>& data) : m_data(data) {}
    bool dword(DWORD& out)
    {
        // Keeps m_at from ever passing the end. With 10 bytes, two reads bring m_at to 8, and a
        // third is refused because 12 > 10.
        if (m_at + 4 > m_data.size()) {
            return false;
        }
        std::memcpy(&out, m_data.data() + m_at, 4);
        m_at += 4;
        return true;
    }
    bool text(std::string& out)
    {
        DWORD length = 0;
        // The length is compared with what is left instead of being added to m_at, so a huge
        // length cannot wrap around. The subtraction cannot go below zero because m_at stays
        // within the data.
        if (!dword(length) || length > m_data.size() - m_at) {
            return false;
        }
        out.assign(reinterpret_cast<const char*>(m_data.data() + m_at), length);
        out = out.substr(0, out.find('\0'));
        // Advances by the stored length even if the text was cut at a NUL, so that the next field
        // is read from its right place.
        m_at += length;
        return true;
    }

private:
    const std::vector<BYTE>& m_data;
    size_t m_at = 0;
};

/// Turns a script's answer into WinHTTP's proxy list: PROXY entries in order up to the first
/// DIRECT; other kinds (SOCKS, HTTPS, ...) are not proxies WinHTTP could use and are skipped.
std::string proxiesOfAnswer(const std::string& answer)
{
    // For example "PROXY a:80; SOCKS b:1; PROXY c:81; DIRECT; PROXY d:82" gives "a:80;c:81". An
    // empty list means a direct connection.
    std::string list;
    size_t start = 0;
    while (start <= answer.size()) {
        size_t end = answer.find(';', start);
        std::string piece = answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // After the last piece, start is set one past the size, which ends the loop; an answer
        // ending in ';' yields one more, empty piece that is skipped.
        start = end == std::string::npos ? answer.size() + 1 : end + 1;
        size_t b = piece.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) {
            continue;
        }
        piece = piece.substr(b);
        std::string upper = toUpperAscii(piece);
        if (upper.rfind("DIRECT", 0) == 0) {
            break;
        }
        // The size test comes before piece[5] is read. The blank is required so that a longer word
        // beginning with PROXY is not taken for the keyword.
        if (upper.rfind("PROXY", 0) != 0 || piece.size() <= 5 || (piece[5] != ' ' && piece[5] != '\t')) {
            continue;
        }
        std::string target = piece.substr(5);
        // If only blanks follow the keyword, the search returns npos and the erase empties the
        // target, which is then skipped.
        target.erase(0, target.find_first_not_of(" \t"));
        target.erase(target.find_last_not_of(" \t\r\n") + 1);
        if (target.empty()) {
            continue;
        }
        if (!list.empty()) {
            list += ';';
        }
        list += target;
    }
    return list;
}

// Asks for IPv4 addresses only, in keeping with the DNS A detection it serves.
bool hostResolves(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return false;
    }
    ::freeaddrinfo(found);
    return true;
}

bool hasHttpScheme(const std::string& url)
{
    std::string lower = toLowerAscii(url);
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

} // namespace

extern "C" HINTERNET WinHttpOpen(LPCWSTR userAgent, DWORD, LPCWSTR, LPCWSTR, DWORD)
{
    auto* session = new (std::nothrow) Session;
    if (!session) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (userAgent) {
        session->userAgent = userAgent;
    }
    return session;
}

extern "C" BOOL WinHttpCloseHandle(HINTERNET handle)
{
    // The handle must come from WinHttpOpen and be closed once, since the cast below cannot check
    // it.
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete static_cast<Session*>(handle);
    return TRUE;
}

extern "C" BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info)
{
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *info = WINHTTP_PROXY_INFO{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    auto blob = readValue(HKEY_LOCAL_MACHINE, kConnections, "WinHttpSettings");
    // No stored setting is not an error: the caller gets the "no proxy" result filled in above.
    if (!blob) {
        return TRUE;
    }
    BlobReader r(*blob);
    DWORD size = 0, counter = 0, flags = 0;
    std::string proxy, bypass;
    // The fields must be read in this order, as each text starts where the previous one ended. A
    // blob that is too short at any point is rejected as a whole.
    if (!r.dword(size) || !r.dword(counter) || !r.dword(flags) || !r.text(proxy) || !r.text(bypass)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    try {
        // Without the flag, or with an empty name, the stored texts are ignored and the access
        // type remains "no proxy".
        if ((flags & PROXY_TYPE_PROXY) && !proxy.empty()) {
            info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            info->lpszProxy = globalCopy(proxy);
            info->lpszProxyBypass = globalCopy(bypass);
        }
    } catch (const std::bad_alloc&) {
        // The proxy may already be copied when copying the bypass list fails; it is released and
        // the structure reset, so the caller receives no pointer to freed memory.
        GlobalFree(info->lpszProxy);
        *info = WINHTTP_PROXY_INFO{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config)
{
    if (!config) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{};
    bool autoDetect = false;
    std::string proxy, bypass, script;
    // The blob, when present, wins outright: the separate values below are read only if there is
    // none, and a damaged blob fails the call instead of falling back to them.
    if (auto blob = readValue(HKEY_CURRENT_USER, kConnections, "DefaultConnectionSettings")) {
        BlobReader r(*blob);
        DWORD version = 0, counter = 0, flags = 0;
        std::string p, b, s;
        if (!r.dword(version) || !r.dword(counter) || !r.dword(flags) || !r.text(p) || !r.text(b) || !r.text(s)) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        autoDetect = (flags & PROXY_TYPE_AUTO_DETECT) != 0;
        // The blob may hold texts that are switched off; only those whose flag is set are
        // reported.
        if (flags & PROXY_TYPE_PROXY) {
            proxy = p;
            bypass = b;
        }
        if (flags & PROXY_TYPE_AUTO_PROXY_URL) {
            script = s;
        }
    } else {
        if (readDword(HKEY_CURRENT_USER, kInternetSettings, "ProxyEnable").value_or(0) != 0) {
            proxy = readText(HKEY_CURRENT_USER, kInternetSettings, "ProxyServer");
            bypass = readText(HKEY_CURRENT_USER, kInternetSettings, "ProxyOverride");
        }
        // The script address has no switch of its own among these values: being present is enough.
        script = readText(HKEY_CURRENT_USER, kInternetSettings, "AutoConfigURL");
        autoDetect = readDword(HKEY_CURRENT_USER, kInternetSettings, "AutoDetect").value_or(0) != 0;
    }
    try {
        config->fAutoDetect = autoDetect ? TRUE : FALSE;
        config->lpszProxy = globalCopy(proxy);
        config->lpszProxyBypass = globalCopy(bypass);
        config->lpszAutoConfigUrl = globalCopy(script);
    } catch (const std::bad_alloc&) {
        // The script address needs no release: it is copied last, so if anything throws it was
        // never assigned.
        GlobalFree(config->lpszProxy);
        GlobalFree(config->lpszProxyBypass);
        *config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{};
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                                      WINHTTP_PROXY_INFO* info)
{
    // Cleared ahead of the argument checks, so that even a refused call leaves no message from an
    // earlier one.
    t_problem.clear();
    if (!session || !url || !options || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *info = WINHTTP_PROXY_INFO{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    std::string target = wideToUtf8(url);
    if (!hasHttpScheme(target)) {
        SetLastError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        return FALSE;
    }
    // One deadline covers both download and evaluation: time spent on fetching the script is taken
    // from the time it has to run.
    auto deadline = std::chrono::steady_clock::now() + pac::timeLimit(WINHTTP_SCRIPT_LIMIT_MS);
    std::string scriptUrl;
    if (options->dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) {
        // DHCP option 252 is not reachable from here; DNS names the host "wpad".
        if (!(options->dwAutoDetectFlags & WINHTTP_AUTO_DETECT_TYPE_DNS_A) ||
            !hostResolves("wpad")) {
            SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
            return FALSE;
        }
        scriptUrl = "http://wpad/wpad.dat";
    } else if ((options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) && options->lpszAutoConfigUrl) {
        scriptUrl = wideToUtf8(options->lpszAutoConfigUrl);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string script;
    unsigned long rc = pac::downloadScript(scriptUrl, deadline, script);
    if (rc != 0) {
        // The download's complaint concerns the script's address. It is translated because the
        // same code from this function means that the caller's own URL has a wrong scheme.
        SetLastError(rc == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ? ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
                                                             : static_cast<DWORD>(rc));
        return FALSE;
    }
    pac::Result r = pac::evaluate(script, target, pac::hostOfUrl(target), deadline);
    if (!r.ok) {
        // The text is kept only when the evaluator failed; for other failures the error code is
        // all the caller gets.
        if (r.evaluatorFailed)
            t_problem = r.error;
        SetLastError(r.timedOut      ? ERROR_WINHTTP_TIMEOUT
                     : r.outOfMemory ? ERROR_NOT_ENOUGH_MEMORY
                                     : ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
        return FALSE;
    }
    // An answer with no usable proxy is still a success, with the result left at "no proxy".
    std::string list = proxiesOfAnswer(r.answer);
    if (!list.empty()) {
        try {
            info->lpszProxy = globalCopy(list);
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        // Set only after the copy succeeded, so a failed call never names a proxy type without a
        // proxy.
        info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    }
    return TRUE;
}

extern "C" DWORD ZorvakGetProxyScriptProblem(LPSTR buffer, DWORD size)
{
    return static_cast<DWORD>(pac::copyProblem(t_problem, buffer, size));
}
