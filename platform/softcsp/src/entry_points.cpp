// The CP* entry points of the software provider.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>

#include "crypto.h"
#include "win/cspdk.h"
#include "win/errors.h"

namespace win::softcsp {

// The one set of contexts, hashes and keys that the entry points share, built on first use. Entry
// points take t.lock and keep it until they return; the lookup and add helpers below rely on the
// caller holding it and do not lock themselves.
Tables& tables()
{
    static Tables t;
    return t;
}

Tables::~Tables()
{
    // Objects a program never released are left alone when the library goes away with the
    // process: OpenSSL may already be shut down by then.
    for (auto& entry : hashes)
        (void)entry.second.release();
    for (auto& entry : keys)
        (void)entry.second.release();
    for (auto& entry : contexts)
        (void)entry.second.release();
}

namespace {

// Flags outside this set are refused with NTE_BAD_FLAGS. Being listed does not mean acted on:
// CPAcquireContext looks at CRYPT_VERIFYCONTEXT and CRYPT_DELETEKEYSET and ignores the rest.
constexpr DWORD kAcquireFlags =
    CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT |
    CRYPT_DEFAULT_CONTAINER_OPTIONAL;
// Low 16 bits of the flags for CPGenKey and CPDeriveKey, whose upper 16 bits hold a key length. Of
// these, CRYPT_EXPORTABLE alone changes the result; the others are accepted without effect.
constexpr DWORD kKeyFlags = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_CREATE_SALT | CRYPT_NO_SALT |
                            CRYPT_UPDATE_KEY | CRYPT_ARCHIVABLE;
// CRYPT_EXPORT is in neither permission set; it is added when the caller asks for an exportable
// key, and CPSetKeyParam cannot add it later.
constexpr DWORD kSessionPermissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC;
constexpr DWORD kRsaPermissions = kSessionPermissions | CRYPT_EXPORT_KEY | CRYPT_IMPORT_KEY;

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

BOOL result(DWORD code)
{
    return code == ERROR_SUCCESS ? TRUE : fail(code);
}

/// The size-query rule ahead of an answer of `size` bytes: when there is no buffer, or it holds
/// fewer than `capacity` bytes, the call is answered here with the size; nothing when it fits.
std::optional<BOOL> sizeOnly(DWORD size, const BYTE* out, DWORD capacity, DWORD* outSize)
{
    // Capacity comes by value because callers such as deliver pass *outSize for it, and that is
    // overwritten below with the needed size. With a 32-byte answer, no buffer gives TRUE and 32,
    // a 20-byte buffer gives ERROR_MORE_DATA and 32, and a 32-byte buffer gives nothing, so the
    // caller goes on.
    if (out && capacity >= size)
        return std::nullopt;
    *outSize = size;
    return out ? fail(ERROR_MORE_DATA) : TRUE;
}

/// Copies an answer under the size-query rule.
BOOL deliver(const void* data, DWORD size, BYTE* out, DWORD* outSize)
{
    // The if tests whether there is an answer, not whether it is TRUE: a size query ends here too,
    // with its TRUE or FALSE passed on to the caller.
    if (auto answer = sizeOnly(size, out, *outSize, outSize))
        return *answer;
    if (size)
        std::memcpy(out, data, size);
    *outSize = size;
    return TRUE;
}

BOOL deliverDword(DWORD value, BYTE* out, DWORD* outSize)
{
    return deliver(&value, sizeof value, out, outSize);
}

// Null for a handle that is not a live context. The pointer stays good while the entry is in the
// table, which the held lock ensures for the length of a call.
ContextObject* context(HCRYPTPROV handle)
{
    auto& t = tables();
    auto it = t.contexts.find(handle);
    return it == t.contexts.end() ? nullptr : it->second.get();
}

// A handle that exists but belongs to another context counts as unknown, so one context cannot use
// the hashes of another. Whether the owner itself is alive is not tested here; findHash does that
// first.
HashObject* hash(HCRYPTPROV owner, HCRYPTHASH handle)
{
    auto& t = tables();
    auto it = t.hashes.find(handle);
    return it == t.hashes.end() || it->second->owner != owner ? nullptr : it->second.get();
}

KeyObject* key(HCRYPTPROV owner, HCRYPTKEY handle)
{
    auto& t = tables();
    auto it = t.keys.find(handle);
    return it == t.keys.end() || it->second->owner != owner ? nullptr : it->second.get();
}

/// Finds a hash of the context `owner`: the error for a bad context or hash, or ERROR_SUCCESS.
DWORD findHash(HCRYPTPROV owner, HCRYPTHASH handle, HashObject*& out)
{
    if (!context(owner))
        return NTE_BAD_UID;
    out = hash(owner, handle);
    return out ? ERROR_SUCCESS : NTE_BAD_HASH;
}

/// Finds a key of the context `owner`: the error for a bad context or key, or ERROR_SUCCESS.
DWORD findKey(HCRYPTPROV owner, HCRYPTKEY handle, KeyObject*& out)
{
    if (!context(owner))
        return NTE_BAD_UID;
    out = key(owner, handle);
    return out ? ERROR_SUCCESS : NTE_BAD_KEY;
}

// Contexts, hashes and keys take their handles from one counter, so a number given to a key is not
// also given to a hash, and passing the wrong kind of handle finds nothing.
HCRYPTHASH addHash(std::unique_ptr<HashObject> object)
{
    auto& t = tables();
    HCRYPTHASH handle = t.next++;
    t.hashes.emplace(handle, std::move(object));
    return handle;
}

HCRYPTKEY addKey(std::unique_ptr<KeyObject> object)
{
    auto& t = tables();
    HCRYPTKEY handle = t.next++;
    t.keys.emplace(handle, std::move(object));
    return handle;
}

// The iv starts as one block of zeros, 8 bytes for DES and 3DES and 16 for AES, so a key is usable
// in CBC mode before KP_IV is set. The secret must already have the length sessionKeyBytes gives,
// because cipherRun hands it to OpenSSL without a length.
std::unique_ptr<KeyObject> newSessionKey(HCRYPTPROV owner, ALG_ID alg, Bytes secret, bool exportable)
{
    auto k = std::make_unique<KeyObject>();
    k->owner = owner;
    k->alg = alg;
    k->secret = std::move(secret);
    k->iv.assign(blockBytes(alg), 0);
    k->permissions = kSessionPermissions | (exportable ? CRYPT_EXPORT : 0);
    return k;
}

// The RsaKey is shared, not copied: the context's slot and each handle made from it point at the
// same key, which lives until the last of them goes. Permissions are per handle.
std::unique_ptr<KeyObject> newRsaKey(HCRYPTPROV owner, ALG_ID alg, std::shared_ptr<RsaKey> rsa, DWORD permissions)
{
    auto k = std::make_unique<KeyObject>();
    k->owner = owner;
    k->alg = alg;
    k->rsa = std::move(rsa);
    k->permissions = permissions;
    return k;
}

// Takes AT_KEYEXCHANGE or AT_SIGNATURE, not an algorithm id. Null means a bad spec; a valid slot
// without a key is returned with rsa empty, so callers test both.
UserKey* userKey(ContextObject& ctx, DWORD spec)
{
    if (spec == AT_KEYEXCHANGE)
        return &ctx.exchange;
    if (spec == AT_SIGNATURE)
        return &ctx.signature;
    return nullptr;
}

/// The context's key pair for an RSA algorithm.
UserKey& userKeyFor(ContextObject& ctx, ALG_ID alg)
{
    return alg == CALG_RSA_SIGN ? ctx.signature : ctx.exchange;
}

struct AlgRow {
    ALG_ID alg;
    DWORD defaultBits;
    DWORD minBits;
    DWORD maxBits;
    const char* name;
    const char* longName;
};

// The order is the order of enumeration, and a position saved in a context is an index into it.
// The numbers are for reporting; the checks are elsewhere, so a change to the RSA limits of 384 to
// 16384 also has to go into CPGenKey and rsaFromBlob. DES shows 56 bits here, whereas KP_KEYLEN
// reports the 64 that are stored.
constexpr AlgRow kAlgs[] = {
    {CALG_DES, 56, 56, 56, "DES", "Data Encryption Standard (DES)"},
    {CALG_3DES_112, 112, 112, 112, "3DES TWO KEY", "Two Key Triple DES"},
    {CALG_3DES, 168, 168, 168, "3DES", "Three Key Triple DES"},
    {CALG_AES_128, 128, 128, 128, "AES 128", "Advanced Encryption Standard 128-bit"},
    {CALG_AES_192, 192, 192, 192, "AES 192", "Advanced Encryption Standard 192-bit"},
    {CALG_AES_256, 256, 256, 256, "AES 256", "Advanced Encryption Standard 256-bit"},
    {CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"},
    {CALG_SSL3_SHAMD5, 288, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5"},
    {CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
    {CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)"},
    {CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)"},
    {CALG_RSA_SIGN, 1024, 384, 16384, "RSA_SIGN", "RSA Signature"},
    {CALG_RSA_KEYX, 1024, 384, 16384, "RSA_KEYX", "RSA Key Exchange"},
};
constexpr DWORD kAlgCount = sizeof kAlgs / sizeof kAlgs[0];

// The position belongs to the context and carries over from call to call; PP_ENUMALGS and
// PP_ENUMALGS_EX have one each, so the two lists can be walked independently. CRYPT_FIRST goes
// back to the start, and after the last row the call gives ERROR_NO_MORE_ITEMS.
BOOL enumAlgs(DWORD& position, DWORD flags, bool extended, BYTE* out, DWORD* outSize)
{
    if (flags & CRYPT_FIRST)
        position = 0;
    if (position >= kAlgCount)
        return fail(ERROR_NO_MORE_ITEMS);
    const AlgRow& row = kAlgs[position];
    BOOL ok;
    if (extended) {
        PROV_ENUMALGS_EX e{};
        e.aiAlgid = row.alg;
        e.dwDefaultLen = row.defaultBits;
        e.dwMinLen = row.minBits;
        e.dwMaxLen = row.maxBits;
        // Name lengths count the terminating zero: "MD5" gives 4. The copies are not bounded, so
        // the names of a new row have to fit szName and szLongName.
        e.dwNameLen = static_cast<DWORD>(std::strlen(row.name) + 1);
        std::memcpy(e.szName, row.name, e.dwNameLen);
        e.dwLongNameLen = static_cast<DWORD>(std::strlen(row.longName) + 1);
        std::memcpy(e.szLongName, row.longName, e.dwLongNameLen);
        ok = deliver(&e, sizeof e, out, outSize);
    } else {
        PROV_ENUMALGS e{};
        e.aiAlgid = row.alg;
        e.dwBitLen = row.defaultBits;
        e.dwNameLen = static_cast<DWORD>(std::strlen(row.name) + 1);
        std::memcpy(e.szName, row.name, e.dwNameLen);
        ok = deliver(&e, sizeof e, out, outSize);
    }
    // A size query does not move the enumeration on.
    if (ok && out)
        ++position;
    return ok;
}

/// Key bytes derived from a hash value the documented way: the value itself when it is long
/// enough, otherwise hash(0x36 pad ^ value) || hash(0x5C pad ^ value).
DWORD deriveBytes(HashObject& h, DWORD needed, Bytes& out)
{
    Bytes value;
    // Finishes the hash as a side effect, so the caller's hash takes no more data after a key is
    // derived from it.
    DWORD code = hashValue(h, value);
    if (code != ERROR_SUCCESS)
        return code;
    // SHA-256 gives 32 bytes, enough for the longest key, so the extension below is reached by MD5
    // and SHA-1 alone, for keys of 24 or 32 bytes: their values have just 16 and 20.
    if (value.size() >= needed) {
        out.assign(value.begin(), value.begin() + needed);
        wipe(value);
        return ERROR_SUCCESS;
    }
    // The block is 64 bytes, so a longer value would run past it in the XOR loop.
    if (h.alg == CALG_SSL3_SHAMD5 || value.size() > 64) {
        wipe(value);
        return NTE_BAD_ALGID;
    }
    out.clear();
    out.reserve(2 * value.size());
    for (BYTE pad : {BYTE{0x36}, BYTE{0x5C}}) {
        // Bytes past the end of the value keep the plain pad: for a 20-byte SHA-1 value,
        // block[0..19] are value ^ pad and block[20..63] are the pad.
        Bytes block(64, pad);
        for (size_t i = 0; i < value.size(); ++i)
            block[i] ^= value[i];
        // A new object per pad, since a hash can be finished just once. Two rounds give 32 bytes
        // with MD5 and 40 with SHA-1, of which the first needed bytes become the key.
        HashObject inner;
        Bytes part;
        code = hashInit(inner, h.alg);
        if (code == ERROR_SUCCESS)
            code = hashUpdate(inner, block.data(), block.size());
        if (code == ERROR_SUCCESS)
            code = hashValue(inner, part);
        wipe(block);
        if (code != ERROR_SUCCESS) {
            wipe(value);
            wipe(out);
            return code;
        }
        out.insert(out.end(), part.begin(), part.end());
        wipe(part);
    }
    wipe(value);
    if (out.size() < needed) {
        wipe(out);
        return NTE_BAD_ALGID;
    }
    out.resize(needed);
    return ERROR_SUCCESS;
}

/// DigestInfo (or the bare value) that a signature over the hash carries.
DWORD signatureInput(HashObject& h, DWORD flags, Bytes& input)
{
    Bytes value;
    DWORD code = hashValue(h, value);
    if (code != ERROR_SUCCESS)
        return code;
    // With CRYPT_NOHASHOID, or for CALG_SSL3_SHAMD5, the value goes in bare. SHA-256 normally
    // gives 19 prefix bytes plus 32, 51 in all. CPSignHash and CPVerifySignature both build their
    // input here, so a signature made with the flag also has to be checked with it.
    input = (flags & CRYPT_NOHASHOID) ? Bytes() : digestInfoPrefix(h.alg);
    input.insert(input.end(), value.begin(), value.end());
    return ERROR_SUCCESS;
}

} // namespace
} // namespace win::softcsp

using namespace win;
using namespace win::softcsp;

// ---- contexts ---------------------------------------------------------------------------------------

ZORVAK_CSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                        PVTableProvStruc pVTable)
{
    if (!phProv || !pVTable)
        return fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    if (dwFlags & ~kAcquireFlags)
        return fail(NTE_BAD_FLAGS);
    // CRYPT_VERIFYCONTEXT is made of several bits, so all of them are compared; a plain nonzero
    // test would accept a part of it.
    if ((dwFlags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT) {
        // Key containers are not kept: every context is a verification context with
        // ephemeral keys.
        return fail(NTE_BAD_KEYSET);
    }
    // A verification context has no container, so a name is refused; null and "" both mean none.
    if ((szContainer && *szContainer) || (dwFlags & CRYPT_DELETEKEYSET))
        return fail(NTE_BAD_FLAGS);
    // Type and name come from the caller's table, as the same code serves PROV_RSA_FULL and
    // PROV_RSA_AES. The name is the one PP_NAME gives back, with a default per type when it is
    // missing or empty.
    DWORD type = pVTable->dwProvType;
    if (type != PROV_RSA_FULL && type != PROV_RSA_AES)
        return fail(NTE_BAD_PROV_TYPE);
    auto ctx = std::make_unique<ContextObject>();
    ctx->type = type;
    if (pVTable->pszProvName && *pVTable->pszProvName)
        ctx->name = pVTable->pszProvName;
    else
        ctx->name = type == PROV_RSA_AES ? MS_ENH_RSA_AES_PROV_A : MS_ENHANCED_PROV_A;
    auto& t = tables();
    std::lock_guard lock(t.lock);
    HCRYPTPROV handle = t.next++;
    t.contexts.emplace(handle, std::move(ctx));
    *phProv = handle;
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    if (!context(hProv))
        return fail(NTE_BAD_UID);
    if (dwFlags)
        return fail(NTE_BAD_FLAGS);
    // Hashes and keys go together with their context, since afterwards no call could reach them
    // through hProv. Erasing an entry runs its destructor, which wipes the key bytes; an RSA key
    // goes once its last shared_ptr does.
    std::erase_if(t.hashes, [&](const auto& entry) { return entry.second->owner == hProv; });
    std::erase_if(t.keys, [&](const auto& entry) { return entry.second->owner == hProv; });
    t.contexts.erase(hProv);
    return TRUE;
}

// ---- provider parameters ------------------------------------------------------------------------

ZORVAK_CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, LPBYTE pbData, LPDWORD pcbDataLen,
                                      DWORD dwFlags)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    ContextObject* ctx = context(hProv);
    if (!ctx)
        return fail(NTE_BAD_UID);
    if (!pcbDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    switch (dwParam) {
    case PP_NAME:
        return deliver(ctx->name.c_str(), static_cast<DWORD>(ctx->name.size() + 1), pbData, pcbDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        return deliver("", 1, pbData, pcbDataLen);
    case PP_IMPTYPE:
        return deliverDword(CRYPT_IMPL_SOFTWARE, pbData, pcbDataLen);
    case PP_VERSION:
        return deliverDword(0x00000202, pbData, pcbDataLen);
    case PP_PROVTYPE:
        return deliverDword(ctx->type, pbData, pcbDataLen);
    case PP_ENUMALGS:
        return enumAlgs(ctx->enumAlgs, dwFlags, false, pbData, pcbDataLen);
    case PP_ENUMALGS_EX:
        return enumAlgs(ctx->enumAlgsEx, dwFlags, true, pbData, pcbDataLen);
    case PP_ENUMCONTAINERS:
        return fail(ERROR_NO_MORE_ITEMS);
    default:
        return fail(NTE_BAD_TYPE);
    }
}

ZORVAK_CSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    if (!context(hProv))
        return fail(NTE_BAD_UID);
    // No parameter can be set: a live context gets NTE_BAD_TYPE whatever dwParam says.
    return fail(NTE_BAD_TYPE);
}

ZORVAK_CSP_EXPORT BOOL CPGenRandom(HCRYPTPROV hProv, DWORD cbLen, LPBYTE pbBuffer)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    if (!context(hProv))
        return fail(NTE_BAD_UID);
    // Comes before the pointer test, so a request for zero bytes succeeds without a buffer.
    if (cbLen == 0)
        return TRUE;
    if (!pbBuffer)
        return fail(ERROR_INVALID_PARAMETER);
    return RAND_bytes(pbBuffer, static_cast<int>(cbLen)) == 1 ? TRUE : fail(NTE_FAIL);
}

// ---- hashes -----------------------------------------------------------------------------------------

ZORVAK_CSP_EXPORT BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                    HCRYPTHASH* phHash)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    if (!context(hProv))
        return fail(NTE_BAD_UID);
    if (!phHash)
        return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags)
        return fail(NTE_BAD_FLAGS);
    if (hashLength(Algid) == 0)
        return fail(NTE_BAD_ALGID);
    // A key handle, if given, has to be a live key of this context, though none of the hash
    // algorithms here uses it.
    if (hKey && !key(hProv, hKey))
        return fail(NTE_BAD_KEY);
    auto h = std::make_unique<HashObject>();
    h->owner = hProv;
    DWORD code = hashInit(*h, Algid);
    if (code != ERROR_SUCCESS)
        return fail(code);
    *phHash = addHash(std::move(h));
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                                  DWORD dwFlags)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    HashObject* h = nullptr;
    // Relies on ERROR_SUCCESS being 0: the branch runs for an error code, and code holds it.
    if (DWORD code = findHash(hProv, hHash, h))
        return fail(code);
    if (dwFlags & ~CRYPT_USERDATA)
        return fail(NTE_BAD_FLAGS);
    if (!pbData && cbDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    return result(hashUpdate(*h, pbData, cbDataLen));
}

