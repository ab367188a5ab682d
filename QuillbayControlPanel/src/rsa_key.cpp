// The RSA key class keeps the RSA object interface of OpenSSL: its callers hand it RSA keys.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "rsa_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>

namespace quillbay {
namespace {

// Frees a whole chain starting at the given BIO, so a BioPtr must hold the head and nothing else
// may free the BIOs behind it.
struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
// BN_clear_free overwrites the number before releasing it, so signature intermediates do not stay
// in freed memory.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Takes the oldest entry of the OpenSSL error queue and drops the others, so that a later failure
// does not report a leftover. An empty queue gives an empty text.
std::string opensslError()
{
    unsigned long code = ERR_get_error();
    if (code == 0)
        return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Writes the data through a digest BIO into a sink that discards it; reading from the digest BIO
// then finishes the hash and returns it. The caller's digest changes only on success.
bool digestThroughBio(const EVP_MD* md, const Bytes& data, Bytes& digest)
{
    BIO* mdBio = BIO_new(BIO_f_md());
    BIO* sink = BIO_new(BIO_s_null());
    if (!mdBio || !sink) {
        // Before BIO_push links them, each BIO has to be freed separately; afterwards chain owns
        // both.
        BIO_free(mdBio);
        BIO_free(sink);
        return false;
    }
    BioPtr chain(BIO_push(mdBio, sink));
    if (BIO_set_md(mdBio, md) <= 0)
        return false;
    // Writing zero bytes returns 0, which would count as a failure here; skipping the write gives
    // empty data its regular hash.
    if (!data.empty() && BIO_write(chain.get(), data.data(), static_cast<int>(data.size())) <= 0)
        return false;
    char buffer[64];
    int got = BIO_gets(mdBio, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    digest.assign(buffer, buffer + got);
    return true;
}

// Pads with zeros on the left to exactly size bytes: 65537 with size 4 gives 00 01 00 01. A number
// that needs more bytes gives an empty result.
Bytes bigEndian(const BIGNUM* n, int size)
{
    Bytes out(static_cast<std::size_t>(size));
    if (BN_bn2binpad(n, out.data(), size) < 0)
        return {};
    return out;
}

/// The file opened "rb" behind a BIO; none with `openFailure` or the allocation text in `error`.
BioPtr openFileBio(const std::string& path, const std::string& openFailure, std::string& error)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = openFailure;
        return nullptr;
    }
    // BIO_CLOSE makes the BIO close the file when it is freed; only if no BIO was created must the
    // file be closed by hand.
    BioPtr bio(BIO_new_fp(file, BIO_CLOSE));
    if (!bio) {
        std::fclose(file);
        error = "BIO allocation issue.";
    }
    return bio;
}

constexpr unsigned char kNibblePermutation[16] = {14, 3, 5, 8, 9, 4, 2, 15, 0, 13, 11, 6, 7, 10, 12, 1};
constexpr unsigned char kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

} // namespace

RsaKey::~RsaKey() { clear(); }

void RsaKey::clear()
{
    // The free functions accept null, so this also works without any key loaded. The RSA inside
    // m_evpKey is a separate copy, so nothing is freed twice.
    RSA_free(m_rsaprivateKey);
    EVP_PKEY_free(m_evpKey);
    RSA_free(m_publicKey);
    m_rsaprivateKey = nullptr;
    m_evpKey = nullptr;
    m_publicKey = nullptr;
    m_publicKeyPresent = false;
}

// A loaded public key takes precedence over the public half of the private key. With both loaded,
// verification and fingerprint therefore use the former while signing uses the latter. Null means
// neither is there.
const RSA* RsaKey::publicKey() const { return m_publicKey ? m_publicKey : m_rsaprivateKey; }

bool RsaKey::computeSHA1(const Bytes& data, Bytes& digest) { return digestThroughBio(EVP_sha1(), data, digest); }
bool RsaKey::computeSHA256(const Bytes& data, Bytes& digest) { return digestThroughBio(EVP_sha256(), data, digest); }

// Encodes through a base64 BIO on top of a memory BIO. The characters are appended to text, so a
// caller wanting only this result passes an empty string.
bool RsaKey::Base64Encode(const Bytes& data, std::string& text, std::string& error)
{
    if (data.empty()) {
        error = "no data for base64 convertion";
        return false;
    }
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        error = "base64 convertion failed";
        return false;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BioPtr chain(BIO_push(b64, mem));
    // Base64 works in groups of 3 bytes: of 4 bytes the last one waits inside the filter until
    // BIO_flush writes it with its "==" padding. Without the flush the end of the text would be
    // missing.
    if (BIO_write(chain.get(), data.data(), static_cast<int>(data.size())) <= 0 || BIO_flush(chain.get()) <= 0) {
        error = "base64 convertion failed";
        return false;
    }
    char* buffer = nullptr;
    // buffer points into memory owned by mem, so it must be copied before chain is released.
    long length = BIO_get_mem_data(mem, &buffer);
    if (!buffer || length <= 0) {
        error = "base64 convertion failed";
        return false;
    }
    for (long i = 0; i < length; ++i)
        if (!std::isspace(static_cast<unsigned char>(buffer[i])))
            text += buffer[i];
    return true;
}

bool RsaKey::Base64Decode(const std::string& text, Bytes& data)
{
    BIO* b64 = BIO_new(BIO_f_base64());
    // This BIO reads straight from text without copying it, so text has to stay unchanged until
    // the read is done.
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return false;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BioPtr chain(BIO_push(b64, mem));
    // Four characters decode to at most 3 bytes, so this is an upper bound, with 3 spare bytes for
    // the rounding: 8 characters reserve 9 bytes. The real count comes from BIO_read.
    Bytes out(text.size() * 3 / 4 + 3);
    int got = BIO_read(chain.get(), out.data(), static_cast<int>(out.size()));
    // Empty input and input that yields no bytes both end here, with data left as it was.
    if (got <= 0)
        return false;
    out.resize(static_cast<std::size_t>(got));
    data = std::move(out);
    return true;
}

bool RsaKey::ToPublicKeyBlob(const RSA* key, Bytes& blob)
{
    if (!key)
        return false;
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    // n and e still belong to key and must not be freed here.
    RSA_get0_key(key, &n, &e, nullptr);
    if (!n || !e)
        return false;
    // Appends one field with its length in front. BN_num_bytes counts no leading zeros, so a
    // 1024-bit modulus gives 00 80 and 128 bytes, and exponent 65537 gives 00 03 01 00 01,
    // together 135 bytes.
    auto put = [&blob](const BIGNUM* v) {
        int size = BN_num_bytes(v);
        blob.push_back(static_cast<unsigned char>(size >> 8));
        blob.push_back(static_cast<unsigned char>(size));
        Bytes bytes = bigEndian(v, size);
        blob.insert(blob.end(), bytes.begin(), bytes.end());
    };
    blob.clear();
    put(n);
    put(e);
    return true;
}

// Checks the two length fields, rebuilds an RSA key from them and lets OpenSSL write it in the
// CryptoAPI form. Bytes after the exponent are ignored, and output changes only on success.
bool RsaKey::PublicKeyBlobToCapiBlob(const unsigned char* blob, std::size_t length, Bytes& output)
{
    if (!blob || length < 2)
        return false;
    std::size_t modulusLength = (std::size_t(blob[0]) << 8) | blob[1];
    // The exponent's length field must lie inside the blob before it is read below. For a 135-byte
    // blob with a 128-byte modulus this tests 132 against 135; the later check adds the 3 exponent
    // bytes and reaches exactly 135.
    if (2 + modulusLength + 2 > length)
        return false;
    const unsigned char* exponentField = blob + 2 + modulusLength;
    std::size_t exponentLength = (std::size_t(exponentField[0]) << 8) | exponentField[1];
    if (2 + modulusLength + 2 + exponentLength > length || modulusLength == 0 || exponentLength == 0)
        return false;
    BIGNUM* n = BN_bin2bn(blob + 2, static_cast<int>(modulusLength), nullptr);
    BIGNUM* e = BN_bin2bn(exponentField + 2, static_cast<int>(exponentLength), nullptr);
    RSA* rsa = RSA_new();
    // RSA_set0_key takes over n and e only when it succeeds, so on failure all three are freed
    // separately. From here on, freeing rsa frees them too.
    if (!n || !e || !rsa || RSA_set0_key(rsa, n, e, nullptr) != 1) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        return false;
    }
    EVP_PKEY* pkey = EVP_PKEY_new();
    // After a successful assign pkey owns rsa, and only pkey may be freed.
    bool ok = pkey && EVP_PKEY_assign_RSA(pkey, rsa) == 1;
    if (!ok) {
        RSA_free(rsa);
        EVP_PKEY_free(pkey);
        return false;
    }
    BioPtr mem(BIO_new(BIO_s_mem()));
    ok = mem && i2b_PublicKey_bio(mem.get(), pkey) > 0;
    EVP_PKEY_free(pkey);
    if (!ok)
        return false;
    char* data = nullptr;
    long size = BIO_get_mem_data(mem.get(), &data);
    if (size <= 0 || size > 2048)
        return false;
    output.assign(data, data + size);
    return true;
}

