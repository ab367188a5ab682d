// A private machine with the WinHTTP and PAC libraries installed, and writers of the user's and
// the machine's proxy settings in the registry.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testbed/services/http_file_server.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"

namespace proxytest {

struct UserSettings {
    bool autoDetect = false;
    std::string proxy;       // manual list, used when not empty
    std::string bypass;
    std::string scriptUrl;   // configuration script, used when not empty
};

/// HKCU ...\Internet Settings\Connections "DefaultConnectionSettings" as the browser writes it.
inline void writeUserSettings(const UserSettings& s)
{
    std::vector<std::uint8_t> blob;
    auto dword = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            blob.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    auto text = [&](const std::string& t) {
        dword(static_cast<std::uint32_t>(t.size()));
        blob.insert(blob.end(), t.begin(), t.end());
    };
    std::uint32_t flags = 0x01;
    flags |= s.proxy.empty() ? 0 : 0x02;
    flags |= s.scriptUrl.empty() ? 0 : 0x04;
    flags |= s.autoDetect ? 0x08 : 0;
    dword(0x46);
    dword(7);
    dword(flags);
    text(s.proxy);
    text(s.bypass);
    text(s.scriptUrl);
    blob.resize(blob.size() + 32, 0);
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_CURRENT_USER,
                                   "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                                   nullptr, 0, win::KEY_WRITE, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(win::RegSetValueExA(key, "DefaultConnectionSettings", 0, win::REG_BINARY, blob.data(),
                                  static_cast<win::DWORD>(blob.size())),
              0);
    win::RegCloseKey(key);
}

/// HKLM ...\Connections "WinHttpSettings", the machine's default WinHTTP proxy.
inline void writeMachineDefault(const std::string& proxy)
{
    std::vector<std::uint8_t> blob;
    auto dword = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            blob.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    dword(0x18);
    dword(0);
    dword(proxy.empty() ? 1 : 3);
    dword(static_cast<std::uint32_t>(proxy.size()));
    blob.insert(blob.end(), proxy.begin(), proxy.end());
    dword(0);
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE,
                                   "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                                   nullptr, 0, win::KEY_WRITE, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(win::RegSetValueExA(key, "WinHttpSettings", 0, win::REG_BINARY, blob.data(),
                                  static_cast<win::DWORD>(blob.size())),
              0);
    win::RegCloseKey(key);
}

/// A DWORD under HKLM Software\Zorvak\KRN (NoProxyDetection, WinHttpFound, NormalCommTimeout).
inline void writeSuiteSwitch(const char* name, win::DWORD value)
{
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, win::KEY_WRITE,
                                   nullptr, &key, nullptr),
              0);
    ASSERT_EQ(win::RegSetValueExA(key, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), 4), 0);
    win::RegCloseKey(key);
}

/// The entries of a proxy list (zero-terminated texts ended by an empty one).
inline std::vector<std::string> entriesOf(const char* list)
{
    std::vector<std::string> out;
    for (const char* at = list; at && *at; at += std::strlen(at) + 1) {
        out.emplace_back(at);
    }
    return out;
}

class ProxyMachineTest : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        testbed::services::installSystemLibrary(ZORVAK_WINHTTP, "winhttp.dll");
        testbed::services::installSystemLibrary(ZORVAK_JSPROXY, "jsproxy.dll");
    }
};

} // namespace proxytest
