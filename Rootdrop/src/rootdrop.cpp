/*
 * Installs CA certificates into the Windows certificate stores and then offers to delete older
 * self-signed ones with the same name. RunRootdrop creates the Console, which carries the log and
 * the batch switch through the run, and runWithConsole opens the log, reports the start, rejects
 * unknown arguments, optionally edits the SecurityProviders value and walks the file list.
 * InstallCertificate takes each file through its checks, a question and the store update, and the
 * first file that fails ends the run with code 1. Output and questions go through the Console, so
 * batch mode and logging are decided in one place.
 */
#include "rootdrop.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "win/private_files.h"
#include "win/errors.h"
#include "win/file_read.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/time.h"
#include "win/version.h"
#include "win/wincrypt.h"

using namespace win;

namespace rootdrop {
namespace {

// Must stay in lower case, because it is searched for in an issuer text that has been through
// lower().
constexpr const char* kMakerName = "zorvak";
constexpr const char* kSecurityProvidersKey = "System\\CurrentControlSet\\Control\\SecurityProviders";
constexpr const char* kSecurityProvidersValue = "SecurityProviders";
constexpr const char* kMachineRootKey = "Software\\Zorvak";
constexpr const char* kCommonRootValue = "CommonRoot";
constexpr DWORD kAnswerSize = 260;
constexpr DWORD kIssuerSize = 80;
constexpr DWORD kSecurityProvidersSize = 512;

// Takes the text by value and changes that copy. The cast to unsigned char is needed because
// std::toupper is undefined for negative values, which a plain char above 0x7F can give.
std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only the text is folded, so the prefix must be passed in upper case: "/file:a.cer" matches
// "/FILE:", but a prefix of "/file:" would match nothing.
bool startsWithNoCase(const std::string& text, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return text.size() >= n && upper(text.substr(0, n)) == prefix;
}

bool sameBlob(const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b)
{
    // The length test comes first so that memcmp never reads past the shorter blob, and two empty
    // blobs are equal without their pointers being used.
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// A certificate counts as a root here when its issuer and subject names are byte for byte the
// same. This decides which store it goes to and whether older namesakes are looked for.
bool selfSigned(PCCERT_CONTEXT cert)
{
    return sameBlob(cert->pCertInfo->Issuer, cert->pCertInfo->Subject);
}

// Compares the whole encoded certificate, so two roots with the same name but different serial
// numbers are different.
bool sameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b)
{
    return a->cbCertEncoded == b->cbCertEncoded
        && std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

/// The console and the log of one run.
class Console {
public:
    Console(std::FILE* in, std::FILE* out) : m_in(in), m_out(out) {}
    // Closes the log on every return path of the run, as the Console lives in RunRootdrop for as
    // long as the run does.
    ~Console() { closeLog(); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Affects only what follows: text printed before this call still reaches the console.
    void setBatch(bool batch) { m_batch = batch; }
    bool batch() const { return m_batch; }

    bool openLog(const std::string& path)
    {
        // Append mode keeps the text of earlier runs in the same file.
        m_log = win::openPrivateStream(hostPath(path), "a"); // owner-only whatever the umask
        return m_log != nullptr;
    }

    void closeLog()
    {
        if (!m_log)
            return;
        // Leaves an empty line after the run, which separates it from the next one appended to the
        // same log.
        std::fputs("\n", m_log);
        std::fclose(m_log);
        m_log = nullptr;
    }

    // Formats in two passes: the first only measures, the second writes into a string of that
    // size, so a line has no fixed limit. The attribute counts the hidden object argument as 1,
    // hence 2 for the format and 3 for its values.
    [[gnu::format(printf, 2, 3)]] void PrintLine(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        // The measuring pass uses up the list it is given, so it works on a copy and leaves args
        // for the second pass.
        va_list copy;
        va_copy(copy, args);
        const int size = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
        // The extra 1 is for the terminator, which falls on the string's own closing null. A
        // failed or empty measurement skips this step and writes an empty text.
        if (size > 0)
            std::vsnprintf(text.data(), text.size() + 1, format, args);
        va_end(args);
        write(text);
    }

    /// One line of the console, cut to the buffer of 260 bytes; the rest of a longer line is
    /// dropped so that it does not answer the next question. Echoed into the log.
    std::string ReadAnswerLine()
    {
        std::string line;
        // End of input ends the line like a newline does, so an exhausted input gives an empty
        // answer, which confirm() takes as no.
        for (int c = std::fgetc(m_in); c != EOF && c != '\n'; c = std::fgetc(m_in)) {
            // Keeps at most 259 characters, leaving room for a terminator in 260. Of 300 typed
            // characters the last 41 are read and dropped.
            if (line.size() + 1 < kAnswerSize)
                line.push_back(static_cast<char>(c));
        }
        if (m_log) {
            std::fputs(line.c_str(), m_log);
            std::fputs("\n", m_log);
            std::fflush(m_log);
        }
        return line;
    }

    /// Asks a yes/no question: batch mode answers yes.
    bool confirm(const char* question)
    {
        // Returns before anything is printed, so in batch mode the question does not appear in the
        // log either.
        if (m_batch)
            return true;
        PrintLine("%s", question);
        const std::string answer = ReadAnswerLine();
        // Only the first character counts: "yes" and "Y" agree, while an empty line or " y" with a
        // leading space refuses.
        return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    }

private:
    // Batch mode silences the console but not the log. Each text is flushed at once, since a
    // question ends without a newline and would otherwise stay in the buffer while the program
    // waits for its answer.
    void write(const std::string& text)
    {
        if (!m_batch) {
            std::fputs(text.c_str(), m_out);
            std::fflush(m_out);
        }
        if (m_log) {
            std::fputs(text.c_str(), m_log);
            std::fflush(m_log);
        }
    }

    std::FILE* m_in;
    std::FILE* m_out;
    std::FILE* m_log = nullptr;
    bool m_batch = false;
};

void PrintUsage(Console& console)
{
    console.PrintLine("%s", "Adds one or more certificates to the Windows Certificate store.\nUsage:\n"
                            "Rootdrop /FILE:<certfile>[|<certfile2|...]\n");
    console.PrintLine("%s", "             [/BATCH] [/REGSCHANNEL] [/LOGFILE:<logfile>]\n");
    console.PrintLine("%s", "/FILE             One or more file names of the certificate files to add.\n"
                            "                  Multiple file names are seperated by a '|'.\n"
                            "                  The certificate must be in DER format.\n"
                            "                  This parameter must be enclosed in double quotes\n"
                            "                  when using the '|' seperator.\n"
                            "                  Example: \"/FILE:c:\\temp\\ca.cer|c:\\temp\\ca2.cer\"\n");
    console.PrintLine("%s", "/BATCH            Enables batch mode. In this mode there is no user\n"
                            "                  interaction with stdin and stdout.\n");
    console.PrintLine("%s", "/REGSCHANNEL      This parameter will add \"schannel.dll\" to the\n"
                            "                  SecurityProviders value of the registry key\n"
                            "                  System\\CurrentControlSet\\Control\\SecurityProviders\n");
    console.PrintLine("%s", "/LOGFILE          Sets the log file for this application.\n"
                            "                  Example: /LOGFILE:c:\\temp\\rootdrop.log\n");
}

// Call it directly after the failing function: another API call in between could replace the error
// code that is read here. The name shown is cut to 48 characters.
void printFailedCall(Console& console, const char* call)
{
    console.PrintLine("Failed call to %.48s; ret code is 0x%08lX.\n", call,
                      static_cast<unsigned long>(GetLastError()));
}

/// The FileVersion of the program's own version information (at most 40 characters), empty
/// when it cannot be read. The path is taken as the program was started; a Windows-style name
/// without extension gets ".exe" when no file of that name exists.
std::string ReadOwnFileVersion(Console& console, const std::string& programPath)
{
    std::string path = programPath;
    std::error_code error;
    // A dot anywhere in the path, even in a folder name or a leading "./", prevents the extension
    // from being added. The overload with an error code reports a failed lookup as false and does
    // not throw.
    if (path.find('.') == std::string::npos && !std::filesystem::is_regular_file(hostPath(path), error))
        path += ".exe";

    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) {
        printFailedCall(console, "GetFileVersionInfoSize");
        return {};
    }
    std::vector<BYTE> block;
    try {
        block.resize(size);
    } catch (const std::bad_alloc&) {
        console.PrintLine("Failed calloc.\n");
        return {};
    }
    if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data())) {
        printFailedCall(console, "GetFileVersionInfo");
        return {};
    }
    LPVOID value = nullptr;
    UINT length = 0;
    // A translation entry is two 16-bit values, so fewer than 4 bytes cannot be used. Only the
    // first entry of the list is read.
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) || length < 4) {
        printFailedCall(console, "VerQueryValue(Translation)");
        return {};
    }
    WORD translation[2];
    std::memcpy(translation, value, sizeof translation);
    char subBlock[64];
    // The string table is named by language and code page as eight hexadecimal digits: 0x0409 and
    // 0x04B0 give "\StringFileInfo\040904b0\FileVersion".
    std::snprintf(subBlock, sizeof subBlock, "\\StringFileInfo\\%04x%04x\\FileVersion", translation[0],
                  translation[1]);
    if (!VerQueryValueA(block.data(), subBlock, &value, &length) || value == nullptr) {
        printFailedCall(console, "VerQueryValue(FileVersion)");
        return {};
    }
    std::string version(static_cast<const char*>(value));
    return version.substr(0, 40);
}

