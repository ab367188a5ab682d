// The session function interface.
#include "session.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
#include <strings.h>

#include "ca_select.h"
#include "card_watcher.h"
#include "base64.h"
#include "files.h"
#include "login.h"
#include "qel/qel_module.h"
#include "qel/registry_helpers.h"
#include "schema_cabinets.h"
#include "settings.h"
#include "transport.h"
#include "win/machine.h"
#include "win/private_files.h"
#include "win/module.h"

// Implements the C functions through which a caller opens a session, gives it a request document
// and attachments, and reads back what was received. A handle is the session pointer itself, cast
// both ways. The setters and the getters of received data pass through enter, which resets the
// error codes, and then through a check helper. callDone decides the order of use: attachments and
// the working directory are refused once it is set, received data until it is set, and a new
// request document returns it to 0. Failures come back as 0 or null, with the reason left in
// lastError or in the module-wide moduleError.
#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace qel {
namespace {

// The limit is on the sum of the attachment sizes: 500 * 1048576 = 524288000 bytes, and a total of
// exactly that is still accepted.
constexpr std::uint64_t kMaxAttachmentsSize = 500ull * 1048576ull;
constexpr size_t kMaxAttachments = 20;
std::atomic<int> g_sessionCount{0};

// Adapts logLine to the callback form parseRequestDocument takes; the untyped argument must be the
// session passed along with it.
void sessionLogLine(void* session, const char* line) { logLine(static_cast<QelSession*>(session), line); }

// The sessions still open, ended when the library is unloaded.
class ModuleApp {
public:
    ~ModuleApp()
    {
        std::vector<QelSession*> open;
        // The list is emptied before the deletes, so nothing done while a session is being
        // destroyed can change the vector this loop walks.
        open.swap(m_sessions);
        for (QelSession* s : open)
            delete s;
    }
    void add(QelSession* s) { m_sessions.push_back(s); }
    // Only drops the pointer; the caller still has to delete the session. A pointer that is not
    // listed is ignored.
    void remove(QelSession* s) { std::erase(m_sessions, s); }
    bool contains(QelSession* s) const { return std::find(m_sessions.begin(), m_sessions.end(), s) != m_sessions.end(); }

private:
    std::vector<QelSession*> m_sessions;
};
ModuleApp& app()
{
    static ModuleApp a;
    return a;
}

QelSession* sessionOf(QEL_SESSION handle) { return reinterpret_cast<QelSession*>(handle); }
QEL_SESSION handleOf(QelSession* s) { return reinterpret_cast<QEL_SESSION>(s); }

// Copies the text before freeing it, because the registry helper hands over a malloc'd buffer. A
// null result becomes an empty string, so callers test for empty only.
std::string readText(QEL_HKEY root, const char* key, const char* name, const char* dflt)
{
    char* text = nullptr;
    ZOR_Utl_RegReadString(root, key, name, &text, dflt);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

std::uint32_t readNumber(QEL_HKEY root, const char* key, const char* name)
{
    // Zero is both the starting value and the default given to the read, so a flag that is not
    // configured counts as off.
    std::uint32_t v = 0;
    ZOR_Utl_RegReadDword(root, key, name, &v, 0);
    return v;
}

// Enters a function that acts on a session: moduleError -1 for a null one, else both errors 0.
QelSession* enter(QEL_SESSION handle)
{
    // Set before the null test so that the early return already carries the error. It must go back
    // to 0 afterwards, because qel_getLastErrorCode lets a non-zero moduleError hide the session's
    // own error.
    module().moduleError = -1;
    QelSession* s = sessionOf(handle);
    if (!s)
        return nullptr;
    module().moduleError = 0;
    s->lastError = 0;
    return s;
}

// Returns false so that a check can record its code and leave in one statement.
bool fail(QelSession* s, const char* function, std::int32_t code)
{
    s->lastError = code;
    logError(s, function);
    return false;
}

// Argument check of file and folder arguments.
bool checkPath(QelSession* s, const char* function, const char* path, bool folder, bool refusedAfterCall)
{
    // The order decides which code the caller sees: -1005 for too late, then -1002 for null, -1003
    // for empty and -1004 for missing. The null test must also come before the path is
    // dereferenced.
    if (refusedAfterCall && s->callDone)
        return fail(s, function, -1005);
    if (!path)
        return fail(s, function, -1002);
    if (!*path)
        return fail(s, function, -1003);
    bool exists = folder ? folderExists(win::withSeparator(path)) : fileExists(path);
    if (!exists)
        return fail(s, function, -1004);
    return true;
}

// Sets -1006 without logging; each getter logs the failure under its own function name.
bool gettersAllowed(QelSession* s)
{
    if (!s->callDone) {
        s->lastError = -1006;
        return false;
    }
    return true;
}

const char* keep(QelSession* s, const std::string& text)
{
    // A std::list never moves its elements, so pointers handed out earlier stay valid as more
    // strings are added; a vector would invalidate them when it grows. They last until
    // clearRequest empties the list or the session is deleted.
    s->returnedStrings.push_back(text);
    return s->returnedStrings.back().c_str();
}

std::vector<std::string> allowedHostSuffixes() { return machineSettingList(kModuleKey, "AllowedHostSuffix"); }

bool findServerAddress(QelSession* s)
{
    if (!s->documentType || s->documentType->empty()) {
        s->lastError = -1011;
        logLine(s, "qel_setRequestDocument: no document type !");
        return false;
    }
    // The value name is the document type plus "Url": type ePaymentSignRequest is looked up as
    // ePaymentSignRequestUrl, under the module key's demo_mode subkey in demo mode, otherwise
    // under the subkey named after the environment, such as prod.
    std::string name = *s->documentType + "Url";
    std::string key = std::string(kModuleKey) + "\\" +
                      (module().demoMode ? std::string("demo_mode") : environmentOf(kSuiteKey));
    logLine(s, "qel_setRequestDocument: retrieve URL from: " + key);
    std::string url = readText(QEL_HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), "");
    if (url.empty()) {
        s->lastError = -2008;
        logLine(s, "qel_setRequestDocument: No URL found");
        return false;
    }
    if (!module().demoMode) {
        if (strncasecmp(url.c_str(), "https://", 8) != 0) {
            s->lastError = -1012;
            logLine(s, "qel_setRequestDocument: found URL is not a valid secured URL: " + url);
            return false;
        }
        if (!hostAllowed(url, allowedHostSuffixes())) {
            s->lastError = -1024;
            logLine(s, "qel_setRequestDocument: found URL is not allowed (not white listed) " + url);
            return false;
        }
    }
    // Stored only after the checks have passed, so a refused address does not stay in the session.
    s->serverUrl = url;
    logLine(s, "qel_setRequestDocument: URL: " + url);
    return true;
}

} // namespace

