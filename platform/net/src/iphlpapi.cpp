/*
 * Answers the Windows adapter queries from the host's network interfaces. An installed source, or
 * else hostAdapters, yields a list of AdapterFacts, and the two query functions turn that list
 * into Windows records in the caller's buffer. Both work in the same order: gather, compute the
 * size, then either report the size with ERROR_BUFFER_OVERFLOW or fill. The list is gathered
 * afresh on each call, so the size needed can change between a sizing call and the filling call,
 * and a caller must be ready to repeat. The installed source is the one piece of shared state,
 * guarded by a mutex.
 */
#include "win/iphlpapi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include "win/text.h"

namespace win {

// The record keeps the size it has in 64-bit Windows programs (two fit in 1408 bytes).
static_assert(sizeof(IP_ADAPTER_INFO) == 704);

namespace {

std::mutex g_sourceLock;
// Empty means that the host's own interfaces are read; guarded by g_sourceLock.
std::function<std::vector<AdapterFacts>()> g_source;

// Copies the source under the lock but runs it after release, so a slow source holds up nobody and
// one that calls setAdapterSource does not deadlock.
std::vector<AdapterFacts> adapters()
{
    std::function<std::vector<AdapterFacts>()> source;
    {
        std::lock_guard<std::mutex> guard(g_sourceLock);
        source = g_source;
    }
    return source ? source() : hostAdapters();
}

// The returned pointer lasts only until the next insertion, which may move the vector's elements;
// hostAdapters therefore asks again for each entry. A new adapter takes its name as description,
// and index 0 if the name is no longer known to the system.
AdapterFacts* findOrAdd(std::vector<AdapterFacts>& list, const char* name)
{
    for (auto& a : list)
        if (a.name == name)
            return &a;
    AdapterFacts a;
    a.name = name;
    a.description = utf8ToWide(name);
    a.index = if_nametoindex(name);
    list.push_back(std::move(a));
    return &list.back();
}

// Rounds up to a multiple of 8: 5 becomes 8, 8 stays 8, 9 becomes 16.
constexpr size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Guards the copies into the records' address fields: an address that is empty or longer than
// MAX_ADAPTER_ADDRESS_LENGTH is left out, as is a loopback's.
bool representable(const AdapterFacts& a)
{
    return !a.loopback && !a.physicalAddress.empty() && a.physicalAddress.size() <= MAX_ADAPTER_ADDRESS_LENGTH;
}

// The first match wins, so the order matters: a wireless adapter also has a 6-byte address and
// would count as Ethernet if the length were tested first.
ULONG ifType(const AdapterFacts& a)
{
    if (a.loopback)
        return IF_TYPE_SOFTWARE_LOOPBACK;
    if (a.tunnel)
        return IF_TYPE_TUNNEL;
    if (a.pointToPoint)
        return IF_TYPE_PPP;
    if (a.wireless)
        return IF_TYPE_IEEE80211;
    if (a.physicalAddress.size() == 6)
        return IF_TYPE_ETHERNET_CSMACD;
    return IF_TYPE_OTHER;
}

void ipText(std::uint32_t address, char (&out)[16])
{
    in_addr in{};
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, out, sizeof out) == nullptr)
        std::strcpy(out, "0.0.0.0");
}

} // namespace

