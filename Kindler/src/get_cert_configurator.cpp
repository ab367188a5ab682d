/*
 * Loads the CA certificates of the configured environment from disk and compares a certificate's
 * RSA key with a SHA-1 hash kept elsewhere. GetCertConfigurator reads its settings once, in its
 * constructor; load then builds a path with caFilePath, reads the file and hands the bytes to
 * ZorvakCertificate::setDer, which keeps both the raw bytes and the decoded X509. checkPKHash
 * rebuilds the key's encoding by hand and hashes it with sha1OfBytes. The configurator's members
 * are read under m_lock, while a ZorvakCertificate has no lock of its own and belongs to its
 * caller.
 */
#include "get_cert_configurator.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "config_unified.h"
#include "log.h"
#include "win/machine.h"

ZorvakCertificate::ZorvakCertificate() = default;

ZorvakCertificate::~ZorvakCertificate()
{
    X509_free(m_x509);
}

// The old X509 is released and m_empty set before decoding, so a failed decode leaves a null
// pointer and an empty certificate. m_der then still holds the rejected bytes, but getDer refuses
// them because it looks at m_empty.
bool ZorvakCertificate::setDer(const unsigned char* bytes, std::size_t count)
{
    if (count == 0 || !bytes) {
        return false;
    }
    m_der.assign(bytes, bytes + count);
    X509_free(m_x509);
    m_x509 = nullptr;
    m_empty = true;
    // d2i_X509 moves the pointer it is given past what it has parsed, so it gets a copy and not
    // the vector's own pointer.
    const unsigned char* p = m_der.data();
    m_x509 = d2i_X509(nullptr, &p, static_cast<long>(m_der.size()));
    if (!m_x509) {
        return false;
    }
    m_empty = false;
    return true;
}

bool ZorvakCertificate::getDer(std::vector<unsigned char>& bytes, std::size_t& count) const
{
    if (m_empty) {
        return false;
    }
    bytes = m_der;
    count = m_der.size();
    return true;
}

// The encoding is put together byte by byte because the hash covers this exact layout, and one
// different length or padding byte would change it. The expected value must have the digest's full
// length as well as the same bytes.
bool ZorvakCertificate::checkPKHash(const std::vector<unsigned char>& expected) const
{
    if (m_empty) {
        return false;
    }
    // This key is borrowed from m_x509 and must not be freed, whereas n and e are allocated for
    // the caller and are released on both paths; BN_free accepts null when just one was fetched.
    EVP_PKEY* key = X509_get0_pubkey(m_x509);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA || !EVP_PKEY_get_bn_param(key, "n", &n) ||
        !EVP_PKEY_get_bn_param(key, "e", &e)) {
        BN_free(n);
        BN_free(e);
        log_write(2, LOG_CODE_KEY_HASH, "checkPKHash mismatch.");
        return false;
    }
    int k = BN_num_bytes(n);
    log_write(2, LOG_CODE_INFO, "ZorvakCertificate::checkPKHash. mod_len=%d", k);
    // The lengths follow from the modulus size k. The inner integer has k + 1 bytes because of the
    // leading 00, which keeps a modulus with its top bit set positive. The outer length adds that
    // integer's 4 header bytes and 5 bytes for the exponent. For k = 256, l2 is 257 (01 01) and l1
    // is 266 (01 0A), so the array starts 30 82 01 0A 02 82 01 01 00.
    unsigned l1 = static_cast<unsigned>(k) + 10;
    unsigned l2 = static_cast<unsigned>(k) + 1;
    std::vector<unsigned char> encoded = {0x30, 0x82, static_cast<unsigned char>(l1 >> 8),
                                          static_cast<unsigned char>(l1), 0x02, 0x82,
                                          static_cast<unsigned char>(l2 >> 8), static_cast<unsigned char>(l2), 0x00};
    std::size_t at = encoded.size();
    encoded.resize(at + static_cast<std::size_t>(k));
    BN_bn2binpad(n, encoded.data() + at, k);
    encoded.push_back(0x02);
    encoded.push_back(0x03);
    unsigned char exponent[3];
    // Padding to a fixed width matches the length byte 03 written above: 65537 becomes 01 00 01.
    BN_bn2binpad(e, exponent, 3); // the common three-byte exponent
    encoded.insert(encoded.end(), exponent, exponent + 3);
    BN_free(n);
    BN_free(e);

    std::vector<unsigned char> hash;
    sha1OfBytes(encoded, hash);
    if (expected.size() == hash.size() && std::equal(hash.begin(), hash.end(), expected.begin())) {
        return true;
    }
    log_write(2, LOG_CODE_KEY_HASH, "checkPKHash mismatch.");
    return false;
}

