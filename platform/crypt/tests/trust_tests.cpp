// Code signatures: signing, WinVerifyTrust results, the signature message and countersignatures.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "test_pki.h"
#include "win/codesign.h"
#include "win/registry.h"
#include "win/testing/private_machine.h"
#include "win/text.h"
#include "win/time.h"
#include "win/wincrypt.h"
#include "win/wintrust.h"

using namespace win;
using namespace crypttest;
namespace fs = std::filesystem;

namespace {

// The serial stays at the default 1, so a second certificate from the same issuer needs another
// one.
CertSpec caSpec(const std::string& cn)
{
    CertSpec s;
    s.subject = {{"C", "BE"}, {"O", "Zorvak"}, {"CN", cn}};
    s.ca = true;
    return s;
}

// The counter is shared by all tests in the process and starts at 0x51. A signed message names its
// signer by issuer and serial, so leaves of the same CA must not share a serial.
CertSpec signerSpec(const std::string& cn, std::vector<std::string> eku = {"codeSigning"})
{
    static long serial = 0x50;
    CertSpec s;
    s.subject = {{"C", "BE"}, {"O", "Zorvak"}, {"CN", cn}};
    s.serial = ++serial;
    s.eku = std::move(eku);
    return s;
}

// Runs the two-step state protocol: VERIFY leaves state data behind and CLOSE releases it. The
// last error of the first call is put back at the end, so callers can read GetLastError right
// after this returns.
LONG verify(const fs::path& file)
{
    // The file info holds only a pointer into this string, so it has to live until the closing
    // call.
    WString path = utf8ToWide(file.string());
    WINTRUST_FILE_INFO info{sizeof info, path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust that no user is present to be asked.
    LONG result = WinVerifyTrust(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Read before the closing call, which may set another last error.
    DWORD lastError = GetLastError();
    EXPECT_NE(nullptr, data.hWVTStateData);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    EXPECT_EQ(0, WinVerifyTrust(nullptr, &action, &data));
    EXPECT_EQ(nullptr, data.hWVTStateData);
    SetLastError(lastError);
    return result;
}

// Takes the older action with its own data structure, which has no state action and so needs no
// closing call.
LONG verifyPublishedSoftware(const fs::path& file)
{
    WString path = utf8ToWide(file.string());
    WIN_TRUST_SUBJECT_FILE subject{nullptr, path.c_str()};
    WIN_TRUST_ACTDATA_CONTEXT_WITH_SUBJECT data{nullptr, nullptr, &subject};
    GUID action = WIN_SPUB_ACTION_PUBLISHED_SOFTWARE;
    return WinVerifyTrust(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
}

// Gives each test a fresh chain of root, intermediate and signer. Only the root goes into a store,
// so a signature has to carry the intermediate for its chain to be built.
class Trust : public win::testing::MachineTest {
protected:
    void SetUp() override
    {
        dir = machineRootPath();
        root = makeRoot(caSpec("Code Root"));
        CertSpec is = caSpec("Code Issuing CA");
        // The root is its own issuer and has serial 1, so the intermediate, issued under the same
        // name, takes 2.
        is.serial = 2;
        intermediate = issue(root, is);
        signer = issue(intermediate, signerSpec("Zorvak Code Signing"));
        addToStore(root, "ROOT");
        write(root, "root");
        write(intermediate, "intermediate");
        write(signer, "signer");
    }

    // Writes the pair <name>.pem and <name>.key that sign() looks up by the same name. Using a
    // name again overwrites the pair.
    void write(const Cert& c, const std::string& name) const
    {
        c.writePem(dir / (name + ".pem"), dir / (name + ".key"));
    }

    // Overwriting makes a reused name unsigned again, as the loop over the stamp cases needs.
    fs::path copyOfModule(const std::string& name) const
    {
        fs::path p = dir / name;
        fs::copy_file(CRYPT_TEST_MODULE, p, fs::copy_options::overwrite_existing);
        return p;
    }

    // The EXPECT shows the error text; the returned code lets the caller stop the test with an
    // ASSERT.
    DWORD sign(const fs::path& file, const std::string& who, bool withIntermediate = true) const
    {
        std::string error;
        std::vector<fs::path> extra;
        if (withIntermediate)
            extra.push_back(dir / "intermediate.pem");
        DWORD rc = codesign::signFile(file, dir / (who + ".key"), dir / (who + ".pem"), extra, &error);
        EXPECT_EQ(0u, rc) << error;
        return rc;
    }

    fs::path dir;
    Cert root, intermediate, signer;
};

Bytes readBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& file, const Bytes& bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Low byte first: 1 becomes 01 00 00 00.
void putU32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

/// Changes the DER of a signed file's signature; the trailer follows the new length.
void changeSignatureBytes(Bytes& file, const std::function<void(Bytes& der)>& change)
{
    std::size_t contentLength = 0;
    Bytes signature;
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(codesign::splitSignedFile(file, contentLength, signature));
    change(signature);
    // Cuts off the old signature and trailer. The signed content stays as it was, so its digest
    // still matches and only the signature differs.
    file.resize(contentLength);
    file.insert(file.end(), signature.begin(), signature.end());
    putU32(file, static_cast<std::uint32_t>(signature.size()));
    // The version field, bytes 4 to 7 of the trailer, after the length and before the 8 bytes of
    // magic. With byte 6 set to 1 it reads 0x00010001, as in the trailer case of the field test.
    putU32(file, 1);
    file.insert(file.end(), codesign::kTrailerMagic, codesign::kTrailerMagic + 8);
}

/// Changes a signed file's signature through OpenSSL's view of it.
void changeSignature(Bytes& file, const std::function<void(PKCS7*)>& change)
{
    changeSignatureBytes(file, [&](Bytes& der) {
        // d2i_PKCS7 moves the pointer it is given past what it read, so it gets a copy.
        const unsigned char* p = der.data();
        PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, p7);
        change(p7);
        unsigned char* out = nullptr;
        int len = i2d_PKCS7(p7, &out);
        ASSERT_GT(len, 0);
        der.assign(out, out + len);
        OPENSSL_free(out);
        PKCS7_free(p7);
    });
}

/// The first signer's signature algorithm becomes `nid`.
void setSignatureAlgorithm(PKCS7* p7, int nid)
{
    // The stack belongs to the PKCS7, so the signer info is changed in place and must not be
    // freed. The signature value itself is left alone, so only the name of the algorithm changes.
    auto* si = static_cast<::PKCS7_SIGNER_INFO*>(
        OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(PKCS7_get_signer_info(p7)), 0));
    X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
}

/// Position of the digestAlgorithms set in a signature's DER: the first SET after the SignedData
/// version 1.
std::size_t digestSetAt(const Bytes& der)
{
    static const BYTE pattern[] = {0x02, 0x01, 0x01, 0x31};
    auto at = std::search(der.begin(), der.end(), pattern, pattern + sizeof pattern);
    EXPECT_NE(der.end(), at);
    // The match starts at the version integer, which takes three bytes; adding 3 gives the index
    // of the SET tag.
    return static_cast<std::size_t>(at - der.begin()) + 3;
}

// Returns -1 if the library does not load and -2 if it lacks the symbol, so a 42 shows that both
// steps worked.
int callModule(const fs::path& library)
{
    void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h)
        return -1;
    auto fn = reinterpret_cast<int (*)()>(dlsym(h, "zorvakTestValue"));
    int v = fn ? fn() : -2;
    // The function's code lives in the library, so it may be unloaded only after the call.
    dlclose(h);
    return v;
}

} // namespace

