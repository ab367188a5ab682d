// Applying our code signatures (see win/codesign.h) with OpenSSL's PKCS #7 functions.
#include "win/codesign.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "win/errors.h"
#include "win/time.h"

namespace win::codesign {

namespace {

using Bytes = std::vector<BYTE>;

struct Deleter {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Ptr = std::unique_ptr<T, Deleter>;

DWORD fail(std::string* error, DWORD code, const std::string& text)
{
    if (error) {
        *error = text;
        unsigned long e = ERR_get_error();
        if (e) {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            *error += ": ";
            *error += buf;
        }
    }
    ERR_clear_error();
    return code;
}

bool readFile(const std::filesystem::path& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeFile(const std::filesystem::path& path, const Bytes& content)
{
    // write beside and rename, so that a reader never sees half a file
    auto tmp = path;
    tmp += ".signing";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        if (!out)
            return false;
    }
    std::error_code ec;
    auto perms = std::filesystem::status(path, ec).permissions();
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    std::filesystem::permissions(path, perms, ec);
    return true;
}

bool isPem(const Bytes& b)
{
    static const char marker[] = "-----BEGIN";
    return std::search(b.begin(), b.end(), marker, marker + sizeof marker - 1) != b.end();
}

std::vector<Ptr<X509>> loadCertificates(const std::filesystem::path& path)
{
    std::vector<Ptr<X509>> out;
    Bytes bytes;
    if (!readFile(path, bytes) || bytes.empty())
        return out;
    if (isPem(bytes)) {
        Ptr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
            out.emplace_back(x);
        ERR_clear_error();
    } else {
        const unsigned char* p = bytes.data();
        if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size())))
            out.emplace_back(x);
    }
    return out;
}

Ptr<EVP_PKEY> loadKey(const std::filesystem::path& path)
{
    Bytes bytes;
    if (!readFile(path, bytes) || bytes.empty())
        return nullptr;
    Ptr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    EVP_PKEY* key = nullptr;
    if (isPem(bytes))
        key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    else
        key = d2i_PrivateKey_bio(bio.get(), nullptr);
    return Ptr<EVP_PKEY>(key);
}

void putU32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

Bytes assemble(const Bytes& content, const Bytes& signature)
{
    Bytes out = content;
    out.insert(out.end(), signature.begin(), signature.end());
    putU32(out, static_cast<std::uint32_t>(signature.size()));
    putU32(out, 1);
    out.insert(out.end(), kTrailerMagic, kTrailerMagic + 8);
    return out;
}

/// The countersignature of `si` as a signer information, if it has one.
Ptr<PKCS7_SIGNER_INFO> counterOf(PKCS7_SIGNER_INFO* si)
{
    ASN1_TYPE* at = PKCS7_get_attribute(si, NID_pkcs9_countersignature);
    if (!at || at->type != V_ASN1_SEQUENCE)
        return nullptr;
    const unsigned char* p = at->value.sequence->data;
    return Ptr<PKCS7_SIGNER_INFO>(d2i_PKCS7_SIGNER_INFO(nullptr, &p, at->value.sequence->length));
}

bool setCounter(PKCS7_SIGNER_INFO* si, PKCS7_SIGNER_INFO* counter)
{
    unsigned char* der = nullptr;
    int len = i2d_PKCS7_SIGNER_INFO(counter, &der);
    if (len <= 0)
        return false;
    ASN1_STRING* seq = ASN1_STRING_new();
    ASN1_STRING_set(seq, der, len);
    OPENSSL_free(der);
    // replaces an attribute of the same type
    return PKCS7_add_attribute(si, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, seq) == 1;
}

/// Adds the countersignature at the innermost level below `si`.
bool countersign(PKCS7_SIGNER_INFO* si, X509* cert, EVP_PKEY* key)
{
    if (auto inner = counterOf(si))
        return countersign(inner.get(), cert, key) && setCounter(si, inner.get());

    Ptr<PKCS7_SIGNER_INFO> cs(PKCS7_SIGNER_INFO_new());
    if (!cs || !PKCS7_SIGNER_INFO_set(cs.get(), cert, key, EVP_sha256()))
        return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    const ASN1_OCTET_STRING* signature = si->enc_digest;
    if (!EVP_Digest(signature->data, signature->length, md, &mdLen, EVP_sha256(), nullptr))
        return false;
    ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(digest, md, static_cast<int>(mdLen));
    if (!PKCS7_add_signed_attribute(cs.get(), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest))
        return false;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ASN1_TIME* when = ASN1_UTCTIME_set(nullptr, static_cast<time_t>(fileTimeToUnix(fileTimeToU64(now))));
    if (!when || !PKCS7_add_signed_attribute(cs.get(), NID_pkcs9_signingTime, V_ASN1_UTCTIME, when))
        return false;
    if (PKCS7_SIGNER_INFO_sign(cs.get()) <= 0)
        return false;
    return setCounter(si, cs.get());
}

} // namespace

