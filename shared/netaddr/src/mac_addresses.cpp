/*
 * Collects the physical addresses of the network adapters into an array of fixed-size entries. It
 * asks GetAdaptersAddresses when that entry point is present and GetAdaptersInfo only when it is
 * not; a failure of the first does not lead to the second. Both branches walk the returned list,
 * feed a Collector and leave through fail() on error. Results and messages come from malloc, so
 * the caller can release them with free().
 */
#include "zorvak/mac_addresses.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/errors.h"
#include "win/text.h"

using namespace win;

namespace {

constexpr ULONG kFirstAddressesBuffer = 448;
constexpr ULONG kInfoBuffer = 1408;
constexpr size_t kMaxMessage = 160;

char* message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a new block, cutting the text at kMaxMessage characters. Null when memory runs out,
// which callers pass on as "no message".
char* message(const char* format, ...)
{
    auto* text = static_cast<char*>(std::malloc(kMaxMessage + 1));
    if (text == nullptr)
        return nullptr;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, kMaxMessage + 1, format, args);
    va_end(args);
    return text;
}

char* systemText(DWORD code)
{
    std::string text = systemMessage(code);
    // A code without a system text is shown as a number: 5 gives "Error 0x00000005".
    if (text.empty())
        return message("Error 0x%08lx", static_cast<unsigned long>(code));
    // Passed through "%s" so that a percent sign in the system's text is not taken as a format.
    return message("%s", text.c_str());
}

// Has no destructor on purpose of ownership: entries go either to the caller on success or to
// fail(), which frees them.
struct Collector {
    MacAddressEntry* entries = nullptr;
    DWORD count = 0;
    DWORD capacity = 0;

    // length must not exceed the 12 bytes of an entry; callers check that first. Returns false
    // when memory runs out, with the earlier entries still valid and owned by the collector.
    bool add(const BYTE* address, ULONG length)
    {
        if (count == capacity) {
            // Capacity goes 0, 4, 8, 16, so a fifth adapter causes the second allocation.
            DWORD grown = capacity == 0 ? 4 : capacity * 2;
            auto* bigger = static_cast<MacAddressEntry*>(std::realloc(entries, grown * sizeof(MacAddressEntry)));
            // realloc leaves the old block in place on failure, so entries is replaced only after
            // this check.
            if (bigger == nullptr)
                return false;
            entries = bigger;
            capacity = grown;
        }
        MacAddressEntry& entry = entries[count++];
        // realloc does not clear new memory. Zeroing first keeps the promise that the rest of the
        // address is zero: a 6-byte address is followed by 6 zero bytes.
        std::memset(&entry, 0, sizeof entry);
        std::memcpy(entry.address, address, length);
        entry.length = length;
        return true;
    }
};

// Takes over both the collected entries and text: the entries are freed, and text goes to the
// caller or is freed when nobody asked for it.
DWORD fail(DWORD code, char* text, Collector& collected, char** outMessage)
{
    std::free(collected.entries);
    if (outMessage != nullptr)
        *outMessage = text;
    else
        std::free(text);
    return code;
}

} // namespace

