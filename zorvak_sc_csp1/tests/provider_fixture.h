// A private machine with a card world, the software provider and our provider registered, and
// the provider's trace written to C:\Logs of that machine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testbed/world/world.h"
#include "win/capi.h"
#include "win/cspdk.h"
#include "win/module.h"
#include "win/testing/private_machine.h"

namespace csp_test {

using Bytes = std::vector<unsigned char>;

inline constexpr const char* kProviderName = "Zorvak SC Cryptographic Provider 1";

/// The card world of this test process (pcsc-lite reads its socket once per process).
testbed::world::World& processWorld();
/// The readers of the card world, when chosen before its first use (default readers otherwise).
void chooseWorldReaders(std::vector<testbed::world::ReaderSpec> readers);

/// Sets LogLevel and LogDir (C:\Logs\) under HKLM\Software\Zorvak\KRN of the current machine.
void setTraceSettings(win::DWORD level);
/// All lines of the provider's trace files of the current machine.
std::string readTrace();
/// Removes the provider's trace files.
void clearTrace();

/// Writes a text value (REG_SZ) under HKLM of the current machine, the key made when missing.
void setMachineText(const char* keyPath, const char* name, const std::string& value);

/// Runs this test program again with the arguments, in the given environment (nullptr: this
/// process's). Its exit code, or -1 when it could not start or did not exit normally.
int runSelf(const std::vector<std::string>& arguments, char** environment = nullptr);

/// Loads the provider library by path and calls one of its registration functions.
win::HRESULT callRegistration(const char* exportName);

/// Adds a certificate for `key` to the user's MY store with key-provider information naming
/// our provider and `container`. Returns the DER bytes.
Bytes installContainerCertificate(const std::string& container, const std::string& cardId,
                                  const std::string& userId, int bits = 1024, long serial = 0);

inline Bytes pattern(std::size_t size, unsigned seed = 1)
{
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return data;
}

class ProviderTest : public win::testing::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Acquires our provider through the front end; 0 on failure (last error kept).
    win::HCRYPTPROV acquire(const char* container, win::DWORD flags);
    Bytes hashValue(win::HCRYPTHASH hash);

    /// The provider library as the front end loaded it (a reference held until TearDown).
    win::HMODULE providerModule();
    template <typename F>
    F entry(const char* name)
    {
        return reinterpret_cast<F>(win::GetProcAddress(providerModule(), name));
    }
    /// The last error the provider set on this thread.
    win::DWORD providerLastError();

    std::vector<win::HCRYPTPROV> m_contexts;
    win::HMODULE m_module = nullptr;
};

} // namespace csp_test
