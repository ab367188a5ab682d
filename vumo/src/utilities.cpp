/*
 * Gathers helpers for the card code: base64 and PEM conversion, certificate and signature checks
 * through OpenSSL, recognition of cards by their ATR, and small functions for text, time and
 * system errors. OpenSSL objects that must be freed are held in unique_ptr with a matching
 * deleter, so an early return releases what was made so far. Failures differ by function:
 * base64Decode and convertDerToPem throw VumoException, the two verify functions log and return
 * -1, and the extension lookup returns an empty text. Apart from the static buffer of
 * getLastErrorText, no state is kept between calls.
 */
#include "utilities.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base64.h"
#include "log.h"
#include "vumo_exception.h"
#include "win/errors.h"
#include "win/time.h"

namespace utilities {

namespace {

// This and the next deleters give unique_ptr the free function that belongs to each OpenSSL type;
// plain delete must not be used on these objects.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreFree {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct ObjectFree {
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Returns null when the bytes do not parse, so callers must test the result before using it.
std::unique_ptr<X509, X509Free> parseCertificate(const unsigned char* der, std::size_t count)
{
    // d2i_X509 moves the pointer it is given past the bytes it has read, hence the local copy.
    const unsigned char* p = der;
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(count)));
}

} // namespace

// Takes exact names only. For another name `nid` keeps its old value, so the result must be
// tested.
bool hashNameToNid(const std::string& name, int& nid)
{
    if (name == "SHA-1")
        nid = NID_sha1;
    else if (name == "SHA-256")
        nid = NID_sha256;
    else if (name == "SHA-384")
        nid = NID_sha384;
    else if (name == "SHA-512")
        nid = NID_sha512;
    else
        return false;
    return true;
}

// Compares the beginning of the name, so "SHA-256withRSA" also gives "sha256". Other names give
// "unknown", which is no OpenSSL digest and so makes verifySignature return -1.
std::string toDigestName(const std::string& name)
{
    static const std::pair<const char*, const char*> table[] = {
        {"SHA-1", "sha1"}, {"SHA-256", "sha256"}, {"SHA-384", "sha384"}, {"SHA-512", "sha512"}};
    for (const auto& [given, openssl] : table) {
        if (name.rfind(given, 0) == 0)
            return openssl;
    }
    return "unknown";
}

std::string base64Decode(const std::string& text)
{
    VUMO_LOG(trace) << "Conversion from base64 started";
    // Decoded data is never longer than its base64 text, so the text's size is room enough; the
    // string is cut to the real length afterwards.
    std::string out(text.size(), '\0');
    const int result = base64DecodeBuffer(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX)),
                                          reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    // A result of 0 counts as a failure too, so callers never get an empty string back.
    if (result < 1)
        throw VumoException("Unable to base64 decode string", -1);
    out.resize(static_cast<std::size_t>(result));
    VUMO_LOG(trace) << "Conversion from base64 completed";
    return out;
}

std::string base64Encode(const unsigned char* bytes, std::size_t count)
{
    VUMO_LOG(trace) << "Conversion to base64 started";
    // Three bytes become four characters. The 5 extra cover the rounding, the padding and a
    // terminator: 4 bytes need 8 characters and get 16 / 3 + 5 = 10.
    std::string out(4 * count / 3 + 5, '\0');
    const int result = base64EncodeBuffer(bytes, static_cast<int>(count), out.data(), static_cast<int>(out.size()));
    // A failed encoding gives an empty string, not an exception.
    out.resize(result > 0 ? static_cast<std::size_t>(result) : 0);
    VUMO_LOG(trace) << "Conversion to base64 completed";
    return out;
}

// Encodes like base64Encode but writes no trace lines, and running out of memory gives an empty
// string. An empty result can therefore mean empty input or a failure.
std::string base64EncodeSilent(const unsigned char* bytes, std::size_t count)
{
    try {
        std::string out(4 * count / 3 + 5, '\0');
        const int result = base64EncodeBuffer(bytes, static_cast<int>(count), out.data(), static_cast<int>(out.size()));
        out.resize(result > 0 ? static_cast<std::size_t>(result) : 0);
        return out;
    } catch (const std::bad_alloc&) {
        return "";
    }
}

// Swaps from both ends towards the middle, so an odd count leaves its middle byte in place: 01 02
// 03 becomes 03 02 01. A count of 0 does nothing.
void reverseBytes(unsigned char* buffer, std::size_t count)
{
    for (std::size_t i = 0; i < count / 2; ++i)
        std::swap(buffer[i], buffer[count - 1 - i]);
}