bool splitSignedFile(const std::vector<BYTE>& file, std::size_t& contentLength, std::vector<BYTE>& signature)
{
    if (file.size() < kTrailerSize)
        return false;
    const BYTE* t = file.data() + file.size() - kTrailerSize;
    if (std::memcmp(t + 8, kTrailerMagic, 8) != 0)
        return false;
    std::uint32_t length = std::uint32_t(t[0]) | (std::uint32_t(t[1]) << 8) | (std::uint32_t(t[2]) << 16) |
                           (std::uint32_t(t[3]) << 24);
    std::uint32_t version = std::uint32_t(t[4]) | (std::uint32_t(t[5]) << 8);
    if (version != 1 || length == 0 || length > file.size() - kTrailerSize)
        return false;
    contentLength = file.size() - kTrailerSize - length;
    signature.assign(file.begin() + static_cast<std::ptrdiff_t>(contentLength), file.end() - kTrailerSize);
    return true;
}

DWORD signFile(const std::filesystem::path& file, const std::filesystem::path& keyPath,
               const std::filesystem::path& certificate, const std::vector<std::filesystem::path>& extraCertificates,
               std::string* error)
{
    Bytes bytes;
    if (!readFile(file, bytes))
        return fail(error, ERROR_FILE_NOT_FOUND, "cannot read " + file.string());
    std::size_t contentLength = bytes.size();
    Bytes old;
    if (splitSignedFile(bytes, contentLength, old))
        bytes.resize(contentLength);
    Ptr<EVP_PKEY> key = loadKey(keyPath);
    if (!key)
        return fail(error, static_cast<DWORD>(NTE_BAD_KEY), "cannot read the private key " + keyPath.string());
    auto certs = loadCertificates(certificate);
    if (certs.empty())
        return fail(error, CRYPT_E_NOT_FOUND, "cannot read the certificate " + certificate.string());
    if (X509_check_private_key(certs.front().get(), key.get()) != 1)
        return fail(error, static_cast<DWORD>(NTE_BAD_KEY), "the key does not belong to the certificate");
    Ptr<STACK_OF(X509)> extra(sk_X509_new_null());
    for (std::size_t i = 1; i < certs.size(); ++i)
        sk_X509_push(extra.get(), certs[i].release());
    for (const auto& p : extraCertificates) {
        auto more = loadCertificates(p);
        if (more.empty())
            return fail(error, CRYPT_E_NOT_FOUND, "cannot read the certificate " + p.string());
        for (auto& x : more)
            sk_X509_push(extra.get(), x.release());
    }
    Ptr<BIO> in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    Ptr<PKCS7> p7(PKCS7_sign(certs.front().get(), key.get(), extra.get(), in.get(),
                             PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOSMIMECAP));
    if (!p7)
        return fail(error, static_cast<DWORD>(NTE_FAIL), "signing failed");
    unsigned char* der = nullptr;
    int len = i2d_PKCS7(p7.get(), &der);
    if (len <= 0)
        return fail(error, static_cast<DWORD>(NTE_FAIL), "encoding the signature failed");
    Bytes signature(der, der + len);
    OPENSSL_free(der);
    if (!writeFile(file, assemble(bytes, signature)))
        return fail(error, ERROR_WRITE_FAULT, "cannot write " + file.string());
    return ERROR_SUCCESS;
}

DWORD countersignFile(const std::filesystem::path& file, const std::filesystem::path& keyPath,
                      const std::filesystem::path& certificate, std::string* error)
{
    Bytes bytes;
    if (!readFile(file, bytes))
        return fail(error, ERROR_FILE_NOT_FOUND, "cannot read " + file.string());
    std::size_t contentLength = 0;
    Bytes signature;
    if (!splitSignedFile(bytes, contentLength, signature))
        return fail(error, TRUST_E_NOSIGNATURE, file.string() + " is not signed");
    Ptr<EVP_PKEY> key = loadKey(keyPath);
    if (!key)
        return fail(error, static_cast<DWORD>(NTE_BAD_KEY), "cannot read the private key " + keyPath.string());
    auto certs = loadCertificates(certificate);
    if (certs.empty())
        return fail(error, CRYPT_E_NOT_FOUND, "cannot read the certificate " + certificate.string());
    if (X509_check_private_key(certs.front().get(), key.get()) != 1)
        return fail(error, static_cast<DWORD>(NTE_BAD_KEY), "the key does not belong to the certificate");
    const unsigned char* p = signature.data();
    Ptr<PKCS7> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(signature.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()))
        return fail(error, CRYPT_E_ASN1_ERROR, "the signature of " + file.string() + " cannot be read");
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) < 1)
        return fail(error, CRYPT_E_NO_SIGNER, "the signature has no signer");
    if (!countersign(sk_PKCS7_SIGNER_INFO_value(signers, 0), certs.front().get(), key.get()))
        return fail(error, static_cast<DWORD>(NTE_FAIL), "countersigning failed");
    for (auto& c : certs)
        PKCS7_add_certificate(p7.get(), c.get());
    unsigned char* der = nullptr;
    int len = i2d_PKCS7(p7.get(), &der);
    if (len <= 0)
        return fail(error, static_cast<DWORD>(NTE_FAIL), "encoding the signature failed");
    Bytes newSignature(der, der + len);
    OPENSSL_free(der);
    bytes.resize(contentLength);
    if (!writeFile(file, assemble(bytes, newSignature)))
        return fail(error, ERROR_WRITE_FAULT, "cannot write " + file.string());
    return ERROR_SUCCESS;
}

} // namespace win::codesign
