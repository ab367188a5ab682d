/*
 * Takes card answers apart and undoes the card's RSA operation, so that tests can compare plain
 * values. The last two bytes of an answer are its status word and the rest is data; shorter
 * answers have neither.
 */
#include "apdu_helpers.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <span>

namespace testbed::test {

using card::Bytes;

std::string sw(const Bytes& r)
{
    return r.size() < 2 ? std::string("none") : card::toHex(std::span(r).last(2));
}

Bytes data(const Bytes& r)
{
    return r.size() < 2 ? Bytes{} : Bytes(r.begin(), r.end() - 2);
}

Bytes publicOp(const std::string& pem, const Bytes& in)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    BIGNUM* x = BN_bin2bn(in.data(), int(in.size()), nullptr);
    BIGNUM* y = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(y, x, e, n, ctx);
    // As long as the modulus, with zeros filled in on the left. A block that began with 00 so
    // comes back whole and can be compared byte for byte.
    Bytes out(std::size_t(BN_num_bytes(n)));
    BN_bn2binpad(y, out.data(), int(out.size()));
    BN_CTX_free(ctx);
    BN_free(x);
    BN_free(y);
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(key);
    return out;
}

} // namespace testbed::test