TEST_F(Trust, SignedLibraryIsAcceptedAndStillLoads)
{
    fs::path lib = copyOfModule("signed.so");
    // Taken before the first signature and compared at the end with the content length after the
    // second one. Equal values show that the second signature did not wrap the first.
    auto unsignedSize = fs::file_size(lib);
    ASSERT_EQ(0u, sign(lib, "signer"));
    EXPECT_GT(fs::file_size(lib), unsignedSize);
    EXPECT_EQ(0, verify(lib));
    EXPECT_EQ(0, verifyPublishedSoftware(lib));
    // Loading and calling the module shows that the bytes appended by signing do not disturb the
    // dynamic loader.
    EXPECT_EQ(42, callModule(lib));
    // signing again replaces the signature
    ASSERT_EQ(0u, sign(lib, "signer"));
    EXPECT_EQ(0, verify(lib));
    std::ifstream in(lib, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t contentLength = 0;
    std::vector<BYTE> signature;
    ASSERT_TRUE(codesign::splitSignedFile(bytes, contentLength, signature));
    EXPECT_EQ(unsignedSize, contentLength);
}

TEST_F(Trust, ModifiedByteUnsignedAndMissingFiles)
{
    fs::path lib = copyOfModule("modified.so");
    ASSERT_EQ(0u, sign(lib, "signer"));
    {
        std::fstream f(lib, std::ios::in | std::ios::out | std::ios::binary);
        // A file stream has one position for reading and writing, and a switch between the two
        // needs a seek. Reading the byte moves on to 101, so the position is set back to 100
        // before the write.
        f.seekp(100);
        char c = 0;
        f.seekg(100);
        f.get(c);
        f.seekp(100);
        // Flipping one bit changes the byte whatever its value was.
        f.put(static_cast<char>(c ^ 0x01));
    }
    // The signature itself is intact; only the content no longer has the digest it names.
    EXPECT_EQ(static_cast<LONG>(TRUST_E_BAD_DIGEST), verify(lib));

    fs::path plain = copyOfModule("plain.so");
    EXPECT_EQ(static_cast<LONG>(TRUST_E_NOSIGNATURE), verify(plain));
    // Unsigned and missing files give the same result, so the last error is what tells them apart.
    EXPECT_EQ(TRUST_E_NOSIGNATURE, GetLastError());
    EXPECT_EQ(static_cast<LONG>(TRUST_E_NOSIGNATURE), verify(dir / "missing.so"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    // a trailer that claims more than the file holds is no signature
    std::ofstream(dir / "short.bin", std::ios::binary)
        .write("\xff\xff\xff\x7f\x01\x00\x00\x00ZRVKSIG1", 16);
    // The length field reads 0x7fffffff, or 2147483647 bytes, in a file of 16.
    EXPECT_EQ(static_cast<LONG>(TRUST_E_NOSIGNATURE), verify(dir / "short.bin"));
}

TEST_F(Trust, ChainFaultsOfTheSigner)
{
    // This root is never added to a store.
    Cert strangeRoot = makeRoot(caSpec("Strange Root"));
    Cert strangeSigner = issue(strangeRoot, signerSpec("Strange Signer"));
    write(strangeSigner, "strange");
    Cert webSigner = issue(intermediate, signerSpec("Web Server", {"serverAuth"}));
    write(webSigner, "web");

    write(strangeRoot, "strangeRoot");
    fs::path untrusted = copyOfModule("untrusted.so");
    // Calls signFile directly because sign() would add the intermediate of the other chain. With
    // the strange root included the chain is complete, so the fault is the missing trust and not a
    // missing issuer.
    ASSERT_EQ(0u, codesign::signFile(untrusted, dir / "strange.key", dir / "strange.pem", {dir / "strangeRoot.pem"}));
    EXPECT_EQ(static_cast<LONG>(CERT_E_UNTRUSTEDROOT), verify(untrusted));

    fs::path noIntermediate = copyOfModule("partial.so");
    // Neither the signature nor a store has the intermediate, so the chain stops at the signer.
    ASSERT_EQ(0u, sign(noIntermediate, "signer", false));
    EXPECT_EQ(static_cast<LONG>(CERT_E_CHAINING), verify(noIntermediate));

    // The chain is sound here; the signer is refused because its only purpose is serverAuth.
    fs::path wrongUsage = copyOfModule("web.so");
    ASSERT_EQ(0u, sign(wrongUsage, "web"));
    EXPECT_EQ(static_cast<LONG>(CERT_E_WRONG_USAGE), verify(wrongUsage));

    fs::path distrusted = copyOfModule("distrusted.so");
    ASSERT_EQ(0u, sign(distrusted, "signer"));
    // Distrust is added after signing and overrides a chain that is otherwise good. It hits every
    // file of this signer, so this case comes last.
    addToStore(signer, "Disallowed");
    EXPECT_EQ(static_cast<LONG>(TRUST_E_EXPLICIT_DISTRUST), verify(distrusted));
}

TEST_F(Trust, CountersignatureKeepsAnExpiredSignerValid)
{
    CertSpec shortLived = signerSpec("Short Lived Signer");
    // The signer is valid from 2020 to the start of 2025, while the stamp certificate keeps the
    // default end in 2040.
    shortLived.notAfter = utc(2025, 1, 1);
    Cert oldSigner = issue(intermediate, shortLived);
    write(oldSigner, "old");
    Cert stamp = issue(intermediate, signerSpec("Zorvak Time Stamping", {"timeStamping", "codeSigning"}));
    write(stamp, "stamp");

    ManualClock clock;
    // Signing and countersigning both happen in June 2024, while the signer is still valid.
    clock.setFileTime(fileTimeToU64(fileTime(2024, 6, 1)));
    setClock(&clock);
    fs::path plain = copyOfModule("plain.so");
    fs::path stamped = copyOfModule("stamped.so");
    ASSERT_EQ(0u, sign(plain, "old"));
    ASSERT_EQ(0u, sign(stamped, "old"));
    std::string error;
    ASSERT_EQ(0u, codesign::countersignFile(stamped, dir / "stamp.key", dir / "stamp.pem", &error)) << error;
    EXPECT_EQ(0, verify(plain));
    EXPECT_EQ(0, verify(stamped));

    // Only the clock moves. The signer is now expired in both files, and the countersignature from
    // 2024 makes the difference.
    clock.setFileTime(fileTimeToU64(fileTime(2026, 6, 1)));
    EXPECT_EQ(static_cast<LONG>(CERT_E_EXPIRED), verify(plain));
    EXPECT_EQ(0, verify(stamped));
    // Detaches the local clock, which was handed over by pointer.
    setClock(nullptr);

    // A countersignature signs an existing signature, so an unsigned file has nothing to attach it
    // to.
    EXPECT_EQ(static_cast<DWORD>(TRUST_E_NOSIGNATURE),
              codesign::countersignFile(copyOfModule("unsigned.so"), dir / "stamp.key", dir / "stamp.pem"));
}

TEST_F(Trust, SignerAndCountersignersThroughTheMessage)
{
    Cert stamp = issue(intermediate, signerSpec("Zorvak Time Stamping", {"timeStamping"}));
    write(stamp, "stamp");
    Cert second = issue(intermediate, signerSpec("Second Stamp", {"timeStamping"}));
    write(second, "second");
    fs::path lib = copyOfModule("walk.so");
    ASSERT_EQ(0u, sign(lib, "signer"));
    ASSERT_EQ(0u, codesign::countersignFile(lib, dir / "stamp.key", dir / "stamp.pem"));
    // The result is a chain and not two siblings: signer, then stamp, then second.
    ASSERT_EQ(0u, codesign::countersignFile(lib, dir / "second.key", dir / "second.pem")); // countersigns the stamp
    EXPECT_EQ(0, verify(lib));

    WString path = utf8ToWide(lib.string());
    DWORD encoding = 0, contentType = 0, formatType = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                 CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store, &msg,
                                 nullptr));
    EXPECT_EQ(CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED, contentType);
    EXPECT_EQ(CERT_QUERY_FORMAT_BINARY, formatType);
    DWORD count = 0, size = sizeof count;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
    EXPECT_EQ(1u, count);
    // A null buffer asks for the size; the next call fills the buffer.
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size));
    // The decoded structure points into this same buffer, which therefore has to outlive the walk
    // and the use of top further down.
    std::vector<BYTE> buf(size);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size));

    // walk signer -> countersigner -> its countersigner, as the branding check does
    std::vector<std::string> names;
    auto* info = reinterpret_cast<CMSG_SIGNER_INFO*>(buf.data());
    std::vector<BYTE> next;
    // The limit bounds the walk. Here it takes three rounds and ends when the third signer has no
    // countersignature.
    for (int round = 0; round < 10 && info; ++round) {
        // The search compares only issuer and serial, so the other fields can stay zero.
        CERT_INFO id{};
        id.Issuer = info->Issuer;
        id.SerialNumber = info->SerialNumber;
        PCCERT_CONTEXT c = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_SUBJECT_CERT, &id, nullptr);
        ASSERT_NE(nullptr, c);
        char name[64];
        CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
        names.push_back(name);
        CertFreeCertificateContext(c);
        const CRYPT_ATTRIBUTE* counter = nullptr;
        for (DWORD i = 0; i < info->UnauthAttrs.cAttr; ++i)
            if (std::strcmp(info->UnauthAttrs.rgAttr[i].pszObjId, szOID_RSA_counterSign) == 0)
                counter = &info->UnauthAttrs.rgAttr[i];
        if (!counter)
            break;
        DWORD csSize = 0;
        // The first decode asks for the size and the second fills the buffer.
        ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, win::PKCS7_SIGNER_INFO,
                                      counter->rgValue[0].pbData, counter->rgValue[0].cbData, 0, nullptr, &csSize));
        std::vector<BYTE> cs(csSize);
        ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, win::PKCS7_SIGNER_INFO,
                                      counter->rgValue[0].pbData, counter->rgValue[0].cbData, 0, cs.data(), &csSize));
        // The move keeps the heap block, so pointers inside the decoded structure stay valid. It
        // also frees the block of the previous round, into which info and counter point, so both
        // decodes must be done by now.
        next = std::move(cs);
        info = reinterpret_cast<CMSG_SIGNER_INFO*>(next.data());
    }
    EXPECT_EQ((std::vector<std::string>{"Zorvak Code Signing", "Zorvak Time Stamping", "Second Stamp"}), names);

    // the first countersignature checked over the encoded signer: with its own key, with another
    // key, and over another signature
    DWORD encodedSize = 0;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_ENCODED_SIGNER, 0, nullptr, &encodedSize));
    Bytes encoded(encodedSize);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_ENCODED_SIGNER, 0, encoded.data(), &encodedSize));
    // Deeper levels were decoded into buffers of their own, so buf still holds the outermost
    // signer.
    auto* top = reinterpret_cast<CMSG_SIGNER_INFO*>(buf.data());
    const CRYPT_ATTR_BLOB* counterBlob = nullptr;
    for (DWORD i = 0; i < top->UnauthAttrs.cAttr; ++i)
        if (std::strcmp(top->UnauthAttrs.rgAttr[i].pszObjId, szOID_RSA_counterSign) == 0)
            counterBlob = &top->UnauthAttrs.rgAttr[i].rgValue[0];
    ASSERT_NE(nullptr, counterBlob);
    PCCERT_CONTEXT stampCtx = stamp.context();
    PCCERT_CONTEXT signerCtx = signer.context();
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // The signature under test is the signer's encoded info, and the stamp's public key must fit
    // the countersignature made over it.
    EXPECT_TRUE(CryptMsgVerifyCountersignatureEncoded(0, enc, encoded.data(), encodedSize, counterBlob->pbData,
                                                      counterBlob->cbData, stampCtx->pCertInfo));
    // The right signature with the wrong key fails at the signature check.
    EXPECT_FALSE(CryptMsgVerifyCountersignatureEncoded(0, enc, encoded.data(), encodedSize, counterBlob->pbData,
                                                       counterBlob->cbData, signerCtx->pCertInfo));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_SIGNATURE), GetLastError());
    // Here the key is right, but the countersignature is passed as the signer too. Its signature
    // value is not the one that was hashed, so the digest comparison fails.
    EXPECT_FALSE(CryptMsgVerifyCountersignatureEncoded(0, enc, counterBlob->pbData, counterBlob->cbData,
                                                       counterBlob->pbData, counterBlob->cbData, stampCtx->pCertInfo));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_HASH_VALUE), GetLastError());
    CertFreeCertificateContext(stampCtx);
    CertFreeCertificateContext(signerCtx);

    // the message's certificates: signer, intermediate and both countersigners
    DWORD certCount = 0;
    size = sizeof certCount;
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &certCount, &size));
    EXPECT_EQ(4u, certCount);
    // Opens the message's own certificates as a store, to check that enumerating them agrees with
    // the count parameter.
    HCERTSTORE fromMsg = CertOpenStore(CERT_STORE_PROV_MSG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, msg);
    int seen = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(fromMsg, c));)
        ++seen;
    EXPECT_EQ(4, seen);
    CertCloseStore(fromMsg, 0);
    DWORD tooBig = 0;
    // Signers count from zero, so with one signer index 1 is already past the end.
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 1, nullptr, &tooBig));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_INVALID_INDEX), GetLastError());
    CryptMsgClose(msg);
    CertCloseStore(store, 0);

    // a file that is not signed does not match
    WString plain = utf8ToWide(copyOfModule("plain.so").string());
    // The type outputs are optional and passed as null. The store and message variables can be
    // used again because both handles were closed above.
    EXPECT_FALSE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, plain.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                  CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NO_MATCH), GetLastError());
}

