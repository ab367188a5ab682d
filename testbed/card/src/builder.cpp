/*
 * Turns a ProfileSpec into a complete card profile: secrets, private key and the byte image of
 * each file. buildProfile reads the user and CA keys through OpenSSL, settles the card id, and
 * then fills zeroed images at fixed offsets, storing each with its access rules. The id has to be
 * settled before the card code, FPB and RPB, which all use it. Inputs that do not fit together end
 * in an exception, so no half-built profile is returned.
 */
#include "testbed/card/builder.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace testbed::card {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Chooses the PEM reader by the label in the text. The certificate label is tested first, so text
// holding both a certificate and a private key yields the certificate's public key. Unreadable
// input and keys other than RSA both throw.
Pkey readAnyKey(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = nullptr;
    if (pem.find("CERTIFICATE") != std::string::npos) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (cert) {
            key = X509_get_pubkey(cert);
            X509_free(cert);
        }
    } else if (pem.find("PRIVATE KEY") != std::string::npos) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    } else {
        key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    }
    BIO_free(bio);
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        // Freeing a null key is allowed, so this one path serves both a failed read and a key of
        // another type.
        EVP_PKEY_free(key);
        throw std::runtime_error("not an RSA key");
    }
    return Pkey(key);
}

// Big-endian bytes of one key number, with zeros in front up to pad. An exponent of 3 with pad 3
// gives 00 00 03. A longer number is not cut, and rsaPublicParts relies on that to notice an
// exponent of more than three bytes.
Bytes bnParam(EVP_PKEY* key, const char* name, std::size_t pad)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        throw std::runtime_error("cannot read the RSA key");
    const std::size_t len = std::size_t(BN_num_bytes(bn));
    Bytes out(std::max(len, pad));
    BN_bn2binpad(bn, out.data(), int(out.size()));
    BN_free(bn);
    return out;
}

// The caller must make sure that offset plus the data length stays within the file, which is not
// resized.
void put(Bytes& file, std::size_t offset, const Bytes& data)
{
    std::copy(data.begin(), data.end(), file.begin() + long(offset));
}

// Writes no terminator. A shorter text leaves the remaining bytes as they were, which is zero in
// the images built below.
void putText(Bytes& file, std::size_t offset, const std::string& text, std::size_t max)
{
    for (std::size_t i = 0; i < text.size() && i < max; ++i)
        file[offset + i] = std::uint8_t(text[i]);
}

// Gives an empty string when the extension is absent or its length byte does not fit, and
// buildProfile then falls back to its default id. A certificate for another key throws before the
// extension is looked at.
std::string cardIdFromCertificate(const Bytes& der, EVP_PKEY* userKey)
{
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    if (!cert)
        throw std::runtime_error("the user certificate cannot be decoded");
    std::string id;
    if (EVP_PKEY_eq(X509_get0_pubkey(cert), userKey) != 1) {
        X509_free(cert);
        throw std::runtime_error("the user certificate is not for the user key");
    }
    // The 1 makes OpenSSL read the text as a dotted number only, never as a name.
    ASN1_OBJECT* oid = OBJ_txt2obj("2.5.4.5", 1);
    const int at = X509_get_ext_by_OBJ(cert, oid, -1);
    ASN1_OBJECT_free(oid);
    if (at >= 0) {
        const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(cert, at));
        const unsigned char* d = ASN1_STRING_get0_data(v);
        const int len = ASN1_STRING_length(v);
        // The value is read as a tag byte, one length byte and the text; the tag itself is not
        // checked. A 12-character id takes 14 bytes, with d[1] = 12.
        if (len >= 2 && d[1] + 2 <= len)
            id.assign(reinterpret_cast<const char*>(d + 2), d[1]);
    }
    X509_free(cert);
    return id;
}

} // namespace

