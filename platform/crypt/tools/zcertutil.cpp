// zcertutil: certificate stores and code signatures from the command line, in the manner of
// Windows' certutil.
//
//   zcertutil [-user] -addstore STORE FILE        add the certificates of a DER or PEM file
//   zcertutil [-user] -store [STORE]              list a store ("MY" when none is named)
//   zcertutil [-user] -delstore STORE CERTID      delete by SHA-1 thumbprint or serial number
//   zcertutil [-user] -verify FILE                build and check a certificate's chain
//   zcertutil -signfile KEY CERT FILE [CERT...]   sign a file (win/codesign.h)
//   zcertutil -countersignfile KEY CERT FILE      countersign a signed file
//   zcertutil -verifyfile FILE                    check a file's signature (WinVerifyTrust)
//
// Without -user the stores are the local machine's. The exit code is 0 on success, 1 otherwise.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "win/codesign.h"
#include "win/errors.h"
#include "win/file_read.h"
#include "win/machine.h"
#include "win/text.h"
#include "win/wincrypt.h"
#include "win/wintrust.h"

using namespace win;

namespace {

using Bytes = std::vector<BYTE>;

// Goes to stderr, unlike the result lines, which are printed to stdout. main returns 1 after
// calling it.
void usage()
{
    std::fputs("Usage:\n"
               "  zcertutil [-user] -addstore STORE FILE\n"
               "  zcertutil [-user] -store [STORE]\n"
               "  zcertutil [-user] -delstore STORE CERTID\n"
               "  zcertutil [-user] -verify FILE\n"
               "  zcertutil -signfile KEY CERT FILE [CERT...]\n"
               "  zcertutil -countersignfile KEY CERT FILE\n"
               "  zcertutil -verifyfile FILE\n",
               stderr);
}

// Prints the code in hex and as a signed number, then the system's text if there is one:
// 0x80092004 appears as -2146885628. It returns 1 so that callers can end with "return
// failed(...)". Callers pass GetLastError() as an argument, so it is read before any printing here
// can change it.
int failed(const std::string& verb, DWORD code)
{
    std::string text = systemMessage(code);
    std::printf("CertUtil: %s command FAILED: 0x%08x (%d%s%s)\n", verb.c_str(), code, static_cast<int>(code),
                text.empty() ? "" : " ", text.c_str());
    return 1;
}

int succeeded(const std::string& verb)
{
    std::printf("CertUtil: %s command completed successfully.\n", verb.c_str());
    return 0;
}

// Maps a store name, ignoring case, to the heading shown to people: "root" gives "Trusted Root
// Certification Authorities". A name not in the table is returned as it is. The result is for
// display; stores are opened by the name the user typed.
std::string displayName(const std::string& store)
{
    struct Name {
        const char* store;
        const char* display;
    };
    static const Name names[] = {{"MY", "Personal"},
                                 {"ROOT", "Trusted Root Certification Authorities"},
                                 {"CA", "Intermediate Certification Authorities"},
                                 {"Disallowed", "Untrusted Certificates"},
                                 {"TrustedPublisher", "Trusted Publishers"}};
    for (const auto& n : names)
        if (equalsNoCase(store, n.store))
            return n.display;
    return store;
}

// Returns 0 on success or an error code, which lets callers write "if (DWORD e = readFile(...))"
// and pass e to failed().
DWORD readFile(const std::string& path, Bytes& out)
{
    return readWholeFile(hostPath(path), out);
}

/// The certificates of a DER file or of every CERTIFICATE block of a PEM file.
std::vector<Bytes> certificatesOf(const Bytes& bytes)
{
    std::vector<Bytes> out;
    static const char marker[] = "-----BEGIN";
    // The sizeof - 1 leaves the terminating zero out of the search. Without a marker the whole
    // file becomes one entry, unparsed, so an empty or garbage file is rejected later by
    // CertCreateCertificateContext. An empty result therefore means a PEM file in which no
    // certificate block was read.
    if (std::search(bytes.begin(), bytes.end(), marker, marker + sizeof marker - 1) == bytes.end()) {
        out.push_back(bytes);
        return out;
    }
    // The BIO reads straight from bytes without copying, so bytes must stay unchanged until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A successful read allocates name, header and data anew, so all three are freed in each
    // round. The loop ends at the end of the input or at the first block that cannot be read;
    // certificates found before that are kept.
    while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        // Other blocks, such as a private key stored in the same file, are passed over.
        if (std::string(name) == "CERTIFICATE")
            out.emplace_back(data, data + len);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(bio);
    return out;
}

std::string narrow(const WString& w) { return wideToUtf8(w); }

// Gives the issuer's or subject's full name. The reverse flag turns the encoded order around, so a
// name encoded as C, O, CN reads "CN=..., O=..., C=...".
std::string nameOf(PCCERT_CONTEXT c, bool issuer)
{
    const CERT_NAME_BLOB& blob = issuer ? c->pCertInfo->Issuer : c->pCertInfo->Subject;
    DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    // The first call measures and the second fills. The length includes the terminating zero, so
    // the string is cut to n - 1 afterwards; the test for zero keeps that subtraction from
    // wrapping.
    DWORD n = CertNameToStrW(X509_ASN_ENCODING, &blob, type, nullptr, 0);
    WString w(n, u'\0');
    CertNameToStrW(X509_ASN_ENCODING, &blob, type, w.data(), n);
    w.resize(n ? n - 1 : 0);
    return narrow(w);
}

// The short name used in the -addstore messages, fetched with the same measure-then-fill calls as
// nameOf. The flags argument of 0 selects the subject rather than the issuer.
std::string simpleName(PCCERT_CONTEXT c)
{
    DWORD n = CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    WString w(n, u'\0');
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, w.data(), n);
    w.resize(n ? n - 1 : 0);
    return narrow(w);
}