// Verifies the same file twice under one policy; only the publisher entry added in between changes
// the outcome.
TEST_F(Trust, MachinePolicyCanRefuseUserTrust)
{
    fs::path lib = copyOfModule("policy.so");
    ASSERT_EQ(0u, sign(lib, "signer"));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                             "Software\\Policies\\Microsoft\\SystemCertificates\\TrustedPublisher\\Safer",
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    DWORD flags = CERT_TRUST_PUB_ALLOW_MACHINE_ADMIN_TRUST;
    RegSetValueExA(key, "AuthenticodeFlags", 0, REG_DWORD, reinterpret_cast<BYTE*>(&flags), sizeof flags);
    RegCloseKey(key);
    EXPECT_EQ(static_cast<LONG>(CRYPT_E_SECURITY_SETTINGS), verify(lib));
    // The last argument selects the machine store; the default would add the signer to the current
    // user's store, which this policy does not accept.
    addToStore(signer, "TrustedPublisher", true);
    EXPECT_EQ(0, verify(lib));
}

TEST_F(Trust, OnlyATimeStampingCountersignerMovesTheCheckTime)
{
    // The signer expired at the start of 2025; a countersignature made in 2026 claims 2024.
    CertSpec shortLived = signerSpec("Short Lived Signer");
    shortLived.notAfter = utc(2025, 1, 1);
    Cert oldSigner = issue(intermediate, shortLived);
    write(oldSigner, "old");
    Cert strangeRoot = makeRoot(caSpec("Strange Stamp Root"));

    // An empty eku list leaves the extension out of the certificate, which is not the same as
    // naming timeStamping.
    struct Case {
        const char* name;
        std::vector<std::string> eku;
        bool trustedRoot;
        LONG expected;
    };
    const Case cases[] = {
        {"time stamping, trusted", {"timeStamping"}, true, 0},
        {"code signing only, trusted", {"codeSigning"}, true, static_cast<LONG>(CERT_E_EXPIRED)},
        {"no purposes named, trusted", {}, true, static_cast<LONG>(CERT_E_EXPIRED)},
        {"time stamping, untrusted root", {"timeStamping"}, false, static_cast<LONG>(CERT_E_EXPIRED)},
    };
    ManualClock clock;
    setClock(&clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace name becomes part of the subject, and signerSpec gives a new serial, so each
        // stamp is a distinct certificate. Its files replace those of the round before.
        Cert stamp = issue(c.trustedRoot ? intermediate : strangeRoot, signerSpec(std::string("Stamp ") + c.name, c.eku));
        write(stamp, "stamp");
        clock.setFileTime(fileTimeToU64(fileTime(2024, 6, 1)));
        fs::path lib = copyOfModule("stamped.so");
        ASSERT_EQ(0u, sign(lib, "old"));
        ASSERT_EQ(0u, codesign::countersignFile(lib, dir / "stamp.key", dir / "stamp.pem"));
        // In 2024 the signer is valid by itself, so every case passes, even with a stamp that is
        // not accepted.
        EXPECT_EQ(0, verify(lib));
        clock.setFileTime(fileTimeToU64(fileTime(2026, 6, 1)));
        // In 2026 the result rests on the stamp alone: if it is accepted the check time goes back
        // to 2024, otherwise the signer counts as expired.
        EXPECT_EQ(c.expected, verify(lib));
    }
    setClock(nullptr);
}

