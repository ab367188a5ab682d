/*
 * Wraps OpenSSL for incremental SHA-1 hashing and for checking signatures. Hashing runs in the
 * order LibeayHashInit, any number of LibeayHashUpdate calls, LibeayHashFinal and LibeayHashFree,
 * with the state held in a heap context. Verification is one call with a ready key, or with a raw
 * RSA modulus and exponent from which a temporary key is built first. Functions with a result
 * return zero on success and otherwise an error code, after logging in nearly all cases.
 */
#include <cstdlib>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "win/errors.h"
#include "zorvak/regclient_utils.h"

using namespace win;

// Owns the digest state; LibeayHashFree releases both the state and this wrapper.
struct LibeayHashContext {
    EVP_MD_CTX* md;
};

namespace {

// Takes the call's name, cut at 64 characters, and its return code as an unsigned long, so the
// integer codes are cast before logging.
constexpr const char* kFailedCall = " E Failed call to %.64s; ret code is 0x%08lX";

} // namespace

// Only SHA-1 is accepted here. *outContext is set only after the digest has started, so a failed
// call leaves no context for the caller to free.
DWORD LibeayHashInit(ALG_ID algorithm, const GcLogHandler* log, LibeayHashContext** outContext)
{
    if (outContext == nullptr)
        return NTE_FAIL;
    *outContext = nullptr;
    if (algorithm != GC_CALG_SHA1) {
        GcLog(log, GC_LOG_ERROR, "The hash algo passed to HashInit is not supported");
        return static_cast<DWORD>(E_NOTIMPL);
    }
    auto* context = static_cast<LibeayHashContext*>(std::calloc(1, sizeof(LibeayHashContext)));
    if (context != nullptr)
        context->md = EVP_MD_CTX_new();
    // Handles both failed allocations. Only the wrapper needs freeing, since md is null whenever
    // the wrapper exists here.
    if (context == nullptr || context->md == nullptr) {
        std::free(context);
        GcLog(log, GC_LOG_ERROR, "Out of memory");
        return NTE_NO_MEMORY;
    }
    int rc = EVP_DigestInit_ex(context->md, EVP_sha1(), nullptr);
    if (rc != 1) {
        GcLog(log, GC_LOG_ERROR, kFailedCall, "SHA1_Init", static_cast<unsigned long>(rc));
        LibeayHashFree(context);
        return NTE_FAIL;
    }
    *outContext = context;
    return 0;
}

DWORD LibeayHashUpdate(LibeayHashContext* context, const BYTE* data, DWORD length, const GcLogHandler* log)
{
    // Null data is accepted for a zero length. Other bad arguments yield 0, which takes the same
    // failure path as a failed OpenSSL call.
    int rc = context != nullptr && (data != nullptr || length == 0) ? EVP_DigestUpdate(context->md, data, length) : 0;
    if (rc != 1) {
        GcLog(log, GC_LOG_ERROR, kFailedCall, "SHA1_Update", static_cast<unsigned long>(rc));
        return NTE_FAIL;
    }
    return 0;
}

// The caller frees the digest with std::free and must still call LibeayHashFree, as the context is
// not released here. No more data can be added after this call.
DWORD LibeayHashFinal(LibeayHashContext* context, const GcLogHandler* log, BYTE** outDigest, DWORD* outLength)
{
    if (outDigest == nullptr || outLength == nullptr || context == nullptr) {
        GcLog(log, GC_LOG_ERROR, kFailedCall, "SHA1_Final", 0ul);
        return NTE_FAIL;
    }
    *outDigest = nullptr;
    *outLength = 0;
    // 20 bytes is the SHA-1 digest size. OpenSSL writes the full digest without knowing the
    // buffer's size, so allowing a longer hash in LibeayHashInit means changing this as well.
    auto* digest = static_cast<BYTE*>(std::malloc(20));
    if (digest == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Out of memory");
        return NTE_NO_MEMORY;
    }
    unsigned int length = 0;
    int rc = EVP_DigestFinal_ex(context->md, digest, &length);
    if (rc != 1 || length != 20) {
        GcLog(log, GC_LOG_ERROR, kFailedCall, "SHA1_Final", static_cast<unsigned long>(rc));
        std::free(digest);
        return NTE_FAIL;
    }
    *outDigest = digest;
    *outLength = 20;
    return 0;
}

void LibeayHashFree(LibeayHashContext* context)
{
    if (context == nullptr)
        return;
    EVP_MD_CTX_free(context->md);
    std::free(context);
}

