// The request exchange (qel_call).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/crypto.h>

#include "ca_select.h"
#include "files.h"
#include "login.h"
#include "packaging.h"
#include "qel/qel_module.h"
#include "qel/registry_helpers.h"
#include "session.h"
#include "settings.h"
#include "transport.h"
#include "win/machine.h"
#include "win/capi.h"

// Carries out one request exchange for a session: it packs the attachments, sends them with the
// request document and unpacks the reply into the working directory. qel_call checks the session,
// hands over to demoCall or normalCall, and in normal mode does the cleaning up and marks the call
// as done. Results travel in the session: lastError, responseDocument and receivedAttachments. The
// CA file, provider context, transport and access token also stay there, so that a later call can
// use them again.
#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace qel {
namespace {

// The result holds at least one element: an empty text gives one empty string, and "a||b" gives
// "a", "" and "b".
std::vector<std::string> splitBar(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t bar = text.find('|', at);
        out.push_back(text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos)
            return out;
        at = bar + 1;
    }
}

// Received attachments are kept as names relative to the working directory, since forgetReply puts
// that directory in front again. A path outside `folder` is returned unchanged.
std::string nameInside(const std::string& folder, const std::string& path)
{
    std::string dir = win::withSeparator(folder);
    return path.compare(0, dir.size(), dir) == 0 ? path.substr(dir.size()) : path;
}

// A failed call leaves nothing of its reply behind: no response document, no received file.
void forgetReply(QelSession* s)
{
    // With keepTempFiles set the files stay on disk, but the session still forgets their names.
    if (!s->keepTempFiles) {
        if (s->responseDocument)
            deleteFile(*s->responseDocument);
        for (const std::string& name : s->receivedAttachments)
            deleteFile(win::withSeparator(s->workingDirectory) + name);
    }
    s->responseDocument.reset();
    s->receivedAttachments.clear();
}

int demoCall(QelSession* s)
{
    logLine(s, "qel_call: execution started in demo mode...");
    // In demo mode serverUrl holds local paths: "r.xml|a1|a2" means the response document r.xml
    // and two attachments.
    std::vector<std::string> paths = splitBar(s->serverUrl.value_or(""));
    int result = 1;
    if (paths.empty() || !fileExists(paths[0])) {
        s->lastError = -8000;
    } else {
        std::string response = makeUniqueName(s->workingDirectory, "xml");
        if (response.empty() || !copyFile(paths[0], response)) {
            s->lastError = -2006;
        } else {
            // Recorded before the attachments are copied, so that forgetReply also removes the
            // response when one of them fails.
            s->responseDocument = response;
            logLine(s, "Configured response document: ", paths[0].c_str());
        }
        if (s->lastError == 0 && paths.size() > 1 && !s->isPaymentSignRequest) {
            logLine(s, "Processing demo attachments...");
            for (size_t i = 1; i < paths.size(); ++i) {
                if (!fileExists(paths[i])) {
                    s->lastError = -8001;
                    break;
                }
                std::string copy = makeUniqueName(s->workingDirectory, "xml");
                if (copy.empty() || !copyFile(paths[i], copy)) {
                    s->lastError = -2006;
                    break;
                }
                s->receivedAttachments.push_back(nameInside(s->workingDirectory, copy));
                logLine(s, "Configured response attachment: ", paths[i].c_str());
            }
        }
        // A payment signature request gets its response document but no attachments. It returns
        // -2010 while lastError stays 0, so the call still counts as done.
        if (s->lastError == 0 && s->isPaymentSignRequest)
            result = -2010;
    }
    logLine(s, "qel_call: execution ended ...");
    logLine(s, "");
    s->callDone = s->lastError == 0;
    if (s->lastError != 0) {
        forgetReply(s);
        logError(s, "qel_call");
        return 0;
    }
    return result;
}

std::string utcStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm t {};
    gmtime_r(&now, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return text;
}

// Cuts at the last `mark`, so earlier ones survive: "a_b_sent.xml" with '_' and "_received.xml"
// becomes "a_b_received.xml". Without the mark the ending is simply added.
std::string replaceFromLast(const std::string& name, char mark, const std::string& ending)
{
    size_t at = name.rfind(mark);
    return (at == std::string::npos ? name : name.substr(0, at)) + ending;
}

