/*
 * Loads provider libraries, finds their entry points by exported name and shares one instance per
 * image path. A process-wide table holds weak references, so a library stays loaded while some
 * caller keeps the shared pointer and is loaded afresh by the next request after that. A load
 * gives either an object with its required entry points filled in, or null with an NTE_ code as
 * last error. The destructor does the unloading, for failed loads too.
 */
#include "provider_library.h"

#include <map>
#include <mutex>

#include "win/module.h"

namespace win::capi {
namespace {

// The table owns no library. An expired entry stays under its path until a later successful load
// replaces it.
struct Loaded {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<ProviderLibrary>> libraries;
};

Loaded& loaded()
{
    // Allocated once and never deleted, so the lock and the map still exist for code that runs
    // during static destruction.
    static Loaded* l = new Loaded;
    return *l;
}

template <class T>
bool resolve(void* module, const char* name, T& out)
{
    out = reinterpret_cast<T>(GetProcAddress(static_cast<HMODULE>(module), name));
    return out != nullptr;
}

} // namespace

ProviderLibrary::~ProviderLibrary()
{
    // The last context of a provider, or a failed acquisition, unloads it: the caller still reads
    // the outcome of its call, whatever the library's unloading does meanwhile.
    if (module) {
        const DWORD outcome = GetLastError();
        FreeLibrary(static_cast<HMODULE>(module));
        SetLastError(outcome);
    }
}

std::shared_ptr<ProviderLibrary> loadProviderLibrary(const std::string& imagePath)
{
    Loaded& l = loaded();
    // Held across the load itself, so two threads asking for the same path cannot both miss the
    // table and build separate instances.
    std::lock_guard lock(l.lock);
    if (auto it = l.libraries.find(imagePath); it != l.libraries.end()) {
        if (auto lib = it->second.lock())
            return lib;
    }
    auto lib = std::make_shared<ProviderLibrary>();
    lib->imagePath = imagePath;
    DWORD before = GetLastError();
    lib->module = LoadLibraryA(imagePath.c_str());
    if (!lib->module) {
        DWORD code = GetLastError();
        // For example, ERROR_PATH_NOT_FOUND becomes NTE_PROV_DLL_NOT_FOUND, while a file that
        // exists but cannot be loaded becomes NTE_PROVIDER_DLL_FAIL.
        bool missing = code == ERROR_MOD_NOT_FOUND || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        SetLastError(missing ? NTE_PROV_DLL_NOT_FOUND : NTE_PROVIDER_DLL_FAIL);
        return nullptr;
    }
    SetLastError(before);
    void* m = lib->module;
    bool complete = resolve(m, "CPAcquireContext", lib->acquireContext) &&
                    resolve(m, "CPReleaseContext", lib->releaseContext) && resolve(m, "CPGenKey", lib->genKey) &&
                    resolve(m, "CPDeriveKey", lib->deriveKey) && resolve(m, "CPDestroyKey", lib->destroyKey) &&
                    resolve(m, "CPSetKeyParam", lib->setKeyParam) && resolve(m, "CPGetKeyParam", lib->getKeyParam) &&
                    resolve(m, "CPExportKey", lib->exportKey) && resolve(m, "CPImportKey", lib->importKey) &&
                    resolve(m, "CPEncrypt", lib->encrypt) && resolve(m, "CPDecrypt", lib->decrypt) &&
                    resolve(m, "CPCreateHash", lib->createHash) && resolve(m, "CPHashData", lib->hashData) &&
                    resolve(m, "CPHashSessionKey", lib->hashSessionKey) && resolve(m, "CPSignHash", lib->signHash) &&
                    resolve(m, "CPDestroyHash", lib->destroyHash) &&
                    resolve(m, "CPSetHashParam", lib->setHashParam) &&
                    resolve(m, "CPGetHashParam", lib->getHashParam) &&
                    resolve(m, "CPVerifySignature", lib->verifySignature) &&
                    resolve(m, "CPGenRandom", lib->genRandom) && resolve(m, "CPGetUserKey", lib->getUserKey) &&
                    resolve(m, "CPSetProvParam", lib->setProvParam) &&
                    resolve(m, "CPGetProvParam", lib->getProvParam);
    // Returning here drops the only reference, so the destructor frees the module and then puts
    // back the code set below.
    if (!complete) {
        SetLastError(NTE_PROVIDER_DLL_FAIL);
        return nullptr;
    }
    // These results are ignored: a missing export leaves the pointer null.
    resolve(m, "CPDuplicateHash", lib->duplicateHash);
    resolve(m, "CPDuplicateKey", lib->duplicateKey);

    // The platform base's last-error functions as a provider built with its own copy exports them.
    resolve(m, "_ZN3win12SetLastErrorEj", lib->providerSetLastError);
    resolve(m, "_ZN3win12GetLastErrorEv", lib->providerGetLastError);
    void (*ourSet)(DWORD) = &win::SetLastError;
    // Equal addresses mean that the library uses our last-error functions and needs no bridge. The
    // two pointers are kept or cleared as a pair.
    if (lib->providerSetLastError == ourSet || !lib->providerGetLastError || !lib->providerSetLastError) {
        lib->providerSetLastError = nullptr;
        lib->providerGetLastError = nullptr;
    }
    // Stored only once complete, so later callers cannot be handed a partly resolved library.
    l.libraries[imagePath] = lib;
    return lib;
}

} // namespace win::capi