TEST_F(Trust, SignatureFieldsThatDoNotMatchAreRefused)
{
    // Each case changes a signed file in memory and names both the result and the last error,
    // since several faults share the result TRUST_E_NOSIGNATURE.
    struct Case {
        const char* name;
        std::function<void(Bytes& file)> change;
        LONG expected;
        DWORD lastError;
    };
    // The first case is expected to pass: it shows that a changed but fitting algorithm name is
    // accepted, so the refusals after it come from the mismatch and not from re-encoding.
    const Case cases[] = {
        {"signature algorithm sha256WithRSAEncryption",
         [](Bytes& f) { changeSignature(f, [](PKCS7* p7) { setSignatureAlgorithm(p7, NID_sha256WithRSAEncryption); }); },
         0, 0},
        {"signature algorithm with another digest",
         [](Bytes& f) { changeSignature(f, [](PKCS7* p7) { setSignatureAlgorithm(p7, NID_sha384WithRSAEncryption); }); },
         static_cast<LONG>(NTE_BAD_ALGID), static_cast<DWORD>(NTE_BAD_ALGID)},
        {"signature algorithm for another key type",
         [](Bytes& f) { changeSignature(f, [](PKCS7* p7) { setSignatureAlgorithm(p7, NID_ecdsa_with_SHA256); }); },
         static_cast<LONG>(NTE_BAD_ALGID), static_cast<DWORD>(NTE_BAD_ALGID)},
        {"RSA-PSS signature algorithm",
         [](Bytes& f) { changeSignature(f, [](PKCS7* p7) { setSignatureAlgorithm(p7, NID_rsassaPss); }); },
         static_cast<LONG>(NTE_BAD_ALGID), static_cast<DWORD>(NTE_BAD_ALGID)},
        {"content type other than the signed one",
         [](Bytes& f) {
             // Replaces only the type of the enclosed content; the content and the signer info
             // stay as they were.
             changeSignature(f, [](PKCS7* p7) { p7->d.sign->contents->type = OBJ_nid2obj(NID_id_smime_ct_TSTInfo); });
         },
         static_cast<LONG>(TRUST_E_NOSIGNATURE), static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE)},
        {"digestAlgorithms element that is no algorithm identifier",
         [](Bytes& f) { changeSignatureBytes(f, [](Bytes& der) { der[digestSetAt(der) + 2] = 0x04; }); },
         static_cast<LONG>(TRUST_E_NOSIGNATURE), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"digestAlgorithms without the signer's digest",
         [](Bytes& f) {
             changeSignatureBytes(f, [](Bytes& der) {
                 // Counted from the SET tag: +1 is its length, +2 the tag of the first element, +3
                 // its length, +4 and +5 the OID's tag and length, and +6 to +14 the nine OID
                 // bytes. The case above overwrites +2, this one the last OID byte.
                 std::size_t set = digestSetAt(der);
                 ASSERT_EQ(0x01, der[set + 14]); // last byte of the SHA-256 OID
                 der[set + 14] = 0x02;           // SHA-384
             });
         },
         static_cast<LONG>(NTE_BAD_ALGID), static_cast<DWORD>(NTE_BAD_ALGID)},
        {"trailer version 0x00010001",
         [](Bytes& f) { f[f.size() - codesign::kTrailerSize + 6] = 0x01; },
         static_cast<LONG>(TRUST_E_NOSIGNATURE), static_cast<DWORD>(TRUST_E_NOSIGNATURE)},
    };
    fs::path lib = copyOfModule("fields.so");
    ASSERT_EQ(0u, sign(lib, "signer"));
    // Every case starts from these bytes, so changes do not add up from one case to the next.
    const Bytes good = readBytes(lib);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes changed = good;
        c.change(changed);
        // Catches a change that had no effect, for instance when an ASSERT inside a helper
        // returned early and left the file as it was.
        ASSERT_NE(good, changed);
        writeBytes(lib, changed);
        EXPECT_EQ(c.expected, verify(lib));
        // Works because verify() puts back the last error of the check after closing the state.
        EXPECT_EQ(c.lastError, GetLastError());
    }
}