// The exchange in normal mode; `files` collects what step 9 deletes.
int normalCall(QelSession* s, std::vector<std::string>& files)
{
    logLine(s, "qel_call: execution started ...");
    const std::string environment = environmentOf(kSuiteKey);

    // A CA file already in the session is used as it is. Otherwise the pins are checked first,
    // because exportRootCa does not look at them.
    if (!s->caFile) {
        int rc = checkRootCa(environment);
        if (rc == -1)
            return 0;
        if (rc != 1) {
            s->lastError = rc - 2100; // a key that is not pinned (0) reads -2100
            return 0;
        }
        std::string pem = makeUniqueName(s->tempDirectory, "cer");
        if (pem.empty())
            return 0;
        rc = exportRootCa(environment, pem);
        if (rc != 0) {
            deleteFile(pem);
            // The search codes map onto the texts in errorMessage: -2 becomes -2102, -4 becomes
            // -2104 and -5 becomes -2105.
            s->lastError = rc - 2100;
            return 0;
        }
        s->caFile = pem;
        // The file belongs to the session, not to this call's `files`, so it outlives the call;
        // the flag lets the card watcher delete it.
        s->caFileIsTemporary = 1;
        logLine(s, "qel_call: CA Certificate File: ", pem.c_str());
    }

    std::string compressed;
    std::uint64_t totalSize = 0; // sizes add up in 64 bits: 20 files of up to 500 MB together
    if (!s->attachments.empty()) {
        for (const std::string& a : s->attachments)
            totalSize += fileSize(a);
        std::string tar = makeUniqueName(s->tempDirectory, "tar");
        if (tar.empty())
            return 0;
        // Registered before it is written, so a half-written archive is deleted as well.
        files.push_back(tar);
        logLine(s, "qel_call: temporary sentTarFile ", tar.c_str());
        int rc = writeTar(tar, s->attachments);
        if (rc != 0) {
            s->lastError = rc == -1 ? -2002 : -2003;
            return 0;
        }
        compressed = tar + ".gz";
        files.push_back(compressed);
        rc = gzipFile(tar, compressed);
        if (rc != 0) {
            s->lastError = rc == -2 ? -2002 : -1001;
            return 0;
        }
    }

    std::string response = makeUniqueName(s->workingDirectory, "xml");
    if (response.empty())
        return 0;
    // The response document is the result of the call and therefore not in `files`; on failure
    // forgetReply removes it.
    s->responseDocument = response;
    logLine(s, "qel_call: temporary responseDocument ", response.c_str());
    std::string received = makeUniqueName(s->tempDirectory, "tar.gz");
    if (received.empty())
        return 0;
    files.push_back(received);
    logLine(s, "qel_call: temporary receivedCompressedTarFile ", received.c_str());

    std::string archiveName;
    // The sent files are copied before the exchange starts, so they are in the archive even when
    // sending fails.
    if (s->archiveDirectory) {
        archiveName = *s->archiveDirectory + win::separatorFor(*s->archiveDirectory) + utcStamp() + "_sent.xml";
        copyFile(*s->requestDocument, archiveName);
        logLine(s, "qel_call: Archived XML sent file ", archiveName.c_str());
        if (!compressed.empty()) {
            std::string copy = replaceFromLast(archiveName, '.', ".tar.gz");
            copyFile(compressed, copy);
            logLine(s, "qel_call: Archived sent attachments file ", copy.c_str());
        }
    }

    // Acquired on first use and then kept. If it cannot be had the call goes on without it.
    if (!s->providerContext) {
        win::HCRYPTPROV context = 0;
        if (win::CryptAcquireContextA(&context, nullptr, "Zorvak SC Cryptographic Provider 1", win::PROV_RSA_FULL, 0))
            s->providerContext = context;
    }

    // A transport from an earlier call is reused with only its log target changed. Trace, timeouts
    // and certificate files are set when it is made, so later changes to those settings do not
    // reach it here.
    if (s->transport) {
        logRoundtrip(s, "Initialise_curl: already initialised");
        s->transport->setLogTarget(s);
    } else {
        s->transport = QelTransport::make(s->tempDirectory, s->caFile.value_or(""), s->clientCertFile, s->processPath, s);
        char line[64];
        std::snprintf(line, sizeof line, "Initialise_curl result: %d", transportStatus());
        logRoundtrip(s, line);
        if (!s->transport) {
            s->lastError = -2200 - transportStatus();
            return 0;
        }
        if (s->logActivated == 1 && s->logFile && s->loglevelCurl != 0) {
            s->curlTrace.logPath = *s->logFile;
            s->curlTrace.mask = s->loglevelCurl;
            s->transport->enableTrace(&s->curlTrace);
            logRoundtrip(s, "set curl verbose mode");
        }
        std::uint32_t connect = 0, total = 0;
        ZOR_Utl_RegReadDword(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "connectionTimeOut", &connect, 0);
        ZOR_Utl_RegReadDword(QEL_HKEY_LOCAL_MACHINE, kModuleKey, "serverTimeOut", &total, 0);
        std::snprintf(line, sizeof line, "HKLOCAL connectionTimeOut : %lu", static_cast<unsigned long>(connect));
        logRoundtrip(s, line);
        std::snprintf(line, sizeof line, "HKLOCAL serverTimeOut : %lu", static_cast<unsigned long>(total));
        logRoundtrip(s, line);
        s->transport->setTimeouts(connect, total);
    }

    bool loggedInAgain = false;
    int rc = 0;
    for (;;) {
        if (!s->accessToken) {
            // A session whose login failed sends nothing without a token.
            s->lastError = -2252;
            return 0;
        }
        std::string bearer = "Authorization: Bearer " + *s->accessToken;
        s->transport->addHeaderLine(bearer);
        // Wipes this copy of the token before the string's memory is released.
        OPENSSL_cleanse(bearer.data(), bearer.size());
        rc = s->transport->sendAndReceive(*s->serverUrl, *s->requestDocument, compressed,
                                          static_cast<int>(s->attachments.size()), response, received, totalSize);
        char line[64];
        std::snprintf(line, sizeof line, "SendAndReceive_curl result: %d", rc);
        logRoundtrip(s, line);
        // Only a 401 after the token's expiry leads to a new login. A 401 with an unexpired token,
        // or a second one in the same call, falls through and becomes -2200 - 401 = -2601.
        if (rc == 401 && std::time(nullptr) > s->tokenExpiry && !loggedInAgain) {
            // One new login per call: a server that keeps refusing does not keep the user logging in.
            loggedInAgain = true;
            s->accessToken.reset();
            s->userId.reset();
            // After a successful login the loop builds a new header from the new token and sends
            // the same request again.
            if (getAccessToken(s) == 0 && s->accessToken)
                continue;
            s->lastError = -2601;
            return 0;
        }
        break;
    }
    if (rc != 0) {
        s->lastError = -2200 - rc;
        return 0;
    }
    if (s->isPaymentSignRequest)
        return -2010;

    if (!archiveName.empty()) {
        // The reply is archived before it is unpacked, so it is kept even if unpacking fails.
        // Request and reply share the same time stamp in their names.
        std::string copy = replaceFromLast(archiveName, '_', "_received.xml");
        copyFile(response, copy);
        logLine(s, "qel_call: Archived Received file ", copy.c_str());
        if (fileExists(received)) {
            std::string tgz = replaceFromLast(copy, '.', ".tar.gz");
            copyFile(received, tgz);
            logLine(s, "qel_call: Archived received attachments file ", tgz.c_str());
        }
    }
    // Without a received file the unpacking is skipped and the call succeeds with no attachments.
    if (fileExists(received)) {
        std::string tar = makeUniqueName(s->tempDirectory, "tar");
        if (tar.empty())
            return 0;
        files.push_back(tar);
        // The unpacked size is limited too; exceeding it (-3) gives the too-large code instead of
        // -2004.
        int rc = gunzipFile(received, tar, maxReplyBytes());
        if (rc != 0) {
            s->lastError = rc == -3 ? -2200 - kReplyTooLarge : -2004;
            return 0;
        }
        logLine(s, "qel_call: temporary received tar file ", tar.c_str());
        if (fileSize(received) > 0 && !isGzipFile(received) && !tarHasEnd(tar)) {
            // Without a gzip check value only the archive's end shows that nothing was cut.
            s->lastError = -2004;
            return 0;
        }
        std::vector<std::string> names;
        int count = readTar(tar, s->workingDirectory, &names);
        // An archive without entries (0) is an error as well and reads -2007.
        if (count <= 0) {
            s->lastError = count == -5 ? -2005 : count == -4 ? -1001 : count == -2 ? -2006 : count == 0 ? -2007 : -2004;
            return 0;
        }
        s->receivedAttachments = names;
    }
    logLine(s, "qel_call: received response ", response.c_str());
    for (const std::string& name : s->receivedAttachments)
        logLine(s, "qel_call: received attachments ", name.c_str());
    s->lastError = 0;
    return 1;
}

} // namespace
} // namespace qel