ZORVAK_CSP_EXPORT BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    HashObject* h = nullptr;
    if (DWORD code = findHash(hProv, hHash, h))
        return fail(code);
    KeyObject* k = key(hProv, hKey);
    if (!k || k->isRsa())
        return fail(NTE_BAD_KEY);
    if (dwFlags & ~CRYPT_LITTLE_ENDIAN)
        return fail(NTE_BAD_FLAGS);
    // Works on a copy, because the reversal would otherwise change the key itself. Without
    // CRYPT_LITTLE_ENDIAN the bytes go into the hash last one first.
    Bytes material = k->secret;
    if (!(dwFlags & CRYPT_LITTLE_ENDIAN))
        reverseBytes(material.data(), material.size());
    DWORD code = hashUpdate(*h, material.data(), material.size());
    wipe(material);
    return result(code);
}

ZORVAK_CSP_EXPORT BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, LPBYTE pbData,
                                      LPDWORD pcbDataLen, DWORD dwFlags)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    HashObject* h = nullptr;
    if (DWORD code = findHash(hProv, hHash, h))
        return fail(code);
    if (!pcbDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags)
        return fail(NTE_BAD_FLAGS);
    switch (dwParam) {
    case HP_ALGID:
        return deliverDword(h->alg, pbData, pcbDataLen);
    case HP_HASHSIZE:
        return deliverDword(hashLength(h->alg), pbData, pcbDataLen);
    case HP_HASHVAL: {
        DWORD size = hashLength(h->alg);
        // Answered before hashValue, so asking for the size, or with too short a buffer, leaves
        // the hash open for more CPHashData calls. Getting the value ends it.
        if (auto answer = sizeOnly(size, pbData, *pcbDataLen, pcbDataLen))
            return *answer;
        Bytes value;
        DWORD code = hashValue(*h, value);
        if (code != ERROR_SUCCESS)
            return fail(code);
        return deliver(value.data(), size, pbData, pcbDataLen);
    }
    default:
        return fail(NTE_BAD_TYPE);
    }
}

