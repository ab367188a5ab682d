// A loaded provider library: its entry points and the bridge for the thread's last error.
#pragma once

#include <memory>
#include <string>

#include "win/cspdk.h"

namespace win::capi {

struct ProviderLibrary {
    ~ProviderLibrary();

    std::string imagePath;
    void* module = nullptr;

    PFN_CPAcquireContext acquireContext = nullptr;
    PFN_CPReleaseContext releaseContext = nullptr;
    PFN_CPGenKey genKey = nullptr;
    PFN_CPDeriveKey deriveKey = nullptr;
    PFN_CPDestroyKey destroyKey = nullptr;
    PFN_CPSetKeyParam setKeyParam = nullptr;
    PFN_CPGetKeyParam getKeyParam = nullptr;
    PFN_CPExportKey exportKey = nullptr;
    PFN_CPImportKey importKey = nullptr;
    PFN_CPEncrypt encrypt = nullptr;
    PFN_CPDecrypt decrypt = nullptr;
    PFN_CPCreateHash createHash = nullptr;
    PFN_CPHashData hashData = nullptr;
    PFN_CPHashSessionKey hashSessionKey = nullptr;
    PFN_CPSignHash signHash = nullptr;
    PFN_CPDestroyHash destroyHash = nullptr;
    PFN_CPSetHashParam setHashParam = nullptr;
    PFN_CPGetHashParam getHashParam = nullptr;
    PFN_CPVerifySignature verifySignature = nullptr;
    PFN_CPGenRandom genRandom = nullptr;
    PFN_CPGetUserKey getUserKey = nullptr;
    PFN_CPSetProvParam setProvParam = nullptr;
    PFN_CPGetProvParam getProvParam = nullptr;
    PFN_CPDuplicateHash duplicateHash = nullptr; // optional
    PFN_CPDuplicateKey duplicateKey = nullptr;   // optional

    // A provider library that carries its own copy of the platform base keeps its own last
    // error; these reach it (null when the library shares ours).
    void (*providerSetLastError)(DWORD) = nullptr;
    DWORD (*providerGetLastError)() = nullptr;
};

/// Loads the library (a Windows path, mapped below the machine root, or a host path) or gives
/// the one already loaded for the same path. Fails with NTE_PROV_DLL_NOT_FOUND or
/// NTE_PROVIDER_DLL_FAIL (set as last error).
std::shared_ptr<ProviderLibrary> loadProviderLibrary(const std::string& imagePath);

/// Runs one provider entry point and leaves the provider's error code as our last error:
/// on failure the code the provider set (or the caller's previous one when it set none), on
/// success the caller's previous one unless the provider set another.
template <class Fn, class... Args>
BOOL callProvider(const ProviderLibrary& lib, Fn fn, Args... args)
{
    constexpr DWORD kUnset = 0xFFFFFFFEu;
    DWORD before = GetLastError();
    SetLastError(kUnset);
    if (lib.providerSetLastError)
        lib.providerSetLastError(kUnset);
    BOOL ok = fn(args...);
    DWORD code = GetLastError();
    if (code == kUnset && lib.providerGetLastError)
        code = lib.providerGetLastError();
    SetLastError(code == kUnset ? before : code);
    return ok;
}

} // namespace win::capi