/// The program's name for the start line: from its last path separator on, upper-cased.
std::string programNameForLog(const std::string& path)
{
    // The separator itself is kept, so "c:\tools\rootdrop.exe" becomes "\ROOTDROP.EXE". A path
    // without a separator is used whole.
    const std::size_t at = path.find_last_of("\\/");
    return upper(at == std::string::npos ? path : path.substr(at));
}

// Appends schannel.dll to the list of security providers unless it is already there. Problems are
// only printed: nothing is returned, so the outcome does not affect the exit code.
void RegisterSchannel(Console& console)
{
    HKEY key = nullptr;
    // Reading and writing are requested together, so a run that may not write stops here, before
    // it looks at the value.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSecurityProvidersKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key)
        != ERROR_SUCCESS) {
        console.PrintLine("Registry key %s not found", kSecurityProvidersKey);
        return;
    }
    // One byte more than the size given to the query, and filled with zeros, so the text stays
    // terminated even if the stored value has no terminator.
    char buffer[kSecurityProvidersSize + 1] = {};
    DWORD type = 0;
    DWORD size = kSecurityProvidersSize;
    // A value longer than 512 bytes makes the query fail and ends here too, so a truncated list is
    // never written back.
    if (RegQueryValueExA(key, kSecurityProvidersValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size)
            != ERROR_SUCCESS
        || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        console.PrintLine("Registry value %s\\%s not found.\n", kSecurityProvidersKey, kSecurityProvidersValue);
        RegCloseKey(key);
        return;
    }
    const std::string value(buffer, strnlen(buffer, std::min<DWORD>(size, kSecurityProvidersSize)));
    const std::string upperValue = upper(value);
    // The name counts only after a comma or a space. "credssp.dll,SCHANNEL.DLL" is recognised,
    // while a list that starts with the name gets it appended.
    if (upperValue.find(",SCHANNEL.DLL") != std::string::npos
        || upperValue.find(" SCHANNEL.DLL") != std::string::npos) {
        console.PrintLine("The SecurityProviders reg entry already includes schannel.dll.\n");
    } else {
        const std::string extended = value + ", schannel.dll";
        // The size includes the terminating null, as the registry expects for string data.
        if (RegSetValueExA(key, kSecurityProvidersValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(extended.c_str()),
                           static_cast<DWORD>(extended.size() + 1))
            == ERROR_SUCCESS)
            console.PrintLine("String schannel.dll appended to the SecurityProviders reg entry.\n");
        else
            console.PrintLine("Failed to open for %s updating the registry key %s", kSecurityProvidersValue,
                              kSecurityProvidersKey);
    }
    RegCloseKey(key);
}

