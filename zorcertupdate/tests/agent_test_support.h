// Helpers of the agent's tests: registry values on the private machine and test-PKI certificates
// in wrappers.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testbed/pki/pki.h"
#include "win/machine.h"
#include "win/registry.h"
#include "zorcertupdate/zorvakcertificate.h"

namespace agent_test {

inline void setText(win::HKEY root, const std::string& key, const char* name, const std::string& value)
{
    win::HKEY h = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    ASSERT_EQ(win::RegSetValueExA(h, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                                  static_cast<win::DWORD>(value.size() + 1)),
              0);
    win::RegCloseKey(h);
}

inline void setDword(win::HKEY root, const std::string& key, const char* name, win::DWORD value)
{
    win::HKEY h = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    ASSERT_EQ(win::RegSetValueExA(h, name, 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value), 4), 0);
    win::RegCloseKey(h);
}

inline ZorvakCertificate wrap(const testbed::pki::Certificate& cert)
{
    const testbed::pki::Bytes der = cert.der();
    ZorvakCertificate c;
    c.setRawData(der.data(), der.size());
    return c;
}

/// Points the agent's trace at `folder` (made here) at the detail level.
inline void traceInto(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    setText(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogDir", win::windowsPath(folder) + "\\");
    setDword(win::HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", "LogLevel", 2);
}

/// The text of every trace file in `folder`.
inline std::string traceText(const std::filesystem::path& folder)
{
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(f.path());
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

/// Polls `pred` until it holds or `limit` has passed; its last answer.
template <class Pred>
bool waitFor(Pred pred, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

} // namespace agent_test
