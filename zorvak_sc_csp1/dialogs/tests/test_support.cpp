/*
 * Prepares the emulated machine and the branding libraries that the dialog tests run against. One
 * group of helpers writes the registry value, copies libraries into the folder it names and edits
 * the ROOT store. The other rewrites a library in place: it splits the file into content and
 * PKCS#7 signature, changes one of them and writes the result back. The registry, the store and
 * the branding state are shared, so what one helper leaves there is what the next one meets. A
 * fatal assertion ends only the helper it stands in; the calling test records the failure and runs
 * on.
 */
#include "test_support.h"

#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "test_pki.h"
#include "zorvak/dialogs/branding.h"
#include "zorvak/dialogs/pin_dialogs.h"
#include "win/codesign.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/wincrypt.h"

namespace fs = std::filesystem;
using namespace win;

namespace dialogtest {

fs::path cspFolderHost()
{
    return hostPath(kCspFolder);
}

void writeCspPath()
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zorvak\\KRN", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::string value = std::string(kCspFolder) + "\\";
    // The size of a REG_SZ value counts the terminating null: the 24 characters of the path with
    // its backslash are stored as 25 bytes.
    ASSERT_EQ(RegSetValueExA(key, "CSPpath", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Replaces a library already installed under that name, so a copy changed by an earlier step is
// fresh again. The returned path is the copy's, and changes made there leave the built file as it
// was.
fs::path installLibrary(const char* builtFile, const std::string& windowsName)
{
    fs::create_directories(cspFolderHost());
    const fs::path target = cspFolderHost() / windowsName;
    fs::copy_file(builtFile, target, fs::copy_options::overwrite_existing);
    return target;
}

void trustBuildRoot()
{
    FILE* f = std::fopen(CODESIGN_ROOT, "r");
    ASSERT_NE(f, nullptr);
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(x, nullptr);
    unsigned char* der = nullptr;
    // With a null `der`, OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
    const int len = i2d_X509(x, &der);
    HCERTSTORE root = CertOpenSystemStoreA(0, "ROOT");
    ASSERT_NE(root, nullptr);
    // Replacing an existing entry lets this run again on the same store without failing or adding
    // a second copy.
    EXPECT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, static_cast<DWORD>(len),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(root, 0);
    OPENSSL_free(der);
    X509_free(x);
}

void installEditions()
{
    writeCspPath();
    trustBuildRoot();
    installLibrary(HARNIK_LIVERY, "Harnik_Tesq_Harnik.dll");
    installLibrary(STOCK_LIVERY, "undefined.dll");
    // The branding state outlives a single call, so it is reset here; otherwise the dialogs could
    // go on with an edition loaded earlier.
    zorvak::dialogs::Branding() = zorvak::dialogs::BrandingState{};
    zorvak::dialogs::SetCardWaitLimitForTests(0);
}

namespace {
void writeAll(const fs::path& p, const std::vector<BYTE>& bytes);
std::vector<BYTE> readAll(const fs::path& p)
{
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream in(p, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const fs::path& p, const std::vector<BYTE>& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// The first object of a PEM file, read with `reader` (PEM_read_X509, PEM_read_PrivateKey).
template <class T>
T* readPem(const fs::path& file, T* (*reader)(FILE*, T**, pem_password_cb*, void*))
{
    FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) {
        return nullptr;
    }
    // Null means either no file or no readable object of this type, so callers check the result.
    // They also own and free it.
    T* object = reader(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return object;
}

X509* readPemCertificate(const fs::path& file)
{
    return readPem(file, &PEM_read_X509);
}

EVP_PKEY* readPemKey(const fs::path& file)
{
    return readPem(file, &PEM_read_PrivateKey);
}

::PKCS7_SIGNER_INFO* firstSigner(PKCS7* p7)
{
    // The entry still belongs to `p7` and must not be freed or used after it. A signature without
    // signers gives null.
    return static_cast<::PKCS7_SIGNER_INFO*>(
        OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(PKCS7_get_signer_info(p7)), 0));
}

/// Reads the file's signature as OpenSSL's PKCS7 (freed by the caller).
PKCS7* readSignatureOf(const fs::path& file, std::vector<BYTE>& content)
{
    std::vector<BYTE> bytes = readAll(file);
    std::size_t contentLength = 0;
    std::vector<BYTE> signature;
    if (!codesign::splitSignedFile(bytes, contentLength, signature)) {
        return nullptr;
    }
    content.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(contentLength));
    // d2i_PKCS7 moves the pointer it is given past what it has read, so it gets a copy of the data
    // pointer.
    const unsigned char* p = signature.data();
    return d2i_PKCS7(nullptr, &p, static_cast<long>(signature.size()));
}

/// Writes the content with the signature and its trailer.
void writeSigned(const fs::path& file, std::vector<BYTE> content, PKCS7* p7)
{
    unsigned char* der = nullptr;
    const int len = i2d_PKCS7(p7, &der);
    ASSERT_GT(len, 0);
    content.insert(content.end(), der, der + len);
    OPENSSL_free(der);
    // The trailer is the signature's length and the number 1, each as four bytes with the lowest
    // first, then the eight magic bytes. A signature of 1500 bytes (0x5DC) gives DC 05 00 00 01 00
    // 00 00 before the magic.
    for (std::uint32_t v : {static_cast<std::uint32_t>(len), std::uint32_t{1}}) {
        for (int i = 0; i < 4; ++i) {
            content.push_back(static_cast<BYTE>(v >> (8 * i)));
        }
    }
    content.insert(content.end(), codesign::kTrailerMagic, codesign::kTrailerMagic + 8);
    writeAll(file, content);
}

void setCountersignature(::PKCS7_SIGNER_INFO* si, const ASN1_STRING* encoded)
{
    // The attribute takes ownership of its value, so it gets a copy and the caller keeps
    // `encoded`. Countersignatures are unsigned attributes: adding one leaves the signer's own
    // signature valid.
    ASN1_STRING* copy = ASN1_STRING_dup(encoded);
    ASSERT_EQ(PKCS7_add_attribute(si, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, copy), 1);
}
} // namespace

void stripSignature(const fs::path& file)
{
    std::vector<BYTE> bytes = readAll(file);
    std::size_t contentLength = 0;
    std::vector<BYTE> signature;
    ASSERT_TRUE(codesign::splitSignedFile(bytes, contentLength, signature));
    // Signature and trailer both follow the content, so cutting at its length removes the two
    // together.
    bytes.resize(contentLength);
    writeAll(file, bytes);
}

void tamper(const fs::path& file)
{
    std::vector<BYTE> bytes = readAll(file);
    std::size_t contentLength = 0;
    std::vector<BYTE> signature;
    // Splitting only finds where the content ends and proves that the file is signed. The whole of
    // `bytes` is written back, so the old signature stays but no longer matches: with 1000 bytes
    // of content, byte 500 changes.
    ASSERT_TRUE(codesign::splitSignedFile(bytes, contentLength, signature));
    // a byte of the resources' pictures, far from the code
    bytes[contentLength / 2] ^= 0x5A;
    writeAll(file, bytes);
}

void signWithStranger(const fs::path& file, const fs::path& work)
{
    using namespace crypttest;
    CertSpec rootSpec;
    rootSpec.subject = {{"C", "BE"}, {"O", "Stranger"}, {"CN", "Stranger Root"}};
    rootSpec.ca = true;
    Cert root = makeRoot(rootSpec);
    CertSpec signerSpec;
    signerSpec.subject = {{"C", "BE"}, {"O", "Stranger"}, {"CN", "Stranger Code Signing"}};
    signerSpec.serial = 77;
    signerSpec.eku = {"codeSigning"};
    Cert signer = issue(root, signerSpec);
    // With its root trusted, the stranger's chain is accepted, which leaves the signer's identity
    // as the difference from a build library.
    addToStore(root, "ROOT");
    signer.writePem(work / "stranger.pem", work / "stranger.key");
    std::string error;
    ASSERT_EQ(codesign::signFile(file, work / "stranger.key", work / "stranger.pem", {}, &error), ERROR_SUCCESS)
        << error;
}

void countersignWithBuildSigner(const fs::path& file)
{
    std::string error;
    ASSERT_EQ(codesign::countersignFile(file, CODESIGN_KEY, CODESIGN_CERT, &error), ERROR_SUCCESS) << error;
}

// Needs the stranger.pem and stranger.key that signWithStranger leaves in the same `work` folder.
void forgeBuildSignerCountersignature(const fs::path& file, const fs::path& work)
{
    std::vector<BYTE> content;
    PKCS7* p7 = readSignatureOf(file, content);
    ASSERT_NE(p7, nullptr);
    X509* maker = readPemCertificate(CODESIGN_CERT);
    X509* stranger = readPemCertificate(work / "stranger.pem");
    EVP_PKEY* strangerKey = readPemKey(work / "stranger.key");
    ASSERT_TRUE(maker && stranger && strangerKey);
    ::PKCS7_SIGNER_INFO* si = firstSigner(p7);

    // a countersignature made with the stranger's key ...
    ::PKCS7_SIGNER_INFO* cs = PKCS7_SIGNER_INFO_new();
    ASSERT_EQ(PKCS7_SIGNER_INFO_set(cs, stranger, strangerKey, EVP_sha256()), 1);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    // A countersignature covers the signature value of the signer it is attached to, not the
    // file's content, so that value is what is hashed.
    ASSERT_EQ(EVP_Digest(si->enc_digest->data, static_cast<size_t>(si->enc_digest->length), md, &mdLen, EVP_sha256(),
                         nullptr),
              1);
    ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(digest, md, static_cast<int>(mdLen));
    PKCS7_add_signed_attribute(cs, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest);
    // Signing covers the signed attributes, so the digest has to be added before this. Issuer and
    // serial number are not covered, which is why they can be exchanged afterwards without
    // breaking the signature.
    ASSERT_EQ(PKCS7_SIGNER_INFO_sign(cs), 1);
    // ... that names the maker's certificate, carried in the file
    ASSERT_EQ(X509_NAME_set(&cs->issuer_and_serial->issuer, X509_get_issuer_name(maker)), 1);
    ASN1_INTEGER_free(cs->issuer_and_serial->serial);
    cs->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(maker));
    unsigned char* der = nullptr;
    const int len = i2d_PKCS7_SIGNER_INFO(cs, &der);
    ASSERT_GT(len, 0);
    ASN1_STRING* encoded = ASN1_STRING_new();
    ASN1_STRING_set(encoded, der, len);
    OPENSSL_free(der);
    setCountersignature(si, encoded);
    ASN1_STRING_free(encoded);
    // Adding a certificate takes a reference of its own, so `maker` is still freed below.
    PKCS7_add_certificate(p7, maker);
    writeSigned(file, content, p7);

    PKCS7_SIGNER_INFO_free(cs);
    EVP_PKEY_free(strangerKey);
    X509_free(stranger);
    X509_free(maker);
    PKCS7_free(p7);
}

void transplantCountersignature(const fs::path& from, const fs::path& to)
{
    std::vector<BYTE> ignored;
    std::vector<BYTE> content;
    PKCS7* source = readSignatureOf(from, ignored);
    PKCS7* target = readSignatureOf(to, content);
    ASSERT_TRUE(source && target);
    ASN1_TYPE* counter = PKCS7_get_attribute(firstSigner(source), NID_pkcs9_countersignature);
    ASSERT_NE(counter, nullptr);
    // The copied countersignature holds the digest of the signature in `from`, so it does not fit
    // the one in `to`, although the maker's key really made it. `from` must already be
    // countersigned; the check above fails otherwise.
    setCountersignature(firstSigner(target), counter->value.sequence);
    X509* maker = readPemCertificate(CODESIGN_CERT);
    ASSERT_NE(maker, nullptr);
    PKCS7_add_certificate(target, maker);
    X509_free(maker);
    writeSigned(to, content, target);
    PKCS7_free(source);
    PKCS7_free(target);
}

void untrustBuildRoot()
{
    X509* x = readPemCertificate(CODESIGN_ROOT);
    ASSERT_NE(x, nullptr);
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    // CERT_FIND_EXISTING compares against a certificate context, so the PEM file is first turned
    // into one.
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(len));
    OPENSSL_free(der);
    X509_free(x);
    ASSERT_NE(wanted, nullptr);
    HCERTSTORE root = CertOpenSystemStoreA(0, "ROOT");
    ASSERT_NE(root, nullptr);
    // The root has to be in the store already; calling this without trustBuildRoot before it fails
    // the test.
    PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
    ASSERT_NE(found, nullptr);
    // Deleting also frees `found`, even when it fails, so only `wanted` is released afterwards.
    EXPECT_TRUE(CertDeleteCertificateFromStore(found));
    CertFreeCertificateContext(wanted);
    CertCloseStore(root, 0);
}

} // namespace dialogtest
