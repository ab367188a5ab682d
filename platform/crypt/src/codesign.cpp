// Applying our code signatures (see win/codesign.h) with OpenSSL's PKCS #7 functions.
#include "win/codesign.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "win/errors.h"
#include "win/file_read.h"
#include "win/time.h"

namespace win::codesign {

namespace {

using Bytes = std::vector<BYTE>;

// Lets one unique_ptr alias own several OpenSSL types, with the overload chosen by the pointer's
// type. The overload for a certificate stack also frees the certificates in it, so whatever is
// pushed onto such a stack must belong to the stack alone.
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

// Returns `code` unchanged so that a failing step can report and leave in one statement. `error`
// may be null; then just the code reaches the caller.
DWORD fail(std::string* error, DWORD code, const std::string& text)
{
    if (error) {
        *error = text;
        // Takes the oldest queued error, the one raised nearest to the cause, rather than the
        // follow-up errors behind it.
        unsigned long e = ERR_get_error();
        if (e) {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            *error += ": ";
            *error += buf;
        }
    }
    // OpenSSL's error queue belongs to the thread and outlives this call, so leftovers would
    // otherwise turn up in the message of a later, unrelated failure.
    ERR_clear_error();
    return code;
}

bool readFile(const std::filesystem::path& path, Bytes& out)
{
    return readWholeFile(path, out) == ERROR_SUCCESS;
}

// Stores the lowest byte first whatever the host's byte order, as getU32 expects: 0x00000102
// becomes 02 01 00 00.
void putU32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

std::uint32_t getU32(const BYTE* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

/// Reads a trailer (the last kTrailerSize bytes of a file of `fileSize` bytes).
bool parseTrailer(const BYTE* t, std::uint64_t fileSize, std::uint64_t& contentLength, std::uint32_t& length)
{
    // The trailer holds the signature length in bytes 0 to 3, the format version in 4 to 7 and the
    // magic in 8 to 15. The magic comes first in the tests because the end of an unsigned file is
    // arbitrary content, not a length.
    if (std::memcmp(t + 8, kTrailerMagic, 8) != 0)
        return false;
    length = getU32(t);
    // The subtraction would wrap around for a file shorter than a trailer, so both callers check
    // the size before calling. A wrong version or an impossible length makes the file count as
    // unsigned, just like a missing magic.
    if (getU32(t + 4) != kFormatVersion || length == 0 || length > kMaxSignatureSize ||
        length > fileSize - kTrailerSize)
        return false;
    // With a 16-byte trailer, a file of 1000 bytes and a signature of 200 leave 1000 - 16 - 200 =
    // 784 bytes of content.
    contentLength = fileSize - kTrailerSize - length;
    return true;
}

/// The signature and its trailer, as appended to the content.
Bytes signatureBlock(const Bytes& signature)
{
    // The order written here must stay the mirror image of what parseTrailer reads: signature,
    // length, version, magic.
    Bytes out = signature;
    putU32(out, static_cast<std::uint32_t>(signature.size()));
    putU32(out, kFormatVersion);
    out.insert(out.end(), kTrailerMagic, kTrailerMagic + 8);
    return out;
}

bool writeAll(int fd, const BYTE* data, std::size_t size)
{
    // write() may take fewer bytes than offered, so the loop advances by what was taken until
    // nothing is left.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, because retrying a write that makes no progress could loop
        // without end.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/// Writes the first `contentLength` bytes of `source` followed by the signature block to a new
/// file beside `path`, then puts it in place of `path`, so that a reader never sees half a file.
DWORD writeSignedFile(const std::filesystem::path& path, const ReadOnlyFile& source, std::uint64_t contentLength,
                      const Bytes& signature)
{
    // The temporary name differs just by its suffix, so both names lie in one directory and the
    // rename stays within it.
    auto tmp = path;
    tmp += ".signing";
    std::error_code ec;
    auto perms = std::filesystem::status(path, ec).permissions();
    // Mode 0600 keeps other users out of the file while it is being written; the permissions read
    // above are put back after the rename. O_TRUNC discards what an interrupted run may have left
    // under this name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return fileErrorOf(errno, tmp);
    bool written = true;
    // `source` still reads the old file here, which is why `path` must not be touched before the
    // copy is complete.
    DWORD rc = source.readRange(0, contentLength, [&](const BYTE* data, std::size_t size) {
        written = writeAll(fd, data, size);
        return written;
    });
    if (!rc) {
        Bytes block = signatureBlock(signature);
        written = writeAll(fd, block.data(), block.size());
    }
    // Some file systems report a failed write as late as close(), so its result has to count
    // before the old file is replaced.
    if (::close(fd) != 0)
        written = false;
    if (!rc && !written)
        rc = ERROR_WRITE_FAULT;
    if (!rc) {
        std::filesystem::rename(tmp, path, ec);
        if (ec)
            rc = ERROR_WRITE_FAULT;
    }
    if (rc) {
        std::filesystem::remove(tmp, ec);
        return rc;
    }
    std::filesystem::permissions(path, perms, ec);
    return ERROR_SUCCESS;
}

/// A read-only OpenSSL source over a range of an opened file (the signed content), read in
/// pieces. A read error ends the data early; `failed` then tells the caller.
struct RangeSource {
    const ReadOnlyFile* file = nullptr;
    // `next` moves up to `end`, which is exclusive; when they are equal the whole range has been
    // delivered.
    std::uint64_t next = 0;
    std::uint64_t end = 0;
    DWORD failed = 0;
};

// Read callback of the BIO. It returns 0 both at the end of the range and after a read error, so
// OpenSSL can't tell the two apart and the caller has to look at `failed`.
int rangeRead(BIO* bio, char* out, size_t size, size_t* done)
{
    auto* src = static_cast<RangeSource*>(BIO_get_data(bio));
    *done = 0;
    if (!src || src->failed || src->next >= src->end)
        return 0;
    // Keeps the read inside the content, so that an old signature behind it isn't hashed. With
    // `next` 8192, `end` 10000 and a buffer of 4096, it asks for 1808 bytes.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(size, src->end - src->next));
    if (DWORD e = src->file->readAt(src->next, out, want)) {
        src->failed = e;
        return 0;
    }
    src->next += want;
    *done = want;
    return 1;
}

// Answers the two control requests handled here: whether the data has ended, where a failed or
// missing source counts as ended, and a flush, which has nothing to do on a read-only source.
long rangeCtrl(BIO* bio, int cmd, long, void*)
{
    auto* src = static_cast<RangeSource*>(BIO_get_data(bio));
    switch (cmd) {
    case BIO_CTRL_EOF:
        return !src || src->failed || src->next >= src->end;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int rangeCreate(BIO* bio)
{
    // OpenSSL refuses to read from a BIO that isn't marked as initialised, and a method with its
    // own create callback must set the mark itself.
    BIO_set_init(bio, 1);
    return 1;
}

/// A BIO reading the range through `source` (freed by BIO_free; `source` outlives it).
BIO* newRangeBio(RangeSource& source)
{
    // The method table is built once, on the first call, and shared by later BIOs for the life of
    // the process. If building it fails, the null result is kept as well and later calls fail too.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signed file content");
        if (m) {
            BIO_meth_set_read_ex(m, rangeRead);
            BIO_meth_set_ctrl(m, rangeCtrl);
            BIO_meth_set_create(m, rangeCreate);
        }
        return m;
    }();
    if (!method)
        return nullptr;
    BIO* bio = BIO_new(method);
    if (bio)
        BIO_set_data(bio, &source);
    return bio;
}

bool isPem(const Bytes& b)
{
    // Looks through the whole buffer, since PEM files may carry text before the first block. The -
    // 1 leaves out the terminating zero of the literal.
    static const char marker[] = "-----BEGIN";
    return std::search(b.begin(), b.end(), marker, marker + sizeof marker - 1) != b.end();
}

// Returns the certificates in file order: as many as a PEM file holds, or one from a DER file. An
// empty result stands for failure, whether in reading or in decoding. Callers take the first one
// as the signer's, so the order matters.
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
        // The loop ends when no further PEM block can be read, which queues an error even after a
        // successful load; it must not show up in a later message.
        ERR_clear_error();
    } else {
        const unsigned char* p = bytes.data();
        if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size())))
            out.emplace_back(x);
    }
    return out;
}

