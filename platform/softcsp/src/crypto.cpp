/*
 * Carries out hashing, block encryption and RSA through OpenSSL for the provider's entry points.
 * Contexts and session key bytes live in the HashObject and KeyObject passed in, so a call picks
 * up where the last one stopped: hashInit comes before hashUpdate, and hashValue closes the hash
 * to more data. cipherRun sets its context up on demand and reuses it until the direction changes
 * or resetCipher is called. RSA calls build an OpenSSL context of their own each time. Numbers in
 * key blobs are little-endian, while RSA input and output stay big-endian, so callers reverse
 * those.
 */
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "win/errors.h"

namespace win::softcsp {
namespace {

struct PkeyCtx {
    explicit PkeyCtx(EVP_PKEY* key) : ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)) {}
    ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
    EVP_PKEY_CTX* ctx;
};

// Holds a number that may be part of a private key, so the destructor clears the memory as well as
// freeing it. A bn still null is fine, as BN_clear_free ignores null.
struct Bignum {
    ~Bignum() { BN_clear_free(bn); }
    BIGNUM* bn = nullptr;
};

const EVP_MD* mdFor(ALG_ID alg)
{
    switch (alg) {
    case CALG_MD5:
        return EVP_md5();
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_SHA_256:
        return EVP_sha256();
    case CALG_SHA_384:
        return EVP_sha384();
    case CALG_SHA_512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// A mode other than CBC gives the ECB variant, so the mode has to be checked before it is stored,
// as CPSetKeyParam does.
const EVP_CIPHER* cipherFor(ALG_ID alg, DWORD mode)
{
    bool cbc = mode == CRYPT_MODE_CBC;
    switch (alg) {
    case CALG_AES_128:
        return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case CALG_AES_192:
        return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case CALG_AES_256:
        return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    case CALG_DES:
    case CALG_3DES_112:
    case CALG_3DES:
        // Single DES and two-key 3DES run as three-key EDE with repeated keys.
        return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    default:
        return nullptr;
    }
}

/// Little-endian bytes [offset, offset + size) of `body` as a number.
bool readLe(const BYTE* body, size_t total, size_t& offset, size_t size, Bignum& out)
{
    if (offset + size > total)
        return false;
    out.bn = BN_lebin2bn(body + offset, static_cast<int>(size), nullptr);
    offset += size;
    return out.bn != nullptr;
}

// Appends the named key number as exactly size little-endian bytes, zero-padded at the high end;
// 65537 in 4 bytes gives 01 00 01 00. BN_bn2lebinpad returns -1 when the number needs more room,
// which counts as failure; body has grown by then, and rsaToBlob wipes it.
bool writeLe(EVP_PKEY* pkey, const char* name, size_t size, Bytes& body)
{
    Bignum value;
    if (!EVP_PKEY_get_bn_param(pkey, name, &value.bn))
        return false;
    size_t at = body.size();
    body.resize(at + size);
    return BN_bn2lebinpad(value.bn, body.data() + at, static_cast<int>(size)) == static_cast<int>(size);
}

} // namespace

// clear() alone leaves the old bytes in memory, and a plain memset ahead of it could be optimised
// away, hence OPENSSL_cleanse first.
void wipe(Bytes& bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

void reverseBytes(BYTE* data, size_t size)
{
    std::reverse(data, data + size);
}

DWORD RsaKey::bits() const
{
    return static_cast<DWORD>(EVP_PKEY_get_bits(pkey));
}

HashObject::~HashObject()
{
    EVP_MD_CTX_free(md);
    EVP_MD_CTX_free(md2);
    wipe(value);
}

KeyObject::~KeyObject()
{
    EVP_CIPHER_CTX_free(cipher);
    wipe(secret);
    wipe(iv);
}

// Ends the running message. Direction -1 matches neither encrypt (1) nor decrypt (0), so the next
// cipherRun sets the context up again from secret and the stored iv. The context itself is kept
// for reuse.
void KeyObject::resetCipher()
{
    direction = -1;
    if (cipher)
        EVP_CIPHER_CTX_reset(cipher);
}

// ---- hashes ------------------------------------------------------------------------------------

DWORD hashLength(ALG_ID alg)
{
    switch (alg) {
    case CALG_MD5:
        return 16;
    case CALG_SHA1:
        return 20;
    case CALG_SSL3_SHAMD5:
        return 36;
    case CALG_SHA_256:
        return 32;
    case CALG_SHA_384:
        return 48;
    case CALG_SHA_512:
        return 64;
    default:
        return 0;
    }
}

// Expects a fresh HashObject, because md and md2 are overwritten without being freed. After an
// error the object may be half set up; its destructor releases what was made.
DWORD hashInit(HashObject& hash, ALG_ID alg)
{
    hash.alg = alg;
    const EVP_MD* first = alg == CALG_SSL3_SHAMD5 ? EVP_md5() : mdFor(alg);
    if (!first)
        return NTE_BAD_ALGID;
    hash.md = EVP_MD_CTX_new();
    if (!hash.md || !EVP_DigestInit_ex(hash.md, first, nullptr))
        return NTE_FAIL;
    // The pair runs as two contexts side by side, MD5 in md and SHA-1 in md2, for 16 + 20 = 36
    // bytes. A non-null md2 is what tells the later calls to feed, finish and copy both.
    if (alg == CALG_SSL3_SHAMD5) {
        hash.md2 = EVP_MD_CTX_new();
        if (!hash.md2 || !EVP_DigestInit_ex(hash.md2, EVP_sha1(), nullptr))
            return NTE_FAIL;
    }
    return ERROR_SUCCESS;
}

DWORD hashUpdate(HashObject& hash, const BYTE* data, size_t size)
{
    if (hash.finished)
        return NTE_BAD_HASH_STATE;
    if (size == 0)
        return ERROR_SUCCESS;
    if (!EVP_DigestUpdate(hash.md, data, size) || (hash.md2 && !EVP_DigestUpdate(hash.md2, data, size)))
        return NTE_FAIL;
    return ERROR_SUCCESS;
}

// An OpenSSL digest context can be finalised once, so the first call stores the result in
// hash.value and sets finished; later calls return the stored copy. A value put in by
// CPSetHashParam comes back the same way, without touching md.
DWORD hashValue(HashObject& hash, Bytes& value)
{
    if (!hash.finished) {
        BYTE out[EVP_MAX_MD_SIZE * 2];
        unsigned first = 0;
        unsigned second = 0;
        if (!EVP_DigestFinal_ex(hash.md, out, &first))
            return NTE_FAIL;
        if (hash.md2 && !EVP_DigestFinal_ex(hash.md2, out + first, &second))
            return NTE_FAIL;
        hash.value.assign(out, out + first + second);
        hash.finished = true;
    }
    value = hash.value;
    return ERROR_SUCCESS;
}

// Copies the state in mid-stream, so both hashes can take different data from here on. The target
// has to be fresh, since its contexts are overwritten.
DWORD hashCopy(const HashObject& from, HashObject& to)
{
    to.alg = from.alg;
    to.finished = from.finished;
    to.value = from.value;
    to.md = EVP_MD_CTX_new();
    if (!to.md || !EVP_MD_CTX_copy_ex(to.md, from.md))
        return NTE_FAIL;
    if (from.md2) {
        to.md2 = EVP_MD_CTX_new();
        if (!to.md2 || !EVP_MD_CTX_copy_ex(to.md2, from.md2))
            return NTE_FAIL;
    }
    return ERROR_SUCCESS;
}

Bytes digestInfoPrefix(ALG_ID alg)
{
    switch (alg) {
    case CALG_MD5:
        return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case CALG_SHA1:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case CALG_SHA_256:
        return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case CALG_SHA_384:
        return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case CALG_SHA_512:
        return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    default:
        return {};
    }
}

// ---- session keys --------------------------------------------------------------------------------

bool isSessionAlg(ALG_ID alg)
{
    // An algorithm added to sessionKeyBytes counts as a session algorithm at once, so blockBytes
    // and cipherFor need it too: CPEncrypt divides by the block length, which must not be 0.
    return sessionKeyBytes(alg) != 0;
}

DWORD sessionKeyBytes(ALG_ID alg)
{
    switch (alg) {
    case CALG_DES:
        return 8;
    case CALG_3DES_112:
        return 16;
    case CALG_3DES:
        return 24;
    case CALG_AES_128:
        return 16;
    case CALG_AES_192:
        return 24;
    case CALG_AES_256:
        return 32;
    default:
        return 0;
    }
}

DWORD blockBytes(ALG_ID alg)
{
    switch (alg) {
    case CALG_DES:
    case CALG_3DES_112:
    case CALG_3DES:
        return 8;
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256:
        return 16;
    default:
        return 0;
    }
}

bool sessionKeyBitsAllowed(ALG_ID alg, DWORD bits)
{
    // For DES, 64 counts the parity bits and 56 leaves them out; 3DES likewise takes 192 or 168,
    // and two-key 3DES 128 or 112.
    if (bits == 0 || bits == sessionKeyBytes(alg) * 8)
        return true;
    return (alg == CALG_DES && bits == 56) || (alg == CALG_3DES_112 && bits == 112) || (alg == CALG_3DES && bits == 168);
}

// The low bit of each DES key byte is replaced so that the byte has an odd number of ones: 0x06
// has two, so it becomes 0x07; 0x03 has one left after the low bit is dropped and becomes 0x02.
void setDesParity(ALG_ID alg, Bytes& key)
{
    if (alg != CALG_DES && alg != CALG_3DES_112 && alg != CALG_3DES)
        return;
    for (BYTE& b : key) {
        BYTE high = b & 0xFE;
        int ones = __builtin_popcount(high);
        b = static_cast<BYTE>(high | ((ones % 2 == 0) ? 1 : 0));
    }
}

DWORD cipherRun(KeyObject& key, bool encrypt, BYTE* data, size_t size)
{
    int wanted = encrypt ? 1 : 0;
    // A context already running in this direction goes on chaining from the previous call, which
    // is how data in several pieces encrypts as one message. Turning round or a reset starts again
    // from the stored iv.
    if (key.direction != wanted) {
        const EVP_CIPHER* cipher = cipherFor(key.alg, key.mode);
        if (!cipher)
            return NTE_BAD_ALGID;
        if (!key.cipher && !(key.cipher = EVP_CIPHER_CTX_new()))
            return NTE_NO_MEMORY;
        EVP_CIPHER_CTX_reset(key.cipher);
        Bytes material = key.secret;
        // EDE encrypts, decrypts and encrypts again. With K, K, K the first two steps cancel out
        // and leave single DES; two-key 3DES uses K1, K2, K1, so its first 8 bytes are repeated at
        // the end. Both come to the 24 bytes the cipher reads.
        if (key.alg == CALG_DES) {
            material.insert(material.end(), key.secret.begin(), key.secret.end());
            material.insert(material.end(), key.secret.begin(), key.secret.end());
        } else if (key.alg == CALG_3DES_112)
            material.insert(material.end(), key.secret.begin(), key.secret.begin() + 8);
        int ok = EVP_CipherInit_ex(key.cipher, cipher, nullptr, material.data(),
                                   key.mode == CRYPT_MODE_CBC ? key.iv.data() : nullptr, wanted);
        wipe(material);
        if (!ok)
            return NTE_FAIL;
        // Callers do the padding themselves. With OpenSSL's padding on, decryption would hold back
        // the last block and the out != chunk test below would fail.
        EVP_CIPHER_CTX_set_padding(key.cipher, 0);
        key.direction = wanted;
    }
    size_t done = 0;
    while (done < size) {
        // EVP_CipherUpdate takes an int length, so large buffers go in pieces of 2^30 bytes, a
        // multiple of both block sizes, 8 and 16.
        int chunk = static_cast<int>(std::min<size_t>(size - done, 1u << 30));
        int out = 0;
        if (!EVP_CipherUpdate(key.cipher, data + done, &out, data + done, chunk) || out != chunk)
            return NTE_FAIL;
        done += static_cast<size_t>(chunk);
    }
    return ERROR_SUCCESS;
}

// ---- RSA --------------------------------------------------------------------------------------

DWORD rsaGenerate(DWORD bits, std::shared_ptr<RsaKey>& out)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) > 0 &&
              EVP_PKEY_generate(ctx, &pkey) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return NTE_FAIL;
    }
    out = std::make_shared<RsaKey>(pkey);
    out->hasPrivate = true;
    return ERROR_SUCCESS;
}

