/*
 * Computes a digest through OpenSSL's EVP interface. The constructor picks the algorithm by name
 * and starts a context, hashData feeds it in as many pieces as the caller likes, and the first
 * getter closes it and keeps the result. From then on the object only hands out that stored digest
 * and takes no more data.
 */
#include "hash_calculator.h"

#include <openssl/evp.h>

#include "log.h"
#include "vumo_exception.h"

HashCalculator::HashCalculator(const std::string& name)
{
    VUMO_LOG(trace) << "P11 Initialize Hash Data";
    const EVP_MD* md = nullptr;
    if (name == "SHA-1") {
        m_kind = 1;
        md = EVP_sha1();
    } else if (name == "SHA-256") {
        m_kind = 2;
        md = EVP_sha256();
    } else if (name == "SHA-384") {
        m_kind = 3;
        md = EVP_sha384();
    } else if (name == "SHA-512") {
        m_kind = 4;
        md = EVP_sha512();
    } else {
        VUMO_LOG(fatal) << "CSP Unknown hash [" << name << "]";
        throw VumoException("CSP Unknown hash", -4);
    }
    m_context = EVP_MD_CTX_new();
    if (!m_context || EVP_DigestInit_ex(m_context, md, nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is released here;
        // freeing null is allowed.
        EVP_MD_CTX_free(m_context);
        m_context = nullptr;
        VUMO_LOG(fatal) << "Hash Initialisation failed [" << m_kind << "]";
        throw VumoException("Hash Initialisation failed", -4);
    }
}

HashCalculator::~HashCalculator()
{
    EVP_MD_CTX_free(m_context);
}

void HashCalculator::hashData(const unsigned char* data, std::size_t length)
{
    VUMO_LOG(trace) << "P11 Hash Data for [" << length << "]";
    if (m_finished || EVP_DigestUpdate(m_context, data, length) != 1) {
        VUMO_LOG(fatal) << "Hash data failed";
        throw VumoException("Hash data failed", -5);
    }
}

void HashCalculator::finish()
{
    // Both getters come through here, in either order; a context can be finalised only once.
    if (m_finished)
        return;
    VUMO_LOG(trace) << "P11 Create hash";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context, digest, &length) != 1) {
        VUMO_LOG(fatal) << "Create hash failed";
        throw VumoException("Create hash failed", -5);
    }
    m_digest.assign(digest, digest + length);
    m_finished = true;
}

const unsigned char* HashCalculator::getHash()
{
    finish();
    // Points into the object's own buffer, so it is valid only while the object lives.
    return m_digest.data();
}

std::size_t HashCalculator::getHashLength()
{
    finish();
    return m_digest.size();
}