// Accepts PEM or DER and returns null on failure. As no password callback is passed, OpenSSL's
// default one handles an encrypted PEM key, typically by asking on the terminal.
Ptr<EVP_PKEY> loadKey(const std::filesystem::path& path)
{
    Bytes bytes;
    if (!readFile(path, bytes) || bytes.empty())
        return nullptr;
    // The BIO reads straight from `bytes` without copying, so `bytes` is declared first and
    // destroyed last.
    Ptr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    EVP_PKEY* key = nullptr;
    if (isPem(bytes))
        key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    else
        key = d2i_PrivateKey_bio(bio.get(), nullptr);
    return Ptr<EVP_PKEY>(key);
}

/// The countersignature of `si` as a signer information, if it has one.
Ptr<PKCS7_SIGNER_INFO> counterOf(PKCS7_SIGNER_INFO* si)
{
    // The attribute still belongs to `si`, but the result is decoded into an object of its own.
    // Changes to that object reach `si` just through setCounter.
    ASN1_TYPE* at = PKCS7_get_attribute(si, NID_pkcs9_countersignature);
    if (!at || at->type != V_ASN1_SEQUENCE)
        return nullptr;
    const unsigned char* p = at->value.sequence->data;
    return Ptr<PKCS7_SIGNER_INFO>(d2i_PKCS7_SIGNER_INFO(nullptr, &p, at->value.sequence->length));
}

