/*
 * Answers the cryptographic requests that ocsp_one makes through its callback, using OpenSSL and
 * the Libeay helpers: SHA-1 digests, nonce bytes and RSA signature checks. The operation code
 * picks the work, and context carries only the log handler, so nothing is remembered here between
 * calls. For the verify operations, output is not written but holds the signature to check, which
 * verify tests against the RSA key of the given certificate.
 */
#include "zorvak/ocsp_crypto.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "zorvak/ocsp_one.h"
#include "zorvak/regclient_utils.h"

using namespace win;

namespace {

// Gives unsigned big-endian bytes without leading zeros, so an exponent of 65537 comes out as
// three bytes, 01 00 01. An empty vector means the parameter could not be read.
// EVP_PKEY_get_bn_param allocates the number because bn starts null, which makes it ours to free.
std::vector<BYTE> rsaPart(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return {};
    std::vector<BYTE> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

int verify(ALG_ID algorithm, const BYTE* data, int length, const BYTE* signature, int signatureLength,
           const BYTE* certificate, int certificateLength, const GcLogHandler* log)
{
    if (certificate == nullptr || certificateLength <= 0 || data == nullptr || length < 0 || signature == nullptr ||
        signatureLength <= 0)
        return 0;
    const unsigned char* p = certificate;
    X509* cert = d2i_X509(nullptr, &p, certificateLength);
    if (cert == nullptr) {
        GcLogCryptoErrors(log, GC_LOG_ERROR);
        return 0;
    }
    // get0 only lends the key: it belongs to cert, so it is not freed here and must not be used
    // after X509_free.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    int valid = 0;
    if (key != nullptr && EVP_PKEY_is_a(key, "RSA")) {
        auto n = rsaPart(key, OSSL_PKEY_PARAM_RSA_N);
        auto e = rsaPart(key, OSSL_PKEY_PARAM_RSA_E);
        // The helper reports success as 0, while this function returns 1 for a good signature,
        // hence the comparison.
        valid = LibeayVerifyRsaSignature(algorithm, data, static_cast<DWORD>(length), signature,
                                         static_cast<DWORD>(signatureLength), n.data(), static_cast<DWORD>(n.size()),
                                         e.data(), static_cast<DWORD>(e.size()), log) == 0;
    }
    X509_free(cert);
    return valid;
}

} // namespace

int Ocsp_crypto_callback(void* context, int operation, const BYTE* input, int inputLength, BYTE* output,
                         int outputLength, const BYTE* certificate, int certificateLength)
{
    auto* log = static_cast<const GcLogHandler*>(context);
    switch (operation) {
    case OCSP_CRYPTO_SHA1: {
        if (output == nullptr || outputLength < 20 || inputLength < 0 || (input == nullptr && inputLength > 0))
            return 0;
        LibeayHashContext* hash = nullptr;
        BYTE* digest = nullptr;
        DWORD digestLength = 0;
        DWORD rc = LibeayHashInit(GC_CALG_SHA1, log, &hash);
        if (rc == 0)
            rc = LibeayHashUpdate(hash, input, static_cast<DWORD>(inputLength), log);
        if (rc == 0)
            rc = LibeayHashFinal(hash, log, &digest, &digestLength);
        LibeayHashFree(hash);
        if (rc != 0)
            return 0;
        std::memcpy(output, digest, 20);
        std::free(digest);
        return 20;
    }
    case OCSP_CRYPTO_RANDOM: {
        int length = outputLength > 32 ? 32 : outputLength;
        if (output == nullptr || length < 16)
            return 0;
        struct timespec counter{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &counter);
        clock_gettime(CLOCK_REALTIME, &now);
        std::memcpy(output, &counter, 8);
        std::memcpy(output + 8, &now, 8);
        // An entropy estimate of 0.0 mixes the clock bytes into the pool without counting them as
        // randomness; RAND_bytes then overwrites them in output.
        RAND_add(output, 16, 0.0);
        if (RAND_bytes(output, length) != 1)
            return 0;
        return length;
    }
    case OCSP_CRYPTO_VERIFY_SHA1:
        return verify(GC_CALG_SHA1, input, inputLength, output, outputLength, certificate, certificateLength, log);
    case OCSP_CRYPTO_VERIFY_SHA256:
        return verify(GC_CALG_SHA_256, input, inputLength, output, outputLength, certificate, certificateLength, log);
    // OCSP_CRYPTO_SIGN ends up here too, so a signed request cannot be made with this callback.
    default:
        GcLog(log, GC_LOG_ERROR, "Unexpected call to Ocsp_crypto_callback");
        return 0;
    }
}
