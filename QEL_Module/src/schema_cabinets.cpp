// Schema cabinets: found through the registry, checked against the installation's pinned
// signers, expanded into memory once per cabinet and process.
#include "schema_cabinets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "files.h"
#include "qel/registry_helpers.h"
#include "session.h"
#include "settings.h"
#include "win/private_files.h"
#include "win/cabinet.h"
#include "win/errors.h"
#include "win/text.h"
#include "win/wintrust.h"
#include "zorvak/signer_check.h"

using namespace win;
using namespace zorvak::signercheck;

namespace qel {
namespace {

// Finds the schema cabinet of a document type, checks its signature and signers, and unpacks it
// either into memory or into a folder. XMLSchemaProvider drives the memory path: registry, cache,
// verifyCabSignature, ExpandCabFileInMemory, then the cache again. extractCabToFolder is a
// separate path with its own callbacks. The callbacks handed to the cabinet library exchange their
// results with the callers through file-level variables, so both expansions run under
// expansionLock. XMLSchemaProvider takes that lock while it holds providerLock; taking the two in
// the opposite order elsewhere could deadlock.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Guards schemaCache. XMLSchemaProvider holds it for its whole run, so a second thread asking for
// the same cabinet waits and then finds it cached. The mutex is not recursive: code running under
// it must not call XMLSchemaProvider or forgetSchemaCache.
std::mutex& providerLock()
{
    static std::mutex m;
    return m;
}
// Guards the working variables of both expansions: g_names and g_buffers for memory, g_target,
// g_written, g_open and g_firstByteFix for folders. A callback may touch them because its caller
// holds the lock.
std::mutex& expansionLock()
{
    static std::mutex m;
    return m;
}

// The schemas of each cabinet, by its path; an entry is made only by a successful expansion.
std::map<std::string, std::vector<SchemaSource>>& schemaCache()
{
    static std::map<std::string, std::vector<SchemaSource>> cache;
    return cache;
}

// True needs both a successful read and a text; an empty text counts as present. On failure `out`
// is left empty, never with an earlier value.
bool regHasText(const char* key, const char* name, std::string& out)
{
    char* text = nullptr;
    const int ok = ZOR_Utl_RegReadString(QEL_HKEY_LOCAL_MACHINE, key, name, &text, nullptr);
    out = text ? text : "";
    std::free(text);
    return ok && text;
}

bool equalsNoCase(const std::string& a, const std::string& b)
{
    // The size test comes first because this form of std::equal reads as many characters from b as
    // a has. The casts are needed because toupper is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

/// The pinned signer thumbprints: the installation's setting SchemaSignerThumbprints (SHA-1 in
/// hexadecimal, items separated by ";", "," or blanks); items of another form are ignored.
std::vector<std::string> pinnedThumbprints()
{
    std::vector<std::string> out;
    for (const std::string& item : machineSettingList(kModuleKey, "SchemaSignerThumbprints")) {
        // 40 hexadecimal digits are the 20 bytes of a SHA-1 value, the form sha1Thumbprint
        // produces. With no valid item the list is empty and checkCabSigner can match nobody.
        if (item.size() == 40 && std::all_of(item.begin(), item.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            out.push_back(item);
    }
    return out;
}

// ---- expansion into memory ----
std::vector<std::string> g_names;                          // expansion working lists
// Runs parallel to g_names: the file named g_names[i] has its contents in g_buffers[i]. Both must
// grow and be cleared together.
std::vector<std::shared_ptr<std::vector<unsigned char>>> g_buffers;

// The handle is the buffer's position counted from 1, as memoryNotify gave it out. Blocks arrive
// in sequence and are appended; a result other than cb makes the library stop the copy.
UINT memoryWrite(INT_PTR hf, void* pv, UINT cb)
{
    if (hf < 1 || static_cast<std::size_t>(hf) > g_buffers.size())
        return static_cast<UINT>(-1);
    auto& buffer = *g_buffers[static_cast<std::size_t>(hf) - 1];
    const auto* bytes = static_cast<const unsigned char*>(pv);
    buffer.insert(buffer.end(), bytes, bytes + cb);
    return cb;
}

INT_PTR memoryNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n)
{
    if (type == fdintCOPY_FILE) {
        if (!CabNameStaysInside(n->psz1))
            return 0; // a name that leads out of the schema folder is not taken
        g_names.emplace_back(n->psz1);
        g_buffers.push_back(std::make_shared<std::vector<unsigned char>>());
        // The size after the push is the new buffer's 1-based handle: the first file gets 1.
        // Counting from 0 would not work, since 0 tells the library to skip the file.
        return static_cast<INT_PTR>(g_buffers.size());
    }
    // TRUE confirms that the file is complete. There is no descriptor to close, as the handle is
    // just a position in g_buffers.
    if (type == fdintCLOSE_FILE_INFO)
        return TRUE;
    return 0;
}

// Same numbers as extractCabToFolder uses for its cabinet path; the gap at -2 is that function's
// null target.
int checkCabinetPath(const char* path)
{
    if (!path)
        return -1;
    if (!*path)
        return -3;
    if (!fileExists(path))
        return -4;
    return 0;
}

// Opens the cabinet through the runtime callbacks and asks whether it is one: 0, -21 or -22.
int testCabinet(HFDI fdi, const std::string& path)
{
    // The open callback takes a writable char pointer, hence the copy.
    std::string p = path;
    const INT_PTR hf = CabCrtOpen(p.data(), CRT_O_BINARY | CRT_O_RDONLY | CRT_O_SEQUENTIAL, 0);
    if (hf == -1)
        return -21;
    FDICABINETINFO info{};
    const BOOL is = FDIIsCabinet(fdi, hf, &info);
    CabCrtClose(hf);
    return is ? 0 : -22;
}

// The folder keeps its trailing separator because FDICopy joins folder and name by plain
// concatenation. "C:\a\b.cab" becomes "C:\a\" and "b.cab"; a path beginning with "/" is cut at "/"
// instead. Without a separator the folder is empty and the name is the whole path.
void splitPath(const std::string& path, std::string& folder, std::string& name)
{
    const std::size_t cut = path.find_last_of(path.size() && path[0] == '/' ? "/" : "\\");
    if (cut == std::string::npos) {
        folder.clear();
        name = path;
    } else {
        folder = path.substr(0, cut + 1);
        name = path.substr(cut + 1);
    }
}

// ---- the signature message ----
struct StoreCloser {
    void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
struct MsgCloser {
    void operator()(HCRYPTMSG m) const { CryptMsgClose(m); }
};

// The certificate's SHA-1 thumbprint over its encoding, in upper-case hexadecimal: 0, or -1 when
// it cannot be had.
int sha1Thumbprint(PCCERT_CONTEXT cert, std::string& out)
{
    BYTE value[20] = {};
    DWORD size = sizeof value;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, value, &size) || size != sizeof value)
        return -1;
    out = HexUpper(value, size);
    return 0;
}

} // namespace

// Returns 1 when the signer or one of its countersigners is pinned, 0 when none is, and a negative
// code when the signature data cannot be read. This settles who signed; whether the cabinet's own
// signature holds is decided by WinVerifyTrust, which verifyCabSignature calls before this.
int checkCabSigner(const char* path)
{
    if (!path)
        return -1;
    WString wide;
    try {
        wide = ansiToWide(path);
    } catch (...) {
        return -2;
    }
    if (wide.empty() || wide.size() > MAX_PATH)
        return -2;
    HCERTSTORE rawStore = nullptr;
    HCRYPTMSG rawMsg = nullptr;
    DWORD encoding = 0, contentType = 0, formatType = 0;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, wide.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &rawStore, &rawMsg,
                          nullptr))
        return -3;
    // These two only own the handles, so that every return below closes them; the code goes on
    // using the raw ones. The message is declared last and therefore closed first.
    std::unique_ptr<void, StoreCloser> store(rawStore);
    std::unique_ptr<void, MsgCloser> msg(rawMsg);

