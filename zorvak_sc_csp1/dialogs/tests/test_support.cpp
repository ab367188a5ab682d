#include "test_support.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "test_pki.h"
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
    ASSERT_EQ(RegSetValueExA(key, "CSPpath", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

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
    const int len = i2d_X509(x, &der);
    HCERTSTORE root = CertOpenSystemStoreA(0, "ROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, static_cast<DWORD>(len),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(root, 0);
    OPENSSL_free(der);
    X509_free(x);
}

namespace {
std::vector<BYTE> readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const fs::path& p, const std::vector<BYTE>& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
} // namespace

void stripSignature(const fs::path& file)
{
    std::vector<BYTE> bytes = readAll(file);
    std::size_t contentLength = 0;
    std::vector<BYTE> signature;
    ASSERT_TRUE(codesign::splitSignedFile(bytes, contentLength, signature));
    bytes.resize(contentLength);
    writeAll(file, bytes);
}

void tamper(const fs::path& file)
{
    std::vector<BYTE> bytes = readAll(file);
    std::size_t contentLength = 0;
    std::vector<BYTE> signature;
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

} // namespace dialogtest