ModuleState& module()
{
    static ModuleState state;
    return state;
}

std::string environmentOf(const char* key)
{
    return readText(QEL_HKEY_LOCAL_MACHINE, key, "System", "prod");
}

void clearRequest(QelSession* s)
{
    // Files are deleted before their names are forgotten. The received names are relative, so
    // workingDirectory must still be the folder they were stored in; qel_setWorkingDirectory keeps
    // this true by refusing with -1005 once callDone is set.
    s->serverUrl.reset();
    s->documentType.reset();
    s->requestDocument.reset();
    s->attachments.clear();
    if (s->responseDocument && !s->keepTempFiles)
        deleteFile(*s->responseDocument);
    s->responseDocument.reset();
    // An empty entry stands for an attachment without a file, which qel_getAttachment answers with
    // -1009. Without the test, the path built here would be the working directory itself.
    for (const std::string& name : s->receivedAttachments)
        if (!s->keepTempFiles && !name.empty())
            deleteFile(win::withSeparator(s->workingDirectory) + name);
    s->receivedAttachments.clear();
    for (const std::string& file : s->decodedFiles)
        if (!s->keepTempFiles)
            deleteFile(file);
    s->decodedFiles.clear();
    // Ends the life of the strings the getters returned for this request.
    s->returnedStrings.clear();
    s->callDone = 0;
}