std::string convertDerToPem(const unsigned char* der, std::size_t count)
{
    // Builds the exception and leaves the throw to the caller, so that each exit stays visible.
    // ERR_get_error takes the oldest entry from OpenSSL's error queue for the log.
    auto fail = [](const char* step) -> VumoException {
        VUMO_LOG(fatal) << step << ERR_get_error();
        return VumoException(step, -114);
    };
    auto certificate = parseCertificate(der, count);
    if (!certificate)
        throw fail("d2i_X509() failed");
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1)
        throw fail("PEM_write_bio_X509() failed");
    // `memory` points into the BIO's own buffer, so the text must be copied before the BIO is
    // freed on return.
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio.get(), &memory);
    if (!memory || !memory->data || memory->length == 0)
        throw fail("BIO_get_mem_ptr() failed");
    return std::string(memory->data, memory->length);
}

// Gives the readable form OpenSSL prints for the first extension with this OID. An empty text
// stands for a missing extension and for a failed step alike; the log tells most of these apart.
std::string getCertificateExtensionText(const unsigned char* der, std::size_t count, const std::string& oid)
{
    auto certificate = parseCertificate(der, count);
    if (!certificate) {
        VUMO_LOG(error) << "d2i_X509 failed";
        return "";
    }
    // The 1 admits just the dotted number form, so a name such as "keyUsage" is refused.
    std::unique_ptr<ASN1_OBJECT, ObjectFree> object(OBJ_txt2obj(oid.c_str(), 1));
    if (!object) {
        VUMO_LOG(error) << "OBJ_txt2obj failed";
        return "";
    }
    // -1 starts the search at the first extension.
    const int index = X509_get_ext_by_OBJ(certificate.get(), object.get(), -1);
    if (index < 0) {
        VUMO_LOG(error) << "X509_get_ext_by_OBJ extension not found";
        return "";
    }
    // The extension still belongs to the certificate, so it gets no deleter and must not be used
    // after the certificate is freed.
    X509_EXTENSION* extension = X509_get_ext(certificate.get(), index);
    if (!extension) {
        VUMO_LOG(error) << "X509_get_ext failed";
        return "";
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // With flags 0 an extension that OpenSSL has no printer for counts as an error and is not
    // dumped as hex.
    if (!bio || X509V3_EXT_print(bio.get(), extension, 0, 0) != 1) {
        VUMO_LOG(error) << "X509V3_EXT_print failed";
        return "";
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || !data)
        return "";
    return std::string(data, static_cast<std::size_t>(length));
}

// Puts the CA certificate alone into a fresh store and lets OpenSSL build a chain to it. The
// result is 0 for a verified certificate and -1 for a failure of whatever kind.
int verifyCertificateWithCa(const unsigned char* der, std::size_t count, const unsigned char* caDer,
                            std::size_t caCount)
{
    auto ca = parseCertificate(caDer, caCount);
    if (!ca) {
        VUMO_LOG(error) << "d2i_X509 failed for CA certificate";
        return -1;
    }
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) {
        VUMO_LOG(error) << "X509_STORE_new failed";
        return -1;
    }
    // The store takes a reference of its own, so `ca` is still released by its unique_ptr.
    if (X509_STORE_add_cert(store.get(), ca.get()) != 1) {
        VUMO_LOG(error) << "X509_STORE_add_cert failed";
        return -1;
    }
    auto certificate = parseCertificate(der, count);
    if (!certificate) {
        VUMO_LOG(error) << "d2i_X509 failed for certificate";
        return -1;
    }
    // Declared after the store and the certificate it will refer to, so it is freed before them.
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
    if (!context) {
        VUMO_LOG(error) << "X509_STORE_CTX_new failed";
        return -1;
    }
    // 0 switches on no optional checks such as revocation lists; the default ones, like the
    // validity dates, still apply.
    X509_STORE_set_flags(store.get(), 0);
    // The null means that no intermediate certificates are offered: the chain has to come from the
    // certificate and the store.
    if (X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr) != 1) {
        VUMO_LOG(error) << "X509_STORE_CTX_init failed";
        return -1;
    }
    // 1 means verified, 0 a rejected certificate and a negative value an error, so the test must
    // be above 0 and not merely nonzero.
    if (X509_verify_cert(context.get()) > 0)
        return 0;
    VUMO_LOG(error) << "X509_verify_cert failed ["
                    << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())) << "]";
    return -1;
}

