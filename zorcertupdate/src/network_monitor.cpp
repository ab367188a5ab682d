/*
 * Judges whether the machine is connected by resolving its own host name and checking for an
 * address other than loopback. GetCertNetworkMonitor repeats this on a timer and stores the answer
 * in GetCertState, where IPWatcher reads it before queuing a job. Name lookup sits behind
 * HostResolver, so the decision in detectConnection and connectedFromAddresses does not depend on
 * Winsock name calls.
 */
#include "zorcertupdate/network_monitor.h"

#include <chrono>
#include <cstring>

#include "win/winsock.h"
#include "zorcertupdate/getcert_state.h"
#include "zorvak/trace.h"

namespace zorvak {

ResolvedAddress ResolvedAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    ResolvedAddress r;
    r.family = Family::IPv4;
    r.bytes[0] = a;
    r.bytes[1] = b;
    r.bytes[2] = c;
    r.bytes[3] = d;
    return r;
}

ResolvedAddress ResolvedAddress::v6(const std::array<std::uint8_t, 16>& bytes)
{
    ResolvedAddress r;
    r.family = Family::IPv6;
    r.bytes = bytes;
    return r;
}

ResolvedAddress ResolvedAddress::other() { return ResolvedAddress{}; }

namespace {

// Whatever is not IPv4 is treated as IPv6, where only ::1 counts, so the caller has to filter out
// the Other family first.
bool isLoopback(const ResolvedAddress& address)
{
    if (address.family == ResolvedAddress::Family::IPv4)
        return address.bytes[0] == 127; // 127.0.0.0/8: Debian names the host 127.0.1.1
    for (int i = 0; i < 15; ++i) {
        if (address.bytes[i] != 0)
            return false;
    }
    return address.bytes[15] == 1;
}

class WinsockResolver : public HostResolver {
public:
    bool hostName(std::string& name) override
    {
        // Holds a name of up to 63 characters and its terminator; if gethostname fails,
        // detectConnection reports no connection.
        char buffer[64] = {0};
        if (win::gethostname(buffer, sizeof buffer) != 0)
            return false;
        name = buffer;
        return true;
    }

    int resolve(const std::string& name, std::vector<ResolvedAddress>& addresses) override
    {
        win::ADDRINFOA hints{};
        hints.ai_flags = 1; // AI_PASSIVE
        win::ADDRINFOA* found = nullptr;
        int rc = win::getaddrinfo(name.c_str(), "10", &hints, &found);
        if (rc != 0)
            return rc;
        // Any family: both come back, in the resolver's order.
        for (win::ADDRINFOA* a = found; a != nullptr; a = a->ai_next) {
            if (a->ai_family == win::AF_INET_WIN && a->ai_addr != nullptr) {
                const std::uint32_t s = reinterpret_cast<const win::SOCKADDR_IN*>(a->ai_addr)->sin_addr.s_addr;
                const auto* b = reinterpret_cast<const std::uint8_t*>(&s); // network order
                addresses.push_back(ResolvedAddress::v4(b[0], b[1], b[2], b[3]));
            } else if (a->ai_family == win::AF_INET6_WIN && a->ai_addr != nullptr) {
                std::array<std::uint8_t, 16> bytes{};
                std::memcpy(bytes.data(), reinterpret_cast<const win::SOCKADDR_IN6*>(a->ai_addr)->sin6_addr.u.Byte, 16);
                addresses.push_back(ResolvedAddress::v6(bytes));
            } else {
                addresses.push_back(ResolvedAddress::other());
            }
        }
        // The addresses were copied by value, so the system's list can be freed here. The error
        // return above comes before any list exists.
        win::freeaddrinfo(found);
        return 0;
    }
};

} // namespace

std::unique_ptr<HostResolver> systemHostResolver() { return std::make_unique<WinsockResolver>(); }

bool connectedFromAddresses(const std::vector<ResolvedAddress>& addresses)
{
    bool connected = true;
    for (const ResolvedAddress& address : addresses) {
        if (address.family == ResolvedAddress::Family::Other)
            continue;
        if (!isLoopback(address))
            return true;
        connected = false;
    }
    return connected;
}

bool detectConnection(HostResolver& resolver)
{
    std::string name;
    if (!resolver.hostName(name))
        return false;
    if (name.size() > 63)
        name.resize(63);
    std::vector<ResolvedAddress> addresses;
    int rc = resolver.resolve(name, addresses);
    if (rc != 0) {
        // Keeps the resolver's error code available through WSAGetLastError, since the return
        // value only says not connected.
        win::WSASetLastError(rc);
        return false;
    }
    return connectedFromAddresses(addresses);
}

// The startup result is remembered because WSACleanup may only be called for a WSAStartup that
// succeeded.
GetCertNetworkMonitor::GetCertNetworkMonitor(std::unique_ptr<HostResolver> resolver) : m_resolver(std::move(resolver))
{
    win::WSADATA data{};
    m_socketsStarted = win::WSAStartup(win::MAKEWORD(2, 2), &data) == 0;
}

GetCertNetworkMonitor::~GetCertNetworkMonitor()
{
    // The loop resolves names through Winsock, so it is stopped before the cleanup.
    stop();
    if (m_socketsStarted)
        win::WSACleanup();
}

void GetCertNetworkMonitor::requestStop()
{
    std::lock_guard<std::mutex> guard(m_wakeLock);
    m_stopRequested = true;
    m_wake.notify_all();
}

// Waits up to the given number of seconds. False means stop or shutdown and ends the loop in
// process(); a stop request wakes the wait at once, while shutdown is checked after each second.
bool GetCertNetworkMonitor::pause(int steps)
{
    GetCertState* state = GetCertState::getInstance();
    for (int i = 0; i < steps; ++i) {
        std::unique_lock<std::mutex> lock(m_wakeLock);
        if (m_wake.wait_for(lock, std::chrono::milliseconds(1000), [this] { return m_stopRequested; }))
            return false;
        lock.unlock();
        if (state->isShutdown())
            return false;
    }
    return true;
}

// The first check comes after one second, so the state is soon known; later ones follow at
// intervals of about ten seconds. The state is stored on each round, even if it has not changed.
void GetCertNetworkMonitor::process()
{
    GetCertState* state = GetCertState::getInstance();
    int steps = 1;
    while (pause(steps)) {
        steps = 10;
        const bool connected = detectConnection(*m_resolver);
        TraceDetail(connected ? "GetCertNetworkMonitor::process. Connection State Detected"
                              : "GetCertNetworkMonitor::process. DisConnect State Detected");
        state->setConnectionState(connected);
    }
}

} // namespace zorvak
