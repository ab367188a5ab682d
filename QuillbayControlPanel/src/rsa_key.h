// A small RSA key class over OpenSSL: keys from PEM and DER, the compact modulus/exponent blob and
// the CryptoAPI public-key blob, digests and base64 through BIO chains, PKCS#1 v1.5 and
// ISO/IEC 9796-1 signatures. It carries no built-in key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct rsa_st RSA;
typedef struct evp_pkey_st EVP_PKEY;

namespace quillbay {

using Bytes = std::vector<unsigned char>;

class RsaKey {
public:
    RsaKey() = default;
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    static bool computeSHA1(const Bytes& data, Bytes& digest);
    static bool computeSHA256(const Bytes& data, Bytes& digest);
    static bool Base64Encode(const Bytes& data, std::string& text, std::string& error);
    static bool Base64Decode(const std::string& text, Bytes& data);

    /// The compact blob: 16-bit big-endian modulus length, modulus, 16-bit exponent length, exponent.
    static bool ToPublicKeyBlob(const RSA* key, Bytes& blob);
    /// Converts a compact blob of `length` bytes into a CryptoAPI public-key blob (at most 2048 bytes).
    static bool PublicKeyBlobToCapiBlob(const unsigned char* blob, std::size_t length, Bytes& output);
    static void DuplicateKey(const RSA* source, RSA*& target);
    /// Type-1 PKCS#1 v1.5 block over a SHA-256 digest with the DigestInfo prefix, `keyBytes` long.
    static bool BuildPkcs1Sha256Block(const Bytes& digest, std::size_t keyBytes, Bytes& block);
    /// ISO/IEC 9796-1 representative of `digest` for a key of `keyBits` bits (big-endian, keyBits / 8 bytes).
    static bool Iso9796Redundancy(const Bytes& digest, int keyBits, Bytes& representative);

    bool GetModulusAndPrivateExponent(Bytes& modulus, Bytes& exponent, std::string& error) const;
    bool GetKeyFingerprint(unsigned char fingerprint[16], std::string& error) const;
    bool LoadPrivateKeyFile(const std::string& path, std::string& error);
    bool LoadPrivateKeyPem(const std::string& pem, std::string& error);
    bool LoadPublicKeyFile(const std::string& path, std::string& error);
    bool SetPrivateKey(const RSA* key, std::string& error);

    bool sign9796(const Bytes& data, Bytes& signature, std::string& error) const;
    bool signPKCS1(const Bytes& data, Bytes& signature, std::string& error) const;
    /// 1 equal, 0 different, -1 when the RSA operation fails or no public key is there.
    int verify9796(const Bytes& signature, const Bytes& digest, std::string& error) const;
    int verifyPKCS1(const Bytes& signature, const Bytes& digest, std::string& error) const;

    bool hasPublicKey() const { return m_publicKeyPresent; }

private:
    const RSA* publicKey() const;
    void clear();

    RSA* m_rsaprivateKey = nullptr;
    EVP_PKEY* m_evpKey = nullptr;
    RSA* m_publicKey = nullptr;
    bool m_publicKeyPresent = false;
};

} // namespace quillbay
