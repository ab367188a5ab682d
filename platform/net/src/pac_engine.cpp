// Proxy-script engine on Duktape (see win/pac_engine.h).
#include "win/pac_engine.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include "duktape.h"
}

namespace {

struct HeapState {
    std::chrono::steady_clock::time_point deadline;
    bool timedOut = false;
};

} // namespace

extern "C" int zorvak_pac_time_is_up(void* udata)
{
    auto* state = static_cast<HeapState*>(udata);
    if (!state) {
        return 0;
    }
    if (std::chrono::steady_clock::now() >= state->deadline) {
        state->timedOut = true;
        return 1;
    }
    return 0;
}

namespace win::pac {

namespace {

// The helpers every proxy script may call, in the script's own language.
constexpr const char* kHelpers = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || hostdom.lastIndexOf(host + '.', 0) === 0;
}
function isResolvable(host) { return __dnsResolve(String(host)) !== null; }
function dnsResolve(host) { return __dnsResolve(String(host)); }
function myIpAddress() { return __myIpAddress(); }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function __ipToNumber(ip) {
  var p = String(ip).split('.');
  if (p.length !== 4) return null;
  var n = 0;
  for (var i = 0; i < 4; i++) {
    if (!/^[0-9]{1,3}$/.test(p[i])) return null;
    var v = parseInt(p[i], 10);
    if (v > 255) return null;
    n = n * 256 + v;
  }
  return n;
}
function isInNet(host, pattern, mask) {
  var h = __ipToNumber(host);
  if (h === null) {
    var r = __dnsResolve(String(host));
    if (r === null) return false;
    h = __ipToNumber(r);
  }
  var p = __ipToNumber(pattern), m = __ipToNumber(mask);
  if (h === null || p === null || m === null) return false;
  var hi = [Math.floor(h / 16777216) % 256, Math.floor(h / 65536) % 256, Math.floor(h / 256) % 256, h % 256];
  var pi = [Math.floor(p / 16777216) % 256, Math.floor(p / 65536) % 256, Math.floor(p / 256) % 256, p % 256];
  var mi = [Math.floor(m / 16777216) % 256, Math.floor(m / 65536) % 256, Math.floor(m / 256) % 256, m % 256];
  for (var i = 0; i < 4; i++) if ((hi[i] & mi[i]) !== (pi[i] & mi[i])) return false;
  return true;
}
function shExpMatch(str, shexp) {
  var re = String(shexp).replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(str));
}
var __days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __gmt(args) { return args.length > 0 && args[args.length - 1] === 'GMT'; }
function __now(gmt) { return new Date(); }
function weekdayRange() {
  var gmt = __gmt(arguments), n = arguments.length - (gmt ? 1 : 0);
  var d = new Date(), day = gmt ? d.getUTCDay() : d.getDay();
  var a = __days.indexOf(String(arguments[0]));
  if (a < 0) return false;
  if (n < 2) return day === a;
  var b = __days.indexOf(String(arguments[1]));
  if (b < 0) return false;
  return a <= b ? (day >= a && day <= b) : (day >= a || day <= b);
}
function __dateValue(d, gmt, kind) {
  if (kind === 'day') return gmt ? d.getUTCDate() : d.getDate();
  if (kind === 'month') return gmt ? d.getUTCMonth() : d.getMonth();
  return gmt ? d.getUTCFullYear() : d.getFullYear();
}
function dateRange() {
  var gmt = __gmt(arguments), n = arguments.length - (gmt ? 1 : 0), d = new Date();
  var parts = [];
  for (var i = 0; i < n; i++) {
    var v = arguments[i];
    if (typeof v === 'string' && __months.indexOf(v) >= 0) parts.push({kind: 'month', value: __months.indexOf(v)});
    else if (typeof v === 'number' && v > 31) parts.push({kind: 'year', value: v});
    else if (typeof v === 'number') parts.push({kind: 'day', value: v});
    else return false;
  }
  if (parts.length === 1) return __dateValue(d, gmt, parts[0].kind) === parts[0].value;
  if (parts.length % 2 !== 0 || parts.length > 6) return false;
  var half = parts.length / 2;
  var from = parts.slice(0, half), to = parts.slice(half);
  for (var k = 0; k < half; k++) if (from[k].kind !== to[k].kind) return false;
  function key(list, useNow) {
    var y = 0, m = 0, day = 0;
    for (var j = 0; j < list.length; j++) {
      var kind = list[j].kind, value = useNow ? __dateValue(d, gmt, kind) : list[j].value;
      if (kind === 'year') y = value; else if (kind === 'month') m = value; else day = value;
    }
    return (y * 12 + m) * 32 + day;
  }
  var a = key(from, false), b = key(to, false), c = key(from, true);
  return a <= b ? (c >= a && c <= b) : (c >= a || c <= b);
}
function timeRange() {
  var gmt = __gmt(arguments), n = arguments.length - (gmt ? 1 : 0), d = new Date();
  var h = gmt ? d.getUTCHours() : d.getHours(), mi = gmt ? d.getUTCMinutes() : d.getMinutes(),
      s = gmt ? d.getUTCSeconds() : d.getSeconds();
  var a = [];
  for (var i = 0; i < n; i++) { if (typeof arguments[i] !== 'number') return false; a.push(arguments[i]); }
  if (n === 1) return h === a[0];
  var now, from, to;
  if (n === 2) { now = h; from = a[0]; to = a[1]; if (from <= to) return now >= from && now < to; return now >= from || now < to; }
  if (n === 4) { now = h * 60 + mi; from = a[0] * 60 + a[1]; to = a[2] * 60 + a[3]; }
  else if (n === 6) { now = h * 3600 + mi * 60 + s; from = a[0] * 3600 + a[1] * 60 + a[2]; to = a[3] * 3600 + a[4] * 60 + a[5]; }
  else return false;
  return from <= to ? (now >= from && now <= to) : (now >= from || now <= to);
}
function alert(message) {}
)JS";

