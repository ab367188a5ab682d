// CA certificate selection.
#include "ca_select.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <strings.h>

#include "files.h"
#include "qel/registry_helpers.h"
#include "settings.h"
#include "win/private_files.h"
#include "win/env.h"
#include "win/wincrypt.h"

namespace qel {
namespace {

// Picks the root CA certificates of an environment out of the system certificate stores, compares
// their public keys with pinned hashes and writes them as PEM. The environment's name selects one
// row of a fixed table, and selectRootCa searches the row's store for its one or two CAs.
// checkRootCa compares pins without writing, while exportRootCa writes without looking at pins, so
// the check has to run before the export. prepareCaFile stands apart: it takes a configured file
// and turns DER into a temporary PEM file.
struct Row {
    const char* store;
    const char* firstCa; // null: the development root CA's name from the settings
    const char* locality;
    bool selfSigned;
    const char* secondCa;
};
// Indexed by environmentIndex, so the order must stay prod, beta, acc, then the row for other
// names. Localities must be in lower case, since findCertInStore lowers the issuer text and the CA
// name but not this field.
constexpr Row kRows[] = {
    {"ROOT", "Zorvak Certification Authority", "l=zorvak", true, "Zorvak Certification Authority Root"},
    {"ROOT", "Zorvak Certification Authority", "l=zorvakbeta", true, "Zorvak Beta Certification Authority Root"},
    {"ROOT", "Zorvak Certification Authority", "l=zorvakbeta", true, "Zorvak Acc Certification Authority Root"},
    {"Ca", nullptr, nullptr, false, "CA4K"},
};

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// `part` occurs in `text` followed by its end or a comma.
bool containsWhole(const std::string& text, const std::string& part)
{
    // A hit that runs on into a longer name is passed over: "cn=zorvak certification authority"
    // does not match within "cn=zorvak certification authority root", because a blank follows it
    // there.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        size_t end = at + part.size();
        if (end == text.size() || text[end] == ',')
            return true;
    }
    return false;
}

// Returns 0 with the first match copied into `der`, -2 when the store does not open and -4 when
// nothing matches.
int findCertInStore(const char* storeName, const std::string& caName, const char* locality, bool selfSigned,
                    std::vector<unsigned char>& der)
{
    win::HCERTSTORE store = win::CertOpenSystemStoreA(0, storeName);
    if (!store)
        return -2;
    const std::string cn = lower("cn=" + caName);
    int rc = -4;
    win::PCCERT_CONTEXT cert = nullptr;
    // As in the Windows API, each call frees the context passed in as the previous one, so the
    // `continue` paths must not free it; only leaving the loop early needs its own free.
    while ((cert = win::CertFindCertificateInStore(store, win::X509_ASN_ENCODING, 0, win::CERT_FIND_ISSUER_STR_A,
                                                    caName.c_str(), cert)) != nullptr) {
        char issuer[1024] = {};
        win::CertNameToStrA(win::X509_ASN_ENCODING, &cert->pCertInfo->Issuer, win::CERT_X500_NAME_STR, issuer,
                            sizeof issuer);
        std::string text = lower(issuer);
        // The X.500 text separates with ", ": compare without the blanks after commas.
        std::string compact;
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == ' ' && i > 0 && text[i - 1] == ','))
                compact += text[i];
        if (!containsWhole(compact, cn))
            continue;
        const auto& subject = cert->pCertInfo->Subject;
        const auto& issuerBlob = cert->pCertInfo->Issuer;
        // Self-signed here means that the encoded subject and issuer names are equal. The sizes
        // are compared first so that memcmp stays inside both blobs.
        if (selfSigned && (subject.cbData != issuerBlob.cbData ||
                           std::memcmp(subject.pbData, issuerBlob.pbData, subject.cbData) != 0))
            continue;
        if (locality && !containsWhole(compact, locality))
            continue;
        der.assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        rc = 0;
        win::CertFreeCertificateContext(cert);
        break;
    }
    win::CertCloseStore(store, 0);
    return rc;
}

bool appendPem(const std::string& pemFile, const std::vector<unsigned char>& der, bool create)
{
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x)
        return false;
    FILE* f = win::openPrivateStream(hostPathOf(pemFile), create ? "wb" : "ab");
    bool ok = f && PEM_write_X509(f, x) == 1;
    // Buffered data may reach the disk only at the close, so a failing fclose counts as a failed
    // write.
    if (f && std::fclose(f) != 0)
        ok = false;
    X509_free(x);
    return ok;
}