ZORVAK_CSP_EXPORT BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                      DWORD dwFlags)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    HashObject* h = nullptr;
    if (DWORD code = findHash(hProv, hHash, h))
        return fail(code);
    if (dwFlags)
        return fail(NTE_BAD_FLAGS);
    if (dwParam != HP_HASHVAL)
        return fail(NTE_BAD_TYPE);
    if (!pbData)
        return fail(ERROR_INVALID_PARAMETER);
    // The caller has to supply hashLength bytes, as there is no length argument: 32 for SHA-256.
    // Setting finished makes hashValue return this value and hashUpdate refuse more data, whatever
    // was hashed before, so a value computed elsewhere can be signed or verified.
    h->value.assign(pbData, pbData + hashLength(h->alg));
    h->finished = true;
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    HashObject* h = nullptr;
    if (DWORD code = findHash(hProv, hHash, h))
        return fail(code);
    t.hashes.erase(hHash);
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, LPDWORD pdwReserved, DWORD dwFlags,
                                       HCRYPTHASH* phHash)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    HashObject* h = nullptr;
    if (DWORD code = findHash(hProv, hHash, h))
        return fail(code);
    if (pdwReserved || !phHash)
        return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags)
        return fail(NTE_BAD_FLAGS);
    auto copy = std::make_unique<HashObject>();
    copy->owner = hProv;
    // The copy goes on from the same point: data already hashed counts for both, and what follows
    // goes to each separately. A finished hash gives a finished copy with the same value.
    DWORD code = hashCopy(*h, *copy);
    if (code != ERROR_SUCCESS)
        return fail(code);
    *phHash = addHash(std::move(copy));
    return TRUE;
}

