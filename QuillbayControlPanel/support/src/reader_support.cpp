/*
 * Carries out the reader support's repairs and builds the driver page's address.
 * RunCertificateCleanup runs the deletions in a fixed order, registry tree, parameter folder, then
 * certificates, and turns the first failure into a text for the user. The registry and folder
 * deletions recurse depth first, because Windows removes neither a key with sub-keys nor a folder
 * that still has entries.
 */
#include "reader_support.h"
#include "paths.h"

#include <array>
#include <cstring>

#include "win/env.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/registry.h"
#include "win/wincrypt.h"

using namespace win;

namespace quillbay {
namespace {

// Compared with strcmp against the whole issuer string, so case, commas and spaces count; the
// entry with "Be" and "Ca" matches only that spelling.
constexpr std::array<const char*, 6> kMakerIssuers = {
    "BE, Zorvak, CA, Zorvak Certification Authority Root",
    "BE, Zorvak, CA, Zorvak Beta Certification Authority Root",
    "BE, ZorvakAcc, CA, Zorvak Acc Certification Authority Root",
    "BE, Zorvak, CA, Zorvak Dev2 Certification Authority Root",
    "Be, Zorvak, Ca, Zorvak Certification Authority",
    "BE, ROVIDEZORO, CA, Zorvak Certification Authority",
};

} // namespace

std::string FormatSystemMessage(DWORD code)
{
    char text[512] = {};
    // Inserts are ignored because no arguments are passed for them. On failure the length is 0,
    // which gives an empty string.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   sizeof text, nullptr);
    return std::string(text, n);
}

DWORD DeleteRegistryTree(HKEY root, const std::string& subKey, bool deleteKey)
{
    // An empty name would open `root` itself, and the loop would then delete everything below it.
    if (subKey.empty())
        return ERROR_BADKEY;
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(root, subKey.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS)
        return static_cast<DWORD>(status);
    // Index 0 is right on every pass, since each one deletes the sub-key it found and the rest
    // move up. With A and B, the passes delete A, then B, then meet ERROR_NO_MORE_ITEMS; a rising
    // index would skip B.
    for (;;) {
        char name[256] = {};
        DWORD length = sizeof name;
        status = RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            // Reached only once no sub-key is left. Without `deleteKey` the key stays, along with
            // its own values.
            status = deleteKey ? RegDeleteKeyA(root, subKey.c_str()) : ERROR_SUCCESS;
            break;
        }
        if (status != ERROR_SUCCESS)
            break;
        status = static_cast<LONG>(DeleteRegistryTree(key, name, true));
        if (status != ERROR_SUCCESS)
            break;
    }
    RegCloseKey(key);
    return static_cast<DWORD>(status);
}

DWORD DeleteFolderContents(const std::string& folder, bool deleteFolder)
{
    // A link is removed, never followed: emptying what it names would delete files outside the
    // folder. The folder itself is checked too, since the search would go through it.
    const DWORD own = GetFileAttributesA(folder.c_str());
    if (own != INVALID_FILE_ATTRIBUTES && (own & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (deleteFolder && !((own & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(folder.c_str())
                                                                  : DeleteFileA(folder.c_str())))
            return GetLastError();
        return ERROR_SUCCESS;
    }
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA(joinPath(folder, "*.*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return ERROR_SUCCESS;
    DWORD result = ERROR_SUCCESS;
    do {
        // This also skips "." and "..", which would otherwise send the recursion back into this
        // folder or up to its parent.
        if (data.cFileName[0] == '.')
            continue;
        const std::string path = joinPath(folder, data.cFileName);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            if (!((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(path.c_str())
                                                                      : DeleteFileA(path.c_str())))
                result = GetLastError();
        } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            result = DeleteFolderContents(path, true);
        } else {
            // DeleteFileA refuses a read-only file, so the attributes are reset first.
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileA(path.c_str()))
                result = GetLastError();
        }
    } while (result == ERROR_SUCCESS && FindNextFileA(find, &data));
    // A loop that ends without an error ended on FindNextFileA, so the last error tells the normal
    // end from a broken listing. It must be read before FindClose can change it.
    if (result == ERROR_SUCCESS && GetLastError() != ERROR_NO_MORE_FILES)
        result = GetLastError();
    FindClose(find);
    if (result != ERROR_SUCCESS)
        return result;
    if (deleteFolder) {
        SetFileAttributesA(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!RemoveDirectoryA(folder.c_str()))
            return GetLastError();
    }
    return ERROR_SUCCESS;
}

int DeleteZorvakCertificates()
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My");
    if (!store)
        return -1;
    int result = 0;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context passed in, so only the early exits from the loop free `cert`
    // themselves.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        char issuer[128] = {};
        if (CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Issuer, CERT_SIMPLE_NAME_STR, issuer, sizeof issuer)
            == 0) {
            result = -1;
            CertFreeCertificateContext(cert);
            break;
        }
        bool maker = false;
        for (const char* name : kMakerIssuers)
            maker = maker || std::strcmp(issuer, name) == 0;
        if (!maker)
            continue;
        // Deleting frees the context it is given, even on failure. The duplicate is spent on that,
        // and `cert` stays valid for the next enumeration step.
        PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(cert);
        if (!duplicate || !CertCompareCertificate(X509_ASN_ENCODING, duplicate->pCertInfo, cert->pCertInfo)
            || !CertDeleteCertificateFromStore(duplicate)) {
            result = -1;
            CertFreeCertificateContext(cert);
            break;
        }
    }
    CertCloseStore(store, 0);
    return result;
}

CleanupResult RunCertificateCleanup()
{
    const DWORD tree = DeleteRegistryTree(HKEY_CURRENT_USER, "Software\\Zorvak\\KRN\\GetCertificate\\Prod", false);
    // A missing key means there is nothing to delete and does not stop the clean-up.
    if (tree != ERROR_SUCCESS && tree != ERROR_FILE_NOT_FOUND && tree != ERROR_NO_MORE_ITEMS)
        return {false, "Error when deleting certificates: " + FormatSystemMessage(tree), "Error"};
    char appData[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableA("appdata", appData, sizeof appData);
    // 0 means the variable could not be read; a length of at least the buffer size means the value
    // did not fit.
    if (length == 0 || length >= sizeof appData)
        return {false, "appdata variable error: " + FormatSystemMessage(GetLastError()), "Error"};
    // Empties "Zorvak Services\Parameters\Prod" below the appdata folder but keeps "Prod" itself.
    if (DeleteFolderContents(joinPath(joinPath(joinPath(appData, "Zorvak Services"), "Parameters"), "Prod"), false) != ERROR_SUCCESS)
        return {false, "Error when deleting IPBlocklist", "Error"};
    if (DeleteZorvakCertificates() != 0)
        return {false, "Error when deleting Zorvak certificates", "Error"};
    return {true, "Cleanup OK", "Info"};
}

std::string DriverPageAddress(const std::string& languageCode, const std::string& site)
{
    // The comparison is case-sensitive, so "fr" gets the English page.
    const char* locale = languageCode == "FR" ? "fr-BE" : languageCode == "NL" ? "nl-BE" : "en-US";
    std::string address = site;
    // Adds the slash only where it is missing: "host" with "NL" becomes
    // "host/shunter.php?loc=nl-BE&sid=DriverInstallation", and so does "host/".
    if (!address.empty() && address.back() != '/')
        address += '/';
    return address + "shunter.php?loc=" + locale + "&sid=DriverInstallation";
}

} // namespace quillbay