TEST_F(Trust, AFolderIsAnErrorForEveryReader)
{
    const fs::path folder = dir / "folder.so";
    fs::create_directories(folder);
    WString wide = utf8ToWide(folder.string());

    EXPECT_EQ(static_cast<LONG>(TRUST_E_NOSIGNATURE), verify(folder));
    // The result is the same as for an unsigned file; the last error shows that reading failed.
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ(static_cast<LONG>(TRUST_E_NOSIGNATURE), verifyPublishedSoftware(folder));

    // Asks for a signature, for a certificate and for everything, so each way of reading the file
    // meets the folder.
    const DWORD contentTypes[] = {CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_CONTENT_FLAG_CERT,
                                  CERT_QUERY_CONTENT_FLAG_ALL};
    for (DWORD types : contentTypes) {
        SCOPED_TRACE(types);
        HCERTSTORE store = nullptr;
        HCRYPTMSG msg = nullptr;
        EXPECT_FALSE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, wide.c_str(), types, CERT_QUERY_FORMAT_FLAG_ALL, 0,
                                      nullptr, nullptr, nullptr, &store, &msg, nullptr));
        EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
        // A failed query must leave no handle behind, as the caller would have nothing to close.
        EXPECT_EQ(nullptr, store);
        EXPECT_EQ(nullptr, msg);
    }

    std::string error;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              codesign::signFile(folder, dir / "signer.key", dir / "signer.pem", {}, &error));
    EXPECT_EQ(ERROR_ACCESS_DENIED, codesign::countersignFile(folder, dir / "signer.key", dir / "signer.pem", &error));
    // a folder in place of the key or a certificate
    fs::path lib = copyOfModule("keyfolder.so");
    // A key that cannot be read and a certificate that cannot be read give different codes. In
    // both calls the other file is good, so the code belongs to the folder.
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY), codesign::signFile(lib, folder, dir / "signer.pem", {}, &error));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_E_NOT_FOUND), codesign::signFile(lib, dir / "signer.key", folder, {}, &error));
    // The failed attempts must not have left a signature in the library.
    EXPECT_EQ(static_cast<LONG>(TRUST_E_NOSIGNATURE), verify(lib));
}

