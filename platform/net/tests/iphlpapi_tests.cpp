/*
 * Checks GetAdaptersAddresses and GetAdaptersInfo against made-up adapter lists, and once against
 * the interfaces of the host. A test installs its list as the adapter source, calls the functions
 * with a buffer of its own, then walks the linked records written there. The source is state
 * shared by the whole program, so the fixture clears it after each test. The last test does
 * without the fixture and so sees the real interfaces.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "win/iphlpapi.h"

using namespace win;

namespace {

// The result is in network byte order, as inet_pton writes it, so it compares directly with
// sin_addr.s_addr.
std::uint32_t ip(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

AdapterFacts adapter(const char* name, std::vector<BYTE> address, bool up = true)
{
    AdapterFacts a;
    a.name = name;
    // The range constructor turns each char into one UTF-16 unit, which is right for ASCII names
    // only.
    a.description = WString(u"Adapter ") + WString(name, name + std::char_traits<char>::length(name));
    a.physicalAddress = std::move(address);
    a.up = up;
    return a;
}

class FakeAdapters : public ::testing::Test {
protected:
    void use(std::vector<AdapterFacts> list)
    {
        // The lambda keeps its own copy of the list, so the source stays valid after use()
        // returns.
        setAdapterSource([list] { return list; });
    }
    // Runs also when an ASSERT ends a test early; otherwise the fake list would reach
    // HostAdapters.
    void TearDown() override { setAdapterSource({}); }

    std::vector<AdapterFacts> machine()
    {
        AdapterFacts lo = adapter("lo", {0, 0, 0, 0, 0, 0});
        lo.loopback = true;
        lo.ipv4 = {ip("127.0.0.1")};
        AdapterFacts eth = adapter("eth0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
        eth.ipv4 = {ip("192.168.1.20"), ip("10.0.0.5")};
        eth.ipv4Masks = {ip("255.255.255.0"), ip("255.0.0.0")};
        AdapterFacts wifi = adapter("wlan0", {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}, false);
        wifi.wireless = true;
        // Eight bytes are still reported whole (length 8), while the 20 of ib0 give length 0.
        AdapterFacts tun = adapter("tun0", {1, 2, 3, 4, 5, 6, 7, 8});
        tun.tunnel = true;
        AdapterFacts ib = adapter("ib0", std::vector<BYTE>(20, 0x11)); // too long for the record
        return {lo, eth, wifi, tun, ib};
    }
};

TEST_F(FakeAdapters, AddressesFollowTheWindowsSizeRulesAndTheHostOrder)
{
    use(machine());
    ULONG size = 0;
    ASSERT_EQ(GetAdaptersAddresses(WIN_AF_INET, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    ASSERT_GT(size, 5 * sizeof(IP_ADAPTER_ADDRESSES));
    // 64-bit elements align the buffer for the records; the + 1 covers a size that is no multiple
    // of 8 (1001 bytes need 126 elements).
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    // One byte too few must fail and give the full size again, so the size first told is exact.
    ULONG small = size - 1;
    EXPECT_EQ(GetAdaptersAddresses(WIN_AF_INET, 0, nullptr, first, &small), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(small, size);
    ASSERT_EQ(GetAdaptersAddresses(WIN_AF_INET, 0, nullptr, first, &size), ERROR_SUCCESS);

    struct Expected {
        const char* name;
        ULONG length;
        ULONG type;
        IF_OPER_STATUS status;
        int unicast;
    } expected[] = {
        {"lo", 0, IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, 1},
        {"eth0", 6, IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, 2},
        {"wlan0", 6, IF_TYPE_IEEE80211, IfOperStatusDown, 0},
        {"tun0", 8, IF_TYPE_TUNNEL, IfOperStatusUp, 0},
        {"ib0", 0, IF_TYPE_OTHER, IfOperStatusUp, 0},
    };
    const IP_ADAPTER_ADDRESSES* a = first;
    for (const auto& e : expected) {
        // Ends the test on a short list, before the null pointer is read.
        ASSERT_NE(a, nullptr) << e.name;
        EXPECT_STREQ(a->AdapterName, e.name);
        EXPECT_EQ(a->PhysicalAddressLength, e.length) << e.name;
        EXPECT_EQ(a->IfType, e.type) << e.name;
        EXPECT_EQ(a->OperStatus, e.status) << e.name;
        int unicast = 0;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
            ++unicast;
        EXPECT_EQ(unicast, e.unicast) << e.name;
        EXPECT_EQ(WString(a->Description), WString(u"Adapter ") + WString(e.name, e.name + strlen(e.name)));
        a = a->Next;
    }
    EXPECT_EQ(a, nullptr);
    const IP_ADAPTER_ADDRESSES* eth = first->Next;
    // The address begins with a zero byte, so it is compared by length and not as a string.
    EXPECT_EQ(0, memcmp(eth->PhysicalAddress, "\x00\x1A\x2B\x3C\x4D\x5E", 6));
    auto* sin = reinterpret_cast<const sockaddr_in*>(eth->FirstUnicastAddress->Address.lpSockaddr);
    EXPECT_EQ(sin->sin_addr.s_addr, ip("192.168.1.20"));

    EXPECT_EQ(GetAdaptersAddresses(99, 0, nullptr, first, &size), ERROR_INVALID_PARAMETER);
}

TEST_F(FakeAdapters, InfoListsTwoAdaptersIn1408BytesAndLeavesLoopbackOut)
{
    std::vector<AdapterFacts> two = {machine()[0], machine()[1], machine()[2]};
    use(two);
    // Room for two records of 704 bytes: the call succeeds with three adapters only because
    // loopback takes no space.
    std::vector<std::uint64_t> buffer(1408 / 8);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    ULONG size = 1408;
    ASSERT_EQ(GetAdaptersInfo(info, &size), ERROR_SUCCESS);
    EXPECT_STREQ(info->AdapterName, "eth0");
    EXPECT_EQ(info->AddressLength, 6u);
    EXPECT_STREQ(info->IpAddressList.IpAddress.String, "192.168.1.20");
    EXPECT_STREQ(info->IpAddressList.IpMask.String, "255.255.255.0");
    ASSERT_NE(info->Next, nullptr);
    EXPECT_STREQ(info->Next->AdapterName, "wlan0");
    // An adapter without an address is listed with this text, not an empty one, and being down
    // does not drop it.
    EXPECT_STREQ(info->Next->IpAddressList.IpAddress.String, "0.0.0.0");
    EXPECT_EQ(info->Next->Next, nullptr);

    use(machine()); // four without loopback
    size = 1408;
    EXPECT_EQ(GetAdaptersInfo(info, &size), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 4 * sizeof(IP_ADAPTER_INFO));
}

TEST_F(FakeAdapters, NoAdaptersIsNoData)
{
    // A source that returns an empty list, unlike the empty function TearDown sets.
    use({});
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersAddresses(WIN_AF_INET, 0, nullptr, nullptr, &size), ERROR_NO_DATA);
    // Having no adapters is told ahead of the missing buffer.
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_NO_DATA);
}

TEST(HostAdapters, LoopbackHasNoPhysicalAddress)
{
    auto list = hostAdapters();
    bool sawLoopback = false;
    for (const auto& a : list)
        if (a.loopback)
            sawLoopback = true;
    // Without a loopback record the loop below would check nothing and still pass.
    if (!sawLoopback)
        GTEST_SKIP() << "no loopback interface here";
    ULONG size = 0;
    ASSERT_EQ(GetAdaptersAddresses(WIN_AF_INET, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ASSERT_EQ(GetAdaptersAddresses(WIN_AF_INET, 0, nullptr, first, &size), ERROR_SUCCESS);
    for (auto* a = first; a != nullptr; a = a->Next)
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            EXPECT_EQ(a->PhysicalAddressLength, 0u);
        }
}

} // namespace