using namespace qel;

QEL_EXPORT int qel_call(QEL_SESSION handle)
{
    // Stands for a missing session until the handle is known to be non-null, because without a
    // session there is no lastError to set.
    module().moduleError = -1;
    auto* s = reinterpret_cast<QelSession*>(handle);
    if (!s)
        return 0;
    module().moduleError = 0;
    s->lastError = 0;
    // A finished call is reported as -2000 even if the request document is gone too. After a
    // failure callDone stays false, so the call can be repeated.
    if (s->callDone || !s->requestDocument) {
        s->lastError = s->callDone ? -2000 : -2001;
        logError(s, "qel_call");
        return 0;
    }
    logLine(s, "");
    if (module().demoMode)
        return demoCall(s);

    std::vector<std::string> files;
    int result = normalCall(s, files);
    if (result == -2010)
        return -2010; // the reply is not unpacked and the call's files stay
    logLine(s, "qel_call: execution ended ...");
    logLine(s, "");
    logLine(s, s->keepTempFiles ? "qel_call: Temporary files kept on file system" : "qel_call: Temporary files deleted");
    if (!s->keepTempFiles)
        for (const std::string& f : files)
            deleteFile(f);
    // Both tests are needed: normalCall has exits that return 0 without setting lastError itself,
    // and those must not count as done.
    s->callDone = s->lastError == 0 && result == 1;
    if (!s->callDone)
        forgetReply(s); // an archive that fails half-way has already taken back the files it made
    if (s->lastError != 0) {
        logError(s, "qel_call");
        return 0;
    }
    return result;
}
