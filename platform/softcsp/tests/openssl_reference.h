// OpenSSL on its own, as the reference the provider's results are checked against.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "win/wincrypt_base.h"

namespace reference {

using Bytes = std::vector<unsigned char>;

// The output starts at the largest size OpenSSL can produce and is then cut to the length reported
// for `md`, for example 32 bytes for SHA-256.
inline Bytes digest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr))
        throw std::runtime_error("EVP_Digest");
    out.resize(size);
    return out;
}

/// CBC or ECB with PKCS#7 padding.
inline Bytes cipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The extra 32 bytes leave room for padding, which adds up to one whole block when encrypting.
    Bytes out(data.size() + 32);
    int n1 = 0, n2 = 0;
    // An empty `iv` is passed as null, as ECB has none. The chain stops at the first failing step.
    // The final block goes behind the `n1` bytes already written: 70 bytes under AES give 64 from
    // the update and 16 from the final call, so 80 remain.
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) &&
              EVP_CipherUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())) &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    // The context is freed before the check, so the exception leaves nothing behind.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("cipher");
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// The caller owns the key and must release it with EVP_PKEY_free.
inline EVP_PKEY* generateRsa(unsigned bits)
{
    return EVP_RSA_gen(bits);
}

// Returns a number of the key in little-endian order, filled up with zeros at the high end to
// `size` bytes. `size` must be large enough for the whole number.
inline Bytes bnParam(EVP_PKEY* key, const char* name, size_t size)
{
    // Starting from null makes OpenSSL allocate the number, which is why it is freed below.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(size);
    BN_bn2lebinpad(bn, out.data(), static_cast<int>(size));
    BN_free(bn);
    return out;
}

/// PUBLICKEYBLOB of an OpenSSL RSA key (little-endian modulus).
inline Bytes publicKeyBlob(EVP_PKEY* key, win::ALG_ID alg)
{
    // The blob is an 8-byte header, a 12-byte RSAPUBKEY and the modulus, so a 2048-bit key gives 8
    // + 12 + 256 = 276 bytes. `bits` has to be a multiple of 8 for the division below.
    unsigned bits = static_cast<unsigned>(EVP_PKEY_get_bits(key));
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    win::BLOBHEADER header{win::PUBLICKEYBLOB, win::CUR_BLOB_VERSION, 0, alg};
    win::RSAPUBKEY rsa{win::RSA1_MAGIC, bits, static_cast<win::DWORD>(BN_get_word(e))};
    BN_free(e);
    Bytes blob(reinterpret_cast<unsigned char*>(&header), reinterpret_cast<unsigned char*>(&header) + sizeof header);
    blob.insert(blob.end(), reinterpret_cast<unsigned char*>(&rsa), reinterpret_cast<unsigned char*>(&rsa) + sizeof rsa);
    Bytes n = bnParam(key, OSSL_PKEY_PARAM_RSA_N, bits / 8);
    blob.insert(blob.end(), n.begin(), n.end());
    return blob;
}

/// The OpenSSL public key of a PUBLICKEYBLOB.
inline EVP_PKEY* fromPublicKeyBlob(const Bytes& blob)
{
    win::RSAPUBKEY rsa;
    // The key fields start after the 8-byte header and the modulus at 8 + 12 = 20. The header is
    // not looked at, so the caller must pass a complete public key blob.
    std::memcpy(&rsa, blob.data() + 8, sizeof rsa);
    BIGNUM* n = BN_lebin2bn(blob.data() + 20, static_cast<int>(rsa.bitlen / 8), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, rsa.pubexp);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps pointers to `n` and `e` until OSSL_PARAM_BLD_to_param runs, so neither may
    // be freed before that.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // Stays null if OpenSSL does not build the key, which callers can test for. Otherwise the
    // caller owns the result.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key;
}

/// Public-key encryption, big-endian result.
inline Bytes rsaEncrypt(EVP_PKEY* key, const Bytes& data, int padding)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t size = 0;
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    // With no output buffer the call reports the largest possible result, which sizes `out` for
    // the real encryption.
    EVP_PKEY_encrypt(ctx, nullptr, &size, data.data(), data.size());
    Bytes out(size);
    if (EVP_PKEY_encrypt(ctx, out.data(), &size, data.data(), data.size()) <= 0)
        throw std::runtime_error("encrypt");
    EVP_PKEY_CTX_free(ctx);
    out.resize(size);
    return out;
}

/// PKCS#1 v1.5 signature over `data` with the digest `md` (null: `data` is signed as it is),
/// big-endian.
inline Bytes rsaSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes input = data;
    // EVP_PKEY_sign does not hash its input, so the digest is computed first. Naming `md` makes
    // the padding include the identifier of the hash algorithm; without it the bytes are padded
    // bare.
    if (md) {
        EVP_PKEY_CTX_set_signature_md(ctx, md);
        input = digest(md, data);
    }
    size_t size = 0;
    EVP_PKEY_sign(ctx, nullptr, &size, input.data(), input.size());
    Bytes out(size);
    if (EVP_PKEY_sign(ctx, out.data(), &size, input.data(), input.size()) <= 0)
        throw std::runtime_error("sign");
    EVP_PKEY_CTX_free(ctx);
    out.resize(size);
    return out;
}

// Counterpart of rsaSign for a non-null `md`; the signature must be big-endian.
inline bool rsaVerify(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& signature)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, md);
    Bytes hash = digest(md, data);
    int rc = EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size());
    EVP_PKEY_CTX_free(ctx);
    // OpenSSL reports a mismatch as 0 or a negative number, so the result is compared with 1 and
    // not just tested for non-zero.
    return rc == 1;
}

// Takes a copy, so the caller's bytes keep their order. It converts between the big-endian results
// of OpenSSL and the little-endian ones of CryptoAPI, in either direction.
inline Bytes reversed(Bytes data)
{
    std::reverse(data.begin(), data.end());
    return data;
}

} // namespace reference