// target must be null or a key the caller owns, and not the same object as source, because it is
// freed first. A null source just leaves target null.
void RsaKey::DuplicateKey(const RSA* source, RSA*& target)
{
    RSA_free(target);
    target = source ? RSAPrivateKey_dup(source) : nullptr;
    // A key without private parts cannot be copied as a private key, so its public half is copied
    // instead.
    if (source && !target)
        target = RSAPublicKey_dup(source);
}

bool RsaKey::BuildPkcs1Sha256Block(const Bytes& digest, std::size_t keyBytes, Bytes& block)
{
    // 19 prefix bytes and 32 digest bytes make a tail of 51. The 11 further bytes are 00 01, at
    // least eight FF and the 00 separator, so the shortest block is 62 bytes.
    const std::size_t tail = sizeof kSha256DigestInfo + 32;
    if (digest.size() != 32 || keyBytes > 4096 || keyBytes < tail + 11)
        return false;
    block.assign(keyBytes, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // For a 256-byte key the separator lands at index 204, leaving FF at indexes 2 to 203.
    block[keyBytes - tail - 1] = 0x00;
    std::copy(std::begin(kSha256DigestInfo), std::end(kSha256DigestInfo), block.end() - tail);
    std::copy(digest.begin(), digest.end(), block.end() - 32);
    return true;
}

// Builds the representative with the least significant byte first and reverses it at the end. Each
// digest byte is followed by a redundancy byte derived from it, and the digest repeats until the
// key length is filled. sign9796 and verify9796 both call this, so a change here alters both sides
// at once.
bool RsaKey::Iso9796Redundancy(const Bytes& digest, int keyBits, Bytes& representative)
{
    const int z = static_cast<int>(digest.size());
    // The digest may fill at most half of the key length, as the other half is redundancy: a
    // 20-byte digest needs a key of at least 320 bits.
    if (z == 0 || keyBits < 16 || 8 * z > keyBits / 2)
        return false;
    // Number of byte pairs, rounded up: 1024 bits give 64 pairs, or 128 bytes. The one extra byte
    // in work keeps the indexes below in range after rounding.
    const int half = (keyBits + 15) / 16;
    Bytes work(static_cast<std::size_t>(2 * half + 1), 0);
    Bytes bytes(static_cast<std::size_t>(half));
    for (int i = 0; i < z; ++i)
        bytes[i] = digest[z - 1 - i];
    // Repeats the reversed digest; with 20 digest bytes, byte 20 equals byte 0 and byte 63 equals
    // byte 3.
    for (int i = z; i < half; ++i)
        bytes[i] = bytes[i % z];
    for (int i = 0; i < half; ++i) {
        unsigned char b = bytes[i];
        work[2 * i] = b;
        // Both halves of the byte are replaced through the table: 0x12 becomes 3 * 16 + 5 = 0x35.
        work[2 * i + 1] = static_cast<unsigned char>(kNibblePermutation[b >> 4] * 16 + kNibblePermutation[b & 15]);
    }
    // Changing one bit in the last pair of the first copy marks where the digest ends; for 20
    // bytes this is work[39].
    work[2 * z - 1] ^= 1;
    const int top = (keyBits + 6) / 8 - 1;
    // For 1024 bits top is 127. Clearing bit 7 and setting bit 6 gives a number of exactly 1023
    // bits, which is below any 1024-bit modulus.
    work[top] = static_cast<unsigned char>((work[top] | 0x40) & 0x7F);
    // The lowest byte keeps its low half, moved up, and ends in 6: 0x12 becomes 0x26. This must
    // come after the loop, which derives work[1] from the unchanged byte.
    work[0] = static_cast<unsigned char>(work[0] * 16 + 6);
    representative.assign(work.begin(), work.begin() + keyBits / 8);
    std::reverse(representative.begin(), representative.end());
    return true;
}

bool RsaKey::GetModulusAndPrivateExponent(Bytes& modulus, Bytes& exponent, std::string& error) const
{
    if (!m_rsaprivateKey) {
        error = "we need to load  privatekey first.";
        return false;
    }
    const BIGNUM* n = nullptr;
    const BIGNUM* d = nullptr;
    RSA_get0_key(m_rsaprivateKey, &n, nullptr, &d);
    if (!n) {
        error = "can not get modulus.";
        return false;
    }
    // Both numbers are padded to the key size, so modulus and exponent come out equally long even
    // if the exponent has leading zeros.
    int size = RSA_size(m_rsaprivateKey);
    modulus = bigEndian(n, size);
    if (modulus.empty()) {
        error = "can not get modulus value.";
        return false;
    }
    exponent = d ? bigEndian(d, size) : Bytes{};
    if (exponent.empty()) {
        error = "can not get Exponent value.";
        return false;
    }
    return true;
}

// Takes the MD5 of the CryptoAPI blob, which holds only modulus and exponent, so a key gives the
// same fingerprint whether it was loaded as private or public. The key goes through
// ToPublicKeyBlob first because the CryptoAPI conversion starts from the compact form.
bool RsaKey::GetKeyFingerprint(unsigned char fingerprint[16], std::string& error) const
{
    const RSA* key = publicKey();
    if (!key) {
        error = "The key is not initialized!";
        return false;
    }
    Bytes compact;
    Bytes capi;
    if (!ToPublicKeyBlob(key, compact) || !PublicKeyBlobToCapiBlob(compact.data(), compact.size(), capi)) {
        error = opensslError();
        return false;
    }
    unsigned int size = 0;
    return EVP_Digest(capi.data(), capi.size(), fingerprint, &size, EVP_md5(), nullptr) == 1 && size == 16;
}

bool RsaKey::LoadPrivateKeyPem(const std::string& pem, std::string& error)
{
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem) {
        error = "BIO allocation issue.";
        return false;
    }
    if (BIO_write(mem.get(), pem.data(), static_cast<int>(pem.size())) != static_cast<int>(pem.size())) {
        error = "BIO write error.";
        return false;
    }
    RSA* rsa = PEM_read_bio_RSAPrivateKey(mem.get(), nullptr, nullptr, nullptr);
    if (!rsa) {
        // Emptying the queue matters because opensslError reports the oldest entry, which would
        // otherwise be this one at a later failure.
        ERR_clear_error();
        error = "corrupted data privatekey.";
        return false;
    }
    // SetPrivateKey stores copies, so the parsed key is freed here whatever the outcome.
    bool ok = SetPrivateKey(rsa, error);
    RSA_free(rsa);
    return ok;
}