// CryptoAPI keeps serial numbers with the lowest byte first, so the bytes are printed from the
// end: serial 0x0A1B is stored as 1b 0a and comes out as "0a1b".
std::string serialText(PCCERT_CONTEXT c)
{
    std::string s;
    const auto& serial = c->pCertInfo->SerialNumber;
    // i runs from cbData down to 1 and is used as i - 1, because an unsigned counter could never
    // drop below zero to end the loop.
    for (DWORD i = serial.cbData; i > 0; --i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", serial.pbData[i - 1]);
        s += b;
    }
    return s;
}

// Hex of the SHA-1 hash with separator between the bytes. Listings pass a space; delStore passes
// an empty string so that the result can be compared with hexOnly's output.
std::string thumbprint(PCCERT_CONTEXT c, const char* separator)
{
    BYTE hash[20];
    DWORD size = sizeof hash;
    CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &size);
    std::string s;
    for (DWORD i = 0; i < size; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", hash[i]);
        if (i)
            s += separator;
        s += b;
    }
    return s;
}

// Converts the UTC time to local time and prints it as month/day/year on a 12-hour clock.
std::string timeText(const FILETIME& utc)
{
    FILETIME local{};
    FileTimeToLocalFileTime(&utc, &local);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&local, &st);
    // Hours 0 and 12 both show as 12: 00:05 becomes "12:05 AM" and 13:30 becomes "1:30 PM".
    int hour = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u/%u/%u %d:%02u %s", st.wMonth, st.wDay, st.wYear, hour, st.wMinute,
                  st.wHour < 12 ? "AM" : "PM");
    return buf;
}

// Opens the user's or the machine's system store. The provider ending in _A is the one that takes
// a narrow name, which is why name.c_str() can be passed directly. The result is null on failure,
// with the reason in GetLastError(); otherwise the caller must close it.
HCERTSTORE openStore(const std::string& name, bool user, bool readOnly)
{
    DWORD flags = (user ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE) |
                  (readOnly ? CERT_STORE_READONLY_FLAG : 0);
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, flags, name.c_str());
}