/// The whole content of a certificate file; empty when it could not be read (said on the console).
std::vector<BYTE> ReadFileBytes(Console& console, const std::string& name)
{
    ReadOnlyFile file;
    // An empty file is refused like one that cannot be opened, so an empty result always means
    // failure to the caller.
    if (file.open(hostPath(name)) != ERROR_SUCCESS || file.size() == 0) {
        console.PrintLine("Opening of certificate file %s failed.\n", name.c_str());
        return {};
    }
    std::vector<BYTE> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(file.size()));
    } catch (const std::bad_alloc&) {
        console.PrintLine("Failed mallocation.\n");
        return {};
    }
    if (file.readAt(0, bytes.data(), bytes.size()) != ERROR_SUCCESS) {
        console.PrintLine("Reading of certificate file %s failed.\n", name.c_str());
        return {};
    }
    return bytes;
}

/// Whether the certificate is one of the CA certificate files of the installation: a file
/// "*.cer" in the folder named by CommonRoot of the machine's settings with the same content.
/// The machine's settings and the installation folder belong to the administrator, so a file
/// list handed to an elevated run cannot bring in a certificate of its own.
bool IsConfiguredCaCertificate(const std::vector<BYTE>& encoded, std::string& folderText)
{
    // The registry call accepts only a string value and terminates it. A missing value, another
    // type or a text too long for the buffer returns false with folderText untouched.
    char folder[1024] = {};
    DWORD size = sizeof folder;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kMachineRootKey, kCommonRootValue, RRF_RT_REG_SZ, nullptr, folder, &size)
        != ERROR_SUCCESS)
        return false;
    // Set before the folder is searched, so the caller can tell a missing setting (still empty)
    // from a certificate that was not found in the folder.
    folderText = folder;
    std::error_code error;
    // The error-code forms keep the iteration from throwing: a folder that does not exist or fails
    // midway ends the loop, and the certificate counts as not configured.
    for (std::filesystem::directory_iterator it(hostPath(folderText), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = lower(it->path().filename().string());
        // The length test protects the subtraction: for a name such as "ca", size() - 4 would wrap
        // round and compare() would throw.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cer") != 0)
            continue;
        std::vector<BYTE> configured;
        // A file that cannot be read is passed over, and the search goes on with the next one.
        if (readWholeFile(it->path(), configured) == ERROR_SUCCESS && configured == encoded)
            return true;
    }
    return false;
}

