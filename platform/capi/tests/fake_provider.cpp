// A provider that records what the front end hands it, for the front end's tests. It carries its
// own copy of the platform base, as an independently built provider library does.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "win/cspdk.h"

using namespace win;

namespace {

// Keeps what CPAcquireContext was given, with the strings copied, so that CPGetProvParam can hand
// it back later.
struct FakeContext {
    std::string container;
    std::string providerName;
    DWORD type = 0;
    CRYPT_RETURN_HWND returnWindow = nullptr;
};

// Stands for a hash or a key alike: only the context it was made in and its algorithm are kept,
// with no data or key material.
struct FakeHash {
    HCRYPTPROV owner;
    ALG_ID alg;
};

// Guards the counter and both maps. newObject, objectAlg and dropObject take it themselves, so
// they must be called without holding it; `fail` and `deliver` do not take it.
std::mutex g_lock;
// Contexts and objects draw from one counter, so no two handles are equal: the first context gets
// 1000 and a hash created next gets 1001.
ULONG_PTR g_next = 1000;
std::map<HCRYPTPROV, FakeContext> g_contexts;
std::map<ULONG_PTR, FakeHash> g_objects; // hashes and keys

// Sets the last error in the copy of the platform base that this library uses. When that copy is
// separate from the front end's, callProvider fetches the code through the library's exported
// functions.
BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// The same size-query rule as the registry calls, except that `outSize` must not be null.
BOOL deliver(const void* data, DWORD size, BYTE* out, DWORD* outSize)
{
    if (!out) {
        *outSize = size;
        return TRUE;
    }
    if (*outSize < size) {
        *outSize = size;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(out, data, size);
    *outSize = size;
    return TRUE;
}

BOOL newObject(HCRYPTPROV prov, ALG_ID alg, ULONG_PTR* out)
{
    std::lock_guard lock(g_lock);
    // An object needs a context that is still open; the check and the insertion share one lock, so
    // a release cannot come between them.
    if (!g_contexts.count(prov))
        return fail(NTE_BAD_UID);
    *out = g_next++;
    g_objects[*out] = {prov, alg};
    return TRUE;
}

// Callers pass the code for an unknown handle, so hashes report NTE_BAD_HASH and keys NTE_BAD_KEY.
// A handle made in another context counts as unknown.
BOOL objectAlg(HCRYPTPROV prov, ULONG_PTR handle, DWORD error, BYTE* out, DWORD* outSize)
{
    std::lock_guard lock(g_lock);
    auto it = g_objects.find(handle);
    if (it == g_objects.end() || it->second.owner != prov)
        return fail(error);
    return deliver(&it->second.alg, sizeof(ALG_ID), out, outSize);
}

BOOL dropObject(HCRYPTPROV prov, ULONG_PTR handle, DWORD error)
{
    std::lock_guard lock(g_lock);
    auto it = g_objects.find(handle);
    if (it == g_objects.end() || it->second.owner != prov)
        return fail(error);
    g_objects.erase(it);
    return TRUE;
}

} // namespace

ZORVAK_CSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                        PVTableProvStruc pVTable)
{
    // A null container is recorded as visible text, which keeps it distinct from an empty name.
    std::string container = szContainer ? szContainer : "(null)";
    // This container name makes acquisition fail on demand, before a handle is drawn or anything
    // is stored.
    if (container == "refuse")
        return fail(NTE_BAD_KEYSET);
    std::lock_guard lock(g_lock);
    HCRYPTPROV handle = g_next++;
    g_contexts[handle] = {container, pVTable->pszProvName, pVTable->dwProvType, pVTable->FuncReturnhWnd};
    *phProv = handle;
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    std::lock_guard lock(g_lock);
    // `erase` returns how many entries it removed, so releasing the same handle twice fails the
    // second time.
    if (!g_contexts.erase(hProv))
        return fail(NTE_BAD_UID);
    return TRUE;
}

/// Parameters: PP_NAME, PP_CONTAINER, PP_PROVTYPE as handed over; 1000 the owner window the front
/// end reports; 1001 this context's own handle; 1002 fails without setting an error.
ZORVAK_CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen,
                                      DWORD dwFlags)
{
    std::lock_guard lock(g_lock);
    auto it = g_contexts.find(hProv);
    if (it == g_contexts.end())
        return fail(NTE_BAD_UID);
    const FakeContext& ctx = it->second;
    switch (dwParam) {
    case PP_NAME:
        return deliver(ctx.providerName.c_str(), static_cast<DWORD>(ctx.providerName.size() + 1), pbData, pcbDataLen);
    case PP_CONTAINER:
        return deliver(ctx.container.c_str(), static_cast<DWORD>(ctx.container.size() + 1), pbData, pcbDataLen);
    case PP_PROVTYPE:
        return deliver(&ctx.type, sizeof ctx.type, pbData, pcbDataLen);
    case 1000: {
        HWND window = nullptr;
        // The front end's callback runs while g_lock is held, so it must not call back into this
        // provider.
        ctx.returnWindow(&window);
        return deliver(&window, sizeof window, pbData, pcbDataLen);
    }
    case 1001:
        return deliver(&hProv, sizeof hProv, pbData, pcbDataLen);
    case 1002:
        // Leaves the marker that callProvider placed beforehand untouched, which makes it restore
        // the caller's earlier error.
        return FALSE;
    default:
        return fail(NTE_BAD_TYPE);
    }
}

