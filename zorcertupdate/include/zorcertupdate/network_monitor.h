// The network monitor: every ten seconds, whether the machine's own host name resolves to an
// address that is not a loopback address; the answer becomes the state's connected flag.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zorcertupdate/worker.h"

namespace zorvak {

/// One address the resolver gave: its family and bytes (4 for IPv4, 16 for IPv6, none for others).
struct ResolvedAddress {
    enum class Family { IPv4, IPv6, Other };
    Family family = Family::Other;
    std::array<std::uint8_t, 16> bytes{};

    static ResolvedAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static ResolvedAddress v6(const std::array<std::uint8_t, 16>& bytes);
    static ResolvedAddress other();
};

/// The name service the monitor asks: the host's name and its addresses. Tests give a stand-in.
class HostResolver {
public:
    virtual ~HostResolver() = default;
    /// False when the host name cannot be read.
    virtual bool hostName(std::string& name) = 0;
    /// 0 and the addresses, or the resolver's error code.
    virtual int resolve(const std::string& name, std::vector<ResolvedAddress>& addresses) = 0;
};

/// The platform's name service (Winsock's gethostname and getaddrinfo).
std::unique_ptr<HostResolver> systemHostResolver();

/// Whether the addresses make the machine connected: the first address that is no loopback address
/// (127.0.0.0/8, ::1) decides "connected"; only loopback addresses mean "not connected"; an empty
/// list counts as connected.
bool connectedFromAddresses(const std::vector<ResolvedAddress>& addresses);

/// One pass: the host name, its addresses, the decision.
bool detectConnection(HostResolver& resolver);

class GetCertNetworkMonitor : public WorkerInterface {
public:
    explicit GetCertNetworkMonitor(std::unique_ptr<HostResolver> resolver = systemHostResolver());
    ~GetCertNetworkMonitor() override;

    void process() override;
    void requestStop() override;

private:
    /// Waits `steps` steps of one second, looking at the shutdown flag after each; false when the
    /// monitor is to end.
    bool pause(int steps);

    std::unique_ptr<HostResolver> m_resolver;
    bool m_socketsStarted = false;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    bool m_stopRequested = false;
};

} // namespace zorvak