QelSession::~QelSession()
{
    // The watcher goes first because its thread shares flags stored in this object, and destroying
    // a std::thread that is still joinable terminates the process.
    stopCardWatcher(this);
    clearRequest(this);
    transport.reset();
    if (caFileIsTemporary && caFile && !keepTempFiles)
        deleteFile(*caFile);
    if (providerContext)
        win::CryptReleaseContext(providerContext, 0);
}

} // namespace qel

using namespace qel;

QEL_EXPORT QEL_SESSION qel_beginSession(void)
{
    ModuleState& m = module();
    // Held module-wide and read again at each begin, so the new value also applies to sessions
    // that are already open.
    m.demoMode = readNumber(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "demoMode") != 0;
    if (m.demoMode)
        m.ignoreSchemas = readNumber(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "ignoreSchemas") != 0;
    // A provisional error: a return below that sets no code of its own, such as the one after a
    // failed allocation, leaves -2 for the caller to read.
    m.moduleError = -2;
    auto temp = findTempFolder();
    if (!temp) {
        m.moduleError = -4;
        return nullptr;
    }
    setUpLogDirectory();

    std::string environment = readText(QEL_HKEY_LOCAL_MACHINE, kMachineRootKey, "System", "prod");
    std::string caKey = std::string(kModuleKey) + "\\" + environment;
    std::string caFile = readText(QEL_HKEY_LOCAL_MACHINE, caKey.c_str(), "CACertificateFile", "");
    int caTemporary = 0;
    // A result of 1 marks the certificate file as temporary, which later makes the session's
    // destructor delete it unless keepTempFiles is set.
    if (!caFile.empty() && prepareCaFile(caFile) == 1)
        caTemporary = 1;

    auto* s = new (std::nothrow) QelSession;
    if (!s)
        return nullptr;
    // These three switches come from the current user's settings and can differ between users; the
    // archive folder below is a machine setting.
    s->keepTempFiles = readNumber(QEL_HKEY_CURRENT_USER, kModuleKey, "keepTempFiles");
    s->logActivated = readNumber(QEL_HKEY_CURRENT_USER, kModuleKey, "logActivated");
    s->loglevelCurl = readNumber(QEL_HKEY_CURRENT_USER, kModuleKey, "loglevelCurl");
    std::string archive = readText(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "ArchivedFilesDir", "");
    if (!archive.empty()) {
        if (archive.back() == '\\' || archive.back() == '/')
            archive.pop_back();
        s->archiveDirectory = archive;
    }
    // One byte larger than the size passed on and zero-filled, so the text stays terminated even
    // when a long path fills all 512 characters.
    char path[513] = {};
    win::GetModuleFileNameA(nullptr, path, 512);
    s->processPath = path;

    if (getAccessToken(s) != 0) {
        // The session is not registered yet, so a plain delete is enough.
        delete s;
        return nullptr;
    }
    if (!caFile.empty())
        s->caFile = caFile;
    s->caFileIsTemporary = caTemporary;
    s->clientCertIsTemporary = 1;
    // Both folders start as the same temporary folder; qel_setWorkingDirectory may later move one
    // or both.
    s->workingDirectory = *temp;
    s->tempDirectory = *temp;
    if (s->logActivated) {
        std::string log = chooseLogFile();
        if (!log.empty())
            s->logFile = log;
        logLine(s, "QEL_Module version  ", kModuleVersion);
        if (s->userId)
            logLine(s, "Session created with UID ", s->userId->c_str());
        logLine(s, "Process name: ", s->processPath.c_str());
        logLine(s, "Default working directory: ", s->workingDirectory.c_str());
        if (s->caFile)
            logLine(s, "CA Certificate File: ", s->caFile->c_str());
    }
    // Clears the provisional -2 now that nothing further can refuse the session, which is then
    // registered so that it is also ended at unload.
    m.moduleError = 0;
    ++g_sessionCount;
    app().add(s);
    return handleOf(s);
}

// The argument is ignored; the result is that of qel_beginSession.
QEL_EXPORT QEL_SESSION qel_beginSession1(int)
{
    return qel_beginSession();
}

QEL_EXPORT int qel_endSession(QEL_SESSION handle)
{
    --g_sessionCount;
    QelSession* s = sessionOf(handle);
    if (!s)
        return 0;
    logLine(s, "Session destroyed");
    // Unlisted before the delete; otherwise the unload would delete the same session a second
    // time.
    app().remove(s);
    delete s;
    return 0;
}

