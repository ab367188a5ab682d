// Contexts, hashes and keys of the front end and the routing of every call to the provider.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "provider_library.h"
#include "registration_internal.h"
#include "win/capi.h"
#include "win/text.h"

namespace win {
namespace {

using capi::callProvider;
using capi::ProviderLibrary;

// One acquired context, held through shared_ptr: a thread that has looked it up keeps it, and its
// library, alive while another thread releases the handle.
struct Context {
    std::shared_ptr<ProviderLibrary> lib;
    // The handle the provider itself issued. Callers never receive it; they get a number from
    // State::nextHandle that maps to this structure.
    HCRYPTPROV inner = 0;
    // Counts the acquiring call and each CryptContextAddRef. It is a plain int and may only be
    // touched while State::lock is held.
    int references = 1;
    // Backs vtable.pszProvName, so the string must not be changed or moved once that pointer is
    // set.
    std::string providerName;
    // The provider receives the address of this member, which is a reason for building the context
    // on the heap and never copying it.
    VTableProvStruc vtable{};
};

// Hashes and keys share one map and one number sequence, so the kind is what stops a key handle
// from being accepted as a hash.
enum class Kind { Hash, Key };

// A small value that lookups copy out of the map. The copy shares ownership of the context, so it
// stays usable after the lock is dropped and even after the map entry is erased.
struct Object {
    Kind kind;
    std::shared_ptr<Context> context;
    ULONG_PTR inner;
};

// The mutex guards the counter and both maps as well as the reference counts. It is held for
// bookkeeping only and not across calls into a provider, which may take long or call back.
struct State {
    std::mutex lock;
    // Starts above zero so that 0 can mean "no handle". Contexts and objects draw from the same
    // counter, so a number given to one is not given to the other.
    ULONG_PTR nextHandle = 0x10000;
    std::unordered_map<ULONG_PTR, std::shared_ptr<Context>> contexts;
    std::unordered_map<ULONG_PTR, Object> objects;
};

/// Kept for the whole life of the process: contexts a program never released must not unload
/// their providers while the process is being torn down.
State& state()
{
    // Initialization of a local static is thread-safe, so first calls from two threads get the
    // same State.
    static State* s = new State;
    return *s;
}

// One window for the whole process, atomic because a provider's callback may read it while another
// thread sets it, without State::lock.
std::atomic<HWND> g_clientWindow{nullptr};

// Given to each provider as a callback. It reads the window at the time of the call, so contexts
// acquired before the window was set also see the current one.
void returnClientWindow(HWND* window)
{
    if (window)
        *window = g_clientWindow.load();
}

BOOL verifyImage(LPCSTR, const BYTE*)
{
    // Provider images are trusted by their registration; nothing further is checked here.
    return TRUE;
}

// Lets a check record its error and return in one statement. Paths where a provider call failed
// return FALSE without it, so that the front end does not overwrite the error code.
BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// Returns an owning copy made under the lock, or null for an unknown handle. The caller can then
// enter the provider with the lock released.
std::shared_ptr<Context> findContext(HCRYPTPROV handle)
{
    auto& st = state();
    std::lock_guard lock(st.lock);
    auto it = st.contexts.find(handle);
    return it == st.contexts.end() ? nullptr : it->second;
}

// A handle of the other kind counts as unknown, and `out` is left untouched on failure.
bool findObject(ULONG_PTR handle, Kind kind, Object& out)
{
    auto& st = state();
    std::lock_guard lock(st.lock);
    auto it = st.objects.find(handle);
    if (it == st.objects.end() || it->second.kind != kind)
        return false;
    // Copied while the lock is held, since a reference into the map would dangle as soon as
    // another thread erased the entry.
    out = it->second;
    return true;
}

/// An optional hash or key that must belong to `context` (0 passes as 0).
bool optionalObject(ULONG_PTR handle, Kind kind, const std::shared_ptr<Context>& context, ULONG_PTR& inner)
{
    inner = 0;
    if (handle == 0)
        return true;
    Object object;
    // Comparing the context matters because an inner handle has meaning only to the provider
    // context that issued it; passing it to another could hit an unrelated object there.
    if (!findObject(handle, kind, object) || object.context != context)
        return false;
    inner = object.inner;
    return true;
}

ULONG_PTR addObject(Kind kind, const std::shared_ptr<Context>& context, ULONG_PTR inner)
{
    auto& st = state();
    std::lock_guard lock(st.lock);
    // Numbers are handed out in sequence, 0x10000 first and then 0x10001, and are not returned to
    // a pool when a handle is destroyed.
    ULONG_PTR handle = st.nextHandle++;
    st.objects.emplace(handle, Object{kind, context, inner});
    return handle;
}

void removeObject(ULONG_PTR handle)
{
    auto& st = state();
    std::lock_guard lock(st.lock);
    // Erasing by key does nothing if the entry has already gone, for example because the context
    // was released meanwhile.
    st.objects.erase(handle);
}

/// Runs one provider entry point on the provider's own handle of a context.
template <class Fn, class... Args>
BOOL callOnContext(const Context& context, Fn ProviderLibrary::*fn, Args... args)
{
    // `fn` is a pointer to a data member of ProviderLibrary, so `lib.*fn` reads the stored entry
    // point. The context's inner handle goes first, and the remaining arguments follow in the
    // provider's order.
    const ProviderLibrary& lib = *context.lib;
    return callProvider(lib, lib.*fn, context.inner, args...);
}

/// Runs one provider entry point on the provider's own handles of a hash or key.
template <class Fn, class... Args>
BOOL callOnObject(const Object& object, Fn ProviderLibrary::*fn, Args... args)
{
    // Hash and key entry points take two leading handles, the context and then the object, both in
    // the provider's own numbering.
    const ProviderLibrary& lib = *object.context->lib;
    return callProvider(lib, lib.*fn, object.context->inner, object.inner, args...);
}

/// Destroys a hash or key in its provider and drops its handle.
template <class Fn>
BOOL destroyObject(ULONG_PTR handle, Kind kind, DWORD badHandle, Fn ProviderLibrary::*fn)
{
    Object object;
    if (!findObject(handle, kind, object))
        return fail(badHandle);
    // The provider goes first and the map entry is removed only on success, so after a refusal the
    // caller still has a valid handle to try again with.
    if (!callOnObject(object, fn))
        return FALSE;
    removeObject(handle);
    return TRUE;
}

/// Copies a hash or key through the provider's optional duplicating entry point.
template <class Fn>
BOOL duplicateObject(ULONG_PTR handle, Kind kind, DWORD badHandle, Fn ProviderLibrary::*fn, DWORD* reserved,
                     DWORD flags, ULONG_PTR* copy)
{
    Object object;
    // The handle is checked before the other arguments, which decides the error code when several
    // things are wrong at once.
    if (!findObject(handle, kind, object))
        return fail(badHandle);
    if (reserved || !copy)
        return fail(ERROR_INVALID_PARAMETER);
    // The duplicating entry points may be absent from a provider and are then null, so this test
    // has to precede the call.
    if (!((*object.context->lib).*fn))
        return fail(ERROR_CALL_NOT_IMPLEMENTED);
    ULONG_PTR inner = 0;
    // The cast gives the null its pointer type; a bare nullptr would be deduced as std::nullptr_t
    // in the argument pack. The caller's `copy` is written only after the provider succeeds.
    if (!callOnObject(object, fn, static_cast<LPDWORD>(nullptr), flags, &inner))
        return FALSE;
    *copy = addObject(kind, object.context, inner);
    return TRUE;
}

// Common path of both CryptAcquireContext forms: find the registration, load its library, prepare
// the callback table, let the provider open the container, and only then publish a handle. A
// failure after the first check leaves *phProv at 0.
BOOL acquire(HCRYPTPROV* phProv, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags)
{
    if (!phProv)
        return fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    capi::ProviderEntry entry;
    // A std::string cannot be built from a null pointer, so a missing name is passed on as an
    // empty one.
    DWORD code = capi::findProvider(provider ? std::string(provider) : std::string(), provType, entry);
    if (code != ERROR_SUCCESS)
        return fail(code);
    auto lib = capi::loadProviderLibrary(entry.imagePath);
    if (!lib)
        return FALSE;

    // Built before the provider is called because the provider needs the table's address. If the
    // call fails, this last shared_ptr frees everything again.
    auto context = std::make_shared<Context>();
    context->lib = lib;
    // Taken from the registration and not from the caller's argument, which may be null when only
    // a type was requested.
    context->providerName = entry.name;
    context->vtable.Version = CSP_VTABLE_VERSION;
    context->vtable.FuncVerifyImage = &verifyImage;
    context->vtable.FuncReturnhWnd = &returnClientWindow;
    // The type the caller asked for is passed on as it is.
    context->vtable.dwProvType = provType;
    context->vtable.pbContextInfo = nullptr;
    context->vtable.cbContextInfo = 0;
    context->vtable.pszProvName = context->providerName.data();

    HCRYPTPROV inner = 0;
    // callOnContext cannot be used yet: it passes an existing inner handle, while this entry point
    // takes the address where the new one is stored.
    if (!callProvider(*lib, lib->acquireContext, &inner, container, flags, &context->vtable))
        return FALSE;
    // Tested only after the provider has done the deletion. Nothing is registered, and the caller
    // keeps the 0 stored at the start.
    if (flags & CRYPT_DELETEKEYSET)
        return TRUE; // the container is gone and the provider keeps no context for it
    context->inner = inner;
    auto& st = state();
    // Taken only now, so opening a container, which may wait for a user or a device, does not
    // block other threads.
    std::lock_guard lock(st.lock);
    HCRYPTPROV handle = st.nextHandle++;
    st.contexts.emplace(handle, std::move(context));
    *phProv = handle;
    return TRUE;
}

} // namespace

// ---- contexts -------------------------------------------------------------------------------------

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType, DWORD dwFlags)
{
    return acquire(phProv, szContainer, szProvider, dwProvType, dwFlags);
}

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags)
{
    // Null and empty mean different things for a container name, so the conversion alone is not
    // enough: the call below passes nullptr again where the caller did. The strings are locals
    // that live until acquire returns.
    std::string container = szContainer ? wideToAnsi(szContainer) : std::string();
    std::string provider = szProvider ? wideToAnsi(szProvider) : std::string();
    return acquire(phProv, szContainer ? container.c_str() : nullptr, szProvider ? provider.c_str() : nullptr,
                   dwProvType, dwFlags);
}

BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags)
{
    if (pdwReserved || dwFlags)
        return fail(ERROR_INVALID_PARAMETER);
    auto& st = state();
    // Lookup and increment happen under one lock. Going through findContext would leave a gap in
    // which another thread could release the last reference.
    std::lock_guard lock(st.lock);
    auto it = st.contexts.find(hProv);
    if (it == st.contexts.end())
        return fail(NTE_BAD_UID);
    ++it->second->references;
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    // Declared outside the block so that the context outlives the lock and the provider's release
    // runs without it.
    std::shared_ptr<Context> context;
    {
        auto& st = state();
        std::lock_guard lock(st.lock);
        auto it = st.contexts.find(hProv);
        if (it == st.contexts.end())
            return fail(NTE_BAD_UID);
        // Checked before the count changes, so a call with bad flags leaves the context as it was.
        if (dwFlags)
            return fail(NTE_BAD_FLAGS);
        // After one acquire and one CryptContextAddRef the count is 2: the first release brings it
        // to 1 and returns here, and the second reaches 0 and goes on to close the context.
        if (--it->second->references > 0)
            return TRUE;
        context = it->second;
        st.contexts.erase(it);
        // The context's hashes and keys go with it.
        for (auto o = st.objects.begin(); o != st.objects.end();) {
            // erase returns the next element, so the iterator advances only in the other branch.
            // Only the front end's entries go; the provider is not asked to destroy each hash and
            // key.
            if (o->second.context == context)
                o = st.objects.erase(o);
            else
                ++o;
        }
    }
    // By now the handle is invalid for all callers, even if the provider reports a failure.
    // DWORD{0} gives the argument the right type for the template.
    return callOnContext(*context, &ProviderLibrary::releaseContext, DWORD{0});
}