// getifaddrs gives one entry per interface and address, so entries of the same name are merged
// into one adapter. A failure gives an empty list, which the queries report as ERROR_NO_DATA.
std::vector<AdapterFacts> hostAdapters()
{
    std::vector<AdapterFacts> list;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return list;
    for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_name == nullptr)
            continue;
        AdapterFacts* a = findOrAdd(list, i->ifa_name);
        a->up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
        a->loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        a->pointToPoint = (i->ifa_flags & IFF_POINTOPOINT) != 0;
        // An entry without an address has still registered its adapter and flags above.
        if (i->ifa_addr == nullptr)
            continue;
        if (i->ifa_addr->sa_family == AF_PACKET) {
            auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
            // The hardware length comes from the link layer and may exceed the array in
            // sockaddr_ll, so it is capped before the copy.
            size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
            a->physicalAddress.assign(link->sll_addr, link->sll_addr + length);
            switch (link->sll_hatype) {
            case ARPHRD_LOOPBACK:
                a->loopback = true;
                break;
            case ARPHRD_TUNNEL:
            case ARPHRD_TUNNEL6:
            case ARPHRD_SIT:
            case ARPHRD_IPGRE:
            case ARPHRD_NONE:
                a->tunnel = true;
                break;
            default:
                break;
            }
        } else if (i->ifa_addr->sa_family == AF_INET) {
            // Address and mask are pushed together, so the same position in both vectors belongs
            // to one pair; a missing mask is stored as 0 to keep them in step.
            a->ipv4.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
            a->ipv4Masks.push_back(i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET
                                       ? reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr
                                       : 0);
        }
    }
    freeifaddrs(all);
    // With an error code exists() reports failure instead of throwing; an unreadable entry counts
    // as not wireless.
    std::error_code ignored;
    for (auto& a : list)
        a.wireless = std::filesystem::exists("/sys/class/net/" + a.name + "/wireless", ignored);
    return list;
}

// An empty function brings back the host's interfaces.
void setAdapterSource(std::function<std::vector<AdapterFacts>()> source)
{
    std::lock_guard<std::mutex> guard(g_sourceLock);
    g_source = std::move(source);
}

// Works in two passes over one list: the first adds up the size, the second carves the records
// from the buffer. Whatever one pass counts the other must take, rounded alike, or the writes
// leave the buffer.
ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                           ULONG* SizePointer)
{
    if (SizePointer == nullptr ||
        (Family != WIN_AF_UNSPEC && Family != WIN_AF_INET && Family != WIN_AF_INET6 && Family != AF_INET6))
        return ERROR_INVALID_PARAMETER;
    const std::vector<AdapterFacts> list = adapters();
    if (list.empty())
        return ERROR_NO_DATA;
    // An IPv6 request still lists the adapters, but without unicast records, since the facts hold
    // IPv4 addresses.
    const bool withUnicast = !(Flags & GAA_FLAG_SKIP_UNICAST) && Family != WIN_AF_INET6 && Family != AF_INET6;

    // one record, its IPv4 addresses and its texts per adapter
    size_t needed = 0;
    for (const auto& a : list) {
        needed += align8(sizeof(IP_ADAPTER_ADDRESSES));
        if (withUnicast)
            needed += a.ipv4.size() * (align8(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + align8(sizeof(sockaddr_in)));
        // The name "eth0" needs 5 bytes with its terminator and so occupies 8.
        needed += align8(a.name.size() + 1);
        needed += align8(sizeof(WCHAR));                             // DnsSuffix
        needed += 2 * align8((a.description.size() + 1) * sizeof(WCHAR)); // Description, FriendlyName
    }
    // The size is handed back as a ULONG; a larger sum would be cut by the cast below.
    if (needed > 0xFFFFFFFFu)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (AdapterAddresses == nullptr || *SizePointer < needed) {
        *SizePointer = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }

    BYTE* base = reinterpret_cast<BYTE*>(AdapterAddresses);
    // Zeroing ends the linked lists and leaves unset fields null or 0; the code below relies on it
    // for the last Next and for FirstUnicastAddress.
    std::memset(base, 0, needed);
    size_t used = 0;
    // Hands out the next piece, keeping each offset a multiple of 8. It checks no bound and relies
    // on the sum above.
    auto take = [&](size_t size) {
        BYTE* p = base + used;
        used += align8(size);
        return p;
    };
    auto wideText = [&](const WString& text) {
        auto* p = reinterpret_cast<WCHAR*>(take((text.size() + 1) * sizeof(WCHAR)));
        std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        return p;
    };
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const auto& a : list) {
        auto* record = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(take(sizeof(IP_ADAPTER_ADDRESSES)));
        if (previous != nullptr)
            previous->Next = record;
        previous = record;
        record->Length = sizeof(IP_ADAPTER_ADDRESSES);
        record->IfIndex = a.index;
        record->Ipv6IfIndex = a.index;
        if (withUnicast) {
            IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
            for (std::uint32_t address : a.ipv4) {
                auto* unicast = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
                auto* socketAddress = reinterpret_cast<sockaddr_in*>(take(sizeof(sockaddr_in)));
                socketAddress->sin_family = static_cast<sa_family_t>(WIN_AF_INET);
                socketAddress->sin_addr.s_addr = address;
                unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
                unicast->Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(socketAddress);
                unicast->Address.iSockaddrLength = sizeof(sockaddr_in);
                if (last != nullptr)
                    last->Next = unicast;
                else
                    record->FirstUnicastAddress = unicast;
                last = unicast;
            }
        }
        auto* name = reinterpret_cast<char*>(take(a.name.size() + 1));
        std::memcpy(name, a.name.c_str(), a.name.size() + 1);
        record->AdapterName = name;
        record->DnsSuffix = wideText(WString());
        record->Description = wideText(a.description);
        record->FriendlyName = wideText(a.description);
        if (representable(a)) {
            std::memcpy(record->PhysicalAddress, a.physicalAddress.data(), a.physicalAddress.size());
            record->PhysicalAddressLength = static_cast<ULONG>(a.physicalAddress.size());
        }
        record->Mtu = a.mtu;
        record->IfType = ifType(a);
        record->OperStatus = a.up ? IfOperStatusUp : IfOperStatusDown;
    }
    return ERROR_SUCCESS;
}