    std::vector<BYTE> signerInfo;
    if (!MessageParam(rawMsg, CMSG_ENCODED_SIGNER, signerInfo))
        return -4;
    std::vector<BYTE> idBytes;
    if (!MessageParam(rawMsg, CMSG_SIGNER_CERT_INFO_PARAM, idBytes))
        return -6;
    const std::vector<std::string> pinned = pinnedThumbprints();
    // A shallow copy: the issuer and serial number inside still point into idBytes, which must
    // stay alive and unchanged while signerId is in use.
    CERT_INFO signerId = *reinterpret_cast<CERT_INFO*>(idBytes.data());
    std::vector<BYTE> counterInfo, countersigned;
    std::string previousSerial;
    // Round 0 looks at the signer, each later round at the countersigner of the one before. The
    // limit ends the walk after ten certificates however long the chain claims to be.
    for (int round = 0; round < 10; ++round) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(rawStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &signerId,
                                                          nullptr);
        if (!found)
            return -101;
        std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> signer(found,
                                                                                          &CertFreeCertificateContext);
        // a countersigner whose countersignature does not hold proves nothing
        if (round > 0 && !CountersignatureHolds(countersigned, signerInfo, found, rawStore))
            return 0;
        const std::string serial = SerialText(found);
        // A countersigner with the same serial number as the previous one brings nothing new, so
        // the walk ends.
        if (round > 0 && serial == previousSerial)
            return 0;
        previousSerial = serial;
        std::string thumbprint;
        // Shifted out of the range of the other codes: a failed thumbprint comes out as -201.
        if (int rc = sha1Thumbprint(found, thumbprint); rc != 0)
            return -200 + rc;
        for (const std::string& p : pinned)
            if (equalsNoCase(p, thumbprint))
                return 1;
        std::vector<BYTE> next;
        if (!NextCountersigner(signerInfo, next, counterInfo, signerId))
            return 0;
        // Moves one level outwards: the current signer information becomes what was countersigned,
        // and the countersigner's takes its place. CountersignatureHolds needs both in the next
        // round, so the order of the two moves matters.
        countersigned = std::move(signerInfo);
        signerInfo = std::move(next);
    }
    return 0;
}