ZORVAK_CSP_EXPORT BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY, DWORD, HCRYPTHASH* phHash)
{
    return newObject(hProv, Algid, phHash);
}

/// Fails with NTE_BAD_DATA for 13 bytes.
ZORVAK_CSP_EXPORT BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE*, DWORD cbDataLen, DWORD)
{
    DWORD size = 0;
    // A size query serves as a pure handle check; the size it returns is not used.
    if (!objectAlg(hProv, hHash, NTE_BAD_HASH, nullptr, &size))
        return FALSE;
    // Only the length matters, as the data is never read. The handle is checked first, so 13 bytes
    // on a bad handle give NTE_BAD_HASH.
    return cbDataLen == 13 ? fail(NTE_BAD_DATA) : TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, LPBYTE pbData,
                                      LPDWORD pcbDataLen, DWORD)
{
    if (dwParam != HP_ALGID)
        return fail(NTE_BAD_TYPE);
    return objectAlg(hProv, hHash, NTE_BAD_HASH, pbData, pcbDataLen);
}

ZORVAK_CSP_EXPORT BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash)
{
    return dropObject(hProv, hHash, NTE_BAD_HASH);
}

ZORVAK_CSP_EXPORT BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD, HCRYPTKEY* phKey)
{
    // The algorithm is stored unchecked, and CPGetKeyParam returns it for KP_ALGID.
    return newObject(hProv, Algid, phKey);
}

ZORVAK_CSP_EXPORT BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, LPBYTE pbData,
                                     LPDWORD pcbDataLen, DWORD)
{
    if (dwParam != KP_ALGID)
        return fail(NTE_BAD_TYPE);
    return objectAlg(hProv, hKey, NTE_BAD_KEY, pbData, pcbDataLen);
}

ZORVAK_CSP_EXPORT BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey)
{
    return dropObject(hProv, hKey, NTE_BAD_KEY);
}

/// The "signature" is the description as given, UTF-16 with its terminator.
ZORVAK_CSP_EXPORT BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD, LPCWSTR szDescription, DWORD,
                                  LPBYTE pbSignature, LPDWORD pcbSigLen)
{
    DWORD size = 0;
    if (!objectAlg(hProv, hHash, NTE_BAD_HASH, nullptr, &size))
        return FALSE;
    std::u16string text = szDescription ? szDescription : u"";
    // The size is in bytes: "ab" gives (2 + 1) * 2 = 6, and a null description, taken as empty,
    // gives 2.
    return deliver(text.c_str(), static_cast<DWORD>((text.size() + 1) * 2), pbSignature, pcbSigLen);
}

// loadProviderLibrary rejects a library that lacks a required entry point, so those without
// behaviour here must still be exported. Each stub fails with E_NOTIMPL, cast because last-error
// codes are unsigned.
#define NOT_OFFERED(name, ...)                                                                                         \
    ZORVAK_CSP_EXPORT BOOL name(__VA_ARGS__) { return fail(static_cast<DWORD>(E_NOTIMPL)); }

// The loader finds functions by name and casts the address, so these parameter lists have to agree
// with the PFN_ types. CPDuplicateHash and CPDuplicateKey can be left out because they are
// optional.
NOT_OFFERED(CPDeriveKey, HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*)
NOT_OFFERED(CPSetKeyParam, HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD)
NOT_OFFERED(CPSetProvParam, HCRYPTPROV, DWORD, const BYTE*, DWORD)
NOT_OFFERED(CPSetHashParam, HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD)
NOT_OFFERED(CPExportKey, HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, LPBYTE, LPDWORD)
NOT_OFFERED(CPImportKey, HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*)
NOT_OFFERED(CPEncrypt, HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, LPBYTE, LPDWORD, DWORD)
NOT_OFFERED(CPDecrypt, HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, LPBYTE, LPDWORD)
NOT_OFFERED(CPHashSessionKey, HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD)
NOT_OFFERED(CPVerifySignature, HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD)
NOT_OFFERED(CPGenRandom, HCRYPTPROV, DWORD, LPBYTE)
NOT_OFFERED(CPGetUserKey, HCRYPTPROV, DWORD, HCRYPTKEY*)