// Records are of fixed size and lie side by side, so three adapters need 3 * 704 = 2112 bytes.
// Loopback adapters are dropped before counting.
ULONG GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, ULONG* SizePointer)
{
    if (SizePointer == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::vector<AdapterFacts> list = adapters();
    list.erase(std::remove_if(list.begin(), list.end(), [](const AdapterFacts& a) { return a.loopback; }),
               list.end());
    if (list.empty())
        return ERROR_NO_DATA;
    const size_t needed = list.size() * sizeof(IP_ADAPTER_INFO);
    if (AdapterInfo == nullptr || *SizePointer < needed) {
        *SizePointer = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memset(AdapterInfo, 0, needed);
    for (size_t i = 0; i < list.size(); ++i) {
        const AdapterFacts& a = list[i];
        IP_ADAPTER_INFO& info = AdapterInfo[i];
        info.Next = i + 1 < list.size() ? &AdapterInfo[i + 1] : nullptr;
        info.ComboIndex = a.index;
        info.Index = a.index;
        // snprintf cuts a text too long for the field and still terminates it.
        std::snprintf(info.AdapterName, sizeof info.AdapterName, "%s", a.name.c_str());
        std::snprintf(info.Description, sizeof info.Description, "%s", wideToAnsi(a.description).c_str());
        if (representable(a)) {
            std::memcpy(info.Address, a.physicalAddress.data(), a.physicalAddress.size());
            info.AddressLength = static_cast<UINT>(a.physicalAddress.size());
        }
        info.Type = a.pointToPoint ? MIB_IF_TYPE_PPP : a.physicalAddress.size() == 6 ? MIB_IF_TYPE_ETHERNET
                                                                                     : MIB_IF_TYPE_OTHER;
        // Just the first address is given, with the mask at the same position; an adapter without
        // one shows 0.0.0.0.
        ipText(a.ipv4.empty() ? 0 : a.ipv4.front(), info.IpAddressList.IpAddress.String);
        ipText(a.ipv4Masks.empty() ? 0 : a.ipv4Masks.front(), info.IpAddressList.IpMask.String);
        ipText(0, info.GatewayList.IpAddress.String);
        ipText(0, info.GatewayList.IpMask.String);
        ipText(0, info.DhcpServer.IpAddress.String);
        ipText(0, info.DhcpServer.IpMask.String);
        // Points into the record itself, so a copied record still refers to the caller's original
        // buffer.
        info.CurrentIpAddress = &info.IpAddressList;
    }
    return ERROR_SUCCESS;
}

} // namespace win