// Returns 0 when the signature is accepted, 1 when WinVerifyTrust accepts it but no pinned signer
// is found, and otherwise the error of WinVerifyTrust or ERROR_INVALID_PARAMETER. The pinned list
// is consulted just for calls that are not interactive.
long verifyCabSignature(const char* path, bool interactive)
{
    if (!path)
        return static_cast<long>(ERROR_INVALID_PARAMETER);
    WString wide;
    try {
        wide = ansiToWide(path);
    } catch (...) {
        return static_cast<long>(ERROR_INVALID_PARAMETER);
    }
    WIN_TRUST_SUBJECT_FILE subject{nullptr, wide.c_str()};
    WIN_TRUST_ACTDATA_CONTEXT_WITH_SUBJECT data{nullptr, nullptr, &subject};
    GUID action = WIN_SPUB_ACTION_PUBLISHED_SOFTWARE;
    // INVALID_HANDLE_VALUE tells WinVerifyTrust that no user is present, so it shows no dialog; a
    // null window allows one.
    const HWND window = interactive ? nullptr : reinterpret_cast<HWND>(INVALID_HANDLE_VALUE);
    long result = WinVerifyTrust(window, &action, &data);
    // The negative codes of checkCabSigner end up as 1 too, so 1 means "not shown to be pinned"
    // and covers unreadable signer data as well.
    if (result == 0 && !interactive && checkCabSigner(path) < 1)
        result = 1;
    return result;
}

