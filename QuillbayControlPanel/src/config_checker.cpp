/*
 * Compares the user's browser settings with option definitions kept in the machine's part of the
 * registry, and also looks up the service's zone, compares the clock with a web server's date and
 * reports browser and module names. For an option, ReadOptionDefinition supplies the checked,
 * unchecked and default values and the place of the setting; the tests then read that place under
 * the current user, and the corrections write to it. Registry values are read anew on each call,
 * so a test after a correction sees the new setting.
 */
#include "config_checker.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "win/folders.h"
#include "win/module.h"
#include "reg_access.h"
#include "win/registry.h"
#include "zorvak/trace.h"

namespace quillbay::config_checker {
namespace {

using namespace win;

const char kAdvancedOptions[] = "Software\\Microsoft\\Internet Explorer\\AdvancedOptions\\";
const char kTrustedZone[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones\\2";
const char kZoneMap[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains";
const char kCheckerSettings[] = "Software\\Zorvak\\KRN\\ConfigChecker";

// Owns one opened registry key for a scope. The status is kept beside the handle so that
// readSetting can tell a missing key from another failure; copying is barred because two owners
// would close the same handle twice.
struct Key {
    HKEY handle = nullptr;
    LONG status = ERROR_FILE_NOT_FOUND;
    Key(HKEY root, const std::string& path, REGSAM access)
    {
        status = RegOpenKeyExA(root, path.c_str(), 0, access, &handle);
        if (status != ERROR_SUCCESS)
            handle = nullptr;
    }
    ~Key()
    {
        if (handle)
            RegCloseKey(handle);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

/// The status of the read; the value only on success.
LONG readDword(HKEY key, const char* name, DWORD& value)
{
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    LONG status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (status != ERROR_SUCCESS)
        return status;
    // A shorter value or one of another type is refused, and the caller's variable stays untouched
    // as in the failure above.
    if (type != REG_DWORD || size != sizeof data)
        return ERROR_INVALID_DATA;
    value = data;
    return ERROR_SUCCESS;
}

std::optional<std::string> readString(HKEY key, const char* name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    // The first call gave the size in bytes; the second fills the buffer and updates it. Stored
    // data may or may not carry terminators, so trailing ones are stripped.
    std::string text(size, '\0');
    if (size && RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
        return std::nullopt;
    text.resize(std::min<std::size_t>(size, text.size()));
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

std::optional<std::string> readString(HKEY root, const std::string& path, const char* name)
{
    return reg::readString(root, path, name);
}

/// The user's setting of an option: ERROR_SUCCESS with the value (a missing setting counts as the
/// default unless `mustExist`), otherwise the failure.
LONG readSetting(const OptionDefinition& definition, bool mustExist, DWORD& value)
{
    Key key(HKEY_CURRENT_USER, definition.regPath, KEY_READ);
    LONG status = key.handle ? readDword(key.handle, definition.valueName.c_str(), value) : key.status;
    // A missing key and a missing value both report ERROR_FILE_NOT_FOUND, so either yields the
    // default. Other failures, such as a wrong type, are passed on and end as -1 in the tests.
    if (status == ERROR_FILE_NOT_FOUND && !mustExist) {
        value = definition.defaultValue;
        return ERROR_SUCCESS;
    }
    return status;
}

// Compares the whole value with the two defined ones, so a third value counts as unknown: if the
// definitions are 1 and 0, a stored 2 gives -1.
int equalityTest(const std::string& option, bool mustExist = false)
{
    std::optional<OptionDefinition> definition = ReadOptionDefinition(option);
    if (!definition)
        return -1;
    DWORD value = 0;
    if (readSetting(*definition, mustExist, value) != ERROR_SUCCESS)
        return -1;
    if (value == definition->checkedValue)
        return 1;
    if (value == definition->uncheckedValue)
        return 0;
    return -1;
}

int bitMaskTest(const std::string& option)
{
    std::optional<OptionDefinition> definition = ReadOptionDefinition(option);
    if (!definition)
        return -1;
    DWORD value = 0;
    if (readSetting(*definition, false, value) != ERROR_SUCCESS)
        return -1;
    // Only the option's own bits are compared. With a checked mask of 0x80 and an unchecked value
    // of 0, a setting of 0xA0 gives 0x80 and so 1, and 0x20 gives 0. A mask of several bits with
    // just some of them set can match neither and give -1.
    DWORD masked = value & definition->checkedValue;
    if (masked == definition->checkedValue)
        return 1;
    if (masked == definition->uncheckedValue)
        return 0;
    return -1;
}

/// Writes a DWORD into the user's existing key of the option.
bool writeSetting(const OptionDefinition& definition, DWORD value)
{
    Key key(HKEY_CURRENT_USER, definition.regPath, KEY_SET_VALUE);
    if (!key.handle)
        return false;
    return RegSetValueExA(key.handle, definition.valueName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value) == ERROR_SUCCESS;
}

// Replaces the whole value, which suits options tested by equality. An option that is a bit in a
// mask needs the OR in CorrectSecureProtocols, or the other bits would be lost. A failed write is
// not reported, so a caller learns of it by testing again.
void correctTo(const std::string& option, bool checked)
{
    if (std::optional<OptionDefinition> definition = ReadOptionDefinition(option))
        writeSetting(*definition, checked ? definition->checkedValue : definition->uncheckedValue);
}

std::string lower(std::string text)
{
    // The cast is needed because tolower is undefined for negative values other than EOF. The
    // length is unchanged, which FetchServerDate relies on for its offsets.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

/// The host of an "scheme://host[:port]/..." address, lower-cased; empty when there is none.
std::string hostOf(const std::string& url, std::string& scheme)
{
    std::size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0)
        return {};
    scheme = lower(url.substr(0, colon));
    std::size_t start = colon + 3;
    std::size_t end = url.find_first_of(":/?#", start);
    std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (std::size_t at = host.rfind('@'); at != std::string::npos)
        host.erase(0, at + 1);
    return lower(host);
}

} // namespace

std::optional<OptionDefinition> ReadOptionDefinition(const std::string& option)
{
    Key key(HKEY_LOCAL_MACHINE, kAdvancedOptions + option, KEY_READ);
    if (!key.handle)
        return std::nullopt;
    OptionDefinition definition;
    DWORD checked = 0, unchecked = 0, fallback = 0;
    if (readDword(key.handle, "CheckedValue", checked) != ERROR_SUCCESS ||
        readDword(key.handle, "UncheckedValue", unchecked) != ERROR_SUCCESS)
        return std::nullopt;
    // The cache flush option is the one that may lack a readable default, which then counts as 0;
    // for others the definition is rejected.
    if (readDword(key.handle, "DefaultValue", fallback) != ERROR_SUCCESS) {
        if (lower(option) != "crypto\\cache_flush")
            return std::nullopt;
        fallback = 0;
    }
    std::optional<std::string> regPath = readString(key.handle, "RegPath");
    std::optional<std::string> valueName = readString(key.handle, "ValueName");
    if (!regPath || !valueName)
        return std::nullopt;
    definition.checkedValue = checked;
    definition.uncheckedValue = unchecked;
    definition.defaultValue = fallback;
    definition.regPath = *regPath;
    definition.valueName = *valueName;
    return definition;
}

int IsCachePagesChecked() { return equalityTest("CRYPTO\\CACHE_PAGES"); }
int IsCacheFlushChecked() { return equalityTest("CRYPTO\\CACHE_FLUSH"); }
int IsHttp11Checked() { return equalityTest("HTTP\\GENABLE"); }
int IsHttp11ProxyChecked() { return equalityTest("HTTP\\PROXY"); }
int IsNativeXmlHttpChecked() { return equalityTest("CRYPTO\\XMLHTTP", true); }
int IsSsl30Checked() { return bitMaskTest("CRYPTO\\SSL3.0"); }
int IsTls10Checked() { return bitMaskTest("CRYPTO\\TLS1.0"); }

int IsSecureProtocolChecked()
{
    // TLS is consulted when the SSL test gives a definite 0; an unknown SSL state is returned as
    // -1 even if TLS is on.
    int ssl = IsSsl30Checked();
    return ssl == 0 ? IsTls10Checked() : ssl;
}

void CorrectCacheFlush() { correctTo("CRYPTO\\CACHE_FLUSH", false); }
void CorrectHttp11() { correctTo("HTTP\\GENABLE", true); }
void CorrectHttp11Proxy() { correctTo("HTTP\\PROXY", true); }
void CorrectNativeXmlHttp() { correctTo("CRYPTO\\XMLHTTP", true); }

ProtocolCorrection CorrectSecureProtocols()
{
    ProtocolCorrection result;
    if (std::optional<OptionDefinition> tls = ReadOptionDefinition("CRYPTO\\TLS1.0")) {
        DWORD value = 0;
        // The bits are added with OR so the other protocols in the value survive: 0x28 with a mask
        // of 0x80 is written as 0xA8. tls10Set stays false both when the bits were already there
        // and when reading or writing failed.
        if (readSetting(*tls, false, value) == ERROR_SUCCESS && (value & tls->checkedValue) != tls->checkedValue)
            result.tls10Set = writeSetting(*tls, value | tls->checkedValue);
    }
    if (std::optional<OptionDefinition> ssl = ReadOptionDefinition("CRYPTO\\SSL3.0")) {
        DWORD value = 0;
        if (readSetting(*ssl, false, value) == ERROR_SUCCESS && (value & ssl->checkedValue) != ssl->checkedValue)
            result.ssl30Refused = true;
    }
    return result;
}

int IsTrustedZoneProtectedModeOn()
{
    Key key(HKEY_CURRENT_USER, kTrustedZone, KEY_READ);
    DWORD value = 0;
    if (!key.handle || readDword(key.handle, "2500", value) != ERROR_SUCCESS)
        return -1;
    if (value == 0)
        return 1;
    if (value == 3)
        return 0;
    return -1;
}

bool CorrectTrustedZoneProtectedMode() { return IsTrustedZoneProtectedModeOn() == 1; }

int MapUrlToZone(const std::string& url)
{
    std::string scheme;
    std::string host = hostOf(url, scheme);
    if (host.empty())
        return -1;
    // The zone map holds domains with their sub-domains as keys ("example.com\www"); the most
    // specific entry naming the scheme (or "*") decides.
    std::vector<std::string> labels;
    for (std::size_t start = 0;;) {
        std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // Zone 3 stands until an entry is found. Lookups begin with two labels, so a host of a single
    // label stays at 3.
    int zone = 3;
    for (std::size_t domainLabels = 2; domainLabels <= labels.size(); ++domainLabels) {
        std::string domain;
        for (std::size_t i = labels.size() - domainLabels; i < labels.size(); ++i)
            domain += (domain.empty() ? "" : ".") + labels[i];
        std::string path = std::string(kZoneMap) + "\\" + domain;
        for (std::size_t sub = 0;; ++sub) {
            // first the domain itself, then its sub-domain parts from the nearest to the host
            if (sub > labels.size() - domainLabels)
                break;
            std::string keyPath = path;
            if (sub > 0) {
                std::string subdomain;
                for (std::size_t i = labels.size() - domainLabels - sub; i < labels.size() - domainLabels; ++i)
                    subdomain += (subdomain.empty() ? "" : ".") + labels[i];
                keyPath += "\\" + subdomain;
            }
            Key key(HKEY_CURRENT_USER, keyPath, KEY_READ);
            if (!key.handle)
                continue;
            // Within one key the entry for the scheme is preferred to "*"; a key with neither
            // leaves the zone found so far.
            DWORD value = 0;
            if (readDword(key.handle, scheme.c_str(), value) == ERROR_SUCCESS ||
                readDword(key.handle, "*", value) == ERROR_SUCCESS)
                zone = static_cast<int>(value);
        }
    }
    return zone;
}

int _IsZorvakInTrustedSites()
{
    std::optional<std::string> url = readString(HKEY_LOCAL_MACHINE, kCheckerSettings, "ServiceUrl");
    if (!url) {
        TraceDetail("MapUrlToZone  failed  error: 0x80070002");
        return -1;
    }
    int zone = MapUrlToZone(*url);
    if (zone < 0) {
        TraceDetail("MapUrlToZone  failed  error: 0x80070057");
        return -1;
    }
    if (zone == 2)
        return 1;
    TraceDetail(("The service's domain is not in the trusted site zone, zone: " + std::to_string(zone)).c_str());
    return 0;
}

std::optional<std::time_t> ParseHttpDate(const std::string& text)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char weekday[4] = {}, month[4] = {}, zone[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The widths keep each word within its four-byte buffer, and requiring all 8 conversions
    // rejects shortened dates. The weekday is read but not compared with the date.
    if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", weekday, &day, month, &year, &hour, &minute, &second,
                    zone) != 8 ||
        std::strcmp(zone, "GMT") != 0)
        return std::nullopt;
    int m = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(months[i], month) == 0)
            m = i;
    if (m < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970)
        return std::nullopt;
    std::tm parts{};
    // tm counts years from 1900 and months from 0, so Sun, 06 Nov 1994 becomes 94 and 10. timegm
    // reads the fields as UTC; mktime would take them as local time.
    parts.tm_year = year - 1900;
    parts.tm_mon = m;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return timegm(&parts);
}

int CheckClock(int allowedMinutes, const DateFetcher& fetch, std::time_t now)
{
    std::optional<std::string> header = fetch ? fetch() : std::nullopt;
    if (!header)
        return -1;
    std::optional<std::time_t> server = ParseHttpDate(*header);
    if (!server)
        return -1;
    // A clock ahead and one behind count alike, and the limit itself passes: with 5 minutes
    // allowed, 300 seconds gives 1 and 301 gives 0.
    long long difference = std::llabs(static_cast<long long>(*server) - static_cast<long long>(now));
    return difference <= static_cast<long long>(allowedMinutes) * 60 ? 1 : 0;
}

int CheckClock(int allowedMinutes)
{
    std::optional<std::string> host = readString(HKEY_LOCAL_MACHINE, kCheckerSettings, "WebHost");
    if (!host || host->empty())
        return -1;
    return CheckClock(allowedMinutes, [&] { return FetchServerDate(*host, 443, {}); }, std::time(nullptr));
}

std::optional<std::string> FetchServerDate(const std::string& host, int port, const std::string& caFile)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0)
        return std::nullopt;
    int fd = -1;
    // Tries the resolved addresses in order until one connects; a socket that fails is closed and
    // fd reset to -1, which keeps the loop going.
    for (addrinfo* a = addresses; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(addresses);
    if (fd < 0)
        return std::nullopt;
    timeval limit{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    std::optional<std::string> date;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* tls = context ? SSL_new(context) : nullptr;
    bool trusted = context && (caFile.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                              : SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) == 1);
    if (tls && trusted) {
        // These settings must precede SSL_connect. Peer verification makes the handshake fail on
        // an untrusted chain, SSL_set1_host adds the name check, and the SNI name lets a server
        // with several hosts pick its certificate.
        SSL_set_verify(tls, SSL_VERIFY_PEER, nullptr);
        SSL_set_tlsext_host_name(tls, host.c_str());
        SSL_set1_host(tls, host.c_str());
        SSL_set_fd(tls, fd);
        std::string request = "GET / HTTP/1.1\r\nHost: " + host +
                              "\r\nUser-Agent: Zorvak ConfigChecker\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
                              "Connection: close\r\n\r\n";
        if (SSL_connect(tls) == 1 && SSL_write(tls, request.data(), static_cast<int>(request.size())) > 0) {
            std::string head;
            char buffer[1024];
            // Reads until the blank line that ends the header. The limit is tested before each
            // read, so the text can pass it by up to 1023 bytes. A closed connection or a timeout
            // ends the loop, and what arrived is still searched.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                int got = SSL_read(tls, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            // The search runs on a lower-cased copy, since header names ignore case, but the value
            // is cut from the original, because ParseHttpDate compares month names and GMT
            // exactly. The line break in the pattern ties it to the start of a header line.
            std::string lowerHead = lower(head.substr(0, head.find("\r\n\r\n")));
            for (std::size_t at = lowerHead.find("\r\ndate:"); at != std::string::npos;) {
                std::size_t start = at + 7;
                std::size_t end = head.find("\r\n", start);
                std::string value = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
                value.erase(0, value.find_first_not_of(" \t"));
                date = value;
                break;
            }
        }
    }
    ERR_clear_error();
    // Both free functions accept null. SSL_set_fd does not pass on ownership of the socket, so it
    // is closed separately, after the TLS object that uses it.
    SSL_free(tls);
    SSL_CTX_free(context);
    ::close(fd);
    return date;
}

std::string DefaultBrowserName()
{
    std::optional<std::string> browser = readString(HKEY_LOCAL_MACHINE, "Software\\Clients\\StartMenuInternet", "");
    if (!browser || browser->empty())
        return {};
    return readString(HKEY_LOCAL_MACHINE, "Software\\Clients\\StartMenuInternet\\" + *browser, "").value_or("");
}

std::string BrowserVersion()
{
    const std::string key = "Software\\Microsoft\\Internet Explorer";
    // An svcVersion that can be read is returned even when empty; Version is consulted only when
    // it cannot.
    if (std::optional<std::string> v = readString(HKEY_LOCAL_MACHINE, key, "svcVersion"))
        return *v;
    return readString(HKEY_LOCAL_MACHINE, key, "Version").value_or("");
}

std::string BrowserVersionDetail()
{
    std::string version = BrowserVersion();
    std::size_t paren = version.find('(');
    // With "9.0 (abc)" this returns "(abc)" and BrowserVersionBase returns "9.0 " with its space;
    // without a parenthesis this is empty and the base is the whole text.
    return paren == std::string::npos ? std::string() : version.substr(paren);
}

std::string BrowserVersionBase()
{
    std::string version = BrowserVersion();
    return version.substr(0, version.find('('));
}

int IsEnhancedProviderLibraryPresent()
{
    char folder[4096] = {};
    UINT length = GetSystemDirectoryA(folder, sizeof folder);
    if (length == 0 || length >= sizeof folder)
        return 0;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(folder) / "rsaenh.dll", ec) ? 1 : 0;
}

std::string ModuleName(bool fullPath)
{
    char path[4096] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A truncated path is reported as the full buffer size, so this test rejects it along with an
    // outright failure.
    if (length == 0 || length >= sizeof path)
        return {};
    std::string full(path, length);
    if (fullPath)
        return full;
    std::size_t slash = full.find_last_of("/\\");
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

} // namespace quillbay::config_checker