TEST_F(Trust, FilesOverTwoGigabytesAreSignedAndCheckedWhole)
{
    // 2147483648 + 4096 = 2147487744, which is past 2147483647, the largest signed 32-bit value.
    constexpr std::uint64_t kSize = (std::uint64_t(2) << 30) + 4096;
    std::error_code ec;
    const auto space = fs::space(dir, ec);
    // Twice the file is a little over 4 GiB, so 5 GiB leaves some room.
    if (ec || space.available < (std::uint64_t(5) << 30))
        GTEST_SKIP() << "needs about 5 GiB free beside " << dir << " for a file of 2 GiB + 4 KiB and its signed copy";
    const fs::path big = dir / "big.bin";
    // Removes the files on each way out of the test, including a failed ASSERT. The error_code
    // form of remove does not throw for a failed removal, so the destructor can run when the
    // second file does not exist.
    struct Remove {
        fs::path p;
        ~Remove()
        {
            std::error_code e;
            fs::remove(p, e);
            fs::remove(fs::path(p) += ".signing", e);
        }
    } cleanup{big};
    // sparse, with bytes at the start, around the 2 GiB mark and at the end
    {
        std::ofstream out(big, std::ios::binary);
        out << "start of a large file";
        // The text has 12 bytes and starts 8 before the mark, so 8 lie below 2 GiB and 4 above.
        // Seeking past the end leaves a gap that reads as zeros.
        out.seekp(static_cast<std::streamoff>((std::uint64_t(2) << 30) - 8));
        out << "across 2 GiB";
        // Four bytes written at kSize - 4 make the file exactly kSize long.
        out.seekp(static_cast<std::streamoff>(kSize - 4));
        out << "end!";
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(kSize, fs::file_size(big));
    ASSERT_EQ(0u, sign(big, "signer"));
    EXPECT_EQ(0, verify(big));
    {
        ReadOnlyFile f;
        ASSERT_EQ(0u, f.open(big));
        std::uint64_t contentLength = 0;
        Bytes signature;
        ASSERT_EQ(0u, codesign::readSignature(f, contentLength, signature));
        // The content length must equal the size before signing, with no loss in the upper bits.
        EXPECT_EQ(kSize, contentLength);
    }
    // a byte past 2 GiB belongs to what was signed
    {
        std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
        // This is the last content byte, the "!" of "end!"; the signature starts right after it.
        // Opening for both reading and writing keeps the rest of the file.
        f.seekp(static_cast<std::streamoff>(kSize - 1));
        f.put('?');
    }
    EXPECT_EQ(static_cast<LONG>(TRUST_E_BAD_DIGEST), verify(big));
}