bool RsaKey::LoadPrivateKeyFile(const std::string& path, std::string& error)
{
    BioPtr bio = openFileBio(path, "Can not open file" + path, error);
    if (!bio)
        return false;
    RSA* rsa = PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!rsa) {
        ERR_clear_error();
        error = "corrupted data privatekey.";
        return false;
    }
    std::cout << "\n retour de la fonction PEM_read_bio_RSAPrivateKey est ok \n";
    const BIGNUM* n = nullptr;
    RSA_get0_key(rsa, &n, nullptr, nullptr);
    char* hex = BN_bn2hex(n);
    std::cout << "m_rsaprivateKey" << " = " << (hex ? hex : "") << "\n";
    OPENSSL_free(hex);
    bool ok = SetPrivateKey(rsa, error);
    RSA_free(rsa);
    return ok;
}

bool RsaKey::LoadPublicKeyFile(const std::string& path, std::string& error)
{
    BioPtr bio = openFileBio(path, "Can not open file " + path, error);
    if (!bio)
        return false;
    // Expects the DER form of a SubjectPublicKeyInfo, unlike the private key loaders, which read
    // PEM.
    RSA* rsa = d2i_RSA_PUBKEY_bio(bio.get(), nullptr);
    if (!rsa) {
        error = "corrupted data public key." + opensslError();
        return false;
    }
    // The old public key is released only after the new one has been parsed, so a bad file leaves
    // the previous key in use.
    RSA_free(m_publicKey);
    m_publicKey = rsa;
    m_publicKeyPresent = true;
    return true;
}