DWORD rsaFromBlob(const BYTE* body, size_t size, bool isPrivate, std::shared_ptr<RsaKey>& out)
{
    if (size < sizeof(RSAPUBKEY))
        return NTE_BAD_DATA;
    RSAPUBKEY header;
    std::memcpy(&header, body, sizeof header);
    if (header.magic != (isPrivate ? RSA2_MAGIC : RSA1_MAGIC))
        return NTE_BAD_DATA;
    if (header.bitlen < 384 || header.bitlen > 16384 || header.bitlen % 8 != 0 || header.pubexp == 0)
        return NTE_BAD_DATA;
    size_t full = header.bitlen / 8;
    // Five of the private fields are half the modulus long, rounded up: 1024 bits give full 128
    // and half 64, 1032 bits give 129 and 65.
    size_t half = (header.bitlen + 15) / 16;
    size_t offset = sizeof header;
    Bignum n, e, p, q, dp, dq, qinv, d;
    e.bn = BN_new();
    if (!e.bn || !BN_set_word(e.bn, header.pubexp))
        return NTE_NO_MEMORY;
    if (!readLe(body, size, offset, full, n))
        return NTE_BAD_DATA;
    if (isPrivate && (!readLe(body, size, offset, half, p) || !readLe(body, size, offset, half, q) ||
                      !readLe(body, size, offset, half, dp) || !readLe(body, size, offset, half, dq) ||
                      !readLe(body, size, offset, half, qinv) || !readLe(body, size, offset, full, d)))
        return NTE_BAD_DATA;
    // A modulus with leading zero bits is refused, so the key's own bit count equals bitlen and
    // rsaToBlob later writes fields of the same size.
    if (BN_num_bits(n.bn) != static_cast<int>(header.bitlen))
        return NTE_BAD_DATA;

    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    bool built = bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.bn) &&
                 OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.bn);
    if (built && isPrivate)
        built = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.bn) &&
                OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.bn) &&
                OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.bn) &&
                OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.bn) &&
                OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.bn) &&
                OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.bn);
    // The builder refers to the numbers until this call copies them into params, so it can be
    // freed right after, but the Bignums have to live up to here.
    OSSL_PARAM* params = built ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    if (!params)
        return NTE_NO_MEMORY;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = ctx && EVP_PKEY_fromdata_init(ctx) > 0 &&
              EVP_PKEY_fromdata(ctx, &pkey, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) > 0;
    EVP_PKEY_CTX_free(ctx);
    // params holds its own copy of the private numbers, so it is erased before it is freed. The
    // array ends at an entry with a null key.
    for (OSSL_PARAM* p = params; p->key; ++p)
        OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(params);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return NTE_BAD_DATA;
    }
    out = std::make_shared<RsaKey>(pkey);
    out->hasPrivate = isPrivate;
    return ERROR_SUCCESS;
}

