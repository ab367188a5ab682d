#include "verified_certificates.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win/errors.h"
#include "win/registry.h"
#include "win/time.h"
#include "zorvak/trace.h"

using namespace win;

namespace {

/// One store key as the chain engine reads it: its entries and the last change to any of them.
struct StoreKeyState {
    bool present = false;
    DWORD entries = 0;
    std::uint64_t lastChange = 0;
    bool operator==(const StoreKeyState&) const = default;
};

using StoresState = std::vector<StoreKeyState>;

StoreKeyState storeKeyState(HKEY hive, const char* store)
{
    StoreKeyState state;
    const std::string path = std::string("Software\\Microsoft\\SystemCertificates\\") + store + "\\Certificates";
    HKEY key = nullptr;
    if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return state;
    FILETIME written{};
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &state.entries, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &written) == ERROR_SUCCESS) {
        state.present = true;
        state.lastChange = fileTimeToU64(written);
        // An entry rewritten in place (its properties, say) changes its own key only.
        for (DWORD i = 0;; ++i) {
            char name[256];
            DWORD length = sizeof name;
            FILETIME entryWritten{};
            if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, &entryWritten) != ERROR_SUCCESS)
                break;
            state.lastChange = std::max(state.lastChange, fileTimeToU64(entryWritten));
        }
    }
    RegCloseKey(key);
    return state;
}

/// The stores the chain engine builds from, in the user's view (which holds the machine's too).
StoresState currentStoresState()
{
    StoresState state;
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
        for (const char* store : {"ROOT", "CA", "Disallowed"})
            state.push_back(storeKeyState(hive, store));
    return state;
}

struct Acceptance {
    DWORD withoutZorInfo = 0;
    std::uint64_t checkedAt = 0;
    std::uint64_t validUntil = 0;
    StoresState stores;
};

/// At most this many certificates are kept; the whole set is dropped when it is full.
constexpr std::size_t kMaxKept = 64;

std::mutex g_lock;
std::map<std::string, Acceptance> g_accepted;

/// SHA-256 of the certificate's bytes, followed by the CA key's bytes when one is asked for.
std::string keyOf(const BYTE* der, DWORD length, const RsaPublicKeyRecord* caKey)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(der, length, digest.data());
    std::string key(reinterpret_cast<const char*>(digest.data()), digest.size());
    if (caKey) {
        const WORD m = std::min<WORD>(caKey->modulusLength, sizeof caKey->modulus);
        const WORD e = std::min<WORD>(caKey->exponentLength, sizeof caKey->exponent);
        key += 'K';
        key.append(reinterpret_cast<const char*>(&m), sizeof m);
        key.append(reinterpret_cast<const char*>(caKey->modulus), m);
        key.append(reinterpret_cast<const char*>(&e), sizeof e);
        key.append(reinterpret_cast<const char*>(caKey->exponent), e);
    }
    return key;
}

std::uint64_t nowU64()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return fileTimeToU64(now);
}

} // namespace

DWORD VerifyCardCertificate(const BYTE* der, DWORD length, const RsaPublicKeyRecord* caKey, DWORD* withoutZorInfo)
{
    if (!der || length == 0)
        return VerifyCertificate(&PROVIDER_TRACE_LOG, der, length, false, caKey, 0, nullptr, withoutZorInfo, nullptr);
    const std::string key = keyOf(der, length, caKey);
    StoresState stores = currentStoresState();
    std::uint64_t now = nowU64();
    {
        std::lock_guard lock(g_lock);
        auto it = g_accepted.find(key);
        if (it != g_accepted.end()) {
            const Acceptance& kept = it->second;
            if (kept.stores == stores && now >= kept.checkedAt && now < kept.validUntil) {
                if (withoutZorInfo)
                    *withoutZorInfo = kept.withoutZorInfo;
                TraceDetail("VerifyCertificate: the certificate's chain was accepted before, on the same stores");
                return 0;
            }
            g_accepted.erase(it);
        }
    }
    DWORD without = 0;
    FILETIME until{};
    const DWORD rc = VerifyCertificateUntil(&PROVIDER_TRACE_LOG, der, length, false, caKey, 0, nullptr, &without,
                                            nullptr, &until);
    if (withoutZorInfo && rc == 0)
        *withoutZorInfo = without;
    if (rc != 0)
        return rc;
    // The stores as they were before the check: a change made during it is seen next time.
    std::lock_guard lock(g_lock);
    if (g_accepted.size() >= kMaxKept)
        g_accepted.clear();
    g_accepted[key] = Acceptance{without, now, fileTimeToU64(until), std::move(stores)};
    return 0;
}

void ForgetVerifiedCertificates()
{
    std::lock_guard lock(g_lock);
    g_accepted.clear();
}