// Stores copies, so the caller keeps ownership of key. A public key loaded earlier is not touched
// and still takes precedence in publicKey().
bool RsaKey::SetPrivateKey(const RSA* key, std::string& error)
{
    if (!key) {
        error = "Can not use input private Key";
        return false;
    }
    // Two copies are needed because EVP_PKEY_assign_RSA hands its RSA over to the EVP_PKEY, while
    // m_rsaprivateKey is freed separately.
    RSA* copy = RSAPrivateKey_dup(key);
    RSA* forEvp = RSAPrivateKey_dup(key);
    EVP_PKEY* evp = EVP_PKEY_new();
    if (!copy || !forEvp || !evp || EVP_PKEY_assign_RSA(evp, forEvp) != 1) {
        RSA_free(copy);
        RSA_free(forEvp);
        EVP_PKEY_free(evp);
        error = "Can not use input private Key";
        return false;
    }
    // The members change only once all allocations have succeeded; on failure the object keeps its
    // former key.
    RSA_free(m_rsaprivateKey);
    EVP_PKEY_free(m_evpKey);
    m_rsaprivateKey = copy;
    m_evpKey = evp;
    return true;
}

// Hashes data with SHA-1, builds the representative, applies the raw private key operation and
// returns the smaller of the result s and n - s. The signature is as long as the modulus.
bool RsaKey::sign9796(const Bytes& data, Bytes& signature, std::string& error) const
{
    if (!m_rsaprivateKey) {
        error = "we need a privatekey for signature.";
        return false;
    }
    Bytes digest;
    if (!computeSHA1(data, digest)) {
        error = "computeSHA1 failed.";
        return false;
    }
    const int size = RSA_size(m_rsaprivateKey);
    Bytes representative;
    if (!Iso9796Redundancy(digest, RSA_bits(m_rsaprivateKey), representative)) {
        error = "padding iso 9796 failed.";
        return false;
    }
    // RSA_NO_PADDING needs an input of exactly the key size. A 1025-bit key has 129 bytes but a
    // representative of 128, so one zero goes in front.
    Bytes padded(static_cast<std::size_t>(size) - representative.size(), 0);
    padded.insert(padded.end(), representative.begin(), representative.end());
    Bytes raw(static_cast<std::size_t>(size));
    if (RSA_private_encrypt(size, padded.data(), raw.data(), m_rsaprivateKey, RSA_NO_PADDING) != size) {
        error = "sign9796 RSA_private_encrypt error detail:" + opensslError();
        return false;
    }
    const BIGNUM* n = nullptr;
    RSA_get0_key(m_rsaprivateKey, &n, nullptr, nullptr);
    if (!n) {
        error = "can not get modulus.";
        return false;
    }
    BnPtr s(BN_bin2bn(raw.data(), size, nullptr));
    BnPtr other(BN_new());
    if (!s || !other || BN_sub(other.get(), n, s.get()) != 1) {
        error = "can not get modulus value.";
        return false;
    }
    // With small numbers, n = 55 and s = 40 give n - s = 15, and 15 is the signature.
    signature = bigEndian(BN_cmp(s.get(), other.get()) <= 0 ? s.get() : other.get(), size);
    return !signature.empty();
}