// Appends to `sources` and leaves what is already there. Codes: -1, -3 and -4 for the path, -20 no
// decompressor, -21 cannot be opened, -22 not a cabinet, -23 copying failed, -30 the decompressor
// could not be closed.
int ExpandCabFileInMemory(const char* cabinetPath, std::vector<SchemaSource>& sources)
{
    if (int rc = checkCabinetPath(cabinetPath); rc != 0)
        return rc;
    std::lock_guard<std::mutex> lock(expansionLock());
    g_names.clear();
    g_buffers.clear();
    ERF erf{};
    int result = 0;
    HFDI fdi = FDICreate(CabHeapAlloc, CabHeapFree, CabCrtOpen, CabCrtRead, memoryWrite, CabCrtClose, CabCrtSeek,
                         cpuUNKNOWN, &erf);
    if (!fdi)
        return -20;
    // The test closes its own handle; FDICopy opens the cabinet again from folder and name.
    result = testCabinet(fdi, cabinetPath);
    if (result == 0) {
        std::string folder, name;
        splitPath(cabinetPath, folder, name);
        if (!FDICopy(fdi, name.data(), folder.data(), 0, memoryNotify, nullptr, nullptr))
            result = -23;
    }
    // Destroyed after a failure too, but -30 does not replace an earlier code.
    if (!FDIDestroy(fdi) && result == 0)
        result = -30;
    // Also runs after a failed copy, so `sources` can then hold the files read so far, the last
    // one perhaps cut short. Callers must check the result first; XMLSchemaProvider expands into a
    // list of its own and drops it on failure.
    for (std::size_t i = 0; i < g_buffers.size(); ++i)
        sources.push_back(SchemaSource{g_names[i], g_buffers[i]});
    g_names.clear();
    g_buffers.clear();
    return result;
}

int XMLSchemaProvider(QelSession* session, const char* documentType, std::vector<SchemaSource>& sources)
{
    std::lock_guard<std::mutex> lock(providerLock());
    if (!documentType)
        return -1;
    std::string installRoot;
    if (!regHasText(kMachineRootKey, "InstallRoot", installRoot)) {
        logLine(session, "XMLSchemaProvider - Error Reading registry InstallRoot");
        return -1;
    }
    // Demo mode replaces the configured environment, so the cabinets come from the "demo_mode"
    // subkey.
    const std::string environment = module().demoMode ? std::string("demo_mode") : environmentOf(kMachineRootKey);
    const std::string key = std::string(kModuleKey) + "\\" + environment;
    logLine(session, "Reading " + key.substr(0, 128));
    const std::string valueName = std::string(documentType) + "Xsd";
    logLine(session, "Reading registry " + valueName.substr(0, 216));
    std::string value;
    if (!regHasText(key.c_str(), valueName.c_str(), value)) {
        logLine(session, "Error reading registry " + valueName);
        return -1;
    }
    // Joined without a separator, so either InstallRoot ends with one or the value begins with
    // one. For the document type "Order" the value read is "OrderXsd".
    const std::string path = installRoot + value;

    // A hit skips the file and signature checks: the contents were checked when they were expanded
    // and are served until forgetSchemaCache, even if the file has changed since.
    auto cached = schemaCache().find(path);
    if (cached != schemaCache().end()) {
        sources.insert(sources.end(), cached->second.begin(), cached->second.end());
        logLine(session, "XMLSchemaProviderInMemory use the cached value.");
        return 0;
    }

    if (fileExists(path) && verifyCabSignature(path.c_str(), false) == 1)
        deleteFile(path); // a foreign signer's cabinet is removed
    // Catches a cabinet that was never there as well as one just deleted.
    if (!fileExists(path)) {
        logLine(session, "can not access to cab file." + valueName);
        return -1;
    }
    logLine(session, ("Cab file found : " + path).substr(0, 255));
    // Asked again because the first check only served the removal. A result of 1 can still come up
    // here if the deletion did not succeed.
    const long trust = verifyCabSignature(path.c_str(), false);
    if (trust != 0) {
        // A trust failure is reported through lastError, -1019 for a signer that is not pinned and
        // -1017 for the rest, while the return value stays 0 and `sources` gets nothing. Callers
        // have to look at both.
        if (session)
            session->lastError = trust == 1 ? -1019 : -1017;
        return 0;
    }
    std::vector<SchemaSource> expanded;
    const int rc = ExpandCabFileInMemory(path.c_str(), expanded);
    char line[64];
    std::snprintf(line, sizeof line, "ExpandCabFileInMemory iRes = %d", rc);
    logLine(session, line);
    if (rc != 0)
        return -1;
    // Reached only with a complete expansion, so a failed cabinet is tried afresh on the next
    // request.
    schemaCache()[path] = expanded;
    sources.insert(sources.end(), expanded.begin(), expanded.end());
    return 0;
}

