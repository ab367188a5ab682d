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

/// The environment name of a key's "System" value (default "prod").
std::string environmentOf(const char* key);

} // namespace qel