std::string developmentCaName()
{
    char* name = nullptr;
    ZOR_Utl_RegReadString(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "DevRootCaName", &name, nullptr);
    std::string out = name ? name : "";
    std::free(name);
    return out;
}

int selectRootCa(const std::string& environment, bool checkPins, std::vector<unsigned char>* derOut,
                 const std::string* pemFile)
{
    const Row& row = kRows[environmentIndex(environment)];
    std::string first = row.firstCa ? row.firstCa : developmentCaName();
    std::vector<unsigned char> der;
    // With no development CA name configured the first search counts as "not found", and the row's
    // second CA is still tried.
    int rc = first.empty() ? -4 : findCertInStore(row.store, first, row.locality, row.selfSigned, der);
    bool passed = false;
    if (rc == 0) {
        // Anything but 1 stops the search, so a certificate that cannot be decoded (-6) also ends
        // as -8.
        if (checkPins && isPinnedCaKey(der, environment) != 1)
            return -8;
        if (derOut)
            *derOut = der;
        if (pemFile && !appendPem(*pemFile, der, true))
            return -5;
        passed = true;
    }
    // The second CA is searched for when the first matched or was merely not found; a store that
    // did not open (-2) skips this. One match of the two is enough for 0.
    if ((rc == 0 || rc == -4) && row.secondCa) {
        std::vector<unsigned char> second;
        int rc2 = findCertInStore(row.store, row.secondCa, row.locality, row.selfSigned, second);
        if (rc2 == 0) {
            if (checkPins && isPinnedCaKey(second, environment) != 1)
                return -8;
            // `derOut` has room for one certificate, so a match for both CAs is reported as -7.
            if (derOut) {
                if (passed)
                    return -7;
                *derOut = second;
            }
            // The file is created here only when the first CA wrote nothing; otherwise this
            // certificate is appended behind it.
            if (pemFile && !appendPem(*pemFile, second, !passed))
                return -5;
            passed = true;
        } else if (rc2 != -4) {
            return rc2;
        }
        rc = passed ? 0 : -4;
    }
    return passed ? 0 : rc;
}

} // namespace

int environmentIndex(const std::string& name)
{
    std::string n = lower(name);
    if (n == "prod")
        return 0;
    if (n == "beta")
        return 1;
    if (n == "acc")
        return 2;
    return 3;
}

std::vector<std::string> pinnedKeys(const std::string& environment)
{
    return machineSettingList(std::string(kModuleKey) + "\\" + environment, "PinnedCaKeys");
}

int isPinnedCaKey(const std::vector<unsigned char>& der, const std::string& environment)
{
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x)
        return -6;
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x);
    unsigned char hash[SHA_DIGEST_LENGTH];
    // The hash covers the content of the public key's bit string, not the whole certificate. `key`
    // points into `x`, so `x` may be freed only after this.
    SHA1(key->data, static_cast<size_t>(key->length), hash);
    X509_free(x);
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    // Each call writes two digits and a NUL that the next call overwrites: 0x0A becomes "0A", and
    // 20 bytes give 40 characters plus the final NUL.
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", hash[i]);
    for (const std::string& pin : pinnedKeys(environment))
        if (strcasecmp(pin.c_str(), hex) == 0)
            return 1;
    return 0;
}

int checkRootCa(const std::string& environment)
{
    int rc = selectRootCa(environment, true, nullptr, nullptr);
    return rc == 0 ? 1 : rc == -8 ? 0 : rc;
}

int exportRootCa(const std::string& environment, const std::string& pemFile)
{
    return selectRootCa(environment, false, nullptr, &pemFile);
}

int prepareCaFile(std::string& path)
{
    std::ifstream in(hostPathOf(path), std::ios::binary);
    if (!in)
        return -1;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty())
        return -1;
    // '0' is 0x30, the tag of the SEQUENCE that opens a DER certificate.
    if (bytes[0] != '0') {
        // PEM: it must hold a certificate.
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        bool ok = x != nullptr;
        X509_free(x);
        BIO_free(bio);
        return ok ? 0 : -1;
    }
    auto folder = findTempFolder();
    if (!folder)
        return -1;
    char name[win::MAX_PATH + 1] = {};
    // With 0 as the unique number the Windows call also creates the file, which is why a failed
    // conversion deletes it. `path` changes only on success.
    if (win::GetTempFileNameA(folder->c_str(), "Cer", 0, name) == 0)
        return -1;
    if (!appendPem(name, bytes, true)) {
        deleteFile(name);
        return -1;
    }
    path = name;
    return 1;
}

} // namespace qel