struct StoreName {
    DWORD location;
    const char* locationText;
    const char* name;
};

// Offers to delete the self-signed certificates of one store that bear the new root's name. A
// non-null keep spares the identical certificate. Errors are printed but not returned, because the
// new root is already installed by then.
void RemoveSameDnCertificates(Console& console, PCCERT_CONTEXT newCert, const StoreName& store,
                              PCCERT_CONTEXT keep)
{
    // The registry provider opens just the one store named by location and name. The current
    // user's ROOT store is therefore listed without the machine's roots, and the new root does not
    // turn up there.
    HCERTSTORE handle = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_A, X509_ASN_ENCODING, 0, store.location,
                                      store.name);
    if (!handle) {
        console.PrintLine("Error 0x%08lX from CertOpenStore(%s).\n", static_cast<unsigned long>(GetLastError()),
                          store.name);
        return;
    }
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context passed in and returns the next one, so the loop body must leave
    // cert valid and must not free it before continuing.
    while ((cert = CertEnumCertificatesInStore(handle, cert)) != nullptr) {
        // Both tests are needed: an intermediate issued by the root carries the same issuer name,
        // but its subject differs, so it is left alone.
        if (!selfSigned(cert) || !sameBlob(cert->pCertInfo->Issuer, newCert->pCertInfo->Issuer))
            continue;
        if (keep && sameEncoding(cert, keep))
            continue; // the root just installed here
        console.PrintLine("A CA certificate with the same DN exists in the %s %s store.\n", store.locationText,
                          store.name);
        if (!console.confirm("OK to delete it?  y | n (default) > ")) {
            console.PrintLine("Continuing without certificate deletion.\n");
            continue;
        }
        // Deleting frees the context it is given, even when it fails. The duplicate is spent on
        // that, and cert stays valid for the next enumeration call.
        PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(cert);
        if (!duplicate) {
            console.PrintLine("Error 0x%08lX from CertDuplicateCertificateContext.\n",
                              static_cast<unsigned long>(GetLastError()));
            // Leaving the loop early means no further enumeration call will free this context, so
            // it is freed here.
            CertFreeCertificateContext(cert);
            break;
        }
        if (CertDeleteCertificateFromStore(duplicate))
            console.PrintLine("Certificate deleted.\n");
        else
            console.PrintLine("Error 0x%08lX from CertDeleteCertificateFromStore.\n",
                              static_cast<unsigned long>(GetLastError()));
    }
    if (!CertCloseStore(handle, 0))
        console.PrintLine("Error 0x%08lX from CertCloseStore.\n", static_cast<unsigned long>(GetLastError()));
}