// ---- keys ---------------------------------------------------------------------------------------------

ZORVAK_CSP_EXPORT BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    ContextObject* ctx = context(hProv);
    if (!ctx)
        return fail(NTE_BAD_UID);
    if (!phKey)
        return fail(ERROR_INVALID_PARAMETER);
    if (Algid == AT_KEYEXCHANGE)
        Algid = CALG_RSA_KEYX;
    else if (Algid == AT_SIGNATURE)
        Algid = CALG_RSA_SIGN;
    // dwFlags packs two things: 0x08000001 asks for 0x0800 = 2048 bits with flag 0x0001,
    // CRYPT_EXPORTABLE. A length of 0 means the default.
    DWORD bits = dwFlags >> 16;
    DWORD flags = dwFlags & 0xFFFF;
    if (flags & ~kKeyFlags)
        return fail(NTE_BAD_FLAGS);
    bool exportable = flags & CRYPT_EXPORTABLE;
    if (Algid == CALG_RSA_KEYX || Algid == CALG_RSA_SIGN) {
        if (bits == 0)
            bits = 1024;
        // Lengths have to be whole bytes, so that the modulus size in bytes is exact: 1024 and
        // 1032 pass, 1028 does not.
        if (bits < 384 || bits > 16384 || bits % 8 != 0)
            return fail(NTE_BAD_FLAGS);
        std::shared_ptr<RsaKey> rsa;
        DWORD code = rsaGenerate(bits, rsa);
        if (code != ERROR_SUCCESS)
            return fail(code);
        DWORD permissions = kRsaPermissions | (exportable ? CRYPT_EXPORT : 0);
        UserKey& slot = userKeyFor(*ctx, Algid);
        // The new pair replaces the one in the slot, so later CPSignHash and CPGetUserKey calls
        // use it. Handles to the old pair keep working, as they hold their own shared_ptr.
        slot = UserKey{rsa, Algid, permissions};
        *phKey = addKey(newRsaKey(hProv, Algid, rsa, permissions));
        return TRUE;
    }
    if (!isSessionAlg(Algid))
        return fail(NTE_BAD_ALGID);
    if (!sessionKeyBitsAllowed(Algid, bits))
        return fail(NTE_BAD_FLAGS);
    Bytes secret(sessionKeyBytes(Algid));
    if (RAND_priv_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
        return fail(NTE_FAIL);
    setDesParity(Algid, secret);
    *phKey = addKey(newSessionKey(hProv, Algid, std::move(secret), exportable));
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hHash, DWORD dwFlags, HCRYPTKEY* phKey)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    HashObject* h = nullptr;
    if (DWORD code = findHash(hProv, hHash, h))
        return fail(code);
    if (!phKey)
        return fail(ERROR_INVALID_PARAMETER);
    if (!isSessionAlg(Algid))
        return fail(NTE_BAD_ALGID);
    DWORD bits = dwFlags >> 16;
    if ((dwFlags & 0xFFFF) & ~kKeyFlags)
        return fail(NTE_BAD_FLAGS);
    if (!sessionKeyBitsAllowed(Algid, bits))
        return fail(NTE_BAD_FLAGS);
    Bytes secret;
    // Closes the hash, so further keys derived from it start from the same value: two AES-256 keys
    // from one SHA-256 hash are equal.
    DWORD code = deriveBytes(*h, sessionKeyBytes(Algid), secret);
    if (code != ERROR_SUCCESS)
        return fail(code);
    setDesParity(Algid, secret);
    *phKey = addKey(newSessionKey(hProv, Algid, std::move(secret), dwFlags & CRYPT_EXPORTABLE));
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    KeyObject* k = nullptr;
    if (DWORD code = findKey(hProv, hKey, k))
        return fail(code);
    // Destroys this handle's object alone; an RSA pair stays alive while the context's slot or
    // another handle shares it.
    t.keys.erase(hKey);
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, LPDWORD pdwReserved, DWORD dwFlags,
                                      HCRYPTKEY* phKey)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    KeyObject* k = nullptr;
    if (DWORD code = findKey(hProv, hKey, k))
        return fail(code);
    if (pdwReserved || !phKey)
        return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags)
        return fail(NTE_BAD_FLAGS);
    auto copy = std::make_unique<KeyObject>();
    copy->owner = hProv;
    copy->alg = k->alg;
    copy->permissions = k->permissions;
    copy->secret = k->secret;
    copy->iv = k->iv;
    copy->mode = k->mode;
    copy->padding = k->padding;
    copy->rsa = k->rsa;
    // A key in the middle of a message takes its chaining state along, so both go on from the same
    // block. With direction -1 there is no state to copy, and the first cipherRun makes a context.
    if (k->cipher && k->direction != -1) {
        copy->cipher = EVP_CIPHER_CTX_new();
        if (!copy->cipher || !EVP_CIPHER_CTX_copy(copy->cipher, k->cipher))
            return fail(NTE_NO_MEMORY);
        copy->direction = k->direction;
    }
    *phKey = addKey(std::move(copy));
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    ContextObject* ctx = context(hProv);
    if (!ctx)
        return fail(NTE_BAD_UID);
    if (!phUserKey)
        return fail(ERROR_INVALID_PARAMETER);
    // Each call makes a new handle to the same pair, which the caller destroys separately.
    // Permissions are copied from the slot, so restricting the handle leaves the slot as it was.
    UserKey* slot = userKey(*ctx, dwKeySpec);
    if (!slot)
        return fail(NTE_BAD_KEY);
    if (!slot->rsa)
        return fail(NTE_NO_KEY);
    *phUserKey = addKey(newRsaKey(hProv, slot->alg, slot->rsa, slot->permissions));
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, LPBYTE pbData,
                                     LPDWORD pcbDataLen, DWORD dwFlags)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    KeyObject* k = nullptr;
    if (DWORD code = findKey(hProv, hKey, k))
        return fail(code);
    if (!pcbDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags)
        return fail(NTE_BAD_FLAGS);
    switch (dwParam) {
    case KP_ALGID:
        return deliverDword(k->alg, pbData, pcbDataLen);
    case KP_PERMISSIONS:
        return deliverDword(k->permissions, pbData, pcbDataLen);
    case KP_KEYLEN:
        // Counts the bytes as stored, parity bits included: DES gives 8 * 8 = 64 and two-key 3DES
        // 128.
        return deliverDword(k->isRsa() ? k->rsa->bits() : static_cast<DWORD>(k->secret.size() * 8), pbData,
                            pcbDataLen);
    case KP_BLOCKLEN:
        return deliverDword(k->isRsa() ? k->rsa->bits() : blockBytes(k->alg) * 8, pbData, pcbDataLen);
    default:
        break;
    }
    if (k->isRsa())
        return fail(NTE_BAD_TYPE);
    switch (dwParam) {
    // This is the iv that was set, or zeros, not the chaining value of a message under way.
    case KP_IV:
        return deliver(k->iv.data(), static_cast<DWORD>(k->iv.size()), pbData, pcbDataLen);
    case KP_MODE:
        return deliverDword(k->mode, pbData, pcbDataLen);
    case KP_PADDING:
        return deliverDword(k->padding, pbData, pcbDataLen);
    case KP_MODE_BITS:
        return deliverDword(8, pbData, pcbDataLen);
    default:
        return fail(NTE_BAD_TYPE);
    }
}