// Does no hashing: data goes into the padded block as it stands and may be at most 11 bytes
// shorter than the key, 117 bytes for 1024 bits. verifyPKCS1 parses a DER DigestInfo, so data must
// be one if the signature is to be checked there.
bool RsaKey::signPKCS1(const Bytes& data, Bytes& signature, std::string& error) const
{
    if (!m_rsaprivateKey) {
        error = "we need a privatekey for signature.";
        return false;
    }
    const int size = RSA_size(m_rsaprivateKey);
    Bytes out(static_cast<std::size_t>(size));
    int got = RSA_private_encrypt(static_cast<int>(data.size()), data.data(), out.data(), m_rsaprivateKey,
                                  RSA_PKCS1_PADDING);
    if (got <= 0) {
        error = "signPKCS1 RSA_private_encrypt error detail:" + opensslError();
        return false;
    }
    out.resize(static_cast<std::size_t>(got));
    signature = std::move(out);
    return true;
}

// Expects the digest, not the data; to match sign9796 it must be the SHA-1 of the signed data. The
// representative is rebuilt from the digest and compared with the opened signature.
int RsaKey::verify9796(const Bytes& signature, const Bytes& digest, std::string& error) const
{
    const RSA* key = publicKey();
    if (!key) {
        error = "we need a publicekey for signature.";
        return -1;
    }
    const int size = RSA_size(key);
    const BIGNUM* n = nullptr;
    RSA_get0_key(key, &n, nullptr, nullptr);
    BnPtr s(BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr));
    BnPtr other(BN_new());
    if (!n || !s || !other || BN_cmp(s.get(), n) >= 0 || BN_sub(other.get(), n, s.get()) != 1) {
        error = "verify9796 RSA_private_encrypt error detail:" + opensslError();
        return -1;
    }
    // Reduces the input to the smaller of s and n - s, as the signer does, so both forms lead to
    // the same comparison.
    if (BN_cmp(other.get(), s.get()) < 0)
        std::swap(s, other);
    Bytes input = bigEndian(s.get(), size);
    Bytes raw(static_cast<std::size_t>(size));
    if (input.empty() || RSA_public_decrypt(size, input.data(), raw.data(), const_cast<RSA*>(key), RSA_NO_PADDING) != size) {
        error = "verify9796 RSA_private_encrypt error detail:" + opensslError();
        return -1;
    }
    Bytes representative;
    if (!Iso9796Redundancy(digest, RSA_bits(key), representative)) {
        error = "padding iso 9796 failed.";
        return -1;
    }
    // The signer sent the smaller of s and n - s: the opened value is the representative or
    // n minus it (the public exponent is odd).
    BnPtr opened(BN_bin2bn(raw.data(), size, nullptr));
    BnPtr expected(BN_bin2bn(representative.data(), static_cast<int>(representative.size()), nullptr));
    BnPtr complement(BN_new());
    if (!opened || !expected || !complement || BN_sub(complement.get(), n, opened.get()) != 1)
        return -1;
    // Comparing numbers instead of bytes makes the leading zeros of raw irrelevant, as it can be
    // longer than the representative.
    return BN_cmp(opened.get(), expected.get()) == 0 || BN_cmp(complement.get(), expected.get()) == 0 ? 1 : 0;
}