// Reads and splits the file before opening the store, so an unreadable file never touches it.
// Certificates are added in file order up to the first failure; those added before it stay in the
// store.
int addStore(bool user, const std::string& store, const std::string& file)
{
    const std::string verb = "-addstore";
    Bytes bytes;
    if (DWORD e = readFile(file, bytes))
        return failed(verb, e);
    auto certs = certificatesOf(bytes);
    if (certs.empty())
        return failed(verb, CRYPT_E_NO_MATCH);
    HCERTSTORE s = openStore(store, user, false);
    if (!s)
        return failed(verb, GetLastError());
    std::printf("%s \"%s\"\n", store.c_str(), displayName(store).c_str());
    int rc = 0;
    for (const auto& der : certs) {
        PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        if (!c) {
            // Leaves the loop rather than the function, so the store is still closed below.
            rc = failed(verb, GetLastError());
            break;
        }
        // CERT_STORE_ADD_NEW refuses a certificate that is already there. That case is reported
        // but not counted as a failure, so adding the same file twice still exits with 0.
        if (CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr)) {
            std::printf("Certificate \"%s\" added to store.\n", simpleName(c).c_str());
        } else if (GetLastError() == CRYPT_E_EXISTS) {
            std::printf("Certificate \"%s\" already in store.\n", simpleName(c).c_str());
        } else {
            // The error is read and reported before the context is freed, since freeing could
            // change the last error.
            rc = failed(verb, GetLastError());
            CertFreeCertificateContext(c);
            break;
        }
        CertFreeCertificateContext(c);
    }
    CertCloseStore(s, 0);
    // A nonzero rc means failed() has already printed its line, so the success line is left out.
    return rc ? rc : succeeded(verb);
}

// Prints where a certificate's private key is kept. Most of the listing does not depend on it: a
// certificate without this property simply gets no extra lines.
void printKeyProvInfo(PCCERT_CONTEXT c)
{
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return;
    std::vector<BYTE> buf(size);
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size))
        return;
    // The structure's string pointers lead into the same buffer, so buf has to live until both
    // names are printed.
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
    if (info->pwszContainerName)
        std::printf("  Key Container = %s\n", narrow(info->pwszContainerName).c_str());
    if (info->pwszProvName)
        std::printf("  Provider = %s\n", narrow(info->pwszProvName).c_str());
}

// Opens the store read-only, as nothing is changed. An empty store gives the heading and the
// success line.
int listStore(bool user, const std::string& store)
{
    const std::string verb = "-store";
    HCERTSTORE s = openStore(store, user, true);
    if (!s)
        return failed(verb, GetLastError());
    std::printf("%s \"%s\"\n", store.c_str(), displayName(store).c_str());
    int index = 0;
    // CertEnumCertificatesInStore frees the context it is handed and returns the next one, so the
    // body must not free c. Leaving the loop early would require freeing it by hand.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)); ++index) {
        std::printf("================ Certificate %d ================\n", index);
        std::printf("Serial Number: %s\n", serialText(c).c_str());
        std::printf("Issuer: %s\n", nameOf(c, true).c_str());
        std::printf(" NotBefore: %s\n", timeText(c->pCertInfo->NotBefore).c_str());
        std::printf(" NotAfter: %s\n", timeText(c->pCertInfo->NotAfter).c_str());
        std::printf("Subject: %s\n", nameOf(c, false).c_str());
        // This compares names alone; the certificate's signature plays no part in the label.
        if (CertCompareCertificateName(X509_ASN_ENCODING, &c->pCertInfo->Issuer, &c->pCertInfo->Subject))
            std::printf("Root Certificate: Subject matches Issuer\n");
        else
            std::printf("Non-root Certificate\n");
        std::printf("Cert Hash(sha1): %s\n", thumbprint(c, " ").c_str());
        printKeyProvInfo(c);
        std::printf("\n");
    }
    CertCloseStore(s, 0);
    return succeeded(verb);
}

// Reduces an id to bare lower-case hex so that common spellings compare equal: "0A:1B" and "0a 1b"
// both give "0a1b". Any character other than a hex digit, space or colon makes the whole result
// empty, which delStore treats as an invalid argument.
std::string hexOnly(const std::string& text)
{
    std::string out;
    for (char ch : text)
        if (std::isxdigit(static_cast<unsigned char>(ch)))
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        else if (ch != ' ' && ch != ':')
            return {};
    return out;
}