ZORVAK_CSP_EXPORT BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                     DWORD dwFlags)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    KeyObject* k = nullptr;
    if (DWORD code = findKey(hProv, hKey, k))
        return fail(code);
    if (!pbData)
        return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags)
        return fail(NTE_BAD_FLAGS);
    DWORD value = 0;
    // Parameters other than the iv are a DWORD, so pbData has to point at 4 readable bytes; for
    // KP_IV it points at a whole block, 8 or 16 bytes.
    if (dwParam != KP_IV)
        std::memcpy(&value, pbData, sizeof value);
    if (dwParam == KP_PERMISSIONS) {
        // A bit in value that the key lacks is refused, so once CRYPT_EXPORT has been taken away,
        // putting it back fails. This path returns before resetCipher, so a message under way is
        // not disturbed.
        if (value & ~k->permissions)
            return fail(NTE_BAD_DATA); // permissions can only be taken away
        k->permissions = value;
        return TRUE;
    }
    if (k->isRsa())
        return fail(NTE_BAD_TYPE);
    switch (dwParam) {
    case KP_IV:
        k->iv.assign(pbData, pbData + blockBytes(k->alg));
        break;
    case KP_MODE:
        if (value != CRYPT_MODE_CBC && value != CRYPT_MODE_ECB)
            return fail(NTE_BAD_DATA);
        k->mode = value;
        break;
    case KP_PADDING:
        if (value != PKCS5_PADDING)
            return fail(NTE_BAD_DATA);
        break;
    default:
        return fail(NTE_BAD_TYPE);
    }
    // The cipher context was set up with the old iv and mode and would go on using them, so it is
    // dropped and the next cipherRun starts afresh.
    k->resetCipher();
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                 LPBYTE pbData, LPDWORD pcbDataLen, DWORD cbBufLen)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    KeyObject* k = nullptr;
    if (DWORD code = findKey(hProv, hKey, k))
        return fail(code);
    HashObject* h = nullptr;
    // The hash is optional; when given it runs over the plaintext, before encryption here and
    // after decryption in CPDecrypt.
    if (hHash && !(h = hash(hProv, hHash)))
        return fail(NTE_BAD_HASH);
    if (!pcbDataLen)
        return fail(ERROR_INVALID_PARAMETER);
    if (!(k->permissions & CRYPT_ENCRYPT))
        return fail(NTE_PERM);
    DWORD length = *pcbDataLen;
    if (k->isRsa()) {
        if (dwFlags & ~CRYPT_OAEP)
            return fail(NTE_BAD_FLAGS);
        DWORD size = k->rsa->bytes();
        // Room that the padding takes: 2 + 2 * 20 = 42 bytes for OAEP with SHA-1, and 11 for
        // PKCS#1 v1.5. A 1024-bit key has 128 bytes, so 86 or 117 are left for data.
        DWORD limit = (dwFlags & CRYPT_OAEP) ? size - 42 : size - 11;
        if (length > limit)
            return fail(NTE_BAD_LEN);
        // The output is a full modulus whatever the input length, so a buffer large enough for the
        // plaintext can still be too small. Being ahead of the hash update, a size query does not
        // feed the hash.
        if (auto answer = sizeOnly(size, pbData, cbBufLen, pcbDataLen))
            return *answer;
        if (h) {
            DWORD code = hashUpdate(*h, pbData, length);
            if (code != ERROR_SUCCESS)
                return fail(code);
        }
        Bytes out;
        DWORD code = rsaEncrypt(*k->rsa, dwFlags & CRYPT_OAEP, pbData, length, out);
        if (code != ERROR_SUCCESS)
            return fail(code);
        reverseBytes(out.data(), out.size());
        std::memcpy(pbData, out.data(), out.size());
        *pcbDataLen = static_cast<DWORD>(out.size());
        return TRUE;
    }
    if (dwFlags)
        return fail(NTE_BAD_FLAGS);
    DWORD block = blockBytes(k->alg);
    if (!fFinal && length % block != 0)
        return fail(NTE_BAD_DATA);
    // The last piece gets 1 to block bytes of padding, so a full block is added when the data
    // already fits: with 16-byte blocks, 20 bytes become 32 and 16 also become 32. Near the top of
    // the DWORD range the product wraps round to a small number, which the next test catches.
    DWORD needed = fFinal ? (length / block + 1) * block : length;
    if (needed < length)
        return fail(NTE_BAD_LEN);
    if (auto answer = sizeOnly(needed, pbData, cbBufLen, pcbDataLen))
        return *answer;
    if (h) {
        DWORD code = hashUpdate(*h, pbData, length);
        if (code != ERROR_SUCCESS)
            return fail(code);
    }
    // Each padding byte holds the padding length, 12 times 0x0C for 20 bytes in 32. It is written
    // after the hash update above, so the hash covers the data alone.
    if (fFinal)
        std::memset(pbData + length, static_cast<int>(needed - length), needed - length);
    DWORD code = cipherRun(*k, true, pbData, needed);
    // The message is over, so the next one starts again from the stored iv; without fFinal the
    // chaining carries on into the next call.
    if (fFinal)
        k->resetCipher();
    if (code != ERROR_SUCCESS)
        return fail(code);
    *pcbDataLen = needed;
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                 LPBYTE pbData, LPDWORD pcbDataLen)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    KeyObject* k = nullptr;
    if (DWORD code = findKey(hProv, hKey, k))
        return fail(code);
    HashObject* h = nullptr;
    if (hHash && !(h = hash(hProv, hHash)))
        return fail(NTE_BAD_HASH);
    // There is no buffer length argument, since the plaintext is not longer than the ciphertext
    // and fits where that was.
    if (!pcbDataLen || (!pbData && *pcbDataLen))
        return fail(ERROR_INVALID_PARAMETER);
    if (!(k->permissions & CRYPT_DECRYPT))
        return fail(NTE_PERM);
    DWORD length = *pcbDataLen;
    if (k->isRsa()) {
        if (dwFlags & ~CRYPT_OAEP)
            return fail(NTE_BAD_FLAGS);
        if (length != k->rsa->bytes())
            return fail(NTE_BAD_DATA);
        Bytes cipher(pbData, pbData + length);
        reverseBytes(cipher.data(), cipher.size());
        Bytes plain;
        DWORD code = rsaDecrypt(*k->rsa, dwFlags & CRYPT_OAEP, cipher.data(), cipher.size(), plain);
        if (code != ERROR_SUCCESS)
            return fail(code);
        if (h && (code = hashUpdate(*h, plain.data(), plain.size())) != ERROR_SUCCESS) {
            wipe(plain);
            return fail(code);
        }
        std::memcpy(pbData, plain.data(), plain.size());
        *pcbDataLen = static_cast<DWORD>(plain.size());
        wipe(plain);
        return TRUE;
    }
    if (dwFlags)
        return fail(NTE_BAD_FLAGS);
    DWORD block = blockBytes(k->alg);
    // A final piece holds at least one block, as CPEncrypt pads even empty data; the test for
    // length 0 also keeps pbData[length - 1] below inside the buffer.
    if (length % block != 0 || (fFinal && length == 0)) {
        if (fFinal)
            k->resetCipher();
        return fail(NTE_BAD_DATA);
    }
    DWORD code = cipherRun(*k, false, pbData, length);
    if (code != ERROR_SUCCESS) {
        k->resetCipher();
        return fail(code);
    }
    if (fFinal) {
        k->resetCipher();
        // The last byte tells how many bytes to drop, and that many bytes at the end must have the
        // same value. With 32 bytes ending in 12 times 0x0C, 20 are left; a last byte of 0 or
        // above the block length is refused.
        BYTE pad = pbData[length - 1];
        bool good = pad >= 1 && pad <= block;
        for (DWORD i = 0; good && i < pad; ++i)
            good = pbData[length - 1 - i] == pad;
        if (!good)
            return fail(NTE_BAD_DATA);
        length -= pad;
    }
    // Comes after the padding is cut off, so the hash sees the same bytes as it did in CPEncrypt.
    if (h && (code = hashUpdate(*h, pbData, length)) != ERROR_SUCCESS)
        return fail(code);
    *pcbDataLen = length;
    return TRUE;
}