/// Installs one certificate file; true when it ends installed.
bool InstallCertificate(Console& console, const std::string& name)
{
    console.PrintLine("Reading certificate from file %s.\n", name.c_str());
    const std::vector<BYTE> encoded = ReadFileBytes(console, name);
    if (encoded.empty())
        return false;
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, encoded.data(), static_cast<DWORD>(encoded.size()));
    if (!cert) {
        console.PrintLine("Error 0x%08lX from CertCreateCertificateContext.\n",
                          static_cast<unsigned long>(GetLastError()));
        return false;
    }
    // Frees the context on every return below. It has to live to the end of the function because
    // the cleanup still compares against cert.
    struct Release {
        PCCERT_CONTEXT cert;
        ~Release() { CertFreeCertificateContext(cert); }
    } release{cert};
    console.PrintLine("Certificate context created from contents of the file.\n");
    const bool root = selfSigned(cert);

    // Room for 80 characters and the terminator. The maker's name is looked for in this text, in
    // whichever part of the issuer name it stands.
    char issuer[kIssuerSize + 1] = {};
    if (CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Issuer, CERT_X500_NAME_STR, issuer, sizeof issuer)
        == 0) {
        console.PrintLine("Failed call to CertNameToStr.\n");
        return false;
    }
    console.PrintLine("The issuer is %s.\n", issuer);
    if (lower(issuer).find(kMakerName) == std::string::npos) {
        console.PrintLine("The issuer of the certificate does not contain %s.\n", kMakerName);
        return false;
    }
    std::string folder;
    if (!IsConfiguredCaCertificate(encoded, folder)) {
        if (folder.empty())
            console.PrintLine("The CA certificate folder of the installation (CommonRoot) is not set.\n");
        else
            console.PrintLine("The certificate is not one of the CA certificates of the installation (%s).\n",
                              folder.c_str());
        return false;
    }
    const std::string serial = SerialNumberText(cert->pCertInfo->SerialNumber.pbData,
                                                cert->pCertInfo->SerialNumber.cbData);
    console.PrintLine("The serial number is %s.\n", serial.c_str());

    // The new root goes in first and its older namesakes go afterwards, so that a refusal or a
    // failure on the way never leaves the machine without a root of the maker.
    console.PrintLine("The specified certificate is going to be stored/replaced.\n");
    if (!console.confirm("OK to go on?  y | n (default) > "))
        return false;
    const char* storeName = root ? "ROOT" : "CA";
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, storeName);
    if (!store) {
        console.PrintLine("Error 0x%08lX from CertOpenStore(%s).\n", static_cast<unsigned long>(GetLastError()),
                          storeName);
        return false;
    }
    console.PrintLine("The %s HKLM store has been opened.\n", storeName);
    // Replaces a certificate with the same issuer and serial number, so repeating an installation
    // succeeds. An older root with another serial number is not replaced by this and is left to
    // the cleanup below.
    const bool added = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // Saved before the store is closed, since closing it may overwrite the last error.
    const DWORD addError = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        console.PrintLine("Error 0x%08lX from CertAddCertificateContextToStore.\n",
                          static_cast<unsigned long>(addError));
        return false;
    }
    console.PrintLine("Certificate successfully installed in the Local Machine %s store.\n",
                      root ? "Trusted Root Certificate Authorities" : "Intermediate Certification Authorities");
    // Only a new root triggers the cleanup; an intermediate never causes a deletion.
    if (root) {
        static const StoreName stores[] = {
            {CERT_SYSTEM_STORE_CURRENT_USER, "Current User", "ROOT"},
            {CERT_SYSTEM_STORE_CURRENT_USER, "Current User", "CA"},
            {CERT_SYSTEM_STORE_CURRENT_USER, "Current User", "MY"},
            {CERT_SYSTEM_STORE_LOCAL_MACHINE, "Local Machine", "ROOT"},
            {CERT_SYSTEM_STORE_LOCAL_MACHINE, "Local Machine", "CA"},
            {CERT_SYSTEM_STORE_LOCAL_MACHINE, "Local Machine", "MY"},
        };
        for (const StoreName& s : stores) {
            // The new root is spared only in the store it was just added to. An identical copy in
            // one of the other five stores is offered for deletion like any older namesake.
            const bool installedHere = s.location == CERT_SYSTEM_STORE_LOCAL_MACHINE && std::strcmp(s.name, "ROOT") == 0;
            RemoveSameDnCertificates(console, cert, s, installedHere ? cert : nullptr);
        }
    }
    // Refused or failed deletions still count as success, because the certificate itself is in
    // place.
    return true;
}