// Decodes through a base64 filter placed on a read-only memory BIO. Empty text succeeds with an
// empty result, and out is assigned only on success.
bool decodeBase64String(const std::string& text, std::vector<unsigned char>& out)
{
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return false;
    }
    // Without this flag the filter expects line breaks in the text; with it the whole text is
    // taken as one line.
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    if (BIO_flush(chain) != 1) {
        BIO_free_all(chain);
        return false;
    }
    // Decoded data is never longer than its text ("QUJD" gives the 3 bytes "ABC"), so the text's
    // size is enough room.
    std::vector<unsigned char> buffer(text.size() + 1);
    int n = text.empty() ? 0 : BIO_read(chain, buffer.data(), static_cast<int>(text.size()));
    BIO_free_all(chain);
    if (n < 0) {
        return false;
    }
    out.assign(buffer.begin(), buffer.begin() + n);
    return true;
}

// Bytes written to the chain pass through the digest filter and are dropped by the null sink.
// BIO_gets on the filter then finishes the digest and returns its length, 20 for SHA-1. Empty
// input skips the write and gives the digest of no bytes.
void sha1OfBytes(const std::vector<unsigned char>& in, std::vector<unsigned char>& out)
{
    BIO* md = BIO_new(BIO_f_md());
    BIO* sink = BIO_new(BIO_s_null());
    BIO_set_md(md, EVP_sha1());
    BIO* chain = BIO_push(md, sink);
    if (!in.empty()) {
        BIO_write(chain, in.data(), static_cast<int>(in.size()));
    }
    unsigned char digest[64];
    int n = BIO_gets(md, reinterpret_cast<char*>(digest), sizeof digest);
    BIO_free_all(chain);
    out.assign(digest, digest + (n > 0 ? n : 0));
}

namespace zorvak {

// The object is created on first use and never deleted, so references stay valid until the process
// ends. The creation mutex is held during construction and is not recursive: nothing the
// constructor calls may come back here.
GetCertConfigurator& GetCertConfigurator::instance()
{
    static std::mutex creation;
    static GetCertConfigurator* one = nullptr;
    std::lock_guard<std::mutex> guard(creation);
    if (!one) {
        one = new GetCertConfigurator();
    }
    return *one;
}

GetCertConfigurator::GetCertConfigurator()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ConfigUnified& config = ConfigUnified::instance();
    config.tryGetString("System", m_environment);
    config.tryGetInt("LogLevel", m_logLevel);
    config.tryGetString("GetCertificate/CertDir", m_certificateFolder);
    m_initialised = true;
}

GetCertConfigurator::~GetCertConfigurator() = default;

bool GetCertConfigurator::getSystem(QString& system)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_initialised) {
        return false;
    }
    system = m_environment;
    return true;
}

bool GetCertConfigurator::getLogLevel(int* level)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_initialised || !level) {
        return false;
    }
    *level = m_logLevel;
    return true;
}

// "prod" is matched in any case and gets no suffix; another name goes into the file name as it is
// spelled. With a converted folder "/a/certs", "test" and fourK give "/a/certs/ca2_test.cer". An
// empty folder gives a bare, relative file name.
QString GetCertConfigurator::caFilePath(const QString& folder, const QString& environment, bool fourK)
{
    // CommonRoot holds the installation's folder as the installer writes it, a Windows path.
    QString path = QString::fromStdString(win::hostPath(folder.toStdString()).string());
    if (!path.isEmpty() && !path.endsWith('/')) {
        path += '/';
    }
    QString base = fourK ? "ca2" : "ca";
    if (environment.toLower() == "prod") {
        return path + base + ".cer";
    }
    return path + base + "_" + environment + ".cer";
}

// True means that the file was opened and gave some bytes; whether they decoded shows in the
// certificate's isEmpty(). One read takes at most 4096 bytes.
bool GetCertConfigurator::load(ZorvakCertificate& certificate, bool fourK)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_initialised) {
        return false;
    }
    QByteArray path = caFilePath(m_certificateFolder, m_environment, fourK).toLocal8Bit();
    BIO* file = BIO_new_file(path.constData(), "rb");
    if (!file) {
        log_write(1, LOG_CODE_HTTPS, fourK ? "Can not open the 4k CA file %s\n" : "Can not open CA file %s\n",
                  path.constData());
        return false;
    }
    unsigned char buffer[4096];
    int n = BIO_read(file, buffer, sizeof buffer);
    BIO_free(file);
    if (n <= 0) {
        log_write(1, LOG_CODE_HTTPS, fourK ? "Can not read  4k CA file %s\n" : "Can not read  CA file %s\n",
                  path.constData());
        return false;
    }
    certificate.setDer(buffer, static_cast<std::size_t>(n));
    return true;
}

bool GetCertConfigurator::getCACertificate(ZorvakCertificate& certificate)
{
    return load(certificate, false);
}

bool GetCertConfigurator::getCACertificate4K(ZorvakCertificate& certificate)
{
    return load(certificate, true);
}

} // namespace zorvak