QEL_EXPORT int qel_setWorkingDirectory(QEL_SESSION handle, const char* folder)
{
    QelSession* s = enter(handle);
    if (!s)
        return 0;
    if (!checkPath(s, "qel_setWorkingDirectory", folder, true, true))
        return 0;
    s->workingDirectory = win::withSeparator(folder);
    // When UseDistinctTempDir is 0 or absent, temporary files follow the working directory.
    // Otherwise they stay in the folder found when the session began.
    if (readNumber(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "UseDistinctTempDir") == 0)
        s->tempDirectory = s->workingDirectory;
    logLine(s, "qel_setWorkingDirectory: Dir set to ", folder);
    return 1;
}

// The request document after the previous request was cleared.
static int setClearedRequestDocument(QelSession* s, const char* path)
{
    s->requestDocument = path;
    std::string type;
    // The schema provider receives the session as its context and may record an error there, which
    // the mapping below respects. A null provider is passed when schemas are ignored.
    int rc = parseRequestDocument(path, &type, nullptr, sessionLogLine, s,
                                  module().ignoreSchemas ? nullptr : XMLSchemaProvider, s);
    // Used on both failure paths so that no half-set request remains. The previous request is not
    // restored, since it was cleared before this function ran.
    auto forget = [s] {
        s->requestDocument.reset();
        s->serverUrl.reset();
        s->documentType.reset();
    };
    if (rc != 0) {
        // An error already in the session, such as -1019 or -1017 from a schema signature failure,
        // is more exact and is kept. Otherwise the parser's result is mapped: -3 becomes -1011, -4
        // and -5 both become -1014, and a value not listed becomes -1013.
        if (s->lastError == 0)
            s->lastError = rc == -1 ? -1001 : rc == -2 ? -1010 : rc == -3 ? -1011 : (rc == -4 || rc == -5) ? -1014 : -1013;
        char line[128];
        std::snprintf(line, sizeof line, "qel_setRequestDocument: Request document parsing error %d while parsing ", rc);
        logLine(s, line, path);
        forget();
        return 0;
    }
    s->documentType = type;
    logLine(s, "qel_setRequestDocument: Request document set to ", path);
    logLine(s, "qel_setRequestDocument: Request document type: ", type.c_str());
    // Assigned for each document that parses, because clearRequest does not reset it.
    s->isPaymentSignRequest = strcasecmp(type.c_str(), "ePaymentSignRequest") == 0;
    if (s->isPaymentSignRequest)
        logLine(s, "Request document recognized as an ePayment Sign Request document");
    if (!findServerAddress(s)) {
        forget();
        return 0;
    }
    return 1;
}

QEL_EXPORT int qel_setRequestDocument(QEL_SESSION handle, const char* path)
{
    QelSession* s = enter(handle);
    if (!s)
        return 0;
    if (!checkPath(s, "qel_setRequestDocument", path, false, false))
        return 0;
    // Comes after the path check, so a bad path leaves the previous request untouched. From here
    // on, a parsing or address failure leaves the session without a request.
    clearRequest(s);
    return setClearedRequestDocument(s, path);
}

QEL_EXPORT int qel_addAttachment(QEL_SESSION handle, const char* path)
{
    QelSession* s = enter(handle);
    if (!s)
        return 0;
    if (!checkPath(s, "qel_addAttachment", path, false, true))
        return 0;
    // Tested before adding: the twentieth file is accepted, the twenty-first gives -1015.
    if (s->attachments.size() >= kMaxAttachments) {
        fail(s, "qel_addAttachment", -1015);
        return 0;
    }
    // Sizes are read again on each call, so files that changed since they were added count at
    // their present size. With 300 MiB listed, a new file of 200 MiB just fits and one byte more
    // gives -1016.
    std::uint64_t total = fileSize(path);
    for (const std::string& a : s->attachments)
        total += fileSize(a);
    if (total > kMaxAttachmentsSize) {
        fail(s, "qel_addAttachment", -1016);
        return 0;
    }
    // Only the path is kept, so the file has to stay in place after this call.
    s->attachments.emplace_back(path);
    logLine(s, "qel_addAttachment: File attached successfully ", path);
    logLine(s, "qel_addAttachment: Number of attached files: ", std::to_string(s->attachments.size()).c_str());
    return 1;
}

