/*
 * Runs GetMacAddresses and GetMacAddressesUsing over invented adapters and checks the code, the
 * entries and the message that come back. A test hands its AdapterFacts to use(), which installs
 * them as the adapter source, and then calls collect(), which copies the outputs into a Result and
 * frees the originals. The source outlives a single call, so TearDown resets it before the next
 * test. Where a list alone cannot cause a failure, the test passes its own table of entry points,
 * with null or hand-written functions in it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zorvak/mac_addresses.h"

using namespace win;

namespace {

// The description is the name widened byte by byte, which is enough for the ASCII names used here.
AdapterFacts adapter(const char* name, std::vector<BYTE> address, bool up = true)
{
    AdapterFacts a;
    a.name = name;
    a.description = WString(name, name + std::strlen(name));
    a.physicalAddress = std::move(address);
    a.up = up;
    return a;
}

AdapterFacts loopback()
{
    AdapterFacts lo = adapter("lo", {0, 0, 0, 0, 0, 0});
    lo.loopback = true;
    return lo;
}

class MacAddresses : public ::testing::Test {
protected:
    void use(std::vector<AdapterFacts> list)
    {
        // The lambda owns a copy of the list, so repeated calls of the source give the same
        // adapters after the caller's vector is gone.
        setAdapterSource([list] { return list; });
    }
    void TearDown() override { setAdapterSource({}); }

    struct Result {
        DWORD rc;
        std::vector<MacAddressEntry> entries;
        bool array;
        std::string message;
        bool hasMessage;
    };
    Result collect(const IpHelperEntryPoints* entryPoints = nullptr)
    {
        // Pointer and count start with values no correct call leaves behind: an output that was
        // not written shows up as a non-null array or a count of 99.
        MacAddressEntry* entries = reinterpret_cast<MacAddressEntry*>(1);
        DWORD count = 99;
        char* text = nullptr;
        DWORD rc = entryPoints != nullptr ? GetMacAddressesUsing(entryPoints, &entries, &count, &text)
                                          : GetMacAddresses(&entries, &count, &text);
        // A null text and an empty one both become "", so hasMessage keeps the difference.
        Result r{rc, {}, entries != nullptr, text != nullptr ? text : "", text != nullptr};
        if (entries != nullptr)
            r.entries.assign(entries, entries + count);
        else
            EXPECT_EQ(count, 0u);
        std::free(entries);
        std::free(text);
        return r;
    }
};

TEST_F(MacAddresses, OneEntryPerAdapterWithAnAddressInSystemOrder)
{
    AdapterFacts wifi = adapter("wlan0", {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}, false); // disconnected
    wifi.wireless = true;
    AdapterFacts tunnel = adapter("tun0", {1, 2, 3, 4, 5, 6, 7, 8});
    tunnel.tunnel = true;
    // Five adapters go in and three come out: the loopback and the one with an empty address are
    // left out, while the disconnected and the tunnel adapter stay.
    use({loopback(), adapter("eth0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), wifi, tunnel, adapter("dummy0", {})});
    Result r = collect();
    ASSERT_EQ(r.rc, 0u);
    EXPECT_FALSE(r.hasMessage);
    ASSERT_EQ(r.entries.size(), 3u);
    const BYTE eth[12] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(r.entries[0].length, 6u);
    EXPECT_EQ(0, std::memcmp(r.entries[0].address, eth, 12)); // bytes 6 to 11 zero
    EXPECT_EQ(r.entries[1].length, 6u);
    EXPECT_EQ(r.entries[1].address[0], 0xA0);
    EXPECT_EQ(r.entries[2].length, 8u);
    EXPECT_EQ(r.entries[2].address[7], 8);
}

TEST_F(MacAddresses, NoAddressIsSuccessWithoutAnArray)
{
    use({loopback()});
    Result r = collect();
    EXPECT_EQ(r.rc, 0u);
    EXPECT_FALSE(r.array);
    EXPECT_TRUE(r.entries.empty());
}

TEST_F(MacAddresses, GrowsTheBufferWhenTheSystemAsks)
{
    std::vector<AdapterFacts> many;
    // The last address byte repeats the index, so the check of entry 11 covers both the order and
    // the far end of the array.
    for (int i = 0; i < 12; ++i)
        many.push_back(adapter(("eth" + std::to_string(i)).c_str(), {0x02, 0, 0, 0, 0, static_cast<BYTE>(i)}));
    use(many);
    Result r = collect();
    ASSERT_EQ(r.rc, 0u);
    ASSERT_EQ(r.entries.size(), 12u);
    EXPECT_EQ(r.entries[11].address[5], 11);
}

TEST_F(MacAddresses, FailuresGiveTheirCodeAndText)
{
    // A source without adapters is an error, unlike a source with just a loopback, which succeeds
    // without an array.
    use({});
    Result none = collect();
    EXPECT_EQ(none.rc, ERROR_NO_DATA);
    EXPECT_TRUE(none.hasMessage);
    EXPECT_FALSE(none.array);

    // the older call has room for two adapters only
    IpHelperEntryPoints older{nullptr, &GetAdaptersInfo};
    use({loopback(), adapter("eth0", {1, 2, 3, 4, 5, 6}), adapter("eth1", {1, 2, 3, 4, 5, 7})});
    Result two = collect(&older);
    EXPECT_EQ(two.rc, 0u);
    EXPECT_EQ(two.entries.size(), 2u);
    // A third real adapter exceeds the room, and the result is then no entries at all, not the
    // first two.
    use({adapter("eth0", {1, 2, 3, 4, 5, 6}), adapter("eth1", {1, 2, 3, 4, 5, 7}), adapter("eth2", {1, 2, 3, 4, 5, 8})});
    Result three = collect(&older);
    EXPECT_EQ(three.rc, ERROR_BUFFER_OVERFLOW);
    EXPECT_TRUE(three.entries.empty());

    IpHelperEntryPoints neither{nullptr, nullptr};
    Result missing = collect(&neither);
    EXPECT_EQ(missing.rc, ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(missing.message, "Error 0x0000007f from GetProcAddress(\"GetAdaptersInfo\")");

    // an address longer than an entry holds
    IpHelperEntryPoints longAddress{
        [](ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES out, ULONG* size) -> ULONG {
            // Static, because the caller reads the description through the stored pointer after
            // the lambda has returned.
            static WCHAR description[] = u"Fake adapter";
            // Keeps the size protocol of the system call: a buffer that is too small gets the
            // needed size and ERROR_BUFFER_OVERFLOW, so the caller can try again.
            if (*size < sizeof(IP_ADAPTER_ADDRESSES)) {
                *size = sizeof(IP_ADAPTER_ADDRESSES);
                return ERROR_BUFFER_OVERFLOW;
            }
            std::memset(out, 0, sizeof *out);
            out->Description = description;
            out->PhysicalAddressLength = 13;
            return ERROR_SUCCESS;
        },
        nullptr};
    Result tooLong = collect(&longAddress);
    EXPECT_EQ(tooLong.rc, ERROR_BUFFER_OVERFLOW);
    // The code equals the one for a short buffer; the text shows that the length of 13 was the
    // cause.
    EXPECT_EQ(tooLong.message, "Unexpected address length (13) for adapter Fake adapter");
}

} // namespace