// Stores the encoded `counter` as an unsigned attribute of `si`. Unsigned attributes aren't
// covered by the signature of `si`, which therefore stays valid.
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
    // Changes are made on decoded copies, so each level has to be encoded again into the one above
    // it. With a signature S that carries countersignature A, a new B is put into A, then the
    // changed A replaces the old one in S.
    if (auto inner = counterOf(si))
        return countersign(inner.get(), cert, key) && setCounter(si, inner.get());

    Ptr<PKCS7_SIGNER_INFO> cs(PKCS7_SIGNER_INFO_new());
    if (!cs || !PKCS7_SIGNER_INFO_set(cs.get(), cert, key, EVP_sha256()))
        return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    // A countersignature covers the signature value of the level above, not the file content, so
    // the digest is taken over `enc_digest`.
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
    // Signing covers the signed attributes, so digest and time must both be in place before this
    // call.
    if (PKCS7_SIGNER_INFO_sign(cs.get()) <= 0)
        return false;
    return setCounter(si, cs.get());
}

} // namespace

// In-memory counterpart of readSignature. The outputs are left alone when it returns false.
bool splitSignedFile(const std::vector<BYTE>& file, std::size_t& contentLength, std::vector<BYTE>& signature)
{
    if (file.size() < kTrailerSize)
        return false;
    std::uint64_t content = 0;
    std::uint32_t length = 0;
    if (!parseTrailer(file.data() + file.size() - kTrailerSize, file.size(), content, length))
        return false;
    contentLength = static_cast<std::size_t>(content);
    signature.assign(file.begin() + static_cast<std::ptrdiff_t>(contentLength), file.end() - kTrailerSize);
    return true;
}