QEL_EXPORT const char* qel_getResponseDocument(QEL_SESSION handle)
{
    QelSession* s = enter(handle);
    if (!s)
        return nullptr;
    if (!gettersAllowed(s)) {
        logError(s, "qel_getResponseDocument");
        return nullptr;
    }
    if (!s->responseDocument) {
        fail(s, "qel_getResponseDocument", -1007);
        return nullptr;
    }
    const char* out = keep(s, *s->responseDocument);
    logLine(s, "qel_getResponseDocument: Response file ", out);
    return out;
}

// Zero can mean no attachments or an error; qel_getLastErrorCode tells them apart. Entries with an
// empty name are counted too.
QEL_EXPORT int qel_getNumberOfAttachments(QEL_SESSION handle)
{
    QelSession* s = enter(handle);
    if (!s)
        return 0;
    if (!gettersAllowed(s)) {
        logError(s, "qel_getNumberOfAttachments");
        return 0;
    }
    return static_cast<int>(s->receivedAttachments.size());
}

QEL_EXPORT const char* qel_getAttachment(QEL_SESSION handle, int index)
{
    QelSession* s = enter(handle);
    if (!s)
        return nullptr;
    if (!gettersAllowed(s)) {
        logError(s, "qel_getAttachment");
        return nullptr;
    }
    // The index starts at 0: with three attachments 0 to 2 are valid. Negative values are refused
    // before the cast to an unsigned type.
    if (index < 0 || static_cast<size_t>(index) >= s->receivedAttachments.size()) {
        fail(s, "qel_getAttachment", -1008);
        return nullptr;
    }
    if (s->receivedAttachments[static_cast<size_t>(index)].empty()) {
        fail(s, "qel_getAttachment", -1009);
        return nullptr;
    }
    const char* out = keep(s, win::withSeparator(s->workingDirectory) + s->receivedAttachments[static_cast<size_t>(index)]);
    logLine(s, "qel_getAttachment: Attached file received ", out);
    return out;
}

QEL_EXPORT const char* qel_getConnectedPKIUser(QEL_SESSION handle)
{
    module().moduleError = 0;
    QelSession* s = sessionOf(handle);
    if (!s) {
        module().moduleError = -1;
        return nullptr;
    }
    // Works before and after the call, since the user belongs to the session and not to a request.
    // The pointer returned is the session's own text, not a kept copy.
    s->lastError = s->userId ? 0 : -3;
    return s->userId ? s->userId->c_str() : nullptr;
}

QEL_EXPORT int qel_getLastErrorCode(QEL_SESSION handle)
{
    // A module error wins over the session's error. Reading clears neither, so the code and its
    // message can be fetched one after the other.
    if (module().moduleError != 0)
        return module().moduleError;
    QelSession* s = sessionOf(handle);
    return s ? s->lastError : 0;
}

QEL_EXPORT const char* qel_getLastErrorMessage(QEL_SESSION handle)
{
    return errorMessage(qel_getLastErrorCode(handle));
}

QEL_EXPORT const char* qel_getLogFile(QEL_SESSION handle)
{
    QelSession* s = sessionOf(handle);
    if (!s) {
        module().moduleError = -1;
        return nullptr;
    }
    // Success leaves the error codes as they were. The -100 below stays, hiding the session's
    // error, until a later call resets moduleError.
    if (s->logActivated && s->logFile)
        return s->logFile->c_str();
    module().moduleError = -100;
    return nullptr;
}

QEL_EXPORT const char* qel_workingMode(void)
{
    return module().demoMode ? "Standard Version: demo working mode" : "Standard Version: normal working mode";
}

// ---- the base64 string forms (not exported) -----------------------------------------------