std::string resolveIpv4(const char* host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    return text;
}

duk_ret_t nativeDnsResolve(duk_context* ctx)
{
    std::string address = resolveIpv4(duk_safe_to_string(ctx, 0));
    if (address.empty()) {
        duk_push_null(ctx);
    } else {
        duk_push_string(ctx, address.c_str());
    }
    return 1;
}

/// The address the host would use to reach the outside: a UDP socket "connected" to a public
/// address sends nothing and names the interface of the default route; loopback without one.
duk_ret_t nativeMyIpAddress(duk_context* ctx)
{
    std::string address = "127.0.0.1";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(53);
        ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_addr.s_addr != 0) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            address = text;
        }
        ::close(fd);
    }
    duk_push_string(ctx, address.c_str());
    return 1;
}

void fatalHandler(void*, const char*)
{
    // Only reached for errors outside a protected call, which this engine never makes.
    std::abort();
}

std::string errorText(duk_context* ctx)
{
    const char* text = duk_safe_to_string(ctx, -1);
    return text ? text : "script error";
}

} // namespace

std::string hostOfUrl(const std::string& url)
{
    size_t start = url.find("://");
    if (start == std::string::npos) {
        return {};
    }
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

Result evaluate(const std::string& script, const std::string& url, const std::string& host,
                std::chrono::steady_clock::time_point deadline)
{
    Result result;
    HeapState state{deadline, false};
    duk_context* ctx = duk_create_heap(nullptr, nullptr, nullptr, &state, fatalHandler);
    if (!ctx) {
        result.error = "out of memory";
        return result;
    }
    duk_push_c_function(ctx, nativeDnsResolve, 1);
    duk_put_global_string(ctx, "__dnsResolve");
    duk_push_c_function(ctx, nativeMyIpAddress, 0);
    duk_put_global_string(ctx, "__myIpAddress");
    if (duk_peval_string(ctx, kHelpers) != 0) {
        result.error = "helpers: " + errorText(ctx);
        duk_destroy_heap(ctx);
        return result;
    }
    duk_pop(ctx);
    duk_push_string(ctx, "proxy script");
    if (duk_pcompile_lstring_filename(ctx, 0, script.data(), script.size()) != 0 || duk_pcall(ctx, 0) != 0) {
        result.timedOut = state.timedOut;
        result.error = state.timedOut ? "script time limit reached" : errorText(ctx);
        duk_destroy_heap(ctx);
        return result;
    }
    duk_pop(ctx);
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
        result.error = "the script defines no FindProxyForURL";
        duk_destroy_heap(ctx);
        return result;
    }
    duk_push_lstring(ctx, url.data(), url.size());
    duk_push_lstring(ctx, host.data(), host.size());
    if (duk_pcall(ctx, 2) != 0) {
        result.timedOut = state.timedOut;
        result.error = state.timedOut ? "script time limit reached" : errorText(ctx);
        duk_destroy_heap(ctx);
        return result;
    }
    if (!duk_is_string(ctx, -1)) {
        result.error = "FindProxyForURL returned no text";
        duk_destroy_heap(ctx);
        return result;
    }
    size_t length = 0;
    const char* text = duk_get_lstring(ctx, -1, &length);
    result.answer.assign(text, length);
    result.ok = true;
    duk_destroy_heap(ctx);
    return result;
}

} // namespace win::pac
