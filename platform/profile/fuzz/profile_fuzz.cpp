// Fuzz entry of the profile reader: the input as a private INI file, every section and key
// listed and every value read as text and as a number, with room to spare and with too little.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "win/profile.h"
#include "win/testing/private_machine.h"
#include "zorvak/fuzz_entry.h"

namespace {

/// The zero-separated names of a list answer.
std::vector<std::string> names(const char* list, win::DWORD length)
{
    std::vector<std::string> out;
    for (win::DWORD at = 0; at < length;) {
        const std::string name(list + at);
        if (name.empty())
            break;
        out.push_back(name);
        at += static_cast<win::DWORD>(name.size()) + 1;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static win::testing::PrivateMachine machine;
    static const std::string file = (machine.root() / "fuzz.ini").string();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<char> buffer(4096);
    const win::DWORD length =
        win::GetPrivateProfileStringA(nullptr, nullptr, "", buffer.data(), static_cast<win::DWORD>(buffer.size()),
                                      file.c_str());
    int values = 0;
    for (const std::string& section : names(buffer.data(), length)) {
        std::vector<char> keys(4096);
        const win::DWORD keyLength = win::GetPrivateProfileStringA(section.c_str(), nullptr, "", keys.data(),
                                                                   static_cast<win::DWORD>(keys.size()), file.c_str());
        for (const std::string& key : names(keys.data(), keyLength)) {
            char value[256];
            win::GetPrivateProfileStringA(section.c_str(), key.c_str(), "none", value, sizeof value, file.c_str());
            for (win::DWORD size = 1; size <= 3; ++size) {
                std::vector<char> exact(size); // a write past the size the caller gave is caught
                win::GetPrivateProfileStringA(section.c_str(), key.c_str(), "none", exact.data(), size, file.c_str());
            }
            (void)win::GetPrivateProfileIntA(section.c_str(), key.c_str(), -1, file.c_str());
            ++values;
        }
    }
    for (win::DWORD size = 1; size <= 3; ++size) {
        std::vector<char> exact(size);
        (void)win::GetPrivateProfileStringA(nullptr, nullptr, "", exact.data(), size, file.c_str());
        if (!names(buffer.data(), length).empty())
            (void)win::GetPrivateProfileStringA(buffer.data(), nullptr, "", exact.data(), size, file.c_str());
    }
    if (values > 0)
        ZorvakFuzzAccepted();
    return 0;
}
