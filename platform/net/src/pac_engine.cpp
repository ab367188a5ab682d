// Proxy-script engine on Duktape (see win/pac_engine.h).
#include "win/pac_engine.h"
#include "win/test_switch.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include "duktape.h"
}

namespace {

struct HeapState {
    std::chrono::steady_clock::time_point deadline;
    bool timedOut = false;
    std::size_t limit = 0;  // bytes the heap may hold at once
    std::size_t used = 0;
    bool refused = false;   // an allocation went over the limit
};

// The heap's allocator: every block carries its size, so that the heap as a whole stays within
// its limit. A refused allocation makes Duktape collect garbage and try again, then throw.
constexpr std::size_t kHeader = 16;

void* checkedAlloc(void* udata, duk_size_t size)
{
    auto* state = static_cast<HeapState*>(udata);
    if (size == 0)
        return nullptr;
    if (size > state->limit - std::min(state->used, state->limit) || size > state->limit) {
        state->refused = true;
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!block) {
        state->refused = true; // the process's address space (the second guard) is full
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    state->used += size;
    return block + kHeader;
}

void checkedFree(void* udata, void* pointer)
{
    if (!pointer)
        return;
    auto* state = static_cast<HeapState*>(udata);
    auto* block = static_cast<unsigned char*>(pointer) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    state->used -= size;
    std::free(block);
}

void* checkedRealloc(void* udata, void* pointer, duk_size_t size)
{
    if (!pointer)
        return checkedAlloc(udata, size);
    if (size == 0) {
        checkedFree(udata, pointer);
        return nullptr;
    }
    auto* state = static_cast<HeapState*>(udata);
    auto* block = static_cast<unsigned char*>(pointer) - kHeader;
    std::size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    if (size > old && (size - old > state->limit - std::min(state->used, state->limit) || size > state->limit)) {
        state->refused = true;
        return nullptr;
    }
    auto* moved = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
    if (!moved) {
        state->refused = true;
        return nullptr;
    }
    std::memcpy(moved, &size, sizeof size);
    state->used = state->used - old + size;
    return moved + kHeader;
}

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

std::chrono::milliseconds timeLimit(unsigned long productMs)
{
    if (auto text = win::testSwitch("ZORVAK_PAC_TIME_LIMIT_MS")) {
        char* end = nullptr;
        const unsigned long ms = std::strtoul(text->c_str(), &end, 10);
        if (end && *end == '\0' && ms > 0)
            return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(productMs);
}

unsigned long copyProblem(const std::string& text, char* buffer, unsigned long size)
{
    if (buffer && size > 0) {
        const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<unsigned long>(text.size());
}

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

namespace {

/// Fills in the outcome of a failed protected call: the time limit, the memory limit or the
/// script's own error.
void failedCall(duk_context* ctx, const HeapState& state, Result& result)
{
    result.timedOut = state.timedOut;
    result.outOfMemory = !state.timedOut && state.refused;
    result.error = state.timedOut ? "script time limit reached"
                   : state.refused ? "script memory limit reached"
                                   : errorText(ctx);
}


// ---- the evaluation's process -------------------------------------------------------------------
//
// Duktape checks the time only between the script's own instructions: a built-in that works for
// long (a join of a huge array, a regular expression that backtracks without end) runs past any
// deadline, and a thread cannot be stopped in the middle of it. So the evaluation runs in a
// process of its own, the program zorvak-pac-eval next to this library (or next to the running
// program), which the caller ends at the deadline whatever it does. A new program rather than a
// fork of the caller: a fork would inherit the locks that the caller's other threads hold at that
// moment. The child's heap is limited by the allocator above, its address space and processor
// time by resource limits as a second guard, and it ends with the caller should the caller go
// first.

void putNumber(std::string& out, std::uint64_t n, int bytes = 4)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

bool takeNumber(const std::string& in, std::size_t& at, std::uint64_t& n, int bytes = 4)
{
    if (in.size() - at < static_cast<std::size_t>(bytes))
        return false;
    n = 0;
    for (int i = 0; i < bytes; ++i)
        n |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += static_cast<std::size_t>(bytes);
    return true;
}

void putText(std::string& out, const std::string& text)
{
    putNumber(out, text.size());
    out += text;
}

bool takeText(const std::string& in, std::size_t& at, std::string& text)
{
    std::uint64_t n = 0;
    if (!takeNumber(in, at, n) || in.size() - at < n)
        return false;
    text.assign(in, at, n);
    at += n;
    return true;
}

/// The child's report: flags, then the answer and the error, each with its length.
std::string encode(const Result& r)
{
    std::string out;
    out.push_back(static_cast<char>((r.ok ? 1 : 0) | (r.timedOut ? 2 : 0) | (r.outOfMemory ? 4 : 0)));
    putText(out, r.answer);
    putText(out, r.error);
    return out;
}

bool decode(const std::string& in, Result& r)
{
    if (in.empty())
        return false;
    const auto flags = static_cast<unsigned char>(in[0]);
    std::size_t at = 1;
    if (!takeText(in, at, r.answer) || !takeText(in, at, r.error) || at != in.size())
        return false;
    r.ok = flags & 1;
    r.timedOut = flags & 2;
    r.outOfMemory = flags & 4;
    return true;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
/// Bytes of address space this process has mapped now.
std::size_t mappedBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
#endif

/// Waits until `fd` is ready for `events` or the deadline passes.
bool readyBefore(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

std::filesystem::path helperProgram()
{
    if (const auto named = win::testSwitch("ZORVAK_PAC_EVALUATOR"))
        return ::access(named->c_str(), X_OK) == 0 ? std::filesystem::path(*named) : std::filesystem::path();
    std::vector<std::filesystem::path> folders;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&helperProgram), &info) && info.dli_fname && *info.dli_fname)
        folders.push_back(std::filesystem::path(info.dli_fname).parent_path());
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        folders.push_back(self.parent_path());
    for (const auto& folder : folders) {
        const auto candidate = folder / "zorvak-pac-eval";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

} // namespace

Result evaluateInThisProcess(const std::string& script, const std::string& url, const std::string& host,
                             std::chrono::steady_clock::time_point deadline, std::size_t memoryLimit)
{
    Result result;
    HeapState state{deadline, false, memoryLimit, 0, false};
    duk_context* ctx = duk_create_heap(checkedAlloc, checkedRealloc, checkedFree, &state, fatalHandler);
    if (!ctx) {
        result.error = "out of memory";
        result.outOfMemory = true;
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
        failedCall(ctx, state, result);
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
        failedCall(ctx, state, result);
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

namespace {

Result evaluatorFailure(std::string why)
{
    Result r;
    r.evaluatorFailed = true;
    r.error = std::move(why);
    return r;
}

/// Whether the child has ended, without reaping it: while it is not reaped its process id, and
/// so the id of its process group, cannot be taken by another process.
bool hasEnded(pid_t child)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

std::string signalName(int signal)
{
    const char* abbreviation = ::sigabbrev_np(signal);
    return "signal " + std::to_string(signal) + (abbreviation ? std::string(" (SIG") + abbreviation + ")" : "");
}

} // namespace

Result evaluate(const std::string& script, const std::string& url, const std::string& host,
                std::chrono::steady_clock::time_point deadline, std::size_t memoryLimit)
{
    const auto program = helperProgram();
    if (program.empty())
        return evaluatorFailure("the proxy-script evaluator zorvak-pac-eval is missing");
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return evaluatorFailure("cannot start the evaluation: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A process group of its own, led by the child: whatever the child starts is ended with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const std::string parent = std::to_string(::getpid());
    char* argv[] = {const_cast<char*>("zorvak-pac-eval"), const_cast<char*>(parent.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (spawned != 0) {
        ::close(sv[0]);
        return evaluatorFailure("cannot start the evaluation: " + std::string(std::strerror(spawned)));
    }

    // The request: the time left, the memory limit, then the texts.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::string request;
    putNumber(request, static_cast<std::uint64_t>(std::max<long long>(left.count(), 0)), 8);
    putNumber(request, memoryLimit, 8);
    putText(request, script);
    putText(request, url);
    putText(request, host);
    std::size_t sent = 0;
    while (sent < request.size() && readyBefore(sv[0], POLLOUT, deadline)) {
        const ssize_t n = ::send(sv[0], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[0], SHUT_WR);

    // The report, until the child closes its end, until the child has ended (something it
    // started may hold the socket open), or until the deadline (with a moment for the child to
    // hand in the time-out that its own check found); never more than kMaxReport bytes.
    const auto hardDeadline = deadline + std::chrono::milliseconds(200);
    std::string report;
    bool closed = false, tooLong = false, childEnded = false;
    char buffer[4096];
    auto take = [&](int flags) {
        for (;;) {
            const ssize_t n = ::recv(sv[0], buffer, sizeof buffer, flags);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                closed = n == 0;
                return false;
            }
            if (static_cast<std::size_t>(n) > kMaxReport - report.size()) {
                tooLong = true;
                return false;
            }
            report.append(buffer, static_cast<std::size_t>(n));
            if (flags == 0)
                return true;
        }
    };
    while (sent == request.size() && !closed && !tooLong) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= hardDeadline)
            break;
        if (hasEnded(child)) {
            childEnded = true;
            break;
        }
        // Short turns: the child's end is seen even while another process holds the socket.
        const auto turn = std::min<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(hardDeadline - now).count() + 1, 50);
        pollfd p{sv[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(turn));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && !take(0) && !closed)
            break;
    }
    // A child that closed its end without a whole report is given until the deadline to end,
    // so that how it ended (a crash, an exit) can be told; its end follows the close at once.
    Result result;
    if (closed && !tooLong && !decode(report, result)) {
        while (!hasEnded(child) && std::chrono::steady_clock::now() < hardDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The whole group goes, the child first seen alive or not: the child is not reaped yet, so
    // the group's id is still its own.
    const bool endedByUs = !hasEnded(child);
    ::kill(-child, SIGKILL);
    if (childEnded && !tooLong)
        take(MSG_DONTWAIT); // what the child wrote before it ended
    ::close(sv[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    result = Result();
    if (closed && !tooLong && decode(report, result))
        return result;
    if (tooLong)
        return evaluatorFailure("the evaluator's report is longer than " + std::to_string(kMaxReport) + " bytes");
    if (!closed && !childEnded && std::chrono::steady_clock::now() >= deadline) {
        result = Result();
        result.timedOut = true;
        result.error = "script time limit reached";
        return result;
    }
    if (childEnded && decode(report, result))
        return result; // its report was whole; what it left running is gone
    if (!endedByUs && WIFSIGNALED(status))
        return evaluatorFailure("the evaluator ended by " + signalName(WTERMSIG(status)) + " without an answer");
    if (!endedByUs && WIFEXITED(status))
        return evaluatorFailure("the evaluator ended with status " + std::to_string(WEXITSTATUS(status)) +
                                " without an answer");
    return evaluatorFailure("the evaluation ended without an answer");
}

int evaluatorMain(int argc, char** argv)
{
    // Started by evaluate() with the caller's process id; ends with the caller.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 2 || std::to_string(::getppid()) != argv[1])
        return 2;
    Result outOfMemory;
    outOfMemory.outOfMemory = true;
    outOfMemory.error = "script memory limit reached";
    // Made before anything may run out: the report of a process whose memory ran out elsewhere
    // than in the script's heap.
    const std::string outOfMemoryReport = encode(outOfMemory);
    std::string report;
    try {
        std::string request;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::uint64_t leftMs = 0, memoryLimit = 0;
        std::string script, url, host;
        std::size_t at = 0;
        if (!takeNumber(request, at, leftMs, 8) || !takeNumber(request, at, memoryLimit, 8) ||
            !takeText(request, at, script) || !takeText(request, at, url) || !takeText(request, at, host))
            return 2;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(leftMs);
        // Processor time cannot outrun the time left; should the caller's end go unnoticed, the
        // kernel ends this process.
        const rlim_t seconds = static_cast<rlim_t>(leftMs / 1000 + 2);
        const rlimit cpu{seconds, seconds + 1};
        ::setrlimit(RLIMIT_CPU, &cpu);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The sanitizers reserve address space as they go; under them the allocator's limit alone
        // holds the heap.
        const rlim_t room = static_cast<rlim_t>(mappedBytes() + 4 * memoryLimit);
        const rlimit limit{room, room};
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        Result result = evaluateInThisProcess(script, url, host, deadline, static_cast<std::size_t>(memoryLimit));
        // Within what the caller takes: a long error text is cut, a long answer is refused.
        if (result.error.size() > kMaxErrorText)
            result.error = result.error.substr(0, kMaxErrorText - 3) + "...";
        if (result.answer.size() > kMaxReport - kMaxErrorText - 16) {
            result = Result();
            result.error = "FindProxyForURL's answer is too long";
        }
        report = encode(result);
    } catch (const std::bad_alloc&) {
        report.clear();
    }
    const std::string& out = report.empty() ? outOfMemoryReport : report;
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(1, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace win::pac