namespace {

// The whole file as base64 text kept in returnedStrings, or null with -1022 / -1023.
const char* fileAsBase64(QelSession* s, const char* function, const std::string& path)
{
    FILE* f = std::fopen(hostPathOf(path).c_str(), "rb");
    if (!f) {
        fail(s, function, -1022);
        return nullptr;
    }
    std::string data;
    char block[64 * 1024];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0)
        data.append(block, got);
    // fread returns 0 both at the end and on an error, so the stream has to be asked, and before
    // it is closed.
    bool readFailed = std::ferror(f) != 0;
    std::fclose(f);
    if (readFailed) {
        fail(s, function, -1022);
        return nullptr;
    }
    // Four characters for each started group of three bytes, plus one for a terminator: 10 bytes
    // need 4 * 4 + 1 = 17. The resize below cuts the text to the length actually written.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = ZOR_Utl_Base64EncodeBuf(reinterpret_cast<const unsigned char*>(data.data()), data.size(), text.data(),
                                    text.size());
    if (n < 0) {
        fail(s, function, -1023);
        return nullptr;
    }
    text.resize(static_cast<size_t>(n));
    return keep(s, text);
}

// Decodes the text into a new temporary file kept in decodedFiles; its path, or empty after
// -1023 (not base64 of a non-empty content), -1020 (no name) or -1021 (not written).
std::string decodeToFile(QelSession* s, const char* function, const char* text, const char* extension)
{
    size_t length = text ? std::strlen(text) : 0;
    // Three bytes for each full group of four characters, plus 4 to cover an incomplete last
    // group: 18 characters give 4 * 3 + 4 = 16 bytes.
    std::vector<unsigned char> data(length / 4 * 3 + 4);
    int n = text ? ZOR_Utl_Base64DecodeSkipSpace(text, length, data.data(), data.size()) : -1;
    // Zero is refused as well as a negative result, so text that decodes to nothing creates no
    // file.
    if (n <= 0) {
        fail(s, function, -1023);
        return {};
    }
    std::string path = makeUniqueName(s->tempDirectory, extension);
    if (path.empty()) {
        fail(s, function, -1020);
        return {};
    }
    FILE* f = win::openPrivateStream(hostPathOf(path), "wb");
    bool written = f && std::fwrite(data.data(), 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    // Buffered data may reach the disk only at the close, so a failed close counts as a failed
    // write and the file is removed below.
    if (f && std::fclose(f) != 0)
        written = false;
    if (!written) {
        deleteFile(path);
        fail(s, function, -1021);
        return {};
    }
    logLine(s, "Entry string written to file: ", path.c_str());
    // Listed only once fully written; from here clearRequest deletes it unless temporary files are
    // kept.
    s->decodedFiles.push_back(path);
    return path;
}

} // namespace

namespace qel {

const char* qel_getResponseDocumentString(QEL_SESSION handle)
{
    const char* path = qel_getResponseDocument(handle);
    // The path form has already recorded and logged the reason, so null is simply passed on.
    if (!path)
        return nullptr;
    return fileAsBase64(sessionOf(handle), "qel_getResponseDocumentString", path);
}

const char* qel_getAttachmentString(QEL_SESSION handle, int index)
{
    const char* path = qel_getAttachment(handle, index);
    if (!path)
        return nullptr;
    return fileAsBase64(sessionOf(handle), "qel_getAttachmentString", path);
}

int qel_setRequestDocumentString(QEL_SESSION handle, const char* base64)
{
    QelSession* s = enter(handle);
    if (!s)
        return 0;
    // Cleared first: clearing afterwards would delete the file just decoded.
    clearRequest(s);
    std::string path = decodeToFile(s, "qel_setRequestDocumentString", base64, "xml");
    if (path.empty())
        return 0;
    // If parsing fails, the decoded file stays listed and goes with the next clearRequest or the
    // end of the session.
    return setClearedRequestDocument(s, path.c_str());
}

int qel_addAttachmentString(QEL_SESSION handle, const char* base64)
{
    QelSession* s = enter(handle);
    if (!s)
        return 0;
    // Tested before decoding so that a refused call writes no temporary file.
    if (s->callDone) {
        fail(s, "qel_addAttachmentString", -1005);
        return 0;
    }
    std::string path = decodeToFile(s, "qel_addAttachmentString", base64, "dat");
    if (path.empty())
        return 0;
    // Applies the same count and size limits as for a path. A file refused there remains in
    // decodedFiles until the request is cleared.
    return qel_addAttachment(handle, path.c_str());
}

} // namespace qel
