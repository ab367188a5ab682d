// Small helpers of the card access tests: settings under HKLM Software\Zorvak\KRN and files of the
// private machine.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "win/machine.h"
#include "win/registry.h"

namespace cardtest {

inline void setSetting(const char* name, const std::string& value, const char* key = "Software\\Zorvak\\KRN")
{
    win::HKEY h = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &h,
                                   nullptr),
              0);
    ASSERT_EQ(win::RegSetValueExA(h, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                                  static_cast<win::DWORD>(value.size() + 1)),
              0);
    win::RegCloseKey(h);
}

/// Writes a file at a Windows path of the private machine (folders created).
inline std::filesystem::path writeMachineFile(const std::string& windowsPath, const std::string& text)
{
    auto host = win::hostPath(windowsPath);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << text;
    return host;
}

inline std::string readHostFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace cardtest