// Deletes each certificate whose thumbprint or serial number equals id. A serial number can match
// more than one certificate, and the loop goes on after a match, so all matches are attempted.
int delStore(bool user, const std::string& store, const std::string& id)
{
    const std::string verb = "-delstore";
    std::string wanted = hexOnly(id);
    if (wanted.empty())
        return failed(verb, static_cast<DWORD>(E_INVALIDARG));
    HCERTSTORE s = openStore(store, user, false);
    if (!s)
        return failed(verb, GetLastError());
    std::printf("%s \"%s\"\n", store.c_str(), displayName(store).c_str());
    int index = 0, deleted = 0;
    DWORD error = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)); ++index) {
        std::string serial = serialText(c);
        // Leading zeros are ignored for serial numbers, so "A1B" finds the one printed as "0a1b".
        // For a string of zeros find_first_not_of returns npos, which min turns into the size,
        // giving an empty string instead of an exception from substr. Thumbprints are compared
        // untrimmed.
        std::string trimmed = serial.substr(std::min(serial.find_first_not_of('0'), serial.size()));
        std::string wantedTrimmed = wanted.substr(std::min(wanted.find_first_not_of('0'), wanted.size()));
        if (thumbprint(c, "") != wanted && trimmed != wantedTrimmed)
            continue;
        std::printf("Deleting Certificate %d\n", index);
        // CertDeleteCertificateFromStore frees the context it receives, even when it fails. The
        // enumeration still needs c for its next step, so a duplicate is handed over instead.
        if (CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)))
            ++deleted;
        else
            error = GetLastError();
    }
    CertCloseStore(s, 0);
    // An error outranks the count: if one match was deleted and another failed, the command still
    // fails, with the last error met.
    if (error)
        return failed(verb, error);
    if (!deleted)
        return failed(verb, CRYPT_E_NOT_FOUND);
    return succeeded(verb);
}

// Checks the first certificate in the file; further ones are neither checked nor offered to the
// chain builder. The store choice matters here because user selects the chain engine, and with it
// the roots that count as trusted.
int verifyCertificate(bool user, const std::string& file)
{
    const std::string verb = "-verify";
    Bytes bytes;
    if (DWORD e = readFile(file, bytes))
        return failed(verb, e);
    auto certs = certificatesOf(bytes);
    if (certs.empty())
        return failed(verb, CRYPT_E_NO_MATCH);
    PCCERT_CONTEXT c =
        CertCreateCertificateContext(X509_ASN_ENCODING, certs[0].data(), static_cast<DWORD>(certs[0].size()));
    if (!c)
        return failed(verb, GetLastError());
    std::printf("Issuer:\n    %s\nSubject:\n    %s\nCert Serial Number: %s\n\n", nameOf(c, true).c_str(),
                nameOf(c, false).c_str(), serialText(c).c_str());
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(user ? HCCE_CURRENT_USER : HCCE_LOCAL_MACHINE, c, nullptr, nullptr, nullptr, 0,
                                 nullptr, &chain)) {
        // Saved first, because freeing the context could overwrite it.
        DWORD err = GetLastError();
        CertFreeCertificateContext(c);
        return failed(verb, err);
    }
    std::printf("ChainContext.dwInfoStatus = 0x%x\nChainContext.dwErrorStatus = 0x%x\n", chain->TrustStatus.dwInfoStatus,
                chain->TrustStatus.dwErrorStatus);
    // Element 0 of a simple chain is the certificate being checked, and later elements lead
    // towards the root.
    for (DWORD i = 0; i < chain->cChain; ++i) {
        PCERT_SIMPLE_CHAIN sc = chain->rgpChain[i];
        for (DWORD j = 0; j < sc->cElement; ++j) {
            PCERT_CHAIN_ELEMENT e = sc->rgpElement[j];
            std::printf("CertContext[%u][%u]: dwInfoStatus=0x%x dwErrorStatus=0x%x\n  Issuer: %s\n  Subject: %s\n", i, j,
                        e->TrustStatus.dwInfoStatus, e->TrustStatus.dwErrorStatus,
                        nameOf(e->pCertContext, true).c_str(), nameOf(e->pCertContext, false).c_str());
        }
    }
    // The -1 indexes stand for no particular chain or element until the policy check fills them
    // in. A chain can be built and still be bad, so the outcome is taken from status.dwError.
    CERT_CHAIN_POLICY_PARA para{sizeof para, 0, nullptr};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, -1, -1, nullptr};
    CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &para, &status);
    // status is a local structure, so its error and indexes can still be read after the chain is
    // freed.
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(c);
    if (status.dwError) {
        std::printf("Chain %d, element %d is in error\n", status.lChainIndex, status.lElementIndex);
        return failed(verb, status.dwError);
    }
    std::printf("Verified.\n");
    return succeeded(verb);
}