// Expects an RSA signature with its most significant byte first, as OpenSSL does; a signature from
// the provider must be reversed before, as signAuthenticationChallenge does. 0 means that it
// matches the data and the certificate's key.
int verifySignature(const unsigned char* signature, std::size_t signatureCount, const unsigned char* data,
                    std::size_t dataCount, const unsigned char* der, std::size_t derCount, const std::string& digest)
{
    auto certificate = parseCertificate(der, derCount);
    if (!certificate) {
        VUMO_LOG(error) << "d2i_X509 failed for certificate";
        return -1;
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(certificate.get()));
    if (!key) {
        VUMO_LOG(error) << "X509_get_pubkey failed";
        return -1;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context) {
        VUMO_LOG(error) << "EVP_MD_CTX_create failed";
        return -1;
    }
    // The lookup uses lower-case names, so "SHA256" and "sha256" lead to the same digest.
    std::string name = digest;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    if (!md) {
        VUMO_LOG(error) << "EVP_get_digestbyname failed for hash algorithm [" << name << "]";
        return -1;
    }
    if (EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
        VUMO_LOG(error) << "EVP_DigestInit_ex failed";
        return -1;
    }
    if (EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key.get()) != 1) {
        VUMO_LOG(error) << "EVP_DigestVerifyInit failed";
        return -1;
    }
    if (EVP_DigestVerifyUpdate(context.get(), data, dataCount) != 1) {
        VUMO_LOG(error) << "EVP_DigestVerifyUpdate failed";
        return -1;
    }
    // 0 stands for a signature that does not match and a negative value for another error; both
    // end as -1.
    if (EVP_DigestVerifyFinal(context.get(), signature, signatureCount) != 1) {
        VUMO_LOG(error) << "EVP_DigestVerifyFinal failed";
        return -1;
    }
    return 0;
}

// The length picks the pattern: 13 bytes are compared through a mask, 20 bytes in full, and
// another length is no match.
bool isEidAtr(const unsigned char* atr, std::size_t length)
{
    static const unsigned char rsa[13] = {0x3B, 0x98, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0xAD, 0x13, 0x10};
    // A 00 in the mask lets any byte pass, which works because the pattern also has 00 there. The
    // final F0 ignores the low half, so 10 to 1F match.
    static const unsigned char rsaMask[13] = {0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};
    static const unsigned char ecc[20] = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                                          0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};
    const unsigned char* reference = nullptr;
    const char* kind = nullptr;
    if (length == 13) {
        reference = rsa;
        kind = "eid RSA ATR element don't match (Utilities) [";
    } else if (length == 20) {
        reference = ecc;
        kind = "eid ECC ATR element don't match (Utilities) [";
    } else {
        VUMO_LOG(trace) << "eid ATR lengths don't match (Utilities) [" << length << "!=" << 13 << " or " << 20 << "]";
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        // The mask has 13 entries, so it may be read for the 13-byte pattern only.
        const unsigned char mask = length == 13 ? rsaMask[i] : 0xFF;
        if ((atr[i] & mask) != reference[i]) {
            VUMO_LOG(trace) << kind << i << ":" << static_cast<char>(atr[i]) << "]";
            return false;
        }
    }
    return true;
}

// The whole ATR must match. The length is tested before memcmp so that a shorter ATR is not read
// past its end. The numbers are a contract with CardSession::run, which refuses 4, answers 1 and 2
// at once and goes on with 3.
int getZorvakCardType(const unsigned char* atr, std::size_t length)
{
    static const unsigned char cardos[12] = {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C};
    static const unsigned char cardos68k[12] = {0x3B, 0xD2, 0x18, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x0D, 0x51};
    // The last byte is the ATR's check byte (TCK), the exclusive or of the bytes after 3B.
    static const unsigned char v53[19] = {0x3B, 0xDA, 0x18, 0x00, 0x81, 0x31, 0xFE, 0x58, 0xC9, 0x03,
                                          'Z',  'O',  'R',  'V',  'A',  'K',  '0',  '1',  0x04};
    if (length == 12 && std::memcmp(atr, cardos, 12) == 0)
        return 1;
    if (length == 12 && std::memcmp(atr, cardos68k, 12) == 0)
        return 2;
    if (length == 19 && std::memcmp(atr, v53, 19) == 0)
        return 3;
    return 4;
}

void getTickTime(TickTime& time)
{
    // The tick count is in milliseconds, so the quotient steps once per 1000 seconds: 12345678
    // gives 12 and 345678.
    const std::uint64_t ticks = win::GetTickCount64();
    time.quotient = ticks / 1'000'000;
    time.remainder = ticks % 1'000'000;
}

// The text lives in a static buffer that the next call overwrites, so a caller who needs it longer
// must copy it.
const char* getLastErrorText()
{
    static char buffer[1000];
    // Cleared first, so that a code without a message gives an empty text and not the one from the
    // call before.
    buffer[0] = '\0';
    // Read before FormatMessageA, which can set a new last error itself.
    const win::DWORD code = win::GetLastError();
    win::FormatMessageA(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0x0400,
                        buffer, sizeof buffer, nullptr);
    buffer[sizeof buffer - 1] = '\0';
    // System messages usually end in a line break; blanks keep the text on one log line.
    for (char& c : buffer) {
        if (c == '\0')
            break;
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return buffer;
}

std::string trimRight(const std::string& text, char c)
{
    // npos comes back for an empty text and for one made up of `c` alone, and both give an empty
    // result; with '\n', "ab\n\n" gives "ab".
    const auto end = text.find_last_not_of(c);
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string hex(std::uint64_t value)
{
    // Lower case without prefix or leading zeros: 255 gives "ff" and 0 gives "0". The longest
    // value has 16 digits and fits with its terminator.
    char text[20];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace utilities