std::string generateRsaKeyPem(int bits)
{
    EVP_PKEY* key = EVP_RSA_gen(unsigned(bits));
    if (!key)
        throw std::runtime_error("RSA key generation failed");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // data points into memory owned by the BIO, so the text is copied before BIO_free releases it.
    std::string pem(data, std::size_t(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// "123456" gives 31 32 33 34 35 36 FF FF. Characters after the eighth are dropped, so two longer
// PINs with the same first eight give the same block.
Bytes pinBlock(const std::string& pin)
{
    Bytes block(8, 0xFF);
    for (std::size_t i = 0; i < pin.size() && i < 8; ++i)
        block[i] = std::uint8_t(pin[i]);
    return block;
}

std::string cardCodeOf(const std::string& cardId, const std::string& fillerHex)
{
    const Bytes filler = fromHex(fillerHex);
    if (cardId.size() != 12 || filler.size() != 16)
        throw std::runtime_error("card code: a 12-character card id and a 16-byte filler");
    Bytes block(cardId.begin(), cardId.end());
    block.insert(block.end(), filler.end() - 4, filler.end());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(block.data(), block.size(), digest);
    std::string code;
    // A digest byte of C8 is 200 and gives '0'; 7B is 123 and gives '3'. The eight digits fill the
    // eight-byte block that VERIFY expects, without padding.
    for (int i = 0; i < 8; ++i)
        code += char('0' + digest[i] % 10);
    return code;
}

Bytes caKeyHash(const Bytes& modulus, const Bytes& exponent3)
{
    // The outer length covers 4 bytes of modulus header, the 00, the modulus and 5 bytes of
    // exponent. For 256 bytes that is 266 = 01 0A, and the inner length is 257 = 01 01. The 00
    // keeps a modulus with its top bit set positive in DER. The exponent must be exactly three
    // bytes, since its length is written as 03.
    const std::size_t len = modulus.size();
    Bytes der = {0x30, 0x82, std::uint8_t((len + 10) >> 8), std::uint8_t(len + 10),
                 0x02, 0x82, std::uint8_t((len + 1) >> 8), std::uint8_t(len + 1), 0x00};
    der.insert(der.end(), modulus.begin(), modulus.end());
    der.push_back(0x02);
    der.push_back(0x03);
    der.insert(der.end(), exponent3.begin(), exponent3.end());
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(der.data(), der.size(), out.data());
    return out;
}

void rsaPublicParts(const std::string& pem, Bytes& modulus, Bytes& exponent3)
{
    Pkey key = readAnyKey(pem);
    modulus = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N, 0);
    exponent3 = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E, 3);
    if (exponent3.size() != 3)
        throw std::runtime_error("the public exponent does not fit in three bytes");
}

CardProfile buildProfile(const ProfileSpec& spec)
{
    if (spec.keyIndex != 0 && spec.keyIndex != 1)
        throw std::runtime_error("key index 0 or 1");
    CardProfile p;
    p.kind = spec.kind;
    // The maker's ATRs announce T=1 only; a T=0 card needs an ATR that offers T=0 (pcscd
    // chooses the protocol from the ATR), so it is not recognised as a maker's card by name.
    p.atr = spec.protocol == Protocol::T0 ? fromHex("3B085A4F5256414B5430") : defaultAtr(spec.kind);
    p.protocol = spec.protocol;
    // Decides which form of MANAGE SECURITY ENVIRONMENT the card will accept; it refuses the
    // other.
    p.mseForm = spec.kind == CardKind::CardOsV53 ? "41" : "F1";
    p.wrongPinCounter = spec.wrongPinCounter;
    p.pin.maxTries = spec.maxTries;
    p.pin.set(pinBlock(spec.pin));
    p.platformByte = spec.platformByte;

    const std::string userPem = spec.userKeyPem.empty() ? generateRsaKeyPem(spec.keyBits) : spec.userKeyPem;
    Pkey userKey = readAnyKey(userPem);
    // readAnyKey also accepts certificates and public keys, so the label is checked separately:
    // the card needs the private half.
    if (userPem.find("PRIVATE KEY") == std::string::npos)
        throw std::runtime_error("the user key must be a private key");
    const Bytes userMod = bnParam(userKey.get(), OSSL_PKEY_PARAM_RSA_N, 0);
    const Bytes userExp = bnParam(userKey.get(), OSSL_PKEY_PARAM_RSA_E, 3);
    const std::size_t n = userMod.size();
    if (n != 128 && n != 256)
        throw std::runtime_error("the user key must have 1024 or 2048 bits");
    // Stored even when userKeyOnCard is false. That flag only affects what the header and public
    // key files show.
    p.keys[spec.keyIndex] = userPem;

    Bytes caMod, caExp;
    rsaPublicParts(spec.caKeyPem.empty() ? generateRsaKeyPem(2048) : spec.caKeyPem, caMod, caExp);
    const std::size_t m = caMod.size();
    if (m != 256 && m != 512)
        throw std::runtime_error("the CA key must have 2048 or 4096 bits");

    // An id in the spec wins over the certificate's, and the default comes last. The certificate
    // is decoded even when the id is given, so one for the wrong key still fails.
    std::string cardId = spec.cardId;
    if (!spec.userCertificateDer.empty()) {
        p.userCertificate = spec.userCertificateDer;
        std::string fromCert = cardIdFromCertificate(spec.userCertificateDer, userKey.get());
        if (cardId.empty())
            cardId = fromCert;
    }
    if (cardId.empty())
        cardId = "400000000039";
    if (cardId.size() != 12)
        throw std::runtime_error("a card id has 12 characters");
    if (spec.cardCodeSet) {
        const std::string code = cardCodeOf(cardId);
        // The same limit that RESET RETRY COUNTER gives a new card code.
        p.cardCode.maxTries = 3;
        p.cardCode.set(Bytes(code.begin(), code.end()));
    }
    if (spec.uid.size() != 13)
        throw std::runtime_error("a UID has 13 characters");
    if (spec.status.size() != 3)
        throw std::runtime_error("a card status has 3 characters");

    Bytes system(32, 0);
    system[0] = 0x20;
    system[1] = spec.chipA;
    system[3] = spec.serialBatch;
    // The serial number is stored high byte first: 0x1234 becomes 12 34.
    system[4] = std::uint8_t(spec.serialNumber >> 8);
    system[5] = std::uint8_t(spec.serialNumber);
    system[9] = spec.chipB;
    system[12] = spec.chipC;
    system[16] = spec.layoutVersion;
    p.files[paths::System] = {system, Access::Always, Access::CardCode};

    Bytes header(64, 0);
    putText(header, 0, spec.uid, 13);
    putText(header, 21, spec.userName, 24);
    // 02 for a key at index 0, 06 at index 1, and 00 when no key is shown as on the card.
    header[46] = spec.userKeyOnCard ? std::uint8_t(0x02 | (spec.keyIndex == 1 ? 0x04 : 0)) : 0;
    p.files[paths::Header] = {header, Access::Always, Access::Pin};

    // Both key files exist with the same size, and the one not in use stays all zero. The filled
    // one holds 81, a size code, the modulus, 82 03 and the exponent: 2 + n + 2 + 3 = n + 7 bytes,
    // or 263 for 2048 bits.
    for (int k = 0; k < 2; ++k) {
        Bytes pk(n + 7, 0);
        if (k == spec.keyIndex && spec.userKeyOnCard) {
            pk[0] = 0x81;
            pk[1] = n == 256 ? 0x01 : 0x00;
            put(pk, 2, userMod);
            pk[n + 2] = 0x82;
            pk[n + 3] = 0x03;
            put(pk, n + 4, userExp);
        }
        p.files[k == 0 ? paths::PKeys1 : paths::PKeys2] = {pk, Access::Always, Access::Never};
    }

    Bytes caHeader(64, 0);
    putText(caHeader, 21, spec.caName, 24);
    p.files[paths::CaHeader] = {caHeader, Access::Always, Access::Never};
    // Unlike the user key files, this one has no tags: the modulus is followed directly by the
    // exponent, 259 bytes for a 2048-bit key.
    Bytes caPk(m + 3, 0);
    put(caPk, 0, caMod);
    put(caPk, m, caExp);
    p.files[paths::CaPKeys1] = {caPk, Access::Always, Access::Never};

    Bytes fpb(128, 0);
    fpb[0] = 0x01;
    // The 20-byte hash fills bytes 2 to 21, so the card id follows directly at 22.
    put(fpb, 2, caKeyHash(caMod, caExp));
    if (spec.cardIdInFpb)
        putText(fpb, 22, cardId, 12);
    fpb[35] = n == 256 ? 1 : 0;
    fpb[36] = m == 512 ? 1 : 0;
    fpb[46] = spec.keyIndex == 1 ? 0x04 : 0x00;
    fpb[65] = spec.pinChanged ? 1 : 0;
    p.files[paths::Fpb] = {fpb, Access::Always, Access::Pin};

    Bytes rpb(128, 0);
    putText(rpb, 0, spec.status, 3);
    const std::size_t k = std::size_t(spec.keyIndex);
    // Each key index has its own slots: versions at 6 and 8, high byte first, and dates at 10 and
    // 14, low byte first. The date 0x5F5E1000 is stored as 00 10 5E 5F.
    rpb[6 + 2 * k] = std::uint8_t(spec.generatorVersion >> 8);
    rpb[7 + 2 * k] = std::uint8_t(spec.generatorVersion);
    for (int i = 0; i < 4; ++i)
        rpb[10 + 4 * k + std::size_t(i)] = std::uint8_t(spec.keyCreationDate >> (8 * i));
    // Written whatever cardIdInFpb says, so a card without an id in its FPB still has it here.
    putText(rpb, 50, cardId, 12);
    p.files[paths::Rpb] = {rpb, Access::Always, Access::Pin};
    // Clearing comes last, so the checks above apply to this kind too. The ATR and the PIN remain
    // in the profile.
    if (spec.kind == CardKind::Unknown) {
        // Somebody else's card: none of the maker's files or keys.
        p.files.clear();
        p.keys.clear();
    }
    return p;
}

} // namespace testbed::card