// Reads the trailer first and then just the signature, so the content needn't be loaded.
// `contentLength` is set once a valid trailer is found; `signature` is empty on failure.
DWORD readSignature(const ReadOnlyFile& file, std::uint64_t& contentLength, std::vector<BYTE>& signature)
{
    signature.clear();
    if (file.size() < kTrailerSize)
        return TRUST_E_NOSIGNATURE;
    BYTE trailer[kTrailerSize];
    if (DWORD e = file.readAt(file.size() - kTrailerSize, trailer, sizeof trailer))
        return e;
    std::uint32_t length = 0;
    if (!parseTrailer(trailer, file.size(), contentLength, length))
        return TRUST_E_NOSIGNATURE;
    try {
        // parseTrailer has already limited `length` to kMaxSignatureSize and to the file's own
        // size, so a damaged trailer can't ask for more.
        signature.resize(length);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (DWORD e = file.readAt(contentLength, signature.data(), signature.size())) {
        signature.clear();
        return e;
    }
    return ERROR_SUCCESS;
}

DWORD signFile(const std::filesystem::path& file, const std::filesystem::path& keyPath,
               const std::filesystem::path& certificate, const std::vector<std::filesystem::path>& extraCertificates,
               std::string* error)
{
    ReadOnlyFile source;
    if (DWORD e = source.open(file))
        return fail(error, e, "cannot read " + file.string());
    std::uint64_t contentLength = source.size();
    Bytes old;
    // Signing a signed file again replaces the old signature: its content length is kept, while
    // the old signature, with any countersignatures in it, is dropped. Without a signature the
    // whole file is content.
    DWORD found = readSignature(source, contentLength, old);
    if (found == TRUST_E_NOSIGNATURE)
        contentLength = source.size();
    else if (found)
        return fail(error, found, "cannot read " + file.string());
    Ptr<EVP_PKEY> key = loadKey(keyPath);
    if (!key)
        return fail(error, static_cast<DWORD>(NTE_BAD_KEY), "cannot read the private key " + keyPath.string());
    auto certs = loadCertificates(certificate);
    if (certs.empty())
        return fail(error, CRYPT_E_NOT_FOUND, "cannot read the certificate " + certificate.string());
    if (X509_check_private_key(certs.front().get(), key.get()) != 1)
        return fail(error, static_cast<DWORD>(NTE_BAD_KEY), "the key does not belong to the certificate");
    Ptr<STACK_OF(X509)> extra(sk_X509_new_null());
    // Further certificates in the signer's file are taken as its chain. release() hands ownership
    // to the stack, which frees them; the signer's own certificate stays in `certs`.
    for (std::size_t i = 1; i < certs.size(); ++i)
        sk_X509_push(extra.get(), certs[i].release());
    for (const auto& p : extraCertificates) {
        auto more = loadCertificates(p);
        if (more.empty())
            return fail(error, CRYPT_E_NOT_FOUND, "cannot read the certificate " + p.string());
        for (auto& x : more)
            sk_X509_push(extra.get(), x.release());
    }
    // The content stays outside the PKCS #7 data, is hashed byte for byte without line-end
    // conversion, and no S/MIME capabilities are added. PKCS7_PARTIAL puts off the hashing until
    // PKCS7_final, which gets the content from the range BIO.
    const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOSMIMECAP;
    Ptr<PKCS7> p7(PKCS7_sign(certs.front().get(), key.get(), extra.get(), nullptr, flags | PKCS7_PARTIAL));
    if (!p7)
        return fail(error, static_cast<DWORD>(NTE_FAIL), "signing failed");
    // the content is hashed as it is read, piece by piece
    RangeSource range{&source, 0, contentLength, 0};
    Ptr<BIO> in(newRangeBio(range));
    if (!in)
        return fail(error, static_cast<DWORD>(NTE_FAIL), "signing failed");
    const bool final = PKCS7_final(p7.get(), in.get(), flags) == 1;
    // Must be tested before `final`: a read error looks like the end of the data, so PKCS7_final
    // may succeed over a part of the content.
    if (range.failed)
        return fail(error, range.failed, "cannot read " + file.string());
    // Confirms that the hash covers the content to its last byte.
    if (!final || range.next != contentLength)
        return fail(error, static_cast<DWORD>(NTE_FAIL), "signing failed");
    unsigned char* der = nullptr;
    int len = i2d_PKCS7(p7.get(), &der);
    if (len <= 0)
        return fail(error, static_cast<DWORD>(NTE_FAIL), "encoding the signature failed");
    Bytes signature(der, der + len);
    OPENSSL_free(der);
    if (DWORD e = writeSignedFile(file, source, contentLength, signature))
        return fail(error, e, "cannot write " + file.string());
    return ERROR_SUCCESS;
}

DWORD countersignFile(const std::filesystem::path& file, const std::filesystem::path& keyPath,
                      const std::filesystem::path& certificate, std::string* error)
{
    ReadOnlyFile source;
    if (DWORD e = source.open(file))
        return fail(error, e, "cannot read " + file.string());
    std::uint64_t contentLength = 0;
    Bytes signature;
    if (DWORD e = readSignature(source, contentLength, signature))
        return fail(error, e, e == TRUST_E_NOSIGNATURE ? file.string() + " is not signed" : "cannot read " + file.string());
    Ptr<EVP_PKEY> key = loadKey(keyPath);
    if (!key)
        return fail(error, static_cast<DWORD>(NTE_BAD_KEY), "cannot read the private key " + keyPath.string());
    auto certs = loadCertificates(certificate);
    if (certs.empty())
        return fail(error, CRYPT_E_NOT_FOUND, "cannot read the certificate " + certificate.string());
    if (X509_check_private_key(certs.front().get(), key.get()) != 1)
        return fail(error, static_cast<DWORD>(NTE_BAD_KEY), "the key does not belong to the certificate");
    // d2i_PKCS7 advances the pointer it is given, hence a separate `p` instead of the vector's
    // own.
    const unsigned char* p = signature.data();
    Ptr<PKCS7> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(signature.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()))
        return fail(error, CRYPT_E_ASN1_ERROR, "the signature of " + file.string() + " cannot be read");
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) < 1)
        return fail(error, CRYPT_E_NO_SIGNER, "the signature has no signer");
    // Just the first signer is countersigned. The signer belongs to `p7` and is changed in place,
    // so encoding `p7` below picks up the new attribute.
    if (!countersign(sk_PKCS7_SIGNER_INFO_value(signers, 0), certs.front().get(), key.get()))
        return fail(error, static_cast<DWORD>(NTE_FAIL), "countersigning failed");
    // `p7` takes its own reference to a certificate it adds, so `certs` still frees its own as
    // usual.
    for (auto& c : certs)
        PKCS7_add_certificate(p7.get(), c.get());
    unsigned char* der = nullptr;
    int len = i2d_PKCS7(p7.get(), &der);
    if (len <= 0)
        return fail(error, static_cast<DWORD>(NTE_FAIL), "encoding the signature failed");
    Bytes newSignature(der, der + len);
    OPENSSL_free(der);
    // The content is copied unchanged; the block with the signature and trailer behind it is what
    // gets replaced.
    if (DWORD e = writeSignedFile(file, source, contentLength, newSignature))
        return fail(error, e, "cannot write " + file.string());
    return ERROR_SUCCESS;
}

} // namespace win::codesign
