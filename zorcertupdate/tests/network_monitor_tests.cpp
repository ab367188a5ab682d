/*
 * Checks how the network monitor decides whether the machine is connected and how its thread
 * publishes that. The decision asks a HostResolver for the host name and its addresses; a scripted
 * resolver supplies the answers, so most cases need no real network. The thread tests measure real
 * time: a first pass about a second after the start, further passes ten seconds apart, and a quick
 * end on the shutdown flag or stop(). The results go into the single GetCertState instance, which
 * these tests destroy once the monitor has stopped. The last tests use the system's own resolver.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "zorcertupdate/getcert_state.h"
#include "zorcertupdate/network_monitor.h"

using zorvak::ResolvedAddress;

namespace {

const ResolvedAddress kLoopback4 = ResolvedAddress::v4(127, 0, 0, 1);
const ResolvedAddress kDebianHost = ResolvedAddress::v4(127, 0, 1, 1);
const ResolvedAddress kLoopback6 = ResolvedAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const ResolvedAddress kLan = ResolvedAddress::v4(192, 168, 1, 20);
const ResolvedAddress kGlobal6 = ResolvedAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const ResolvedAddress kMapped6 = ResolvedAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});

/// The name service as a test sets it: a host name (or none) and an answer (or an error code).
class ScriptedResolver : public zorvak::HostResolver {
public:
    struct Answer {
        bool hasName = true;
        int error = 0;
        std::vector<ResolvedAddress> addresses;
    };
    void set(Answer answer)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_answer = std::move(answer);
    }
    bool hostName(std::string& name) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        name = "workstation";
        return m_answer.hasName;
    }
    // Fills in the addresses even together with an error code, so a test can show that the error
    // decides and the addresses are then ignored.
    int resolve(const std::string& name, std::vector<ResolvedAddress>& addresses) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++calls;
        addresses = m_answer.addresses;
        return m_answer.error;
    }
    int calls = 0;

private:
    std::mutex m_lock;
    Answer m_answer;
};

TEST(NetworkMonitor, ConnectedOnlyWhenTheHostNameResolvesToANonLoopbackAddress)
{
    struct Case {
        const char* what;
        ScriptedResolver::Answer answer;
        bool connected;
    };
    const Case cases[] = {
        {"only loopback addresses", {true, 0, {kLoopback4, kLoopback6}}, false},
        {"Debian's 127.0.1.1 for the host name", {true, 0, {kDebianHost}}, false},
        {"127.0.1.1 and ::1", {true, 0, {kDebianHost, kLoopback6}}, false},
        {"a LAN address after loopback", {true, 0, {kLoopback4, kLan}}, true},
        {"a LAN address first", {true, 0, {kLan, kLoopback4}}, true},
        {"a global IPv6 address", {true, 0, {kLoopback6, kGlobal6}}, true},
        {"an IPv4-mapped address is no ::1", {true, 0, {kMapped6}}, true},
        {"other families only", {true, 0, {ResolvedAddress::other()}}, true},
        {"other family then loopback", {true, 0, {ResolvedAddress::other(), kDebianHost}}, false},
        {"empty answer", {true, 0, {}}, true},
        {"resolver failure", {true, 11001, {kLan}}, false},
        {"host name not readable", {false, 0, {kLan}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedResolver resolver;
        resolver.set(c.answer);
        EXPECT_EQ(zorvak::detectConnection(resolver), c.connected);
    }
}

TEST(NetworkMonitor, PublishesEachPassAndEndsSoonAfterTheShutdownFlag)
{
    auto resolver = std::make_unique<ScriptedResolver>();
    // Kept to change the answers later. The monitor takes ownership below, so this pointer is good
    // only as long as the monitor lives.
    ScriptedResolver* script = resolver.get();
    script->set({true, 0, {kDebianHost}});
    zorvak::GetCertState* state = zorvak::GetCertState::getInstance();
    state->setConnectionState(true); // the first pass must clear it

    zorvak::GetCertNetworkMonitor monitor(std::move(resolver));
    std::string error;
    ASSERT_TRUE(monitor.start(error)) << error;
    // Polls every 50 ms until the wanted state appears or the limit passes, and returns the
    // state's match at the end. With false as the result it also proves that a change did not come
    // too early.
    auto waitFor = [&](bool wanted, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (state->getConnectionState() != wanted && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return state->getConnectionState() == wanted;
    };
    // First answer about a second after the start.
    EXPECT_TRUE(waitFor(false, std::chrono::milliseconds(2500)));
    // The cable comes back: the next pass, ten seconds later, reports it.
    script->set({true, 0, {kDebianHost, kLan}});
    // The first pass came at about one second, so the next is due at about eleven. Waiting eight
    // seconds ends near second nine, still without a change, and four more reach second thirteen,
    // past the due time.
    EXPECT_FALSE(waitFor(true, std::chrono::milliseconds(8000))) << "passes are ten seconds apart";
    EXPECT_TRUE(waitFor(true, std::chrono::milliseconds(4000)));

    const auto flagged = std::chrono::steady_clock::now();
    // The monitor has just begun a ten-second pause. Ending within 1.5 seconds shows that it looks
    // at the flag during the pause and not only between passes.
    state->setShutdown(true);
    while (monitor.running() && std::chrono::steady_clock::now() - flagged < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(monitor.running());
    EXPECT_LT(std::chrono::steady_clock::now() - flagged, std::chrono::milliseconds(1500));
    // The thread has already ended by itself; stop must still report success.
    EXPECT_TRUE(monitor.stop());
    // Comes after the stop, because the thread writes into this instance. It also discards the
    // shutdown flag, which would otherwise end the monitor of a later test.
    zorvak::GetCertState::destroyInstance();
}

// The limit of 500 ms is tighter than the 1.5 seconds allowed after the shutdown flag, so stop has
// to wake the waiting thread directly.
TEST(NetworkMonitor, StopEndsAWaitingMonitorAtOnce)
{
    auto resolver = std::make_unique<ScriptedResolver>();
    resolver->set({true, 0, {kLan}});
    zorvak::GetCertNetworkMonitor monitor(std::move(resolver));
    std::string error;
    ASSERT_TRUE(monitor.start(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300)); // inside the ten-second pause
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(monitor.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_FALSE(monitor.running());
    EXPECT_TRUE(monitor.stop()); // a second stop of an ended thread still succeeds
    zorvak::GetCertState::destroyInstance();
}

// The host's own name differs between machines, so it only has to be non-empty. The lookup uses
// "localhost", whose addresses are expected to be loopback on any machine that runs the test.
TEST(NetworkMonitor, TheSystemResolverGivesThisHostsName)
{
    auto resolver = zorvak::systemHostResolver();
    std::string name;
    ASSERT_TRUE(resolver->hostName(name));
    EXPECT_FALSE(name.empty());
    std::vector<ResolvedAddress> addresses;
    EXPECT_EQ(resolver->resolve("localhost", addresses), 0);
    ASSERT_FALSE(addresses.empty());
    EXPECT_FALSE(zorvak::connectedFromAddresses(addresses)); // localhost is loopback only
}

TEST(NetworkMonitor, TheSystemResolverAnswersBothFamilies)
{
    // The host's name as the system resolves it, every family handed to the decision: a machine
    // known by a global IPv6 address is connected.
    class NamedHost : public zorvak::HostResolver {
    public:
        // Fixes only the host name and passes the lookup on to the system resolver, so the real
        // address conversion is tested without depending on this machine's name.
        explicit NamedHost(std::string name) : m_name(std::move(name)) {}
        bool hostName(std::string& name) override
        {
            name = m_name;
            return true;
        }
        int resolve(const std::string& name, std::vector<ResolvedAddress>& addresses) override
        {
            return m_system->resolve(name, addresses);
        }

    private:
        std::string m_name;
        std::unique_ptr<zorvak::HostResolver> m_system = zorvak::systemHostResolver();
    };
    // Each name is an address literal and so resolves to itself, which makes the result the
    // loopback decision for that one address.
    const struct {
        const char* host;
        bool connected;
    } cases[] = {{"2001:db8::5", true}, {"::1", false}, {"127.0.1.1", false}, {"192.0.2.5", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        NamedHost resolver(c.host);
        EXPECT_EQ(zorvak::detectConnection(resolver), c.connected);
    }
    std::vector<ResolvedAddress> addresses;
    ASSERT_EQ(zorvak::systemHostResolver()->resolve("2001:db8::5", addresses), 0);
    // One literal must give one entry, with no duplicates, and its 16 bytes in network order.
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].family, ResolvedAddress::Family::IPv6);
    const std::array<std::uint8_t, 16> wanted{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(addresses[0].bytes, wanted);
}

} // namespace