DWORD GetMacAddressesUsing(const IpHelperEntryPoints* entryPoints, MacAddressEntry** outEntries, DWORD* outCount,
                           char** outMessage)
{
    // Cleared before anything can fail, so the error exits need not touch the entries and the
    // count.
    if (outEntries != nullptr)
        *outEntries = nullptr;
    if (outCount != nullptr)
        *outCount = 0;
    if (outMessage != nullptr)
        *outMessage = nullptr;
    Collector collected;
    if (entryPoints == nullptr)
        return fail(ERROR_MOD_NOT_FOUND,
                    message("Error 0x%08lx from LoadLibrary", static_cast<unsigned long>(ERROR_MOD_NOT_FOUND)),
                    collected, outMessage);

    if (entryPoints->getAdaptersAddresses != nullptr) {
        ULONG size = kFirstAddressesBuffer;
        void* buffer = std::malloc(size);
        if (buffer == nullptr)
            return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr, collected, outMessage);
        ULONG rc = entryPoints->getAdaptersAddresses(WIN_AF_INET, 0, nullptr,
                                                     static_cast<PIP_ADAPTER_ADDRESSES>(buffer), &size);
        // The call has put the needed size into size, so a second try with a block of that size
        // follows. There is no third: another overflow is returned as an error.
        if (rc == ERROR_BUFFER_OVERFLOW) {
            std::free(buffer);
            buffer = std::malloc(size);
            if (buffer == nullptr)
                return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr, collected, outMessage);
            rc = entryPoints->getAdaptersAddresses(WIN_AF_INET, 0, nullptr, static_cast<PIP_ADAPTER_ADDRESSES>(buffer),
                                                   &size);
        }
        if (rc != ERROR_SUCCESS) {
            std::free(buffer);
            return fail(rc, systemText(rc), collected, outMessage);
        }
        // The list's nodes lie inside buffer, so it is freed only after the last use of a node,
        // including the description in the message below.
        for (auto* a = static_cast<PIP_ADAPTER_ADDRESSES>(buffer); a != nullptr; a = a->Next) {
            if (a->PhysicalAddressLength == 0)
                continue;
            // Checks against both the entry's 12 bytes and the source array, since add() copies
            // length bytes from one to the other. One such adapter fails the whole call, and the
            // addresses gathered so far are dropped.
            if (a->PhysicalAddressLength > 12 || a->PhysicalAddressLength > sizeof a->PhysicalAddress) {
                std::string description = a->Description != nullptr ? wideToUtf8(a->Description) : std::string();
                char* text = message("Unexpected address length (%u) for adapter %s", a->PhysicalAddressLength,
                                     description.c_str());
                std::free(buffer);
                return fail(ERROR_BUFFER_OVERFLOW, text, collected, outMessage);
            }
            if (!collected.add(a->PhysicalAddress, a->PhysicalAddressLength)) {
                std::free(buffer);
                return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr, collected, outMessage);
            }
        }
        std::free(buffer);
    } else if (entryPoints->getAdaptersInfo != nullptr) {
        ULONG size = kInfoBuffer;
        void* buffer = std::malloc(size);
        if (buffer == nullptr)
            return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr, collected, outMessage);
        ULONG rc = entryPoints->getAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(buffer), &size);
        if (rc != ERROR_SUCCESS) {
            std::free(buffer);
            return fail(rc, systemText(rc), collected, outMessage);
        }
        for (auto* a = static_cast<PIP_ADAPTER_INFO>(buffer); a != nullptr; a = a->Next) {
            if (a->AddressLength == 0)
                continue;
            if (a->AddressLength > 12 || a->AddressLength > sizeof a->Address) {
                // Built before buffer is freed, because the description lies inside it.
                char* text =
                    message("Unexpected address length (%u) for adapter %s", a->AddressLength, a->Description);
                std::free(buffer);
                return fail(ERROR_BUFFER_OVERFLOW, text, collected, outMessage);
            }
            if (!collected.add(a->Address, a->AddressLength)) {
                std::free(buffer);
                return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr, collected, outMessage);
            }
        }
        std::free(buffer);
    } else {
        return fail(ERROR_PROC_NOT_FOUND,
                    message("Error 0x%08lx from GetProcAddress(\"GetAdaptersInfo\")",
                            static_cast<unsigned long>(ERROR_PROC_NOT_FOUND)),
                    collected, outMessage);
    }

    if (collected.count == 0) {
        std::free(collected.entries);
        collected.entries = nullptr;
    }
    // A caller may pass null for the entries and ask only for the count; the array is then freed
    // here.
    if (outEntries != nullptr)
        *outEntries = collected.entries;
    else
        std::free(collected.entries);
    if (outCount != nullptr)
        *outCount = collected.count;
    return ERROR_SUCCESS;
}

DWORD GetMacAddresses(MacAddressEntry** outEntries, DWORD* outCount, char** outMessage)
{
    // Both entry points are set, so calls through here take the GetAdaptersAddresses branch.
    static const IpHelperEntryPoints kIpHelper{&GetAdaptersAddresses, &GetAdaptersInfo};
    return GetMacAddressesUsing(&kIpHelper, outEntries, outCount, outMessage);
}