// Opens the signature, lets OpenSSL strip the padding and compares the octet string of the
// DigestInfo inside with digest.
int RsaKey::verifyPKCS1(const Bytes& signature, const Bytes& digest, std::string& error) const
{
    const RSA* key = publicKey();
    if (!key) {
        error = "we need a publicekey for signature.";
        return -1;
    }
    const int size = RSA_size(key);
    if (signature.size() != static_cast<std::size_t>(size)) {
        error = "verifyPKCS1 RSA_private_encrypt error detail:";
        return -1;
    }
    Bytes out(static_cast<std::size_t>(size));
    int got = RSA_public_decrypt(size, signature.data(), out.data(), const_cast<RSA*>(key), RSA_PKCS1_PADDING);
    if (got <= 0) {
        error = "verifyPKCS1 RSA_private_encrypt error detail:" + opensslError();
        return -1;
    }
    const unsigned char* p = out.data();
    // Wrong padding already ended with -1 above; contents that do not parse as a DigestInfo count
    // as a mismatch and give 0.
    X509_SIG* info = d2i_X509_SIG(nullptr, &p, got);
    if (!info)
        return 0;
    const ASN1_OCTET_STRING* value = nullptr;
    // value points into info, so the comparison has to finish before info is freed. Checking the
    // length first keeps std::equal within both buffers.
    X509_SIG_get0(info, nullptr, &value);
    bool same = value && static_cast<std::size_t>(ASN1_STRING_length(value)) == digest.size() &&
                std::equal(digest.begin(), digest.end(), ASN1_STRING_get0_data(value));
    X509_SIG_free(info);
    return same ? 1 : 0;
}

} // namespace quillbay