DWORD rsaToBlob(const RsaKey& key, bool isPrivate, Bytes& body)
{
    if (isPrivate && !key.hasPrivate)
        return NTE_BAD_KEY;
    DWORD bits = key.bits();
    Bignum e;
    if (!EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_E, &e.bn) || BN_num_bytes(e.bn) > 4)
        return NTE_BAD_KEY;
    RSAPUBKEY header{isPrivate ? RSA2_MAGIC : RSA1_MAGIC, bits, static_cast<DWORD>(BN_get_word(e.bn))};
    size_t full = (bits + 7) / 8;
    size_t half = (bits + 15) / 16;
    body.clear();
    body.reserve(sizeof header + 2 * full + 5 * half); // grows in place: no stray copies of the key
    body.assign(reinterpret_cast<const BYTE*>(&header), reinterpret_cast<const BYTE*>(&header) + sizeof header);
    bool ok = writeLe(key.pkey, OSSL_PKEY_PARAM_RSA_N, full, body);
    if (ok && isPrivate)
        ok = writeLe(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, half, body) &&
             writeLe(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, half, body) &&
             writeLe(key.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, half, body) &&
             writeLe(key.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, half, body) &&
             writeLe(key.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half, body) &&
             writeLe(key.pkey, OSSL_PKEY_PARAM_RSA_D, full, body);
    if (!ok) {
        wipe(body);
        return NTE_BAD_KEY;
    }
    return ERROR_SUCCESS;
}

