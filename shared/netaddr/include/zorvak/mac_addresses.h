// The machine's network adapter (MAC) addresses for the registration request.
#pragma once

#include <cstdint>

#include "win/iphlpapi.h"
#include "win/types.h"

/// One adapter address: the physical address in its first length bytes, the rest zero.
struct MacAddressEntry {
    win::BYTE address[12];
    std::uint32_t length; // 1 to 12
};
static_assert(sizeof(MacAddressEntry) == 16);

/// The IP helper entry points the collection uses; either may be missing (a system without it).
struct IpHelperEntryPoints {
    win::ULONG (*getAdaptersAddresses)(win::ULONG, win::ULONG, win::PVOID, win::PIP_ADAPTER_ADDRESSES, win::ULONG*);
    win::ULONG (*getAdaptersInfo)(win::PIP_ADAPTER_INFO, win::ULONG*);
};

/// Collects one entry per adapter with a physical address, in the system's order.
/// Success: 0, *outEntries a new array (free(); none when no adapter has an address), *outCount.
/// Failure: a Windows error code, no entries, count 0, *outMessage a new text (free()) or none.
win::DWORD GetMacAddresses(MacAddressEntry** outEntries, win::DWORD* outCount, char** outMessage);

/// The same over the given entry points.
win::DWORD GetMacAddressesUsing(const IpHelperEntryPoints* entryPoints, MacAddressEntry** outEntries,
                                win::DWORD* outCount, char** outMessage);