// ---- key blobs ------------------------------------------------------------------------------------------

ZORVAK_CSP_EXPORT BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                                   DWORD dwFlags, LPBYTE pbData, LPDWORD pcbDataLen)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    KeyObject* k = nullptr;
    if (DWORD code = findKey(hProv, hKey, k))
        return fail(code);
    KeyObject* wrap = nullptr;
    if (hPubKey && !(wrap = key(hProv, hPubKey)))
        return fail(NTE_BAD_KEY);
    if (!pcbDataLen)
        return fail(ERROR_INVALID_PARAMETER);

    // The type goes into one byte, but the switch below tests the full dwBlobType, so a value such
    // as 0x106 is refused and not cut down to 0x06.
    BLOBHEADER header{static_cast<BYTE>(dwBlobType), CUR_BLOB_VERSION, 0, k->alg};
    Bytes body;
    switch (dwBlobType) {
    case PUBLICKEYBLOB:
    case PRIVATEKEYBLOB: {
        if (!k->isRsa() || wrap)
            return fail(NTE_BAD_KEY);
        if (dwFlags)
            return fail(NTE_BAD_FLAGS);
        bool isPrivate = dwBlobType == PRIVATEKEYBLOB;
        if (isPrivate && !(k->permissions & CRYPT_EXPORT))
            return fail(NTE_BAD_KEY_STATE);
        DWORD code = rsaToBlob(*k->rsa, isPrivate, body);
        if (code != ERROR_SUCCESS)
            return fail(code);
        break;
    }
    case SIMPLEBLOB: {
        if (k->isRsa())
            return fail(NTE_BAD_KEY);
        if (!wrap || !wrap->isRsa())
            return fail(NTE_BAD_PUBLIC_KEY);
        if (dwFlags & ~CRYPT_OAEP)
            return fail(NTE_BAD_FLAGS);
        if (!(k->permissions & CRYPT_EXPORT))
            return fail(NTE_BAD_KEY_STATE);
        // The body starts with the algorithm of the wrapping key, then comes the encrypted key.
        // With a 1024-bit wrapping key the blob is 8 header bytes + 4 + 128 = 140.
        ALG_ID wrapAlg = wrap->alg;
        body.assign(reinterpret_cast<const BYTE*>(&wrapAlg), reinterpret_cast<const BYTE*>(&wrapAlg) + 4);
        // Filler of the right length is enough here, because deliver will answer with the size and
        // copy nothing.
        if (!pbData || *pcbDataLen < sizeof header + 4 + wrap->rsa->bytes()) {
            // Only the size is asked for (or the buffer is short): no encryption needed.
            body.resize(4 + wrap->rsa->bytes());
            break;
        }
        Bytes cipher;
        DWORD code = rsaEncrypt(*wrap->rsa, dwFlags & CRYPT_OAEP, k->secret.data(), k->secret.size(), cipher);
        if (code != ERROR_SUCCESS)
            return fail(code);
        reverseBytes(cipher.data(), cipher.size());
        body.insert(body.end(), cipher.begin(), cipher.end());
        break;
    }
    case PLAINTEXTKEYBLOB: {
        if (k->isRsa() || wrap)
            return fail(NTE_BAD_KEY);
        if (dwFlags)
            return fail(NTE_BAD_FLAGS);
        if (!(k->permissions & CRYPT_EXPORT))
            return fail(NTE_BAD_KEY_STATE);
        // A 4-byte key length stands before the key, so an AES-256 blob has 8 + 4 + 32 = 44 bytes.
        DWORD size = static_cast<DWORD>(k->secret.size());
        body.reserve(4 + size);
        body.assign(reinterpret_cast<const BYTE*>(&size), reinterpret_cast<const BYTE*>(&size) + 4);
        body.insert(body.end(), k->secret.begin(), k->secret.end());
        break;
    }
    default:
        return fail(NTE_BAD_TYPE);
    }
    Bytes blob;
    blob.reserve(sizeof header + body.size()); // no stray copies of key bytes on the heap
    blob.insert(blob.end(), reinterpret_cast<const BYTE*>(&header), reinterpret_cast<const BYTE*>(&header) + sizeof header);
    blob.insert(blob.end(), body.begin(), body.end());
    // Both buffers may hold key bytes, so each is erased once it has been copied on, and the
    // result is kept aside until blob is wiped.
    wipe(body);
    BOOL ok = deliver(blob.data(), static_cast<DWORD>(blob.size()), pbData, pcbDataLen);
    wipe(blob);
    return ok;
}

