// The session record behind the handle of the function interface, and the module-wide state.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_module.h"
#include "win/capi.h"

namespace qel {

class QelTransport;

struct CurlTrace {
    unsigned char hexDump = 0;
    std::string logPath;
    std::uint32_t mask = 0;
};

struct QelSession {
    std::uint32_t logActivated = 0;
    std::uint32_t keepTempFiles = 0;
    std::uint32_t loglevelCurl = 0;
    int clientCertIsTemporary = 0;
    int caFileIsTemporary = 0;
    std::string processPath;
    std::string clientCertFile;
    std::optional<std::string> userId;
    std::optional<std::string> caFile;
    std::optional<std::string> accessToken;
    std::optional<std::string> documentType;
    std::optional<std::string> serverUrl;
    std::optional<std::string> logFile;
    std::string workingDirectory;
    std::optional<std::string> requestDocument;
    std::vector<std::string> attachments;
    std::unique_ptr<QelTransport> transport;
    bool timeoutsRead = false;
    int callDone = 0;
    std::optional<std::string> responseDocument;
    std::vector<std::string> receivedAttachments; // sanitised names inside workingDirectory
    std::list<std::string> returnedStrings;
    std::vector<std::string> decodedFiles;
    std::optional<std::string> archiveDirectory;
    std::int32_t lastError = 0;
    int isPaymentSignRequest = 0;
    win::HCRYPTPROV providerContext = 0;
    CurlTrace curlTrace;
    std::string tempDirectory;
    std::int64_t tokenExpiry = 0;
    // The card-presence watcher (card_watcher.h): its thread and the flags it shares with the caller.
    std::thread watcher;
    std::atomic<bool> watcherStop{false};
    std::atomic<std::int32_t> cardRemoved{0};
    std::atomic<std::int32_t> watcherRunning{0};

    ~QelSession();
};

/// Module-wide state (one copy per process; one session call at a time).
struct ModuleState {
    std::int32_t moduleError = 0;
    bool demoMode = false;
    bool ignoreSchemas = false;
    std::string errorText;
};
ModuleState& module();

/// The text of an error code (static text, or the module's errorText).
const char* errorMessage(std::int32_t code);

/// Clears the previous request: texts, attachments, the exchange's files (unless kept).
void clearRequest(QelSession* s);

/// The base64 string forms of the getters and setters (not exported): the getters answer the
/// checks of their path forms and return the file's content as base64 text (-1022 when it cannot
/// be read, -1023 when it cannot be encoded); the setters decode the text (-1023 when it does not
/// give a non-empty content) into a new temporary file (-1020 no name, -1021 not written), kept
/// in decodedFiles, and then act as their path forms (the request document's form clears the
/// previous request first).
const char* qel_getResponseDocumentString(QEL_SESSION handle);
const char* qel_getAttachmentString(QEL_SESSION handle, int index);
int qel_setRequestDocumentString(QEL_SESSION handle, const char* base64);
int qel_addAttachmentString(QEL_SESSION handle, const char* base64);

/// The environment name of a key's "System" value (default "prod").
std::string environmentOf(const char* key);

} // namespace qel