// Serves both signing verbs. args holds KEY, CERT, FILE in command-line order, while the codesign
// functions take the file first, hence the indexes 2, 0, 1. main must have checked that at least
// three are present.
int signFile(const std::vector<std::string>& args, bool counter)
{
    const std::string verb = counter ? "-countersignfile" : "-signfile";
    std::string error;
    DWORD rc;
    if (counter) {
        rc = codesign::countersignFile(hostPath(args[2]), hostPath(args[0]), hostPath(args[1]), &error);
    } else {
        std::vector<std::filesystem::path> extra;
        // Anything after FILE is an additional certificate: with "KEY CERT FILE CA", extra
        // receives CA alone.
        for (std::size_t i = 3; i < args.size(); ++i)
            extra.push_back(hostPath(args[i]));
        rc = codesign::signFile(hostPath(args[2]), hostPath(args[0]), hostPath(args[1]), extra, &error);
    }
    if (rc) {
        // The detailed text, when there is one, comes before the standard failure line.
        if (!error.empty())
            std::printf("%s\n", error.c_str());
        return failed(verb, rc);
    }
    std::printf("File \"%s\" %s.\n", args[2].c_str(), counter ? "countersigned" : "signed");
    return succeeded(verb);
}

// Gets the verdict from WinVerifyTrust, then opens the embedded signature separately to name the
// signer. The verdict is reported last, so a file whose signature does not verify can still show
// who signed it.
int verifyFile(const std::string& file)
{
    const std::string verb = "-verifyfile";
    // fileInfo and the later query hold a pointer to this string's characters, so it must outlive
    // both.
    WString path = utf8ToWide(hostPath(file).string());
    WINTRUST_FILE_INFO fileInfo{sizeof fileInfo, path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = WinVerifyTrust(nullptr, &action, &data);
    // The verify action leaves state attached to data; a second call with the same structure
    // releases it. The verdict was stored from the first call and is not touched by this one.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);

    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    // Failure here just means that no signer is printed; it does not alter the result.
    if (CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                         CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr)) {
        DWORD size = 0;
        if (CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) {
            std::vector<BYTE> buf(size);
            if (CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, buf.data(), &size)) {
                // The message gives the issuer and serial number of its first signer, and
                // CERT_FIND_SUBJECT_CERT uses those to pick the matching certificate from the ones
                // carried in the signature.
                PCCERT_CONTEXT signer = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT,
                                                                   buf.data(), nullptr);
                if (signer) {
                    std::printf("Signer:\n    %s\n    Cert Hash(sha1): %s\n", nameOf(signer, false).c_str(),
                                thumbprint(signer, " ").c_str());
                    CertFreeCertificateContext(signer);
                }
            }
        }
        CryptMsgClose(msg);
        CertCloseStore(store, 0);
    }
    if (result)
        return failed(verb, static_cast<DWORD>(result));
    std::printf("Signature verified.\n");
    return succeeded(verb);
}

} // namespace

// Strips an optional -user and then the verb, so that the handlers see their operands from
// args[0]. -user is recognised in first position only.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bool user = false;
    if (!args.empty() && equalsNoCase(args[0], "-user")) {
        user = true;
        args.erase(args.begin());
    }
    if (args.empty()) {
        usage();
        return 1;
    }
    std::string verb = args[0];
    args.erase(args.begin());
    // Verb and operand count must both fit before a handler runs, which lets handlers index args
    // without checks. "-addstore ROOT" without a file matches no branch and ends at the usage text
    // with exit code 1.
    if (equalsNoCase(verb, "-addstore") && args.size() == 2)
        return addStore(user, args[0], args[1]);
    if (equalsNoCase(verb, "-store") && args.size() <= 1)
        return listStore(user, args.empty() ? "MY" : args[0]);
    if (equalsNoCase(verb, "-delstore") && args.size() == 2)
        return delStore(user, args[0], args[1]);
    if (equalsNoCase(verb, "-verify") && args.size() == 1)
        return verifyCertificate(user, args[0]);
    if (equalsNoCase(verb, "-signfile") && args.size() >= 3)
        return signFile(args, false);
    if (equalsNoCase(verb, "-countersignfile") && args.size() == 3)
        return signFile(args, true);
    if (equalsNoCase(verb, "-verifyfile") && args.size() == 1)
        return verifyFile(args[0]);
    usage();
    return 1;
}
