// The two CA certificates of the service's environment, the CA key-hash check, and the byte
// utilities of this area.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct x509_st X509;

class ZorvakCertificate {
public:
    ZorvakCertificate();
    ~ZorvakCertificate();
    ZorvakCertificate(const ZorvakCertificate&) = delete;
    ZorvakCertificate& operator=(const ZorvakCertificate&) = delete;

    /// Keeps the bytes and decodes them as a DER certificate; false (and empty) when they do
    /// not decode or `count` is 0.
    bool setDer(const unsigned char* bytes, std::size_t count);
    bool getDer(std::vector<unsigned char>& bytes, std::size_t& count) const;
    bool isEmpty() const { return m_empty; }
    X509* x509() const { return m_x509; }
    /// True when `expected` is the SHA-1 of the certificate's RSA key written as
    /// 30 82 L1 02 82 L2 00 modulus 02 03 exponent (the form the card keeps).
    bool checkPKHash(const std::vector<unsigned char>& expected) const;

private:
    std::vector<unsigned char> m_der;
    X509* m_x509 = nullptr;
    bool m_empty = true;
};

bool decodeBase64String(const std::string& text, std::vector<unsigned char>& out);
void sha1OfBytes(const std::vector<unsigned char>& in, std::vector<unsigned char>& out);

namespace zorvak {

class GetCertConfigurator {
public:
    static GetCertConfigurator& instance();
    virtual ~GetCertConfigurator();

    bool getSystem(QString& system);
    bool getLogLevel(int* level);
    /// "ca.cer" (prod) or "ca_<env>.cer" in the certificate folder.
    bool getCACertificate(ZorvakCertificate& certificate);
    /// "ca2.cer" (prod) or "ca2_<env>.cer": the CA whose key hash the cards carry.
    bool getCACertificate4K(ZorvakCertificate& certificate);

    /// The path a loader opens, for the environment and folder given.
    static QString caFilePath(const QString& folder, const QString& environment, bool fourK);

private:
    GetCertConfigurator();
    bool load(ZorvakCertificate& certificate, bool fourK);

    std::recursive_mutex m_lock;
    QString m_environment;
    int m_logLevel = 0;
    QString m_certificateFolder;
    bool m_initialised = false;
};

} // namespace zorvak