ZORVAK_CSP_EXPORT BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                                   DWORD dwFlags, HCRYPTKEY* phKey)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    ContextObject* ctx = context(hProv);
    if (!ctx)
        return fail(NTE_BAD_UID);
    KeyObject* unwrap = nullptr;
    if (hPubKey && !(unwrap = key(hProv, hPubKey)))
        return fail(NTE_BAD_KEY);
    if (!pbData || !phKey)
        return fail(ERROR_INVALID_PARAMETER);
    if (cbDataLen < sizeof(BLOBHEADER))
        return fail(NTE_BAD_DATA);
    BLOBHEADER header;
    std::memcpy(&header, pbData, sizeof header);
    if (header.bVersion != CUR_BLOB_VERSION)
        return fail(NTE_BAD_VER);
    const BYTE* body = pbData + sizeof header;
    size_t bodySize = cbDataLen - sizeof header;
    bool exportable = dwFlags & CRYPT_EXPORTABLE;

    switch (header.bType) {
    case PUBLICKEYBLOB:
    case PRIVATEKEYBLOB: {
        if (header.aiKeyAlg != CALG_RSA_KEYX && header.aiKeyAlg != CALG_RSA_SIGN)
            return fail(NTE_BAD_ALGID);
        if (dwFlags & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_NO_SALT))
            return fail(NTE_BAD_FLAGS);
        bool isPrivate = header.bType == PRIVATEKEYBLOB;
        if (unwrap)
            return fail(NTE_BAD_KEY); // encrypted private key blobs are not taken
        std::shared_ptr<RsaKey> rsa;
        DWORD code = rsaFromBlob(body, bodySize, isPrivate, rsa);
        if (code != ERROR_SUCCESS)
            return fail(code);
        DWORD permissions = kRsaPermissions | (exportable ? CRYPT_EXPORT : 0);
        // A private key becomes the context's own pair in the slot for its algorithm and replaces
        // what was there, so CPSignHash or later SIMPLEBLOB imports can use it. A public key gets
        // a handle and nothing more.
        if (isPrivate)
            userKeyFor(*ctx, header.aiKeyAlg) = UserKey{rsa, header.aiKeyAlg, permissions};
        *phKey = addKey(newRsaKey(hProv, header.aiKeyAlg, rsa, permissions));
        return TRUE;
    }
    case SIMPLEBLOB: {
        if (!isSessionAlg(header.aiKeyAlg))
            return fail(NTE_BAD_ALGID);
        if (dwFlags & ~(CRYPT_EXPORTABLE | CRYPT_OAEP | CRYPT_NO_SALT | CRYPT_USER_PROTECTED))
            return fail(NTE_BAD_FLAGS);
        if (bodySize < 4)
            return fail(NTE_BAD_DATA);
        ALG_ID wrapAlg;
        std::memcpy(&wrapAlg, body, 4);
        if (wrapAlg != CALG_RSA_KEYX && wrapAlg != CALG_RSA_SIGN)
            return fail(NTE_BAD_ALGID);
        std::shared_ptr<RsaKey> rsa;
        // Without hPubKey the context's exchange pair unwraps the key. The two cases give
        // different errors when there is no RSA key: NTE_BAD_KEY for a handle that is a session
        // key, NTE_NO_KEY for an empty slot.
        if (unwrap)
            rsa = unwrap->rsa;
        else
            rsa = ctx->exchange.rsa;
        if (!rsa)
            return fail(unwrap ? NTE_BAD_KEY : NTE_NO_KEY);
        if (!rsa->hasPrivate)
            return fail(NTE_BAD_KEY);
        if (bodySize - 4 != rsa->bytes())
            return fail(NTE_BAD_DATA);
        Bytes cipher(body + 4, body + bodySize);
        reverseBytes(cipher.data(), cipher.size());
        Bytes secret;
        DWORD code = rsaDecrypt(*rsa, dwFlags & CRYPT_OAEP, cipher.data(), cipher.size(), secret);
        if (code != ERROR_SUCCESS)
            return fail(code);
        // The RSA padding lets through a key of another length, and cipherRun gives OpenSSL no
        // length, so the size is checked against the algorithm in the header: 32 for CALG_AES_256.
        if (secret.size() != sessionKeyBytes(header.aiKeyAlg)) {
            wipe(secret);
            return fail(NTE_BAD_DATA);
        }
        *phKey = addKey(newSessionKey(hProv, header.aiKeyAlg, std::move(secret), exportable));
        return TRUE;
    }
    case PLAINTEXTKEYBLOB: {
        if (!isSessionAlg(header.aiKeyAlg))
            return fail(NTE_BAD_ALGID);
        if (unwrap)
            return fail(NTE_BAD_KEY);
        if (dwFlags & ~(CRYPT_EXPORTABLE | CRYPT_NO_SALT | CRYPT_USER_PROTECTED))
            return fail(NTE_BAD_FLAGS);
        if (bodySize < 4)
            return fail(NTE_BAD_DATA);
        DWORD size;
        std::memcpy(&size, body, 4);
        // The stated length has to be the algorithm's own, 24 for CALG_3DES, and the data has to
        // hold that much. Extra bytes after the key are ignored.
        if (size != sessionKeyBytes(header.aiKeyAlg) || bodySize - 4 < size)
            return fail(NTE_BAD_DATA);
        Bytes secret(body + 4, body + 4 + size);
        *phKey = addKey(newSessionKey(hProv, header.aiKeyAlg, std::move(secret), exportable));
        return TRUE;
    }
    default:
        return fail(NTE_BAD_TYPE);
    }
}

