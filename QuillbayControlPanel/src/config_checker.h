// The browser configuration checker ("Zorvak ConfigChecker"): reads, and in part corrects, the
// user's browser settings the service's web pages depend on, and tests the default browser, the
// browser version, the provider library, the service's zone and the workstation clock. Each test
// returns 1 (checked), 0 (unchecked) or -1 (unknown).
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace quillbay::config_checker {

/// One advanced option of the browser, "GROUP\OPTION" (e.g. "CRYPTO\CACHE_FLUSH").
struct OptionDefinition {
    unsigned checkedValue = 0;
    unsigned uncheckedValue = 0;
    unsigned defaultValue = 0;
    std::string regPath;
    std::string valueName;
};
std::optional<OptionDefinition> ReadOptionDefinition(const std::string& option);

int IsCachePagesChecked();      // do not save encrypted pages to disk
int IsCacheFlushChecked();      // empty the temporary files when the browser closes
int IsHttp11Checked();          // "HTTP\GENABLE"
int IsHttp11ProxyChecked();     // "HTTP\PROXY"
int IsNativeXmlHttpChecked();   // "CRYPTO\XMLHTTP" (the setting must exist)
int IsSsl30Checked();           // bit mask
int IsTls10Checked();           // bit mask
/// "CRYPTO\SSL3.0", and when that gives 0, "CRYPTO\TLS1.0".
int IsSecureProtocolChecked();

void CorrectCacheFlush();
void CorrectHttp11();
void CorrectHttp11Proxy();
void CorrectNativeXmlHttp();

/// What a protocol correction found and did.
struct ProtocolCorrection {
    bool tls10Set = false;
    /// The checked bits of "CRYPTO\SSL3.0" are missing: switching SSL 3.0 on would lower the
    /// connection's security, so it is reported here and never written.
    bool ssl30Refused = false;
};
ProtocolCorrection CorrectSecureProtocols();

/// URL action 2500 of the trusted-sites zone: 1 Protected Mode on (0), 0 off (3), else -1.
int IsTrustedZoneProtectedModeOn();
/// Turning Protected Mode off lowers security: the correction only reports (true when it is on
/// and would have been switched off) and writes nothing.
bool CorrectTrustedZoneProtectedMode();

/// 1 when the service's web address (HKLM Software\Zorvak\KRN\ConfigChecker "ServiceUrl") maps to
/// the trusted-sites zone of the user's zone map, 0 for another zone, -1 when it cannot be told.
int _IsZorvakInTrustedSites();
/// The zone of `url` in the user's zone map (3, the Internet zone, when no entry names its host);
/// -1 when the address has no host.
int MapUrlToZone(const std::string& url);

/// Reads the server's "Date" header; empty when any step failed.
using DateFetcher = std::function<std::optional<std::string>()>;
/// 1 when the server's date and the universal time differ by at most `allowedMinutes`, 0 when by
/// more, -1 when any step fails. `now` is the current universal time.
int CheckClock(int allowedMinutes, const DateFetcher& fetch, std::time_t now);
/// The product's clock test: "GET /" over HTTPS on port 443 of the service's public web host
/// (HKLM Software\Zorvak\KRN\ConfigChecker "WebHost"), the server's certificate checked against
/// the system's trust store and the host name.
int CheckClock(int allowedMinutes);
/// HTTPS "GET /" to host:port; the server must chain to `caFile` (the system store when empty).
std::optional<std::string> FetchServerDate(const std::string& host, int port, const std::string& caFile);
/// An HTTP date (RFC 7231 form) as universal time.
std::optional<std::time_t> ParseHttpDate(const std::string& text);

/// The display name of the default browser (empty when unknown).
std::string DefaultBrowserName();
/// "svcVersion", else "Version", of HKLM Software\Microsoft\Internet Explorer (empty when unknown).
std::string BrowserVersion();
std::string BrowserVersionDetail(); // the part from the first '(' on
std::string BrowserVersionBase();   // the part before the first '('
/// 1 when "rsaenh.dll" exists in the system folder.
int IsEnhancedProviderLibraryPresent();
std::string ModuleName(bool fullPath);

} // namespace quillbay::config_checker