// Makes the next request read and check its cabinet again. It waits for a running
// XMLSchemaProvider; lists already handed out are copies and keep their entries.
void forgetSchemaCache()
{
    std::lock_guard<std::mutex> lock(providerLock());
    schemaCache().clear();
}

// ---- expansion into a folder ----
namespace {

std::string g_target;                     // ends with the folder's separator
// The caller's list, set just for the duration of FDICopy; null when the caller wants no names.
std::vector<std::string>* g_written = nullptr;
std::map<INT_PTR, std::string> g_open;    // handle -> host path of the file being written
std::map<int, bool> g_firstByteFix;       // cabinet descriptors read with "M" as their first byte

// The low two bits of oflag hold the access mode. Read-only opens are the cabinets, and these are
// marked for folderRead; extracted files do not come through here, as folderNotify opens them
// itself.
INT_PTR folderOpen(char* file, int oflag, int pmode)
{
    const INT_PTR hf = CabCrtOpen(file, oflag, pmode);
    if (hf != -1 && (oflag & 0x3) == CRT_O_RDONLY)
        g_firstByteFix[static_cast<int>(hf)] = true;
    return hf;
}

// A cabinet stored with another first byte is read as if it began with "M"; the file itself is
// never changed.
UINT folderRead(INT_PTR hf, void* pv, UINT cb)
{
    // The position has to be taken before the read moves it. Only a read starting at offset 0
    // contains the first byte, and going back to the start and reading again patches it again. The
    // memory expansion reads through CabCrtRead directly and has no such replacement.
    const off_t at = ::lseek(static_cast<int>(hf), 0, SEEK_CUR);
    const UINT n = CabCrtRead(hf, pv, cb);
    if (n != static_cast<UINT>(-1) && n > 0 && at == 0 && g_firstByteFix.count(static_cast<int>(hf)))
        static_cast<char*>(pv)[0] = 'M';
    return n;
}

int folderClose(INT_PTR hf)
{
    // The system reuses descriptor numbers, so a mark left behind could alter the first byte of
    // another file opened later under the same number.
    g_firstByteFix.erase(static_cast<int>(hf));
    return CabCrtClose(hf);
}

INT_PTR folderNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n)
{
    if (type == fdintCOPY_FILE) {
        if (!CabNameStaysInside(n->psz1))
            return 0;
        std::string name = n->psz1;
        const char sep = g_target.empty() ? '\\' : g_target.back();
        // Cabinet names may use either separator; all become the target's own. With the target
        // "/tmp/x/", the name "a\b.xsd" gives "/tmp/x/a/b.xsd".
        for (char& c : name)
            if (c == '\\' || c == '/')
                c = sep;
        const std::string out = g_target + name;
        const std::string host = hostPathOf(out);
        // A name can contain folders that do not exist yet.
        win::makeUserFolders(std::filesystem::path(host).parent_path());
        ::chmod(host.c_str(), 0600);
        ::unlink(host.c_str());
        // The unlink above makes this a new file. A copy left read-only by an earlier extraction
        // (mode 0444, set on closing) would otherwise refuse to be opened for writing.
        const int fd = win::openPrivateFile(host, O_WRONLY | O_CREAT | O_TRUNC);
        // -1 stops the whole copy, which extractCabToFolder reports as -23; 0 would merely skip
        // this file.
        if (fd < 0)
            return -1;
        g_open[fd] = host;
        // Listed on opening, before any contents are written, so after a failed copy the list can
        // name an incomplete file.
        if (g_written)
            g_written->push_back(out);
        return fd;
    }
    if (type == fdintCLOSE_FILE_INFO) {
        // The path is needed after the close, because the time and mode are set by path and a
        // write after setting the time would change it again.
        const std::string host = g_open[n->hf];
        g_open.erase(n->hf);
        ::close(static_cast<int>(n->hf));
        // MS-DOS date and time, local time
        struct tm t {};
        // The packed year counts from 1980 and tm_year from 1900, hence 80; months are stored from
        // 1 but tm_mon starts at 0. Seconds are kept in steps of two: the time 0x6DAA splits into
        // 13, 45 and 10, which is 13:45:20.
        t.tm_year = 80 + (n->date >> 9);
        t.tm_mon = ((n->date >> 5) & 0x0F) - 1;
        t.tm_mday = n->date & 0x1F;
        t.tm_hour = n->time >> 11;
        t.tm_min = (n->time >> 5) & 0x3F;
        t.tm_sec = (n->time & 0x1F) * 2;
        // Lets mktime work out whether daylight saving time applied.
        t.tm_isdst = -1;
        const time_t when = mktime(&t);
        // A date that mktime cannot represent leaves the file with the time of its writing.
        if (when != static_cast<time_t>(-1)) {
            struct timespec times[2] = {{when, 0}, {when, 0}};
            ::utimensat(AT_FDCWD, host.c_str(), times, 0);
        }
        // Bit 0x01 is the DOS read-only attribute.
        if (n->attribs & 0x01)
            ::chmod(host.c_str(), 0444);
        return TRUE;
    }
    return 0;
}

