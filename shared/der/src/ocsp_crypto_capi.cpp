/*
 * Carries out the hash, random and signature-check operations of the OCSP callback with the
 * Windows CryptoAPI. The context argument is itself the provider handle, cast rather than
 * dereferenced; it is borrowed, so nothing here releases it, while the hash, key and certificate
 * handles opened for a call are closed before that call returns. Verify operations read the
 * signature from output, and a result of 0 means failure.
 */
#include "zorvak/ocsp_crypto_capi.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "win/capi.h"
#include "win/time.h"
#include "win/wincrypt.h"
#include "zorvak/ocsp_one.h"

using namespace win;

namespace {

int verify(HCRYPTPROV provider, ALG_ID algorithm, const BYTE* data, int length, const BYTE* signature,
           int signatureLength, const BYTE* certificate, int certificateLength)
{
    if (data == nullptr || length < 0 || signature == nullptr || signatureLength <= 0 || certificate == nullptr ||
        certificateLength <= 0)
        return 0;
    // the CryptoAPI wants the signature least significant byte first
    std::vector<BYTE> reversed(signature, signature + signatureLength);
    std::reverse(reversed.begin(), reversed.end());
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, certificate, static_cast<DWORD>(certificateLength));
    if (cert == nullptr)
        return 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    BOOL valid = FALSE;
    // The && chain stops at the first failure and leaves later handles at 0, so the cleanup below
    // closes just what was opened. If the key imports but the hash cannot be created, only the key
    // is destroyed.
    if (CryptImportPublicKeyInfo(provider, X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, &key) &&
        CryptCreateHash(provider, algorithm, 0, 0, &hash) &&
        CryptHashData(hash, data, static_cast<DWORD>(length), 0))
        valid = CryptVerifySignatureA(hash, reversed.data(), static_cast<DWORD>(reversed.size()), key, nullptr, 0);
    if (hash != 0)
        CryptDestroyHash(hash);
    if (key != 0)
        CryptDestroyKey(key);
    CertFreeCertificateContext(cert);
    return valid ? 1 : 0;
}

} // namespace

int OcspCryptoCallbackCapi(void* context, int operation, const BYTE* input, int inputLength, BYTE* output,
                           int outputLength, const BYTE* certificate, int certificateLength)
{
    const auto provider = reinterpret_cast<HCRYPTPROV>(context);
    switch (operation) {
    case OCSP_CRYPTO_SHA1: {
        if (output == nullptr || outputLength < 20 || inputLength < 0 || (input == nullptr && inputLength > 0))
            return 0;
        HCRYPTHASH hash = 0;
        // Goes in as the room offered and comes back as the digest length; anything but 20 is
        // treated as failure.
        DWORD size = 20;
        bool ok = CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) &&
                  CryptHashData(hash, input, static_cast<DWORD>(inputLength), 0) &&
                  CryptGetHashParam(hash, HP_HASHVAL, output, &size, 0) && size == 20;
        if (hash != 0)
            CryptDestroyHash(hash);
        return ok ? 20 : 0;
    }
    case OCSP_CRYPTO_SIGN:
        // Signing is not offered; ocsp_one takes a result of zero or less as failure and ends with
        // OCSP_E_REQUEST_SIGNATURE.
        return -1;
    case OCSP_CRYPTO_RANDOM: {
        // An outputLength of 256 gives 32 bytes, 20 gives 20, and 15 is refused because the two
        // presets below fill 16.
        int length = outputLength > 32 ? 32 : outputLength;
        if (output == nullptr || length < 16)
            return 0;
        // the preset bytes are extra seed for the provider's generator
        const std::uint64_t counter = GetTickCount64();
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        std::memcpy(output, &counter, 8);
        std::memcpy(output + 8, &now, 8);
        return CryptGenRandom(provider, static_cast<DWORD>(length), output) ? length : 0;
    }
    case OCSP_CRYPTO_VERIFY_SHA1:
        return verify(provider, CALG_SHA1, input, inputLength, output, outputLength, certificate, certificateLength);
    case OCSP_CRYPTO_VERIFY_SHA256:
        return verify(provider, CALG_SHA_256, input, inputLength, output, outputLength, certificate,
                      certificateLength);
    default:
        return 0;
    }
}