// ---- signatures -----------------------------------------------------------------------------------------

ZORVAK_CSP_EXPORT BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                  DWORD dwFlags, LPBYTE pbSignature, LPDWORD pcbSigLen)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    ContextObject* ctx = context(hProv);
    if (!ctx)
        return fail(NTE_BAD_UID);
    HashObject* h = hash(hProv, hHash);
    if (!h)
        return fail(NTE_BAD_HASH);
    if (!pcbSigLen)
        return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags & ~CRYPT_NOHASHOID)
        return fail(NTE_BAD_FLAGS);
    UserKey* slot = userKey(*ctx, dwKeySpec);
    if (!slot)
        return fail(NTE_BAD_ALGID);
    if (!slot->rsa)
        return fail(NTE_NO_KEY);
    DWORD size = slot->rsa->bytes();
    // As with HP_HASHVAL, the size is answered before signatureInput finishes the hash, so a
    // caller can ask for it and still add data.
    if (auto answer = sizeOnly(size, pbSignature, *pcbSigLen, pcbSigLen))
        return *answer;
    Bytes input;
    DWORD code = signatureInput(*h, dwFlags, input);
    if (code != ERROR_SUCCESS)
        return fail(code);
    // PKCS#1 v1.5 needs 11 bytes beside the input. With a 512-bit key, 64 bytes, SHA-256 fits as
    // 51 + 11 = 62, while SHA-512 does not, as 83 + 11 = 94.
    if (input.size() + 11 > size)
        return fail(NTE_BAD_LEN);
    Bytes signature;
    code = rsaSignRaw(*slot->rsa, input, signature);
    if (code != ERROR_SUCCESS)
        return fail(code);
    reverseBytes(signature.data(), signature.size());
    std::memcpy(pbSignature, signature.data(), signature.size());
    *pcbSigLen = static_cast<DWORD>(signature.size());
    return TRUE;
}

ZORVAK_CSP_EXPORT BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                         DWORD cbSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags)
{
    auto& t = tables();
    std::lock_guard lock(t.lock);
    HashObject* h = nullptr;
    if (DWORD code = findHash(hProv, hHash, h))
        return fail(code);
    // Goes by a key handle and not by a slot, so a signature can be checked with an imported
    // public key.
    KeyObject* k = key(hProv, hPubKey);
    if (!k || !k->isRsa())
        return fail(NTE_BAD_KEY);
    if (dwFlags & ~CRYPT_NOHASHOID)
        return fail(NTE_BAD_FLAGS);
    if (!pbSignature || cbSigLen != k->rsa->bytes())
        return fail(NTE_BAD_SIGNATURE);
    Bytes expected;
    DWORD code = signatureInput(*h, dwFlags, expected);
    if (code != ERROR_SUCCESS)
        return fail(code);
    Bytes signature(pbSignature, pbSignature + cbSigLen);
    reverseBytes(signature.data(), signature.size());
    Bytes recovered;
    code = rsaRecover(*k->rsa, signature, recovered);
    if (code != ERROR_SUCCESS)
        return fail(code);
    // The sizes are compared first, since CRYPTO_memcmp reads expected.size() bytes from both and
    // recovered may be shorter. The whole input is compared, prefix included, so a signature made
    // with another hash algorithm fails.
    if (recovered.size() != expected.size() ||
        CRYPTO_memcmp(recovered.data(), expected.data(), expected.size()) != 0)
        return fail(NTE_BAD_SIGNATURE);
    return TRUE;
}
