// Tests' settings of the machine: a text value under HKLM, in the registry view asked for.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "win/registry.h"

namespace quillbay::testing {

inline void setMachineText(const char* key, const char* name, const std::string& value, win::REGSAM view = 0)
{
    win::HKEY handle = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, win::KEY_SET_VALUE | view, nullptr,
                                   &handle, nullptr),
              win::ERROR_SUCCESS);
    win::RegSetValueExA(handle, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                        static_cast<win::DWORD>(value.size() + 1));
    win::RegCloseKey(handle);
}

} // namespace quillbay::testing