bool makeFolders(const std::string& target)
{
    std::error_code ec;
    const std::filesystem::path host = hostPathOf(target);
    // The folder is looked up afterwards as well; the error_code overload makes a failed lookup
    // count as false instead of throwing.
    return win::makeUserFolders(host) == 0 && std::filesystem::is_directory(host, ec);
}

} // namespace

// Existing files of the same names are replaced, and files extracted before a failure stay in the
// folder. The arguments are checked first (-1 to -5), then the target is created (-6); from -20 on
// the codes match ExpandCabFileInMemory. Signatures are not looked at here.
int extractCabToFolder(const char* cabinetPath, const char* target, std::vector<std::string>* written)
{
    if (!cabinetPath)
        return -1;
    if (!target)
        return -2;
    if (!*cabinetPath)
        return -3;
    if (!fileExists(cabinetPath))
        return -4;
    if (!*target)
        return -5;
    if (!makeFolders(target))
        return -6;
    std::lock_guard<std::mutex> lock(expansionLock());
    ERF erf{};
    HFDI fdi = FDICreate(CabHeapAlloc, CabHeapFree, folderOpen, folderRead, CabCrtWrite, folderClose, CabCrtSeek,
                         cpuUNKNOWN, &erf);
    if (!fdi)
        return -20;
    std::string cab = cabinetPath;
    int result = 0;
    {
        std::string p = cab;
        // Goes through folderOpen rather than testCabinet, so that the first-byte replacement
        // already applies when FDIIsCabinet reads the header.
        const INT_PTR hf = folderOpen(p.data(), CRT_O_BINARY | CRT_O_RDONLY | CRT_O_SEQUENTIAL, 0);
        if (hf == -1) {
            result = -21;
        } else {
            FDICABINETINFO info{};
            if (!FDIIsCabinet(fdi, hf, &info))
                result = -22;
            folderClose(hf);
        }
    }
    if (result == 0) {
        g_target = target;
        // The first character decides the style: "/" for a host path, "\" otherwise, so "C:\out"
        // becomes "C:\out\". The target is known not to be empty here, which makes the access to
        // its first and last characters valid.
        const char sep = g_target[0] == '/' ? '/' : '\\';
        if (g_target.back() != sep)
            g_target += sep;
        g_written = written;
        std::string folder, name;
        splitPath(cab, folder, name);
        if (!FDICopy(fdi, name.data(), folder.data(), 0, folderNotify, nullptr, nullptr))
            result = -23;
        // After a failed copy, files whose closing notification never came are still open. They
        // are closed here and forgotten, as their numbers would mean nothing to the next
        // extraction.
        for (auto& [hf, host] : g_open)
            ::close(static_cast<int>(hf));
        g_open.clear();
        g_written = nullptr;
    }
    if (!FDIDestroy(fdi) && result == 0)
        result = -30;
    return result;
}

std::string getCertDisplayName(PCCERT_CONTEXT certificate, DWORD flags)
{
    if (!certificate)
        return {};
    // Without a buffer the call returns the length including the terminator, so 1 means there is
    // no name. A six-letter name gives 7; the string is filled at that size and then cut to 6.
    const DWORD size = CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    if (size <= 1)
        return {};
    std::string name(size, '\0');
    CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name.data(), size);
    name.resize(size - 1);
    return name;
}

} // namespace qel