// The first EVP_PKEY_encrypt has no output buffer and just reports the size; the second does the
// work. Its failure is reported as NTE_BAD_LEN, as with input too long for the padding.
DWORD rsaEncrypt(const RsaKey& key, bool oaep, const BYTE* data, size_t size, Bytes& out)
{
    PkeyCtx c(key.pkey);
    size_t length = 0;
    if (!c.ctx || EVP_PKEY_encrypt_init(c.ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(c.ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(c.ctx, nullptr, &length, data, size) <= 0)
        return NTE_FAIL;
    out.resize(length);
    if (EVP_PKEY_encrypt(c.ctx, out.data(), &length, data, size) <= 0)
        return NTE_BAD_LEN;
    out.resize(length);
    return ERROR_SUCCESS;
}

DWORD rsaDecrypt(const RsaKey& key, bool oaep, const BYTE* data, size_t size, Bytes& out)
{
    if (!key.hasPrivate)
        return NTE_BAD_KEY;
    PkeyCtx c(key.pkey);
    size_t length = 0;
    if (!c.ctx || EVP_PKEY_decrypt_init(c.ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(c.ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(c.ctx, nullptr, &length, data, size) <= 0)
        return NTE_FAIL;
    out.assign(length, 0);
    if (EVP_PKEY_decrypt(c.ctx, out.data(), &length, data, size) <= 0) {
        wipe(out);
        return NTE_BAD_DATA;
    }
    out.resize(length);
    return ERROR_SUCCESS;
}

// No digest is set on the context, so OpenSSL pads and signs input as it stands and adds no
// DigestInfo of its own.
DWORD rsaSignRaw(const RsaKey& key, const Bytes& input, Bytes& signature)
{
    if (!key.hasPrivate)
        return NTE_BAD_KEY;
    PkeyCtx c(key.pkey);
    size_t length = 0;
    if (!c.ctx || EVP_PKEY_sign_init(c.ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(c.ctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(c.ctx, nullptr, &length, input.data(), input.size()) <= 0)
        return NTE_FAIL;
    signature.resize(length);
    if (EVP_PKEY_sign(c.ctx, signature.data(), &length, input.data(), input.size()) <= 0)
        return NTE_BAD_LEN;
    signature.resize(length);
    return ERROR_SUCCESS;
}

DWORD rsaRecover(const RsaKey& key, const Bytes& signature, Bytes& input)
{
    PkeyCtx c(key.pkey);
    size_t length = 0;
    if (!c.ctx || EVP_PKEY_verify_recover_init(c.ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(c.ctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(c.ctx, nullptr, &length, signature.data(), signature.size()) <= 0)
        return NTE_BAD_SIGNATURE;
    input.resize(length);
    if (EVP_PKEY_verify_recover(c.ctx, input.data(), &length, signature.data(), signature.size()) <= 0)
        return NTE_BAD_SIGNATURE;
    input.resize(length);
    return ERROR_SUCCESS;
}

} // namespace win::softcsp