// ---- keys -----------------------------------------------------------------------------------------

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    auto context = findContext(hProv);
    if (!context)
        return fail(NTE_BAD_UID);
    if (!phKey)
        return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner = 0;
    // The provider writes into a local first, so *phKey changes only when there is a registered
    // handle to store.
    if (!callOnContext(*context, &ProviderLibrary::genKey, Algid, dwFlags, &inner))
        return FALSE;
    *phKey = addObject(Kind::Key, context, inner);
    return TRUE;
}

BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey)
{
    auto context = findContext(hProv);
    if (!context)
        return fail(NTE_BAD_UID);
    Object hash;
    // The hash is mandatory here, so findObject is used directly: handle 0 is in no map and is
    // rejected as a bad hash.
    if (!findObject(hBaseData, Kind::Hash, hash) || hash.context != context)
        return fail(NTE_BAD_HASH);
    if (!phKey)
        return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner = 0;
    if (!callOnContext(*context, &ProviderLibrary::deriveKey, Algid, hash.inner, dwFlags, &inner))
        return FALSE;
    *phKey = addObject(Kind::Key, context, inner);
    return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY hKey)
{
    return destroyObject(hKey, Kind::Key, NTE_BAD_KEY, &ProviderLibrary::destroyKey);
}

BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey)
{
    return duplicateObject(hKey, Kind::Key, NTE_BAD_KEY, &ProviderLibrary::duplicateKey, pdwReserved, dwFlags, phKey);
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    Object key;
    if (!findObject(hKey, Kind::Key, key))
        return fail(NTE_BAD_KEY);
    return callOnObject(key, &ProviderLibrary::setKeyParam, dwParam, pbData, dwFlags);
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    Object key;
    if (!findObject(hKey, Kind::Key, key))
        return fail(NTE_BAD_KEY);
    // Only the length pointer is required. A null pbData is passed on, since that is how callers
    // ask for the size they need.
    if (!pdwDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    return callOnObject(key, &ProviderLibrary::getKeyParam, dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    auto context = findContext(hProv);
    if (!context)
        return fail(NTE_BAD_UID);
    if (!phUserKey)
        return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner = 0;
    // Each successful call registers a new handle, even when the key pair is the same, and each
    // one needs its own CryptDestroyKey.
    if (!callOnContext(*context, &ProviderLibrary::getUserKey, dwKeySpec, &inner))
        return FALSE;
    *phUserKey = addObject(Kind::Key, context, inner);
    return TRUE;
}

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                    DWORD* pdwDataLen)
{
    Object key;
    if (!findObject(hKey, Kind::Key, key))
        return fail(NTE_BAD_KEY);
    ULONG_PTR expInner = 0;
    // The wrapping key may be 0, as for a public key blob, which needs no encryption. If given, it
    // must come from the same context as the exported key.
    if (!optionalObject(hExpKey, Kind::Key, key.context, expInner))
        return fail(NTE_BAD_KEY);
    if (!pdwDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    return callOnObject(key, &ProviderLibrary::exportKey, expInner, dwBlobType, dwFlags, pbData, pdwDataLen);
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey)
{
    auto context = findContext(hProv);
    if (!context)
        return fail(NTE_BAD_UID);
    ULONG_PTR pubInner = 0;
    if (!optionalObject(hPubKey, Kind::Key, context, pubInner))
        return fail(NTE_BAD_KEY);
    // The blob's contents are not parsed here; the pointer is checked and the bytes go to the
    // provider with their length.
    if (!pbData || !phKey)
        return fail(ERROR_INVALID_PARAMETER);
    HCRYPTKEY inner = 0;
    if (!callOnContext(*context, &ProviderLibrary::importKey, pbData, dwDataLen, pubInner, dwFlags, &inner))
        return FALSE;
    *phKey = addObject(Kind::Key, context, inner);
    return TRUE;
}

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen)
{
    Object key;
    if (!findObject(hKey, Kind::Key, key))
        return fail(NTE_BAD_KEY);
    ULONG_PTR hashInner = 0;
    // With a hash given, the provider hashes the plaintext in the same pass. Zero leaves hashing
    // out.
    if (!optionalObject(hHash, Kind::Hash, key.context, hashInner))
        return fail(NTE_BAD_HASH);
    if (!pdwDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    // pdwDataLen holds the data length on entry and the result length on return, while dwBufLen is
    // the buffer's capacity. They differ because padding adds bytes: 16 bytes of final AES-CBC
    // data with PKCS padding become 32.
    return callOnObject(key, &ProviderLibrary::encrypt, hashInner, Final, dwFlags, pbData, pdwDataLen, dwBufLen);
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen)
{
    Object key;
    if (!findObject(hKey, Kind::Key, key))
        return fail(NTE_BAD_KEY);
    ULONG_PTR hashInner = 0;
    if (!optionalObject(hHash, Kind::Hash, key.context, hashInner))
        return fail(NTE_BAD_HASH);
    if (!pdwDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    // There is no capacity argument as in CryptEncrypt, because the plaintext does not grow beyond
    // the ciphertext it replaces in the buffer.
    return callOnObject(key, &ProviderLibrary::decrypt, hashInner, Final, dwFlags, pbData, pdwDataLen);
}

// ---- hashes ---------------------------------------------------------------------------------------

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash)
{
    auto context = findContext(hProv);
    if (!context)
        return fail(NTE_BAD_UID);
    ULONG_PTR keyInner = 0;
    // Keyed hashes such as CALG_HMAC need a key and plain ones pass 0. Whether the algorithm
    // requires one is left to the provider.
    if (!optionalObject(hKey, Kind::Key, context, keyInner))
        return fail(NTE_BAD_KEY);
    if (!phHash)
        return fail(ERROR_INVALID_PARAMETER);
    HCRYPTHASH inner = 0;
    if (!callOnContext(*context, &ProviderLibrary::createHash, Algid, keyInner, dwFlags, &inner))
        return FALSE;
    *phHash = addObject(Kind::Hash, context, inner);
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags)
{
    Object hash;
    if (!findObject(hHash, Kind::Hash, hash))
        return fail(NTE_BAD_HASH);
    return callOnObject(hash, &ProviderLibrary::hashData, pbData, dwDataLen, dwFlags);
}

BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags)
{
    Object hash;
    if (!findObject(hHash, Kind::Hash, hash))
        return fail(NTE_BAD_HASH);
    Object key;
    // Both handles must belong to one context, because the call passes a single context handle
    // that has to be valid for the hash and the key.
    if (!findObject(hKey, Kind::Key, key) || key.context != hash.context)
        return fail(NTE_BAD_KEY);
    return callOnObject(hash, &ProviderLibrary::hashSessionKey, key.inner, dwFlags);
}

BOOL CryptDestroyHash(HCRYPTHASH hHash)
{
    return destroyObject(hHash, Kind::Hash, NTE_BAD_HASH, &ProviderLibrary::destroyHash);
}

BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash)
{
    return duplicateObject(hHash, Kind::Hash, NTE_BAD_HASH, &ProviderLibrary::duplicateHash, pdwReserved, dwFlags,
                           phHash);
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    Object hash;
    if (!findObject(hHash, Kind::Hash, hash))
        return fail(NTE_BAD_HASH);
    return callOnObject(hash, &ProviderLibrary::setHashParam, dwParam, pbData, dwFlags);
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    Object hash;
    if (!findObject(hHash, Kind::Hash, hash))
        return fail(NTE_BAD_HASH);
    if (!pdwDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    return callOnObject(hash, &ProviderLibrary::getHashParam, dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen)
{
    Object hash;
    if (!findObject(hHash, Kind::Hash, hash))
        return fail(NTE_BAD_HASH);
    if (!pdwSigLen)
        return fail(ERROR_INVALID_PARAMETER);
    // The description travels as wide text, which is why the narrow form converts and then calls
    // this one.
    return callOnObject(hash, &ProviderLibrary::signHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen);
}

BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen)
{
    // The converted text is a local that outlives the call. A null description stays null and is
    // not turned into an empty string.
    WString description = szDescription ? ansiToWide(szDescription) : WString();
    return CryptSignHashW(hHash, dwKeySpec, szDescription ? description.c_str() : nullptr, dwFlags, pbSignature,
                          pdwSigLen);
}

BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags)
{
    Object hash;
    if (!findObject(hHash, Kind::Hash, hash))
        return fail(NTE_BAD_HASH);
    Object key;
    if (!findObject(hPubKey, Kind::Key, key) || key.context != hash.context)
        return fail(NTE_BAD_KEY);
    // A null signature is refused only when a length claims that there are bytes to read; null
    // with length 0 is left for the provider to judge.
    if (!pbSignature && dwSigLen)
        return fail(ERROR_INVALID_PARAMETER);
    return callOnObject(hash, &ProviderLibrary::verifySignature, pbSignature, dwSigLen, key.inner, szDescription,
                        dwFlags);
}

BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCSTR szDescription, DWORD dwFlags)
{
    WString description = szDescription ? ansiToWide(szDescription) : WString();
    return CryptVerifySignatureW(hHash, pbSignature, dwSigLen, hPubKey,
                                 szDescription ? description.c_str() : nullptr, dwFlags);
}

// ---- provider -------------------------------------------------------------------------------------

BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer)
{
    auto context = findContext(hProv);
    if (!context)
        return fail(NTE_BAD_UID);
    // Asking for zero bytes with no buffer is allowed through; a null buffer with a length would
    // make the provider write to address zero.
    if (!pbBuffer && dwLen)
        return fail(ERROR_INVALID_PARAMETER);
    return callOnContext(*context, &ProviderLibrary::genRandom, dwLen, pbBuffer);
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    // Without a context the window is a setting of the whole process and is kept here. With a real
    // handle the same parameter goes on to that provider.
    if (hProv == 0 && dwParam == PP_CLIENT_HWND) {
        if (!pbData)
            return fail(ERROR_INVALID_PARAMETER);
        HWND window;
        // pbData points to the handle value, not to a window. It need not be aligned, so the bytes
        // are copied, and the caller must supply sizeof(HWND) of them, as the call has no length
        // argument.
        std::memcpy(&window, pbData, sizeof window);
        g_clientWindow.store(window);
        return TRUE;
    }
    auto context = findContext(hProv);
    if (!context)
        return fail(NTE_BAD_UID);
    return callOnContext(*context, &ProviderLibrary::setProvParam, dwParam, pbData, dwFlags);
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    auto context = findContext(hProv);
    if (!context)
        return fail(NTE_BAD_UID);
    if (!pdwDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    // Enumerations such as PP_ENUMCONTAINERS keep their position in the provider; the front end
    // stores none and simply forwards CRYPT_FIRST or CRYPT_NEXT.
    return callOnContext(*context, &ProviderLibrary::getProvParam, dwParam, pbData, pdwDataLen, dwFlags);
}

} // namespace win
