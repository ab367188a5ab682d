// One X.509 certificate: its DER bytes with their decoded form, and the facts the agent asks of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct x509_st X509;

class ZorvakCertificate {
public:
    ZorvakCertificate() = default;
    ZorvakCertificate(const ZorvakCertificate& other);
    ZorvakCertificate& operator=(const ZorvakCertificate& other);
    ~ZorvakCertificate();

    /// False only for an empty input; bytes that do not decode leave the wrapper empty (true).
    bool setRawData(const std::uint8_t* bytes, std::size_t length);
    void getRawData(const std::uint8_t** bytes, std::size_t* length) const;
    bool isEmpty() const { return m_empty; }

    /// Text outputs are appended to; every getter is false on an empty wrapper.
    bool getCertificateSerialNumber(std::string& out) const;
    bool getCertificateSerialNumberExtension(std::string& out) const;
    bool getIssuerName(std::string& out) const;
    bool getSubjectName(std::string& out) const;
    bool getCommonName(std::string& out) const;
    bool getZorvakExtensions(std::string& ownerAlgoParam, std::string& caUserid, std::string& subjectUserid) const;
    bool checkValidityPeriod(int days) const;
    int getPublicKeySize() const;
    /// The RSA modulus of the public key, most significant byte first; false for no RSA key.
    bool getPublicKeyModulus(std::vector<std::uint8_t>& modulus) const;
    bool checkPKHash(const std::vector<std::uint8_t>& expected) const;
    /// Whether this certificate names `ca` as its issuer and its signature verifies with the key of
    /// `ca`.
    bool isIssuedBy(const ZorvakCertificate& ca) const;

private:
    std::vector<std::uint8_t> m_der;
    bool m_empty = true;
    X509* m_cert = nullptr;
};

/// The bytes hashed by checkPKHash: an RSA public key in DER with two-byte lengths, k + 14 bytes for
/// a modulus of k bytes; empty when the key is no RSA key or its exponent needs more than 3 bytes.
std::vector<std::uint8_t> publicKeyHashInput(const std::vector<std::uint8_t>& modulus, int keyBytes,
                                             const std::vector<std::uint8_t>& exponent);
