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

/// The registry as it was when the chain was built: the trusted, intermediate and distrusted
/// certificates of the user's and the machine's stores live there.
using StoresState = std::vector<std::uint64_t>;

StoresState currentStoresState()
{
    return RegistryChangeStamp();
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
            if (!stores.empty() && kept.stores == stores && now >= kept.checkedAt && now < kept.validUntil) {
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
    if (rc != 0 || stores.empty())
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