int runWithConsole(Console& console, const std::vector<std::string>& args)
{
    if (args.size() <= 1) {
        PrintUsage(console);
        return 1;
    }
    const RunSettings settings = ParseArguments(args);
    // The log is opened before batch mode is switched on, so a problem with the log file is shown
    // on the console even in a batch run. The run then continues without a log.
    if (settings.haveLogFile) {
        if (settings.logFile.empty())
            console.PrintLine("Empty /LOGFILE argument.\n");
        else if (!console.openLog(settings.logFile))
            console.PrintLine("The log file %s can not be opened.\n", settings.logFile.c_str());
    }
    console.setBatch(settings.batch);

    const std::string version = ReadOwnFileVersion(console, args[0]);
    console.PrintLine("Program %s version %s started.\n", programNameForLog(args[0]).c_str(), version.c_str());
    SYSTEMTIME now{};
    GetLocalTime(&now);
    console.PrintLine("Current date (MM/DD/YY) and time: %02u/%02u/%02u %02u:%02u:%02u.\r\n", now.wMonth, now.wDay,
                      now.wYear % 100u, now.wHour, now.wMinute, now.wSecond);

    // Index 0 is the program's path, so it can stand for "none". The test comes after the start
    // lines, which puts them in the log, and before any step that changes the machine.
    if (settings.lastUnrecognised > 0) {
        console.PrintLine("Invalid argument (%s).\n", args[static_cast<std::size_t>(settings.lastUnrecognised)].c_str());
        PrintUsage(console);
        return 1;
    }
    // Runs before the test for /FILE:, so the registry step is carried out even when the run then
    // ends with code 1 for a missing list.
    if (settings.registerSchannel)
        RegisterSchannel(console);
    if (!settings.haveFiles) {
        console.PrintLine("Missing /FILE argument.\n");
        PrintUsage(console);
        return 1;
    }
    std::size_t start = 0;
    // For "a||b" the names are "a", "" and "b", with start going 0, 2, 3, 5. Start may equal the
    // size, where substr still gives an empty name, so an empty list or a trailing "|" is skipped
    // and does not fail.
    while (start <= settings.files.size()) {
        std::size_t end = settings.files.find('|', start);
        if (end == std::string::npos)
            end = settings.files.size();
        const std::string name = settings.files.substr(start, end - start);
        start = end + 1;
        if (name.empty())
            continue;
        // Later files are not tried after a failure, and those already installed stay.
        if (!InstallCertificate(console, name)) {
            console.PrintLine("The installation has not succeeded.\n");
            return 1;
        }
    }
    return 0;
}

} // namespace

// Options are matched by prefix in any letter case, and a repeated /FILE: or /LOGFILE: replaces
// the earlier one. /BATCH and /REGSCHANNEL accept trailing text, so "/BATCHX" also switches batch
// mode on, while "/FILEX" lacks the colon and is unrecognised.
RunSettings ParseArguments(const std::vector<std::string>& args)
{
    RunSettings settings;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (startsWithNoCase(arg, "/FILE:")) {
            // Skips the 6 characters of "/FILE:". The rest may be empty, which is why haveFiles is
            // kept apart from the list.
            settings.files = arg.substr(6);
            settings.haveFiles = true;
        } else if (startsWithNoCase(arg, "/LOGFILE:")) {
            settings.logFile = arg.substr(9);
            settings.haveLogFile = true;
        } else if (startsWithNoCase(arg, "/BATCH")) {
            settings.batch = true;
        } else if (startsWithNoCase(arg, "/REGSCHANNEL")) {
            settings.registerSchannel = true;
        } else if (!arg.empty()) {
            // Overwritten each time, so the last unknown argument is the one reported. Empty
            // arguments are ignored.
            settings.lastUnrecognised = static_cast<int>(i);
        }
    }
    return settings;
}

std::string SerialNumberText(const unsigned char* leastFirst, std::size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Counts from the top byte down: with 7 bytes the indexes read are 6 to 1, and the least
    // significant byte is left out. With size 0 nothing is read and the text is empty.
    for (std::size_t n = 0; n < size && n < 6; ++n) {
        const unsigned char byte = leastFirst[size - 1 - n];
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

int RunRootdrop(const std::vector<std::string>& args, std::FILE* in, std::FILE* out)
{
    Console console(in, out);
    return runWithConsole(console, args);
}

} // namespace rootdrop