// Takes the unhashed data and hashes it itself, with SHA-1 or SHA-256. Zero means the signature
// matches.
DWORD LibeayVerifySignature(ALG_ID algorithm, const BYTE* data, DWORD length, const BYTE* signature,
                            DWORD signatureLength, EVP_PKEY* publicKey, const GcLogHandler* log)
{
    const EVP_MD* md = algorithm == GC_CALG_SHA1 ? EVP_sha1() : algorithm == GC_CALG_SHA_256 ? EVP_sha256() : nullptr;
    if (md == nullptr || publicKey == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Error 0x%08lx from EVP_VerifyInit()", 0ul);
        return NTE_FAIL;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        GcLog(log, GC_LOG_ERROR, "Out of memory");
        return NTE_NO_MEMORY;
    }
    DWORD result = 0;
    int rc = EVP_VerifyInit_ex(ctx, md, nullptr);
    if (rc != 1) {
        GcLog(log, GC_LOG_ERROR, "Error 0x%08lx from EVP_VerifyInit()", static_cast<unsigned long>(rc));
        result = NTE_FAIL;
    } else if ((rc = EVP_VerifyUpdate(ctx, data, length)) != 1) {
        GcLog(log, GC_LOG_ERROR, "Error 0x%08lx from EVP_VerifyUpdate()", static_cast<unsigned long>(rc));
        result = NTE_FAIL;
    } else {
        // OpenSSL returns 1 for a match, 0 for a mismatch and a negative value for other errors.
        // Only 0 becomes NTE_BAD_SIGNATURE, so callers can tell a wrong signature from a check
        // that could not be done.
        rc = EVP_VerifyFinal(ctx, signature, signatureLength, publicKey);
        if (rc != 1) {
            GcLog(log, GC_LOG_ERROR, "Error 0x%08lx from EVP_VerifyFinal()", static_cast<unsigned long>(rc));
            GcLogCryptoErrors(log, GC_LOG_ERROR);
            result = rc == 0 ? NTE_BAD_SIGNATURE : NTE_FAIL;
        }
    }
    EVP_MD_CTX_free(ctx);
    // Empties the thread's OpenSSL error queue so that leftovers do not show up in a later call's
    // report. It must follow GcLogCryptoErrors, which would otherwise have nothing to log.
    ERR_clear_error();
    return result;
}

DWORD LibeayVerifyRsaSignature(ALG_ID algorithm, const BYTE* data, DWORD length, const BYTE* signature,
                               DWORD signatureLength, const BYTE* modulus, DWORD modulusLength,
                               const BYTE* exponent, DWORD exponentLength, const GcLogHandler* log)
{
    if (algorithm != GC_CALG_SHA1 && algorithm != GC_CALG_SHA_256) {
        GcLog(log, GC_LOG_ERROR, "The hash algo passed to VerifySignature is not supported");
        return static_cast<DWORD>(E_NOTIMPL);
    }
    // Both numbers are read as big-endian bytes: an exponent of 01 00 01 becomes 65537.
    BIGNUM* n = BN_bin2bn(modulus, static_cast<int>(modulusLength), nullptr);
    BIGNUM* e = BN_bin2bn(exponent, static_cast<int>(exponentLength), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* keyContext = nullptr;
    EVP_PKEY* key = nullptr;
    // Stays in force if a step in the condition below fails, so those failures are reported as out
    // of memory.
    DWORD result = NTE_NO_MEMORY;
    // The order matters: n and e must live until OSSL_PARAM_BLD_to_param has run, and a failing
    // step stops the chain with the later pointers still null.
    if (n != nullptr && e != nullptr && builder != nullptr &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
        (keyContext = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr) {
        if (EVP_PKEY_fromdata_init(keyContext) == 1 &&
            EVP_PKEY_fromdata(keyContext, &key, EVP_PKEY_PUBLIC_KEY, params) == 1)
            result = LibeayVerifySignature(algorithm, data, length, signature, signatureLength, key, log);
        else {
            GcLog(log, GC_LOG_ERROR, "Error 0x%08lx from EVP_VerifyInit()", 0ul);
            GcLogCryptoErrors(log, GC_LOG_ERROR);
            result = NTE_FAIL;
        }
    }
    if (result == NTE_NO_MEMORY)
        GcLog(log, GC_LOG_ERROR, "Out of memory");
    // These OpenSSL free functions accept null, so this one block serves a chain that stopped at
    // any step.
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(keyContext);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    return result;
}
