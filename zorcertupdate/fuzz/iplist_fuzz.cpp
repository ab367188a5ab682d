// Fuzz entry of the IP block-list file. The first byte picks the form of the rest:
//   0: the list's text (as decrypted);
//   1: a text that the entry first puts into an envelope for its own key, so that the whole road
//      (envelope, decryption, version, entries) is taken;
//   2: the file's bytes as they come (the envelope itself under random input).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "zorcertupdate/iplist_parser.h"
#include "zorvak/fuzz_entry.h"

namespace {

struct Recipient {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* certificate = X509_new();
    Recipient()
    {
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("list"), -1, -1, 0);
        X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
        X509_set_pubkey(certificate, key);
        X509_sign(certificate, key, EVP_sha256());
    }
};

std::vector<std::uint8_t> envelope(const Recipient& recipient, const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> out;
    BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, recipient.certificate);
    PKCS7* p7 = PKCS7_encrypt(recipients, in, EVP_aes_128_cbc(), PKCS7_BINARY);
    if (p7 != nullptr) {
        unsigned char* der = nullptr;
        const int length = i2d_PKCS7(p7, &der);
        if (length > 0)
            out.assign(der, der + length);
        OPENSSL_free(der);
        PKCS7_free(p7);
    }
    sk_X509_free(recipients);
    BIO_free(in);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Recipient* recipient = new Recipient();
    if (size == 0)
        return 0;
    const unsigned mode = data[0] % 3;
    std::vector<std::uint8_t> bytes(data + 1, data + size); // exact size: a read past it is caught
    if (mode == 1)
        bytes = envelope(*recipient, bytes.data(), bytes.size());
    zorvak::CIPListFileParser parser(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    if (mode == 0)
        parser.setText(std::string(bytes.begin(), bytes.end()));
    else if (!parser.decodeFile(recipient->key))
        return 0;
    std::string version;
    zorvak::IPBlockList list;
    if (parser.fileVersion(version) && parser.parse(list) && !list.empty())
        ZorvakFuzzAccepted();
    return 0;
}
